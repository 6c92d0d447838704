// One ICMP socket and the echo exchange over it: what a handle of the echo module stands for.
#pragma once

#include "platform/icmp/probeclock.h"

#include "platform/icmp/icmpapi.h"
#include "platform/icmp/icmppacket.h"
#include "platform/icmp/probebackend.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct sockaddr;
struct sockaddr_in6;
struct in6_addr;

namespace icmp {

// Whether an IPv6 address is :: (the kernel's uapi headers and the C library's clash over the macro).
bool unspecified(const in6_addr &address);

// Used by one thread at a time; separate sockets are independent of each other.
class EchoSocket
{
public:
    // A datagram ICMP socket where the namespace allows one, else (when the datagram socket is refused
    // or not supported) a raw socket; null with errno set when neither can be had. ICMPv6 with ipv6.
    static std::unique_ptr<EchoSocket> open(bool ipv6 = false);
    ~EchoSocket();
    EchoSocket(const EchoSocket &) = delete;
    EchoSocket &operator=(const EchoSocket &) = delete;

    // Sends one echo request and waits up to timeoutMs in all for its outcome. The module's front has
    // checked the arguments; what the kernel refuses still comes back as a status.
    ProbeOutcome exchange(
        IPAddr destination, const void *data, uint16_t size, const IP_OPTION_INFORMATION &options, uint32_t timeoutMs);

    // The same over an ICMPv6 socket. options.Ttl is the hop limit, Tos the traffic class.
    ProbeOutcome exchange6(const sockaddr_in6 &destination, const void *data, uint16_t size,
        const IP_OPTION_INFORMATION &options, uint32_t timeoutMs);

    // Sends from this local address from now on; false with errno set when it cannot be had. Binding
    // the same address again changes nothing.
    bool bindSource(const sockaddr_in6 &source);

    bool isRaw() const { return m_raw; }
    bool isIPv6() const { return m_ipv6; }

    // Gives the socket the means to be cancelled; false with errno set when the system has none to give.
    bool enableCancel();
    // Callable from any thread: ends the exchange in progress at once, or the next one to start when none
    // is in progress.
    void cancel();

private:
    struct Received
    {
        ReadPacket packet;
        int64_t monotonicMicroseconds;
        int64_t kernelMicroseconds; // realtime, 0 when the kernel gave none
    };
    // What the socket currently carries, so that unchanged options cost no system call.
    struct AppliedOptions
    {
        int ttl = -1;
        int tos = -1;
        int mtuDiscovery = -1;
        std::vector<uint8_t> ipOptions;
    };

    EchoSocket(int fd, bool raw, bool ipv6, uint16_t identifier);
    uint32_t applyOptions(const IP_OPTION_INFORMATION &options);
    uint32_t applyOptions6(const IP_OPTION_INFORMATION &options);
    bool sendTo(const sockaddr *address, unsigned addressLength, SendTimes &times, int &error);
    bool setIntOption(int level, int name, int value, int &applied);
    bool takeCancel();
    void clearPendingError();
    bool sendRequest(IPAddr destination, SendTimes &times, int &error);
    ProbeOutcome waitForOutcome(const EchoRequestKey &key, const SendTimes &times, uint32_t timeoutMs);
    bool readOne(const EchoRequestKey &key, bool errorQueue, Received &received);

    int m_fd;
    int m_cancelFd = -1; // an eventfd that the wait for an outcome watches beside the socket
    bool m_raw;
    bool m_ipv6;
    bool m_bound = false;
    uint16_t m_identifier;
    uint16_t m_nextSequence = 1;
    AppliedOptions m_applied;
    std::vector<uint8_t> m_request;
    std::vector<uint8_t> m_receiveBuffer;
};

} // namespace icmp
