// The entry points of the echo module. Everything else in the library is hidden.
#include "platform/icmp/icmpapi.h"

#include "platform/icmp/echosocket.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

// The attribute exempts an entry point from the hidden default; without it a caller could neither
// link to the function nor look it up by name at run time.
#define HOPWARDEN_ICMP_EXPORT __attribute__((visibility("default")))

namespace {

// Handles are numbers looked up here rather than pointers to the socket, so that a closed, doubled or
// made-up handle is refused instead of being followed. The socket is shared so that a close racing a
// send on another thread (which callers must not do) still cannot free it under the send.
struct HandleTable
{
    // Guards both the map and lastHandle. It is held for a lookup, an insertion or a removal but
    // not during an exchange, so a long wait on one handle does not block calls on another.
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<icmp::EchoSocket>> sockets;
    uintptr_t lastHandle = 0;
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe, so the table exists even for a call made while other globals are still being
// initialised.
HandleTable &handleTable()
{
    static HandleTable table;
    return table;
}

// The shared pointer is copied while the lock is held, and the caller's copy keeps the socket
// alive after the lock is gone. An unknown handle gives null.
std::shared_ptr<icmp::EchoSocket> findSocket(void *handle)
{
    HandleTable &table = handleTable();
    const std::lock_guard guard(table.lock);
    const auto found = table.sockets.find(reinterpret_cast<uintptr_t>(handle));
    return found == table.sockets.end() ? nullptr : found->second;
}

// The record goes in with memcpy: callers' reply areas need not be aligned for it.
void writeReply(const icmp::EchoOutcome &outcome, void *replyBuffer, uint32_t replySize)
{
    uint8_t *const area = static_cast<uint8_t *>(replyBuffer);
    uint8_t *const dataArea = area + sizeof(ICMP_ECHO_REPLY);
    // The subtraction is unsigned, so replySize must be at least the record's size; the entry
    // points check this first. Data that does not fit is cut: 100 bytes with room for 32 after the
    // record gives 32.
    const size_t dataSize
        = std::min({ outcome.data.size(), size_t(replySize) - sizeof(ICMP_ECHO_REPLY), size_t(UINT16_MAX) });
    if (dataSize)
        std::memcpy(dataArea, outcome.data.data(), dataSize);

    // Fields not set below reach the caller as zero. Data points into the caller's own area, so it
    // stops being valid when that area is freed or moved.
    ICMP_ECHO_REPLY record {};
    record.Address = outcome.address;
    record.Status = outcome.status;
    // Whole milliseconds, rounded down: 1999 microseconds become 1, and anything under 1000
    // becomes 0.
    record.RoundTripTime = uint32_t(std::min<uint64_t>(outcome.roundTripMicroseconds / 1000, UINT32_MAX));
    record.DataSize = uint16_t(dataSize);
    record.Data = dataArea;
    // A negative TTL would wrap in the cast, -1 turning into 255, so anything not above zero is
    // given as 0.
    record.Options.Ttl = outcome.ttl > 0 ? uint8_t(outcome.ttl) : 0;
    std::memcpy(area, &record, sizeof record);
}

void writeStatus(uint32_t status, void *replyBuffer, uint32_t replySize)
{
    icmp::EchoOutcome outcome;
    outcome.status = status;
    writeReply(outcome, replyBuffer, replySize);
}

// Unlike the IPv4 record, this one is given neither a data size nor a data pointer: the data
// simply starts right behind the record. The same minimum for replySize applies.
void writeReply6(const icmp::EchoOutcome &outcome, void *replyBuffer, uint32_t replySize)
{
    uint8_t *const area = static_cast<uint8_t *>(replyBuffer);
    uint8_t *const dataArea = area + sizeof(ICMPV6_ECHO_REPLY);
    const size_t dataSize
        = std::min({ outcome.data.size(), size_t(replySize) - sizeof(ICMPV6_ECHO_REPLY), size_t(UINT16_MAX) });
    if (dataSize)
        std::memcpy(dataArea, outcome.data.data(), dataSize);

    ICMPV6_ECHO_REPLY record {};
    std::memcpy(record.Address.sin6_addr, outcome.address6, sizeof record.Address.sin6_addr);
    record.Address.sin6_scope_id = outcome.scopeId;
    record.Status = outcome.status;
    record.RoundTripTime = uint32_t(std::min<uint64_t>(outcome.roundTripMicroseconds / 1000, UINT32_MAX));
    std::memcpy(area, &record, sizeof record);
}

void writeStatus6(uint32_t status, void *replyBuffer, uint32_t replySize)
{
    icmp::EchoOutcome outcome;
    outcome.status = status;
    writeReply6(outcome, replyBuffer, replySize);
}

void *createHandle(bool ipv6)
{
    try {
        // Opened before the table is locked, so the system calls hold up no other handle. Until
        // the table takes it over, the unique pointer closes the socket on every early way out.
        std::unique_ptr<icmp::EchoSocket> socket = icmp::EchoSocket::open(ipv6);
        if (!socket || !socket->enableCancel())
            return INVALID_HANDLE_VALUE;
        HandleTable &table = handleTable();
        const std::lock_guard guard(table.lock);
        // Handle values count up from 1 and are never reused, so neither null nor INVALID_HANDLE_VALUE
        // can come out.
        const uintptr_t handle = ++table.lastHandle;
        table.sockets.emplace(handle, std::move(socket));
        return reinterpret_cast<void *>(handle);
    } catch (...) {
        // No exception may leave through the C entry points, so a failed allocation becomes an
        // errno value here.
        errno = ENOMEM;
        return INVALID_HANDLE_VALUE;
    }
}

} // namespace

extern "C" {

HOPWARDEN_ICMP_EXPORT void *IcmpCreateFile(void)
{
    return createHandle(false);
}

HOPWARDEN_ICMP_EXPORT void *Icmp6CreateFile(void)
{
    return createHandle(true);
}

// Returns 1 when the handle was open. A second close of the same handle finds no entry and gives 0
// with EBADF.
HOPWARDEN_ICMP_EXPORT int IcmpCloseHandle(void *icmpHandle)
{
    std::shared_ptr<icmp::EchoSocket> socket;
    {
        HandleTable &table = handleTable();
        const std::lock_guard guard(table.lock);
        const auto found = table.sockets.find(reinterpret_cast<uintptr_t>(icmpHandle));
        if (found == table.sockets.end()) {
            errno = EBADF;
            return 0;
        }
        // Moved out before the erase, which would otherwise destroy the socket while the table is
        // locked.
        socket = std::move(found->second);
        table.sockets.erase(found);
    }
    // The socket closes here, outside the lock, unless a send still holds it.
    return 1;
}

HOPWARDEN_ICMP_EXPORT uint32_t IcmpSendEcho(void *icmpHandle, IPAddr destinationAddress, void *requestData,
    uint16_t requestSize, PIP_OPTION_INFORMATION requestOptions, void *replyBuffer, uint32_t replySize,
    uint32_t timeout)
{
    // No status can be given back through an area that cannot hold the record.
    if (!replyBuffer) {
        errno = EINVAL;
        return 0;
    }
    if (replySize < sizeof(ICMP_ECHO_REPLY)) {
        errno = ERANGE;
        return 0;
    }
    try {
        const std::shared_ptr<icmp::EchoSocket> socket = findSocket(icmpHandle);
        if (!socket) {
            writeStatus(IP_BAD_REQ, replyBuffer, replySize);
            errno = EBADF;
            return 0;
        }
        // A null data pointer is accepted when the size is 0, which sends an empty request. An
        // IPv6 handle is refused because this record holds only an IPv4 address.
        if ((!requestData && requestSize) || socket->isIPv6()) {
            writeStatus(IP_BAD_REQ, replyBuffer, replySize);
            errno = EINVAL;
            return 0;
        }
        const icmp::EchoOutcome outcome
            = socket->exchange(destinationAddress, requestData, requestSize, requestOptions, timeout);
        writeReply(outcome, replyBuffer, replySize);
        // Set after the reply is written, so that nothing in between can overwrite it.
        if (outcome.cancelled)
            errno = ECANCELED;
        // The result counts replies. A router's "TTL expired" counts as one, since it names a hop
        // on the route; for any other failure the result is 0 and the record's status gives the
        // reason.
        return outcome.status == IP_SUCCESS || outcome.status == IP_TTL_EXPIRED_TRANSIT ? 1 : 0;
    } catch (...) {
        writeStatus(IP_NO_RESOURCES, replyBuffer, replySize);
        errno = ENOMEM;
        return 0;
    }
}

HOPWARDEN_ICMP_EXPORT uint32_t Icmp6SendEcho2(void *icmpHandle, const sockaddr_in6 *sourceAddress,
    const sockaddr_in6 *destinationAddress, void *requestData, uint16_t requestSize,
    PIP_OPTION_INFORMATION requestOptions, void *replyBuffer, uint32_t replySize, uint32_t timeout)
{
    if (!replyBuffer) {
        errno = EINVAL;
        return 0;
    }
    // The IPv6 record's own size is the minimum here, and writeReply6 relies on it in its
    // subtraction.
    if (replySize < sizeof(ICMPV6_ECHO_REPLY)) {
        errno = ERANGE;
        return 0;
    }
    try {
        const std::shared_ptr<icmp::EchoSocket> socket = findSocket(icmpHandle);
        if (!socket) {
            writeStatus6(IP_BAD_REQ, replyBuffer, replySize);
            errno = EBADF;
            return 0;
        }
        // The destination comes as a pointer, so it must be checked before exchange6 dereferences
        // it.
        if ((!requestData && requestSize) || !destinationAddress || !socket->isIPv6()) {
            writeStatus6(IP_BAD_REQ, replyBuffer, replySize);
            errno = EINVAL;
            return 0;
        }
        // Binding fixes the source for the socket's life; only a source other than "any" asks for it.
        if (sourceAddress && !icmp::unspecified(sourceAddress->sin6_addr) && !socket->bindSource(*sourceAddress)) {
            writeStatus6(IP_BAD_REQ, replyBuffer, replySize);
            return 0;
        }
        const icmp::EchoOutcome outcome
            = socket->exchange6(*destinationAddress, requestData, requestSize, requestOptions, timeout);
        writeReply6(outcome, replyBuffer, replySize);
        if (outcome.cancelled)
            errno = ECANCELED;
        return outcome.status == IP_SUCCESS || outcome.status == IP_TTL_EXPIRED_TRANSIT ? 1 : 0;
    } catch (...) {
        writeStatus6(IP_NO_RESOURCES, replyBuffer, replySize);
        errno = ENOMEM;
        return 0;
    }
}

// Gives the precision that the reply record loses in rounding. Values above UINT32_MAX, about 71
// minutes, are held at that limit, and an unknown handle gives 0.
HOPWARDEN_ICMP_EXPORT uint32_t IcmpGetRoundTripMicroseconds(void *icmpHandle)
{
    const std::shared_ptr<icmp::EchoSocket> socket = findSocket(icmpHandle);
    return socket ? uint32_t(std::min<uint64_t>(socket->lastRoundTripMicroseconds(), UINT32_MAX)) : 0;
}

// Can be called while another thread waits in a send, because the send does not hold the table's
// lock. A result of 1 means that the handle was found and the cancel passed on, not that a send
// was waiting.
HOPWARDEN_ICMP_EXPORT int IcmpCancelEcho(void *icmpHandle)
{
    const std::shared_ptr<icmp::EchoSocket> socket = findSocket(icmpHandle);
    if (!socket) {
        errno = EBADF;
        return 0;
    }
    socket->cancel();
    return 1;
}

} // extern "C"
