/*
 * Keeps the menu bar, a popup menu and the keyboard shortcuts as constant tables and hands them
 * out by resource number. A shortcut and its menu item carry the same command number, so both lead
 * to the same command. The menu tables are flat: nesting comes only from MF_POPUP and MF_END, so
 * the order of rows is part of the data.
 */
#include "resourcedata.h"

namespace {

// The blanks before the key names are part of the item texts. The items that toggle are checkable from
// the start, checked or not.
const MenuTemplateItem mainMenuItems[] = {
    { MF_POPUP, 0, "&File" },
    { 0, 40036, "Save &History..." },
    { MF_SEPARATOR, 0, nullptr },
    { 0, 40015, "E&xit      Ctrl + X" },
    { MF_SEPARATOR, 0, nullptr },
    { MF_END, 40052, "Save &Report...     Ctrl + R" },
    { MF_POPUP, 0, "&Edit" },
    { MF_END, 40016, "&Copy     Ctrl + C" },
    { MF_POPUP, 0, "&View" },
    { MF_GRAYED | MF_CHECKED | MF_CHECKABLE, 40024, "&Hop" },
    { MF_GRAYED | MF_CHECKED | MF_CHECKABLE, 40025, "&IP Address" },
    { MF_CHECKED | MF_CHECKABLE, 40026, "H&ost Name" },
    { MF_CHECKED | MF_CHECKABLE, 40027, "&Sent" },
    { MF_CHECKED | MF_CHECKABLE, 40028, "R&ecv" },
    { MF_CHECKED | MF_CHECKABLE, 40029, "&RTT" },
    { MF_CHECKED | MF_CHECKABLE, 40030, "&Av RTT" },
    { MF_CHECKED | MF_CHECKABLE, 40031, "&Min RTT" },
    { MF_CHECKED | MF_CHECKABLE, 40032, "Ma&x RTT" },
    { MF_CHECKED | MF_CHECKABLE, 40033, "% &Loss" },
    { MF_SEPARATOR, 0, nullptr },
    { MF_CHECKABLE, 40060, "S&tDev" },
    { MF_CHECKABLE, 40061, "&Jitter" },
    { MF_CHECKABLE, 40063, "AS N&umber" },
    { MF_SEPARATOR, 0, nullptr },
    { MF_CHECKABLE, 40035, "Latency &Chart" },
    { MF_SEPARATOR, 0, nullptr },
    { 0, 40034, "&Hostname List       Ctrl + L" },
    { MF_SEPARATOR, 0, nullptr },
    { MF_END | MF_CHECKABLE, 40062, "Te&nths of milliseconds" },
    { MF_POPUP, 0, "&Trace" },
    { 0, 40012, "&Start        Return" },
    { 0, 40013, "S&top        Esc" },
    { MF_SEPARATOR, 0, nullptr },
    { 0, 40022, "&Whois     Ctrl + W" },
    { MF_SEPARATOR, 0, nullptr },
    { MF_GRAYED | MF_END, 40051, "&Continue     Ctrl + T" },
    { MF_POPUP, 0, "&Options" },
    { 0, 40017, "&Setup     Ctrl + S" },
    { MF_SEPARATOR, 0, nullptr },
    { MF_CHECKABLE, 40041, "&Prefer IPv6" },
    { 0, 40070, "Pro&be..." },
    { MF_SEPARATOR, 0, nullptr },
    { MF_END | MF_CHECKABLE, 40050, "&Keep monitoring after errors" },
    { MF_POPUP | MF_END, 0, "&Help" },
    { 0, 40018, "&Contents     Ctrl + H" },
    { MF_SEPARATOR, 0, nullptr },
    { MF_END, 40014, "&About          Ctrl + A" },
};

// MF_POPUP opens a submenu that runs to the next row with MF_END; on the MF_POPUP row itself
// MF_END marks the last entry of the outer level. Here "Popup" is the only outer entry and holds
// three rows.
const MenuTemplateItem popupMenuItems[] = {
    { MF_POPUP | MF_END, 0, "Popup" },
    { 0, 40020, "&Enable this hop" },
    { MF_SEPARATOR, 0, nullptr },
    { MF_END, 40019, "&Whois" },
};

// The main menu has to stay first, because MenuResource falls back to the first row.
const MenuTemplate menus[] = {
    { IDR_MAIN_MENU, mainMenuItems, std::size(mainMenuItems) },
    { IDR_POPUP_MENU, popupMenuItems, std::size(popupMenuItems) },
};

// The key names in the item texts are only text; the binding is made here. Moving Save Report from
// Ctrl + R means changing the row with 40052 and the item's text.
const ACCEL accelerators[] = {
    { FVIRTKEY | FNOINVERT | FCONTROL, 'A', 40014 },
    { FVIRTKEY | FNOINVERT | FCONTROL, 'C', 40016 },
    { FVIRTKEY | FNOINVERT | FCONTROL, 'H', 40018 },
    { FVIRTKEY | FNOINVERT | FCONTROL, 'L', 40034 },
    { FVIRTKEY | FNOINVERT | FCONTROL, 'R', 40052 },
    { FVIRTKEY | FNOINVERT | FCONTROL, 'S', 40017 },
    { FVIRTKEY | FNOINVERT | FCONTROL, 'T', 40051 },
    { FVIRTKEY | FNOINVERT, WORD(VK_ESCAPE), 40013 },
    { FVIRTKEY | FNOINVERT, WORD(VK_RETURN), 40012 },
    { FVIRTKEY | FNOINVERT | FCONTROL, 'W', 40022 },
    { FVIRTKEY | FNOINVERT | FCONTROL, 'X', 40015 },
};

} // namespace

const MenuTemplate &MenuResource(int id)
{
    for (const MenuTemplate &menu : menus)
        if (menu.id == id)
            return menu;
    // An unknown number such as 999 yields the main menu, so a caller cannot tell a miss from a
    // hit.
    return menus[0];
}

std::span<const ACCEL> AcceleratorResource(int id)
{
    // The span refers to the static array, so it stays valid for the whole run; a number other
    // than 143 gives an empty one.
    return id == IDR_ACCELERATORS ? std::span<const ACCEL>(accelerators) : std::span<const ACCEL>();
}
