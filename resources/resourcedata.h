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

// Dialog control numbers.
inline constexpr int IDC_ABOUT_TITLE = 1036;
inline constexpr int IDC_ABOUT_ICON = 1011;

const MenuTemplate &MenuResource(int id);
std::span<const ACCEL> AcceleratorResource(int id);
const DialogTemplate &DialogResource(int id);
