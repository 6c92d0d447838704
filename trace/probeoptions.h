// Which probe a trace sends: ICMP echo (the program's own), or UDP datagrams or TCP connection attempts
// toward a port, which get through where echo is filtered. With UDP or TCP, discovery and monitoring
// alike send toward the target with each hop's distance as the TTL, over one flow per trace.
#pragma once

#include <cstdint>
#include <string>

enum class ProbeProtocol
{
    Icmp,
    Udp,
    Tcp,
};

inline constexpr int ICMP_PROBE_SIZE = 56;
inline constexpr int UDP_PROBE_PORT = 33434; // the first port traceroute probes
inline constexpr int TCP_PROBE_PORT = 80;
inline constexpr int MAX_PROBE_SIZE = 65000;

struct ProbeOptions
{
    ProbeProtocol protocol = ProbeProtocol::Icmp;
    int port = 0; // the destination port of UDP and TCP; 0: the protocol's default
    int size = ICMP_PROBE_SIZE; // bytes of data of an echo request or a UDP datagram; TCP sends none

    bool operator==(const ProbeOptions &) const = default;
    bool isFlow() const { return protocol != ProbeProtocol::Icmp; }
    // The port the probes go to: the one given, else the protocol's default; 0 for ICMP.
    int destinationPort() const
    {
        if (!isFlow())
            return 0;
        if (port > 0)
            return port;
        return protocol == ProbeProtocol::Udp ? UDP_PROBE_PORT : TCP_PROBE_PORT;
    }
    // The choice that acts as no choice at all: echo with the usual payload.
    bool isDefault() const { return protocol == ProbeProtocol::Icmp && size == ICMP_PROBE_SIZE; }
};

// "icmp", "udp", "tcp": the words of the command line, the settings file and the report's probe line.
inline const char *ProbeProtocolName(ProbeProtocol protocol)
{
    return protocol == ProbeProtocol::Udp ? "udp" : protocol == ProbeProtocol::Tcp ? "tcp" : "icmp";
}

// The protocol of a word; false for any other word (case matters not).
bool ParseProbeProtocol(const char *text, ProbeProtocol &protocol);

// The probe in words, as a report's line above the table and the window name it: "TCP SYN to port 443".
std::string ProbeDescription(const ProbeOptions &probe);

// The value of --probe, --port or --size on a command line, checked; an empty text when it was read,
// else the error to print. option is the option's name.
std::string ParseProbeArgument(const char *option, const char *value, ProbeOptions &probe);
// The options together: a port needs UDP or TCP. An empty text when they fit.
std::string CheckProbeArguments(const ProbeOptions &probe);
