/* The ICMP echo service: records and the entry points of the echo module.
 *
 * Usable from C and C++. The records have this platform's natural alignment; sizes such as that of
 * a reply area follow from sizeof here. IPv4 addresses are in network byte order; IPv6 addresses are a
 * struct sockaddr_in6 on the way in and an IPV6_ADDRESS_EX on the way out.
 */
#ifndef HOPWARDEN_ICMPAPI_H
#define HOPWARDEN_ICMPAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t IPAddr;

typedef struct ip_option_information
{
    uint8_t Ttl;
    uint8_t Tos;
    uint8_t Flags; /* IP_FLAG_DF: do not fragment */
    uint8_t OptionsSize; /* bytes at OptionsData, at most 40 */
    uint8_t *OptionsData;
} IP_OPTION_INFORMATION, *PIP_OPTION_INFORMATION;

typedef struct icmp_echo_reply
{
    IPAddr Address; /* the node that answered */
    uint32_t Status; /* IP status code, below */
    uint32_t RoundTripTime; /* milliseconds */
    uint16_t DataSize; /* bytes of echoed data at Data */
    uint16_t Reserved;
    void *Data; /* points into the reply area, after the reply records */
    IP_OPTION_INFORMATION Options;
    /* An addition of this module: the same round trip in microseconds, from the kernel's receive
     * timestamp where the socket gives one; 0 when nothing answered. */
    uint32_t RoundTripMicroseconds;
} ICMP_ECHO_REPLY, *PICMP_ECHO_REPLY;

/* An IPv6 address as a reply gives it: the fields of a sockaddr_in6 after its family, the address as
 * eight 16-bit groups in network byte order. */
typedef struct ipv6_address_ex
{
    uint16_t sin6_port;
    uint32_t sin6_flowinfo;
    uint16_t sin6_addr[8];
    uint32_t sin6_scope_id; /* the interface of a link-local address */
} IPV6_ADDRESS_EX, *PIPV6_ADDRESS_EX;

typedef struct icmpv6_echo_reply
{
    IPV6_ADDRESS_EX Address; /* the node that answered */
    uint32_t Status; /* IP status code, below */
    uint32_t RoundTripTime; /* milliseconds */
    uint32_t RoundTripMicroseconds; /* as in ICMP_ECHO_REPLY */
} ICMPV6_ECHO_REPLY, *PICMPV6_ECHO_REPLY;

#define IP_FLAG_DF 0x02

/* IP status codes. */
#define IP_SUCCESS 0
#define IP_STATUS_BASE 11000
#define IP_BUF_TOO_SMALL 11001
#define IP_DEST_NET_UNREACHABLE 11002
#define IP_DEST_HOST_UNREACHABLE 11003
#define IP_DEST_PROT_UNREACHABLE 11004
#define IP_DEST_PORT_UNREACHABLE 11005
#define IP_NO_RESOURCES 11006
#define IP_BAD_OPTION 11007
#define IP_HW_ERROR 11008
#define IP_PACKET_TOO_BIG 11009
#define IP_REQ_TIMED_OUT 11010
#define IP_BAD_REQ 11011
#define IP_BAD_ROUTE 11012
#define IP_TTL_EXPIRED_TRANSIT 11013
#define IP_TTL_EXPIRED_REASSEM 11014
#define IP_PARAM_PROBLEM 11015
#define IP_SOURCE_QUENCH 11016
#define IP_OPTION_TOO_BIG 11017
#define IP_BAD_DESTINATION 11018
#define IP_GENERAL_FAILURE 11050

#define INVALID_HANDLE_VALUE ((void *)(intptr_t)-1)

/* Opens a handle (one ICMP socket); INVALID_HANDLE_VALUE when no ICMP socket can be had, errno then
 * telling why (EPERM: neither ping_group_range nor CAP_NET_RAW allows one). A handle may be used by one
 * thread at a time; different handles work on different threads at once. */
void *IcmpCreateFile(void);

/* Releases a handle; nonzero on success, 0 with errno EBADF for a handle that is not open. */
int IcmpCloseHandle(void *icmpHandle);

/* Sends one echo request and waits up to timeout milliseconds for its outcome. Returns the number
 * of replies in replyBuffer (1 for an echo reply or for "TTL expired in transit", else 0). The first
 * ICMP_ECHO_REPLY in replyBuffer holds the outcome's Status also when 0 is returned, provided that
 * replySize leaves room for it.
 *
 * Echoed data follows the record, cut to what replySize leaves room for. A null requestOptions sends
 * with TTL 128, TOS 0, fragmentation allowed and no IP options. Refused before anything is sent, the
 * same way by every module: a null replyBuffer (errno EINVAL) or a replySize below sizeof(ICMP_ECHO_REPLY)
 * (errno ERANGE), where nothing is written; a handle that is not open (IP_BAD_REQ, errno EBADF); null
 * requestData with a nonzero requestSize (IP_BAD_REQ, errno EINVAL); destination 0.0.0.0
 * (IP_BAD_DESTINATION), Ttl 0 (IP_BAD_OPTION), OptionsSize above 40 (IP_OPTION_TOO_BIG), OptionsSize
 * without OptionsData (IP_BAD_REQ), each with errno EINVAL. Options the kernel rejects give
 * IP_BAD_OPTION. */
uint32_t IcmpSendEcho(void *icmpHandle, IPAddr destinationAddress, void *requestData, uint16_t requestSize,
    PIP_OPTION_INFORMATION requestOptions, void *replyBuffer, uint32_t replySize, uint32_t timeout);

/* ICMPv6: the same service over an ICMPv6 socket, under the same rules (a datagram socket where
 * net.ipv4.ping_group_range allows one, else a raw one). IcmpCloseHandle and
 * IcmpCancelEcho take its handles too; IcmpSendEcho refuses them (IP_BAD_REQ, errno EINVAL), as
 * Icmp6SendEcho2 refuses IPv4 handles. */
void *Icmp6CreateFile(void);

struct sockaddr_in6;

/* As IcmpSendEcho, to destinationAddress (sin6_scope_id names the interface of a link-local address).
 * sourceAddress is null, or the local address to send from (its sin6_addr; :: leaves the choice to the
 * system). The reply area starts with an ICMPV6_ECHO_REPLY, echoed data after it. requestOptions: Ttl is
 * the hop limit, Tos the traffic class, IP_FLAG_DF forbids this host to fragment; IPv6 has no IP options
 * (IP_BAD_OPTION). The ICMPv6 errors give the status of the IPv4 error nearest to them: time exceeded
 * IP_TTL_EXPIRED_TRANSIT (one reply, as for IPv4), packet too big IP_PACKET_TOO_BIG, no route
 * IP_DEST_NET_UNREACHABLE, the other unreachable codes as for IPv4, parameter problem IP_PARAM_PROBLEM.
 * Destination :: gives IP_BAD_DESTINATION. */
uint32_t Icmp6SendEcho2(void *icmpHandle, const struct sockaddr_in6 *sourceAddress,
    const struct sockaddr_in6 *destinationAddress, void *requestData, uint16_t requestSize,
    PIP_OPTION_INFORMATION requestOptions, void *replyBuffer, uint32_t replySize, uint32_t timeout);

/* Makes the IcmpSendEcho call in progress on the handle return at once, or, when none is, the next one
 * that starts: unlike the other functions it may be called from any thread while another uses the
 * handle. The cancelled call reports IP_REQ_TIMED_OUT, returns 0 and sets errno to ECANCELED; a request
 * it had sent may still be answered, and that answer is never taken for another request's. Each cancel
 * ends one call at most. Nonzero on success, 0 with errno EBADF for a handle that is not open. An
 * addition of this module: a program that only knows the three functions above never calls it. */
int IcmpCancelEcho(void *icmpHandle);

typedef void *(*IcmpCreateFileFunction)(void);
typedef int (*IcmpCloseHandleFunction)(void *);
typedef uint32_t (*IcmpSendEchoFunction)(
    void *, IPAddr, void *, uint16_t, PIP_OPTION_INFORMATION, void *, uint32_t, uint32_t);
typedef int (*IcmpCancelEchoFunction)(void *);
typedef uint32_t (*Icmp6SendEcho2Function)(void *, const struct sockaddr_in6 *, const struct sockaddr_in6 *, void *,
    uint16_t, PIP_OPTION_INFORMATION, void *, uint32_t, uint32_t);

#ifdef __cplusplus
}
#endif

#endif
