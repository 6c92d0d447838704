// A modal dialog of the resources that edits something with OK and Cancel: show fills the controls in
// as it opens (the dialog manager then puts the focus on the first tab stop), store reads them back at
// OK; Cancel and the close button leave everything as it was.
#pragma once

#include "platform/gui/dialog.h"
#include "platform/window.h"
#include "resources/resourcedata.h"

template<void (*show)(HWND), void (*store)(HWND)>
LRESULT OkCancelDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        show(dialog);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            store(dialog);
            PostMessage(dialog, WM_CLOSE, 0, 1);
        } else if (LOWORD(wParam) == IDCANCEL) {
            PostMessage(dialog, WM_CLOSE, 0, 0);
        }
        return TRUE;
    case WM_CLOSE:
        EndDialog(dialog, lParam);
        return TRUE;
    default:
        return FALSE;
    }
}

template<void (*show)(HWND), void (*store)(HWND)>
void ShowOkCancelDialog(int resource, HWND owner)
{
    DialogBoxParam(DialogResource(resource), owner, OkCancelDialogProc<show, store>, 0);
}
