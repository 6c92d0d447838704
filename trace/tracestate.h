// The state of the one trace (trace controller only).
#pragma once

#include "platform/wintypes.h"

#include <memory>

class CPinger;

inline constexpr int TARGET_TEXT_LIMIT = 127;
inline constexpr int LOOKUP_RESULT_SIZE = 1024;

struct TraceState {
    char targetText[TARGET_TEXT_LIMIT + 1] = {};
    DWORD targetAddress = 0;
    std::unique_ptr<CPinger> probe;
    int currentRow = 0;
    int retryCount = 0;
    HANDLE pendingLookup = nullptr;
    alignas(alignof(void *)) char lookupResult[LOOKUP_RESULT_SIZE] = {};
};

TraceState &Trace();
