// Windows and the message queue: order, dead windows, timers, the quit message, boxes.
#include "platform/gui/widgetwindow.h"
#include "platform/msgbox.h"
#include "platform/window.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

#include <thread>
#include <vector>

namespace {

struct Received
{
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// Shared by all windows of a test, so the order across windows can be checked as well. init()
// empties it before each test.
std::vector<Received> received;

// Records the message first and then answers 0. WM_CLOSE alone goes on to the default handling,
// which destroys the window and so brings a nested WM_DESTROY into the same list.
LRESULT recordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    received.push_back({ window, message, wParam, lParam });
    if (message == WM_CLOSE)
        return DefWindowProc(window, message, wParam, lParam);
    return 0;
}

// Looks at the message number only, not at the window, and keeps the order of arrival.
std::vector<WPARAM> wParamsOf(UINT message)
{
    std::vector<WPARAM> values;
    for (const Received &r : received)
        if (r.message == message)
            values.push_back(r.wParam);
    return values;
}

} // namespace

class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    void init() { received.clear(); }

    void postedMessagesArriveInOrderFromAnyThread()
    {
        HWND first = CreateMessageWindow(recordingProc);
        HWND second = CreateMessageWindow(recordingProc);
        PostMessage(first, WM_USER, 1, 0);
        std::thread worker([&] {
            // Odd numbers go to the first window and even ones to the second, which lets the check
            // further down work out the right window from wParam alone.
            for (WPARAM i = 2; i <= 500; ++i)
                PostMessage(i % 2 ? first : second, WM_USER, i, 0);
        });
        // Joining before the next post fixes the overall order: 1 from this thread, 2 to 500 from
        // the worker, then 501 again from here.
        worker.join();
        PostMessage(first, WM_USER, 501, 0);
        QVERIFY(received.empty()); // posted, not sent
        QTRY_COMPARE(wParamsOf(WM_USER).size(), size_t(501));
        const auto values = wParamsOf(WM_USER);
        // One queue serves both windows, so the values must read 1 to 501 without a gap even
        // though the receivers alternate.
        for (size_t i = 0; i < values.size(); ++i)
            QCOMPARE(values[i], WPARAM(i + 1));
        for (const Received &r : received)
            QCOMPARE(r.window, r.wParam % 2 ? first : second);
        DestroyWindow(first);
        DestroyWindow(second);
    }

    void messagesForAGoneWindowAreDropped()
    {
        HWND window = CreateMessageWindow(recordingProc);
        HWND other = CreateMessageWindow(recordingProc);
        QVERIFY(PostMessage(window, WM_USER, 1, 0));
        // Message 1 is still queued at this point, because the event loop has not run since it was
        // posted. It must go with its window.
        QVERIFY(DestroyWindow(window));
        QCOMPARE(wParamsOf(WM_DESTROY).size(), size_t(1));
        QVERIFY(!IsWindow(window));
        QVERIFY(!PostMessage(window, WM_USER, 2, 0));
        QCOMPARE(SendMessage(window, WM_USER, 3, 0), LRESULT(0));
        QVERIFY(!DestroyWindow(window));
        // A marker behind the dropped message shows the queue has been worked through.
        PostMessage(other, WM_USER + 1, 0, 0);
        QTRY_COMPARE(wParamsOf(WM_USER + 1).size(), size_t(1));
        QVERIFY(wParamsOf(WM_USER).empty());
        DestroyWindow(other);
    }

    void aDeletedWidgetIsAGoneWindow()
    {
        auto *widget = new QWidget;
        // The widget stays the test's own: deleting it directly below must take the window handle
        // out of use without a call to DestroyWindow.
        HWND window = CreateWindowFor(widget, recordingProc);
        QVERIFY(IsWindow(window));
        QCOMPARE(WindowWidget(window), widget);
        QCOMPARE(WindowFromObject(widget), window);
        delete widget;
        QVERIFY(!IsWindow(window));
        QVERIFY(!PostMessage(window, WM_USER, 1, 0));
    }

    void closeBoxAsksTheProcedure()
    {
        auto *widget = new QWidget;
        HWND window = CreateWindowFor(widget, recordingProc);
        widget->show();
        // close() does not end the widget by itself. It asks the window procedure through
        // WM_CLOSE, and recordingProc passes that on to the default handling.
        widget->close();
        // WM_CLOSE reached the procedure; its default handling destroyed the window.
        QCOMPARE(wParamsOf(WM_CLOSE).size(), size_t(1));
        QCOMPARE(wParamsOf(WM_DESTROY).size(), size_t(1));
        QVERIFY(!IsWindow(window));
    }

    void sizeChangesBringWmSize()
    {
        QWidget widget;
        HWND window = CreateWindowFor(&widget, recordingProc);
        widget.resize(321, 123);
        widget.show();
        QTRY_VERIFY(!wParamsOf(WM_SIZE).empty());
        // Showing the widget may bring more than one WM_SIZE, so the lambda returns a copy of the
        // last one. Binding that copy to a const reference keeps it alive to the end of the test.
        const Received &last = [] {
            Received r {};
            for (const Received &each : received)
                if (each.message == WM_SIZE)
                    r = each;
            return r;
        }();
        // lParam packs the width into the low word and the height into the high word.
        QCOMPARE(int(LOWORD(last.lParam)), 321);
        QCOMPARE(int(HIWORD(last.lParam)), 123);
        QCOMPARE(last.window, window);
    }

    void timersRepeatUntilKilled()
    {
        HWND window = CreateMessageWindow(recordingProc);
        QCOMPARE(SetTimer(window, 7, 5), std::uintptr_t(7));
        QTRY_VERIFY(wParamsOf(WM_TIMER).size() >= 3);
        QVERIFY(KillTimer(window, 7));
        QVERIFY(!KillTimer(window, 7));
        // Counted after KillTimer, so the next 50 ms, ten periods of the timer, must not add a
        // single message.
        const size_t count = wParamsOf(WM_TIMER).size();
        QTest::qWait(50);
        QCOMPARE(wParamsOf(WM_TIMER).size(), count);
        for (WPARAM id : wParamsOf(WM_TIMER))
            QCOMPARE(id, WPARAM(7));
        // A gone window's timers end with it.
        SetTimer(window, 8, 5);
        // The event loop has not run since timer 8 was set, so it has had no chance to fire, and
        // the old count must still hold afterwards.
        DestroyWindow(window);
        QTest::qWait(50);
        QCOMPARE(wParamsOf(WM_TIMER).size(), count);
        // A timer on a destroyed window is refused, which is reported as the id 0.
        QCOMPARE(SetTimer(window, 9, 5), std::uintptr_t(0));
    }

    void getMessageEndsAtTheQuitMessage()
    {
        HWND window = CreateMessageWindow(recordingProc);
        PostMessage(window, WM_USER, 1, 0);
        PostMessage(window, WM_USER, 2, 0);
        // The quit message comes from another thread, and the join makes sure it is queued behind
        // both posted messages before the loop starts.
        std::thread([] { PostQuitMessage(5); }).join();
        MSG message;
        int passes = 0;
        // The loop contains no dispatch call, so the two WM_USER messages reach the procedure
        // through GetMessage itself. The limit on passes ends a loop that never sees the quit
        // message.
        while (GetMessage(&message))
            QVERIFY(++passes < 1000);
        QCOMPARE(message.message, WM_QUIT);
        QCOMPARE(message.wParam, WPARAM(5));
        QCOMPARE(wParamsOf(WM_USER).size(), size_t(2));
        DestroyWindow(window);
    }

    void keysReachTheFilterBeforeTheFocusedControl()
    {
        // Static, so the filter can use it without a capture.
        static std::vector<MSG> filtered;
        QWidget top;
        auto *edit = new QLineEdit(&top);
        HWND window = CreateWindowFor(&top, recordingProc);
        // Consumes Ctrl+X only: the edit never sees it, every other key reaches it.
        SetMessageFilter([](MSG &message) {
            // The press of Ctrl itself arrives as a key message too. It is left out, which leaves
            // four entries: A, B, X and Return.
            if (message.wParam != VK_CONTROL)
                filtered.push_back(message);
            return message.wParam == 'X' && IsKeyDown(VK_CONTROL);
        });
        top.show();
        QApplication::setActiveWindow(&top);
        QVERIFY(QTest::qWaitForWindowActive(&top));
        edit->setFocus();
        QTest::keyClicks(edit, "ab");
        // With the whole text selected, a Ctrl+X that got past the filter would cut it and leave
        // the edit empty, so "ab" at the end proves it was consumed.
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_X, Qt::ControlModifier);
        QTest::keyClick(edit, Qt::Key_Return);
        SetMessageFilter(nullptr);
        QCOMPARE(edit->text(), QString("ab"));
        QCOMPARE(filtered.size(), size_t(4));
        // The message names the window of the top widget, although the focus is in the edit inside
        // it.
        QCOMPARE(filtered[0].hwnd, window);
        QCOMPARE(filtered[0].message, WM_KEYDOWN);
        QCOMPARE(filtered[0].wParam, WPARAM('A'));
        QCOMPARE(filtered[2].wParam, WPARAM('X'));
        QCOMPARE(filtered[3].wParam, VK_RETURN);
    }

    void presenterAnswersBoxes()
    {
        std::vector<std::string> shown;
        SetMessageBoxPresenter([&](HWND owner, const char *text, const char *caption, UINT type) {
            shown.push_back(std::string(caption) + "|" + text + "|" + std::to_string(type));
            // The answer depends on the owner, so IDYES shows both that the null owner was passed
            // on and that the presenter's result comes back.
            return owner ? IDNO : IDYES;
        });
        QCOMPARE(MessageBox(nullptr, "Run?", "Cap", MB_YESNO | MB_ICONWARNING), IDYES);
        SetMessageBoxPresenter({});
        QCOMPARE(shown.size(), size_t(1));
        // MB_YESNO is 4 and MB_ICONWARNING is 48, together 52.
        QCOMPARE(shown[0], std::string("Cap|Run?|52"));
    }
};

// The tests create, show and focus widgets, so they need the full QApplication that this macro
// sets up.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"
