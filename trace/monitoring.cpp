// The monitoring cycle: every hop in turn, without end, with the configured pauses.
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

namespace {

constexpr DWORD IP_SUCCESS_STATUS = 0;
constexpr DWORD IP_TIMED_OUT = 11010;
constexpr DWORD IP_TTL_EXPIRED = 11013;
constexpr LPARAM SKIPPED_HOP = LPARAM(DWORD(0xffffffff));

bool Monitoring() { return Trace().phase == TracePhase::Monitoring; }

} // namespace

void BeginMonitoring()
{
    Trace().currentRow = 0;
    Trace().phase = TracePhase::Monitoring;
    PingNextHop(MSG_PING_NEXT, 0, 0);
}

void PingNextHop(UINT, WPARAM, LPARAM)
{
    TraceState &trace = Trace();
    if (!Monitoring())
        return;
    CPinger *hop = Hops().pingers[trace.currentRow].get();
    if (!hop)
        return;
    // Skipped through the queue, never by a direct call, so that a cycle of ignored hops without
    // pauses still lets input and painting through.
    if (hop->IsIgnored()) {
        PostMessage(MainWindow(), MSG_PING_DONE, 0, SKIPPED_HOP);
        return;
    }
    SetStatusText(0, "Hop %d", trace.currentRow + 1);
    SetStatusText(1, "%s", DottedAddress(hop->GetTarget()));
    SetStatusText(2, "Pinging...");
    hop->SendEcho(MainWindow(), MSG_PING_DONE, DWORD(AppSettings().PingTimeout), MONITORING_TTL);
}

void OnPingDone(UINT, WPARAM wParam, LPARAM lParam)
{
    TraceState &trace = Trace();
    HopList &hops = Hops();
    if (!Monitoring())
        return;
    CPinger *hop = hops.pingers[trace.currentRow].get();
    // Only the result of the ping that is outstanding counts: that of the hop at the cursor.
    if (!hop || (lParam != SKIPPED_HOP && lParam != reinterpret_cast<LPARAM>(hop)))
        return;
    RefreshHopRow(hop, trace.currentRow, COLUMN_SENT, COLUMN_COUNT);
    const DWORD status = DWORD(wParam);
    if (status != IP_SUCCESS_STATUS && status != IP_TIMED_OUT && status != IP_TTL_EXPIRED) {
        ShowMessage(MainWindow(), APP_TITLE, MB_TOPMOST | MB_ICONERROR, "Hop %d: %s\n%s", trace.currentRow + 1,
                    "Trace failed", IpStatusText(int(status)));
        StopTrace();
        return;
    }
    int delay;
    if (++trace.currentRow < hops.count) {
        delay = AppSettings().PingDelay;
    } else {
        delay = AppSettings().TraceDelay;
        trace.currentRow = 0;
        if (const TraceObserver *observer = CurrentTraceObserver(); observer && observer->cycleCompleted) {
            observer->cycleCompleted();
            if (!Monitoring())
                return;
        }
    }
    if (delay != 0)
        SetTimer(MainWindow(), PING_TIMER_ID, UINT(delay));
    else
        PingNextHop(MSG_PING_NEXT, 0, 0);
}
