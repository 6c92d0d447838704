// Start-up, the event loop and shutdown.
#pragma once

#include "platform/gui/menu.h"
#include "platform/window.h"

// Runs the program with the text after its name on the command line; the exit code is always 0.
int ProgramEntry(const char *commandLine);

// Whether shutdown writes the settings file (report mode leaves it as it is).
void SetSaveSettingsAtExit(bool save);

// One pass of the event loop: 1 to go on, 0 once the quit message was taken.
int PumpOneMessage(MSG *message);

// Runs when the main window is destroyed, once for each start.
void ShutdownApp();

// Closes the main window as File > Exit does. An open menu, box or dialog is closed first (as if
// cancelled), and the window goes once each has returned to its caller. Nothing once the window is gone.
void CloseMainWindow();

// The display has gone: the shutdown runs now, its boxes as lines on standard error, and the settings are
// saved from what the widgets hold; nothing is drawn. Nothing when the shutdown has run already.
void EndWithoutDisplay();

// The hop context menu's resource (its first submenu is the menu).
HMENU PopupMenu();
