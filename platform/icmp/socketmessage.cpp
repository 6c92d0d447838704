/*
 * Takes one message off a socket and sorts its control messages into the object's fields. A single
 * recvmsg call fills the caller's buffer, the sender's address and a local control buffer, which
 * is then walked header by header. A field whose control message did not come keeps its default.
 */
#include "platform/icmp/socketmessage.h"

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstring>

namespace icmp {

bool SocketMessage::receive(int fd, std::span<uint8_t> buffer, int flags)
{
    *this = SocketMessage {};
    // The CMSG macros read cmsghdr structures in place, so the bytes need that type's alignment.
    alignas(cmsghdr) uint8_t control[512];
    iovec data { buffer.data(), buffer.size() };
    msghdr message {};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // EAGAIN ends the backlog; any other failure leaves nothing to read either.
    const ssize_t read = recvmsg(fd, &message, MSG_DONTWAIT | flags);
    if (read < 0)
        return false;
    length = size_t(read);

    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        const uint8_t *payload = CMSG_DATA(header);
        // cmsg_len counts the header too: on 64-bit Linux an int arrives with 20, and 20 - 16
        // leaves 4.
        const size_t payloadSize = header->cmsg_len - CMSG_LEN(0);
        const int level = header->cmsg_level;
        const int type = header->cmsg_type;
        if (level == SOL_SOCKET && type == SCM_TIMESTAMPNS && payloadSize >= sizeof(timespec)) {
            timespec stamp;
            std::memcpy(&stamp, payload, sizeof stamp);
            // 2 s and 345678 ns give 2000345; what is below a microsecond is cut off.
            kernelMicroseconds = int64_t(stamp.tv_sec) * 1000000 + stamp.tv_nsec / 1000;
        } else if (((level == SOL_IP && type == IP_TTL) || (level == SOL_IPV6 && type == IPV6_HOPLIMIT))
            && payloadSize >= sizeof(int)) {
            std::memcpy(&ttl, payload, sizeof ttl);
        } else if (((level == SOL_IP && type == IP_RECVERR) || (level == SOL_IPV6 && type == IPV6_RECVERR))
            && payloadSize >= sizeof error) {
            std::memcpy(&error, payload, sizeof error);
            haveError = true;
            // SO_EE_OFFENDER: the node that sent the error, after the record (a sockaddr_in for IPv4).
            std::memcpy(&offender, payload + sizeof error, std::min(sizeof offender, payloadSize - sizeof error));
        }
    }
    return true;
}

uint32_t SocketMessage::ipv4Of(const sockaddr_in6 &address)
{
    // An offender that was never filled in ends here too, as its zeroed family is AF_UNSPEC.
    if (address.sin6_family != AF_INET)
        return 0;
    sockaddr_in address4 {};
    std::memcpy(&address4, &address, sizeof address4);
    return address4.sin_addr.s_addr;
}

} // namespace icmp
