// The main window as the view of its trace session: what only the window shows of a trace, the target
// box's recent entries and the state of the controls. The engine's own behaviour is tested in
// tests/engine.
#include "app/mainwindow.h"
#include "app/startup.h"
#include "platform/gui/menu.h"
#include "platform/gui/widgetwindow.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "programrun.h"
#include "trace/session.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// Time enough for any case here; the simulated network answers at once.
constexpr int WAIT_MS = 10000;

QStringList boxes;
QStringList captions;

QStringList recentEntries()
{
    QStringList entries;
    for (int i = 0; i < TargetBox()->count(); ++i)
        entries << TargetBox()->itemText(i);
    return entries;
}

bool grayed(UINT command)
{
    return GetMenuState(GetMenu(MainWindow()), command, MF_BYCOMMAND) & MF_GRAYED;
}

// Start offered and the target box taking input, or Stop offered and the box disabled.
bool inputIdle()
{
    return TargetBox()->isEnabled() && !grayed(IDM_START) && grayed(IDM_STOP);
}
bool inputBusy()
{
    return !TargetBox()->isEnabled() && grayed(IDM_START) && !grayed(IDM_STOP);
}

void start(const QString &target)
{
    TargetBox()->lineEdit()->setText(target);
    SendMessage(MainWindow(), WM_COMMAND, IDM_START, 0);
}

} // namespace

class TestTraceWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_oldDirectory;

    // Runs the program; `whileRunning` is called once the event loop runs, then the program is ended
    // with the Exit command.
    void runProgram(const std::function<void()> &whileRunning)
    {
        QTimer::singleShot(0, [&] {
            whileRunning();
            PostMessage(MainWindow(), WM_COMMAND, IDM_EXIT, 0);
        });
        QCOMPARE(ProgramEntry(""), 0);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_oldDirectory = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir.path()));
        // The first ping takes long enough for the trace to be seen busy.
        QVERIFY(useSimulatedRoute(m_dir, "silence wait=0\nhop 10.0.0.1\nhop 127.0.0.1\nafter 1 hop 1 wait=200\n"));
        SetMessageBoxPresenter([](HWND, const char *text, const char *caption, UINT) {
            boxes << text;
            captions << QString::fromUtf8(caption);
            return IDOK;
        });
    }
    void cleanupTestCase()
    {
        SetMessageBoxPresenter({});
        QDir::setCurrent(m_oldDirectory);
    }
    void init()
    {
        boxes.clear();
        captions.clear();
    }

    void startTakesTheTargetAndStopGivesTheControlsBack()
    {
        runProgram([] {
            QVERIFY(inputIdle());
            start("localhost");
            QVERIFY(inputBusy());
            QCOMPARE(recentEntries().value(0), QString("localhost"));
            QTRY_VERIFY_WITH_TIMEOUT(WindowSession().Hops().count == 2, WAIT_MS);
            QVERIFY(inputBusy());
            SendMessage(MainWindow(), WM_COMMAND, IDM_STOP, 0);
            QVERIFY(inputIdle());
            QCOMPARE(StatusText(255), QString("Stopped"));

            // A target that cannot be found is remembered all the same, at the top.
            start("nothing.invalid");
            QTRY_VERIFY_WITH_TIMEOUT(!boxes.isEmpty(), WAIT_MS);
            QCOMPARE(boxes, QStringList { "Unable to locate this hostname!" });
            QVERIFY(inputIdle());
            QCOMPARE(recentEntries().mid(0, 2), QStringList({ "nothing.invalid", "localhost" }));
        });
    }

    void emptyTargetLeavesTheWindowAsItWas()
    {
        runProgram([] {
            start("localhost");
            QTRY_VERIFY_WITH_TIMEOUT(WindowSession().Hops().count == 2, WAIT_MS);
            SendMessage(MainWindow(), WM_COMMAND, IDM_STOP, 0);
            const QStringList entries = recentEntries();
            const QString title = WindowWidget(MainWindow())->windowTitle();

            start("");
            QVERIFY(inputIdle());
            QCOMPARE(recentEntries(), entries);
            QCOMPARE(WindowWidget(MainWindow())->windowTitle(), title);
            QCOMPARE(StatusText(255), QString("Stopped"));
            QVERIFY(boxes.isEmpty());
        });
    }

    // A target given with escape sequences and a right-to-left override: the title and the caption of
    // the box about it show the controls' pictures and leave the override out.
    void targetsControlCharactersAreShownAsPictures()
    {
        runProgram([] {
            start(QString::fromUtf8("http://127.0.0.1/\x1b]0;pwned\x07\xe2\x80\xae.x"));
            QTRY_VERIFY_WITH_TIMEOUT(WindowSession().Hops().count == 2, WAIT_MS);
            SendMessage(MainWindow(), WM_COMMAND, IDM_STOP, 0);
            QCOMPARE(WindowWidget(MainWindow())->windowTitle(),
                QString::fromUtf8("Hopwarden 1.01 - http://127.0.0.1/\u241b]0;pwned\u2407.x (127.0.0.1 - 127.0.0.1)"));

            start(QString::fromUtf8("http:///\x1b[31m\xe2\x80\xae\xe2\x81\xa6"
                                    "evil"));
            QTRY_VERIFY_WITH_TIMEOUT(!boxes.isEmpty(), WAIT_MS);
            QCOMPARE(boxes, QStringList { "Unable to locate this hostname!" });
            QCOMPARE(captions, QStringList { QString::fromUtf8("http:///\u241b[31mevil") });
        });
    }
};

QTEST_MAIN(TestTraceWindow)
#include "tst_tracewindow.moc"
