// Keyboard accelerator tables: keys that become commands before the focused control sees them.
#pragma once

#include "platform/window.h"

#include <cstddef>

inline constexpr BYTE FVIRTKEY = 0x01;
inline constexpr BYTE FNOINVERT = 0x02;
inline constexpr BYTE FCONTROL = 0x08;

struct ACCEL
{
    BYTE fVirt;
    WORD key;
    WORD cmd;
};

struct HACCEL__;
using HACCEL = HACCEL__ *;

HACCEL CreateAcceleratorTable(const ACCEL *entries, std::size_t count);
BOOL DestroyAcceleratorTable(HACCEL table);

// When message is a key that the table holds, with Ctrl down exactly when the entry has FCONTROL and
// neither Shift nor Alt down, the window gets WM_COMMAND with the command (1 in the high word of
// wParam) and the result is nonzero.
// A command whose item in the window's menu is grayed is not sent, but the key is still taken.
int TranslateAccelerator(HWND window, HACCEL table, MSG *message);
