// The gate through which the five trace events reach the trace controller: while the idle table is
// current every trace event is dropped, which is how late lookup replies, echo results and timer
// expiries of a stopped trace are discarded.
#pragma once

#include "platform/wintypes.h"

inline constexpr UINT MSG_TARGET_RESOLVED = WM_USER + 100; // lParam: lookup reply word
inline constexpr UINT MSG_PROBE_DONE = WM_USER + 101;      // wParam: IP status, lParam: the pinger
inline constexpr UINT MSG_HOP_RESOLVED = WM_USER + 102;    // lParam: lookup reply word
inline constexpr UINT MSG_PING_DONE = WM_USER + 103;       // wParam: IP status
inline constexpr UINT MSG_PING_NEXT = WM_USER + 104;

inline constexpr UINT FIRST_TRACE_EVENT = MSG_TARGET_RESOLVED;
inline constexpr UINT LAST_TRACE_EVENT = MSG_PING_NEXT;

using TraceHandler = void (*)(UINT message, WPARAM wParam, LPARAM lParam);

struct TraceHandlerEntry {
    UINT message;
    TraceHandler handler;
};

// Entries are found by index (message number - MSG_TARGET_RESOLVED), never by searching the numbers.
using TraceHandlerTable = TraceHandlerEntry[5];

void SelectActiveTraceTable();
void SelectIdleTraceTable();
bool TraceTableIsActive();

// For every message from MSG_TARGET_RESOLVED to MSG_PING_NEXT: the trace's pending lookup becomes
// none (whatever the table), then the current table's handler, if any, is called.
void DispatchTraceEvent(UINT message, WPARAM wParam, LPARAM lParam);
