// One target of the metrics exporter: a trace session that monitors without end and the series it
// counts. Error statuses are counted and never stop the cycle; a route that changes is discovered
// again, and a trace that stops is started again after a pause.
#pragma once

#include "metricstext.h"

#include "platform/ipaddress.h"
#include "trace/traceoptions.h"
#include "trace/traceview.h"

#include <QElapsedTimer>
#include <QTimer>

#include <memory>
#include <string>

class CPinger;
class TraceSession;
struct Settings;

// The least time between two discoveries of one target's route, and the pause before a trace that
// stopped, or a route that ended short of its target, is tried again.
inline constexpr int ROUTE_RETRY_PAUSE_MS = 10000;

// The outcome of a route check, posted to the trace's own window.
inline constexpr UINT MSG_ROUTE_CHECKED = WM_USER + 200;

class MetricsTrace : public TraceView
{
public:
    // retryPauseMs replaces ROUTE_RETRY_PAUSE_MS, for tests that cannot wait that long.
    MetricsTrace(const std::string &target, const Settings &options, int retryPauseMs = ROUTE_RETRY_PAUSE_MS);
    ~MetricsTrace() override;
    // Which family the target is traced over, from the next discovery on.
    void SetFamilyChoice(FamilyChoice choice);
    MetricsTrace(const MetricsTrace &) = delete;
    MetricsTrace &operator=(const MetricsTrace &) = delete;

    void Start();
    // Ends the session's echo worker and every request of its own, before the echo service goes.
    void Stop();

    // The series as of now; up is true while the route is monitored.
    const TargetSeries &Series();
    const TraceSession &Session() const { return *m_session; }
    // How often the route was discovered, the first time included.
    int Discoveries() const { return m_discoveries; }

    void TargetTaken(const char *target) override;
    void ShowInputIdle(bool) override { }
    void SetStatusText(int, const char *) override { }
    int ShowMessage(const char *caption, UINT type, const char *text) override;
    void SetTitle(const char *) override { }
    void InsertHopRow(int) override { }
    void RefreshHopRow(int, int, int) override { }
    void ClearHopRows() override { }
    bool StopsOnError() const override { return false; }
    void HopPinged(int row, DWORD status, DWORD microseconds) override;
    void CycleCompleted() override;
    void TraceStopped() override;

private:
    static LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    void TakeRoute();
    void RouteChanged(const char *why);
    void CheckNextHop();
    void OnRouteChecked(DWORD status, LPARAM pinger);

    std::unique_ptr<TraceSession> m_session;
    const Settings &m_options;
    const int m_retryPauseMs;
    TargetSeries m_series;
    // Set by each start: the series follow the hop list once the new route is monitored.
    bool m_routeTaken = false;
    bool m_stopped = false;
    int m_discoveries = 0;
    QTimer m_restart;
    QElapsedTimer m_sinceDiscovery;

    // After each cycle one hop's time-to-live is sent to the target: the answer must come from that
    // hop, and from the target only at the target's own, or the route has changed under the pings.
    HWND m_window = nullptr;
    std::unique_ptr<CPinger> m_check;
    int m_checkRow = 0;
    bool m_checkPending = false;
    DWORD m_checkStatus = 0;
    IpAddress m_checkAddress;
};
