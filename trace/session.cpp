#include "trace.h"

#include "app/tracegate.h"
#include "echo/pinger.h"
#include "platform/winsock.h"
#include "tracestate.h"

namespace {
TraceState traceState;
}

TraceState &Trace() { return traceState; }

void ForgetPendingLookup() { traceState.pendingLookup = nullptr; }

void StartTrace() {}

void StopTrace()
{
    SelectIdleTraceTable();
    if (traceState.pendingLookup) {
        wsock::WSACancelAsyncRequest(traceState.pendingLookup);
        traceState.pendingLookup = nullptr;
    }
}

void FreeAllPingers()
{
    traceState.probe.reset();
    traceState.currentRow = 0;
}

void OnTargetResolved(UINT, WPARAM, LPARAM) {}
void OnProbeDone(UINT, WPARAM, LPARAM) {}
void OnHopResolved(UINT, WPARAM, LPARAM) {}
void OnPingDone(UINT, WPARAM, LPARAM) {}
void PingNextHop(UINT, WPARAM, LPARAM) {}
