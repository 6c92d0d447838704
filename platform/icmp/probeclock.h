// The clocks a probe's round trip is read from, shared by the echo sockets and the flow probes.
#pragma once

#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace icmp {

inline int64_t clockMicroseconds(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

inline int64_t monotonicMicroseconds()
{
    return clockMicroseconds(CLOCK_MONOTONIC);
}

// Rounded up: a poll that wakes just before the deadline would only have to poll again.
inline int pollTimeoutMilliseconds(int64_t remainingMicroseconds)
{
    return int(std::min<int64_t>(INT_MAX, (remainingMicroseconds + 999) / 1000));
}

// A send stamped on both clocks, and the round trip to an answer read at receivedMonotonic. The kernel
// stamps an answer on arrival (kernelMicroseconds, 0 for none), before any scheduling delay of ours,
// but on the realtime clock, which may be stepped meanwhile: the monotonic difference is the bound
// that stamp must stay within.
struct SendTimes
{
    int64_t monotonicMicroseconds = 0;
    int64_t realtimeMicroseconds = 0;

    static SendTimes now() { return { icmp::monotonicMicroseconds(), clockMicroseconds(CLOCK_REALTIME) }; }

    uint64_t roundTrip(int64_t receivedMonotonic, int64_t kernelMicroseconds) const
    {
        const int64_t monotonicTrip = std::max<int64_t>(0, receivedMonotonic - monotonicMicroseconds);
        if (kernelMicroseconds != 0) {
            const int64_t kernelTrip = kernelMicroseconds - realtimeMicroseconds;
            if (kernelTrip >= 0 && kernelTrip <= monotonicTrip)
                return uint64_t(kernelTrip);
        }
        return uint64_t(monotonicTrip);
    }
};

} // namespace icmp
