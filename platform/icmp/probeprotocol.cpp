/*
 * Vets one raw message before it counts as a request, and the first check that fails decides the
 * status. Size comes first, then the fixed fields, and only then TTL, payload size and
 * destination, so the later checks can rely on a known family.
 */
#include "platform/icmp/probeprotocol.h"

#include <algorithm>
#include <cstring>

namespace probe {

namespace {

bool allZero(std::span<const uint8_t> bytes)
{
    return std::ranges::all_of(bytes, [](uint8_t byte) { return byte == 0; });
}

// The fields that make a message a request of this format at all.
bool wellFormed(const Request &request)
{
    if (request.magic != REQUEST_MAGIC || request.protocol != PROTOCOL_ICMP_ECHO)
        return false;
    if (request.family != FAMILY_IPV4 && request.family != FAMILY_IPV6)
        return false;
    if ((request.flags & ~IP_FLAG_DF) || !allZero(request.reserved) || request.reserved2)
        return false;
    if (request.family == FAMILY_IPV4 && (request.scopeId || !allZero(std::span(request.destination).subspan(4))))
        return false;
    return request.timeoutMs <= MAX_TIMEOUT_MS;
}

} // namespace

bool refusedDestination4(const uint8_t (&destination)[16])
{
    const uint8_t first = destination[0];
    const bool unspecified = allZero(std::span(destination, 4));
    const bool multicast = (first & 0xf0) == 0xe0; // 224.0.0.0/4
    const bool limitedBroadcast = std::ranges::all_of(std::span(destination, 4), [](uint8_t b) { return b == 0xff; });
    return unspecified || multicast || limitedBroadcast;
}

bool refusedDestination6(const uint8_t (&destination)[16])
{
    // IPv6 has no broadcast; its multicast (ff00::/8) takes that part, all nodes of a link among them.
    return allZero(destination) || destination[0] == 0xff;
}

uint32_t readRequest(std::span<const uint8_t> message, Request &request)
{
    request = Request {};
    // A default Request carries the valid magic, so it is cleared here: after a message of the
    // wrong size the record cannot pass for a request.
    request.magic = 0;
    if (message.size() != sizeof(Request))
        return IP_BAD_REQ;
    // Copied before the field checks so that the id survives a refusal.
    std::memcpy(&request, message.data(), sizeof request);
    if (!wellFormed(request))
        return IP_BAD_REQ;
    if (request.ttl == 0)
        return IP_BAD_OPTION;
    const bool ipv6 = request.family == FAMILY_IPV6;
    // With 65510 bytes, IPv4 is refused (limit 65507) but IPv6 passes (limit 65527).
    if (request.payloadSize > (ipv6 ? MAX_PAYLOAD_SIZE_IPV6 : MAX_PAYLOAD_SIZE_IPV4))
        return IP_PACKET_TOO_BIG;
    if (ipv6 ? refusedDestination6(request.destination) : refusedDestination4(request.destination))
        return IP_BAD_DESTINATION;
    return IP_SUCCESS;
}

} // namespace probe
