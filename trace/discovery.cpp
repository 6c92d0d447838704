// Route discovery: one row per time-to-live, until the target itself answers.
#include "trace.h"

#include "app/mainwindow.h"
#include "app/shell.h"
#include "app/tracegate.h"
#include "echo/ipstatus.h"
#include "echo/pinger.h"
#include "hoptable/columns.h"
#include "hoptable/hoplist.h"
#include "platform/window.h"
#include "settings/options.h"
#include "tracestate.h"

#include <cstring>

namespace {

constexpr DWORD IP_SUCCESS_STATUS = 0;
constexpr DWORD IP_TIMED_OUT = 11010;
constexpr DWORD IP_TTL_EXPIRED = 11013;

void AddPlaceholderRow(TraceState &trace, HopList &hops)
{
    auto placeholder = std::make_unique<CPinger>(0);
    CPinger *row = placeholder.get();
    hops.pingers[trace.currentRow] = std::move(placeholder);
    InsertHopRow(trace.currentRow, DecimalText(trace.currentRow + 1));
    row->SetName("[No response]");
    row->MarkNoResponse();
    RefreshHopRow(row, trace.currentRow, 0, COLUMN_COUNT);
    ++trace.currentRow;
    ++hops.count;
    trace.retryCount = 0;
}

void AskToRunUpToThisHop(TraceState &trace, DWORD status)
{
    const int answer = ShowMessage(MainWindow(), APP_TITLE, MB_TOPMOST | MB_ICONERROR | MB_YESNO,
                                   "Hop %d\n%s\n%s\n\nRun trace up to this hop?", trace.currentRow + 1,
                                   "Trace failed", IpStatusText(int(status)));
    // Yes with nothing found yet leaves nothing to monitor: the trace stops as with No.
    if (answer == IDYES && Hops().count > 0)
        BeginMonitoring();
    else
        StopTrace();
}

void AddFoundHop(TraceState &trace)
{
    const DWORD address = trace.probe->GetReplyAddress();
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%s", DottedAddress(address));
    SetStatusText(1, "%s", dotted);
    SetStatusText(2, "%s", "");
    trace.retryCount = 0;

    auto hop = std::make_unique<CPinger>(address);
    if (!hop->Open()) {
        ShowMessage(MainWindow(), dotted, MB_ICONERROR, "Unable to create Pinger object!");
        StopTrace();
        return;
    }
    CPinger *row = hop.get();
    Hops().pingers[trace.currentRow] = std::move(hop);
    InsertHopRow(trace.currentRow, DecimalText(trace.currentRow + 1));
    RefreshHopRow(row, trace.currentRow, COLUMN_HOP, COLUMN_HOST_NAME);

    trace.phase = TracePhase::Naming;
    if (Columns().columns[COLUMN_HOST_NAME].visible)
        ResolveHost(MainWindow(), MSG_HOP_RESOLVED, dotted);
    else
        PostMessage(MainWindow(), MSG_HOP_RESOLVED, 0, LPARAM(DWORD(0xffffffff)));
}

} // namespace

void ProbeNextHop()
{
    TraceState &trace = Trace();
    HopList &hops = Hops();
    const Settings &options = AppSettings();
    if (!trace.probe)
        return;
    if (trace.retryCount >= options.Retries)
        AddPlaceholderRow(trace, hops);
    // MaxHops may have been lowered below the count meanwhile, and the list has 40 slots at most.
    if (hops.count >= options.MaxHops || hops.count >= HOP_LIST_CAPACITY) {
        ShowMessage(MainWindow(), APP_TITLE, MB_TOPMOST | MB_ICONWARNING, "Maximum number of hops reached! (%d)",
                    options.MaxHops);
        StopTrace();
        return;
    }
    SetStatusText(0, "Hop %d", trace.currentRow + 1);
    SetStatusText(2, "Pinging...");
    trace.phase = TracePhase::Discovering;
    trace.probe->SendEcho(MainWindow(), MSG_PROBE_DONE, DWORD(options.PingTimeout),
                          BYTE((options.IgnoreFirst & 1) + trace.currentRow + 1));
}

void OnProbeDone(UINT, WPARAM wParam, LPARAM lParam)
{
    TraceState &trace = Trace();
    if (!trace.probe || trace.phase != TracePhase::Discovering || lParam != reinterpret_cast<LPARAM>(trace.probe.get()))
        return;
    const DWORD status = DWORD(wParam);
    if (status != IP_SUCCESS_STATUS && status != IP_TTL_EXPIRED) {
        ++trace.retryCount;
        SetStatusText(1, "Failed %d: %s", trace.retryCount, IpStatusText(int(status)));
        if (status == IP_TIMED_OUT)
            ProbeNextHop();
        else
            AskToRunUpToThisHop(trace, status);
        return;
    }
    AddFoundHop(trace);
}

void OnHopResolved(UINT, WPARAM, LPARAM lParam)
{
    TraceState &trace = Trace();
    HopList &hops = Hops();
    if (trace.phase != TracePhase::Naming || !trace.probe || !hops.pingers[trace.currentRow])
        return;
    CPinger *hop = hops.pingers[trace.currentRow].get();
    if (HIWORD(DWORD(lParam)) == 0)
        hop->SetName(reinterpret_cast<const wsock::HOSTENT *>(trace.lookupResult)->h_name);
    else
        hop->SetName("[Unknown]");
    hop->SetReplyAddress(trace.probe->GetReplyAddress());
    hop->RecordRtt(trace.probe->GetLastRtt());
    hop->RecordRttMicroseconds(trace.probe->GetLastRttMicroseconds());
    hop->SetSent(1);
    hop->SetReceived(1);
    RefreshHopRow(hop, trace.currentRow, 0, COLUMN_COUNT);
    ++trace.currentRow;
    ++hops.count;
    if (trace.probe->GetReplyAddress() != trace.targetAddress) {
        trace.phase = TracePhase::Discovering;
        ProbeNextHop();
    } else {
        BeginMonitoring();
    }
}
