// A hop's round-trip figures in microseconds by column kind, as every view of the hop data shows them.
#pragma once

#include "platform/wintypes.h"

#include <cstdint>

class CPinger;

// Whether the hop has round-trip times to show, and one of them in microseconds by column kind (RTT to
// Max RTT).
bool HasRoundTrips(const CPinger &hop);
DWORD RoundTripMicroseconds(const CPinger &hop, int kind);
// The StDev and Jitter columns in whole microseconds, rounded.
std::int64_t SpreadMicroseconds(const CPinger &hop, int kind);
