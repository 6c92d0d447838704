#pragma once

#include "platform/wintypes.h"

// Command 40022: the target box's text becomes the domain, then as 40019.
void OnWhoisCommand();
// Command 40019: the domain reduced, then the WhoIs window shown.
void OnHopWhoisCommand();
// The WhoIs window while it is open, else nullptr.
HWND WhoisDialogWindow();
