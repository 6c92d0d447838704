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
    m_route.cycleWaiting = false;
    m_route.checksLeft = 0;
    m_route.nextRow = 0;
}

void TraceSession::ReportRouteChange(RouteChange change)
{
    if (m_route.changeReported)
        return;
    m_route.changeReported = true;
    m_view.RouteChanged(change);
}

void TraceSession::CheckHopAddress(const CPinger &hop, DWORD status)
{
    if (!m_checkRoute || m_route.changeReported || !RouteReachesTarget(m_hops, m_state.targetAddress))
        return;
    if (status == IP_SUCCESS_STATUS && !(hop.GetReplyIp() == hop.GetTargetIp()))
        ReportRouteChange(RouteChange::HopAddressChanged);
}

// After each cycle, the checks of this pause: enough rows that every row of the route has its turn
// within ROUTE_CHECK_ROUND_CYCLES cycles, however long the route.
void TraceSession::StartRouteChecks()
{
    if (!m_checkRoute || m_route.changeReported || m_hops.count == 0)
        return;
    m_route.checksLeft = (m_hops.count + ROUTE_CHECK_ROUND_CYCLES - 1) / ROUTE_CHECK_ROUND_CYCLES;
    CheckNextRouteHop();
}

// One listed row in turn, silent ones included: its time-to-live goes to the target, and the answer is
// compared with the hop list when it comes (OnRouteChecked). The check sends over the probe's handle
// through the session's own worker, which performs one request at a time: it runs in the pause after
// a cycle, and the next cycle waits for its outcome (PingNextHop).
void TraceSession::CheckNextRouteHop()
{
    if (!m_checkRoute || m_route.changeReported || m_route.pending || m_route.checksLeft <= 0 || m_hops.count == 0
        || !m_state.probe || !m_state.probe->GetIcmpHandle() || !RouteReachesTarget(m_hops, m_state.targetAddress))
        return;
    const int row = m_route.nextRow % m_hops.count;
    m_route.nextRow = row + 1;
    --m_route.checksLeft;
    if (!m_route.pinger) {
        m_route.pinger = std::make_unique<CPinger>(m_state.targetAddress, m_worker.get());
        m_route.pinger->ShareHandle(*m_state.probe);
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
    CompareRouteCheck(status);
    if (m_route.checksLeft > 0 && !m_route.changeReported) {
        CheckNextRouteHop();
        if (m_route.pending)
            return;
    }
    // The pause ended while the check was out: the cycle goes on now.
    if (m_route.cycleWaiting) {
        m_route.cycleWaiting = false;
        PingNextHop(MSG_PING_NEXT, 0, 0);
    }
}

void TraceSession::CompareRouteCheck(DWORD status)
{
    // Silences and error statuses are the cycle's to count; only an answer tells where the route runs.
    if (ClassifyOutcome(status) != EchoOutcome::Answered)
        return;
    const IpAddress reply = m_route.pinger->GetReplyIp();
    if (m_route.expectedStatus == IP_TIMED_OUT) {
        // A silent row that answers now: the target nearer than listed, or a router where none answered.
        ReportRouteChange(status == IP_SUCCESS_STATUS && reply == m_state.targetAddress
                ? RouteChange::TargetNearer
                : RouteChange::SilentHopAnswers);
        return;
    }
    if (status != m_route.expectedStatus)
        ReportRouteChange(status == IP_SUCCESS_STATUS ? RouteChange::RouteShorter : RouteChange::RouteLonger);
    else if (!(reply == m_route.expectedAddress))
        ReportRouteChange(RouteChange::CheckedHopChanged);
}
