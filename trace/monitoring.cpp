// The monitoring cycle: every hop in turn, without end, with the configured pauses.
#include "session.h"

#include "columns.h"
#include "traceview.h"

#include "echo/ipstatus.h"
#include "echo/outcome.h"
#include "echo/pinger.h"
#include "hopwarden_version.h"
#include "platform/format.h"
#include "platform/window.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr LPARAM SKIPPED_HOP = LPARAM(DWORD(0xffffffff));

} // namespace

void TraceSession::BeginMonitoring(int row)
{
    m_state.currentRow = row;
    m_state.phase = TracePhase::Monitoring;
    std::fill(std::begin(m_state.failedInARow), std::end(m_state.failedInARow), 0);
    m_state.failureShownRow = -1;
    ResetRouteCheck();
    m_route.changeReported = false;
    PingNextHop(MSG_PING_NEXT, 0, 0);
}

bool TraceSession::CanContinue() const
{
    return m_state.phase == TracePhase::Idle && m_worker && m_state.probe && m_hops.count > 0;
}

void TraceSession::ContinueTrace()
{
    if (!CanContinue())
        return;
    std::fill(std::begin(m_statusKnown), std::end(m_statusKnown), false);
    m_view.ShowInputIdle(false);
    // A pause left by the stopped cycle must not bring a second ping into this one.
    KillTimer(m_window, PING_TIMER_ID);
    m_handlers = activeTable;
    // A hop whose name was still being looked up at Stop is on screen: it is listed with its name
    // unknown, and monitored with the others.
    if (m_hops.count < HOP_LIST_CAPACITY && m_hops.pingers[m_hops.count]) {
        m_state.currentRow = m_hops.count;
        CountNamedHop(UNKNOWN_HOST_NAME);
    }
    // The worker counts a result that came after Stop without showing it: the rows show it now.
    for (int row = 0; row < m_hops.count; ++row)
        m_view.RefreshHopRow(row, COLUMN_SENT, COLUMN_COUNT);
    // From the hop whose turn it was; a stop during discovery leaves the cursor past the last hop.
    BeginMonitoring(m_state.currentRow < m_hops.count ? m_state.currentRow : 0);
}

// An error the cycle goes on after: part 1 shows it as discovery shows a failed probe, with the
// requests of the hop in a row that had no reply.
void TraceSession::ShowFailedPing(DWORD status)
{
    SetStatusText(1, "Failed %d: %s", m_state.failedInARow[m_state.currentRow], IpStatusText(int(status)));
    m_state.failureShownRow = m_state.currentRow;
}

void TraceSession::PingNextHop(UINT, WPARAM, LPARAM)
{
    if (m_state.phase != TracePhase::Monitoring)
        return;
    CPinger *hop = m_hops.at(m_state.currentRow);
    if (!hop)
        return;
    // The worker performs one request at a time: the route check that is out goes first.
    if (m_route.pending) {
        m_route.cycleWaiting = true;
        return;
    }
    // Skipped through the queue, never by a direct call, so that a cycle of ignored hops without
    // pauses still lets input and painting through.
    if (hop->IsIgnored()) {
        PostMessage(m_window, MSG_PING_DONE, 0, SKIPPED_HOP);
        return;
    }
    SetStatusText(0, "Hop %d", m_state.currentRow + 1);
    // A failure that the cycle went on after stays in view until its hop's next turn: without pauses the
    // next hop's address would replace it before it was ever painted.
    if (m_state.failureShownRow < 0 || m_state.failureShownRow == m_state.currentRow) {
        m_state.failureShownRow = -1;
        SetStatusText(1, "%s", hop->GetTargetIp().Text().c_str());
    }
    SetStatusText(2, "Pinging...");
    hop->SendEcho(m_window, MSG_PING_DONE, DWORD(m_options.PingTimeout), MONITORING_TTL);
}

void TraceSession::OnPingDone(UINT, WPARAM wParam, LPARAM lParam)
{
    if (m_state.phase != TracePhase::Monitoring)
        return;
    CPinger *hop = m_hops.at(m_state.currentRow);
    // Only the result of the ping that is outstanding counts: that of the hop at the cursor.
    if (!hop || (lParam != SKIPPED_HOP && lParam != reinterpret_cast<LPARAM>(hop)))
        return;
    m_view.RefreshHopRow(m_state.currentRow, COLUMN_SENT, COLUMN_COUNT);
    const DWORD status = DWORD(wParam);
    const EchoOutcome outcome = ClassifyOutcome(status);
    const bool failed = outcome == EchoOutcome::Error;
    if (lParam != SKIPPED_HOP) {
        const bool replied = outcome == EchoOutcome::Answered;
        int &inARow = m_state.failedInARow[m_state.currentRow];
        inARow = replied ? 0 : inARow + 1;
        m_view.HopPinged(m_state.currentRow, status, replied ? hop->GetLastRttMicroseconds() : 0);
        CheckHopAddress(*hop, status);
    }
    if (failed && m_keepMonitoring) {
        ShowFailedPing(status);
    } else if (failed && m_view.StopsOnError()) {
        m_view.TraceFailed(TraceFailure::MonitoringError, status, m_state.currentRow);
        ShowMessage(APP_TITLE, MB_TOPMOST | MB_ICONERROR, "Hop %d: %s\n%s", m_state.currentRow + 1, "Trace failed",
            IpStatusText(int(status)));
        StopTrace();
        return;
    }
    int delay;
    if (++m_state.currentRow < m_hops.count) {
        delay = m_options.PingDelay;
    } else {
        delay = m_options.TraceDelay;
        m_state.currentRow = 0;
        m_view.CycleCompleted();
        if (m_state.phase != TracePhase::Monitoring)
            return;
        StartRouteChecks();
    }
    if (delay != 0)
        SetTimer(m_window, PING_TIMER_ID, UINT(delay));
    else
        PingNextHop(MSG_PING_NEXT, 0, 0);
}
