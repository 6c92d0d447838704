#include "accelerator.h"

#include "menu.h"

#include "platform/gui/widgetwindow.h"

#include <vector>

namespace {
struct AcceleratorTable {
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
    const bool control = IsKeyDown(VK_CONTROL);
    const bool shift = IsKeyDown(VK_SHIFT);
    const bool alt = IsKeyDown(VK_MENU);
    for (const ACCEL &entry : table->entries) {
        if (!(entry.fVirt & FVIRTKEY) || entry.key != message->wParam)
            continue;
        if (bool(entry.fVirt & FCONTROL) != control || bool(entry.fVirt & FSHIFT) != shift
            || bool(entry.fVirt & FALT) != alt)
            continue;
        const UINT state = GetMenuState(GetMenu(window), entry.cmd, MF_BYCOMMAND);
        if (state == UINT(-1) || !(state & (MF_GRAYED | MF_DISABLED)))
            SendMessage(window, WM_COMMAND, WPARAM(entry.cmd) | (WPARAM(1) << 16), 0);
        return 1;
    }
    return 0;
}
