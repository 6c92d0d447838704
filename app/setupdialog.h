#pragma once

#include "platform/wintypes.h"

// The Setup dialog, modal, owned by owner.
void ShowSetupDialog(HWND owner);
