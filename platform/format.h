// Numbers and addresses as text, and formatted message boxes.
#pragma once

#include "platform/wintypes.h"

// Message-box and status-bar texts are cut to this many characters.
inline constexpr int MESSAGE_TEXT_LIMIT = 255;

// The four bytes of a network-order address, first byte first, in one shared buffer that the next
// call overwrites.
const char *DottedAddress(DWORD address);

// Base-10 text of a signed 32-bit value in one shared buffer that the next call overwrites.
const char *DecimalText(int value);

// The text formatted as vsprintf formats it, cut to 255 characters, in a message box; returns the
// button chosen.
int ShowMessage(HWND owner, const char *caption, UINT type, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
