// The route check: while a route is monitored, whether it still runs as the hop list says.
#include "session.h"

#include "traceview.h"

#include "echo/outcome.h"
#include "echo/pinger.h"

namespace {

bool RouteReachesTarget(const HopList &hops, const IpAddress &target)
{
    const CPinger *last = hops.count > 0 ? hops.at(hops.count - 1) : nullptr;
    return last && last->GetTargetIp() == target;
}

} // namespace

void TraceSession::ResetRouteCheck()
{
    m_route.pinger.reset();
    m_route.pending = false;
    m_route.nextRow = 0;
}

void TraceSession::ReportRouteChange(RouteChange change)
{
    if (m_route.changeReported)
        return;
    m_route.changeReported = true;
    m_view.RouteChanged(change);
}

// followed: the distance of a UDP or TCP trace answered from another node, which its row now lists.
void TraceSession::CheckHopAddress(const CPinger &hop, DWORD status, bool followed)
{
    if (!m_checkRoute || m_route.changeReported)
        return;
    if (hop.SendsThroughFlow()) {
        if (followed)
            ReportRouteChange(RouteChange::HopAddressChanged);
        return;
    }
    if (!RouteReachesTarget(m_hops, m_state.targetAddress))
        return;
    if (status == IP_SUCCESS_STATUS && !(hop.GetReplyIp() == hop.GetTargetIp()))
        ReportRouteChange(RouteChange::HopAddressChanged);
}

// One listed hop per cycle, in turn: its time-to-live goes to the target, and the answer is compared
// with the hop list when it comes (OnRouteChecked).
void TraceSession::CheckNextRouteHop()
{
    // Monitoring over a UDP or TCP flow probes every distance toward the target already.
    if (!m_checkRoute || m_state.probeOptions.isFlow() || m_route.changeReported || m_route.pending || m_hops.count == 0
        || !RouteReachesTarget(m_hops, m_state.targetAddress))
        return;
    // Hops that never answered have nothing to compare with, but for the one just before the target.
    const auto checked = [&](int candidate) {
        const CPinger *hop = m_hops.at(candidate);
        return hop && (!hop->IsNoResponse() || candidate == m_hops.count - 2);
    };
    int row = -1;
    for (int tried = 0; tried < m_hops.count && row < 0; ++tried) {
        const int candidate = (m_route.nextRow + tried) % m_hops.count;
        if (checked(candidate))
            row = candidate;
    }
    if (row < 0)
        return;
    m_route.nextRow = row + 1;
    if (!m_route.pinger) {
        m_route.pinger = std::make_unique<CPinger>(m_state.targetAddress);
        if (!m_route.pinger->Open()) {
            m_route.pinger.reset();
            return;
        }
    }
    const CPinger *hop = m_hops.at(row);
    m_route.expectedAddress = hop->IsNoResponse() ? IpAddress() : hop->GetTargetIp();
    if (hop->IsNoResponse())
        m_route.expectedStatus = IP_TIMED_OUT;
    else
        m_route.expectedStatus = m_route.expectedAddress == m_state.targetAddress ? IP_SUCCESS_STATUS : IP_TTL_EXPIRED;
    m_route.pending = true;
    m_route.pinger->SendEcho(
        m_window, MSG_ROUTE_CHECKED, DWORD(m_options.PingTimeout), BYTE((m_options.IgnoreFirst & 1) + row + 1));
}

void TraceSession::OnRouteChecked(DWORD status, LPARAM pinger)
{
    if (!m_route.pending || pinger != reinterpret_cast<LPARAM>(m_route.pinger.get()))
        return;
    m_route.pending = false;
    // Silences and error statuses are the cycle's to count; only an answer tells where the route runs.
    if (ClassifyOutcome(status) != EchoOutcome::Answered)
        return;
    const IpAddress reply = m_route.pinger->GetReplyIp();
    if (m_route.expectedStatus == IP_TIMED_OUT) {
        // A silent hop that answers now is left to the next discovery; the target answering at its
        // distance is not: the target is nearer than listed.
        if (status == IP_SUCCESS_STATUS && reply == m_state.targetAddress)
            ReportRouteChange(RouteChange::TargetNearer);
        return;
    }
    if (status != m_route.expectedStatus)
        ReportRouteChange(status == IP_SUCCESS_STATUS ? RouteChange::RouteShorter : RouteChange::RouteLonger);
    else if (!(reply == m_route.expectedAddress))
        ReportRouteChange(RouteChange::CheckedHopChanged);
}
