// The program's help: a window of its own that shows the HTML pages compiled into the program.
#pragma once

#include "platform/wintypes.h"

// The page the Help command opens.
inline constexpr const char HELP_CONTENTS_URL[] = "qrc:/help/index.html";
inline constexpr const char HELP_WINDOW_TITLE[] = "Hopwarden Help";

// Shows the help window at its contents page: opens it, or brings the open one to the front and goes
// back to the contents (the pages seen before stay in its history). The window is not modal; it belongs
// to the owner's widget, so it stays above the owner and goes with it, and closing it deletes it. A page
// that cannot be found is reported inside the window.
void ShowHelpContents(HWND owner);
