#include "metricstrace.h"

#include "echo/outcome.h"
#include "echo/pinger.h"
#include "trace/asn.h"
#include "trace/columns.h"
#include "trace/session.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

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
        return "the target answers at the distance of a silent hop";
    case RouteChange::SilentHopAnswers:
        return "a silent hop answers";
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
    m_session->SetSilentRowsEndRoute(SILENT_ROWS_END_ROUTE);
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

void MetricsTrace::SetBucketBounds(const RttBucketBounds &bounds)
{
    std::lock_guard lock(m_lock);
    m_series.bucketBounds = bounds;
}

void MetricsTrace::SetLabels(const std::vector<std::pair<std::string, std::string>> &labels)
{
    std::lock_guard lock(m_lock);
    m_series.labels = labels;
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
    case TraceFailure::RouteEndsInSilence:
        DiscoveryFailed(STATUS_TIMED_OUT);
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
        m_series.hops[size_t(row)].Count(status, microseconds, m_series.bucketBounds);
    }
    if (row + 1 == m_session->Hops().count && m_session->Hops().at(row)->GetTargetIp() == m_session->TargetAddress())
        CountTargetOutcome(status);
}

// Down after TARGET_DOWN_MISSES pings without a reply over the pacing's target silence, with the status of the
// last; up again with the first reply.
void MetricsTrace::CountTargetOutcome(DWORD status)
{
    const qint64 now = m_clock.elapsed();
    if (ClassifyMonitoringOutcome(status) == EchoOutcome::Answered) {
        m_targetMisses = 0;
        m_lastTargetReplyMs = now;
        if (m_targetDown) {
            m_targetDown = false;
            LogLine(m_series.target, "the target answers again");
            SetUp(true);
        }
        return;
    }
    ++m_targetMisses;
    if (m_targetDown || m_targetMisses < TARGET_DOWN_MISSES || now - m_lastTargetReplyMs < m_pacing.targetSilenceMs)
        return;
    m_targetDown = true;
    const std::string label
        = ClassifyMonitoringOutcome(status) == EchoOutcome::TimedOut ? STATUS_TIMED_OUT : StatusLabel(status);
    LogLine(m_series.target, "the target stopped answering (" + label + ")");
    std::lock_guard lock(m_lock);
    m_series.up = false;
    ++m_series.targetDown[label];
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
    if (reached)
        CompareWithLastRoute(taken);
    m_targetMisses = 0;
    m_lastTargetReplyMs = m_clock.elapsed();
    m_targetDown = false;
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

// A discovery that reached the target and found another route than the routes before it is a change
// of the route, however it was asked for: counted and logged with its first difference. Routers that
// limit their ICMP answers leave a row silent in one discovery and not in the next, so a row that is
// silent now is no difference, and one that answers is compared with the last address that answered
// at its distance: a router where none ever answered is a difference, one answering again is not.
void MetricsTrace::CompareWithLastRoute(const std::vector<HopSeries> &route)
{
    const bool first = m_knownRoute.empty();
    std::vector<std::string> known = m_knownRoute;
    known.resize(route.size());
    std::string difference;
    for (size_t row = 0; row < route.size(); ++row) {
        const std::string &address = route[row].address;
        if (address.empty())
            continue;
        if (difference.empty() && known[row] != address)
            difference = "hop " + route[row].hop + " is " + address + ", was "
                + (known[row].empty() ? std::string("silent") : known[row]);
        known[row] = address;
    }
    if (difference.empty() && !first && m_knownRoute.size() != route.size())
        difference = std::to_string(route.size()) + " hops, were " + std::to_string(m_knownRoute.size());
    m_knownRoute = std::move(known);
    if (first || difference.empty())
        return;
    LogLine(m_series.target, "the route changed: " + difference);
    std::lock_guard lock(m_lock);
    ++m_series.routeChanges;
}

// Asks for a new discovery, at once unless the last one was too recent. why, unless it is null, is
// logged: the discovery counts the change if it finds another route. A route that ends short of the
// target is simply tried again after the pause.
void MetricsTrace::TraceAgain(const char *why)
{
    if (m_restart.isActive() || m_stopped)
        return;
    if (why)
        LogLine(m_series.target, std::string(why) + "; tracing the route again");
    const qint64 wait = m_retryPauseMs - m_sinceDiscovery.elapsed();
    m_restart.start(int(std::clamp<qint64>(wait, 0, m_retryPauseMs)));
}
