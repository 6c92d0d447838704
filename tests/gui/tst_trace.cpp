// The trace as a user runs it: the real program, in-process and offscreen, over the simulated network.
//
// The whole test runs inside one run of the program (see main): every case types a target into the same
// window, starts, watches and stops a trace, as a user would one after another. The route comes from a
// simnet scenario rewritten for each case; what the program sent is read back from the simnet request
// log, what it showed from the hop list, the status bar, the title and the boxes it raised.
#include "app/mainwindow.h"
#include "hopwarden_version.h"
#include "platform/format.h"
#include "app/startup.h"
#include "app/tracegate.h"
#include "echo/pinger.h"
#include "hoptable/columns.h"
#include "hoptable/hoplist.h"
#include "platform/gui/menu.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "settings/options.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QWidget>

#include <deque>

namespace {

// Time enough for any case here; the simulated network answers at once.
constexpr int WAIT_MS = 10000;
// A pause no case waits out: the cycle stops after the ping it is measured by.
constexpr int LONG_PAUSE_MS = 60000;
constexpr LPARAM SKIPPED_HOP = LPARAM(DWORD(0xffffffff));

QString boxText(const QString &caption, UINT type, const QString &text)
{
    return QStringLiteral("%1 | 0x%2 | %3").arg(caption).arg(type, 0, 16).arg(text);
}

// What the program did since the case began, as seen from outside the trace controller.
struct Recorder
{
    QStringList boxes;
    std::deque<int> answers;
    QStringList status[3];
    int lookupTexts = 0;
    int statusCalls = 0;
    // The monitoring cycle's turns in order: a hop's row number (1-based) when its ping result
    // arrives, "s" for a skipped hop, "T" when a pause ends, "?" for a result whose pinger is in no slot
    // (which must never come).
    QStringList turns;
    int pingResults = 0;
    // Rows (0-based) that the user ignores as soon as they appear.
    QList<int> ignoreRows;

    void clear() { *this = Recorder(); }
};

Recorder record;

int presentBox(HWND, const char *text, const char *caption, UINT type)
{
    record.boxes << boxText(caption, type, text);
    if (record.answers.empty())
        return IDOK;
    const int answer = record.answers.front();
    record.answers.pop_front();
    return answer;
}

void hearStatus(int part, const char *text)
{
    ++record.statusCalls;
    if (part >= 0 && part < 3)
        record.status[part] << text;
    if (part == 2 && QByteArray(text) == "Looking up hostname")
        ++record.lookupTexts;
}

int rowOfPinger(LPARAM pinger)
{
    const HopList &hops = Hops();
    for (int row = 0; row < HOP_LIST_CAPACITY; ++row)
        if (hops.pingers[row] && reinterpret_cast<LPARAM>(hops.pingers[row].get()) == pinger)
            return row;
    return -1;
}

void watchMainWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (window != MainWindow())
        return;
    if (message == MSG_PING_DONE) {
        ++record.pingResults;
        const int row = rowOfPinger(lParam);
        record.turns << (lParam == SKIPPED_HOP ? QStringLiteral("s")
                : row < 0                      ? QStringLiteral("?")
                                               : QString::number(row + 1));
    } else if (message == WM_TIMER && wParam == PING_TIMER_ID) {
        record.turns << QStringLiteral("T");
    } else if (message == MSG_HOP_RESOLVED) {
        // The hop being named sits in the slot after the counted ones; the user's context menu
        // would mark it ignored the same way.
        const int row = Hops().count;
        if (record.ignoreRows.contains(row) && row < HOP_LIST_CAPACITY && Hops().pingers[row])
            Hops().pingers[row]->SetIgnored(true);
    }
}

QAbstractItemModel *listModel()
{
    return HopListView() ? HopListView()->model() : nullptr;
}

int listRows()
{
    return listModel() ? listModel()->rowCount() : -1;
}

// The text on screen in the cell of row and column kind; "(hidden)" when the column is not shown.
QString cellText(int row, int kind)
{
    const ColumnDef &column = Columns().columns[kind];
    if (!column.visible)
        return QStringLiteral("(hidden)");
    return listModel()->index(row, column.position).data(Qt::DisplayRole).toString();
}

// Hop | IP Address | Host Name | Sent | Recv of every row on screen.
QStringList shownRows()
{
    QStringList rows;
    for (int row = 0; row < listRows(); ++row) {
        QStringList cells;
        for (int kind = COLUMN_HOP; kind <= COLUMN_RECV; ++kind)
            cells << cellText(row, kind);
        rows << cells.join(" | ");
    }
    return rows;
}

bool hostNamesShown()
{
    return Columns().columns[COLUMN_HOST_NAME].visible != 0;
}

void showHostNames(bool shown)
{
    if (hostNamesShown() != shown)
        SendMessage(MainWindow(), WM_COMMAND, IDM_FIRST_COLUMN + COLUMN_HOST_NAME, 0);
}

QString windowTitle()
{
    return WindowWidget(MainWindow())->windowTitle();
}

bool inputIdle()
{
    const UINT start = GetMenuState(GetMenu(MainWindow()), IDM_START, MF_BYCOMMAND);
    const UINT stop = GetMenuState(GetMenu(MainWindow()), IDM_STOP, MF_BYCOMMAND);
    return TargetBox()->isEnabled() && !(start & MF_GRAYED) && (stop & MF_GRAYED);
}

bool tracing()
{
    return TraceTableIsActive();
}

} // namespace

class TestTrace : public QObject
{
    Q_OBJECT

public:
    explicit TestTrace(const QString &dir)
        : m_dir(dir)
    { }

private:
    QString m_dir;
    Settings m_loaded {};
    qint64 m_logOffset = 0;
    int m_scenarioCount = 0;

    QString scenarioPath() const { return m_dir + "/route.txt"; }
    QString logPath() const { return m_dir + "/requests.log"; }

    // Every case rewrites the one scenario file; the comment line makes each text new, so the simulated
    // network reads it again at the next probe and starts every hop's count from 0.
    void setRoute(const QByteArray &scenario)
    {
        QFile file(scenarioPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("# case " + QByteArray::number(++m_scenarioCount) + "\nsilence wait=0\n" + scenario);
    }

    // The requests sent since the case began, as "DESTINATION ttl=T status=S[ from=A]".
    QStringList requests() const
    {
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        file.seek(m_logOffset);
        static const QRegularExpression timeout(QStringLiteral(" timeout=\\d+"));
        QStringList lines;
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.isEmpty())
                lines << QString::fromLatin1(line).remove(timeout);
        return lines;
    }

    QStringList monitoringPings() const { return requests().filter(QStringLiteral(" ttl=32 ")); }

    // A new case: the options as loaded, with overrides such as "Retries=3 MaxHops=2", as the Setup
    // dialog would set them between two traces.
    void beginCase(const QString &overrides = {})
    {
        AppSettings() = m_loaded;
        AppSettings().PingDelay = LONG_PAUSE_MS;
        AppSettings().TraceDelay = LONG_PAUSE_MS;
        for (const QString &assignment : overrides.split(' ', Qt::SkipEmptyParts)) {
            const QString key = assignment.section('=', 0, 0);
            const int value = assignment.section('=', 1).toInt();
            static const QHash<QString, int Settings::*> fields = {
                { "PingTimeout", &Settings::PingTimeout },
                { "PingDelay", &Settings::PingDelay },
                { "TraceDelay", &Settings::TraceDelay },
                { "MaxHops", &Settings::MaxHops },
                { "Retries", &Settings::Retries },
                { "IgnoreFirst", &Settings::IgnoreFirst },
            };
            QVERIFY2(fields.contains(key), qPrintable(assignment));
            AppSettings().*fields.value(key) = value;
        }
        record.clear();
        m_logOffset = QFileInfo(logPath()).size();
    }

    void typeTarget(const QString &text) { TargetBox()->lineEdit()->setText(text); }

    // Start as the toolbar button does, and wait until the trace has stopped or the monitoring cycle has
    // handled `pings` results.
    void startAndWait(int pings = 1)
    {
        SendMessage(MainWindow(), WM_COMMAND, IDM_START, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!tracing() || record.pingResults >= pings, WAIT_MS);
    }

    // Stop as the toolbar button does; a result already on its way then arrives and is dropped.
    void stop()
    {
        if (!tracing())
            return;
        SendMessage(MainWindow(), WM_COMMAND, IDM_STOP, 0);
        QTest::qWait(20);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(MainWindow());
        QVERIFY(HopListView());
        m_loaded = AppSettings();
        // hopwarden.ini names no Retries: the program makes it 1.
        QCOMPARE(m_loaded.Retries, 1);
        SetMessageBoxPresenter(presentBox);
        SetStatusListener(hearStatus);
        SetMessageSpy(watchMainWindow);
    }
    void cleanup()
    {
        stop();
        showHostNames(true);
    }
    void cleanupTestCase()
    {
        SetMessageSpy(nullptr);
        SetStatusListener(nullptr);
        SetMessageBoxPresenter({});
    }

    void routes_data()
    {
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<QString>("settings");
        QTest::addColumn<bool>("hostNames");
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<int>("pings");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QStringList>("part0");
        QTest::addColumn<QStringList>("part1");
        QTest::addColumn<int>("lookups");
        QTest::addColumn<bool>("stopped");

        // The target is "localhost" (127.0.0.1 from /etc/hosts); the routers' names are not looked up
        // unless a case shows the Host Name column.
        const QByteArray route = "hop 10.0.0.1\nhop 10.0.0.2\nhop 127.0.0.1\n";
        const QString unknown = QStringLiteral("[Unknown]");
        const QString placeholder = QStringLiteral("2 | --- | [No response] | --- | ---");
        const QString hopLimit
            = boxText(APP_TITLE, MB_TOPMOST | MB_ICONWARNING, "Maximum number of hops reached! (%1)");
        const QString question = boxText(APP_TITLE, MB_TOPMOST | MB_ICONERROR | MB_YESNO,
            "Hop %1\nTrace failed\nDestination host unreachable\n\nRun trace up to "
            "this hop?");
        const QStringList throughRoute = { "127.0.0.1 ttl=1 status=11013 from=10.0.0.1",
            "127.0.0.1 ttl=2 status=11013 from=10.0.0.2", "127.0.0.1 ttl=3 status=0 from=127.0.0.1" };
        const QString firstHopPing = QStringLiteral("10.0.0.1 ttl=32 status=0 from=10.0.0.1");
        const QStringList plainRows = { "1 | 10.0.0.1 | " + unknown + " | 2 | 2",
            "2 | 10.0.0.2 | " + unknown + " | 1 | 1", "3 | 127.0.0.1 | " + unknown + " | 1 | 1" };

        QTest::newRow("plain route, the first hop pinged once")
            << route << "" << false << QList<int>() << 1 << plainRows << QStringList()
            << (throughRoute + QStringList { firstHopPing }) << QStringList { "Hop 1", "Hop 2", "Hop 3", "Hop 1" }
            << QStringList { "10.0.0.1", "10.0.0.2", "127.0.0.1", "10.0.0.1" } << 1 << false;

        QTest::newRow("target answers the first probe, its name looked up")
            << QByteArray("hop 127.0.0.1\n") << "" << true << QList<int>() << 1
            << QStringList { "1 | 127.0.0.1 | localhost | 2 | 2" } << QStringList()
            << QStringList { "127.0.0.1 ttl=1 status=0 from=127.0.0.1", "127.0.0.1 ttl=32 status=0 from=127.0.0.1" }
            << QStringList { "Hop 1", "Hop 1" } << QStringList { "127.0.0.1", "127.0.0.1" } << 2 << false;

        QTest::newRow("Host Name hidden: no lookup, [Unknown] also once shown")
            << QByteArray("hop 127.0.0.1\n") << "" << false << QList<int>() << 1
            << QStringList { "1 | 127.0.0.1 | [Unknown] | 2 | 2" } << QStringList()
            << QStringList { "127.0.0.1 ttl=1 status=0 from=127.0.0.1", "127.0.0.1 ttl=32 status=0 from=127.0.0.1" }
            << QStringList { "Hop 1", "Hop 1" } << QStringList { "127.0.0.1", "127.0.0.1" } << 1 << false;

        const QByteArray silentRoute = "hop 10.0.0.1\nhop 10.0.0.2 silent\nhop 127.0.0.1\n";
        const QStringList silentRows
            = { "1 | 10.0.0.1 | " + unknown + " | 2 | 2", placeholder, "3 | 127.0.0.1 | " + unknown + " | 1 | 1" };
        const QString timedOut = QStringLiteral("127.0.0.1 ttl=2 status=11010");
        QTest::newRow("silent router, Retries 1")
            << silentRoute << "" << false << QList<int>() << 1 << silentRows << QStringList()
            << QStringList { throughRoute[0], timedOut, throughRoute[2], firstHopPing }
            << QStringList { "Hop 1", "Hop 2", "Hop 3", "Hop 1" }
            << QStringList { "10.0.0.1", "Failed 1: Request timed out", "127.0.0.1", "10.0.0.1" } << 1 << false;
        QTest::newRow("silent router, Retries 3")
            << silentRoute << "Retries=3" << false << QList<int>() << 1 << silentRows << QStringList()
            << QStringList { throughRoute[0], timedOut, timedOut, timedOut, throughRoute[2], firstHopPing }
            << QStringList { "Hop 1", "Hop 2", "Hop 2", "Hop 2", "Hop 3", "Hop 1" }
            << QStringList { "10.0.0.1", "Failed 1: Request timed out", "Failed 2: Request timed out",
                   "Failed 3: Request timed out", "127.0.0.1", "10.0.0.1" }
            << 1 << false;

        QTest::newRow("MaxHops 0: the limit before any probe")
            << route << "MaxHops=0" << false << QList<int>() << 1 << QStringList() << QStringList { hopLimit.arg(0) }
            << QStringList() << QStringList() << QStringList() << 1 << true;
        QTest::newRow("MaxHops reached at the target: monitoring, no box")
            << route << "MaxHops=3" << false << QList<int>() << 1 << plainRows << QStringList()
            << (throughRoute + QStringList { firstHopPing }) << QStringList { "Hop 1", "Hop 2", "Hop 3", "Hop 1" }
            << QStringList { "10.0.0.1", "10.0.0.2", "127.0.0.1", "10.0.0.1" } << 1 << false;
        QTest::newRow("MaxHops reached before the target: box, no monitoring")
            << route << "MaxHops=2" << false << QList<int>() << 1
            << QStringList { "1 | 10.0.0.1 | " + unknown + " | 1 | 1", "2 | 10.0.0.2 | " + unknown + " | 1 | 1" }
            << QStringList { hopLimit.arg(2) } << throughRoute.mid(0, 2) << QStringList { "Hop 1", "Hop 2" }
            << QStringList { "10.0.0.1", "10.0.0.2" } << 1 << true;
        QTest::newRow("MaxHops reached with a placeholder as the last row")
            << silentRoute << "MaxHops=2" << false << QList<int>() << 1
            << QStringList { "1 | 10.0.0.1 | " + unknown + " | 1 | 1", placeholder } << QStringList { hopLimit.arg(2) }
            << QStringList { throughRoute[0], timedOut } << QStringList { "Hop 1", "Hop 2" }
            << QStringList { "10.0.0.1", "Failed 1: Request timed out" } << 1 << true;

        QTest::newRow("IgnoreFirst 1: first probe TTL 2, Hop cell 2, status Hop 1")
            << route << "IgnoreFirst=1" << false << QList<int>() << 1
            << QStringList { "2 | 10.0.0.2 | " + unknown + " | 2 | 2", "3 | 127.0.0.1 | " + unknown + " | 1 | 1" }
            << QStringList()
            << QStringList { throughRoute[1], throughRoute[2], "10.0.0.2 ttl=32 status=0 from=10.0.0.2" }
            << QStringList { "Hop 1", "Hop 2", "Hop 1" } << QStringList { "10.0.0.2", "127.0.0.1", "10.0.0.2" } << 1
            << false;

        // The target echoes from another interface for two probes, then from its own address.
        QTest::newRow("echo reply from another address than the target: discovery goes on")
            << QByteArray("hop 10.0.0.1\nhop 127.0.0.1 from=10.0.0.9\nafter 2 hop 2 from=self\n") << "" << false
            << QList<int>() << 1
            << QStringList { "1 | 10.0.0.1 | " + unknown + " | 2 | 2", "2 | 10.0.0.9 | " + unknown + " | 1 | 1",
                   "3 | 10.0.0.9 | " + unknown + " | 1 | 1", "4 | 127.0.0.1 | " + unknown + " | 1 | 1" }
            << QStringList()
            << QStringList { throughRoute[0], "127.0.0.1 ttl=2 status=0 from=10.0.0.9",
                   "127.0.0.1 ttl=3 status=0 from=10.0.0.9", "127.0.0.1 ttl=4 status=0 from=127.0.0.1", firstHopPing }
            << QStringList { "Hop 1", "Hop 2", "Hop 3", "Hop 4", "Hop 1" }
            << QStringList { "10.0.0.1", "10.0.0.9", "10.0.0.9", "127.0.0.1", "10.0.0.1" } << 1 << false;

        const QByteArray firstFails = "hop 10.0.0.1 status=11003\nhop 127.0.0.1\n";
        const QStringList firstFailsLog = { "127.0.0.1 ttl=1 status=11003 from=10.0.0.1" };
        QTest::newRow("failure at the first row answered No")
            << firstFails << "" << false << QList<int> { IDNO } << 1 << QStringList() << QStringList { question.arg(1) }
            << firstFailsLog << QStringList { "Hop 1" } << QStringList { "Failed 1: Destination host unreachable" } << 1
            << true;
        QTest::newRow("failure at the first row answered Yes: nothing to monitor, the trace stops")
            << firstFails << "" << false << QList<int> { IDYES } << 1 << QStringList()
            << QStringList { question.arg(1) } << firstFailsLog << QStringList { "Hop 1" }
            << QStringList { "Failed 1: Destination host unreachable" } << 1 << true;
        QTest::newRow("failure after two hops answered Yes: those two are monitored")
            << QByteArray("hop 10.0.0.1\nhop 10.0.0.2\nhop 10.0.0.3 status=11003\nhop 127.0.0.1\n") << "" << false
            << QList<int> { IDYES } << 1 << plainRows.mid(0, 2) << QStringList { question.arg(3) }
            << QStringList { throughRoute[0], throughRoute[1], "127.0.0.1 ttl=3 status=11003 from=10.0.0.3",
                   firstHopPing }
            << QStringList { "Hop 1", "Hop 2", "Hop 3", "Hop 1" }
            << QStringList { "10.0.0.1", "10.0.0.2", "Failed 1: Destination host unreachable", "10.0.0.1" } << 1
            << false;

        // The second hop answers its probe, then reports the host unreachable to its first ping.
        QTest::newRow("Destination host unreachable while monitoring")
            << (route + "after 1 hop 2 status=11003\n") << "PingDelay=0" << false << QList<int>() << 2
            << QStringList { plainRows[0], "2 | 10.0.0.2 | " + unknown + " | 2 | 1", plainRows[2] }
            << QStringList { boxText(APP_TITLE, MB_TOPMOST | MB_ICONERROR,
                   "Hop 2: Trace failed\nDestination host "
                   "unreachable") }
            << (throughRoute + QStringList { firstHopPing, "10.0.0.2 ttl=32 status=11003 from=10.0.0.2" })
            << QStringList { "Hop 1", "Hop 2", "Hop 3", "Hop 1", "Hop 2" }
            << QStringList { "10.0.0.1", "10.0.0.2", "127.0.0.1", "10.0.0.1", "10.0.0.2" } << 1 << true;
    }
    void routes()
    {
        QFETCH(QByteArray, scenario);
        QFETCH(QString, settings);
        QFETCH(bool, hostNames);
        QFETCH(QList<int>, answers);
        QFETCH(int, pings);

        setRoute(scenario);
        beginCase(settings);
        showHostNames(hostNames);
        record.answers.assign(answers.begin(), answers.end());
        typeTarget("localhost");
        startAndWait(pings);
        QFETCH(bool, stopped);
        QCOMPARE(!tracing(), stopped);
        if (!stopped) {
            QVERIFY(!TargetBox()->isEnabled());
            stop();
        }
        QCOMPARE(StatusText(255), QString("Stopped"));
        QVERIFY(inputIdle());
        QCOMPARE(windowTitle(), QString("Hopwarden 1.01 - localhost (127.0.0.1)"));

        // A name once set stays when the column comes back.
        showHostNames(true);
        QTEST(shownRows(), "rows");
        QTEST(record.boxes, "boxes");
        QTEST(requests(), "sent");
        QTEST(record.status[0], "part0");
        QTEST(record.status[1], "part1");
        QTEST(record.lookupTexts, "lookups");
    }

    void monitoringOrder_data()
    {
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<int>("pingDelay");
        QTest::addColumn<int>("traceDelay");
        QTest::addColumn<QList<int>>("ignoredRows");
        QTest::addColumn<QString>("turns");

        // Turns: the row whose result came, "s" a skipped hop, "T" the end of a pause.
        const QByteArray three = "hop 10.0.0.1\nhop 10.0.0.2\nhop 127.0.0.1\n";
        const QByteArray one = "hop 127.0.0.1\n";
        QTest::newRow("PingDelay between hops, none after the last")
            << three << 5 << 0 << QList<int>() << "1 T 2 T 3 1 T 2 T 3 1";
        QTest::newRow("TraceDelay after the last hop only") << three << 0 << 5 << QList<int>() << "1 2 3 T 1 2 3 T 1";
        QTest::newRow("both pauses") << three << 5 << 7 << QList<int>() << "1 T 2 T 3 T 1 T 2 T 3";
        QTest::newRow("no pauses") << three << 0 << 0 << QList<int>() << "1 2 3 1 2 3 1";
        QTest::newRow("a single hop waits TraceDelay") << one << 0 << 5 << QList<int>() << "1 T 1 T 1 T 1";
        QTest::newRow("a single hop never waits PingDelay") << one << 5 << 0 << QList<int>() << "1 1 1 1 1";
        QTest::newRow("placeholder skipped, its pause kept")
            << QByteArray("hop 10.0.0.1\nhop 10.0.0.2 silent\nhop 127.0.0.1\n") << 5 << 0 << QList<int>()
            << "1 T s T 3 1 T s T 3";
        QTest::newRow("hop ignored by the user, its pause kept")
            << three << 5 << 0 << QList<int> { 1 } << "1 T s T 3 1 T s T 3";
        QTest::newRow("last hop ignored costs TraceDelay")
            << three << 0 << 5 << QList<int> { 2 } << "1 2 s T 1 2 s T 1";
    }
    void monitoringOrder()
    {
        QFETCH(QByteArray, scenario);
        QFETCH(int, pingDelay);
        QFETCH(int, traceDelay);
        QFETCH(QList<int>, ignoredRows);
        QFETCH(QString, turns);

        setRoute(scenario);
        beginCase(QStringLiteral("PingDelay=%1 TraceDelay=%2").arg(pingDelay).arg(traceDelay));
        showHostNames(false);
        record.ignoreRows = ignoredRows;
        typeTarget("localhost");
        const QStringList expected = turns.split(' ');
        SendMessage(MainWindow(), WM_COMMAND, IDM_START, 0);
        QTRY_VERIFY_WITH_TIMEOUT(record.turns.size() >= expected.size() || !tracing(), WAIT_MS);
        QVERIFY(tracing());
        stop();
        QCOMPARE(record.turns.mid(0, expected.size()), expected);

        // The simulated network saw a ping for every turn with a row number, in the same order, and none
        // for a skipped hop.
        QStringList pinged;
        for (const QString &ping : monitoringPings())
            pinged << ping.section(' ', 0, 0);
        QStringList expectedPinged;
        for (const QString &turn : record.turns)
            if (turn != "T" && turn != "s")
                expectedPinged << HopCellText(turn.toInt() - 1, COLUMN_IP_ADDRESS);
        QCOMPARE(pinged, expectedPinged);
        // A skipped hop's figures stay those of the probe that found it.
        for (int row : ignoredRows)
            QCOMPARE(QString(HopCellText(row, COLUMN_SENT)), QString("1"));
    }

    void ignoredHopEnabledAgainCountsOn()
    {
        setRoute("hop 10.0.0.1\nhop 127.0.0.1\n");
        beginCase("PingDelay=0 TraceDelay=2");
        showHostNames(false);
        record.ignoreRows = { 0 };
        typeTarget("localhost");
        SendMessage(MainWindow(), WM_COMMAND, IDM_START, 0);
        QTRY_VERIFY_WITH_TIMEOUT(record.turns.count("2") >= 3, WAIT_MS);
        QCOMPARE(cellText(0, COLUMN_SENT), QString("1"));
        Hops().pingers[0]->SetIgnored(false);
        QTRY_VERIFY_WITH_TIMEOUT(cellText(0, COLUMN_SENT).toInt() >= 3, WAIT_MS);
        stop();
        // The probe's count, then one for each ping since.
        QCOMPARE(QString(HopCellText(0, COLUMN_SENT)).toInt(), 1 + int(record.turns.count("1")));
        QCOMPARE(QString(HopCellText(0, COLUMN_RECV)), QString(HopCellText(0, COLUMN_SENT)));
    }

    // Every hop a placeholder and no pauses: the cycle turns through the event queue without end, sending
    // nothing, and still lets the user's Stop and the window's own events through.
    void allHopsIgnoredWithoutPauses()
    {
        setRoute("hop 10.0.0.1 silent\nhop 10.0.0.2 silent\nhop 10.0.0.3 status=11003\nhop 127.0.0.1\n");
        beginCase("PingDelay=0 TraceDelay=0");
        showHostNames(false);
        record.answers = { IDYES };
        typeTarget("localhost");
        SendMessage(MainWindow(), WM_COMMAND, IDM_START, 0);
        QTRY_VERIFY_WITH_TIMEOUT(record.turns.size() >= 100, WAIT_MS);
        QVERIFY(tracing());
        const QString texts[3] = { StatusText(0), StatusText(1), StatusText(2) };
        QCOMPARE(texts[0], QString("Hop 3"));
        QCOMPARE(texts[1], QString("Failed 1: Destination host unreachable"));

        bool timerRan = false;
        QTimer::singleShot(10, [&] { timerRan = true; });
        QTRY_VERIFY_WITH_TIMEOUT(timerRan, WAIT_MS);
        const int turnsBefore = record.turns.size();
        QTRY_VERIFY_WITH_TIMEOUT(record.turns.size() > turnsBefore + 100, WAIT_MS);
        for (int part = 0; part < 3; ++part)
            QCOMPARE(StatusText(part), texts[part]);

        // Posted like a key press's command, behind the skipped turns in the queue.
        PostMessage(MainWindow(), WM_COMMAND, IDM_STOP, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!tracing(), WAIT_MS);
        const int turnsAtStop = record.turns.size();
        QTest::qWait(50);
        QVERIFY(record.turns.size() <= turnsAtStop + 1);
        QCOMPARE(StatusText(255), QString("Stopped"));
        QVERIFY(monitoringPings().isEmpty());
        QCOMPARE(record.turns.filter(QRegularExpression("^[^s]$")), QStringList());
    }

    void stopDuringAPause()
    {
        setRoute("hop 10.0.0.1\nhop 127.0.0.1\n");
        beginCase("PingDelay=150");
        showHostNames(false);
        typeTarget("localhost");
        startAndWait();
        QCOMPARE(record.turns, QStringList { "1" });
        stop();
        // The pause ends after Stop: its timer still fires, and nothing follows.
        QTRY_VERIFY_WITH_TIMEOUT(record.turns.contains("T"), WAIT_MS);
        QTest::qWait(50);
        QCOMPARE(record.turns, QStringList({ "1", "T" }));
        QCOMPARE(monitoringPings(), QStringList { "10.0.0.1 ttl=32 status=0 from=10.0.0.1" });
        QCOMPARE(StatusText(255), QString("Stopped"));
        QCOMPARE(cellText(1, COLUMN_SENT), QString("1"));
    }

    void stopWithAPingInFlight()
    {
        // The probe answers at once, the first ping after 300 ms.
        setRoute("hop 127.0.0.1\nafter 1 hop 1 wait=300\n");
        beginCase();
        showHostNames(false);
        typeTarget("localhost");
        SendMessage(MainWindow(), WM_COMMAND, IDM_START, 0);
        QTRY_VERIFY_WITH_TIMEOUT(record.status[2].count("Pinging...") == 2, WAIT_MS);
        stop();
        QTRY_VERIFY_WITH_TIMEOUT(record.pingResults == 1, WAIT_MS);
        QTest::qWait(20);
        // The echo worker counted the reply, but the row keeps what it showed before.
        QCOMPARE(QString(HopCellText(0, COLUMN_SENT)), QString("2"));
        QCOMPARE(cellText(0, COLUMN_SENT), QString("1"));
        QCOMPARE(cellText(0, COLUMN_RECV), QString("1"));
        QCOMPARE(StatusText(255), QString("Stopped"));
        QCOMPARE(monitoringPings().size(), 1);
    }

    // A timer or a result of the stopped trace must not act in the new one: the new trace lists the route
    // from its first probe, and pings nothing before its discovery is over.
    void startRightAfterStop_data()
    {
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<QString>("settings");
        QTest::addColumn<bool>("inFlight");

        // Each probe takes 60 ms, so the stopped trace's 100 ms pause would end during the new discovery.
        QTest::newRow("during a pause") << QByteArray("hop 10.0.0.1 wait=60\nhop 127.0.0.1 wait=60\n")
                                        << "PingDelay=100 TraceDelay=100" << false;
        // Start frees the pinger whose ping is in flight: it waits for that ping before the new probe goes.
        QTest::newRow("with a ping in flight")
            << QByteArray("hop 10.0.0.1\nhop 127.0.0.1\nafter 1 hop 1 wait=300\n") << "" << true;
    }
    void startRightAfterStop()
    {
        QFETCH(QByteArray, scenario);
        QFETCH(QString, settings);
        QFETCH(bool, inFlight);

        setRoute(scenario);
        beginCase(settings);
        showHostNames(false);
        typeTarget("localhost");
        SendMessage(MainWindow(), WM_COMMAND, IDM_START, 0);
        // Two probes and the first ping have been sent.
        QTRY_VERIFY_WITH_TIMEOUT(record.status[2].count("Pinging...") == 3, WAIT_MS);
        if (!inFlight)
            QTRY_VERIFY_WITH_TIMEOUT(record.pingResults == 1, WAIT_MS);
        QCOMPARE(record.pingResults, inFlight ? 0 : 1);
        stop();
        SendMessage(MainWindow(), WM_COMMAND, IDM_START, 0);
        QVERIFY(tracing());
        // Until the new target is resolved the old rows stay on screen: wait for the new trace's ping.
        QTRY_VERIFY_WITH_TIMEOUT(requests().size() >= 6, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(cellText(0, COLUMN_SENT), QString("2"), WAIT_MS);

        const QStringList oneTrace = { "127.0.0.1 ttl=1 status=11013 from=10.0.0.1",
            "127.0.0.1 ttl=2 status=0 from=127.0.0.1", "10.0.0.1 ttl=32 status=0 from=10.0.0.1" };
        QCOMPARE(requests().mid(0, 6), oneTrace + oneTrace);
        QCOMPARE(shownRows(), QStringList({ "1 | 10.0.0.1 | (hidden) | 2 | 2", "2 | 127.0.0.1 | (hidden) | 1 | 1" }));
        // The stopped trace's pause never ended (Start killed its timer), and the result of a ping whose
        // pinger Start freed is never delivered: the new trace's first ping is the only turn that follows.
        const QStringList turns = inFlight ? QStringList { "1" } : QStringList { "1", "1" };
        QCOMPARE(record.turns.mid(0, turns.size()), turns);
        stop();
    }

    void targetTexts_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("probed");
        QTest::addColumn<QString>("remembered");

        const QString unchanged;
        const QString notFound = QStringLiteral("Unable to locate this hostname!");
        const auto failure = [&](const QString &caption) { return boxText(caption, MB_ICONERROR | MB_OK, notFound); };
        const QByteArray localhost = "hop 127.0.0.1\n";

        // The first row succeeds, so that the failures after it have a previous trace's rows on screen.
        QTest::newRow("host name") << "localhost" << localhost << "Hopwarden 1.01 - localhost (127.0.0.1)"
                                   << ""
                                   << "127.0.0.1"
                                   << "localhost";
        QTest::newRow("name that does not resolve")
            << "nothing.invalid" << localhost << unchanged << failure("nothing.invalid") << ""
            << "nothing.invalid";
        QTest::newRow("HTTP:// in capitals, host and path")
            << "HTTP://localhost/path/page.html" << localhost
            << "Hopwarden 1.01 - HTTP://localhost/path/page.html (localhost - 127.0.0.1)"
            << ""
            << "127.0.0.1"
            << "HTTP://localhost/path/page.html";
        QTest::newRow("ftp:// and a path")
            << "ftp://localhost/pub" << localhost << "Hopwarden 1.01 - ftp://localhost/pub (localhost - 127.0.0.1)"
            << ""
            << "127.0.0.1"
            << "ftp://localhost/pub";
        QTest::newRow("backslash path") << "localhost\\share\\file" << localhost
                                        << "Hopwarden 1.01 - localhost\\share\\file (localhost - 127.0.0.1)"
                                        << ""
                                        << "127.0.0.1"
                                        << "localhost\\share\\file";
        QTest::newRow("slash before a backslash: cut at the slash")
            << "localhost/dir\\file" << localhost << "Hopwarden 1.01 - localhost/dir\\file (localhost - 127.0.0.1)"
            << ""
            << "127.0.0.1"
            << "localhost/dir\\file";
        QTest::newRow("backslash before a slash: still cut at the slash")
            << "localhost\\dir/file" << localhost << unchanged << failure("localhost\\dir/file") << ""
            << "localhost\\dir/file";
        QTest::newRow("another scheme is looked up as its name")
            << "gopher://localhost/" << localhost << unchanged << failure("gopher://localhost/") << ""
            << "gopher://localhost/";
        QTest::newRow("dotted address with a name")
            << "127.0.0.1" << localhost << "Hopwarden 1.01 - 127.0.0.1 (localhost - 127.0.0.1)"
            << ""
            << "127.0.0.1"
            << "127.0.0.1";
        QTest::newRow("dotted address without a name: short title")
            << "127.0.0.2" << QByteArray("hop 127.0.0.2\n") << "Hopwarden 1.01 - 127.0.0.2 (127.0.0.2)"
            << ""
            << "127.0.0.2"
            << "127.0.0.2";
        QTest::newRow("short dotted form without a name: four parts in the title")
            << "127.2" << QByteArray("hop 127.0.0.2\n") << "Hopwarden 1.01 - 127.2 (127.0.0.2)"
            << ""
            << "127.0.0.2"
            << "127.2";
        QTest::newRow("short dotted form with a name")
            << "127.1" << localhost << "Hopwarden 1.01 - 127.1 (localhost - 127.0.0.1)"
            << ""
            << "127.0.0.1"
            << "127.1";
        // inet_addr cannot tell it from INADDR_NONE; looked up as an address it would have no name and
        // fail.
        QTest::newRow("limited broadcast is looked up as a name")
            << "255.255.255.255" << QByteArray("hop 255.255.255.255\n")
            << "Hopwarden 1.01 - 255.255.255.255 (255.255.255.255)"
            << ""
            << "255.255.255.255"
            << "255.255.255.255";
        const QString longUrl = QStringLiteral("http://localhost/") + QString(110, 'p');
        QTest::newRow("127-character URL: the whole text in the title")
            << longUrl << localhost << "Hopwarden 1.01 - " + longUrl + " (localhost - 127.0.0.1)"
            << ""
            << "127.0.0.1" << longUrl;
        const QString x127(127, 'x');
        QTest::newRow("128 characters are read as 127")
            << x127 + "y" << localhost << unchanged << failure(x127) << "" << x127;
    }
    void targetTexts()
    {
        QFETCH(QString, typed);
        QFETCH(QByteArray, scenario);
        QFETCH(QString, title);
        QFETCH(QString, box);
        QFETCH(QString, probed);

        setRoute(scenario);
        beginCase();
        showHostNames(false);
        const QString titleBefore = windowTitle();
        const int rowsBefore = listRows();
        typeTarget(typed);
        QCOMPARE(TargetBox()->currentText(), typed);
        QElapsedTimer clock;
        clock.start();
        startAndWait();
        // Lookups of unknown names fail fast here; a slow resolver would show up in this figure.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));

        QCOMPARE(record.boxes, box.isEmpty() ? QStringList() : QStringList { box });
        QCOMPARE(windowTitle(), title.isEmpty() ? titleBefore : title);
        QVERIFY(windowTitle().size() <= 191);
        QTEST(TargetBox()->itemText(0), "remembered");
        const QStringList sent = requests();
        if (probed.isEmpty()) {
            QVERIFY(!tracing());
            QCOMPARE(StatusText(255), QString("Stopped"));
            QVERIFY(inputIdle());
            QCOMPARE(sent, QStringList());
            QCOMPARE(Hops().count, 0);
            QCOMPARE(listRows(), rowsBefore);
        } else {
            QVERIFY(!sent.isEmpty());
            QCOMPARE(sent[0].section(' ', 0, 0), probed);
            QCOMPARE(Hops().count, 1);
        }
    }

    void emptyTargetDoesNothing()
    {
        setRoute("hop 127.0.0.1\n");
        beginCase();
        typeTarget("localhost");
        startAndWait();
        stop();
        const QString title = windowTitle();
        const QStringList rows = shownRows();
        const int recent = TargetBox()->count();
        record.clear();

        typeTarget("");
        SendMessage(MainWindow(), WM_COMMAND, IDM_START, 0);
        QTest::qWait(50);
        QVERIFY(!tracing());
        QVERIFY(inputIdle());
        QCOMPARE(record.statusCalls, 0);
        QCOMPARE(StatusText(255), QString("Stopped"));
        QCOMPARE(windowTitle(), title);
        QCOMPARE(shownRows(), rows);
        QCOMPARE(TargetBox()->count(), recent);
        QCOMPARE(Hops().count, 1);
        QCOMPARE(monitoringPings().size(), 1);
    }
};

// The test runs inside the program's own event loop, started as the program starts: with the settings
// file in the current folder and the simulated network as its ICMP module.
int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        return 1;
    {
        QFile ini("hopwarden.ini");
        if (!ini.open(QIODevice::WriteOnly))
            return 1;
        ini.write("[Setup]\r\nPingTimeout=1000\r\n");
        QFile route(dir.filePath("route.txt"));
        if (!route.open(QIODevice::WriteOnly))
            return 1;
        route.write("hop 127.0.0.1\n");
    }
    qputenv("HOPWARDEN_ICMP_MODULE", qgetenv("HOPWARDEN_BIN_DIR") + "/hopwarden-simnet.so");
    qputenv("HOPWARDEN_SIMNET_SCENARIO", dir.filePath("route.txt").toLocal8Bit());
    qputenv("HOPWARDEN_SIMNET_LOG", dir.filePath("requests.log").toLocal8Bit());

    TestTrace test(dir.path());
    int result = 1;
    QTimer::singleShot(0, [&] {
        result = QTest::qExec(&test, argc, argv);
        PostMessage(MainWindow(), WM_COMMAND, IDM_EXIT, 0);
    });
    ProgramEntry("");
    return result;
}

#include "tst_trace.moc"
