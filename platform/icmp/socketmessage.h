// One message read from a probe's socket with recvmsg, and what its control messages say: the kernel's
// arrival stamp, the received TTL or hop limit, and for an entry of the error queue the extended error
// with the node that sent it.
#pragma once

// errqueue.h uses timespec without including its header.
#include <time.h>

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <span>

namespace icmp {

struct SocketMessage
{
    size_t length = 0; // the bytes of data read
    sockaddr_in6 from {}; // room for either family's address; an IPv4 one lies in it as a sockaddr_in
    int64_t kernelMicroseconds = 0; // SCM_TIMESTAMPNS, on the realtime clock; 0 for none
    int ttl = -1; // IP_TTL or IPV6_HOPLIMIT; -1 for none
    bool haveError = false; // IP_RECVERR or IPV6_RECVERR: error and offender are set
    sock_extended_err error {};
    sockaddr_in6 offender {}; // SO_EE_OFFENDER, laid out as from

    // Reads one message into buffer without waiting (MSG_DONTWAIT with flags); false when there is none.
    bool receive(int fd, std::span<uint8_t> buffer, int flags);

    // The IPv4 address of an AF_INET sockaddr laid out in address; 0 for another family.
    static uint32_t ipv4Of(const sockaddr_in6 &address);
};

} // namespace icmp
