/*
 * Keeps key-to-command tables on the heap behind opaque handles and matches key-down messages
 * against them, sending WM_COMMAND straight to the window after asking its menu whether the item
 * is grayed.
 */
#include "accelerator.h"

#include "menu.h"

#include "platform/gui/widgetwindow.h"

#include <vector>

namespace {
struct AcceleratorTable
{
    std::vector<ACCEL> entries;
};
} // namespace

HACCEL CreateAcceleratorTable(const ACCEL *entries, std::size_t count)
{
    auto *table = new AcceleratorTable;
    table->entries.assign(entries, entries + count);
    return reinterpret_cast<HACCEL>(table);
}

BOOL DestroyAcceleratorTable(HACCEL table)
{
    delete reinterpret_cast<AcceleratorTable *>(table);
    return table ? TRUE : FALSE;
}

int TranslateAccelerator(HWND window, HACCEL handle, MSG *message)
{
    const auto *table = reinterpret_cast<const AcceleratorTable *>(handle);
    if (!table || !message || message->message != WM_KEYDOWN || !IsWindow(window))
        return 0;
    if (IsKeyDown(VK_SHIFT) || IsKeyDown(VK_MENU))
        return 0;
    const bool control = IsKeyDown(VK_CONTROL);
    for (const ACCEL &entry : table->entries) {
        if (!(entry.fVirt & FVIRTKEY) || entry.key != message->wParam)
            continue;
        // A mismatch moves on instead of giving up, so one key may have separate entries with and
        // without Ctrl.
        if (bool(entry.fVirt & FCONTROL) != control)
            continue;
        // UINT(-1) has the grayed bit set too, so it is tested first; a command without a menu
        // item is still sent.
        const UINT state = GetMenuState(GetMenu(window), entry.cmd, MF_BYCOMMAND);
        if (state == UINT(-1) || !(state & MF_GRAYED))
            SendMessage(window, WM_COMMAND, WPARAM(entry.cmd) | (WPARAM(1) << 16), 0);
        return 1;
    }
    return 0;
}
