#pragma once

#include "platform/wintypes.h"
#include "trace/probeoptions.h"

// The probe of the next Start, as the Options menu's "Probe..." dialog sets it.
const ProbeOptions &ProbeChoice();
void SetProbeChoice(const ProbeOptions &probe);

// The dialog, modal, owned by owner; OK takes the choice (corrected where out of range) for the next Start.
void ShowProbeDialog(HWND owner);
