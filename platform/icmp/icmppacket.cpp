#include "platform/icmp/icmppacket.h"

#include <time.h>

#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <linux/icmpv6.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace icmp {

namespace {

constexpr int ANY_CODE = -1;

struct IcmpErrorStatus
{
    uint8_t type;
    int code;
    uint32_t status;
};

// First match wins, so each type's catch-all row comes after its specific codes.
constexpr IcmpErrorStatus icmpErrorStatuses[] = {
    { ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, IP_TTL_EXPIRED_TRANSIT },
    { ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, IP_TTL_EXPIRED_REASSEM },
    { ICMP_TIME_EXCEEDED, ANY_CODE, IP_TTL_EXPIRED_TRANSIT },
    { ICMP_DEST_UNREACH, ICMP_NET_UNREACH, IP_DEST_NET_UNREACHABLE },
    { ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, IP_DEST_HOST_UNREACHABLE },
    { ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, IP_DEST_PROT_UNREACHABLE },
    { ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, IP_DEST_PORT_UNREACHABLE },
    { ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, IP_PACKET_TOO_BIG },
    { ICMP_DEST_UNREACH, ICMP_SR_FAILED, IP_BAD_ROUTE },
    { ICMP_DEST_UNREACH, ANY_CODE, IP_DEST_HOST_UNREACHABLE }, // administratively prohibited among others
    { ICMP_SOURCE_QUENCH, ANY_CODE, IP_SOURCE_QUENCH },
    { ICMP_PARAMETERPROB, ANY_CODE, IP_PARAM_PROBLEM },
};

// The ICMPv6 errors, each to the status of the IPv4 error nearest to it.
constexpr IcmpErrorStatus icmp6ErrorStatuses[] = {
    { ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, IP_TTL_EXPIRED_TRANSIT },
    { ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME, IP_TTL_EXPIRED_REASSEM },
    { ICMPV6_TIME_EXCEED, ANY_CODE, IP_TTL_EXPIRED_TRANSIT },
    { ICMPV6_DEST_UNREACH, ICMPV6_NOROUTE, IP_DEST_NET_UNREACHABLE },
    { ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, IP_DEST_HOST_UNREACHABLE },
    { ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, IP_DEST_PORT_UNREACHABLE },
    // Administratively prohibited, beyond the scope of the source, failed policy, reject route: as
    // IPv4's administratively prohibited.
    { ICMPV6_DEST_UNREACH, ANY_CODE, IP_DEST_HOST_UNREACHABLE },
    { ICMPV6_PKT_TOOBIG, ANY_CODE, IP_PACKET_TOO_BIG },
    // An IPv6 node answers a next header it does not know with this, where IPv4 sends protocol unreachable.
    { ICMPV6_PARAMPROB, ICMPV6_UNK_NEXTHDR, IP_DEST_PROT_UNREACHABLE },
    { ICMPV6_PARAMPROB, ANY_CODE, IP_PARAM_PROBLEM },
};

struct SendErrorStatus
{
    int error;
    uint32_t status;
};

constexpr SendErrorStatus sendErrorStatuses[] = {
    { ENETUNREACH, IP_DEST_NET_UNREACHABLE },
    { EHOSTUNREACH, IP_DEST_HOST_UNREACHABLE },
    { EMSGSIZE, IP_PACKET_TOO_BIG },
};

uint16_t readBigEndian16(std::span<const uint8_t> bytes, size_t offset)
{
    return uint16_t(bytes[offset] << 8 | bytes[offset + 1]);
}

// Addresses stay in network byte order, as IPAddr keeps them.
IPAddr readAddress(std::span<const uint8_t> bytes, size_t offset)
{
    IPAddr address;
    std::memcpy(&address, bytes.data() + offset, sizeof address);
    return address;
}

// The IP header length of a datagram, or 0 when the bytes are no IPv4 datagram carrying ICMP.
size_t icmpDatagramHeaderLength(std::span<const uint8_t> datagram)
{
    if (datagram.size() < IP_HEADER_MIN_SIZE || datagram[0] >> 4 != 4 || datagram[9] != IPPROTO_ICMP)
        return 0;
    const size_t headerLength = size_t(datagram[0] & 0x0f) * 4;
    if (headerLength < IP_HEADER_MIN_SIZE || datagram.size() < headerLength + ICMP_HEADER_SIZE)
        return 0;
    return headerLength;
}

bool isOurEchoRequest(std::span<const uint8_t> message, const EchoRequestKey &key)
{
    return message.size() >= ICMP_HEADER_SIZE && message[0] == ICMP_ECHO
        && (!key.checkIdentifier || readBigEndian16(message, 4) == key.identifier)
        && readBigEndian16(message, 6) == key.sequence;
}

// An ICMP error quotes the IP header and the first bytes of the datagram that caused it.
bool quotesOurRequest(std::span<const uint8_t> quoted, const EchoRequestKey &key)
{
    const size_t headerLength = icmpDatagramHeaderLength(quoted);
    return headerLength != 0 && readAddress(quoted, 16) == key.destination
        && isOurEchoRequest(quoted.subspan(headerLength), key);
}

} // namespace

uint16_t internetChecksum(std::span<const uint8_t> bytes)
{
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2)
        sum += uint32_t(bytes[i] << 8 | bytes[i + 1]);
    if (i < bytes.size())
        sum += uint32_t(bytes[i] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

namespace {

// An echo request of either family without its checksum: type, identifier, sequence and data.
void buildEchoMessage(
    std::vector<uint8_t> &packet, uint8_t type, uint16_t identifier, uint16_t sequence, const void *data, uint16_t size)
{
    packet.assign(ICMP_HEADER_SIZE + size, 0);
    packet[0] = type;
    packet[4] = uint8_t(identifier >> 8);
    packet[5] = uint8_t(identifier);
    packet[6] = uint8_t(sequence >> 8);
    packet[7] = uint8_t(sequence);
    if (size)
        std::memcpy(packet.data() + ICMP_HEADER_SIZE, data, size);
}

} // namespace

void buildEchoRequest(
    std::vector<uint8_t> &packet, uint16_t identifier, uint16_t sequence, const void *data, uint16_t size)
{
    buildEchoMessage(packet, ICMP_ECHO, identifier, sequence, data, size);
    // A datagram socket fills in its own identifier and checksum; a raw one sends what it is given.
    const uint16_t checksum = internetChecksum(packet);
    packet[2] = uint8_t(checksum >> 8);
    packet[3] = uint8_t(checksum);
}

static uint32_t statusFromTable(std::span<const IcmpErrorStatus> table, uint8_t type, uint8_t code)
{
    for (const IcmpErrorStatus &row : table) {
        if (row.type == type && (row.code == ANY_CODE || row.code == code))
            return row.status;
    }
    return IP_SUCCESS;
}

uint32_t statusForIcmpError(uint8_t type, uint8_t code)
{
    return statusFromTable(icmpErrorStatuses, type, code);
}

uint32_t statusForIcmp6Error(uint8_t type, uint8_t code)
{
    return statusFromTable(icmp6ErrorStatuses, type, code);
}

uint32_t statusForSendError(int error)
{
    for (const SendErrorStatus &row : sendErrorStatuses) {
        if (row.error == error)
            return row.status;
    }
    return IP_GENERAL_FAILURE;
}

ReadPacket readRawDatagram(std::span<const uint8_t> datagram, const EchoRequestKey &key)
{
    ReadPacket packet;
    const size_t headerLength = icmpDatagramHeaderLength(datagram);
    if (headerLength == 0)
        return packet;
    const std::span<const uint8_t> message = datagram.subspan(headerLength);
    // The kernel hands raw sockets what arrived before its own ICMP code has checked anything.
    if (internetChecksum(message) != 0)
        return packet;

    const IPAddr source = readAddress(datagram, 12);
    const uint8_t type = message[0];
    if (type == ICMP_ECHOREPLY) {
        if (source != key.destination || readBigEndian16(message, 4) != key.identifier
            || readBigEndian16(message, 6) != key.sequence)
            return packet;
        packet.meaning = PacketMeaning::EchoReply;
        packet.data = message.subspan(ICMP_HEADER_SIZE);
    } else {
        const uint32_t status = statusForIcmpError(type, message[1]);
        if (status == IP_SUCCESS || !quotesOurRequest(message.subspan(ICMP_HEADER_SIZE), key))
            return packet;
        packet.meaning = PacketMeaning::Error;
        packet.status = status;
    }
    packet.source = source;
    packet.ttl = datagram[8];
    return packet;
}

ReadPacket readDatagramMessage(std::span<const uint8_t> message, IPAddr source, const EchoRequestKey &key)
{
    ReadPacket packet;
    if (message.size() < ICMP_HEADER_SIZE || message[0] != ICMP_ECHOREPLY || source != key.destination
        || readBigEndian16(message, 6) != key.sequence)
        return packet;
    if (key.checkIdentifier && readBigEndian16(message, 4) != key.identifier)
        return packet;
    packet.meaning = PacketMeaning::EchoReply;
    packet.source = source;
    packet.data = message.subspan(ICMP_HEADER_SIZE);
    return packet;
}

ReadPacket readQueuedError(const sock_extended_err &error, IPAddr offender, IPAddr quotedDestination,
    std::span<const uint8_t> quoted, const EchoRequestKey &key)
{
    ReadPacket packet;
    // Local errors (a send the kernel refused) were already reported by sendto().
    if (error.ee_origin != SO_EE_ORIGIN_ICMP)
        return packet;
    const uint32_t status = statusForIcmpError(error.ee_type, error.ee_code);
    if (status == IP_SUCCESS || quotedDestination != key.destination || !isOurEchoRequest(quoted, key))
        return packet;
    packet.meaning = PacketMeaning::Error;
    packet.status = status;
    packet.source = offender;
    return packet;
}

namespace {

bool isOurEcho6Request(std::span<const uint8_t> message, const EchoRequestKey &key)
{
    return message.size() >= ICMP_HEADER_SIZE && message[0] == ICMPV6_ECHO_REQUEST
        && (!key.checkIdentifier || readBigEndian16(message, 4) == key.identifier)
        && readBigEndian16(message, 6) == key.sequence;
}

// An ICMPv6 error quotes as much of the offending packet as fits: its IPv6 header, then (our requests
// carry no extension headers) the echo request.
bool quotesOurRequest6(std::span<const uint8_t> quoted, const EchoRequestKey &key)
{
    return quoted.size() >= IPV6_HEADER_SIZE + ICMP_HEADER_SIZE && quoted[0] >> 4 == 6 && quoted[6] == IPPROTO_ICMPV6
        && std::memcmp(quoted.data() + 24, key.destination6, 16) == 0
        && isOurEcho6Request(quoted.subspan(IPV6_HEADER_SIZE), key);
}

} // namespace

// The kernel computes an ICMPv6 checksum itself, over a pseudo-header only it knows, on either socket.
void buildEcho6Request(
    std::vector<uint8_t> &packet, uint16_t identifier, uint16_t sequence, const void *data, uint16_t size)
{
    buildEchoMessage(packet, ICMPV6_ECHO_REQUEST, identifier, sequence, data, size);
}

ReadPacket readIcmp6Message(std::span<const uint8_t> message, const uint8_t (&source)[16], const EchoRequestKey &key)
{
    ReadPacket packet;
    if (message.size() < ICMP_HEADER_SIZE)
        return packet;
    const uint8_t type = message[0];
    if (type == ICMPV6_ECHO_REPLY) {
        if (std::memcmp(source, key.destination6, 16) != 0
            || (key.checkIdentifier && readBigEndian16(message, 4) != key.identifier)
            || readBigEndian16(message, 6) != key.sequence)
            return packet;
        packet.meaning = PacketMeaning::EchoReply;
        packet.data = message.subspan(ICMP_HEADER_SIZE);
    } else {
        const uint32_t status = statusForIcmp6Error(type, message[1]);
        if (status == IP_SUCCESS || !quotesOurRequest6(message.subspan(ICMP_HEADER_SIZE), key))
            return packet;
        packet.meaning = PacketMeaning::Error;
        packet.status = status;
    }
    std::memcpy(packet.source6, source, 16);
    return packet;
}

ReadPacket readQueuedError6(const sock_extended_err &error, const uint8_t (&offender)[16],
    const uint8_t (&quotedDestination)[16], std::span<const uint8_t> quoted, const EchoRequestKey &key)
{
    ReadPacket packet;
    if (error.ee_origin != SO_EE_ORIGIN_ICMP6)
        return packet;
    const uint32_t status = statusForIcmp6Error(error.ee_type, error.ee_code);
    if (status == IP_SUCCESS || std::memcmp(quotedDestination, key.destination6, 16) != 0
        || !isOurEcho6Request(quoted, key))
        return packet;
    packet.meaning = PacketMeaning::Error;
    packet.status = status;
    std::memcpy(packet.source6, offender, 16);
    return packet;
}

} // namespace icmp
