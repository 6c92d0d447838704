// The state of the one trace (trace controller only).
#pragma once

#include "platform/winsock.h"
#include "platform/wintypes.h"

#include <memory>

class CPinger;

inline constexpr int TARGET_TEXT_LIMIT = 127;
inline constexpr int LOOKUP_RESULT_SIZE = 1024;
inline constexpr int TITLE_LIMIT = 191;
inline constexpr BYTE MONITORING_TTL = 32;

// Which event a trace waits for. The handler table decides whether trace events are acted on at all;
// the phase keeps an event of a stopped trace that is still on its way from acting in a new one.
enum class TracePhase { Idle, Resolving, Discovering, Naming, Monitoring };

struct TraceState {
    char targetText[TARGET_TEXT_LIMIT + 1] = {};
    DWORD targetAddress = 0;
    std::unique_ptr<CPinger> probe;
    int currentRow = 0;
    int retryCount = 0;
    HANDLE pendingLookup = nullptr;
    alignas(wsock::HOSTENT) char lookupResult[LOOKUP_RESULT_SIZE] = {};
    TracePhase phase = TracePhase::Idle;
};

TraceState &Trace();

// Starts the lookup of text (a dotted address is looked up in reverse); exactly one reply message
// follows unless the lookup is cancelled.
void ResolveHost(HWND window, UINT message, const char *text);
// The host part of a URL, into host (room for size characters and the end).
void StripUrl(const char *text, char *host, int size);
void ProbeNextHop();
void BeginMonitoring();
