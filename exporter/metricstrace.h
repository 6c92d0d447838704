// One target of the metrics exporter: a trace session that monitors without end and the series it
// counts. Error statuses are counted and never stop the cycle; a route that changes is discovered
// again, and so is every route after the rediscovery period; a trace that stops is started again after
// a pause.
//
// The trace runs on the UI thread; the HTTP server's threads read the series through Snapshot(), under
// the trace's lock.
#pragma once

#include "metricstext.h"

#include "trace/traceoptions.h"
#include "trace/traceview.h"

#include <QElapsedTimer>
#include <QTimer>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class AsnLookup;
class TraceSession;

// The least time between two discoveries of one target's route, and the pause before a trace that
// stopped, or a route that ended short of its target, is tried again.
inline constexpr int ROUTE_RETRY_PAUSE_MS = 10000;
// A monitored target is down once it has left this many pings in a row unanswered over at least this
// long, and up again with its next reply.
inline constexpr int TARGET_DOWN_MISSES = 3;
inline constexpr int TARGET_SILENCE_MS = 5000;
// Discovery ends after this many silent rows in a row: a route that ends in silence is not walked
// to the hop limit.
inline constexpr int SILENT_ROWS_END_ROUTE = 3;

// How often a trace probes: at most one monitoring cycle per intervalMs (0: the settings' delays
// alone), and a new discovery every rediscoverMs (0: only when the route changes).
struct MetricsPacing
{
    int intervalMs = 0;
    int rediscoverMs = 0;
    // How long the target may be silent before it is down (TARGET_SILENCE_MS; shorter in tests).
    int targetSilenceMs = TARGET_SILENCE_MS;
};

// The pacing of the command line's seconds, in milliseconds: an --interval of 0.2 is 200 ms, never 0.
MetricsPacing PacingOf(double intervalSeconds, int rediscoverSeconds);

// A line on standard error: the UTC time, the program, the target (unless empty) and the text.
void LogLine(const std::string &target, const std::string &text);

class MetricsTrace : public TraceView
{
public:
    // options are read anew at each cycle, so that a reread settings file applies. retryPauseMs
    // replaces ROUTE_RETRY_PAUSE_MS, for tests that cannot wait that long.
    MetricsTrace(const std::string &target, const Settings &options, int retryPauseMs = ROUTE_RETRY_PAUSE_MS,
        MetricsPacing pacing = {});
    ~MetricsTrace() override;
    // Which family the target is traced over, from the next discovery on.
    void SetFamilyChoice(FamilyChoice choice);
    // The round-trip histogram's bounds, and labels of the target's own on its series, before Start.
    void SetBucketBounds(const RttBucketBounds &bounds);
    void SetLabels(const std::vector<std::pair<std::string, std::string>> &labels);
    // Each hop's AS number on its info series: asked once per address for the life of the trace, so
    // that a new discovery of the same route keeps its labels. Empty zones are the defaults.
    void ShowHopOwners(const std::string &zone, const std::string &zone6);
    MetricsTrace(const MetricsTrace &) = delete;
    MetricsTrace &operator=(const MetricsTrace &) = delete;

    void Start();
    // Ends the session's echo worker and every request of its own, before the echo service goes.
    void Stop();

    // The series as of now, for the UI thread (the only one that changes them).
    const TargetSeries &Series() const { return m_series; }
    // A copy of the series, for any thread.
    TargetSeries Snapshot() const;
    const TraceSession &Session() const { return *m_session; }
    // How often the route was discovered, the first time included.
    int Discoveries() const { return int(m_series.discoveries); }

    void TargetTaken(const char *target) override;
    void ShowInputIdle(bool) override { }
    void SetStatusText(int, const char *) override { }
    int ShowMessage(const char *caption, UINT type, const char *text) override;
    void TraceFailed(TraceFailure reason, DWORD ipStatus, int row) override;
    void SetTitle(const char *) override { }
    void InsertHopRow(int) override { }
    void RefreshHopRow(int, int, int) override { }
    void ClearHopRows() override { }
    bool StopsOnError() const override { return false; }
    void HopPinged(int row, DWORD status, DWORD microseconds) override;
    void RouteChanged(RouteChange change) override;
    void CycleCompleted() override;
    void TraceStopped() override;

private:
    void TakeRoute();
    void CompareWithLastRoute(const std::vector<HopSeries> &route);
    void CountTargetOutcome(DWORD status);
    void TraceAgain(const char *why);
    void DiscoveryFailed(const std::string &status);
    void SetUp(bool up);
    void PaceNextCycle();

    // What the session reads: the settings given, with the pause after each cycle set by the pacing.
    const Settings &m_base;
    Settings m_options;
    // Before the session, which may still reach the view while it ends.
    std::unique_ptr<AsnLookup> m_asn;
    std::unique_ptr<TraceSession> m_session;
    const int m_retryPauseMs;
    const MetricsPacing m_pacing;

    // Written on the UI thread under m_lock, read elsewhere only through Snapshot().
    mutable std::mutex m_lock;
    TargetSeries m_series;

    // Set by each start: the series follow the hop list once the new route is monitored.
    bool m_routeTaken = false;
    bool m_stopped = false;
    // One failure is counted per discovery at most.
    bool m_failureCounted = false;
    // Per distance, the last address that answered there on a route that reached the target, to tell
    // whether a discovery found another route; as long as the last such route.
    std::vector<std::string> m_knownRoute;
    // The monitored target's pings: unanswered in a row, since when, and whether it is down.
    int m_targetMisses = 0;
    qint64 m_lastTargetReplyMs = 0;
    bool m_targetDown = false;
    QTimer m_restart;
    QTimer m_rediscover;
    QElapsedTimer m_sinceDiscovery;
    QElapsedTimer m_clock;
    qint64 m_cycleStartMs = 0;
};
