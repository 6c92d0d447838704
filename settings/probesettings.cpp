/*
 * Moves the choice of probe between the settings file and a ProbeOptions value. Reading and
 * writing both pass through ValidProbeOptions, so neither a hand-edited file nor a caller's value
 * brings an out-of-range port or size past this point.
 */
#include "probesettings.h"

#include "platform/format.h"
#include "platform/profile.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

constexpr char PROBE_SECTION[] = "Probe";

// A key that is missing or holds no number reads as its default.
int readNumber(const char *key, int defaultValue, const char *file)
{
    char text[32] = {};
    GetPrivateProfileStringA(PROBE_SECTION, key, "", text, sizeof text, file);
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Empty text, trailing characters ("80x") and numbers beyond int give the default. A port of
    // 70000 passes here and becomes 0 in ValidProbeOptions.
    return *text && !*end && value >= INT_MIN && value <= INT_MAX ? int(value) : defaultValue;
}

} // namespace

ProbeOptions ValidProbeOptions(ProbeOptions probe)
{
    // A probe that is no flow has no port, so one left from an earlier choice is dropped here, and
    // isDefault does not see it.
    if (probe.port < 0 || probe.port > 65535 || !probe.isFlow())
        probe.port = 0;
    probe.size = std::clamp(probe.size, 0, MAX_PROBE_SIZE);
    return probe;
}

ProbeOptions ReadProbeSettings(const char *file)
{
    ProbeOptions probe;
    char protocol[16] = {};
    GetPrivateProfileStringA(PROBE_SECTION, "Protocol", "icmp", protocol, sizeof protocol, file);
    if (!ParseProbeProtocol(protocol, probe.protocol))
        probe.protocol = ProbeProtocol::Icmp;
    probe.port = readNumber("Port", 0, file);
    probe.size = readNumber("Size", ICMP_PROBE_SIZE, file);
    return ValidProbeOptions(probe);
}

void WriteProbeSettings(const ProbeOptions &choice)
{
    const ProbeOptions probe = ValidProbeOptions(choice);
    if (probe.isDefault()) {
        // Only a file that has the section is written: the default leaves a file as it was.
        char protocol[16] = {};
        // A Protocol with text or a Size other than -1 shows that the section is there.
        if (GetPrivateProfileStringA(PROBE_SECTION, "Protocol", "", protocol, sizeof protocol, SETTINGS_FILE) > 0
            || GetPrivateProfileIntA(PROBE_SECTION, "Size", -1, SETTINGS_FILE) != DWORD(-1))
            WritePrivateProfileSectionA(PROBE_SECTION, nullptr, SETTINGS_FILE);
        return;
    }
    WritePrivateProfileStringA(PROBE_SECTION, "Protocol", ProbeProtocolName(probe.protocol), SETTINGS_FILE);
    // Without a flow the Port key is removed, or the port of an earlier UDP or TCP choice would
    // stay in the file.
    if (probe.isFlow())
        WritePrivateProfileStringA(PROBE_SECTION, "Port", DecimalText(probe.destinationPort()), SETTINGS_FILE);
    else
        WritePrivateProfileStringA(PROBE_SECTION, "Port", nullptr, SETTINGS_FILE);
    WritePrivateProfileStringA(PROBE_SECTION, "Size", DecimalText(probe.size), SETTINGS_FILE);
}
