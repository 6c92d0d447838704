// What the outcome of one echo request counts as. Every counter of replies, losses and errors asks here.
#pragma once

#include "platform/icmp/icmpapi.h"
#include "platform/wintypes.h"

enum class EchoOutcome
{
    Answered, // a node answered: the target's echo reply, or a router's "TTL expired in transit"
    TimedOut, // nothing came back in time
    Error, // an error status: unreachable, bad request, ...
};

// The rule of discovery, the hop table and the history: a router's TTL-expired answer is a reply, as
// the echo worker counts it received.
constexpr EchoOutcome ClassifyOutcome(DWORD status)
{
    if (status == IP_SUCCESS || status == IP_TTL_EXPIRED_TRANSIT)
        return EchoOutcome::Answered;
    return status == IP_REQ_TIMED_OUT ? EchoOutcome::TimedOut : EchoOutcome::Error;
}

// The rule of a ping sent past every router (monitoring, TTL 32): only an echo reply reached the
// hop. A TTL-expired answer to it means the route loops, so it counts as an error.
constexpr EchoOutcome ClassifyMonitoringOutcome(DWORD status)
{
    return status == IP_TTL_EXPIRED_TRANSIT ? EchoOutcome::Error : ClassifyOutcome(status);
}
