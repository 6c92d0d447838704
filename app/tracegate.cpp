/*
 * Routes trace messages to their handlers through one shared table pointer, which the two Select
 * functions switch.
 */
#include "tracegate.h"

#include "trace/trace.h"

namespace {

// Keep in message order: MSG_PING_DONE, WM_USER + 103, must sit at index 3, since dispatch never
// compares the message field.
const TraceHandlerTable activeTable = {
    {MSG_TARGET_RESOLVED, OnTargetResolved}, {MSG_PROBE_DONE, OnProbeDone}, {MSG_HOP_RESOLVED, OnHopResolved},
    {MSG_PING_DONE, OnPingDone},             {MSG_PING_NEXT, PingNextHop},
};

const TraceHandlerTable idleTable = {
    {MSG_TARGET_RESOLVED, nullptr}, {MSG_PROBE_DONE, nullptr}, {MSG_HOP_RESOLVED, nullptr},
    {MSG_PING_DONE, nullptr},       {MSG_PING_NEXT, nullptr},
};

const TraceHandlerEntry *currentTable = idleTable;

} // namespace

void SelectActiveTraceTable() { currentTable = activeTable; }

void SelectIdleTraceTable() { currentTable = idleTable; }

bool TraceTableIsActive() { return currentTable == activeTable; }

void DispatchTraceEvent(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Keeps the unsigned subtraction below from wrapping or passing index 4.
    if (message < FIRST_TRACE_EVENT || message > LAST_TRACE_EVENT)
        return;
    const TraceHandlerEntry &entry = currentTable[message - FIRST_TRACE_EVENT];
    // Precedes the handler, so a lookup begun there isn't forgotten.
    ForgetPendingLookup();
    if (entry.handler)
        entry.handler(message, wParam, lParam);
}
