#pragma once

#include "platform/wintypes.h"

// The About box, modal, owned by owner. Only OK and the close box end it; Esc does nothing.
void ShowAboutBox(HWND owner);
