// The monitoring cycle: every hop in turn, without end, with the configured pauses.
#include "session.h"

#include "columns.h"
#include "traceview.h"

#include "echo/ipstatus.h"
#include "echo/pinger.h"
#include "hopwarden_version.h"
#include "platform/format.h"
#include "platform/window.h"

namespace {

constexpr LPARAM SKIPPED_HOP = LPARAM(DWORD(0xffffffff));

} // namespace

void TraceSession::BeginMonitoring()
{
    m_state.currentRow = 0;
    m_state.phase = TracePhase::Monitoring;
    PingNextHop(MSG_PING_NEXT, 0, 0);
}

void TraceSession::PingNextHop(UINT, WPARAM, LPARAM)
{
    if (m_state.phase != TracePhase::Monitoring)
        return;
    CPinger *hop = m_hops.at(m_state.currentRow);
    if (!hop)
        return;
    // Skipped through the queue, never by a direct call, so that a cycle of ignored hops without
    // pauses still lets input and painting through.
    if (hop->IsIgnored()) {
        PostMessage(m_window, MSG_PING_DONE, 0, SKIPPED_HOP);
        return;
    }
    SetStatusText(0, "Hop %d", m_state.currentRow + 1);
    SetStatusText(1, "%s", hop->GetTargetIp().Text().c_str());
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
    if (lParam != SKIPPED_HOP) {
        const bool replied = status == IP_SUCCESS_STATUS || status == IP_TTL_EXPIRED;
        m_view.HopPinged(m_state.currentRow, status, replied ? hop->GetLastRttMicroseconds() : 0);
    }
    if (status != IP_SUCCESS_STATUS && status != IP_TIMED_OUT && status != IP_TTL_EXPIRED && m_view.StopsOnError()) {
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
    }
    if (delay != 0)
        SetTimer(m_window, PING_TIMER_ID, UINT(delay));
    else
        PingNextHop(MSG_PING_NEXT, 0, 0);
}
