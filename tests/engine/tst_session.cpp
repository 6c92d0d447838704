// The trace engine on its own: trace sessions on Qt Core, over the simulated network, shown through a
// recording view.
//
// One session serves the cases one after another, as the window's session serves a user who traces
// one target after another; cases that need a session of their own (two side by side, a stopped
// worker) make it. The route comes from a simnet scenario rewritten for each case, most of them from
// the files in routes/, beside the tables of the rows their traces show; what the engine sent is read
// back from the simnet request log, what it showed from the view, what it knows from the hop data.
#include "echo/echoservice.h"
#include "echo/pinger.h"
#include "hopwarden_version.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "platform/winsock.h"
#include "settings/options.h"
#include "trace/columns.h"
#include "trace/history.h"
#include "trace/hopdata.h"
#include "trace/session.h"
#include "trace/traceview.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>

namespace {

// The texts a part shows in turn, without repeats: what a view is given.
QStringList changes(const QStringList &texts)
{
    QStringList changed;
    for (const QString &text : texts)
        if (changed.isEmpty() || changed.last() != text)
            changed << text;
    return changed;
}

// Time enough for any case here; the simulated network answers at once.
constexpr int WAIT_MS = 10000;
// A pause no case waits out: the cycle stops after the ping it is measured by.
constexpr int LONG_PAUSE_MS = 60000;
// How long a case gives something that must not come to show up anyway.
constexpr int SETTLE_MS = 100;
constexpr LPARAM SKIPPED_HOP = LPARAM(DWORD(0xffffffff));
constexpr int SINGLE_TEXT_PART = 255;

QString boxText(const QString &caption, UINT type, const QString &text)
{
    return QStringLiteral("%1 | 0x%2 | %3").arg(caption).arg(type, 0, 16).arg(text);
}

// Boxes raised outside any view (the echo service's): none is expected.
QStringList strayBoxes;

// Everything a session shows, as a window would keep it: the cells of each row are copied from the hop
// data only when the session refreshes them.
class RecordingView : public TraceView
{
public:
    TraceSession *session = nullptr;
    bool hostNames = true;
    // Answers to the boxes in turn; IDOK once they are used up.
    std::deque<int> answers;
    // Rows (0-based) that the user ignores as soon as they appear.
    QList<int> ignoreRows;
    // Called when a full pass of the monitoring cycle ends, with the number of passes so far.
    std::function<void(int)> onCycle;
    // Called for every status text, after it is recorded.
    std::function<void(int, const QString &)> onStatus;
    // Called when a ping result reaches the session, after its turn is recorded and before the
    // session handles it.
    std::function<void()> onTurn;
    // Called for every trace event that reaches the session's window, before the session handles it.
    std::function<void(UINT)> onEvent;

    QStringList boxes;
    // The typed reasons, as "REASON STATUS ROW before box N" (N: the number the next box will have).
    QStringList failures;
    // The route changes reported, by name.
    QStringList routeChanges;
    QMap<int, QStringList> status;
    QStringList titles;
    QStringList taken;
    // The idle (true) or busy (false) state of the controls, each time it is shown.
    QList<bool> inputStates;
    QList<QStringList> shown;
    // Every row call in order: "insert R", "refresh R FIRST-END", "clear".
    QStringList rowCalls;
    int cycles = 0;
    int stops = 0;
    // The monitoring cycle's turns in order: a hop's row number (1-based) when its ping result reaches
    // the session, "s" for a skipped hop, "T" when a pause ends, "?" for a result whose pinger is in no
    // slot (which must never come).
    QStringList turns;
    int pingResults = 0;
    // Trace events that reached the session's window, by message number.
    QList<UINT> events;
    // The latency history as the window keeps it, fed from the same calls.
    TraceHistory history;

    void clear()
    {
        answers.clear();
        ignoreRows.clear();
        onCycle = {};
        onStatus = {};
        onTurn = {};
        onEvent = {};
        boxes.clear();
        failures.clear();
        routeChanges.clear();
        status.clear();
        titles.clear();
        taken.clear();
        inputStates.clear();
        rowCalls.clear();
        cycles = 0;
        stops = 0;
        turns.clear();
        pingResults = 0;
        events.clear();
        history.ClearHopRows();
    }

    int calls() const
    {
        int statusTexts = 0;
        for (const QStringList &texts : status)
            statusTexts += texts.size();
        return boxes.size() + statusTexts + titles.size() + taken.size() + inputStates.size() + rowCalls.size() + cycles
            + stops;
    }

    QString lastStatus(int part) const { return status.value(part).value(status.value(part).size() - 1); }
    bool idle() const { return inputStates.isEmpty() || inputStates.last(); }

    // Hop | IP Address | Host Name | Sent | Recv of every row shown.
    QStringList shownRows() const
    {
        QStringList rows;
        for (const QStringList &cells : shown)
            rows << cells.mid(COLUMN_HOP, COLUMN_RECV + 1).join(" | ");
        return rows;
    }
    QString shownCell(int row, int kind) const { return shown.value(row).value(kind); }

    void TargetTaken(const char *target) override { taken << target; }
    void ShowInputIdle(bool idle) override { inputStates << idle; }
    void SetStatusText(int part, const char *text) override
    {
        status[part] << text;
        if (onStatus)
            onStatus(part, text);
    }
    int ShowMessage(const char *caption, UINT type, const char *text) override
    {
        boxes << boxText(caption, type, text);
        if (answers.empty())
            return IDOK;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void TraceFailed(TraceFailure reason, DWORD ipStatus, int row) override
    {
        static const QHash<TraceFailure, QString> names = { { TraceFailure::NameNotResolved, "NameNotResolved" },
            { TraceFailure::NoPinger, "NoPinger" }, { TraceFailure::MaxHops, "MaxHops" },
            { TraceFailure::DiscoveryError, "DiscoveryError" }, { TraceFailure::MonitoringError, "MonitoringError" } };
        failures << QStringLiteral("%1 %2 %3 before box %4")
                        .arg(names.value(reason))
                        .arg(ipStatus)
                        .arg(row)
                        .arg(boxes.size() + 1);
    }
    void RouteChanged(RouteChange change) override
    {
        static const QHash<RouteChange, QString> names = { { RouteChange::HopAddressChanged, "HopAddressChanged" },
            { RouteChange::RouteShorter, "RouteShorter" }, { RouteChange::RouteLonger, "RouteLonger" },
            { RouteChange::CheckedHopChanged, "CheckedHopChanged" }, { RouteChange::TargetNearer, "TargetNearer" },
            { RouteChange::SilentHopAnswers, "SilentHopAnswers" } };
        routeChanges << names.value(change);
    }
    void SetTitle(const char *title) override { titles << title; }
    void InsertHopRow(int row) override
    {
        rowCalls << QStringLiteral("insert %1").arg(row);
        shown.insert(row, QStringList(COLUMN_COUNT, QString()));
        history.InsertHopRow(row);
        if (ignoreRows.contains(row) && session->Hops().at(row))
            session->Hops().at(row)->SetIgnored(true);
    }
    void RefreshHopRow(int row, int firstKind, int endKind) override
    {
        rowCalls << QStringLiteral("refresh %1 %2-%3").arg(row).arg(firstKind).arg(endKind);
        if (row < 0 || row >= shown.size())
            return;
        for (int kind = firstKind; kind < endKind; ++kind)
            shown[row][kind] = QString::fromUtf8(session->Hops().CellText(row, kind));
        history.RefreshHopRow(row, session->Hops().at(row));
    }
    void ClearHopRows() override
    {
        rowCalls << QStringLiteral("clear");
        shown.clear();
        history.ClearHopRows();
    }
    void HopPinged(int row, DWORD status, DWORD microseconds) override
    {
        history.HopPinged(row, session->Hops().at(row), status, microseconds);
    }
    bool HostNamesShown() const override { return hostNames; }
    void CycleCompleted() override
    {
        ++cycles;
        if (onCycle)
            onCycle(cycles);
    }
    void TraceStopped() override { ++stops; }

    int rowOfPinger(LPARAM pinger) const
    {
        for (int row = 0; row < HOP_LIST_CAPACITY; ++row)
            if (session->Hops().at(row) && reinterpret_cast<LPARAM>(session->Hops().at(row)) == pinger)
                return row;
        return -1;
    }
};

// The views of the sessions alive, by their session's window: the message spy tells their turns apart.
QHash<HWND, RecordingView *> viewsByWindow;

void watchSessions(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    RecordingView *view = viewsByWindow.value(window);
    if (!view)
        return;
    if (message >= FIRST_TRACE_EVENT && message <= LAST_TRACE_EVENT) {
        view->events << message;
        if (view->onEvent)
            view->onEvent(message);
    }
    if (message == MSG_PING_DONE) {
        ++view->pingResults;
        const int row = view->rowOfPinger(lParam);
        view->turns << (lParam == SKIPPED_HOP ? QStringLiteral("s")
                : row < 0                     ? QStringLiteral("?")
                                              : QString::number(row + 1));
        if (view->onTurn)
            view->onTurn();
    } else if (message == WM_TIMER && wParam == PING_TIMER_ID) {
        view->turns << QStringLiteral("T");
    }
}

// A session with its view, registered with the spy for its lifetime.
struct SessionUnderTest
{
    RecordingView view;
    Settings options;
    TraceSession session;

    explicit SessionUnderTest(const Settings &settings)
        : options(settings)
        , session(view, options)
    {
        view.session = &session;
        viewsByWindow.insert(session.Window(), &view);
    }
    ~SessionUnderTest()
    {
        viewsByWindow.remove(session.Window());
        session.StopWorker();
    }

    bool tracing() const { return session.TraceTableIsActive(); }
    void stop()
    {
        if (!tracing())
            return;
        session.StopTrace();
        // A result already on its way arrives and is dropped.
        QTest::qWait(20);
    }
    // Start, and wait until the trace has stopped or the monitoring cycle has handled `pings` results.
    void startAndWait(const char *target, int pings = 1)
    {
        session.StartTrace(target);
        QTRY_VERIFY_WITH_TIMEOUT(!tracing() || view.pingResults >= pings, WAIT_MS);
    }
    // The Sent figure of a row in the hop data (not as shown).
    int sent(int row) const { return QString(session.Hops().CellText(row, COLUMN_SENT)).toInt(); }
};

QSet<QString> distinct(const QStringList &texts)
{
    return QSet<QString>(texts.begin(), texts.end());
}

Settings loadedSettings()
{
    AppSettings() = Settings { DEFAULT_PING_TIMEOUT, DEFAULT_TRACE_DELAY, DEFAULT_PING_DELAY, DEFAULT_TRACE_TTL,
        DEFAULT_MAX_HOPS, DEFAULT_RETRIES, DEFAULT_IGNORE_FIRST, DEFAULT_COPY_HTML };
    ValidateSettings();
    return AppSettings();
}

} // namespace

class TestSession : public QObject
{
    Q_OBJECT

public:
    explicit TestSession(const QString &dir)
        : m_dir(dir)
    { }

private:
    QString m_dir;
    Settings m_loaded {};
    std::unique_ptr<SessionUnderTest> m_main;
    qint64 m_logOffset = 0;
    int m_scenarioCount = 0;

    RecordingView &view() { return m_main->view; }
    TraceSession &session() { return m_main->session; }
    bool tracing() const { return m_main->tracing(); }

    QString scenarioPath() const { return m_dir + "/route.txt"; }
    QString logPath() const { return m_dir + "/requests.log"; }

    // Every case rewrites the one scenario file; the comment line makes each text new, so the simulated
    // network reads it again at the next pinger opened and starts every hop's count from 0.
    void setRoute(const QByteArray &scenario)
    {
        QFile file(scenarioPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("# case " + QByteArray::number(++m_scenarioCount) + "\nsilence wait=0\n" + scenario);
    }

    // The routes folder holds simnet scenarios (NAME.txt) and beside each the tables of the rows that
    // its traces show (NAME.rows, or NAME.VARIANT.rows where settings or answers change them): a row a
    // line, its cells as shownRows() gives them; lines that start with # are comments.
    static QString routeFile(const QString &name) { return QStringLiteral(HOPWARDEN_ROUTES_DIR "/") + name; }
    static QString tablePath(const QString &route, const QString &variant)
    {
        return routeFile(variant.isEmpty() ? route + ".rows" : route + '.' + variant + ".rows");
    }
    static QByteArray scenarioOf(const QString &route)
    {
        QFile file(routeFile(route + ".txt"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The route's scenario and the rows of its table; false when either cannot be read.
    bool setRouteOf(const QString &route, const QString &variant, QStringList &rows)
    {
        const QByteArray scenario = scenarioOf(route);
        if (scenario.isEmpty() || !readTable(route, variant, rows))
            return false;
        setRoute(scenario);
        return true;
    }
    static bool readTable(const QString &route, const QString &variant, QStringList &rows)
    {
        QFile file(tablePath(route, variant));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        rows.clear();
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.isEmpty() && !line.startsWith('#'))
                rows << QString::fromUtf8(line);
        return true;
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

    // The options as loaded, long pauses, and overrides such as "Retries=3 MaxHops=2".
    Settings optionsFor(const QString &overrides)
    {
        Settings options = m_loaded;
        options.PingDelay = LONG_PAUSE_MS;
        options.TraceDelay = LONG_PAUSE_MS;
        static const QHash<QString, int Settings::*> fields = {
            { "PingTimeout", &Settings::PingTimeout },
            { "PingDelay", &Settings::PingDelay },
            { "TraceDelay", &Settings::TraceDelay },
            { "MaxHops", &Settings::MaxHops },
            { "Retries", &Settings::Retries },
            { "IgnoreFirst", &Settings::IgnoreFirst },
        };
        for (const QString &assignment : overrides.split(' ', Qt::SkipEmptyParts)) {
            const QString key = assignment.section('=', 0, 0);
            if (!fields.contains(key))
                qFatal("unknown option in %s", qPrintable(assignment));
            options.*fields.value(key) = assignment.section('=', 1).toInt();
        }
        return options;
    }

    // A new case on the main session: options set between two traces, as the Setup dialog would.
    void beginCase(const QString &overrides = {})
    {
        m_main->options = optionsFor(overrides);
        session().SetKeepMonitoringAfterErrors(false);
        view().clear();
        view().hostNames = false;
        m_logOffset = QFileInfo(logPath()).size();
    }

    void startAndWait(const char *target = "localhost", int pings = 1) { m_main->startAndWait(target, pings); }
    void stop() { m_main->stop(); }

private slots:
    void initTestCase()
    {
        m_loaded = loadedSettings();
        QCOMPARE(m_loaded.Retries, 1);
        SetMessageSpy(watchSessions);
        m_main = std::make_unique<SessionUnderTest>(m_loaded);
    }
    void cleanup()
    {
        stop();
        QCOMPARE(strayBoxes, QStringList());
        QCOMPARE(view().turns.filter("?"), QStringList());
    }
    void cleanupTestCase()
    {
        m_main.reset();
        SetMessageSpy(nullptr);
    }

    void routes_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("settings");
        QTest::addColumn<bool>("hostNames");
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<int>("pings");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QStringList>("part0");
        QTest::addColumn<QStringList>("part1");
        QTest::addColumn<int>("lookups");
        QTest::addColumn<bool>("stopped");

        // The target is "localhost" (127.0.0.1 from /etc/hosts); the routers' names are not looked up
        // unless a case's view shows them. The rows each case shows are in its route's table.
        const QString hopLimit
            = boxText(APP_TITLE, MB_TOPMOST | MB_ICONWARNING, "Maximum number of hops reached! (%1)");
        const QString question = boxText(APP_TITLE, MB_TOPMOST | MB_ICONERROR | MB_YESNO,
            "Hop %1\nTrace failed\nDestination host unreachable\n\nRun trace up to "
            "this hop?");
        const QStringList throughRoute = { "127.0.0.1 ttl=1 status=11013 from=10.0.0.1",
            "127.0.0.1 ttl=2 status=11013 from=10.0.0.2", "127.0.0.1 ttl=3 status=0 from=127.0.0.1" };
        const QString firstHopPing = QStringLiteral("10.0.0.1 ttl=32 status=0 from=10.0.0.1");

        QTest::newRow("plain route, the first hop pinged once")
            << "plain"
            << "" << false << QList<int>() << 1 << "" << QStringList() << (throughRoute + QStringList { firstHopPing })
            << QStringList { "Hop 1", "Hop 2", "Hop 3", "Hop 1" }
            << QStringList { "10.0.0.1", "10.0.0.2", "127.0.0.1", "10.0.0.1" } << 1 << false;

        QTest::newRow("target answers the first probe, its name looked up")
            << "target"
            << "" << true << QList<int>() << 1 << "named" << QStringList()
            << QStringList { "127.0.0.1 ttl=1 status=0 from=127.0.0.1", "127.0.0.1 ttl=32 status=0 from=127.0.0.1" }
            << QStringList { "Hop 1", "Hop 1" } << QStringList { "127.0.0.1", "127.0.0.1" } << 2 << false;

        QTest::newRow("host names not shown: no lookup, [Unknown]")
            << "target"
            << "" << false << QList<int>() << 1 << "" << QStringList()
            << QStringList { "127.0.0.1 ttl=1 status=0 from=127.0.0.1", "127.0.0.1 ttl=32 status=0 from=127.0.0.1" }
            << QStringList { "Hop 1", "Hop 1" } << QStringList { "127.0.0.1", "127.0.0.1" } << 1 << false;

        const QString timedOut = QStringLiteral("127.0.0.1 ttl=2 status=11010");
        QTest::newRow("silent router, Retries 1: [No response]")
            << "silent"
            << "" << false << QList<int>() << 1 << "" << QStringList()
            << QStringList { throughRoute[0], timedOut, throughRoute[2], firstHopPing }
            << QStringList { "Hop 1", "Hop 2", "Hop 3", "Hop 1" }
            << QStringList { "10.0.0.1", "Failed 1: Request timed out", "127.0.0.1", "10.0.0.1" } << 1 << false;
        QTest::newRow("silent router, Retries 3")
            << "silent"
            << "Retries=3" << false << QList<int>() << 1 << "" << QStringList()
            << QStringList { throughRoute[0], timedOut, timedOut, timedOut, throughRoute[2], firstHopPing }
            << QStringList { "Hop 1", "Hop 2", "Hop 2", "Hop 2", "Hop 3", "Hop 1" }
            << QStringList { "10.0.0.1", "Failed 1: Request timed out", "Failed 2: Request timed out",
                   "Failed 3: Request timed out", "127.0.0.1", "10.0.0.1" }
            << 1 << false;

        QTest::newRow("MaxHops 0: the limit before any probe")
            << "plain"
            << "MaxHops=0" << false << QList<int>() << 1 << "none" << QStringList { hopLimit.arg(0) } << QStringList()
            << QStringList() << QStringList() << 1 << true;
        QTest::newRow("MaxHops reached at the target: monitoring, no box")
            << "plain"
            << "MaxHops=3" << false << QList<int>() << 1 << "" << QStringList()
            << (throughRoute + QStringList { firstHopPing }) << QStringList { "Hop 1", "Hop 2", "Hop 3", "Hop 1" }
            << QStringList { "10.0.0.1", "10.0.0.2", "127.0.0.1", "10.0.0.1" } << 1 << false;
        QTest::newRow("MaxHops reached before the target: box, no monitoring")
            << "plain"
            << "MaxHops=2" << false << QList<int>() << 1 << "two-hops" << QStringList { hopLimit.arg(2) }
            << throughRoute.mid(0, 2) << QStringList { "Hop 1", "Hop 2" } << QStringList { "10.0.0.1", "10.0.0.2" } << 1
            << true;
        QTest::newRow("MaxHops reached with a placeholder as the last row")
            << "silent"
            << "MaxHops=2" << false << QList<int>() << 1 << "two-hops" << QStringList { hopLimit.arg(2) }
            << QStringList { throughRoute[0], timedOut } << QStringList { "Hop 1", "Hop 2" }
            << QStringList { "10.0.0.1", "Failed 1: Request timed out" } << 1 << true;

        QTest::newRow("IgnoreFirst 1: first probe TTL 2, Hop cell 2, status Hop 1")
            << "plain"
            << "IgnoreFirst=1" << false << QList<int>() << 1 << "ignore-first" << QStringList()
            << QStringList { throughRoute[1], throughRoute[2], "10.0.0.2 ttl=32 status=0 from=10.0.0.2" }
            << QStringList { "Hop 1", "Hop 2", "Hop 1" } << QStringList { "10.0.0.2", "127.0.0.1", "10.0.0.2" } << 1
            << false;

        QTest::newRow("echo reply from another address than the target: discovery goes on")
            << "other-address"
            << "" << false << QList<int>() << 1 << "" << QStringList()
            << QStringList { throughRoute[0], "127.0.0.1 ttl=2 status=0 from=10.0.0.9",
                   "127.0.0.1 ttl=3 status=0 from=10.0.0.9", "127.0.0.1 ttl=4 status=0 from=127.0.0.1", firstHopPing }
            << QStringList { "Hop 1", "Hop 2", "Hop 3", "Hop 4", "Hop 1" }
            << QStringList { "10.0.0.1", "10.0.0.9", "10.0.0.9", "127.0.0.1", "10.0.0.1" } << 1 << false;

        const QStringList firstFailsLog = { "127.0.0.1 ttl=1 status=11003 from=10.0.0.1" };
        QTest::newRow("failure at the first row answered No")
            << "first-fails"
            << "" << false << QList<int> { IDNO } << 1 << "" << QStringList { question.arg(1) } << firstFailsLog
            << QStringList { "Hop 1" } << QStringList { "Failed 1: Destination host unreachable" } << 1 << true;
        QTest::newRow("failure at the first row answered Yes: nothing to monitor, the trace stops")
            << "first-fails"
            << "" << false << QList<int> { IDYES } << 1 << "" << QStringList { question.arg(1) } << firstFailsLog
            << QStringList { "Hop 1" } << QStringList { "Failed 1: Destination host unreachable" } << 1 << true;
        const QStringList thirdFailsLog
            = { throughRoute[0], throughRoute[1], "127.0.0.1 ttl=3 status=11003 from=10.0.0.3" };
        QTest::newRow("failure after two hops answered Yes: those two are monitored")
            << "third-fails"
            << "" << false << QList<int> { IDYES } << 1 << "yes" << QStringList { question.arg(3) }
            << (thirdFailsLog + QStringList { firstHopPing }) << QStringList { "Hop 1", "Hop 2", "Hop 3", "Hop 1" }
            << QStringList { "10.0.0.1", "10.0.0.2", "Failed 1: Destination host unreachable", "10.0.0.1" } << 1
            << false;
        QTest::newRow("failure after two hops answered No: the two rows stay, nothing is monitored")
            << "third-fails"
            << "" << false << QList<int> { IDNO } << 1 << "no" << QStringList { question.arg(3) } << thirdFailsLog
            << QStringList { "Hop 1", "Hop 2", "Hop 3" }
            << QStringList { "10.0.0.1", "10.0.0.2", "Failed 1: Destination host unreachable" } << 1 << true;

        QTest::newRow("Destination host unreachable while monitoring")
            << "fails-while-monitoring"
            << "PingDelay=0" << false << QList<int>() << 2 << ""
            << QStringList { boxText(APP_TITLE, MB_TOPMOST | MB_ICONERROR,
                   "Hop 2: Trace failed\nDestination host "
                   "unreachable") }
            << (throughRoute + QStringList { firstHopPing, "10.0.0.2 ttl=32 status=11003 from=10.0.0.2" })
            << QStringList { "Hop 1", "Hop 2", "Hop 3", "Hop 1", "Hop 2" }
            << QStringList { "10.0.0.1", "10.0.0.2", "127.0.0.1", "10.0.0.1", "10.0.0.2" } << 1 << true;
    }
    void routes()
    {
        QFETCH(QString, route);
        QFETCH(QString, table);
        QFETCH(QString, settings);
        QFETCH(bool, hostNames);
        QFETCH(QList<int>, answers);
        QFETCH(int, pings);
        QFETCH(bool, stopped);

        QStringList rows;
        QVERIFY2(setRouteOf(route, table, rows), qPrintable(tablePath(route, table)));
        beginCase(settings);
        view().hostNames = hostNames;
        view().answers.assign(answers.begin(), answers.end());
        startAndWait("localhost", pings);
        QCOMPARE(!tracing(), stopped);
        QCOMPARE(view().idle(), stopped);
        if (!stopped)
            stop();
        QCOMPARE(view().lastStatus(SINGLE_TEXT_PART), QString("Stopped"));
        QCOMPARE(view().inputStates, QList<bool>({ false, true }));
        QCOMPARE(view().stops, 1);
        QCOMPARE(view().taken, QStringList { "localhost" });
        QCOMPARE(view().titles, QStringList { "Hopwarden 1.01 - localhost (127.0.0.1)" });

        QCOMPARE(view().shownRows(), rows);
        QTEST(view().boxes, "boxes");
        QTEST(requests(), "sent");
        // The session gives a part's text only when it changes.
        QFETCH(QStringList, part0);
        QFETCH(QStringList, part1);
        QCOMPARE(view().status.value(0), changes(part0));
        QCOMPARE(view().status.value(1), changes(part1));
        QTEST(int(view().status.value(2).count("Looking up hostname")), "lookups");
        // The view's rows are the hop data's, row for row.
        QCOMPARE(view().shown.size(), session().Hops().count);
    }

    // Probing beyond a silent row, chosen by report mode and the exporter: a lost probe of the target
    // no longer lists it a hop too far; a silent hop stays listed. Off (the window's way), the rows and
    // the probes are the same as ever. The first hop has had its first monitoring ping.
    void probeBeyondSilence_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<bool>("beyond");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QStringList>("probes");
        const QString first = QStringLiteral("127.0.0.1 ttl=1 status=11013 from=10.0.0.1");
        QTest::newRow("lost probe of the target, off")
            << "target-lost-once" << false << ""
            << QStringList { first, "127.0.0.1 ttl=2 status=11010", "127.0.0.1 ttl=3 status=0 from=127.0.0.1" };
        QTest::newRow("lost probe of the target, on")
            << "target-lost-once" << true << "beyond"
            << QStringList { first, "127.0.0.1 ttl=2 status=11010", "127.0.0.1 ttl=3 status=0 from=127.0.0.1",
                   "127.0.0.1 ttl=2 status=0 from=127.0.0.1" };
        // The target answering further on earns the silent row BEYOND_SILENCE_TRIES tries.
        QTest::newRow("silent hop, on") << "silent" << true << ""
                                        << QStringList { first, "127.0.0.1 ttl=2 status=11010",
                                               "127.0.0.1 ttl=3 status=0 from=127.0.0.1",
                                               "127.0.0.1 ttl=2 status=11010", "127.0.0.1 ttl=2 status=11010",
                                               "127.0.0.1 ttl=2 status=11010",
                                               "127.0.0.1 ttl=3 status=0 from=127.0.0.1" };
        // Nothing answers beyond: BEYOND_SILENCE_TRIES probes there, then the row is silent and the
        // next one is probed as ever.
        QTest::newRow("silent hop before a silent target, on")
            << "silent-before-silent-target" << true << ""
            << QStringList { first, "127.0.0.1 ttl=2 status=11010", "127.0.0.1 ttl=3 status=11010",
                   "127.0.0.1 ttl=3 status=11010", "127.0.0.1 ttl=3 status=11010",
                   "127.0.0.1 ttl=3 status=0 from=127.0.0.1" };
        QTest::newRow("silent hop before a router, on")
            << "silent-before-router" << true << ""
            << QStringList { first, "127.0.0.1 ttl=2 status=11010", "127.0.0.1 ttl=3 status=11013 from=10.0.0.3",
                   "127.0.0.1 ttl=3 status=11013 from=10.0.0.3", "127.0.0.1 ttl=4 status=0 from=127.0.0.1" };
    }
    void probeBeyondSilence()
    {
        QFETCH(QString, route);
        QFETCH(bool, beyond);
        QFETCH(QString, table);
        QStringList rows;
        QVERIFY2(setRouteOf(route, table, rows), qPrintable(tablePath(route, table)));
        beginCase("Retries=1");
        session().SetProbeBeyondSilence(beyond);
        startAndWait();
        session().SetProbeBeyondSilence(false);
        QVERIFY(tracing());
        stop();
        QCOMPARE(view().shownRows(), rows);
        QTEST(requests().filter(QRegularExpression(" ttl=([1-9]|[12][0-9]) ")), "probes");
    }

    // Each box of a failure comes after the typed reason that fronts take instead of its words.
    void failureReasons_data()
    {
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<QString>("settings");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("pings");
        QTest::addColumn<QStringList>("failures");
        const QByteArray route = "hop 10.0.0.1\nhop 10.0.0.2\nhop 127.0.0.1\n";
        QTest::newRow("name that does not resolve")
            << route << ""
            << "nothing.invalid" << 1 << QStringList { "NameNotResolved 0 -1 before box 1" };
        QTest::newRow("no ICMP handle") << ("open fail\n" + route) << ""
                                        << "localhost" << 1 << QStringList { "NoPinger 0 -1 before box 1" };
        QTest::newRow("hop limit") << route << "MaxHops=2"
                                   << "localhost" << 1 << QStringList { "MaxHops 0 -1 before box 1" };
        QTest::newRow("error status in discovery, third row")
            << QByteArray("hop 10.0.0.1\nhop 10.0.0.2\nhop 10.0.0.3 status=11002\nhop 127.0.0.1\n") << ""
            << "localhost" << 1 << QStringList { "DiscoveryError 11002 2 before box 1" };
        QTest::newRow("error status while monitoring, second row")
            << (route + "after 1 hop 2 status=11016\n") << "PingDelay=0"
            << "localhost" << 2 << QStringList { "MonitoringError 11016 1 before box 1" };
        QTest::newRow("a route that is monitored: no reason") << route << ""
                                                              << "localhost" << 1 << QStringList();
    }
    void failureReasons()
    {
        QFETCH(QByteArray, scenario);
        QFETCH(QString, settings);
        QFETCH(QString, target);
        QFETCH(int, pings);
        setRoute(scenario);
        beginCase(settings);
        startAndWait(target.toUtf8().constData(), pings);
        stop();
        QTEST(view().failures, "failures");
        QCOMPARE(view().boxes.size(), view().failures.size());
        // The echo service's own box about the handle it could not open.
        strayBoxes.removeAll(boxText("Ping", MB_ICONWARNING, "Unable to open PING service!"));
    }

    // The route check, chosen by the exporter: the first difference between the answers and the hop list
    // is reported once; off (the window's way, and report mode's), nothing is checked or sent for it.
    void routeCheck_data()
    {
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<bool>("on");
        QTest::addColumn<QStringList>("changes");
        // Whether the check sent probes of its own: never once a change is reported.
        QTest::addColumn<bool>("checked");
        const QByteArray route = "hop 10.0.0.1\nhop 10.0.0.2\nhop 127.0.0.1\n";
        QTest::newRow("route as listed") << route << true << QStringList() << true;
        // From the first ping of hop 2 on, before the check's first turn.
        QTest::newRow("a hop answers from another address")
            << (route + "after 1 hop 2 from=10.0.0.9\n") << true << QStringList { "HopAddressChanged" } << false;
        QTest::newRow("the same, off") << (route + "after 1 hop 2 from=10.0.0.9\n") << false << QStringList() << false;
        // The pings (time-to-live 32) still reach the target; only the check at its distance expires.
        QTest::newRow("the route grows behind the last hop")
            << (route + "after 3 hop 3 status=11013\n") << true << QStringList { "RouteLonger" } << true;
        QTest::newRow("the same, off") << (route + "after 3 hop 3 status=11013\n") << false << QStringList() << false;
        // Every row has its turn within eight cycles, the twelfth of a long route too.
        QByteArray longRoute;
        for (int hop = 1; hop < 12; ++hop)
            longRoute += "hop 10.0.1." + QByteArray::number(hop) + "\n";
        longRoute += "hop 127.0.0.1\n";
        QTest::newRow("a long route, its last hop checked in time")
            << (longRoute + "after 1 hop 12 status=11013\n") << true << QStringList { "RouteLonger" } << true;
        const QByteArray silentRoute = "hop 10.0.0.1\nhop 10.0.0.2 silent\nhop 127.0.0.1\n";
        QTest::newRow("a silent hop starts answering")
            << (silentRoute + "after 2 hop 2 silent=no\n") << true << QStringList { "SilentHopAnswers" } << true;
        QTest::newRow("a silent hop that stays silent") << silentRoute << true << QStringList() << true;
        // The checks send over the probe's handle: a trace that could open one handle checks all the same.
        QTest::newRow("one handle for the trace") << ("open fail after 1\n" + route + "after 3 hop 3 status=11013\n")
                                                  << true << QStringList { "RouteLonger" } << true;
        QTest::newRow("the route ends short of the target: not checked")
            << QByteArray("hop 10.0.0.1\nhop 10.0.0.2 status=11002\nafter 1 hop 1 from=10.0.0.9\n") << true
            << QStringList() << false;
    }
    void routeCheck()
    {
        QFETCH(QByteArray, scenario);
        QFETCH(bool, on);
        setRoute(scenario);
        beginCase("PingDelay=0 TraceDelay=0");
        view().answers = { IDYES };
        session().SetCheckRoute(on);
        view().onCycle = [&](int cycles) {
            if (cycles >= 8)
                session().StopTrace();
        };
        session().StartTrace("localhost");
        QTRY_VERIFY_WITH_TIMEOUT(!tracing(), WAIT_MS);
        session().SetCheckRoute(false);
        QTest::qWait(20);
        QTEST(view().routeChanges, "changes");
        // The check's probes are those with a hop's time-to-live once monitoring has begun.
        const QStringList sent = requests();
        qsizetype firstPing = 0;
        while (firstPing < sent.size() && !sent[firstPing].contains(" ttl=32 "))
            ++firstPing;
        QVERIFY(firstPing > 0 && firstPing < sent.size());
        QTEST(!sent.mid(firstPing).filter(QRegularExpression(" ttl=[1-9] ")).isEmpty(), "checked");
    }

    // The view hears of each row before its cells: inserted, then shown whole once known.
    void rowCallsOfARoute()
    {
        setRoute(scenarioOf("silent"));
        beginCase();
        startAndWait();
        stop();
        const QStringList expected = { "clear", "insert 0", "refresh 0 0-2", "refresh 0 0-10", "insert 1",
            "refresh 1 0-10", "insert 2", "refresh 2 0-2", "refresh 2 0-10", "refresh 0 3-10" };
        QCOMPARE(view().rowCalls, expected);
    }

    void monitoringOrder_data()
    {
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<int>("pingDelay");
        QTest::addColumn<int>("traceDelay");
        QTest::addColumn<QList<int>>("ignoredRows");
        QTest::addColumn<QString>("turns");

        // Turns: the row whose result came, "s" a skipped hop, "T" the end of a pause.
        const QByteArray three = scenarioOf("plain");
        const QByteArray one = scenarioOf("target");
        QTest::newRow("PingDelay between hops, none after the last")
            << three << 5 << 0 << QList<int>() << "1 T 2 T 3 1 T 2 T 3 1";
        QTest::newRow("TraceDelay after the last hop only") << three << 0 << 5 << QList<int>() << "1 2 3 T 1 2 3 T 1";
        QTest::newRow("both pauses") << three << 5 << 7 << QList<int>() << "1 T 2 T 3 T 1 T 2 T 3";
        QTest::newRow("no pauses") << three << 0 << 0 << QList<int>() << "1 2 3 1 2 3 1";
        QTest::newRow("a single hop waits TraceDelay") << one << 0 << 5 << QList<int>() << "1 T 1 T 1 T 1";
        QTest::newRow("a single hop never waits PingDelay") << one << 5 << 0 << QList<int>() << "1 1 1 1 1";
        QTest::newRow("placeholder skipped, its pause kept")
            << scenarioOf("silent") << 5 << 0 << QList<int>() << "1 T s T 3 1 T s T 3";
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
        view().ignoreRows = ignoredRows;
        const QStringList expected = turns.split(' ');
        session().StartTrace("localhost");
        QTRY_VERIFY_WITH_TIMEOUT(view().turns.size() >= expected.size() || !tracing(), WAIT_MS);
        QVERIFY(tracing());
        stop();
        QCOMPARE(view().turns.mid(0, expected.size()), expected);
        expectPingsOfTheTurns();
        // A skipped hop's figures stay those of the probe that found it.
        for (int row : ignoredRows)
            QCOMPARE(m_main->sent(row), 1);
    }

    // The user ignores a hop while the cycle runs: from the moment chosen, its turns are skipped and
    // nothing is sent to it; a ping that has already gone still counts.
    void hopIgnoredDuringMonitoring_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("moment");
        QTest::addColumn<QByteArray>("change");
        QTest::addColumn<QString>("turns");
        QTest::addColumn<int>("sent");

        QTest::newRow("middle hop, at the end of a pass")
            << 1 << "pass 1 ends" << QByteArray() << "1 2 3 T 1 s 3 T 1 s 3" << 2;
        QTest::newRow("first hop, at the end of a pass")
            << 0 << "pass 1 ends" << QByteArray() << "1 2 3 T s 2 3 T s 2 3" << 2;
        QTest::newRow("next hop, as the one before it answers")
            << 2 << "row 2 answers" << QByteArray() << "1 2 s T 1 2 s T 1" << 1;
        // The second hop's second ping takes a while, so that it is ignored with that ping on its way.
        QTest::newRow("hop whose ping is on its way: that one counts")
            << 1 << "row 2 pinged in pass 2" << QByteArray("after 2 hop 2 wait=200\n") << "1 2 3 T 1 2 3 T 1 s 3" << 3;
        QTest::newRow("every hop: the cycle only pauses")
            << -1 << "pass 1 ends" << QByteArray() << "1 2 3 T s s s T s s s T" << 2;
    }
    void hopIgnoredDuringMonitoring()
    {
        QFETCH(int, row);
        QFETCH(QString, moment);
        QFETCH(QByteArray, change);
        QFETCH(QString, turns);

        setRoute(scenarioOf("plain") + change);
        beginCase("PingDelay=0 TraceDelay=5");
        const auto ignore = [this, row] {
            for (int slot = 0; slot < session().Hops().count; ++slot)
                if (row < 0 || slot == row)
                    session().Hops().at(slot)->SetIgnored(true);
        };
        if (moment == "pass 1 ends") {
            view().onCycle = [ignore](int pass) {
                if (pass == 1)
                    ignore();
            };
        } else if (moment == "row 2 answers") {
            // Before the session handles that result, which sends the next hop's ping at once.
            view().onTurn = [this, ignore] {
                if (view().turns == QStringList { "1", "2" })
                    ignore();
            };
        } else {
            // "Hop 2" is shown just before the hop's ping goes; the user's click comes after it has gone.
            view().onStatus = [this, ignore](int part, const QString &text) {
                if (part == 0 && text == "Hop 2" && session().Phase() == TracePhase::Monitoring && view().cycles == 1)
                    QTimer::singleShot(0, ignore);
            };
        }
        const QStringList expected = turns.split(' ');
        session().StartTrace("localhost");
        QTRY_VERIFY_WITH_TIMEOUT(view().turns.size() >= expected.size() || !tracing(), WAIT_MS);
        QVERIFY(tracing());
        stop();
        QCOMPARE(view().turns.mid(0, expected.size()), expected);
        expectPingsOfTheTurns();
        if (row >= 0)
            QTEST(m_main->sent(row), "sent");
        QCOMPARE(view().boxes, QStringList());
    }

    void ignoredHopEnabledAgainCountsOn()
    {
        setRoute(scenarioOf("one-router"));
        beginCase("PingDelay=0 TraceDelay=2");
        view().ignoreRows = { 0 };
        session().StartTrace("localhost");
        QTRY_VERIFY_WITH_TIMEOUT(view().turns.count("2") >= 3, WAIT_MS);
        QCOMPARE(view().shownCell(0, COLUMN_SENT), QString("1"));
        session().Hops().at(0)->SetIgnored(false);
        QTRY_VERIFY_WITH_TIMEOUT(view().shownCell(0, COLUMN_SENT).toInt() >= 3, WAIT_MS);
        stop();
        // The probe's count, then one for each ping since.
        QCOMPARE(m_main->sent(0), 1 + int(view().turns.count("1")));
        QCOMPARE(
            QString(session().Hops().CellText(0, COLUMN_RECV)), QString(session().Hops().CellText(0, COLUMN_SENT)));
    }

    // "TTL expired in transit" to a ping is an answer like an echo reply: no box, the cycle goes on.
    void ttlExpiredWhileMonitoring_data()
    {
        QTest::addColumn<QByteArray>("change");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("answer");

        // Each hop's first request is its probe: "after 2" lets the first ping through as well.
        QTest::newRow("router, from itself")
            << QByteArray("after 2 hop 2 status=11013\n") << 1 << "10.0.0.2 ttl=32 status=11013 from=10.0.0.2";
        QTest::newRow("router, from another address") << QByteArray("after 2 hop 2 status=11013 from=10.0.0.9\n") << 1
                                                      << "10.0.0.2 ttl=32 status=11013 from=10.0.0.9";
        QTest::newRow("the target") << QByteArray("after 2 hop 3 status=11013\n") << 2
                                    << "127.0.0.1 ttl=32 status=11013 from=127.0.0.1";
    }
    void ttlExpiredWhileMonitoring()
    {
        QFETCH(QByteArray, change);
        QFETCH(int, row);
        QFETCH(QString, answer);

        setRoute(scenarioOf("plain") + change);
        beginCase("PingDelay=0 TraceDelay=5");
        const QStringList expected = QString("1 2 3 T 1 2 3 T 1 2 3 T 1").split(' ');
        session().StartTrace("localhost");
        QTRY_VERIFY_WITH_TIMEOUT(view().turns.size() >= expected.size() || !tracing(), WAIT_MS);
        QVERIFY(tracing());
        stop();
        QCOMPARE(view().turns.mid(0, expected.size()), expected);
        QCOMPARE(view().boxes, QStringList());
        QVERIFY(monitoringPings().count(answer) >= 2);
        // Counted as received, with its round-trip time; the row keeps its address.
        const HopList &hops = session().Hops();
        QCOMPARE(QString(hops.CellText(row, COLUMN_RECV)), QString(hops.CellText(row, COLUMN_SENT)));
        QCOMPARE(QString(hops.CellText(row, COLUMN_LOSS)), QString("0%"));
        QCOMPARE(view().shownCell(row, COLUMN_IP_ADDRESS), QString(row == 1 ? "10.0.0.2" : "127.0.0.1"));
    }

    // Every hop a placeholder and no pauses: the cycle turns through the event queue without end, sending
    // nothing, and still lets timers and a posted stop through.
    void allHopsIgnoredWithoutPauses()
    {
        setRoute("hop 10.0.0.1 silent\nhop 10.0.0.2 silent\nhop 10.0.0.3 status=11003\nhop 127.0.0.1\n");
        beginCase("PingDelay=0 TraceDelay=0");
        view().answers = { IDYES };
        session().StartTrace("localhost");
        QTRY_VERIFY_WITH_TIMEOUT(view().turns.size() >= 100, WAIT_MS);
        QVERIFY(tracing());
        QCOMPARE(view().lastStatus(0), QString("Hop 3"));
        QCOMPARE(view().lastStatus(1), QString("Failed 1: Destination host unreachable"));
        const QMap<int, QStringList> statusBefore = view().status;

        bool timerRan = false;
        QTimer::singleShot(10, [&] { timerRan = true; });
        QTRY_VERIFY_WITH_TIMEOUT(timerRan, WAIT_MS);
        const int turnsBefore = view().turns.size();
        QTRY_VERIFY_WITH_TIMEOUT(view().turns.size() > turnsBefore + 100, WAIT_MS);
        // Skipped turns show no status text.
        QVERIFY(view().status == statusBefore);

        // From the event loop, as a key press's command comes: it gets through between the skipped turns.
        QTimer::singleShot(0, [this] { session().StopTrace(); });
        QTRY_VERIFY_WITH_TIMEOUT(!tracing(), WAIT_MS);
        const int turnsAtStop = view().turns.size();
        QTest::qWait(SETTLE_MS);
        QVERIFY(view().turns.size() <= turnsAtStop + 1);
        QCOMPARE(view().lastStatus(SINGLE_TEXT_PART), QString("Stopped"));
        QVERIFY(monitoringPings().isEmpty());
        QCOMPARE(view().turns.filter(QRegularExpression("^[^s]$")), QStringList());
    }

    void stopDuringAPause()
    {
        setRoute(scenarioOf("one-router"));
        beginCase("PingDelay=150");
        startAndWait();
        QCOMPARE(view().turns, QStringList { "1" });
        stop();
        // The pause ends after Stop: its timer still fires, and nothing follows.
        QTRY_VERIFY_WITH_TIMEOUT(view().turns.contains("T"), WAIT_MS);
        QTest::qWait(SETTLE_MS);
        QCOMPARE(view().turns, QStringList({ "1", "T" }));
        QCOMPARE(monitoringPings(), QStringList { "10.0.0.1 ttl=32 status=0 from=10.0.0.1" });
        QCOMPARE(view().lastStatus(SINGLE_TEXT_PART), QString("Stopped"));
        QCOMPARE(view().shownCell(1, COLUMN_SENT), QString("1"));
        QCOMPARE(view().stops, 1);
    }

    void stopWithAPingInFlight()
    {
        // The probe answers at once, the first ping after 300 ms.
        setRoute("hop 127.0.0.1\nafter 1 hop 1 wait=300\n");
        beginCase();
        session().StartTrace("localhost");
        QTRY_VERIFY_WITH_TIMEOUT(view().status.value(2).count("Pinging...") == 2, WAIT_MS);
        stop();
        QTRY_VERIFY_WITH_TIMEOUT(view().pingResults == 1, WAIT_MS);
        QTest::qWait(20);
        // The echo worker counted the reply, but the row keeps what it showed before.
        QCOMPARE(m_main->sent(0), 2);
        QCOMPARE(view().shownCell(0, COLUMN_SENT), QString("1"));
        QCOMPARE(view().shownCell(0, COLUMN_RECV), QString("1"));
        QCOMPARE(view().lastStatus(SINGLE_TEXT_PART), QString("Stopped"));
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
        // Start frees the pinger whose ping is in flight: that ping is cancelled and the new probe goes at once.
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
        session().StartTrace("localhost");
        // Two probes and the first ping have been sent.
        QTRY_VERIFY_WITH_TIMEOUT(view().status.value(2).count("Pinging...") == 3, WAIT_MS);
        if (!inFlight)
            QTRY_VERIFY_WITH_TIMEOUT(view().pingResults == 1, WAIT_MS);
        QCOMPARE(view().pingResults, inFlight ? 0 : 1);
        session().StopTrace();
        session().StartTrace("localhost");
        QVERIFY(tracing());
        // Until the new target is resolved the old rows stay shown: wait for the new trace's ping.
        QTRY_VERIFY_WITH_TIMEOUT(requests().size() >= 6, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(view().shownCell(0, COLUMN_SENT), QString("2"), WAIT_MS);

        const QStringList oneTrace = { "127.0.0.1 ttl=1 status=11013 from=10.0.0.1",
            "127.0.0.1 ttl=2 status=0 from=127.0.0.1", "10.0.0.1 ttl=32 status=0 from=10.0.0.1" };
        QStringList stopped = oneTrace;
        if (inFlight)
            stopped.last() = "10.0.0.1 ttl=32 status=11010 cancelled";
        QCOMPARE(requests().mid(0, 6), stopped + oneTrace);
        QCOMPARE(view().shownRows(),
            QStringList({ "1 | 10.0.0.1 | [Unknown] | 2 | 2", "2 | 127.0.0.1 | [Unknown] | 1 | 1" }));
        // The stopped trace's pause never ended (Start killed its timer), and the result of a ping whose
        // pinger Start freed is never delivered: the new trace's first ping is the only turn that follows.
        const QStringList turns = inFlight ? QStringList { "1" } : QStringList { "1", "1" };
        QCOMPARE(view().turns.mid(0, turns.size()), turns);
        QCOMPARE(view().inputStates, QList<bool>({ false, true, false }));
    }

    // With the option on, an error status to a ping is a lost request of its hop: no box, the cycle goes
    // on, part 1 shows the error until that hop's next turn, and the history counts it as lost.
    void keepMonitoringAfterErrors_data()
    {
        QTest::addColumn<QByteArray>("change");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QStringList>("part1");

        const QString hop1 = QStringLiteral("1 | 10.0.0.1 | [Unknown] | 4 | 4");
        const QString hop2 = QStringLiteral("2 | 10.0.0.2 | [Unknown] | 4 | 4");
        const QString hop3 = QStringLiteral("3 | 127.0.0.1 | [Unknown] | 4 | 4");
        const QStringList discovered = { "10.0.0.1", "10.0.0.2", "127.0.0.1" };
        const QString unreachable = QStringLiteral("Failed %1: Destination host unreachable");
        // Each hop's first request is its probe: "after 1" starts at its first ping.
        QTest::newRow("second hop unreachable at every ping")
            << QByteArray("after 1 hop 2 status=11003\n")
            << QStringList { hop1, "2 | 10.0.0.2 | [Unknown] | 4 | 1", hop3 }
            << discovered
                + QStringList { "10.0.0.1", "10.0.0.2", unreachable.arg(1), "10.0.0.2", unreachable.arg(2), "10.0.0.2",
                      unreachable.arg(3) };
        QTest::newRow("one error, then replies again")
            << QByteArray("after 1 hop 2 status=11003\nafter 2 hop 2 status=0\n")
            << QStringList { hop1, "2 | 10.0.0.2 | [Unknown] | 4 | 3", hop3 }
            << discovered
                + QStringList { "10.0.0.1", "10.0.0.2", unreachable.arg(1), "10.0.0.2", "127.0.0.1", "10.0.0.1",
                      "10.0.0.2", "127.0.0.1" };
        // A reply ends the run of failures: the next error is the first of a new run.
        QTest::newRow("error, reply, error")
            << QByteArray("after 1 hop 2 status=11003\nafter 2 hop 2 status=0\nafter 3 hop 2 status=11003\n")
            << QStringList { hop1, "2 | 10.0.0.2 | [Unknown] | 4 | 2", hop3 }
            << discovered
                + QStringList { "10.0.0.1", "10.0.0.2", unreachable.arg(1), "10.0.0.2", "127.0.0.1", "10.0.0.1",
                      "10.0.0.2", unreachable.arg(1) };
        // A time-out, then errors: the count is of the requests in a row without a reply.
        QTest::newRow("target: a time-out, then port unreachable")
            << QByteArray("after 1 hop 3 loss=x..\nafter 2 hop 3 status=11005\n")
            << QStringList { hop1, hop2, "3 | 127.0.0.1 | [Unknown] | 4 | 1" }
            << discovered + discovered + discovered
                + QStringList { "Failed 2: Destination port unreachable", "127.0.0.1",
                      "Failed 3: Destination port unreachable" };
    }
    void keepMonitoringAfterErrors()
    {
        QFETCH(QByteArray, change);
        QFETCH(QStringList, part1);

        setRoute(scenarioOf("plain") + change);
        beginCase("PingDelay=0 TraceDelay=5");
        session().SetKeepMonitoringAfterErrors(true);
        view().onCycle = [this](int cycles) {
            if (cycles == 3)
                session().StopTrace();
        };
        session().StartTrace("localhost");
        QTRY_VERIFY_WITH_TIMEOUT(!tracing(), WAIT_MS);
        QCOMPARE(view().boxes, QStringList());
        QCOMPARE(view().turns, QString("1 2 3 T 1 2 3 T 1 2 3").split(' '));
        QTEST(view().shownRows(), "rows");
        QCOMPARE(view().status.value(1), changes(part1));
        QCOMPARE(view().lastStatus(SINGLE_TEXT_PART), QString("Stopped"));
        QCOMPARE(monitoringPings().size(), 9);
        // The history holds what the table shows, the errors among the lost requests.
        for (int row = 0; row < 3; ++row) {
            const HistoryBucket totals = view().history.row(row)->totals();
            const int sent = m_main->sent(row);
            const int received = QString(session().Hops().CellText(row, COLUMN_RECV)).toInt();
            QCOMPARE(int(totals.sent), sent);
            QCOMPARE(int(totals.received), received);
            QCOMPARE(int(totals.lost), sent - received);
        }
    }

    // Continue after Stop: the hops on screen are monitored again with their counts, without a probe,
    // a new title or a row cleared, from the hop whose turn it was.
    void continueKeepsTheCounts_data()
    {
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<QString>("stopAt");
        QTest::addColumn<int>("cycles");
        QTest::addColumn<QString>("turns");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<int>("probesInFlight");

        const QByteArray three = scenarioOf("plain");
        QTest::newRow("stopped at the end of a pass")
            << three << "cycle" << 3 << "1 2 3 | 1 2 3 T 1 2 3"
            << QStringList { "1 | 10.0.0.1 | [Unknown] | 4 | 4", "2 | 10.0.0.2 | [Unknown] | 4 | 4",
                   "3 | 127.0.0.1 | [Unknown] | 4 | 4" }
            << 0;
        // The second hop's result arrives after Stop: counted by the echo worker, shown at Continue, and
        // that hop has its turn again.
        QTest::newRow("stopped as a result arrives")
            << three << "turn" << 3 << "1 2 3 T 1 2 | 2 3 T 1 2 3"
            << QStringList { "1 | 10.0.0.1 | [Unknown] | 4 | 4", "2 | 10.0.0.2 | [Unknown] | 5 | 5",
                   "3 | 127.0.0.1 | [Unknown] | 4 | 4" }
            << 0;
        // The probe for the second row is on its way at Stop; Continue monitors the one hop found, and
        // the late probe is neither counted nor listed.
        // An error ended the trace at the second hop's first ping; Continue tries that hop again.
        QTest::newRow("stopped by an error")
            << QByteArray(
                   "hop 10.0.0.1\nhop 10.0.0.2\nhop 127.0.0.1\nafter 1 hop 2 status=11003\nafter 2 hop 2 status=0\n")
            << "error" << 2 << "1 2 | 2 3 T 1 2 3"
            << QStringList { "1 | 10.0.0.1 | [Unknown] | 3 | 3", "2 | 10.0.0.2 | [Unknown] | 4 | 3",
                   "3 | 127.0.0.1 | [Unknown] | 3 | 3" }
            << 0;
        // Stopped while the second hop's name is looked up: that hop is on screen, and is monitored too.
        QTest::newRow("stopped while a hop is named")
            << three << "naming" << 2 << "| 1 2 T 1 2"
            << QStringList { "1 | 10.0.0.1 | [Unknown] | 3 | 3", "2 | 10.0.0.2 | [Unknown] | 3 | 3" } << 0;
        QTest::newRow("stopped during discovery")
            << QByteArray("hop 10.0.0.1\nhop 10.0.0.2 wait=200\nhop 127.0.0.1\n") << "discovery" << 2 << "| 1 T 1"
            << QStringList { "1 | 10.0.0.1 | [Unknown] | 3 | 3" } << 1;
    }
    void continueKeepsTheCounts()
    {
        QFETCH(QByteArray, scenario);
        QFETCH(QString, stopAt);
        QFETCH(int, cycles);
        QFETCH(QString, turns);
        QFETCH(int, probesInFlight);

        setRoute(scenario);
        beginCase("PingDelay=0 TraceDelay=5");
        if (stopAt == "cycle")
            view().onCycle = [this](int) { session().StopTrace(); };
        if (stopAt == "turn")
            view().onTurn = [this] {
                if (view().turns.count("2") == 2)
                    session().StopTrace();
            };
        if (stopAt == "naming")
            view().onEvent = [this](UINT message) {
                if (message == MSG_HOP_RESOLVED && view().events.count(MSG_HOP_RESOLVED) == 2)
                    session().StopTrace();
            };
        session().StartTrace("localhost");
        if (stopAt == "discovery") {
            QTRY_VERIFY_WITH_TIMEOUT(view().lastStatus(0) == "Hop 2", WAIT_MS);
            session().StopTrace();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!tracing(), WAIT_MS);
        const int turnsBefore = int(view().turns.size());
        const int requestsBefore = int(requests().size());
        QVERIFY(session().CanContinue());

        view().onTurn = {};
        view().onEvent = {};
        view().onCycle = [this, cycles](int done) {
            if (done == cycles)
                session().StopTrace();
        };
        session().ContinueTrace();
        QVERIFY(tracing());
        QVERIFY(!session().CanContinue());
        QTRY_VERIFY_WITH_TIMEOUT(!tracing(), WAIT_MS);
        const QStringList turnsAfter = view().turns.mid(turnsBefore);
        QCOMPARE((view().turns.mid(0, turnsBefore).join(' ') + " | " + turnsAfter.join(' ')).trimmed(), turns);
        // Every turn's ping is in the log, and a probe that was on its way once it has returned.
        QTRY_COMPARE_WITH_TIMEOUT(int(requests().size()) - requestsBefore,
            int(turnsAfter.size() - turnsAfter.count("T")) + probesInFlight, WAIT_MS);
        QTEST(view().shownRows(), "rows");
        // No discovery: every request after Continue is a ping, but for a probe that was on its way.
        const QStringList after = requests().mid(requestsBefore);
        QCOMPARE(int(after.filter(QStringLiteral(" ttl=32 ")).size()), int(after.size()) - probesInFlight);
        QCOMPARE(view().titles.size(), 1);
        QCOMPARE(view().taken, QStringList { "localhost" });
        QCOMPARE(view().rowCalls.filter(QRegularExpression("^(clear|insert)")).size(), 1 + view().shown.size());
        QCOMPARE(view().inputStates, QList<bool>({ false, true, false, true }));
        QCOMPARE(view().boxes.size(), stopAt == "error" ? 1 : 0);
        QVERIFY(session().CanContinue());
    }

    // Nothing to continue: Continue is refused and the session shows and sends nothing.
    void continueWithoutHops_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("settings");
        QTest::newRow("before any trace") << ""
                                          << "";
        QTest::newRow("target not found") << "nothing.invalid"
                                          << "";
        QTest::newRow("hop limit before any probe") << "localhost"
                                                    << "MaxHops=0";
    }
    void continueWithoutHops()
    {
        QFETCH(QString, target);
        QFETCH(QString, settings);

        setRoute(scenarioOf("one-router"));
        SessionUnderTest own(optionsFor(settings));
        own.view.hostNames = false;
        if (!target.isEmpty()) {
            own.session.StartTrace(target.toUtf8().constData());
            QTRY_VERIFY_WITH_TIMEOUT(!own.tracing(), WAIT_MS);
        }
        const int calls = own.view.calls();
        const int sent = int(requests().size());
        QVERIFY(!own.session.CanContinue());
        own.session.ContinueTrace();
        QTest::qWait(SETTLE_MS);
        QVERIFY(!own.tracing());
        QCOMPARE(own.view.calls(), calls);
        QCOMPARE(int(requests().size()), sent);
    }

    void targetTexts_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("probed");
        QTest::addColumn<QString>("taken");

        const QString unchanged;
        const QString notFound = QStringLiteral("Unable to locate this hostname!");
        const auto failure = [&](const QString &caption) { return boxText(caption, MB_ICONERROR | MB_OK, notFound); };
        const QByteArray localhost = scenarioOf("target");

        // The first row succeeds, so that the failures after it have a previous trace's rows shown.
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
        QTest::newRow("another scheme goes too")
            << "gopher://localhost/" << localhost << "Hopwarden 1.01 - gopher://localhost/ (localhost - 127.0.0.1)"
            << ""
            << "127.0.0.1"
            << "gopher://localhost/";
        QTest::newRow("any scheme, a user and a port go")
            << "https://user:pw@localhost:8443/x" << localhost
            << "Hopwarden 1.01 - https://user:pw@localhost:8443/x (localhost - 127.0.0.1)"
            << ""
            << "127.0.0.1"
            << "https://user:pw@localhost:8443/x";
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
        const QStringList rowsBefore = view().shownRows();
        startAndWait(typed.toUtf8().constData());

        QCOMPARE(view().boxes, box.isEmpty() ? QStringList() : QStringList { box });
        QCOMPARE(view().titles, title.isEmpty() ? QStringList() : QStringList { title });
        if (!title.isEmpty())
            QVERIFY(title.size() <= TITLE_LIMIT);
        QTEST(view().taken.value(0), "taken");
        QTEST(QString(session().TargetText()), "taken");
        const QStringList sent = requests();
        if (probed.isEmpty()) {
            QVERIFY(!tracing());
            QCOMPARE(view().lastStatus(SINGLE_TEXT_PART), QString("Stopped"));
            QCOMPARE(view().inputStates, QList<bool>({ false, true }));
            QCOMPARE(sent, QStringList());
            QCOMPARE(view().rowCalls, QStringList());
            // Start let the previous trace's hops go; their rows stay shown until the next target is found.
            QCOMPARE(session().Hops().count, 0);
            QCOMPARE(view().shownRows(), rowsBefore);
        } else {
            QVERIFY(!sent.isEmpty());
            QCOMPARE(sent[0].section(' ', 0, 0), probed);
            QCOMPARE(session().Hops().count, 1);
        }
    }

    // IPv6 targets through the same discovery and monitoring: literals, URLs and zones, and the family
    // choice of -4 and -6 over targets typed as addresses.
    void ipv6Targets_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("choice");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("firstRequest");
        QTest::addColumn<QString>("refusal"); // the box of a target that is not traced

        const QStringList route = { "1 | 2001:db8:1::1 | [Unknown] | 2 | 2", "2 | 2001:db8:4::1 | [Unknown] | 2 | 2" };
        const int v4First = int(FamilyChoice::IPv4First);
        QTest::newRow("literal") << "2001:db8:4::1" << v4First << "Hopwarden 1.01 - 2001:db8:4::1 (2001:db8:4::1)"
                                 << route << "2001:db8:4::1 ttl=1 status=11013 from=2001:db8:1::1"
                                 << "";
        QTest::newRow("full form: the canonical one in the title")
            << "2001:0DB8:0004:0:0:0:0:0001" << v4First
            << "Hopwarden 1.01 - 2001:0DB8:0004:0:0:0:0:0001 (2001:db8:4::1)" << route
            << "2001:db8:4::1 ttl=1 status=11013 from=2001:db8:1::1"
            << "";
        QTest::newRow("URL with brackets and a port")
            << "http://[2001:db8:4::1]:8080/x" << v4First
            << "Hopwarden 1.01 - http://[2001:db8:4::1]:8080/x (2001:db8:4::1)" << route
            << "2001:db8:4::1 ttl=1 status=11013 from=2001:db8:1::1"
            << "";
        QTest::newRow("-6 with an IPv6 literal")
            << "2001:db8:4::1" << int(FamilyChoice::IPv6Only) << "Hopwarden 1.01 - 2001:db8:4::1 (2001:db8:4::1)"
            << route << "2001:db8:4::1 ttl=1 status=11013 from=2001:db8:1::1"
            << "";
        QTest::newRow("link-local with its zone")
            << "[fe80::4%lo]" << v4First << "Hopwarden 1.01 - [fe80::4%lo] (fe80::4%lo)"
            << QStringList { "1 | 2001:db8:1::1 | [Unknown] | 2 | 2", "2 | fe80::4%lo | [Unknown] | 2 | 2" }
            << "fe80::4 ttl=1 status=11013 from=2001:db8:1::1"
            << "";
        QTest::newRow("dual-stack route, IPv4 target stays IPv4")
            << "10.0.0.4" << int(FamilyChoice::IPv6First) << "Hopwarden 1.01 - 10.0.0.4 (10.0.0.4)"
            << QStringList { "1 | 10.0.0.1 | [Unknown] | 2 | 2", "2 | 10.0.0.4 | [Unknown] | 2 | 2" }
            << "10.0.0.4 ttl=1 status=11013 from=10.0.0.1"
            << "";
        const QStringList v4Route = { "1 | 10.0.0.1 | [Unknown] | 2 | 2", "2 | 10.0.0.4 | [Unknown] | 2 | 2" };
        QTest::newRow("IPv4-mapped literal: traced over IPv4")
            << "[::ffff:10.0.0.4]" << v4First << "Hopwarden 1.01 - [::ffff:10.0.0.4] (10.0.0.4)" << v4Route
            << "10.0.0.4 ttl=1 status=11013 from=10.0.0.1"
            << "";
        const QString v6Refused = QStringLiteral("%1 is an IPv6 address; IPv4 was chosen.");
        const QString v4Refused = QStringLiteral("%1 is an IPv4 address; IPv6 was chosen.");
        const int v4Only = int(FamilyChoice::IPv4Only);
        const int v6Only = int(FamilyChoice::IPv6Only);
        QTest::newRow("-4 refuses an IPv6 literal")
            << "2001:db8:4::1" << v4Only << "" << QStringList() << "" << v6Refused.arg("2001:db8:4::1");
        QTest::newRow("-4 refuses ::1") << "::1" << v4Only << "" << QStringList() << "" << v6Refused.arg("::1");
        QTest::newRow("-4 refuses a bracketed URL, the address canonical")
            << "http://[2001:DB8:4:0::1]/" << v4Only << "" << QStringList() << "" << v6Refused.arg("2001:db8:4::1");
        QTest::newRow("-6 refuses a dotted address")
            << "10.0.0.4" << v6Only << "" << QStringList() << "" << v4Refused.arg("10.0.0.4");
        QTest::newRow("-6 refuses a short dotted form")
            << "10.4" << v6Only << "" << QStringList() << "" << v4Refused.arg("10.0.0.4");
        QTest::newRow("-6 refuses a dotted host of a URL")
            << "http://10.0.0.4/x" << v6Only << "" << QStringList() << "" << v4Refused.arg("10.0.0.4");
        QTest::newRow("-6 refuses an IPv4-mapped literal")
            << "::ffff:10.0.0.4" << v6Only << "" << QStringList() << "" << v4Refused.arg("10.0.0.4");
        QTest::newRow("bad IPv6 literal is a name that fails")
            << "2001:db8:4:::1" << v4First << "" << QStringList() << ""
            << "Unable to locate this hostname!";
    }
    void ipv6Targets()
    {
        QFETCH(QString, typed);
        QFETCH(int, choice);
        QFETCH(QString, title);
        QFETCH(QStringList, rows);
        QFETCH(QString, firstRequest);
        QFETCH(QString, refusal);

        // Dual-stack hops: the route answers over either family.
        setRoute(typed.contains("fe80")
                ? QByteArray("hop 10.0.0.1 ipv6=2001:db8:1::1\nhop fe80::4\n")
                : QByteArray("hop 10.0.0.1 ipv6=2001:db8:1::1\nhop 10.0.0.4 ipv6=2001:db8:4::1\n"));
        beginCase("PingDelay=0");
        session().SetFamilyChoice(FamilyChoice(choice));
        startAndWait(typed.toUtf8().constData(), 2);
        stop();
        session().SetFamilyChoice(FamilyChoice::IPv4First);

        if (title.isEmpty()) {
            QCOMPARE(
                view().boxes, QStringList { boxText(typed.left(TARGET_TEXT_LIMIT), MB_ICONERROR | MB_OK, refusal) });
            QCOMPARE(view().titles, QStringList());
            QCOMPARE(requests(), QStringList());
            return;
        }
        QCOMPARE(view().boxes, QStringList());
        QCOMPARE(view().titles, QStringList { title });
        QCOMPARE(view().shownRows(), rows);
        QCOMPARE(requests().value(0), firstRequest);
    }

    // A destination that is no single host is refused as discovery refuses any failed probe, and
    // nothing is sent to it.
    void groupDestinationsAreRefused_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("title"); // "" when the name the lookup gives is the system's

        // inet_addr cannot tell it from INADDR_NONE: it is looked up as a name, and found as one.
        QTest::newRow("limited broadcast, looked up as a name") << "255.255.255.255"
                                                                << "Hopwarden 1.01 - 255.255.255.255 (255.255.255.255)";
        QTest::newRow("IPv4 multicast, first of the block")
            << "http://224.0.0.1/"
            << "Hopwarden 1.01 - http://224.0.0.1/ (224.0.0.1 - 224.0.0.1)";
        QTest::newRow("IPv4 multicast, last of the block")
            << "http://239.255.255.255/"
            << "Hopwarden 1.01 - http://239.255.255.255/ (239.255.255.255 - 239.255.255.255)";
        QTest::newRow("IPv6 multicast") << "ff02::1"
                                        << "";
        QTest::newRow("IPv6 multicast with a zone, in brackets") << "[ff0e::1%lo]"
                                                                 << "";
    }
    void groupDestinationsAreRefused()
    {
        QFETCH(QString, typed);
        QFETCH(QString, title);
        setRoute("hop 10.0.0.1\nhop 127.0.0.1\n");
        beginCase();
        view().answers = { IDYES };
        startAndWait(typed.toUtf8().constData());

        QVERIFY(!tracing());
        QCOMPARE(view().boxes,
            QStringList { boxText(APP_TITLE, MB_TOPMOST | MB_ICONERROR | MB_YESNO,
                "Hop 1\nTrace failed\nBad destination\n\nRun trace up to this hop?") });
        QCOMPARE(view().lastStatus(1), QString("Failed 1: Bad destination"));
        QCOMPARE(requests(), QStringList());
        QCOMPARE(session().Hops().count, 0);
        if (!title.isEmpty())
            QCOMPARE(view().titles, QStringList { title });
    }

    // Neighbours of the refused blocks are traced as ever.
    void groupBlocksEndWhereTheySay_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("probed");
        QTest::newRow("below IPv4 multicast") << "223.255.255.255"
                                              << "223.255.255.255";
        QTest::newRow("above IPv4 multicast") << "240.0.0.1"
                                              << "240.0.0.1";
        QTest::newRow("a subnet's broadcast form") << "10.0.0.255"
                                                   << "10.0.0.255";
        QTest::newRow("below IPv6 multicast") << "fe00::1"
                                              << "fe00::1";
    }
    void groupBlocksEndWhereTheySay()
    {
        QFETCH(QString, typed);
        QFETCH(QString, probed);
        setRoute("hop " + typed.toLatin1() + "\n");
        beginCase();
        startAndWait(typed.toUtf8().constData());
        stop();
        QCOMPARE(view().boxes, QStringList());
        QCOMPARE(requests().value(0).section(' ', 0, 0), probed);
    }

    void emptyTargetDoesNothing()
    {
        setRoute(scenarioOf("target"));
        beginCase();
        startAndWait();
        stop();
        const QStringList rows = view().shownRows();
        view().clear();

        session().StartTrace("");
        QTest::qWait(SETTLE_MS);
        QVERIFY(!tracing());
        QCOMPARE(view().calls(), 0);
        QCOMPARE(view().shownRows(), rows);
        QCOMPARE(session().Hops().count, 1);
        QCOMPARE(monitoringPings().size(), 1);
    }

    // Two sessions of one process, each with its own view, options and target, run side by side.
    void twoSessionsSideBySide()
    {
        // The other session's target is a router of the first one's route: its route ends there.
        setRoute("hop 10.0.0.1\nhop 127.0.0.2\nhop 127.0.0.1\n");
        beginCase("PingDelay=0 TraceDelay=5");
        SessionUnderTest other(optionsFor("PingDelay=0 TraceDelay=3"));
        other.view.hostNames = false;

        session().StartTrace("localhost");
        other.session.StartTrace("127.0.0.2");
        QTRY_VERIFY_WITH_TIMEOUT(view().cycles >= 2 && other.view.cycles >= 2, WAIT_MS);
        QVERIFY(tracing() && other.tracing());

        session().StopTrace();
        const int otherCycles = other.view.cycles;
        const int otherSent = other.sent(1);
        const int mainSent = m_main->sent(0);
        QTRY_VERIFY_WITH_TIMEOUT(other.view.cycles >= otherCycles + 3, WAIT_MS);
        QVERIFY(other.tracing());
        QVERIFY(other.sent(1) > otherSent);
        QCOMPARE(m_main->sent(0), mainSent);
        QCOMPARE(other.view.stops, 0);
        QCOMPARE(view().stops, 1);
        other.stop();

        QCOMPARE(view().titles, QStringList { "Hopwarden 1.01 - localhost (127.0.0.1)" });
        QCOMPARE(other.view.titles, QStringList { "Hopwarden 1.01 - 127.0.0.2 (127.0.0.2)" });
        QCOMPARE(view().taken, QStringList { "localhost" });
        QCOMPARE(other.view.taken, QStringList { "127.0.0.2" });
        QCOMPARE(session().Hops().count, 3);
        QCOMPARE(other.session.Hops().count, 2);
        QCOMPARE(view().shown.size(), 3);
        QCOMPARE(other.view.shown.size(), 2);
        QCOMPARE(other.view.shownRows().join('\n').count("127.0.0.1"), 0);
        // Each view heard the addresses of its own route only, and the turns of its own rows.
        QCOMPARE(distinct(view().status.value(1)), QSet<QString>({ "10.0.0.1", "127.0.0.2", "127.0.0.1" }));
        QCOMPARE(distinct(other.view.status.value(1)), QSet<QString>({ "10.0.0.1", "127.0.0.2" }));
        QCOMPARE(view().turns.filter(QRegularExpression("^[^123T]$")), QStringList());
        QCOMPARE(other.view.turns.filter(QRegularExpression("^[^12T]$")), QStringList());
        QCOMPARE(view().boxes + other.view.boxes, QStringList());
        for (int row = 0; row < 2; ++row)
            QVERIFY(session().Hops().at(row) != other.session.Hops().at(row));
        // Each view shows its own hop data.
        for (SessionUnderTest *each : { m_main.get(), &other })
            for (int row = 0; row < each->session.Hops().count; ++row)
                for (int kind = COLUMN_HOP; kind <= COLUMN_HOST_NAME; ++kind)
                    QCOMPARE(each->view.shownCell(row, kind), QString(each->session.Hops().CellText(row, kind)));
    }

    void traceTableFollowsTheTrace()
    {
        setRoute(scenarioOf("target"));
        beginCase();
        QVERIFY(!tracing());
        session().StartTrace("localhost");
        QVERIFY(tracing());
        QTRY_VERIFY_WITH_TIMEOUT(view().pingResults >= 1, WAIT_MS);
        QVERIFY(tracing());
        session().StopTrace();
        QVERIFY(!tracing());
    }

    // Trace events that reach a stopped session are dropped, whatever they carry.
    void eventsOfAnIdleSessionAreDropped_data()
    {
        QTest::addColumn<uint>("message");
        QTest::addColumn<uint>("status");
        QTest::newRow("target resolved") << uint(MSG_TARGET_RESOLVED) << 0u;
        QTest::newRow("probe done") << uint(MSG_PROBE_DONE) << uint(IP_SUCCESS_STATUS);
        QTest::newRow("probe failed") << uint(MSG_PROBE_DONE) << 11003u;
        QTest::newRow("hop resolved") << uint(MSG_HOP_RESOLVED) << 0u;
        QTest::newRow("ping done") << uint(MSG_PING_DONE) << uint(IP_SUCCESS_STATUS);
        QTest::newRow("ping failed") << uint(MSG_PING_DONE) << 11003u;
        QTest::newRow("ping next") << uint(MSG_PING_NEXT) << 0u;
    }
    void eventsOfAnIdleSessionAreDropped()
    {
        QFETCH(uint, message);
        QFETCH(uint, status);
        setRoute(scenarioOf("one-router"));
        beginCase();
        startAndWait();
        stop();
        const QStringList rows = view().shownRows();
        const int sent = m_main->sent(0);
        view().clear();
        m_logOffset = QFileInfo(logPath()).size();

        // As the results of the first hop's pinger would carry them.
        const LPARAM pinger = reinterpret_cast<LPARAM>(session().Hops().at(0));
        session().DispatchTraceEvent(message, status, pinger);
        PostMessage(session().Window(), message, status, pinger);
        QTest::qWait(SETTLE_MS);
        QCOMPARE(view().calls(), 0);
        QCOMPARE(view().shownRows(), rows);
        QCOMPARE(m_main->sent(0), sent);
        QCOMPARE(requests(), QStringList());
        QVERIFY(!tracing());
    }

    // Every trace event makes the pending lookup none, in either table, so that Stop no longer cancels
    // it and its reply reaches the session's window (to be dropped there). A message outside the trace
    // events leaves it pending.
    void traceEventsForgetThePendingLookup_data()
    {
        QTest::addColumn<bool>("active");
        QTest::addColumn<uint>("message");
        QTest::addColumn<bool>("replyArrives");

        QTest::newRow("active, probe done") << true << uint(MSG_PROBE_DONE) << true;
        QTest::newRow("active, ping next") << true << uint(MSG_PING_NEXT) << true;
        QTest::newRow("active, no trace event before") << true << uint(FIRST_TRACE_EVENT - 1) << false;
        QTest::newRow("active, no trace event after") << true << uint(LAST_TRACE_EVENT + 1) << false;
        for (UINT message = FIRST_TRACE_EVENT; message <= LAST_TRACE_EVENT; ++message)
            QTest::addRow("idle, %u", message) << false << uint(message) << true;
        QTest::newRow("idle, no trace event") << false << uint(LAST_TRACE_EVENT + 1) << false;
        QTest::newRow("nothing dispatched") << true << 0u << false;
    }
    void traceEventsForgetThePendingLookup()
    {
        QFETCH(bool, active);
        QFETCH(uint, message);
        QFETCH(bool, replyArrives);

        setRoute(scenarioOf("target"));
        SessionUnderTest own(optionsFor({}));
        own.session.StartTrace("localhost");
        QCOMPARE(own.session.Phase(), TracePhase::Resolving);
        // Only a stopped worker leaves the idle table with a lookup still pending.
        if (!active)
            own.session.StopWorker();
        QCOMPARE(own.tracing(), active);
        if (message != 0)
            own.session.DispatchTraceEvent(message, 0, 0);
        own.session.StopTrace();
        if (replyArrives)
            QTRY_COMPARE_WITH_TIMEOUT(own.view.events, QList<UINT> { MSG_TARGET_RESOLVED }, WAIT_MS);
        else
            QTest::qWait(SETTLE_MS);
        QCOMPARE(own.view.events, replyArrives ? QList<UINT> { MSG_TARGET_RESOLVED } : QList<UINT>());
        // Dropped: the trace stays stopped and shows nothing of the target.
        QCOMPARE(own.view.titles, QStringList());
        QCOMPARE(own.view.rowCalls, QStringList());
        QVERIFY(!own.tracing());
    }

private:
    // The simulated network saw a ping for every turn with a row number, in the same order, and none for
    // a skipped hop.
    void expectPingsOfTheTurns()
    {
        // The result of a ping sent before Stop may still be on its way.
        QTRY_COMPARE_WITH_TIMEOUT(
            view().turns.filter(QRegularExpression("^\\d+$")).size(), monitoringPings().size(), WAIT_MS);
        QStringList pinged;
        for (const QString &ping : monitoringPings())
            pinged << ping.section(' ', 0, 0);
        QStringList expectedPinged;
        for (const QString &turn : view().turns)
            if (turn != "T" && turn != "s")
                expectedPinged << session().Hops().CellText(turn.toInt() - 1, COLUMN_IP_ADDRESS);
        QCOMPARE(pinged, expectedPinged);
    }
};

// The engine as report mode runs it: Qt Core, sockets started, the simulated network as the ICMP module.
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    {
        QFile route(dir.filePath("route.txt"));
        if (!route.open(QIODevice::WriteOnly))
            return 1;
        route.write("hop 127.0.0.1\n");
    }
    qputenv("HOPWARDEN_ICMP_MODULE", qgetenv("HOPWARDEN_BIN_DIR") + "/hopwarden-simnet.so");
    qputenv("HOPWARDEN_SIMNET_SCENARIO", dir.filePath("route.txt").toLocal8Bit());
    qputenv("HOPWARDEN_SIMNET_LOG", dir.filePath("requests.log").toLocal8Bit());

    SetMessageBoxPresenter([](HWND, const char *text, const char *caption, UINT type) {
        strayBoxes << boxText(caption, type, text);
        return IDOK;
    });
    wsock::WSADATA data;
    if (wsock::WSAStartup(0x101, &data) != 0 || !StartEchoService()) {
        qCritical("no echo service: %s", qPrintable(strayBoxes.join('\n')));
        return 1;
    }
    int result;
    {
        TestSession test(dir.path());
        result = QTest::qExec(&test, argc, argv);
    }
    StopEchoService();
    wsock::WSACleanup();
    SetMessageBoxPresenter({});
    return result;
}

#include "tst_session.moc"
