#include "metricstrace.h"

#include "echo/pinger.h"
#include "trace/asn.h"
#include "trace/columns.h"
#include "trace/session.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// What the log says of a route that no longer runs as listed.
const char *RouteChangeText(RouteChange change)
{
    switch (change) {
    case RouteChange::HopAddressChanged:
        return "a hop answers from another address";
    case RouteChange::RouteShorter:
        return "the route is shorter";
    case RouteChange::RouteLonger:
        return "the route is longer";
    case RouteChange::CheckedHopChanged:
        return "a hop on the route has another address";
    case RouteChange::TargetNearer:
        return "the target answers at the distance of the silent hop before it";
    }
    return "the route changed";
}

} // namespace

MetricsPacing PacingOf(double intervalSeconds, int rediscoverSeconds)
{
    MetricsPacing pacing;
    pacing.intervalMs = int(std::lround(intervalSeconds * 1000));
    pacing.rediscoverMs = rediscoverSeconds * 1000;
    return pacing;
}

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
{
    m_series.target = target;
    // A lost probe at the target's distance must not make a silent hop of it.
    m_session->SetProbeBeyondSilence(true);
    m_session->SetCheckRoute(true);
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

void MetricsTrace::ShowHopOwners(const std::string &zone, const std::string &zone6)
{
    m_asn = std::make_unique<AsnLookup>();
    m_asn->SetZones(zone, zone6);
    m_asn->SetEnabled(true);
    m_asn->onOrigin = [this](const IpAddress &address) {
        const AsnOrigin *origin = m_asn->Origin(address);
        const std::string text = address.Text().c_str();
        std::lock_guard lock(m_lock);
        for (HopSeries &hop : m_series.hops)
            if (hop.address == text)
                hop.asn = origin ? origin->asn : std::string();
    };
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
    // As in report mode, a route that ends in an error is monitored as far as it goes.
    return (type & MB_TYPEMASK) == MB_YESNO ? IDYES : IDOK;
}

void MetricsTrace::TraceFailed(TraceFailure reason, DWORD ipStatus, int)
{
    switch (reason) {
    case TraceFailure::NameNotResolved:
        DiscoveryFailed(FAILURE_NAME_NOT_RESOLVED);
        break;
    case TraceFailure::NoPinger:
        DiscoveryFailed(FAILURE_NO_ICMP);
        break;
    case TraceFailure::MaxHops:
        DiscoveryFailed(FAILURE_MAX_HOPS);
        break;
    case TraceFailure::DiscoveryError:
        DiscoveryFailed(StatusLabel(ipStatus));
        break;
    case TraceFailure::MonitoringError:
        // The cycle goes on after errors: HopPinged counts them.
        break;
    }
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
}

void MetricsTrace::RouteChanged(RouteChange change)
{
    TraceAgain(RouteChangeText(change));
}

void MetricsTrace::CycleCompleted()
{
    if (!m_routeTaken)
        TakeRoute();
    PaceNextCycle();
}

// The pause after this cycle: what the settings ask for, and with an interval at least what is left
// of it since the cycle began.
void MetricsTrace::PaceNextCycle()
{
    m_options = m_base;
    const qint64 now = m_clock.elapsed();
    if (m_pacing.intervalMs > 0) {
        const qint64 left = m_cycleStartMs + m_pacing.intervalMs - now;
        // A TraceDelay longer than the interval is kept: the interval only ever lengthens the pause.
        m_options.TraceDelay = std::max(int(std::clamp<qint64>(left, 0, m_pacing.intervalMs)), m_base.TraceDelay);
    }
    m_cycleStartMs = now + m_options.TraceDelay;
}

void MetricsTrace::TraceStopped()
{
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
        if (m_asn && pinger && !pinger->IsNoResponse()) {
            m_asn->Request(pinger->GetTargetIp());
            const AsnOrigin *origin = m_asn->Origin(pinger->GetTargetIp());
            hop.asn = origin ? origin->asn : std::string();
        }
        const auto same = std::find_if(m_series.hops.begin(), m_series.hops.end(), [&](const HopSeries &old) {
            return old.hop == hop.hop && old.address == hop.address && old.name == hop.name;
        });
        // Copied, not moved: the HTTP threads may be reading the old series.
        const std::string asn = hop.asn;
        taken.push_back(same != m_series.hops.end() ? *same : std::move(hop));
        taken.back().asn = asn;
    }
    const CPinger *last = hops.count > 0 ? hops.at(hops.count - 1) : nullptr;
    const bool reached = last && last->GetTargetIp() == m_session->TargetAddress();
    {
        std::lock_guard lock(m_lock);
        m_series.hops = std::move(taken);
        m_series.up = reached;
    }
    if (!reached) {
        DiscoveryFailed(FAILURE_TARGET_NOT_REACHED);
        TraceAgain(nullptr);
    }
}

// Asks for a new discovery, at once unless the last one was too recent. why is logged and counted as
// a route change, unless it is null: a route that ends short of the target is simply tried again
// after the pause.
void MetricsTrace::TraceAgain(const char *why)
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
