// The WhoIs window as a user drives it: the real program in-process, offscreen. Queries that must end
// without a server name the server "1bad", which fails before any lookup; those that need a server run
// against one of the test's own inside a namespace (root only).
#include "programrun.h"
#include "whoisserver.h"

#include "app/mainwindow.h"
#include "app/startup.h"
#include "echo/pinger.h"
#include "hoptable/hoplist.h"
#include "platform/gui/dialog.h"
#include "platform/gui/menu.h"
#include "platform/msgbox.h"
#include "platform/profile.h"
#include "platform/window.h"
#include "resources/resourcedata.h"
#include "settings/options.h"
#include "trace/session.h"
#include "whois/whoisanimation.h"
#include "whois/whoisdialog.h"
#include "whois/whoisengine.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <memory>
#include <string>
#include <vector>

using whoislab::WhoisServer;

namespace {

constexpr int QUERY_TIMEOUT_MS = 10000;
constexpr int POLL_WAIT_MS = 3 * WHOIS_POLL_MS;

struct Box
{
    std::string text;
    std::string caption;
};

std::vector<Box> boxes;
std::vector<UINT> mainCommands;

void watchMainWindow(HWND window, UINT message, WPARAM wParam, LPARAM)
{
    if (message == WM_COMMAND && window == MainWindow())
        mainCommands.push_back(LOWORD(wParam));
}

QDialog *whoisWindow()
{
    return DialogObject(WhoisDialogWindow());
}

template<class Control>
Control *whoisControl(int id)
{
    QDialog *window = whoisWindow();
    return window ? window->findChild<Control *>(QString::number(id)) : nullptr;
}

QLineEdit *domainBox()
{
    return whoisControl<QLineEdit>(IDC_WHOIS_DOMAIN);
}

QPlainTextEdit *answerBox()
{
    return whoisControl<QPlainTextEdit>(IDC_WHOIS_ANSWER);
}

QComboBox *serverBox()
{
    return whoisControl<QComboBox>(IDC_WHOIS_SERVER);
}

QString statusLine()
{
    QLabel *label = whoisControl<QLabel>(IDC_WHOIS_STATUS);
    return label ? label->text() : QString("(no window)");
}

bool buttonEnabled(int id)
{
    QPushButton *button = whoisControl<QPushButton>(id);
    return button && button->isEnabled();
}

HWND animation()
{
    return GetDlgItem(WhoisDialogWindow(), IDC_WHOIS_ANIMATION);
}

bool activate(QWidget *window)
{
    QApplication::setActiveWindow(window);
    return QTest::qWaitForWindowActive(window);
}

// Ctrl+W where the user presses it: in the target edit of the active main window.
void pressCtrlW(const char *target)
{
    TargetBox()->lineEdit()->setText(QString::fromUtf8(target));
    QVERIFY(activate(WindowWidget(MainWindow())));
    TargetBox()->lineEdit()->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_W, Qt::ControlModifier);
    QTRY_VERIFY(whoisWindow());
    QVERIFY(activate(whoisWindow()));
}

bool typeInto(QWidget *control, char character)
{
    const QString before = answerBox()->toPlainText();
    QTest::keyClick(control, character);
    return answerBox()->toPlainText() != before;
}

} // namespace

// The program runs once for the whole test (its windows are made once per process); the test functions
// run inside its event loop.
class TestWhoisWindow : public QObject
{
    Q_OBJECT

    // Traces the simulated route of two hops until both are monitored; the first hop gets a name.
    bool traceTheRoute(const char *hopName)
    {
        SendMessage(MainWindow(), WM_COMMAND, IDM_STOP, 0);
        TargetBox()->lineEdit()->setText("10.0.0.2");
        SendMessage(MainWindow(), WM_COMMAND, IDM_START, 0);
        if (!QTest::qWaitFor([] { return Hops().count == 2 && Hops().pingers[1] && Hops().pingers[1]->GetSent() > 1; },
                QUERY_TIMEOUT_MS))
            return false;
        Hops().pingers[0]->SetName(hopName);
        return true;
    }

    // Right-clicks the first row; choose, when given, picks from the menu, which is then closed.
    bool rightClickFirstRow(UINT choose = 0)
    {
        bool shown = false;
        QTimer watcher;
        watcher.setInterval(10);
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            if (!menu)
                return;
            watcher.stop();
            shown = true;
            char text[256];
            GetMenuString(GetSubMenu(PopupMenu(), 0), choose, text, sizeof text, MF_BYCOMMAND);
            for (QAction *action : menu->actions())
                if (choose && !action->isSeparator() && action->text() == QString::fromUtf8(text))
                    menu->setActiveAction(action);
            if (choose)
                QTest::keyClick(menu, Qt::Key_Return);
            if (menu->isVisible())
                menu->close();
        });
        watcher.start();
        QTreeView *view = HopListView();
        QTest::mouseClick(view->viewport(), Qt::RightButton, {}, view->visualRect(view->model()->index(0, 0)).center());
        watcher.stop();
        return shown;
    }

    static void writeServerList(const QList<QByteArray> &entries)
    {
        // As the profile functions take a section: "key=value\0" strings and a final "\0".
        QByteArray section;
        for (const QByteArray &entry : entries)
            section += entry + '\0';
        section += '\0';
        QVERIFY(WritePrivateProfileSectionA("WhoIs", section.constData(), SETTINGS_FILE));
    }

    static QByteArray settingsFile()
    {
        QFile file("hopwarden.ini");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void init()
    {
        boxes.clear();
        mainCommands.clear();
        writeServerList({ "Selected=1", "1=1bad", "2=whois.example.test" });
    }

    void cleanup()
    {
        if (HWND window = WhoisDialogWindow())
            SendMessage(window, WM_CLOSE, 0, 0);
        StopWhoisQuery();
        SetWhoisAutoRun(false);
        SendMessage(MainWindow(), WM_COMMAND, IDM_STOP, 0);
    }

    void openedFromCtrlW()
    {
        pressCtrlW("host.example.org");
        QDialog *window = whoisWindow();
        QCOMPARE(window->windowTitle(), QString("Hopwarden - Whois"));
        QCOMPARE(window->pos(), QPoint(16, 16));
        const DialogTemplate &layout = DialogResource(IDD_WHOIS);
        QCOMPARE(window->size(), QSize(DialogUnitsToPixelsX(layout, 327), DialogUnitsToPixelsY(layout, 197)));
        QCOMPARE(QString(WindowSession().TargetText()), QString("host.example.org"));

        QCOMPARE(domainBox()->text(), QString("example.org"));
        QCOMPARE(domainBox()->selectedText(), QString("example.org"));
        QCOMPARE(QApplication::focusWidget(), domainBox());
        QCOMPARE(serverBox()->count(), 2);
        QCOMPARE(serverBox()->itemText(0), QString("1bad"));
        QCOMPARE(serverBox()->currentText(), QString("1bad"));
        QCOMPARE(ClipFrame(animation()), 0);

        // Opened: both buttons enabled, until a poll finds the engine idle.
        QVERIFY(buttonEnabled(IDOK));
        QVERIFY(buttonEnabled(IDC_WHOIS_STOP));
        QTRY_VERIFY_WITH_TIMEOUT(!buttonEnabled(IDC_WHOIS_STOP), POLL_WAIT_MS);
        QVERIFY(buttonEnabled(IDOK));
        QCOMPARE(ClipFrame(animation()), 0);
        QVERIFY(!IsClipPlaying(animation()));
        QVERIFY(boxes.empty());
        QVERIFY(IsWhoisIdle());
    }

    void tabGoesThroughTheControlsInTemplateOrder()
    {
        pressCtrlW("host.example.org");
        QTRY_VERIFY_WITH_TIMEOUT(!buttonEnabled(IDC_WHOIS_STOP), POLL_WAIT_MS);
        mainCommands.clear();
        QStringList order;
        for (int step = 0; step < 6; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget *focus = QApplication::focusWidget();
            while (focus && focus->objectName().isEmpty())
                focus = focus->parentWidget();
            order << (focus ? focus->objectName() : QString("none"));
        }
        // The disabled Stop button is passed over.
        QCOMPARE(order, QStringList({ "1022", "1026", "1032", "1", "2", "1017" }));
        QVERIFY(mainCommands.empty());
    }

    // Enter presses the window's Whois button and Esc its Exit button; neither reaches the main
    // window's accelerators (Start and Stop), nor does any other of its keys.
    void keysBelongToTheWindow()
    {
        pressCtrlW("host.example.org");
        mainCommands.clear();
        QTest::keyClick(domainBox(), Qt::Key_C, Qt::ControlModifier);
        QTest::keyClick(domainBox(), Qt::Key_L, Qt::ControlModifier);
        QTest::keyClick(domainBox(), Qt::Key_Return);
        QCOMPARE(int(boxes.size()), 1);
        QCOMPARE(QByteArray(boxes[0].text.c_str()), QByteArray("Invalid Whois server address!"));
        QCOMPARE(QByteArray(boxes[0].caption.c_str()), QByteArray("1bad"));
        // A query that failed at once shows no change of status, yet the buttons come back.
        QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(IDOK), POLL_WAIT_MS);
        QVERIFY(!buttonEnabled(IDC_WHOIS_STOP));

        // The answer box takes no Enter of its own: it too presses Whois, and Esc there is Exit.
        answerBox()->setFocus();
        QTest::keyClick(answerBox(), Qt::Key_Return);
        QCOMPARE(int(boxes.size()), 2);
        QCOMPARE(answerBox()->toPlainText(), QString());
        QTest::keyClick(answerBox(), Qt::Key_Escape);
        QTRY_VERIFY(!WhoisDialogWindow());
        QVERIFY2(mainCommands.empty(), qPrintable(QString::number(mainCommands.front())));
    }

    void serverListIsSavedAtEachQuery()
    {
        pressCtrlW("host.example.org");
        serverBox()->setEditText("2bad");
        whoisControl<QPushButton>(IDOK)->click();
        QCOMPARE(QByteArray(boxes.back().caption.c_str()), QByteArray("2bad"));
        QVERIFY2(settingsFile().contains("[WhoIs]\r\nSelected=1\r\n1=2bad\r\n2=1bad\r\n3=whois.example.test\r\n"),
            settingsFile().constData());
        SendMessage(WhoisDialogWindow(), WM_CLOSE, 0, 0);
        QVERIFY(!WhoisDialogWindow());

        pressCtrlW("host.example.org");
        QCOMPARE(serverBox()->itemText(0), QString("2bad"));
        QCOMPARE(serverBox()->currentText(), QString("2bad"));
    }

    // A query that fails at once is over before the first poll: the line still says how it ended.
    void queryOverBeforeThePollEndsAtReady()
    {
        pressCtrlW("host.example.org");
        QCOMPARE(statusLine(), QString());
        serverBox()->setEditText("2bad");
        whoisControl<QPushButton>(IDOK)->click();
        QCOMPARE(boxes.size(), size_t(1));
        QTRY_COMPARE_WITH_TIMEOUT(statusLine(), QString("Ready"), POLL_WAIT_MS);
    }

    void openWindowIgnoresLaterLaunches()
    {
        pressCtrlW("host.example.org");
        domainBox()->setText("typed.example");
        SetWhoisAutoRun(true);
        pressCtrlW("other.example.net");
        QCOMPARE(domainBox()->text(), QString("typed.example"));
        QTest::qWait(50);
        QVERIFY(boxes.empty());
        QVERIFY(WhoisAutoRun());
    }

    void targetsAndTheirDomains_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QString>("domain");

        QTest::newRow("dotted address: empty, no start") << QByteArray("10.0.0.1") << QString();
        QTest::newRow("empty target") << QByteArray() << QString();
        // The first 127 characters end in "b.", which leaves "b." itself.
        QTest::newRow("128 characters") << QByteArray(124, 'a') + ".b.c" << QString("b.");
    }

    // With the automatic start pending, an empty domain from the target still starts nothing.
    void targetsAndTheirDomains()
    {
        QFETCH(QByteArray, target);
        QFETCH(QString, domain);

        SetWhoisAutoRun(!target.isEmpty() && domain.isEmpty());
        pressCtrlW(target.constData());
        QCOMPARE(domainBox()->text(), domain);
        QCOMPARE(QByteArray(WindowSession().TargetText()), target.left(127));
        QVERIFY(!WhoisAutoRun());
        QTest::qWait(POLL_WAIT_MS);
        if (domain.isEmpty())
            QVERIFY(boxes.empty());
        QVERIFY(IsWhoisIdle());
    }

    void hopMenuStartsTheQueryAtOnce()
    {
        QVERIFY(traceTheRoute("r1.core.example.net"));
        QVERIFY(rightClickFirstRow(IDM_HOP_WHOIS));
        QTRY_VERIFY(whoisWindow());
        QCOMPARE(domainBox()->text(), QString("example.net"));
        QTRY_COMPARE(int(boxes.size()), 1);
        QCOMPARE(QByteArray(boxes[0].caption.c_str()), QByteArray("1bad"));
        QVERIFY(!WhoisAutoRun());
    }

    // The menu dismissed without a choice leaves the automatic start for whichever launch comes next.
    void dismissedHopMenuStillStartsTheNextWindow()
    {
        QVERIFY(traceTheRoute("r1.core.example.net"));
        SendMessage(MainWindow(), WM_COMMAND, IDM_STOP, 0);
        QVERIFY(rightClickFirstRow());
        QVERIFY(!whoisWindow());
        QVERIFY(WhoisAutoRun());
        pressCtrlW("www.example.com");
        QCOMPARE(domainBox()->text(), QString("example.com"));
        QTRY_COMPARE(int(boxes.size()), 1);
        QCOMPARE(QByteArray(boxes[0].text.c_str()), QByteArray("Invalid Whois server address!"));
    }

    // Typed characters reach the server only while the answer arrives; the character is then shown as
    // well, and the next one before the server's next chunk is swallowed.
    void typedCharactersGoToTheServer()
    {
        QString reason;
        if (!netlab::available(&reason))
            QSKIP(qPrintable(reason));
        netlab::Lab lab("ww");
        const QString ns = lab.addHost("whois");
        WhoisServer server(lab, ns, { WhoisServer::Mode::Echo, "prompt>", 0, 0 });
        whoislab::NamespaceEntry inside(ns);
        QVERIFY(inside.entered());

        pressCtrlW("host.example.org");
        serverBox()->setEditText("localhost");
        answerBox()->setPlainText("earlier answer");
        answerBox()->setFocus();
        answerBox()->moveCursor(QTextCursor::End);
        QVERIFY(!typeInto(answerBox(), 'q'));
        QVERIFY(!typeInto(answerBox(), '\b'));
        // Caret movement is no typed character.
        answerBox()->moveCursor(QTextCursor::Start);
        QTest::keyClick(answerBox(), Qt::Key_Right);
        QCOMPARE(answerBox()->textCursor().position(), 1);

        whoisControl<QPushButton>(IDOK)->click();
        QVERIFY(!buttonEnabled(IDOK));
        QVERIFY(buttonEnabled(IDC_WHOIS_STOP));
        QVERIFY(IsClipPlaying(animation()));
        QTRY_COMPARE_WITH_TIMEOUT(answerBox()->toPlainText(), QString("prompt>"), QUERY_TIMEOUT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(statusLine(), QString("Receiving response..."), POLL_WAIT_MS);

        answerBox()->moveCursor(QTextCursor::End);
        QVERIFY(typeInto(answerBox(), 'x'));
        QVERIFY(!typeInto(answerBox(), 'y'));
        QTRY_COMPARE_WITH_TIMEOUT(server.received(), QByteArray("example.org\r\nx"), QUERY_TIMEOUT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(answerBox()->toPlainText(), QString("prompt>xx"), QUERY_TIMEOUT_MS);

        // An answer that arrives while the user has text selected goes at the end and leaves the
        // selection as it was.
        QTRY_COMPARE_WITH_TIMEOUT(QByteArray(GetWhoisStatus()), QByteArray("Receiving response..."), QUERY_TIMEOUT_MS);
        answerBox()->moveCursor(QTextCursor::End);
        QVERIFY(typeInto(answerBox(), 'w'));
        QTextCursor selection(answerBox()->document());
        selection.setPosition(0);
        selection.setPosition(3, QTextCursor::KeepAnchor);
        answerBox()->setTextCursor(selection);
        QTRY_COMPARE_WITH_TIMEOUT(answerBox()->toPlainText(), QString("prompt>xxww"), QUERY_TIMEOUT_MS);
        QCOMPARE(answerBox()->textCursor().selectedText(), QString("pro"));

        server.closeConnection();
        QTRY_COMPARE_WITH_TIMEOUT(statusLine(), QString("Ready"), QUERY_TIMEOUT_MS);
        QVERIFY(buttonEnabled(IDOK));
        QVERIFY(!buttonEnabled(IDC_WHOIS_STOP));
        QVERIFY(!IsClipPlaying(animation()));
        QVERIFY(boxes.empty());
        QVERIFY(!typeInto(answerBox(), 'z'));
    }

    // Exit closes the window at once and leaves the query running; a window opened again shows its
    // status at the first change, here the Stop pressed in it.
    void exitDuringAQuery()
    {
        QString reason;
        if (!netlab::available(&reason))
            QSKIP(qPrintable(reason));
        netlab::Lab lab("wx");
        const QString ns = lab.addHost("whois");
        WhoisServer server(lab, ns, { WhoisServer::Mode::Silent, {}, 0, 0 });
        whoislab::NamespaceEntry inside(ns);
        QVERIFY(inside.entered());

        pressCtrlW("host.example.org");
        serverBox()->setEditText("localhost");
        whoisControl<QPushButton>(IDOK)->click();
        QTRY_COMPARE_WITH_TIMEOUT(server.received(), QByteArray("example.org\r\n"), QUERY_TIMEOUT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(statusLine(), QString("Connected - sending query..."), POLL_WAIT_MS);

        whoisControl<QPushButton>(IDCANCEL)->click();
        QTRY_VERIFY(!WhoisDialogWindow());
        QVERIFY(!IsWhoisIdle());
        QCOMPARE(QByteArray(GetWhoisStatus()), QByteArray("Connected - sending query..."));
        QVERIFY(!server.peerClosed());

        // The new window says what the query it finds is doing, though its text has not changed since.
        pressCtrlW("host.example.org");
        QTRY_COMPARE_WITH_TIMEOUT(statusLine(), QString("Connected - sending query..."), POLL_WAIT_MS);
        QVERIFY(buttonEnabled(IDC_WHOIS_STOP));
        whoisControl<QPushButton>(IDC_WHOIS_STOP)->click();
        QTRY_VERIFY_WITH_TIMEOUT(server.peerClosed(), QUERY_TIMEOUT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(statusLine(), QString("Ready"), POLL_WAIT_MS);
        QVERIFY(!buttonEnabled(IDC_WHOIS_STOP));
        QVERIFY(buttonEnabled(IDOK));
        QVERIFY(boxes.empty());
    }
};

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QTemporaryDir directory;
    if (!directory.isValid() || !QDir::setCurrent(directory.path()))
        qFatal("no folder of the test's own to run in");
    if (!useSimulatedRoute(directory, "silence wait=0\nhop 10.0.0.1 rtt=1\nhop 10.0.0.2 rtt=2\n"))
        qFatal("cannot write the route");
    QFile ini("hopwarden.ini");
    if (!ini.open(QIODevice::WriteOnly))
        qFatal("cannot write the settings");
    // Fast pinging, and no Host Name column, so that no address is looked up in reverse.
    ini.write("[Setup]\r\nPingTimeout=200\r\nTraceDelay=20\r\nPingDelay=5\r\n[Columns]\r\nColumn2=-100\r\n");
    ini.close();

    SetMessageBoxPresenter([](HWND, const char *text, const char *caption, UINT) {
        boxes.push_back({ text, caption });
        return IDOK;
    });
    SetMessageSpy(watchMainWindow);
    TestWhoisWindow test;
    int result = 1;
    QTimer::singleShot(0, [&] {
        if (activate(WindowWidget(MainWindow())))
            result = QTest::qExec(&test, argc, argv);
        else
            qWarning("the main window never became active");
        PostMessage(MainWindow(), WM_COMMAND, IDM_EXIT, 0);
    });
    ProgramEntry("");
    SetMessageSpy(nullptr);
    SetMessageBoxPresenter({});
    return result;
}

#include "tst_whoiswindow.moc"
