// The real program, in-process: start-up, the event loop and shutdown.
#include "app/mainwindow.h"
#include "app/startup.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "programrun.h"
#include "trace/session.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

namespace {

// Both strings are copies, so a box can still be compared after the presenter's call has returned.
struct Box
{
    std::string text;
    std::string caption;
    UINT type;
};

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Filled by the presenter set in initTestCase() and emptied by init() before each case, so its
    // size counts the boxes of one case.
    std::vector<Box> m_boxes;

    // Runs the program with the command line; `whileRunning` is called once the event loop runs,
    // and the program is then ended with the Exit command.
    int runProgram(const char *commandLine, const std::function<void()> &whileRunning = {})
    {
        // Queued before ProgramEntry() is entered, so it fires once events are processed. The
        // captured references stay valid because ProgramEntry() has not returned by then.
        QTimer::singleShot(0, [&] {
            if (whileRunning)
                whileRunning();
            // Posted rather than sent, so the command waits in the queue until this callback has
            // returned.
            PostMessage(MainWindow(), WM_COMMAND, IDM_EXIT, 0);
        });
        return ProgramEntry(commandLine);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(useSimulatedRoute(m_dir, "hop 10.0.0.1\n"));
        // Answers OK at once, so no box waits for a user.
        SetMessageBoxPresenter([this](HWND, const char *text, const char *caption, UINT type) {
            m_boxes.push_back({ text, caption, type });
            return IDOK;
        });
    }
    void init()
    {
        m_boxes.clear();
        // The environment outlives a case: without these two lines, the settings of the failure
        // cases would carry over into the next one.
        qputenv("HOPWARDEN_ICMP_MODULE", qgetenv("HOPWARDEN_BIN_DIR") + "/hopwarden-simnet.so");
        qunsetenv("HOPWARDEN_WINSOCK_FAIL");
    }

    void startsIdleAndEndsWithExitCode0()
    {
        bool sawWindow = false;
        const int code = runProgram("", [&] {
            QWidget *window = WindowWidget(MainWindow());
            // A failure here leaves only the lambda: Exit is still posted, and sawWindow stays
            // false.
            QVERIFY(window);
            sawWindow = window->isVisible() && window->windowTitle() == "Hopwarden 1.01";
        });
        QCOMPARE(code, 0);
        QVERIFY(sawWindow);
        QVERIFY(m_boxes.empty());
        QVERIFY(!IsWindow(MainWindow()));
    }

    void pingTimerIsOneShot()
    {
        bool firedOnce = false;
        QTimer::singleShot(0, [&] {
            // The 100 ms wait spans about twenty 5 ms periods; a repeating timer would still exist
            // afterwards and KillTimer() would succeed.
            SetTimer(WindowSession().Window(), PING_TIMER_ID, 5);
            QTest::qWait(100);
            // The expiry killed the timer: there is nothing left to kill.
            firedOnce = !KillTimer(WindowSession().Window(), PING_TIMER_ID);
            PostMessage(MainWindow(), WM_COMMAND, IDM_EXIT, 0);
        });
        QCOMPARE(ProgramEntry(""), 0);
        QVERIFY(firedOnce);
    }

    void missingIcmpModuleIsReportedOnceAndTheProgramRuns()
    {
        qputenv("HOPWARDEN_ICMP_MODULE", "/nonexistent/hopwarden-icmp.so");
        bool sawWindow = false;
        // The window is checked during the run, because it is gone once ProgramEntry() returns.
        QCOMPARE(runProgram("", [&] { sawWindow = IsWindow(MainWindow()); }), 0);
        QVERIFY(sawWindow);
        QCOMPARE(m_boxes.size(), size_t(1));
        QCOMPARE(m_boxes[0].text, std::string("Unable to locate ICMP.DLL!"));
        QCOMPARE(m_boxes[0].caption, std::string("Ping"));
    }

    void socketsUnavailableEndTheProgramBeforeAnyWindow()
    {
        qputenv("HOPWARDEN_WINSOCK_FAIL", "1");
        // Called directly: the program ends before its event loop, so runProgram()'s timer would
        // stay pending with references to a finished call.
        QCOMPARE(ProgramEntry("example.org"), 0);
        QCOMPARE(m_boxes.size(), size_t(1));
        QCOMPARE(m_boxes[0].text, std::string("Could not load Windows sockets DLL"));
        QCOMPARE(m_boxes[0].caption, std::string("Hopwarden 1.01"));
        QCOMPARE(m_boxes[0].type, uint(MB_ICONERROR | MB_OK));
        QVERIFY(!MainWindow());
    }
};

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
