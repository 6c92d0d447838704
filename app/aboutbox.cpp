/*
 * Fills a modal dialog with the program's title and icon, and sends OK through WM_CLOSE so that a
 * single case ends the box.
 */
#include "aboutbox.h"

#include "hopwarden_version.h"
#include "platform/format.h"
#include "platform/gui/dialog.h"
#include "resources/resourcedata.h"

#include <QIcon>
#include <QLabel>

namespace {

LRESULT AboutDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        SetDlgItemText(dialog, IDC_ABOUT_TITLE, APP_TITLE);
        if (auto *icon = qobject_cast<QLabel *>(WindowWidget(GetDlgItem(dialog, IDC_ABOUT_ICON))))
            icon->setPixmap(QIcon(QStringLiteral(":/icon/hopwarden.svg")).pixmap(icon->size() - QSize(4, 4)));
        return TRUE;
    case WM_COMMAND:
        // Any other command, IDCANCEL included, counts as handled yet closes nothing.
        if (LOWORD(wParam) == IDOK)
            PostMessage(dialog, WM_CLOSE, 0, 1);
        return TRUE;
    case WM_CLOSE:
        // OK posts 1 as lParam, so the dialog's result is then 1; ShowAboutBox drops it.
        EndDialog(dialog, lParam);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void ShowAboutBox(HWND owner)
{
    DialogBoxParam(DialogResource(IDD_ABOUT), owner, AboutDialog, 0);
}
