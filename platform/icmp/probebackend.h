// What the module's exported calls stand on: the calls themselves (probefront.cpp) check the caller's
// arguments, keep the handle table and write the reply records; a backend only sends probes. The real
// module's backend sends them over Linux sockets, tests/simnet's answers from a scenario.
//
// A backend receives requests that are already checked: an open channel of the request's family, data
// present where a size is given, a TTL of at least 1, IP options that fit, a destination that is not
// the unspecified address. What it answers is one outcome record, whatever the probe was.
#pragma once

#include "platform/icmp/icmpapi.h"

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <span>

namespace icmp {

enum class ProbeFamily
{
    IPv4,
    IPv6,
};

// One probe as the caller asked for it.
struct ProbeRequest
{
    ProbeFamily family = ProbeFamily::IPv4;
    IPAddr destination = 0; // IPv4, network byte order
    sockaddr_in6 destination6 {}; // IPv6, with the scope of a link-local address
    const sockaddr_in6 *source6 = nullptr; // IPv6: the local address to send from, or null
    const void *data = nullptr;
    uint16_t size = 0;
    // The caller's option record, or the defaults (TTL 128, nothing else) when it gave none.
    IP_OPTION_INFORMATION options {};
    uint32_t timeoutMs = 0;
};

// The node that answered, in the family of the request; zeros when none did.
struct ReplyAddress
{
    IPAddr ipv4 = 0;
    uint8_t ipv6[16] = {};
    uint32_t scopeId = 0; // of a link-local ipv6
};

struct ProbeOutcome
{
    uint32_t status = IP_REQ_TIMED_OUT;
    ReplyAddress from;
    uint64_t microseconds = 0; // the round trip, 0 when nothing answered
    int replyTtl = -1; // of the answer, -1 when unknown
    std::span<const uint8_t> data; // echoed data, valid until the channel's next call
    bool cancelled = false; // cancel() ended the wait; status is then IP_REQ_TIMED_OUT
};

// What one handle stands for. sendEcho and sendEcho6 run on one thread at a time; cancel may come from
// any thread meanwhile, and ends the call in progress or, when none is, the next one. Destroying the
// channel closes it.
class ProbeChannel
{
public:
    virtual ~ProbeChannel() = default;
    virtual ProbeOutcome sendEcho(const ProbeRequest &request) = 0;
    virtual ProbeOutcome sendEcho6(const ProbeRequest &request) = 0;
    virtual void cancel() = 0;
};

class ProbeBackend
{
public:
    virtual ~ProbeBackend() = default;
    // A channel of the family, or null with errno set when none can be had.
    virtual std::unique_ptr<ProbeChannel> open(ProbeFamily family) = 0;
    // Told of each request the front refused, with the status the refusal stands for (also where no
    // record could be written); a backend that keeps a log of requests writes these into it too.
    virtual void refused(const ProbeRequest &, uint32_t /*status*/) { }
};

// The module's one backend; each module that links the front defines it.
ProbeBackend &ModuleBackend();

} // namespace icmp
