// Menus, over QMenu and QMenuBar. A menu handle is a QMenu; the main menu is a QMenu whose items
// are the drop-down menus that SetMenu puts into the window's menu bar.
#pragma once

#include "platform/wintypes.h"

#include <cstddef>

class QMenu;

struct HMENU__;
using HMENU = HMENU__ *;

inline constexpr UINT MF_BYCOMMAND = 0x0000;
inline constexpr UINT MF_ENABLED = 0x0000;
inline constexpr UINT MF_GRAYED = 0x0001;
inline constexpr UINT MF_UNCHECKED = 0x0000;
inline constexpr UINT MF_CHECKED = 0x0008;
inline constexpr UINT MF_STRING = 0x0000;
inline constexpr UINT MF_POPUP = 0x0010;
inline constexpr UINT MF_SEPARATOR = 0x0800;
inline constexpr UINT MF_END = 0x0080; // last item of its (sub)menu in a template
// Ours, in a template only: an item that takes a check mark, shown with its empty box while unchecked, as
// every such item is, whether it was ever checked or not.
inline constexpr UINT MF_CHECKABLE = 0x10000;

inline constexpr UINT TPM_LEFTALIGN = 0x0000;

// A menu resource: items in order; an item with MF_POPUP opens a submenu whose items follow it, and
// the last item of every (sub)menu carries MF_END.
struct MenuTemplateItem
{
    UINT flags;
    UINT command;
    const char *text;
};
struct MenuTemplate
{
    int id;
    const MenuTemplateItem *items;
    std::size_t count;
};

HMENU LoadMenu(const MenuTemplate &menuTemplate);
BOOL DestroyMenu(HMENU menu);
HMENU GetSubMenu(HMENU menu, int position);

// The window's menu bar shows the menu; its commands reach the window as WM_COMMAND.
BOOL SetMenu(HWND window, HMENU menu);
HMENU GetMenu(HWND window);

// Previous state (MF_CHECKED or MF_UNCHECKED), or -1 when the item does not exist.
DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags);
// Previous state (MF_GRAYED or MF_ENABLED), or -1.
BOOL EnableMenuItem(HMENU menu, UINT item, UINT flags);
// MF_GRAYED / MF_CHECKED bits of the item, or (UINT)-1.
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
// The item's text into buffer (at most size - 1 characters); the count copied.
int GetMenuString(HMENU menu, UINT item, char *buffer, int size, UINT flags);
BOOL ModifyMenu(HMENU menu, UINT item, UINT flags, UINT newCommand, const char *text);
// A new last item of the menu (a command, or MF_SEPARATOR), and an item taken out by its command.
BOOL AppendMenu(HMENU menu, UINT flags, UINT command, const char *text);
BOOL DeleteMenu(HMENU menu, UINT item, UINT flags);

// Shows the menu at screen point (x, y); the chosen command is posted to window as WM_COMMAND. The
// result is nonzero.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND window, const void *rect);
