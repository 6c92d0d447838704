// Message boxes: the call and its presenters; the box on the screen comes from the GUI half.
#pragma once

#include "wintypes.h"

#include <functional>

// Shows text in a box with the caption, buttons, icon, default button and top-most flag of type,
// owned by owner (or by nobody), and returns the button chosen (IDOK, IDYES, ...).
int MessageBox(HWND owner, const char *text, const char *caption, UINT type);

// Tests answer and record boxes through a presenter of their own; an empty one restores the
// on-screen box.
using MessageBoxPresenter = std::function<int(HWND owner, const char *text, const char *caption, UINT type)>;
void SetMessageBoxPresenter(MessageBoxPresenter presenter);

// The on-screen box, installed by the GUI half; without it a box is a line on standard error.
void SetMessageBoxScreen(MessageBoxPresenter screenBox);
