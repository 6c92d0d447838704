// What the ICMP module asks of hopwarden-probe and what it gets back: one fixed-size record per message
// of a SOCK_SEQPACKET socket pair, in host byte order (both ends run on the same machine). Plain C++:
// the probe program links this file as it is.
#pragma once

#include "platform/icmp/icmpapi.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace probe {

constexpr uint32_t REQUEST_MAGIC = 0x31505748; // "HWP1"
constexpr uint32_t OUTCOME_MAGIC = 0x314f5748; // "HWO1"
constexpr uint32_t READY_MAGIC = 0x31525748; // "HWR1"

constexpr uint8_t FAMILY_IPV4 = 4;
constexpr uint8_t FAMILY_IPV6 = 6;
constexpr uint8_t PROTOCOL_ICMP_ECHO = 1; // the one protocol that needs the program's raw sockets

// The largest echo data that fits one datagram of each family (65535 less the IPv4 and ICMP headers;
// the IPv6 payload length less the ICMPv6 header). A larger request is what sendto() refuses with
// EMSGSIZE on a socket of the module's own, so it gets the same status.
constexpr uint16_t MAX_PAYLOAD_SIZE_IPV4 = 65535 - 20 - 8;
constexpr uint16_t MAX_PAYLOAD_SIZE_IPV6 = 65535 - 8;
// The longest wait a request may ask for; the program's own time-outs stay far below it.
constexpr uint32_t MAX_TIMEOUT_MS = 60000;

struct Request
{
    uint32_t magic = REQUEST_MAGIC;
    uint8_t family = FAMILY_IPV4;
    uint8_t protocol = PROTOCOL_ICMP_ECHO;
    uint8_t ttl = 128; // the hop limit for IPv6
    uint8_t tos = 0; // the traffic class for IPv6
    uint8_t flags = 0; // IP_FLAG_DF alone
    uint8_t reserved[3] = {};
    uint16_t payloadSize = 0;
    uint16_t reserved2 = 0;
    uint32_t timeoutMs = 0;
    uint32_t id = 0; // given back in the outcome
    uint8_t destination[16] = {}; // an IPv4 address in the first four bytes, network byte order
    uint32_t scopeId = 0; // the interface of a link-local IPv6 destination
};
static_assert(sizeof(Request) == 44);

struct Outcome
{
    uint32_t magic = OUTCOME_MAGIC;
    uint32_t id = 0;
    uint32_t status = IP_REQ_TIMED_OUT; // an IP status code
    uint8_t family = FAMILY_IPV4;
    uint8_t ttl = 0; // of the reply, 0 when unknown
    uint16_t reserved = 0;
    uint32_t roundTripMicroseconds = 0;
    uint8_t address[16] = {}; // the node that answered; all zero when none did
    uint32_t scopeId = 0;
};
static_assert(sizeof(Outcome) == 40);

// Sent once at start, when the sockets are open and the privileges gone: which families it can serve.
struct Ready
{
    uint32_t magic = READY_MAGIC;
    uint8_t ipv4 = 0;
    uint8_t ipv6 = 0;
    uint16_t reserved = 0;
};
static_assert(sizeof(Ready) == 8);

// Reads one request message into request; IP_SUCCESS when it may be sent, else the status it is
// refused with. request.id is filled whenever the message is a request's size, so that a refusal can
// name the request it answers.
//   IP_BAD_REQ          not a request of this format: its size, magic, protocol, family, flags, reserved
//                       bytes, an IPv4 address with more than four bytes or a scope, a time-out above
//                       MAX_TIMEOUT_MS
//   IP_BAD_OPTION       TTL 0
//   IP_PACKET_TOO_BIG   more data than one datagram of the family holds
//   IP_BAD_DESTINATION  0.0.0.0, ::, a broadcast or a multicast address
uint32_t readRequest(std::span<const uint8_t> message, Request &request);

// Whether destination (network byte order) is one no echo of ours is sent to.
bool refusedDestination4(const uint8_t (&destination)[16]);
bool refusedDestination6(const uint8_t (&destination)[16]);

} // namespace probe
