// The end of the desktop session as a close of the main window: SIGTERM (a logout, a service manager's
// stop), SIGHUP (the terminal closed) and SIGINT close it as File > Exit does, and a display connection
// that breaks under the window still gets the settings saved. The window's program only: report mode
// and the exporter end in their own ways.
#pragma once

#include <QtGlobal>

// Catches the three signals and hands each over to the UI thread, where the first closes the main window;
// one more while that close is under way ends the process at once. Once, after the application is made.
bool CloseOnSessionSignals();

// Qt's message handler from now on: the platform plugin's report that the display connection broke
// (it ends the process right after) first runs EndWithoutDisplay; every message goes on to next.
void WatchForDisplayEnd(QtMessageHandler next);
