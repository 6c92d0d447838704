#include "probeoptions.h"

#include <strings.h>

bool ParseProbeProtocol(const char *text, ProbeProtocol &protocol)
{
    for (const ProbeProtocol candidate : { ProbeProtocol::Icmp, ProbeProtocol::Udp, ProbeProtocol::Tcp }) {
        if (text && strcasecmp(text, ProbeProtocolName(candidate)) == 0) {
            protocol = candidate;
            return true;
        }
    }
    return false;
}

std::string ProbeDescription(const ProbeOptions &probe)
{
    const std::string port = std::to_string(probe.destinationPort());
    switch (probe.protocol) {
    case ProbeProtocol::Udp:
        return "Probe: UDP to port " + port + ", " + std::to_string(probe.size) + " bytes";
    case ProbeProtocol::Tcp:
        return "Probe: TCP SYN to port " + port;
    case ProbeProtocol::Icmp:
        break;
    }
    return "Probe: ICMP echo, " + std::to_string(probe.size) + " bytes";
}
