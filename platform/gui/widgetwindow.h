// The GUI half of the window layer: widgets as windows, the key filter and the modifier keys.
//
// Linking this half makes every widget registered with CreateWindowFor report its close box as
// WM_CLOSE and its size changes as WM_SIZE, and shows message boxes on the screen.
#pragma once

#include "platform/window.h"

class QWidget;

QWidget *WindowWidget(HWND window);

// Key messages are offered to the message filter before the focused control sees them, in the
// order the program's own loop would offer them; when the filter returns true the key is consumed.
// The filter sees WM_KEYDOWN with the virtual key in wParam and the window of the focused control.
using MessageFilter = bool (*)(MSG &message);
void SetMessageFilter(MessageFilter filter);

// Virtual keys as the key messages carry them, and the modifier state at the time of the message.
inline constexpr WPARAM VK_RETURN = 0x0D;
inline constexpr WPARAM VK_ESCAPE = 0x1B;
inline constexpr WPARAM VK_CONTROL = 0x11;
inline constexpr WPARAM VK_SHIFT = 0x10;
inline constexpr WPARAM VK_MENU = 0x12;
bool IsKeyDown(WPARAM virtualKey);
