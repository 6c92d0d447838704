// Dialog boxes from templates, and the text and state of controls.
//
// A template gives its geometry in dialog units; they are converted with the dialog font's average
// character width (a quarter of it per horizontal unit) and height (an eighth per vertical unit), so
// layouts follow the template at any font. Controls keep their numbers as objectName.
#pragma once

#include "platform/window.h"

#include <cstddef>

class QDialog;

using DLGPROC = LRESULT (*)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

enum class ControlKind
{
    PushButton,
    DefPushButton,
    LeftText,
    CenterText,
    Edit, // single line, scrolls sideways
    MultiLineEdit,
    CheckBox, // toggles itself; text on the left with ControlStyle::LeftText
    ComboBox, // editable drop-down
    DropDownList, // a drop-down to choose from, not to type in
    Icon,
    Animation, // a frame-by-frame picture, played by its owner
};

namespace ControlStyle {
inline constexpr UINT None = 0;
inline constexpr UINT TabStop = 0x1;
inline constexpr UINT LeftText = 0x2;
inline constexpr UINT Border = 0x8;
} // namespace ControlStyle

struct DialogItem
{
    ControlKind kind;
    int id; // -1 for none
    const char *text;
    int x, y, cx, cy;
    UINT style;
};

struct DialogTemplate
{
    int id;
    const char *caption;
    int x, y, cx, cy;
    const char *fontName;
    int pointSize;
    bool centred;
    const DialogItem *items;
    std::size_t count;
};

inline constexpr int BN_CLICKED = 0;

// Dialog procedures get WM_INITDIALOG (lParam = the caller's parameter), WM_COMMAND with the control
// number in the low word (a button's click; Esc gives IDCANCEL, Enter the default button's number) and
// WM_CLOSE (the close box: lParam 0). A procedure returns nonzero for what it handled; WM_CLOSE left
// unhandled becomes the command IDCANCEL.
// Modal: returns the result given to EndDialog, or -1 when the dialog could not be made.
LRESULT DialogBoxParam(const DialogTemplate &dialogTemplate, HWND owner, DLGPROC procedure, LPARAM parameter);
// Modeless: the dialog is shown and its handle returned.
HWND CreateDialogParam(const DialogTemplate &dialogTemplate, HWND owner, DLGPROC procedure, LPARAM parameter);
BOOL EndDialog(HWND dialog, LRESULT result);
QDialog *DialogObject(HWND dialog);

// True when message is a key for the dialog (its window or one of its controls has the focus): the
// dialog's own keyboard handling (Tab, Enter, Esc) takes it then.
BOOL IsDialogMessage(HWND dialog, MSG *message);

// Pixels of a horizontal and a vertical dialog unit count in the dialog's font.
int DialogUnitsToPixelsX(const DialogTemplate &dialogTemplate, int units);
int DialogUnitsToPixelsY(const DialogTemplate &dialogTemplate, int units);

HWND GetDlgItem(HWND dialog, int id);

// Texts of windows and controls (title, edit text, label, button, drop-down box's edit field).
BOOL SetWindowText(HWND window, const char *text);
int GetWindowText(HWND window, char *buffer, int size); // at most size - 1 characters; the count
BOOL SetDlgItemText(HWND dialog, int id, const char *text);
UINT GetDlgItemText(HWND dialog, int id, char *buffer, int size);
BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned);
// The control's text as a decimal number; 0 with *translated FALSE when it is none (no digits, other
// characters after them, a minus sign for an unsigned read, or beyond 32 bits).
UINT GetDlgItemInt(HWND dialog, int id, BOOL *translated, BOOL isSigned);

inline constexpr UINT BST_UNCHECKED = 0;
inline constexpr UINT BST_CHECKED = 1;
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);

BOOL EnableWindow(HWND window, BOOL enable);
HWND SetFocus(HWND window);
