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

bool CreateMainWindow();
HWND MainWindow();
LRESULT MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
