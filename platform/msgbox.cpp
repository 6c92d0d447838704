/*
 * Hands a message box to the first taker of three: the presenter, the screen box, or a line on
 * standard error. MessageBox tests both slots at each call, so what a setter stores counts from
 * the next box on.
 */
#include "msgbox.h"

#include <cstdio>

namespace {

MessageBoxPresenter &presenter()
{
    // Built at first use, so a setter may run even during static initialisation.
    static MessageBoxPresenter current;
    return current;
}

MessageBoxPresenter &screen()
{
    static MessageBoxPresenter current;
    return current;
}

// Without a screen the box is a line on standard error, answered with its default button.
int showOnTerminal(HWND, const char *text, const char *caption, UINT type)
{
    std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
    return (type & MB_TYPEMASK) == MB_YESNO ? IDYES : IDOK;
}

} // namespace

int MessageBox(HWND owner, const char *text, const char *caption, UINT type)
{
    if (presenter())
        return presenter()(owner, text, caption, type);
    if (screen())
        return screen()(owner, text, caption, type);
    return showOnTerminal(owner, text, caption, type);
}

void SetMessageBoxPresenter(MessageBoxPresenter replacement)
{
    presenter() = std::move(replacement);
}

void SetMessageBoxScreen(MessageBoxPresenter screenBox)
{
    screen() = std::move(screenBox);
}
