// The trace controller: one trace at a time, driven by the five trace events.
#pragma once

#include "platform/wintypes.h"

void StartTrace();
void StopTrace();
void FreeAllPingers();

// The target as last taken from the target box; empty before the first Start.
const char *TargetText();
// The WhoIs command takes the target box's text as well; cut to 127 characters.
void SetTargetText(const char *text);

// The trace's outstanding lookup is over: every trace event clears it before any handler runs.
void ForgetPendingLookup();

// Watching a trace from outside the window (report mode): called after every full pass of the
// monitoring cycle, and whenever the trace stops. Either may stop the trace itself.
struct TraceObserver {
    void (*cycleCompleted)();
    void (*stopped)();
};
void SetTraceObserver(const TraceObserver *observer);
const TraceObserver *CurrentTraceObserver();

void OnTargetResolved(UINT message, WPARAM wParam, LPARAM lParam);
void OnProbeDone(UINT message, WPARAM wParam, LPARAM lParam);
void OnHopResolved(UINT message, WPARAM wParam, LPARAM lParam);
void OnPingDone(UINT message, WPARAM wParam, LPARAM lParam);
void PingNextHop(UINT message, WPARAM wParam, LPARAM lParam);
