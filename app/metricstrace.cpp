#include "metricstrace.h"

#include "echo/pinger.h"
#include "platform/format.h"
#include "platform/window.h"
#include "trace/columns.h"
#include "trace/session.h"

#include <algorithm>
#include <cstdio>

MetricsTrace::MetricsTrace(const std::string &target, const Settings &options, int retryPauseMs)
    : m_session(std::make_unique<TraceSession>(*this, options))
    , m_options(options)
    , m_retryPauseMs(retryPauseMs)
    , m_window(CreateMessageWindow(WindowProc))
{
    m_series.target = target;
    SetWindowUserData(m_window, this);
    m_restart.setSingleShot(true);
    QObject::connect(&m_restart, &QTimer::timeout, [this] { Start(); });
}

MetricsTrace::~MetricsTrace()
{
    Stop();
    SetWindowUserData(m_window, nullptr);
    DestroyWindow(m_window);
}

void MetricsTrace::SetFamilyChoice(FamilyChoice choice)
{
    m_session->SetFamilyChoice(choice);
}

void MetricsTrace::Start()
{
    if (m_stopped)
        return;
    m_restart.stop();
    m_sinceDiscovery.start();
    ++m_discoveries;
    m_session->StartTrace(m_series.target.c_str());
}

void MetricsTrace::Stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_restart.stop();
    m_check.reset();
    m_checkPending = false;
    m_session->StopWorker();
}

const TargetSeries &MetricsTrace::Series()
{
    m_series.up = m_session->Phase() == TracePhase::Monitoring && m_routeTaken;
    return m_series;
}

void MetricsTrace::TargetTaken(const char *)
{
    m_routeTaken = false;
    m_check.reset();
    m_checkPending = false;
}

int MetricsTrace::ShowMessage(const char *caption, UINT type, const char *text)
{
    std::string line = text ? text : "";
    std::replace(line.begin(), line.end(), '\n', ' ');
    // Boxes about the target take it as their caption; it is named once.
    if (!caption || m_series.target == caption)
        std::fprintf(stderr, "hopwarden: %s: %s\n", m_series.target.c_str(), line.c_str());
    else
        std::fprintf(stderr, "hopwarden: %s: %s: %s\n", m_series.target.c_str(), caption, line.c_str());
    // As in report mode, a route that ends in an error is monitored as far as it goes.
    return (type & MB_TYPEMASK) == MB_YESNO ? IDYES : IDOK;
}

void MetricsTrace::HopPinged(int row, DWORD status, DWORD microseconds)
{
    if (!m_routeTaken)
        TakeRoute();
    if (row < 0 || size_t(row) >= m_series.hops.size())
        return;
    m_series.hops[size_t(row)].Count(status, microseconds);
    const CPinger *hop = m_session->Hops().at(row);
    if (status == IP_SUCCESS_STATUS && hop && !(hop->GetReplyIp() == hop->GetTargetIp()))
        RouteChanged("a hop answers from another address");
}

void MetricsTrace::CycleCompleted()
{
    if (!m_routeTaken)
        TakeRoute();
    CheckNextHop();
}

void MetricsTrace::TraceStopped()
{
    m_check.reset();
    m_checkPending = false;
    if (!m_stopped)
        m_restart.start(m_retryPauseMs);
}

// The hop list of the route now monitored becomes the series: a hop with the labels of one counted
// before keeps its counts, the series of hops that went away are dropped.
void MetricsTrace::TakeRoute()
{
    m_routeTaken = true;
    const HopList &hops = m_session->Hops();
    std::vector<HopSeries> taken;
    for (int row = 0; row < hops.count; ++row) {
        const CPinger *pinger = hops.at(row);
        HopSeries hop;
        hop.hop = hops.CellText(row, COLUMN_HOP);
        if (pinger && !pinger->IsNoResponse())
            hop.address = pinger->GetTargetIp().Text().c_str();
        hop.name = pinger ? pinger->GetName() : "";
        const auto same = std::find_if(m_series.hops.begin(), m_series.hops.end(), [&](const HopSeries &old) {
            return old.hop == hop.hop && old.address == hop.address && old.name == hop.name;
        });
        taken.push_back(same != m_series.hops.end() ? std::move(*same) : std::move(hop));
    }
    m_series.hops = std::move(taken);
    m_checkRow = 0;

    const CPinger *last = hops.count > 0 ? hops.at(hops.count - 1) : nullptr;
    if (!last || !(last->GetTargetIp() == m_session->TargetAddress()))
        RouteChanged(nullptr);
}

// Asks for a new discovery, at once unless the last one was too recent. why is shown, unless it is
// null: a route that ends short of the target is simply tried again after the pause.
void MetricsTrace::RouteChanged(const char *why)
{
    if (m_restart.isActive() || m_stopped)
        return;
    if (why)
        std::fprintf(stderr, "hopwarden: %s: %s; tracing the route again\n", m_series.target.c_str(), why);
    const qint64 wait = m_retryPauseMs - m_sinceDiscovery.elapsed();
    m_restart.start(int(std::clamp<qint64>(wait, 0, m_retryPauseMs)));
}

void MetricsTrace::CheckNextHop()
{
    const HopList &hops = m_session->Hops();
    if (m_checkPending || m_restart.isActive() || hops.count == 0)
        return;
    // Hops that never answered have nothing to compare with.
    int row = -1;
    for (int tried = 0; tried < hops.count && row < 0; ++tried) {
        const int candidate = (m_checkRow + tried) % hops.count;
        if (hops.at(candidate) && !hops.at(candidate)->IsNoResponse())
            row = candidate;
    }
    if (row < 0)
        return;
    m_checkRow = row + 1;
    if (!m_check) {
        m_check = std::make_unique<CPinger>(m_session->TargetAddress());
        if (!m_check->Open()) {
            m_check.reset();
            return;
        }
    }
    m_checkAddress = hops.at(row)->GetTargetIp();
    m_checkStatus = m_checkAddress == m_session->TargetAddress() ? IP_SUCCESS_STATUS : IP_TTL_EXPIRED;
    m_checkPending = true;
    m_check->SendEcho(
        m_window, MSG_ROUTE_CHECKED, DWORD(m_options.PingTimeout), BYTE((m_options.IgnoreFirst & 1) + row + 1));
}

void MetricsTrace::OnRouteChecked(DWORD status, LPARAM pinger)
{
    if (!m_checkPending || pinger != reinterpret_cast<LPARAM>(m_check.get()))
        return;
    m_checkPending = false;
    // Silences and error statuses are the pings' to count; only an answer tells where the route runs.
    if (status != IP_SUCCESS_STATUS && status != IP_TTL_EXPIRED)
        return;
    if (status != m_checkStatus)
        RouteChanged(status == IP_SUCCESS_STATUS ? "the route is shorter" : "the route is longer");
    else if (!(m_check->GetReplyIp() == m_checkAddress))
        RouteChanged("a hop on the route has another address");
}

LRESULT MetricsTrace::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto *trace = static_cast<MetricsTrace *>(GetWindowUserData(window));
    if (trace && message == MSG_ROUTE_CHECKED) {
        trace->OnRouteChecked(DWORD(wParam), lParam);
        return 0;
    }
    return DefWindowProc(window, message, wParam, lParam);
}
