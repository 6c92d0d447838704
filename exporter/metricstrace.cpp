#include "metricstrace.h"

#include "echo/ipstatus.h"
#include "echo/pinger.h"
#include "platform/format.h"
#include "platform/window.h"
#include "trace/columns.h"
#include "trace/session.h"

#include <QDateTime>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The status of a failed discovery from the text of the box that ended it; empty for other boxes.
std::string FailureOfBox(const std::string &text)
{
    if (text.rfind("Unable to locate this hostname!", 0) == 0)
        return FAILURE_NAME_NOT_RESOLVED;
    if (text.rfind("Maximum number of hops reached!", 0) == 0)
        return FAILURE_MAX_HOPS;
    if (text.find("Unable to create Pinger object!") != std::string::npos
        || text.find("Unable to open PING service!") != std::string::npos)
        return FAILURE_NO_ICMP;
    // "Hop %d\nTrace failed\n<status text>\n\nRun trace up to this hop?"
    const std::string failed = "\nTrace failed\n";
    const size_t at = text.find(failed);
    if (text.rfind("Hop ", 0) != 0 || at == std::string::npos)
        return {};
    const size_t start = at + failed.size();
    const std::string statusText = text.substr(start, text.find('\n', start) - start);
    for (DWORD status = 11001; status <= 11018; ++status)
        if (statusText == IpStatusText(int(status)))
            return StatusLabel(status);
    return StatusLabel(0xffffffff);
}

} // namespace

void LogLine(const std::string &target, const std::string &text)
{
    std::string line = text;
    std::replace(line.begin(), line.end(), '\n', ' ');
    const QByteArray time = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1();
    if (target.empty())
        std::fprintf(stderr, "%s hopwarden: %s\n", time.constData(), line.c_str());
    else
        std::fprintf(stderr, "%s hopwarden: %s: %s\n", time.constData(), target.c_str(), line.c_str());
}

MetricsTrace::MetricsTrace(const std::string &target, const Settings &options, int retryPauseMs, MetricsPacing pacing)
    : m_base(options)
    , m_options(options)
    , m_session(std::make_unique<TraceSession>(*this, m_options))
    , m_retryPauseMs(retryPauseMs)
    , m_pacing(pacing)
    , m_window(CreateMessageWindow(WindowProc))
{
    m_series.target = target;
    // A lost probe at the target's distance must not make a silent hop of it.
    m_session->SetProbeBeyondSilence(true);
    SetWindowUserData(m_window, this);
    m_restart.setSingleShot(true);
    QObject::connect(&m_restart, &QTimer::timeout, [this] { Start(); });
    m_rediscover.setSingleShot(true);
    QObject::connect(&m_rediscover, &QTimer::timeout, [this] {
        if (!m_restart.isActive())
            Start();
    });
    m_clock.start();
}

MetricsTrace::~MetricsTrace()
{
    Stop();
    SetWindowUserData(m_window, nullptr);
    DestroyWindow(m_window);
}

TargetSeries MetricsTrace::Snapshot() const
{
    std::lock_guard lock(m_lock);
    return m_series;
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
    m_failureCounted = false;
    m_options = m_base;
    {
        std::lock_guard lock(m_lock);
        ++m_series.discoveries;
        m_series.lastDiscoverySeconds = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    }
    // The period runs from the start of monitoring, so that a slow discovery is never cut short.
    m_rediscover.stop();
    m_session->StartTrace(m_series.target.c_str());
}

void MetricsTrace::Stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_restart.stop();
    m_rediscover.stop();
    m_check.reset();
    m_checkPending = false;
    m_session->StopWorker();
    SetUp(false);
}

void MetricsTrace::SetUp(bool up)
{
    std::lock_guard lock(m_lock);
    m_series.up = up;
}

void MetricsTrace::TargetTaken(const char *)
{
    m_routeTaken = false;
    m_check.reset();
    m_checkPending = false;
    SetUp(false);
}

int MetricsTrace::ShowMessage(const char *caption, UINT type, const char *text)
{
    const std::string line = text ? text : "";
    // Boxes about the target take it as their caption; it is named once.
    if (!caption || m_series.target == caption)
        LogLine(m_series.target, line);
    else
        LogLine(m_series.target, std::string(caption) + ": " + line);
    if (const std::string failure = FailureOfBox(line); !failure.empty())
        DiscoveryFailed(failure);
    // As in report mode, a route that ends in an error is monitored as far as it goes.
    return (type & MB_TYPEMASK) == MB_YESNO ? IDYES : IDOK;
}

void MetricsTrace::DiscoveryFailed(const std::string &status)
{
    if (m_failureCounted)
        return;
    m_failureCounted = true;
    std::lock_guard lock(m_lock);
    ++m_series.failedDiscoveries[status];
}

void MetricsTrace::HopPinged(int row, DWORD status, DWORD microseconds)
{
    if (!m_routeTaken)
        TakeRoute();
    if (row < 0 || size_t(row) >= m_series.hops.size())
        return;
    {
        std::lock_guard lock(m_lock);
        m_series.hops[size_t(row)].Count(status, microseconds);
    }
    const CPinger *hop = m_session->Hops().at(row);
    if (status == IP_SUCCESS_STATUS && hop && !(hop->GetReplyIp() == hop->GetTargetIp()))
        RouteChanged("a hop answers from another address");
}

void MetricsTrace::CycleCompleted()
{
    if (!m_routeTaken)
        TakeRoute();
    PaceNextCycle();
    CheckNextHop();
}

// The pause after this cycle: what the settings ask for, and with an interval at least what is left
// of it since the cycle began.
void MetricsTrace::PaceNextCycle()
{
    m_options = m_base;
    const qint64 now = m_clock.elapsed();
    if (m_pacing.intervalMs > 0) {
        const qint64 left = m_cycleStartMs + m_pacing.intervalMs - now;
        m_options.TraceDelay
            = int(std::clamp<qint64>(std::max<qint64>(left, m_base.TraceDelay), 0, m_pacing.intervalMs));
    }
    m_cycleStartMs = now + m_options.TraceDelay;
}

void MetricsTrace::TraceStopped()
{
    m_check.reset();
    m_checkPending = false;
    SetUp(false);
    if (!m_stopped) {
        m_rediscover.stop();
        m_restart.start(m_retryPauseMs);
    }
}

// The hop list of the route now monitored becomes the series: a hop with the labels of one counted
// before keeps its counts, the series of hops that went away are dropped.
void MetricsTrace::TakeRoute()
{
    m_routeTaken = true;
    m_cycleStartMs = m_clock.elapsed();
    if (m_pacing.rediscoverMs > 0)
        m_rediscover.start(m_pacing.rediscoverMs);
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
        // Copied, not moved: the HTTP threads may be reading the old series.
        taken.push_back(same != m_series.hops.end() ? *same : std::move(hop));
    }
    const CPinger *last = hops.count > 0 ? hops.at(hops.count - 1) : nullptr;
    const bool reached = last && last->GetTargetIp() == m_session->TargetAddress();
    {
        std::lock_guard lock(m_lock);
        m_series.hops = std::move(taken);
        m_series.up = reached;
    }
    m_checkRow = 0;
    if (!reached) {
        DiscoveryFailed(FAILURE_TARGET_NOT_REACHED);
        RouteChanged(nullptr);
    }
}

// Asks for a new discovery, at once unless the last one was too recent. why is logged and counted as
// a route change, unless it is null: a route that ends short of the target is simply tried again
// after the pause.
void MetricsTrace::RouteChanged(const char *why)
{
    if (m_restart.isActive() || m_stopped)
        return;
    if (why) {
        LogLine(m_series.target, std::string(why) + "; tracing the route again");
        std::lock_guard lock(m_lock);
        ++m_series.routeChanges;
    }
    const qint64 wait = m_retryPauseMs - m_sinceDiscovery.elapsed();
    m_restart.start(int(std::clamp<qint64>(wait, 0, m_retryPauseMs)));
}

void MetricsTrace::CheckNextHop()
{
    const HopList &hops = m_session->Hops();
    if (m_checkPending || m_restart.isActive() || hops.count == 0)
        return;
    const CPinger *last = hops.at(hops.count - 1);
    const bool reached = last && last->GetTargetIp() == m_session->TargetAddress();
    // Hops that never answered have nothing to compare with, but for the one just before the target.
    const auto checked = [&](int candidate) {
        const CPinger *hop = hops.at(candidate);
        return hop && (!hop->IsNoResponse() || (reached && candidate == hops.count - 2));
    };
    int row = -1;
    for (int tried = 0; tried < hops.count && row < 0; ++tried) {
        const int candidate = (m_checkRow + tried) % hops.count;
        if (checked(candidate))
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
    const CPinger *hop = hops.at(row);
    m_checkAddress = hop->IsNoResponse() ? IpAddress() : hop->GetTargetIp();
    if (hop->IsNoResponse())
        m_checkStatus = IP_TIMED_OUT;
    else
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
    if (m_checkStatus == IP_TIMED_OUT) {
        // A silent hop that answers now is left to the next discovery; the target answering at its
        // distance is not: the target is nearer than listed.
        if (status == IP_SUCCESS_STATUS && m_check->GetReplyIp() == m_session->TargetAddress())
            RouteChanged("the target answers at the distance of the silent hop before it");
        return;
    }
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
