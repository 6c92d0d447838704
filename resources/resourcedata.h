// The program's resources, addressed by their numbers: menus, accelerators and dialog templates.
#pragma once

#include "platform/accelerator.h"
#include "platform/dialog.h"
#include "platform/menu.h"

#include <span>

inline constexpr int IDR_MAIN_MENU = 103;
inline constexpr int IDR_POPUP_MENU = 135;
inline constexpr int IDR_ACCELERATORS = 143;
inline constexpr int IDD_ABOUT = 113;
inline constexpr int IDD_SETUP = 118;
inline constexpr int IDD_WHOIS = 123;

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
