/*
 * Looks up a hop's figures in microseconds by column kind; callers ask HasRoundTrips first, since
 * the other two functions do not check for replies themselves.
 */
#include "hopfigures.h"

#include "columns.h"

#include "echo/pinger.h"

#include <cmath>

bool HasRoundTrips(const CPinger &hop)
{
    return !hop.IsNoResponse() && hop.GetReceived() > 0;
}

DWORD RoundTripMicroseconds(const CPinger &hop, int kind)
{
    switch (kind) {
    case COLUMN_RTT:
        return hop.GetLastRttMicroseconds();
    case COLUMN_AV_RTT:
        return hop.GetAverageRttMicroseconds();
    case COLUMN_MIN_RTT:
        return hop.GetMinRttMicroseconds();
    // Any kind but the three above lands here, not just Max RTT.
    default:
        return hop.GetMaxRttMicroseconds();
    }
}

std::int64_t SpreadMicroseconds(const CPinger &hop, int kind)
{
    const RttSpread spread = hop.GetRttSpread();
    return std::llround(kind == COLUMN_JITTER ? spread.jitter() : spread.standardDeviation());
}
