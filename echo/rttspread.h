// How much a hop's round-trip times vary: their standard deviation and their jitter (the mean distance
// between consecutive ones), kept exactly without keeping the times themselves.
#pragma once

#include "platform/wintypes.h"

#include <cstdint>

class RttSpread
{
public:
    // A round-trip time in microseconds, in the order the replies came.
    void add(DWORD microseconds);

    std::uint64_t count() const { return m_count; }
    // The sample standard deviation (divided by count - 1) in microseconds; 0 below two times.
    double standardDeviation() const;
    // The mean of |t(i) - t(i - 1)| over consecutive times in microseconds; 0 below two times.
    double jitter() const;

private:
    // Sums of whole microseconds. count x sum of squares - sum^2 is exact in 128 bits while count x the
    // longest time stays below 2^64 (2^40 replies of up to 16 s), so no cancellation costs a digit, however
    // large the times are beside their spread.
    __extension__ typedef unsigned __int128 Wide;
    std::uint64_t m_count = 0;
    std::uint64_t m_sum = 0;
    Wide m_sumOfSquares = 0;
    std::uint64_t m_sumOfSteps = 0;
    DWORD m_previous = 0;
};
