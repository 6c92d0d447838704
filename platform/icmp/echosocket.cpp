#include "platform/icmp/echosocket.h"

#include "platform/icmp/socketmessage.h"

#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <linux/icmpv6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace icmp {

namespace {

constexpr size_t MAX_IP_DATAGRAM_SIZE = 65535;

uint16_t nextRawIdentifier()
{
    // Multiplying by an odd number permutes the 16-bit values, so the first 65536 handles of a process
    // all differ; the pid keeps apart those of other processes, which also see our replies.
    static std::atomic<uint16_t> handlesOpened { 0 };
    return uint16_t(getpid() ^ uint16_t(handlesOpened.fetch_add(1) * 0x9e37u));
}

// Kernel receive timestamps and the reply's TTL only refine the result, so a kernel that refuses them
// leaves a socket that still works.
void requestReceiveDetails(int fd, bool raw, bool ipv6 = false)
{
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (ipv6)
        setsockopt(fd, SOL_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
    else if (!raw)
        setsockopt(fd, SOL_IP, IP_RECVTTL, &on, sizeof on);
}

// Whether a failed datagram socket leaves the raw socket to try: it was refused, or the kernel has no
// datagram ICMP sockets. EACCES: none of our groups lies in net.ipv4.ping_group_range of this network
// namespace (the kernel's default range "1 0" admits no group). EPERM: a security module refused.
// EAFNOSUPPORT, EPROTONOSUPPORT, ESOCKTNOSUPPORT: a kernel built without ping sockets. Anything else
// (EMFILE, ENFILE, ENOBUFS, ENOMEM) would fail the raw socket just the same and is reported as it is.
bool rawSocketMayServe(int error)
{
    return error == EACCES || error == EPERM || error == EAFNOSUPPORT || error == EPROTONOSUPPORT
        || error == ESOCKTNOSUPPORT;
}

// -1 with errno set on failure.
int openDatagramSocket()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return -1;
    // Without IP_RECVERR a datagram socket keeps the ICMP errors about its requests to itself, and those
    // are the answers of every router on the way.
    const int on = 1;
    if (setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    requestReceiveDetails(fd, false);
    return fd;
}

int openRawSocket()
{
    // Needs CAP_NET_RAW in the namespace: EPERM without it. That errno is what the caller sees, since it
    // names what is missing.
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return -1;
    // A raw socket is handed every ICMP message of the host. The filter spares us the ones that can never
    // be an answer, our own requests looped back among them; readRawDatagram() sorts out the rest, so a
    // kernel without the filter only costs time.
    icmp_filter filter;
    filter.data = ~uint32_t(1u << ICMP_ECHOREPLY | 1u << ICMP_DEST_UNREACH | 1u << ICMP_SOURCE_QUENCH
        | 1u << ICMP_TIME_EXCEEDED | 1u << ICMP_PARAMETERPROB);
    setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    requestReceiveDetails(fd, true);
    return fd;
}

// The ICMPv6 sockets, under the same rules: net.ipv4.ping_group_range governs the datagram kind of
// both families, CAP_NET_RAW the raw kind.
int openDatagram6Socket()
{
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (fd < 0)
        return -1;
    const int on = 1;
    if (setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    requestReceiveDetails(fd, false, true);
    return fd;
}

int openRaw6Socket()
{
    const int fd = socket(AF_INET6, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (fd < 0)
        return -1;
    // As for IPv4: neighbour discovery and the host's other ICMPv6 traffic never reach us.
    icmp6_filter filter;
    std::memset(&filter, 0xff, sizeof filter);
    for (const int type :
        { ICMPV6_ECHO_REPLY, ICMPV6_DEST_UNREACH, ICMPV6_PKT_TOOBIG, ICMPV6_TIME_EXCEED, ICMPV6_PARAMPROB })
        filter.data[type >> 5] &= ~(1u << (type & 31));
    setsockopt(fd, SOL_ICMPV6, ICMPV6_FILTER, &filter, sizeof filter);
    requestReceiveDetails(fd, true, true);
    return fd;
}

} // namespace

bool unspecified(const in6_addr &address)
{
    static const uint8_t zero[16] = {};
    return std::memcmp(&address, zero, sizeof zero) == 0;
}

std::unique_ptr<EchoSocket> EchoSocket::open(bool ipv6)
{
    bool raw = false;
    int fd = ipv6 ? openDatagram6Socket() : openDatagramSocket();
    if (fd < 0) {
        if (!rawSocketMayServe(errno))
            return nullptr;
        raw = true;
        fd = ipv6 ? openRaw6Socket() : openRawSocket();
        if (fd < 0)
            return nullptr;
    }
    try {
        return std::unique_ptr<EchoSocket>(new EchoSocket(fd, raw, ipv6, raw ? nextRawIdentifier() : 0));
    } catch (...) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
}

EchoSocket::EchoSocket(int fd, bool raw, bool ipv6, uint16_t identifier)
    : m_fd(fd)
    , m_raw(raw)
    , m_ipv6(ipv6)
    , m_identifier(identifier)
    , m_receiveBuffer(MAX_IP_DATAGRAM_SIZE)
{ }

EchoSocket::~EchoSocket()
{
    close(m_fd);
    if (m_cancelFd >= 0)
        close(m_cancelFd);
}

bool EchoSocket::enableCancel()
{
    m_cancelFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return m_cancelFd >= 0;
}

void EchoSocket::cancel()
{
    // EAGAIN only when the counter is already near its limit: the exchange is cancelled anyway.
    const uint64_t one = 1;
    if (m_cancelFd >= 0) [[maybe_unused]]
        const ssize_t written = write(m_cancelFd, &one, sizeof one);
}

bool EchoSocket::takeCancel()
{
    uint64_t count = 0;
    return read(m_cancelFd, &count, sizeof count) == ssize_t(sizeof count);
}

ProbeOutcome EchoSocket::exchange(
    IPAddr destination, const void *data, uint16_t size, const IP_OPTION_INFORMATION &options, uint32_t timeoutMs)
{
    ProbeOutcome outcome;
    outcome.status = applyOptions(options);
    if (outcome.status != IP_SUCCESS)
        return outcome;

    // Answers to earlier requests that came after their time-out stay queued until the wait below is
    // told of them; no key of theirs matches this request's.
    const EchoRequestKey key { destination, m_identifier, m_nextSequence++, m_raw };
    buildEchoRequest(m_request, key.identifier, key.sequence, data, size);
    SendTimes times;
    int error = 0;
    if (!sendRequest(destination, times, error)) {
        outcome.status = statusForSendError(error);
        return outcome;
    }
    return waitForOutcome(key, times, timeoutMs);
}

ProbeOutcome EchoSocket::exchange6(const sockaddr_in6 &destination, const void *data, uint16_t size,
    const IP_OPTION_INFORMATION &options, uint32_t timeoutMs)
{
    ProbeOutcome outcome;
    outcome.status = applyOptions6(options);
    if (outcome.status != IP_SUCCESS)
        return outcome;

    EchoRequestKey key;
    key.identifier = m_identifier;
    key.sequence = m_nextSequence++;
    key.checkIdentifier = m_raw;
    std::memcpy(key.destination6, &destination.sin6_addr, sizeof key.destination6);
    buildEcho6Request(m_request, key.identifier, key.sequence, data, size);
    SendTimes times;
    int error = 0;
    if (!sendTo(reinterpret_cast<const sockaddr *>(&destination), sizeof destination, times, error)) {
        outcome.status = statusForSendError(error);
        return outcome;
    }
    return waitForOutcome(key, times, timeoutMs);
}

bool EchoSocket::bindSource(const sockaddr_in6 &source)
{
    if (m_bound)
        return true;
    sockaddr_in6 local = source;
    local.sin6_family = AF_INET6;
    local.sin6_port = 0; // a datagram socket's identifier is its port: the kernel chooses it
    if (bind(m_fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
        return false;
    m_bound = true;
    return true;
}

uint32_t EchoSocket::applyOptions6(const IP_OPTION_INFORMATION &options)
{
    const int hopLimit = options.Ttl;
    const int trafficClass = options.Tos;
    const bool dontFragment = options.Flags & IP_FLAG_DF;
    // Routers never fragment IPv6; without the flag this host still fragments what is too big for the
    // path, as it would for IPv4.
    const int mtuDiscovery = dontFragment ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_DONT;
    if (!setIntOption(SOL_IPV6, IPV6_UNICAST_HOPS, hopLimit, m_applied.ttl)
        || !setIntOption(SOL_IPV6, IPV6_TCLASS, trafficClass, m_applied.tos)
        || !setIntOption(SOL_IPV6, IPV6_MTU_DISCOVER, mtuDiscovery, m_applied.mtuDiscovery))
        return IP_GENERAL_FAILURE;
    return IP_SUCCESS;
}

uint32_t EchoSocket::applyOptions(const IP_OPTION_INFORMATION &options)
{
    const int ttl = options.Ttl;
    const int tos = options.Tos;
    const bool dontFragment = options.Flags & IP_FLAG_DF;
    const uint8_t optionsSize = options.OptionsSize;

    // Without the flag the kernel must fragment as the old platform did, not set DF on its own
    // (IP_PMTUDISC_WANT, the default).
    const int mtuDiscovery = dontFragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    if (!setIntOption(SOL_IP, IP_TTL, ttl, m_applied.ttl) || !setIntOption(SOL_IP, IP_TOS, tos, m_applied.tos)
        || !setIntOption(SOL_IP, IP_MTU_DISCOVER, mtuDiscovery, m_applied.mtuDiscovery))
        return IP_GENERAL_FAILURE;

    const std::span<const uint8_t> ipOptions(optionsSize ? options.OptionsData : nullptr, optionsSize);
    if (!std::ranges::equal(ipOptions, m_applied.ipOptions)) {
        // EINVAL: the kernel found the options malformed; it then keeps the ones set before.
        if (setsockopt(m_fd, SOL_IP, IP_OPTIONS, ipOptions.data(), socklen_t(ipOptions.size())) != 0)
            return IP_BAD_OPTION;
        m_applied.ipOptions.assign(ipOptions.begin(), ipOptions.end());
    }
    return IP_SUCCESS;
}

bool EchoSocket::setIntOption(int level, int name, int value, int &applied)
{
    if (applied == value)
        return true;
    if (setsockopt(m_fd, level, name, &value, sizeof value) != 0)
        return false;
    applied = value;
    return true;
}

void EchoSocket::clearPendingError()
{
    // An ICMP error also leaves its errno pending on the socket (always on a datagram socket, for the
    // "hard" codes on a raw one). Pending, it keeps poll() reporting POLLERR and fails the next send.
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length);
}

bool EchoSocket::sendRequest(IPAddr destination, SendTimes &times, int &error)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = destination;
    return sendTo(reinterpret_cast<const sockaddr *>(&address), sizeof address, times, error);
}

bool EchoSocket::sendTo(const sockaddr *address, unsigned addressLength, SendTimes &times, int &error)
{
    // An error about an earlier request can be pending on the socket at the send, and the kernel
    // reports a pending error as the failure of the send. A second try tells it from a failure of this
    // request, which repeats.
    for (int attempt = 0; attempt < 2; ++attempt) {
        times = SendTimes::now();
        const ssize_t sent = sendto(m_fd, m_request.data(), m_request.size(), 0, address, socklen_t(addressLength));
        if (sent == ssize_t(m_request.size()))
            return true;
        error = sent < 0 ? errno : EMSGSIZE;
    }
    return false;
}

ProbeOutcome EchoSocket::waitForOutcome(const EchoRequestKey &key, const SendTimes &times, uint32_t timeoutMs)
{
    ProbeOutcome outcome;
    const int64_t deadline = times.monotonicMicroseconds + int64_t(timeoutMs) * 1000;
    pollfd entries[2] { { m_fd, POLLIN, 0 }, { m_cancelFd, POLLIN, 0 } };
    const nfds_t watched = m_cancelFd >= 0 ? 2 : 1;
    for (;;) {
        const int64_t remaining = deadline - monotonicMicroseconds();
        entries[0].revents = entries[1].revents = 0;
        // Past the deadline one more look, without waiting, at what has already arrived.
        const int ready = poll(entries, watched, remaining > 0 ? pollTimeoutMilliseconds(remaining) : 0);
        if (ready < 0 && errno != EINTR) {
            outcome.status = IP_GENERAL_FAILURE;
            return outcome;
        }
        if (entries[1].revents & POLLIN && takeCancel()) {
            outcome.cancelled = true;
            return outcome;
        }
        const short events = ready > 0 ? entries[0].revents : 0;
        if (events && !(events & (POLLIN | POLLERR))) {
            outcome.status = IP_GENERAL_FAILURE;
            return outcome;
        }
        for (const bool errorQueue : { true, false }) {
            if (!(events & (errorQueue ? POLLERR : POLLIN)))
                continue;
            Received received;
            bool readAny = false;
            while (readOne(key, errorQueue, received)) {
                readAny = true;
                if (received.packet.meaning != PacketMeaning::Unrelated) {
                    outcome.status = received.packet.status;
                    outcome.from.ipv4 = received.packet.source;
                    outcome.from.scopeId = received.packet.scopeId;
                    std::memcpy(outcome.from.ipv6, received.packet.source6, sizeof outcome.from.ipv6);
                    outcome.replyTtl = received.packet.ttl;
                    outcome.data = received.packet.data;
                    outcome.microseconds = times.roundTrip(received.monotonicMicroseconds, received.kernelMicroseconds);
                    return outcome;
                }
                if (monotonicMicroseconds() >= deadline)
                    break;
            }
            // Taking an entry off the error queue also takes its errno off the socket; an errno pending
            // without one would keep poll() reporting POLLERR.
            if (errorQueue && !readAny)
                clearPendingError();
        }
        if (remaining <= 0)
            return outcome;
    }
}

bool EchoSocket::readOne(const EchoRequestKey &key, bool errorQueue, Received &received)
{
    SocketMessage message;
    if (!message.receive(m_fd, m_receiveBuffer, errorQueue ? MSG_ERRQUEUE : 0))
        return false;
    received = Received {};
    received.monotonicMicroseconds = monotonicMicroseconds();
    received.kernelMicroseconds = message.kernelMicroseconds;
    const sockaddr_in6 &from = message.from;
    const bool haveError = message.haveError;
    const sock_extended_err &error = message.error;
    sockaddr_in6 offender6 {};
    if (message.offender.sin6_family == AF_INET6)
        offender6 = message.offender;
    const IPAddr offender = SocketMessage::ipv4Of(message.offender);

    const std::span<const uint8_t> bytes(m_receiveBuffer.data(), message.length);
    if (m_ipv6) {
        uint8_t source[16];
        if (errorQueue) {
            uint8_t quotedDestination[16];
            std::memcpy(quotedDestination, &from.sin6_addr, sizeof quotedDestination);
            std::memcpy(source, &offender6.sin6_addr, sizeof source);
            if (haveError)
                received.packet = readQueuedError6(error, source, quotedDestination, bytes, key);
            received.packet.scopeId = offender6.sin6_scope_id;
        } else {
            std::memcpy(source, &from.sin6_addr, sizeof source);
            received.packet = readIcmp6Message(bytes, source, key);
            received.packet.scopeId = from.sin6_scope_id;
        }
    } else {
        sockaddr_in from4 {};
        std::memcpy(&from4, &from, sizeof from4);
        if (errorQueue) {
            // The name of an error-queue entry is the destination of the datagram the error quotes.
            if (haveError)
                received.packet = readQueuedError(error, offender, from4.sin_addr.s_addr, bytes, key);
        } else if (m_raw) {
            received.packet = readRawDatagram(bytes, key);
        } else {
            received.packet = readDatagramMessage(bytes, from4.sin_addr.s_addr, key);
        }
    }
    if (received.packet.ttl < 0)
        received.packet.ttl = message.ttl;
    return true;
}

} // namespace icmp
