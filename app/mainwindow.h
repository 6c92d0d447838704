// The main window: the program's only top-level window, and its procedure.
#pragma once

#include "platform/wintypes.h"

// Command numbers.
inline constexpr UINT IDM_START = 40012;
inline constexpr UINT IDM_STOP = 40013;
inline constexpr UINT IDM_ABOUT = 40014;
inline constexpr UINT IDM_EXIT = 40015;
inline constexpr UINT IDM_COPY = 40016;
inline constexpr UINT IDM_SETUP = 40017;
inline constexpr UINT IDM_HELP = 40018;
inline constexpr UINT IDM_HOP_WHOIS = 40019;
inline constexpr UINT IDM_TOGGLE_HOP = 40020;
inline constexpr UINT IDM_WHOIS = 40022;
inline constexpr UINT IDM_FIRST_COLUMN = 40024;
inline constexpr UINT IDM_LAST_COLUMN = 40033;
inline constexpr UINT IDM_HOSTNAME_LIST = 40034;

// The main window's only timer paces the monitoring cycle; each expiry is one-shot.
inline constexpr std::uintptr_t PING_TIMER_ID = 1;

class QComboBox;
class QString;

bool CreateMainWindow();
bool CreateTargetBox();
bool CreateToolbar();
bool CreateStatusBar();
LRESULT MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

HWND MainWindow();
HWND TargetBoxWindow();
HWND TargetEditWindow();
QComboBox *TargetBox();
void ShowToolbarButton(UINT command, bool visible);

// The tool tip of a toolbar command.
const char *ToolTipText(UINT command);

// The text formatted as vsprintf formats it, cut to 255 characters. Part 255 is the status bar's
// single-text mode; parts 0, 1 and 2 bring back its three parts, which keep the texts they held.
void SetStatusText(int part, const char *format, ...) __attribute__((format(printf, 2, 3)));
QString StatusText(int part);

// Hears every status text as it is set (report mode shows progress on a terminal).
using StatusListener = void (*)(int part, const char *text);
void SetStatusListener(StatusListener listener);
