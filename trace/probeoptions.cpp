/*
 * Reads the probe options of a command line one by one into a ProbeOptions and puts the result
 * into words. ParseProbeArgument checks a value by itself; CheckProbeArguments judges the
 * combination and belongs after the last option, since --port may come before --probe.
 */
#include "probeoptions.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

bool ParseProbeProtocol(const char *text, ProbeProtocol &protocol)
{
    for (const ProbeProtocol candidate : { ProbeProtocol::Icmp, ProbeProtocol::Udp, ProbeProtocol::Tcp }) {
        // A null text matches no protocol, and protocol then keeps its value.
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
        return "UDP to port " + port + ", " + std::to_string(probe.size) + " bytes";
    case ProbeProtocol::Tcp:
        return "TCP SYN to port " + port;
    case ProbeProtocol::Icmp:
        break;
    }
    return "ICMP echo, " + std::to_string(probe.size) + " bytes";
}

namespace {

bool parseNumber(const char *text, long low, long high, int &value)
{
    char *end = nullptr;
    const long number = std::strtol(text, &end, 10);
    // Refuses an empty text and trailing characters: for "80x", end stops at the x. The range is
    // tested as long, before the narrowing to int.
    if (!*text || *end || number < low || number > high)
        return false;
    value = int(number);
    return true;
}

} // namespace

std::string ParseProbeArgument(const char *option, const char *value, ProbeOptions &probe)
{
    if (std::strcmp(option, "--probe") == 0)
        return ParseProbeProtocol(value, probe.protocol) ? std::string() : "--probe takes icmp, udp or tcp";
    if (std::strcmp(option, "--port") == 0)
        return parseNumber(value, 1, 65535, probe.port) ? std::string() : "--port takes a number from 1 to 65535";
    // Any option name other than the two above is taken as --size.
    return parseNumber(value, 0, MAX_PROBE_SIZE, probe.size) ? std::string()
                                                             : "--size takes a number of bytes from 0 to 65000";
}

std::string CheckProbeArguments(const ProbeOptions &probe)
{
    return probe.port && !probe.isFlow() ? "--port needs --probe udp or --probe tcp" : "";
}
