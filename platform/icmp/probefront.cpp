// The entry points of an echo module: the caller's arguments checked, the handles looked up, the reply
// records written, in one way for every backend the module is built with.
#include "platform/icmp/icmpapi.h"
#include "platform/icmp/probebackend.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#define HOPWARDEN_ICMP_EXPORT __attribute__((visibility("default")))

namespace {

using icmp::ProbeChannel;
using icmp::ProbeFamily;
using icmp::ProbeOutcome;
using icmp::ProbeRequest;

constexpr uint8_t DEFAULT_TTL = 128;
constexpr uint8_t MAX_IP_OPTIONS_SIZE = 40;

struct OpenHandle
{
    // Shared so that a close racing a send on another thread (which callers must not do) still cannot
    // free the channel under the send.
    std::shared_ptr<ProbeChannel> channel;
    ProbeFamily family;
};

// Handles are numbers looked up here rather than pointers to the channel, so that a closed, doubled or
// made-up handle is refused instead of being followed.
struct HandleTable
{
    std::mutex lock;
    std::unordered_map<uintptr_t, OpenHandle> handles;
    uintptr_t lastHandle = 0;
};

HandleTable &handleTable()
{
    static HandleTable table;
    return table;
}

OpenHandle findHandle(void *handle)
{
    HandleTable &table = handleTable();
    const std::lock_guard guard(table.lock);
    const auto found = table.handles.find(reinterpret_cast<uintptr_t>(handle));
    return found == table.handles.end() ? OpenHandle { nullptr, ProbeFamily::IPv4 } : found->second;
}

void *createHandle(ProbeFamily family)
{
    try {
        std::unique_ptr<ProbeChannel> channel = icmp::ModuleBackend().open(family);
        if (!channel)
            return INVALID_HANDLE_VALUE;
        HandleTable &table = handleTable();
        const std::lock_guard guard(table.lock);
        // Handle values count up from 1 and are never reused, so neither null nor INVALID_HANDLE_VALUE
        // can come out.
        const uintptr_t handle = ++table.lastHandle;
        table.handles.emplace(handle, OpenHandle { std::move(channel), family });
        return reinterpret_cast<void *>(handle);
    } catch (...) {
        errno = ENOMEM;
        return INVALID_HANDLE_VALUE;
    }
}

uint32_t clampedMilliseconds(uint64_t microseconds)
{
    return uint32_t(std::min<uint64_t>(microseconds / 1000, UINT32_MAX));
}

// The records go in with memcpy: callers' reply areas need not be aligned for them. Echoed data follows
// the record, cut to the room the area leaves.
template<typename Record>
size_t copyData(const ProbeOutcome &outcome, uint8_t *area, uint32_t replySize)
{
    const size_t dataSize = std::min({ outcome.data.size(), size_t(replySize) - sizeof(Record), size_t(UINT16_MAX) });
    if (dataSize)
        std::memcpy(area + sizeof(Record), outcome.data.data(), dataSize);
    return dataSize;
}

void writeReply(const ProbeOutcome &outcome, void *replyBuffer, uint32_t replySize)
{
    uint8_t *const area = static_cast<uint8_t *>(replyBuffer);
    ICMP_ECHO_REPLY record {};
    record.DataSize = uint16_t(copyData<ICMP_ECHO_REPLY>(outcome, area, replySize));
    record.Address = outcome.from.ipv4;
    record.Status = outcome.status;
    record.RoundTripTime = clampedMilliseconds(outcome.microseconds);
    record.Data = area + sizeof(ICMP_ECHO_REPLY);
    record.Options.Ttl = outcome.replyTtl > 0 ? uint8_t(std::min(outcome.replyTtl, 255)) : 0;
    record.RoundTripMicroseconds = uint32_t(std::min<uint64_t>(outcome.microseconds, UINT32_MAX));
    std::memcpy(area, &record, sizeof record);
}

void writeReply6(const ProbeOutcome &outcome, void *replyBuffer, uint32_t replySize)
{
    uint8_t *const area = static_cast<uint8_t *>(replyBuffer);
    copyData<ICMPV6_ECHO_REPLY>(outcome, area, replySize);
    ICMPV6_ECHO_REPLY record {};
    std::memcpy(record.Address.sin6_addr, outcome.from.ipv6, sizeof record.Address.sin6_addr);
    record.Address.sin6_scope_id = outcome.from.scopeId;
    record.Status = outcome.status;
    record.RoundTripTime = clampedMilliseconds(outcome.microseconds);
    record.RoundTripMicroseconds = uint32_t(std::min<uint64_t>(outcome.microseconds, UINT32_MAX));
    std::memcpy(area, &record, sizeof record);
}

void writeOutcome(const ProbeRequest &request, const ProbeOutcome &outcome, void *replyBuffer, uint32_t replySize)
{
    if (request.family == ProbeFamily::IPv6)
        writeReply6(outcome, replyBuffer, replySize);
    else
        writeReply(outcome, replyBuffer, replySize);
}

bool unspecified(const ProbeRequest &request)
{
    if (request.family == ProbeFamily::IPv4)
        return request.destination == 0;
    static const uint8_t any[16] = {};
    return std::memcmp(&request.destination6.sin6_addr, any, sizeof any) == 0;
}

struct Refusal
{
    uint32_t status = IP_SUCCESS; // IP_SUCCESS: the request may go out
    int error = 0;
};

// The request's own mistakes, in the order they are looked for: a record with one of them never reaches
// a backend.
Refusal checkRequest(const ProbeRequest &request, bool destinationGiven)
{
    if (request.size && !request.data)
        return { IP_BAD_REQ, EINVAL };
    if (!destinationGiven)
        return { IP_BAD_REQ, EINVAL };
    // Linux would take 0.0.0.0 (and ::) for this host and answer from loopback, a reply no request
    // could match.
    if (unspecified(request))
        return { IP_BAD_DESTINATION, EINVAL };
    const IP_OPTION_INFORMATION &options = request.options;
    if (options.Ttl == 0)
        return { IP_BAD_OPTION, EINVAL };
    if (options.OptionsSize > MAX_IP_OPTIONS_SIZE)
        return { IP_OPTION_TOO_BIG, EINVAL };
    // IPv6 has no IP options of the IPv4 kind.
    if (options.OptionsSize && request.family == ProbeFamily::IPv6)
        return { IP_BAD_OPTION, EINVAL };
    if (options.OptionsSize && !options.OptionsData)
        return { IP_BAD_REQ, EINVAL };
    return {};
}

// A refused call returns 0 with errno set; the record holds the status where the area has room for it.
uint32_t refuse(const ProbeRequest &request, Refusal refusal, void *replyBuffer, uint32_t replySize)
{
    icmp::ModuleBackend().refused(request, refusal.status);
    if (replyBuffer) {
        ProbeOutcome outcome;
        outcome.status = refusal.status;
        writeOutcome(request, outcome, replyBuffer, replySize);
    }
    errno = refusal.error;
    return 0;
}

// Statuses that come with one reply: an echo reply, and the router's answer that the TTL ran out.
uint32_t repliesOf(uint32_t status)
{
    return status == IP_SUCCESS || status == IP_TTL_EXPIRED_TRANSIT ? 1 : 0;
}

uint32_t send(void *icmpHandle, ProbeRequest &request, bool destinationGiven, void *replyBuffer, uint32_t replySize)
{
    const size_t recordSize = request.family == ProbeFamily::IPv6 ? sizeof(ICMPV6_ECHO_REPLY) : sizeof(ICMP_ECHO_REPLY);
    // No status can be given back through an area that cannot hold the record.
    if (!replyBuffer)
        return refuse(request, { IP_BAD_REQ, EINVAL }, nullptr, 0);
    if (replySize < recordSize)
        return refuse(request, { IP_BUF_TOO_SMALL, ERANGE }, nullptr, 0);
    try {
        const OpenHandle handle = findHandle(icmpHandle);
        if (!handle.channel)
            return refuse(request, { IP_BAD_REQ, EBADF }, replyBuffer, replySize);
        // Each family's handle refuses the other family's call.
        if (handle.family != request.family)
            return refuse(request, { IP_BAD_REQ, EINVAL }, replyBuffer, replySize);
        if (const Refusal refusal = checkRequest(request, destinationGiven); refusal.status != IP_SUCCESS)
            return refuse(request, refusal, replyBuffer, replySize);
        const ProbeOutcome outcome = request.family == ProbeFamily::IPv6 ? handle.channel->sendEcho6(request)
                                                                         : handle.channel->sendEcho(request);
        writeOutcome(request, outcome, replyBuffer, replySize);
        if (outcome.cancelled)
            errno = ECANCELED;
        return repliesOf(outcome.status);
    } catch (...) {
        ProbeOutcome outcome;
        outcome.status = IP_NO_RESOURCES;
        writeOutcome(request, outcome, replyBuffer, replySize);
        errno = ENOMEM;
        return 0;
    }
}

IP_OPTION_INFORMATION optionsOrDefaults(const IP_OPTION_INFORMATION *options)
{
    if (options)
        return *options;
    IP_OPTION_INFORMATION defaults {};
    defaults.Ttl = DEFAULT_TTL;
    return defaults;
}

} // namespace

extern "C" {

HOPWARDEN_ICMP_EXPORT void *IcmpCreateFile(void)
{
    return createHandle(ProbeFamily::IPv4);
}

HOPWARDEN_ICMP_EXPORT void *Icmp6CreateFile(void)
{
    return createHandle(ProbeFamily::IPv6);
}

HOPWARDEN_ICMP_EXPORT int IcmpCloseHandle(void *icmpHandle)
{
    std::shared_ptr<ProbeChannel> channel;
    {
        HandleTable &table = handleTable();
        const std::lock_guard guard(table.lock);
        const auto found = table.handles.find(reinterpret_cast<uintptr_t>(icmpHandle));
        if (found == table.handles.end()) {
            errno = EBADF;
            return 0;
        }
        channel = std::move(found->second.channel);
        table.handles.erase(found);
    }
    // The channel closes here, outside the lock, unless a send still holds it.
    return 1;
}

HOPWARDEN_ICMP_EXPORT uint32_t IcmpSendEcho(void *icmpHandle, IPAddr destinationAddress, void *requestData,
    uint16_t requestSize, PIP_OPTION_INFORMATION requestOptions, void *replyBuffer, uint32_t replySize,
    uint32_t timeout)
{
    ProbeRequest request;
    request.family = ProbeFamily::IPv4;
    request.destination = destinationAddress;
    request.data = requestData;
    request.size = requestSize;
    request.options = optionsOrDefaults(requestOptions);
    request.timeoutMs = timeout;
    return send(icmpHandle, request, true, replyBuffer, replySize);
}

HOPWARDEN_ICMP_EXPORT uint32_t Icmp6SendEcho2(void *icmpHandle, const sockaddr_in6 *sourceAddress,
    const sockaddr_in6 *destinationAddress, void *requestData, uint16_t requestSize,
    PIP_OPTION_INFORMATION requestOptions, void *replyBuffer, uint32_t replySize, uint32_t timeout)
{
    ProbeRequest request;
    request.family = ProbeFamily::IPv6;
    if (destinationAddress)
        request.destination6 = *destinationAddress;
    request.destination6.sin6_family = AF_INET6;
    request.source6 = sourceAddress;
    request.data = requestData;
    request.size = requestSize;
    request.options = optionsOrDefaults(requestOptions);
    request.timeoutMs = timeout;
    return send(icmpHandle, request, destinationAddress != nullptr, replyBuffer, replySize);
}

HOPWARDEN_ICMP_EXPORT int IcmpCancelEcho(void *icmpHandle)
{
    const OpenHandle handle = findHandle(icmpHandle);
    if (!handle.channel) {
        errno = EBADF;
        return 0;
    }
    handle.channel->cancel();
    return 1;
}

} // extern "C"
