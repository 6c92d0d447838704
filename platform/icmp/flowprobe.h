// UDP and TCP probes of one flow: what a flow handle of the echo module stands for. Every probe keeps
// the handle's addresses and ports, so that a router choosing among equal-cost paths by them sends all
// of a trace's probes the same way.
//
// How the probes are told apart and a reply is matched to its probe:
// - UDP (both families): one connected datagram socket for the handle, so the kernel keeps its source
//   port. The first two payload bytes carry the probe's number and the next two its complement, which
//   keeps the one's complement sum of the payload, and with it the UDP checksum, the same for every
//   probe. The kernel hands the socket only the ICMP errors that quote its own addresses and ports;
//   the probe number in the quoted payload must be the outstanding probe's (a quote too short to hold
//   it is taken for the outstanding probe, the only one in flight).
// - TCP (both families): one non-blocking connection attempt per probe, each from the same source port,
//   which a socket of the handle holds for it (SO_REUSEADDR). Each attempt gets its own initial
//   sequence number from the kernel (a socket that connects again starts beyond the last one's window),
//   which matches an ICMP error to the attempt by the quoted sequence number and a SYN-ACK or reset by
//   its acknowledgement, so what reaches the attempt's socket is its own. Every attempt ends when its
//   answer or its time-out comes, by connect() to AF_UNSPEC: one the target accepted with a reset
//   before its ACK (quick acknowledgements are off), so the service sees no connection and no
//   TIME_WAIT keeps the next attempt from the port; the same socket, still bound, makes the next one.
#pragma once

#include "platform/icmp/probebackend.h"

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace icmp {

constexpr size_t FLOW_TAG_SIZE = 4;

// Replaces payload with size bytes of data whose first FLOW_TAG_SIZE bytes (where size leaves room for
// them) carry sequence and its complement.
void buildUdpProbePayload(std::vector<uint8_t> &payload, uint16_t sequence, const void *data, uint16_t size);

// The probe number that a quoted UDP payload carries; none when the quote is too short to hold it.
std::optional<uint16_t> quotedProbeNumber(std::span<const uint8_t> quotedPayload);

// The status of a flow probe's ICMP error of this family, type and code from offender: a port
// unreachable that the destination itself sends means that the probe reached it.
uint32_t flowStatusForIcmpError(bool ipv6, uint8_t type, uint8_t code, bool fromDestination);

class FlowProber
{
public:
    // Null with errno set when the means to cancel cannot be had.
    static std::unique_ptr<FlowProber> open(ProbeFamily family, const FlowSpec &flow);
    ~FlowProber();
    FlowProber(const FlowProber &) = delete;
    FlowProber &operator=(const FlowProber &) = delete;

    // Sends one probe toward the request's destination and waits up to its time-out for the outcome.
    ProbeOutcome probe(const ProbeRequest &request);
    // Callable from any thread, as EchoSocket::cancel.
    void cancel();

private:
    struct Destination
    {
        bool ipv6 = false;
        uint8_t address[16] = {}; // the first four bytes for IPv4
        uint32_t scopeId = 0;
        bool operator==(const Destination &) const = default;
    };
    struct Wait;

    FlowProber(ProbeFamily family, const FlowSpec &flow, int cancelFd);
    ProbeOutcome probeUdp(const ProbeRequest &request, const Destination &destination);
    ProbeOutcome probeTcp(const ProbeRequest &request, const Destination &destination);
    bool openUdpSocket(const ProbeRequest &request, const Destination &destination);
    int openTcpAttempt(const ProbeRequest &request, int &error);
    int rearmTcpAttempt(const ProbeRequest &request);
    void keepAttempt(int fd);
    bool holdSourcePort(const ProbeRequest &request);
    bool applyOptions(int fd, const IP_OPTION_INFORMATION &options, int count);
    void openedSocket();
    static void markReached(ProbeOutcome &outcome, const Destination &destination);
    bool applyTcpOptions(int fd, const IP_OPTION_INFORMATION &options);
    void drainUdpSocket();
    bool readError(int fd, const Destination &destination, bool checkNumber, ProbeOutcome &outcome, Wait &wait);
    int waitFor(int fd, short events, Wait &wait);
    bool takeCancel();

    ProbeFamily m_family;
    FlowSpec m_flow;
    int m_cancelFd;
    int m_udpFd = -1; // the UDP flow's socket, connected to m_destination
    int m_portKeeperFd = -1; // TCP: holds the source port between attempts
    int m_attemptFd = -1; // TCP: the last attempt's socket, ended and ready to connect again
    uint16_t m_sourcePort = 0; // TCP, network byte order; 0 until the first attempt
    Destination m_destination;
    int m_appliedTtl = -1;
    int m_appliedTos = -1;
    int m_appliedMtuDiscovery = -1;
    uint16_t m_nextNumber = 1;
    std::vector<uint8_t> m_payload;
    std::vector<uint8_t> m_receiveBuffer;
};

} // namespace icmp
