// Section [Probe] of the settings file: the window's choice of probe. It is there only while the choice
// differs from ICMP echo with 56 bytes.
#pragma once

#include "options.h"
#include "trace/probeoptions.h"

// Keys Protocol (icmp, udp or tcp), Port and Size; what is missing or out of range reads as its default.
ProbeOptions ReadProbeSettings(const char *file = SETTINGS_FILE);
// Writes the section, or removes it for the default choice.
void WriteProbeSettings(const ProbeOptions &probe);
// A port out of range becomes the protocol's default (0), a size out of range the nearest in range.
ProbeOptions ValidProbeOptions(ProbeOptions probe);
