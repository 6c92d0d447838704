// The program's resources, addressed by their numbers: menus, accelerators and dialog templates.
#pragma once

#include "platform/gui/accelerator.h"
#include "platform/gui/dialog.h"
#include "platform/gui/menu.h"
#include "platform/gui/widgetwindow.h"

#include <span>

inline constexpr int IDR_MAIN_MENU = 103;
inline constexpr int IDR_POPUP_MENU = 135;
inline constexpr int IDR_ACCELERATORS = 143;
inline constexpr int IDD_ABOUT = 113;
inline constexpr int IDD_SETUP = 118;
inline constexpr int IDD_WHOIS = 123;

// Command numbers of the menus, accelerators and toolbar.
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
// The latency history: the View item that shows its pane, and the File item that saves it as CSV.
inline constexpr UINT IDM_HISTORY_PANE = 40035;
inline constexpr UINT IDM_SAVE_HISTORY = 40036;
// Options: monitoring goes on after an error status (a check item); Trace: Continue after Stop; File:
// the table saved as text, CSV, JSON or HTML.
inline constexpr UINT IDM_KEEP_MONITORING = 40050;
inline constexpr UINT IDM_CONTINUE = 40051;
inline constexpr UINT IDM_SAVE_REPORT = 40052;
// The View items of the spread columns (StDev, Jitter) and of round-trip times in tenths.
inline constexpr UINT IDM_STDEV_COLUMN = 40060;
inline constexpr UINT IDM_JITTER_COLUMN = 40061;
inline constexpr UINT IDM_RTT_TENTHS = 40062;
// The View item of the AS Number column, and the hop menu's item for the WhoIs record of the hop's AS,
// which is in the menu only while the hop has an AS number to show.
inline constexpr UINT IDM_ASN_COLUMN = 40063;
inline constexpr UINT IDM_HOP_WHOIS_AS = 40064;
// The Options item that traces a name with addresses of both families over IPv6.
inline constexpr UINT IDM_PREFER_IPV6 = 40041;

// Dialog control numbers.
inline constexpr int IDC_ABOUT_TITLE = 1036;
inline constexpr int IDC_ABOUT_ICON = 1011;
inline constexpr int IDC_WHOIS_DOMAIN = 1017;
inline constexpr int IDC_WHOIS_ANSWER = 1022;
inline constexpr int IDC_WHOIS_STATUS = 1023;
inline constexpr int IDC_WHOIS_SERVER = 1026;
inline constexpr int IDC_WHOIS_SERVER_LABEL = 1027;
inline constexpr int IDC_WHOIS_STOP = 1028;
inline constexpr int IDC_WHOIS_ANIMATION = 1032;

const MenuTemplate &MenuResource(int id);
std::span<const ACCEL> AcceleratorResource(int id);
const DialogTemplate &DialogResource(int id);
