// Numbers and addresses as text, and formatted message boxes.
#pragma once

#include "platform/wintypes.h"

#include <cstddef>

// Message-box and status-bar texts are cut to this many characters.
inline constexpr int MESSAGE_TEXT_LIMIT = 255;

// At most limit bytes of text (null: none) into field, which holds limit + 1, never ending inside a
// character that takes several bytes; the copy always ends with a null.
void CopyText(char *field, const char *text, std::size_t limit);

// The four bytes of a network-order address, first byte first, in one shared buffer that the next
// call overwrites.
const char *DottedAddress(DWORD address);

// Base-10 text of a signed 32-bit value in one shared buffer that the next call overwrites.
const char *DecimalText(int value);

// The text formatted as vsprintf formats it, cut to 255 characters, in a message box; returns the
// button chosen.
int ShowMessage(HWND owner, const char *caption, UINT type, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
