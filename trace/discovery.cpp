// Route discovery: one row per time-to-live, until the target itself answers.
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
#include <cstdio>

void TraceSession::AddPlaceholderRow()
{
    auto placeholder = std::make_unique<CPinger>(0, m_worker.get());
    CPinger *row = placeholder.get();
    m_hops.pingers[m_state.currentRow] = std::move(placeholder);
    m_view.InsertHopRow(m_state.currentRow);
    row->SetName(NO_RESPONSE_NAME);
    row->MarkNoResponse();
    m_view.RefreshHopRow(m_state.currentRow, 0, COLUMN_COUNT);
    ++m_state.currentRow;
    ++m_hops.count;
    m_state.retryCount = 0;
    m_state.beyond = TraceState::Beyond::None;
    m_state.extraRetries = 0;
}

void TraceSession::ProbeBeyondSilence()
{
    m_state.beyond = TraceState::Beyond::Probing;
    ++m_state.beyondTries;
    SetStatusText(0, "Hop %d", m_state.currentRow + 2);
    SetStatusText(2, "Pinging...");
    SendProbe(BYTE((m_options.IgnoreFirst & 1) + m_state.currentRow + 2));
}

// The target answering one distance further may have lost the probes of its own distance: that row is
// probed again, and becomes a placeholder only when it stays silent. Any other outcome settles it.
void TraceSession::OnProbeBeyondSilenceDone(DWORD status)
{
    if (ClassifyOutcome(status) == EchoOutcome::TimedOut && m_state.beyondTries < BEYOND_SILENCE_TRIES) {
        ProbeBeyondSilence();
        return;
    }
    m_state.beyond = TraceState::Beyond::Settled;
    if (status == IP_SUCCESS_STATUS && m_state.probe->GetReplyIp() == m_state.targetAddress) {
        m_state.retryCount = 0;
        m_state.extraRetries = std::max(0, BEYOND_SILENCE_TRIES - m_options.Retries);
    }
    ProbeNextHop();
}

void TraceSession::AskToRunUpToThisHop(DWORD status)
{
    m_view.TraceFailed(TraceFailure::DiscoveryError, status, m_state.currentRow);
    const int answer
        = ShowMessage(APP_TITLE, MB_TOPMOST | MB_ICONERROR | MB_YESNO, "Hop %d\n%s\n%s\n\nRun trace up to this hop?",
            m_state.currentRow + 1, "Trace failed", IpStatusText(int(status)));
    // Yes with nothing found yet leaves nothing to monitor: the trace stops as with No.
    if (answer == IDYES && m_hops.count > 0)
        BeginMonitoring();
    else
        StopTrace();
}

void TraceSession::AddFoundHop()
{
    const IpAddress address = m_state.probe->GetReplyIp();
    const AddressText dotted = address.Text();
    SetStatusText(1, "%s", dotted.c_str());
    SetStatusText(2, "%s", "");
    m_state.retryCount = 0;
    m_state.beyond = TraceState::Beyond::None;
    m_state.extraRetries = 0;

    // The probe's socket serves every hop: the session's worker uses it for one request at a time, and
    // the probe goes last when the pingers are freed.
    auto hop = std::make_unique<CPinger>(address, m_worker.get());
    hop->ShareHandle(*m_state.probe);
    m_hops.pingers[m_state.currentRow] = std::move(hop);
    m_view.InsertHopRow(m_state.currentRow);
    m_view.RefreshHopRow(m_state.currentRow, COLUMN_HOP, COLUMN_HOST_NAME);

    m_state.phase = TracePhase::Naming;
    if (m_view.HostNamesShown())
        ResolveHost(MSG_HOP_RESOLVED, address, nullptr, wsock::HostFamilies::IPv4First);
    else
        PostMessage(m_window, MSG_HOP_RESOLVED, 0, LPARAM(DWORD(0xffffffff)));
}

// With SetSilentRowsEndRoute: the silent rows just listed end the route. What answered before them is
// monitored; with nothing that answered, the trace stops.
bool TraceSession::RouteEndsInSilence()
{
    const int rows = m_silentRowsEndRoute;
    if (rows <= 0 || m_hops.count < rows)
        return false;
    for (int row = m_hops.count - rows; row < m_hops.count; ++row)
        if (!m_hops.at(row) || !m_hops.at(row)->IsNoResponse())
            return false;
    int lastAnswered = m_hops.count - rows - 1;
    while (lastAnswered >= 0 && m_hops.at(lastAnswered)->IsNoResponse())
        --lastAnswered;
    m_view.TraceFailed(TraceFailure::RouteEndsInSilence, IP_TIMED_OUT, m_hops.count - 1);
    if (lastAnswered < 0) {
        ShowMessage(APP_TITLE, MB_TOPMOST | MB_ICONWARNING, "No answer from the first %d hops", m_hops.count);
        StopTrace();
    } else {
        ShowMessage(APP_TITLE, MB_TOPMOST | MB_ICONWARNING, "No answer beyond hop %d", lastAnswered + 1);
        BeginMonitoring();
    }
    return true;
}

void TraceSession::ProbeNextHop()
{
    if (!m_state.probe)
        return;
    if (m_state.retryCount >= m_options.Retries + m_state.extraRetries) {
        if (m_probeBeyondSilence && m_state.beyond == TraceState::Beyond::None) {
            m_state.beyondTries = 0;
            ProbeBeyondSilence();
            return;
        }
        AddPlaceholderRow();
        if (RouteEndsInSilence())
            return;
    }
    // MaxHops may have been lowered below the count meanwhile, and the list has 40 slots at most.
    if (m_hops.count >= m_options.MaxHops || m_hops.count >= HOP_LIST_CAPACITY) {
        m_view.TraceFailed(TraceFailure::MaxHops, 0, -1);
        ShowMessage(APP_TITLE, MB_TOPMOST | MB_ICONWARNING, "Maximum number of hops reached! (%d)", m_options.MaxHops);
        StopTrace();
        return;
    }
    SetStatusText(0, "Hop %d", m_state.currentRow + 1);
    SetStatusText(2, "Pinging...");
    m_state.phase = TracePhase::Discovering;
    SendProbe(BYTE((m_options.IgnoreFirst & 1) + m_state.currentRow + 1));
}

void TraceSession::SendProbe(BYTE ttl)
{
    // Many hosts would answer such a probe, or none whose reply could be matched with it.
    if (m_state.targetAddress.IsMulticastOrBroadcast()) {
        PostMessage(
            m_window, MSG_PROBE_DONE, WPARAM(IP_BAD_DESTINATION_STATUS), reinterpret_cast<LPARAM>(m_state.probe.get()));
        return;
    }
    m_state.probe->SendEcho(m_window, MSG_PROBE_DONE, DWORD(m_options.PingTimeout), ttl);
}

void TraceSession::OnProbeDone(UINT, WPARAM wParam, LPARAM lParam)
{
    if (!m_state.probe || m_state.phase != TracePhase::Discovering
        || lParam != reinterpret_cast<LPARAM>(m_state.probe.get()))
        return;
    const DWORD status = DWORD(wParam);
    if (m_state.beyond == TraceState::Beyond::Probing) {
        OnProbeBeyondSilenceDone(status);
        return;
    }
    const EchoOutcome outcome = ClassifyOutcome(status);
    if (outcome != EchoOutcome::Answered) {
        ++m_state.retryCount;
        SetStatusText(1, "Failed %d: %s", m_state.retryCount, IpStatusText(int(status)));
        if (outcome == EchoOutcome::TimedOut)
            ProbeNextHop();
        else
            AskToRunUpToThisHop(status);
        return;
    }
    AddFoundHop();
}

void TraceSession::OnHopResolved(UINT, WPARAM, LPARAM lParam)
{
    if (m_state.phase != TracePhase::Naming || !m_state.probe || !m_hops.pingers[m_state.currentRow])
        return;
    if (HIWORD(DWORD(lParam)) == 0)
        CountNamedHop(reinterpret_cast<const wsock::HOSTENT *>(m_state.lookupResult)->h_name);
    else
        CountNamedHop(UNKNOWN_HOST_NAME);
    if (!(m_state.probe->GetReplyIp() == m_state.targetAddress)) {
        m_state.phase = TracePhase::Discovering;
        ProbeNextHop();
    } else {
        BeginMonitoring();
    }
}

// The hop in the slot at the cursor, found by the probe's last reply, joins the counted hops.
void TraceSession::CountNamedHop(const char *name)
{
    CPinger *hop = m_hops.pingers[m_state.currentRow].get();
    hop->SetName(name);
    hop->SetReplyAddress(m_state.probe->GetReplyIp());
    hop->RecordRttMicroseconds(m_state.probe->GetLastRttMicroseconds());
    hop->SetSent(1);
    hop->SetReceived(1);
    m_view.RefreshHopRow(m_state.currentRow, 0, COLUMN_COUNT);
    ++m_state.currentRow;
    ++m_hops.count;
}
