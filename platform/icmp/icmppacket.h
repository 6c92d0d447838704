// Echo requests as they go out, and what comes back read against the request being waited for.
// Pure byte work: nothing here touches a socket.
#pragma once

#include "platform/icmp/icmpapi.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct sock_extended_err;

namespace icmp {

constexpr size_t ICMP_HEADER_SIZE = 8;
constexpr size_t IP_HEADER_MIN_SIZE = 20;
constexpr size_t IPV6_HEADER_SIZE = 40;

// The request an incoming packet must belong to. Datagram sockets get their identifier from the
// kernel, which also delivers only replies that carry it, so there the identifier is not compared.
struct EchoRequestKey
{
    IPAddr destination = 0;
    uint16_t identifier = 0;
    uint16_t sequence = 0;
    bool checkIdentifier = false;
    uint8_t destination6[16] = {}; // of an ICMPv6 request, in place of destination
};

enum class PacketMeaning
{
    Unrelated,
    EchoReply,
    Error
};

struct ReadPacket
{
    PacketMeaning meaning = PacketMeaning::Unrelated;
    IPAddr source = 0; // the node that answered or reported the error
    uint32_t status = IP_SUCCESS;
    int ttl = -1; // of the packet that came back, -1 when unknown
    std::span<const uint8_t> data; // echoed data of an echo reply, inside the buffer that was read
    uint8_t source6[16] = {}; // of an ICMPv6 answer, in place of source
    uint32_t scopeId = 0; // of source6, for a link-local node
};

uint16_t internetChecksum(std::span<const uint8_t> bytes);

// Replaces packet with an echo request header followed by size bytes of data.
void buildEchoRequest(
    std::vector<uint8_t> &packet, uint16_t identifier, uint16_t sequence, const void *data, uint16_t size);

// The IP status an ICMP error of this type and code stands for; IP_SUCCESS for types that are no error.
uint32_t statusForIcmpError(uint8_t type, uint8_t code);

// The IP status for an errno of sendto().
uint32_t statusForSendError(int error);

// A whole IP datagram as a raw ICMP socket reads it.
ReadPacket readRawDatagram(std::span<const uint8_t> datagram, const EchoRequestKey &key);

// An ICMP message (no IP header) as a datagram ICMP socket reads it, from source.
ReadPacket readDatagramMessage(std::span<const uint8_t> message, IPAddr source, const EchoRequestKey &key);

// An entry of a datagram socket's error queue: the extended error, the address of the node that sent
// it (0 when not given), the destination of the request it quotes, and the quoted ICMP message.
ReadPacket readQueuedError(const sock_extended_err &error, IPAddr offender, IPAddr quotedDestination,
    std::span<const uint8_t> quoted, const EchoRequestKey &key);

// ICMPv6. The kernel computes an ICMPv6 checksum itself, over the pseudo-header that only it knows,
// on datagram and raw sockets alike, and hands neither kind a message whose checksum is wrong.

// Replaces packet with an ICMPv6 echo request header followed by size bytes of data.
void buildEcho6Request(
    std::vector<uint8_t> &packet, uint16_t identifier, uint16_t sequence, const void *data, uint16_t size);

// The IP status an ICMPv6 error of this type and code stands for; IP_SUCCESS for types that are no error.
uint32_t statusForIcmp6Error(uint8_t type, uint8_t code);

// An ICMPv6 message (both kinds of socket read it without the IPv6 header) from source: an echo reply,
// or, on a raw socket, an error quoting our request.
ReadPacket readIcmp6Message(std::span<const uint8_t> message, const uint8_t (&source)[16], const EchoRequestKey &key);

// An entry of an ICMPv6 datagram socket's error queue, as readQueuedError for IPv4.
ReadPacket readQueuedError6(const sock_extended_err &error, const uint8_t (&offender)[16],
    const uint8_t (&quotedDestination)[16], std::span<const uint8_t> quoted, const EchoRequestKey &key);

} // namespace icmp
