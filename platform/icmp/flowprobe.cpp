#include "platform/icmp/flowprobe.h"

#include "platform/icmp/echosocket.h"
#include "platform/icmp/icmppacket.h"
#include "platform/icmp/probeclock.h"
#include "platform/icmp/socketmessage.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace icmp {

namespace {

constexpr size_t RECEIVE_BUFFER_SIZE = 65535;

void closeQuietly(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// The destination as a socket address of its family, with the flow's port.
socklen_t socketAddress(bool ipv6, const uint8_t (&address)[16], uint32_t scopeId, uint16_t port, sockaddr_in6 &out)
{
    out = {};
    if (ipv6) {
        out.sin6_family = AF_INET6;
        out.sin6_port = htons(port);
        std::memcpy(&out.sin6_addr, address, 16);
        out.sin6_scope_id = scopeId;
        return sizeof(sockaddr_in6);
    }
    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&v4.sin_addr, address, 4);
    std::memcpy(&out, &v4, sizeof v4);
    return sizeof(sockaddr_in);
}

// The local end of a probe: the caller's IPv6 source where it gave one, else any address; port in
// network byte order.
socklen_t localAddress(const ProbeRequest &request, uint16_t port, sockaddr_in6 &out)
{
    out = {};
    if (request.family == ProbeFamily::IPv6) {
        out.sin6_family = AF_INET6;
        if (request.source6)
            out.sin6_addr = request.source6->sin6_addr;
        out.sin6_port = port;
        return sizeof(sockaddr_in6);
    }
    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    v4.sin_port = port;
    std::memcpy(&out, &v4, sizeof v4);
    return sizeof(sockaddr_in);
}

bool hasSource(const ProbeRequest &request)
{
    return request.family == ProbeFamily::IPv6 && request.source6 && !unspecified(request.source6->sin6_addr);
}

void setOn(int fd, int level, int name)
{
    const int on = 1;
    setsockopt(fd, level, name, &on, sizeof on);
}

// IP_RECVERR is what brings the routers' answers to the socket at all; the timestamps only refine them.
bool requestErrors(int fd, bool ipv6)
{
    const int on = 1;
    if (setsockopt(fd, ipv6 ? SOL_IPV6 : SOL_IP, ipv6 ? IPV6_RECVERR : IP_RECVERR, &on, sizeof on) != 0)
        return false;
    setOn(fd, SOL_SOCKET, SO_TIMESTAMPNS);
    return true;
}

// The kernel's pending errno, taken off the socket.
int takeSocketError(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

} // namespace

void buildUdpProbePayload(std::vector<uint8_t> &payload, uint16_t sequence, const void *data, uint16_t size)
{
    payload.assign(size, 0);
    if (size && data)
        std::memcpy(payload.data(), data, size);
    if (size < FLOW_TAG_SIZE)
        return;
    // The two 16-bit words add up to 0xffff in one's complement whatever the number is.
    const uint16_t complement = uint16_t(~sequence);
    payload[0] = uint8_t(sequence >> 8);
    payload[1] = uint8_t(sequence);
    payload[2] = uint8_t(complement >> 8);
    payload[3] = uint8_t(complement);
}

std::optional<uint16_t> quotedProbeNumber(std::span<const uint8_t> quotedPayload)
{
    if (quotedPayload.size() < 2)
        return std::nullopt;
    return uint16_t(quotedPayload[0] << 8 | quotedPayload[1]);
}

uint32_t flowStatusForIcmpError(bool ipv6, uint8_t type, uint8_t code, bool fromDestination)
{
    const uint32_t status = ipv6 ? statusForIcmp6Error(type, code) : statusForIcmpError(type, code);
    return status == IP_DEST_PORT_UNREACHABLE && fromDestination ? IP_SUCCESS : status;
}

struct FlowProber::Wait
{
    SendTimes sent;
    int64_t deadline = 0;
    bool cancelled = false;
    bool failed = false;

    void start(uint32_t timeoutMs)
    {
        sent = SendTimes::now();
        deadline = sent.monotonicMicroseconds + int64_t(timeoutMs) * 1000;
    }

    uint64_t roundTrip(int64_t kernelMicroseconds) const
    {
        return sent.roundTrip(monotonicMicroseconds(), kernelMicroseconds);
    }
};

std::unique_ptr<FlowProber> FlowProber::open(ProbeFamily family, const FlowSpec &flow)
{
    const int cancelFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (cancelFd < 0)
        return nullptr;
    try {
        return std::unique_ptr<FlowProber>(new FlowProber(family, flow, cancelFd));
    } catch (...) {
        close(cancelFd);
        errno = ENOMEM;
        return nullptr;
    }
}

FlowProber::FlowProber(ProbeFamily family, const FlowSpec &flow, int cancelFd)
    : m_family(family)
    , m_flow(flow)
    , m_cancelFd(cancelFd)
    , m_receiveBuffer(RECEIVE_BUFFER_SIZE)
{ }

FlowProber::~FlowProber()
{
    closeQuietly(m_udpFd);
    closeQuietly(m_attemptFd);
    closeQuietly(m_portKeeperFd);
    closeQuietly(m_cancelFd);
}

void FlowProber::cancel()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(m_cancelFd, &one, sizeof one);
}

bool FlowProber::takeCancel()
{
    uint64_t count = 0;
    return read(m_cancelFd, &count, sizeof count) == ssize_t(sizeof count);
}

ProbeOutcome FlowProber::probe(const ProbeRequest &request)
{
    Destination destination;
    destination.ipv6 = request.family == ProbeFamily::IPv6;
    if (destination.ipv6) {
        std::memcpy(destination.address, &request.destination6.sin6_addr, 16);
        destination.scopeId = request.destination6.sin6_scope_id;
    } else {
        std::memcpy(destination.address, &request.destination, 4);
    }
    return m_flow.protocol == FlowProtocol::Udp ? probeUdp(request, destination) : probeTcp(request, destination);
}

// TTL, traffic class and, for UDP, fragmentation (count says how many of the three), each set only when
// it differs from what the socket has: after openedSocket, nothing is taken as set.
bool FlowProber::applyOptions(int fd, const IP_OPTION_INFORMATION &options, int count)
{
    const bool ipv6 = m_family == ProbeFamily::IPv6;
    const bool dontFragment = options.Flags & IP_FLAG_DF;
    const int values[3] = { options.Ttl, options.Tos,
        ipv6 ? (dontFragment ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_DONT)
             : (dontFragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT) };
    const int names[3] = { ipv6 ? IPV6_UNICAST_HOPS : IP_TTL, ipv6 ? IPV6_TCLASS : IP_TOS,
        ipv6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER };
    int *applied[3] = { &m_appliedTtl, &m_appliedTos, &m_appliedMtuDiscovery };
    for (int i = 0; i < count; ++i) {
        if (*applied[i] == values[i])
            continue;
        if (setsockopt(fd, ipv6 ? SOL_IPV6 : SOL_IP, names[i], &values[i], sizeof values[i]) != 0)
            return false;
        *applied[i] = values[i];
    }
    return true;
}

// The destination's own answer: the probe reached it.
void FlowProber::markReached(ProbeOutcome &outcome, const Destination &destination)
{
    outcome.status = IP_SUCCESS;
    if (destination.ipv6)
        std::memcpy(outcome.from.ipv6, destination.address, 16);
    else
        std::memcpy(&outcome.from.ipv4, destination.address, 4);
    outcome.from.scopeId = destination.scopeId;
}

void FlowProber::openedSocket()
{
    m_appliedTtl = m_appliedTos = m_appliedMtuDiscovery = -1;
}

// An attempt's TTL and traffic class; a SYN carries no data, so fragmentation is no question. Quick
// acknowledgements off (the end of the last attempt turned them on again) hold back the ACK of a
// SYN-ACK, and the attempt's end resets the connection first: the target's service never sees a
// connection, and one packet fewer crosses the route, as with a tracer's raw SYN.
bool FlowProber::applyTcpOptions(int fd, const IP_OPTION_INFORMATION &options)
{
    const int off = 0;
    return applyOptions(fd, options, 2) && setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off) == 0;
}

int FlowProber::waitFor(int fd, short events, Wait &wait)
{
    pollfd entries[2] { { fd, events, 0 }, { m_cancelFd, POLLIN, 0 } };
    for (;;) {
        const int64_t remaining = wait.deadline - monotonicMicroseconds();
        if (remaining <= 0)
            return 0;
        entries[0].revents = entries[1].revents = 0;
        const int ready = poll(entries, 2, pollTimeoutMilliseconds(remaining));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            wait.failed = true;
            return 0;
        }
        if (entries[1].revents & POLLIN && takeCancel()) {
            wait.cancelled = true;
            return 0;
        }
        if (ready > 0 && entries[0].revents)
            return entries[0].revents;
    }
}

// One entry of the socket's error queue; false when there is none. An entry about another probe (a
// late answer, its number in the quote not the outstanding one) is read and left aside.
bool FlowProber::readError(int fd, const Destination &destination, bool checkNumber, ProbeOutcome &outcome, Wait &wait)
{
    SocketMessage message;
    if (!message.receive(fd, m_receiveBuffer, MSG_ERRQUEUE))
        return false;
    if (!message.haveError)
        return true;
    const sock_extended_err &error = message.error;
    uint8_t offender[16] = {};
    uint32_t offenderScope = 0;
    if (message.offender.sin6_family == AF_INET6) {
        std::memcpy(offender, &message.offender.sin6_addr, 16);
        offenderScope = message.offender.sin6_scope_id;
    } else {
        const uint32_t offender4 = SocketMessage::ipv4Of(message.offender);
        std::memcpy(offender, &offender4, 4);
    }

    const bool ipv6 = m_family == ProbeFamily::IPv6;
    if (error.ee_origin == SO_EE_ORIGIN_LOCAL) {
        // This host's own refusal of the probe, such as a packet too big for the path.
        outcome.status = statusForSendError(int(error.ee_errno));
    } else if (error.ee_origin == (ipv6 ? SO_EE_ORIGIN_ICMP6 : SO_EE_ORIGIN_ICMP)) {
        const uint32_t status = ipv6 ? statusForIcmp6Error(error.ee_type, error.ee_code)
                                     : statusForIcmpError(error.ee_type, error.ee_code);
        if (status == IP_SUCCESS)
            return true;
        if (checkNumber) {
            const std::optional<uint16_t> number = quotedProbeNumber({ m_receiveBuffer.data(), message.length });
            if (number && *number != uint16_t(m_nextNumber - 1))
                return true;
        }
        const bool fromDestination = std::memcmp(offender, destination.address, ipv6 ? 16 : 4) == 0;
        outcome.status = flowStatusForIcmpError(ipv6, error.ee_type, error.ee_code, fromDestination);
        std::memcpy(
            ipv6 ? outcome.from.ipv6 : reinterpret_cast<uint8_t *>(&outcome.from.ipv4), offender, ipv6 ? 16 : 4);
        outcome.from.scopeId = offenderScope;
    } else {
        return true;
    }
    outcome.microseconds = wait.roundTrip(message.kernelMicroseconds);
    outcome.cancelled = false;
    wait.failed = false;
    outcome.replyTtl = -1;
    outcome.data = {};
    // A status other than "nothing came" marks the probe answered.
    if (outcome.status == IP_REQ_TIMED_OUT)
        outcome.status = IP_GENERAL_FAILURE;
    return true;
}

bool FlowProber::openUdpSocket(const ProbeRequest &request, const Destination &destination)
{
    closeQuietly(m_udpFd);
    openedSocket();
    const bool ipv6 = destination.ipv6;
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return false;
    sockaddr_in6 local {};
    sockaddr_in6 remote {};
    const socklen_t remoteLength = socketAddress(ipv6, destination.address, destination.scopeId, m_flow.port, remote);
    // Connecting fixes the source address and port for the socket's life: that is the flow.
    if (!requestErrors(fd, ipv6)
        || (hasSource(request)
            && bind(fd, reinterpret_cast<const sockaddr *>(&local), localAddress(request, 0, local)) != 0)
        || connect(fd, reinterpret_cast<const sockaddr *>(&remote), remoteLength) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    m_udpFd = fd;
    m_destination = destination;
    return true;
}

void FlowProber::drainUdpSocket()
{
    // What is still queued answers earlier probes, whose time is over.
    for (const int flags : { int(MSG_ERRQUEUE), 0 }) {
        while (recv(m_udpFd, m_receiveBuffer.data(), m_receiveBuffer.size(), flags | MSG_DONTWAIT) >= 0) { }
    }
    takeSocketError(m_udpFd);
}

ProbeOutcome FlowProber::probeUdp(const ProbeRequest &request, const Destination &destination)
{
    ProbeOutcome outcome;
    if ((m_udpFd < 0 || !(destination == m_destination)) && !openUdpSocket(request, destination)) {
        outcome.status = statusForSendError(errno);
        return outcome;
    }
    if (!applyOptions(m_udpFd, request.options, 3)) {
        outcome.status = IP_GENERAL_FAILURE;
        return outcome;
    }
    drainUdpSocket();
    buildUdpProbePayload(m_payload, m_nextNumber++, request.data, request.size);

    Wait wait;
    bool sent = false;
    int sendError = 0;
    // An error about an earlier probe that came in since the drain fails one send; a second try tells it
    // from a failure of this probe.
    for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
        wait.start(request.timeoutMs);
        const ssize_t length = send(m_udpFd, m_payload.data(), m_payload.size(), 0);
        sent = length == ssize_t(m_payload.size());
        sendError = length < 0 ? errno : EMSGSIZE;
    }
    if (!sent) {
        outcome.status = statusForSendError(sendError);
        return outcome;
    }

    for (;;) {
        const int events = waitFor(m_udpFd, POLLIN, wait);
        if (wait.cancelled) {
            outcome.cancelled = true;
            return outcome;
        }
        if (wait.failed) {
            outcome.status = IP_GENERAL_FAILURE;
            return outcome;
        }
        if (events == 0)
            return outcome;
        if (events & POLLERR) {
            while (readError(m_udpFd, destination, true, outcome, wait)) {
                if (outcome.status != IP_REQ_TIMED_OUT)
                    return outcome;
            }
            takeSocketError(m_udpFd);
        }
        // A datagram back from the port: the destination answered.
        if (events & POLLIN && recv(m_udpFd, m_receiveBuffer.data(), m_receiveBuffer.size(), MSG_DONTWAIT) >= 0) {
            markReached(outcome, destination);
            outcome.microseconds = wait.roundTrip(0);
            return outcome;
        }
    }
}

// An attempt ends by leaving its connection: connect() to AF_UNSPEC takes the socket from any state to
// closed, with a reset where the target had accepted (no data, nothing left in TIME_WAIT), and leaves it
// bound to the flow's port, ready for the next attempt without a new socket.
static bool endAttempt(int fd)
{
    sockaddr unspecified {};
    unspecified.sa_family = AF_UNSPEC;
    return connect(fd, &unspecified, sizeof unspecified) == 0;
}

// A TCP socket of the flow's family that may share its port with the handle's other sockets.
static int openTcpSocket(bool ipv6)
{
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd >= 0)
        setOn(fd, SOL_SOCKET, SO_REUSEADDR);
    return fd;
}

bool FlowProber::holdSourcePort(const ProbeRequest &request)
{
    closeQuietly(m_portKeeperFd);
    m_sourcePort = 0;
    // A bound socket that never connects or listens keeps the port from other programs, and a socket
    // that shares SO_REUSEADDR may still bind it.
    const int fd = openTcpSocket(m_family == ProbeFamily::IPv6);
    if (fd < 0)
        return false;
    sockaddr_in6 local {};
    socklen_t length = localAddress(request, 0, local);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), length) != 0
        || getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    m_portKeeperFd = fd;
    // sin_port and sin6_port lie at the same place.
    m_sourcePort = local.sin6_port;
    return true;
}

int FlowProber::openTcpAttempt(const ProbeRequest &request, int &error)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!m_sourcePort && !holdSourcePort(request)) {
            error = errno;
            return -1;
        }
        const int fd = openTcpSocket(m_family == ProbeFamily::IPv6);
        if (fd < 0) {
            error = errno;
            return -1;
        }
        sockaddr_in6 local {};
        const socklen_t length = localAddress(request, m_sourcePort, local);
        openedSocket();
        if (!requestErrors(fd, m_family == ProbeFamily::IPv6) || !applyTcpOptions(fd, request.options)) {
            error = errno;
            close(fd);
            return -1;
        }
        if (bind(fd, reinterpret_cast<const sockaddr *>(&local), length) == 0)
            return fd;
        error = errno;
        close(fd);
        // EADDRINUSE: the port went to a listener meanwhile; the flow goes on from another one.
        if (error != EADDRINUSE)
            return -1;
        m_sourcePort = 0;
    }
    return -1;
}

ProbeOutcome FlowProber::probeTcp(const ProbeRequest &request, const Destination &destination)
{
    ProbeOutcome outcome;
    if (!(destination == m_destination)) {
        closeQuietly(m_attemptFd);
        closeQuietly(m_portKeeperFd);
        m_sourcePort = 0;
        m_destination = destination;
    }
    sockaddr_in6 remote {};
    const socklen_t remoteLength
        = socketAddress(destination.ipv6, destination.address, destination.scopeId, m_flow.port, remote);
    int error = 0;
    int fd = rearmTcpAttempt(request);
    if (fd < 0)
        fd = openTcpAttempt(request, error);
    if (fd < 0) {
        outcome.status = statusForSendError(error);
        return outcome;
    }
    Wait wait;
    wait.start(request.timeoutMs);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&remote), remoteLength) == 0 || errno == ECONNREFUSED) {
        markReached(outcome, destination);
        outcome.microseconds = wait.roundTrip(0);
        keepAttempt(fd);
        return outcome;
    }
    if (errno != EINPROGRESS) {
        outcome.status = statusForSendError(errno);
        close(fd);
        return outcome;
    }
    for (;;) {
        const int events = waitFor(fd, POLLOUT, wait);
        if (wait.cancelled || wait.failed || events == 0) {
            outcome.cancelled = wait.cancelled;
            if (wait.failed)
                outcome.status = IP_GENERAL_FAILURE;
            break;
        }
        if (events & POLLERR && readError(fd, destination, false, outcome, wait) && outcome.status != IP_REQ_TIMED_OUT)
            break;
        // No router's answer: the attempt's own result, a SYN-ACK or a reset from the destination.
        const int result = takeSocketError(fd);
        if ((result == 0 && events & POLLOUT) || result == ECONNREFUSED) {
            markReached(outcome, destination);
            outcome.microseconds = wait.roundTrip(0);
            break;
        }
        if (result != 0) {
            outcome.status = statusForSendError(result);
            outcome.microseconds = wait.roundTrip(0);
            break;
        }
    }
    // Answered or not, the attempt ends here (a late answer to it is no longer taken: the kernel matches
    // the next one by its own sequence number); a cancelled one goes with its socket.
    if (outcome.cancelled)
        close(fd);
    else
        keepAttempt(fd);
    return outcome;
}

void FlowProber::keepAttempt(int fd)
{
    if (endAttempt(fd))
        m_attemptFd = fd;
    else
        close(fd);
}

int FlowProber::rearmTcpAttempt(const ProbeRequest &request)
{
    const int fd = m_attemptFd;
    m_attemptFd = -1;
    if (fd < 0)
        return -1;
    // What the last attempt left queued: a second router's answer to a retransmitted SYN. The reset that
    // its ending recorded is cleared by the next connect().
    while (recv(fd, m_receiveBuffer.data(), m_receiveBuffer.size(), MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) { }
    if (!applyTcpOptions(fd, request.options)) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace icmp
