/*
 * Builds Qt dialogs and their controls from static templates and drives them through Win32-style
 * dialog procedures. buildDialog creates the controls and then registers the dialog with
 * dialogWindowProc; after that initialise sends WM_INITDIALOG, and button clicks and Esc reach the
 * procedure as WM_COMMAND. EndDialog stores the result in the TemplateDialog, where a modal
 * DialogBoxParam reads it once its event loop has ended. Controls are found by number through
 * objectName and get a window handle on first lookup, so the text, check, enable and focus
 * functions work on handles throughout. Text crosses this boundary as UTF-8, and lengths count
 * bytes.
 */
#include "dialog.h"

#include "widgetwindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char procedureProperty[] = "hopwarden.dialogProcedure";

// One dialog with its procedure and outcome. m_window stays null until buildDialog registers the
// finished dialog. m_result keeps the full LRESULT, since QDialog's own result is only an int, and
// m_ended tells DialogBoxParam that EndDialog has already run.
class TemplateDialog : public QDialog
{
public:
    TemplateDialog(QWidget *parent, DLGPROC procedure)
        : QDialog(parent)
        , m_procedure(procedure)
    { }

    DLGPROC m_procedure;
    HWND m_window = nullptr;
    LRESULT m_result = 0;
    bool m_ended = false;

    // Esc: the command IDCANCEL, whether or not the dialog has a Cancel button; the procedure decides.
    void reject() override { SendMessage(m_window, WM_COMMAND, WPARAM(IDCANCEL), 0); }
};

TemplateDialog *templateDialog(HWND dialog)
{
    return dynamic_cast<TemplateDialog *>(WindowObject(dialog));
}

LRESULT dialogWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    TemplateDialog *dialog = templateDialog(window);
    if (!dialog)
        return 0;
    const LRESULT handled = dialog->m_procedure(window, message, wParam, lParam);
    if (!handled && message == WM_CLOSE)
        SendMessage(window, WM_COMMAND, WPARAM(IDCANCEL), 0);
    return handled;
}

QFont dialogFont(const DialogTemplate &dialogTemplate)
{
    // The template's font where this system has it; the usual sans-serif face of the same size otherwise.
    QFont font(QString::fromUtf8(dialogTemplate.fontName), dialogTemplate.pointSize);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QSize baseUnits(const DialogTemplate &dialogTemplate)
{
    const QFontMetrics metrics(dialogFont(dialogTemplate));
    const QString sample = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // The sample has 52 letters, so dividing by 26 gives twice the average width, and adding 1
    // before halving rounds to the nearest pixel: an advance of 390 gives 15, then 16 / 2 = 8.
    const int averageWidth = (metrics.horizontalAdvance(sample) / 26 + 1) / 2;
    return QSize(averageWidth, metrics.height());
}

// Every ControlKind needs a case here, because the code after the switch uses control without a
// test.
QWidget *createControl(const DialogItem &item, QWidget *parent)
{
    const QString text = QString::fromUtf8(item.text ? item.text : "");
    QWidget *control = nullptr;
    switch (item.kind) {
    case ControlKind::PushButton:
    case ControlKind::DefPushButton: {
        auto *button = new QPushButton(text, parent);
        // QDialog makes its push buttons auto-default, so a focused one would take Enter;
        // switching that off leaves Enter to the DefPushButton.
        button->setAutoDefault(false);
        button->setDefault(item.kind == ControlKind::DefPushButton);
        const int id = item.id;
        // The handle is looked up at the click, since the dialog has none yet while its controls
        // are being made. WORD keeps a negative number out of the high word: -1 becomes 0xFFFF,
        // and BN_CLICKED stays 0 above it.
        QObject::connect(button, &QPushButton::clicked, button, [parent, id] {
            SendMessage(WindowFromObject(parent), WM_COMMAND, WPARAM(WORD(id)) | (WPARAM(BN_CLICKED) << 16), 0);
        });
        control = button;
        break;
    }
    case ControlKind::LeftText:
    case ControlKind::CenterText: {
        auto *label = new QLabel(text, parent);
        label->setAlignment((item.kind == ControlKind::CenterText ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
        // Without this, QLabel would guess the format and show text that looks like markup as rich
        // text.
        label->setTextFormat(Qt::PlainText);
        control = label;
        break;
    }
    case ControlKind::Edit: {
        auto *edit = new QLineEdit(text, parent);
        control = edit;
        break;
    }
    case ControlKind::MultiLineEdit: {
        auto *edit = new QPlainTextEdit(text, parent);
        edit->setTabChangesFocus(true);
        control = edit;
        break;
    }
    case ControlKind::CheckBox: {
        auto *box = new QCheckBox(text, parent);
        if (item.style & ControlStyle::LeftText)
            box->setLayoutDirection(Qt::RightToLeft);
        control = box;
        break;
    }
    case ControlKind::ComboBox:
    case ControlKind::DropDownList: {
        auto *box = new QComboBox(parent);
        box->setEditable(item.kind == ControlKind::ComboBox);
        box->setInsertPolicy(QComboBox::NoInsert);
        control = box;
        break;
    }
    case ControlKind::Icon:
    case ControlKind::Animation: {
        auto *label = new QLabel(parent);
        label->setAlignment(Qt::AlignCenter);
        if (item.style & ControlStyle::Border)
            label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        control = label;
        break;
    }
    }
    if (item.id >= 0)
        control->setObjectName(QString::number(item.id));
    // A multi-line edit outside the tab order still takes the focus by click, so its text can be
    // selected; other controls without TabStop take none. initialise relies on these policies to
    // find the first tab stop.
    if (!(item.style & ControlStyle::TabStop))
        control->setFocusPolicy(item.kind == ControlKind::MultiLineEdit ? Qt::ClickFocus : Qt::NoFocus);
    else
        control->setFocusPolicy(Qt::StrongFocus);
    return control;
}

TemplateDialog *buildDialog(const DialogTemplate &dialogTemplate, HWND owner, DLGPROC procedure)
{
    auto *dialog = new TemplateDialog(WindowWidget(owner), procedure);
    dialog->setWindowTitle(QString::fromUtf8(dialogTemplate.caption));
    // Set before the controls are made, because they inherit it and the loop takes the height of a
    // combo box from its sizeHint.
    dialog->setFont(dialogFont(dialogTemplate));
    dialog->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    dialog->setObjectName(QString::number(dialogTemplate.id));
    const auto x = [&](int units) { return DialogUnitsToPixelsX(dialogTemplate, units); };
    const auto y = [&](int units) { return DialogUnitsToPixelsY(dialogTemplate, units); };
    // Created in template order, which is also the tab order.
    for (std::size_t i = 0; i < dialogTemplate.count; ++i) {
        const DialogItem &item = dialogTemplate.items[i];
        QWidget *control = createControl(item, dialog);
        control->setGeometry(x(item.x), y(item.y), x(item.cx), y(item.cy));
        // A drop-down's height in a template includes its dropped list; the box itself is as high as
        // its field, and the list drops over whatever lies below.
        if (qobject_cast<QComboBox *>(control))
            control->resize(control->width(), control->sizeHint().height());
    }
    dialog->setFixedSize(x(dialogTemplate.cx), y(dialogTemplate.cy));
    const QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                          : QRect(0, 0, 1024, 768);
    // move takes the top left corner, so the dialog's own centre is subtracted: on a 1920 x 1080
    // area at the origin, a 400 x 300 dialog goes to (959, 539) - (199, 149) = (760, 390).
    // Otherwise the template's position counts from the owner's corner, if there is an owner.
    if (dialogTemplate.centred)
        dialog->move(screen.center() - dialog->rect().center());
    else if (QWidget *ownerWidget = WindowWidget(owner))
        dialog->move(ownerWidget->geometry().topLeft() + QPoint(x(dialogTemplate.x), y(dialogTemplate.y)));
    else
        dialog->move(x(dialogTemplate.x), y(dialogTemplate.y));
    // Made last: from here on messages can reach the procedure, and every control it may ask for
    // exists.
    dialog->m_window = CreateWindowFor(dialog, dialogWindowProc);
    return dialog;
}

// Children come back in creation order, which is template order, so first is the first tab stop. A
// nonzero answer to WM_INITDIALOG lets the focus go there; zero leaves it where the procedure put
// it.
void initialise(TemplateDialog *dialog, LPARAM parameter)
{
    QWidget *first = nullptr;
    for (QWidget *child : dialog->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        if (!first && child->focusPolicy() & Qt::TabFocus)
            first = child;
    if (dialog->m_procedure(dialog->m_window, WM_INITDIALOG, WPARAM(0), parameter) && first)
        first->setFocus();
}

QWidget *controlWidget(HWND window)
{
    return WindowWidget(window);
}

} // namespace

int DialogUnitsToPixelsX(const DialogTemplate &dialogTemplate, int units)
{
    // Adding 2, half the divisor, rounds counts of zero or more to the nearest pixel: 50 units at
    // a width of 7 give 352 / 4 = 88.
    return (units * baseUnits(dialogTemplate).width() + 2) / 4;
}

int DialogUnitsToPixelsY(const DialogTemplate &dialogTemplate, int units)
{
    return (units * baseUnits(dialogTemplate).height() + 4) / 8;
}

LRESULT DialogBoxParam(const DialogTemplate &dialogTemplate, HWND owner, DLGPROC procedure, LPARAM parameter)
{
    if (!procedure)
        return -1;
    TemplateDialog *dialog = buildDialog(dialogTemplate, owner, procedure);
    HWND window = dialog->m_window;
    // Set before initialise, because EndDialog asks isModal and may be called during
    // WM_INITDIALOG. In that case exec must be skipped, or it would show the ended dialog again
    // and wait for another EndDialog.
    dialog->setModal(true);
    initialise(dialog, parameter);
    if (!dialog->m_ended)
        dialog->exec();
    // Read before DestroyWindow, after which dialog must not be used.
    const LRESULT result = dialog->m_result;
    DestroyWindow(window);
    return result;
}

// The caller keeps the handle and has to destroy the dialog, since EndDialog only hides a modeless
// one.
HWND CreateDialogParam(const DialogTemplate &dialogTemplate, HWND owner, DLGPROC procedure, LPARAM parameter)
{
    if (!procedure)
        return nullptr;
    TemplateDialog *dialog = buildDialog(dialogTemplate, owner, procedure);
    HWND window = dialog->m_window;
    dialog->show();
    initialise(dialog, parameter);
    return window;
}

BOOL EndDialog(HWND window, LRESULT result)
{
    TemplateDialog *dialog = templateDialog(window);
    if (!dialog)
        return FALSE;
    dialog->m_result = result;
    dialog->m_ended = true;
    if (dialog->isModal())
        dialog->done(int(result));
    else
        dialog->hide();
    return TRUE;
}

QDialog *DialogObject(HWND dialog)
{
    return templateDialog(dialog);
}

BOOL IsDialogMessage(HWND window, MSG *message)
{
    QDialog *dialog = templateDialog(window);
    if (!dialog || !message || !dialog->isVisible())
        return FALSE;
    const QWidget *focus = QApplication::focusWidget();
    return focus && (focus == dialog || dialog->isAncestorOf(focus)) ? TRUE : FALSE;
}

HWND GetDlgItem(HWND dialog, int id)
{
    QObject *object = WindowObject(dialog);
    if (!object)
        return nullptr;
    QWidget *control = object->findChild<QWidget *>(QString::number(id));
    if (!control)
        return nullptr;
    if (HWND window = WindowFromObject(control))
        return window;
    return CreateWindowFor(control, DefWindowProc);
}

BOOL SetWindowText(HWND window, const char *text)
{
    QWidget *widget = controlWidget(window);
    if (!widget)
        return FALSE;
    const QString value = QString::fromUtf8(text ? text : "");
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        edit->setText(value);
    else if (auto *multiLine = qobject_cast<QPlainTextEdit *>(widget))
        multiLine->setPlainText(value);
    else if (auto *label = qobject_cast<QLabel *>(widget))
        label->setText(value);
    else if (auto *button = qobject_cast<QAbstractButton *>(widget))
        button->setText(value);
    else if (auto *box = qobject_cast<QComboBox *>(widget))
        box->setEditText(value);
    else
        widget->setWindowTitle(value);
    return TRUE;
}

namespace {
QString windowText(QWidget *widget)
{
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        return edit->text();
    if (auto *multiLine = qobject_cast<QPlainTextEdit *>(widget))
        return multiLine->toPlainText();
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->text();
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        return button->text();
    if (auto *box = qobject_cast<QComboBox *>(widget))
        return box->currentText();
    return widget->windowTitle();
}

int windowTextLength(HWND window)
{
    QWidget *widget = controlWidget(window);
    return widget ? int(windowText(widget).toUtf8().size()) : 0;
}
} // namespace

int GetWindowText(HWND window, char *buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    // Emptied before the lookup, so that GetDlgItemInt can parse its local buffer even when the
    // control does not exist.
    buffer[0] = '\0';
    QWidget *widget = controlWidget(window);
    if (!widget)
        return 0;
    const QByteArray text = windowText(widget).toUtf8();
    // One byte is kept for the null. With size 4 and the bytes a b C3 A9, count starts at 3, A9
    // moves it to 2 and C3 stops it, giving ab. A text that fits whole is not shortened.
    int count = std::min<int>(int(text.size()), size - 1);
    // Never end inside a character that takes several bytes.
    while (count > 0 && count < int(text.size()) && (uchar(text[count]) & 0xC0) == 0x80)
        --count;
    std::memcpy(buffer, text.constData(), size_t(count));
    buffer[count] = '\0';
    return count;
}

BOOL SetDlgItemText(HWND dialog, int id, const char *text)
{
    return SetWindowText(GetDlgItem(dialog, id), text);
}

UINT GetDlgItemText(HWND dialog, int id, char *buffer, int size)
{
    return UINT(GetWindowText(GetDlgItem(dialog, id), buffer, size));
}

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned)
{
    const QByteArray text = isSigned ? QByteArray::number(int(value)) : QByteArray::number(value);
    return SetDlgItemText(dialog, id, text.constData());
}

UINT GetDlgItemInt(HWND dialog, int id, BOOL *translated, BOOL isSigned)
{
    if (translated)
        *translated = FALSE;
    char text[64];
    // A text of 64 bytes or more would be cut in the buffer and could read as a different number,
    // so it is refused.
    if (windowTextLength(GetDlgItem(dialog, id)) >= int(sizeof text))
        return 0;
    GetDlgItemText(dialog, id, text, sizeof text);
    const char *start = text;
    while (*start == ' ' || *start == '\t')
        ++start;
    const bool negative = *start == '-';
    if (negative && !isSigned)
        return 0;
    // strtoull would accept spaces and a sign itself, so the sign is taken off here and a digit
    // must follow at once; "- 5" and "+-5" fail.
    const char *digits = start + ((*start == '-' || *start == '+') ? 1 : 0);
    if (*digits < '0' || *digits > '9')
        return 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long long magnitude = std::strtoull(digits, &end, 10);
    while (*end == ' ' || *end == '\t')
        ++end;
    if (*end != '\0' || errno == ERANGE)
        return 0;
    // The lowest signed value has a magnitude one above the highest, so -2147483648 passes and
    // 2147483648 does not.
    if (isSigned ? magnitude > (negative ? 2147483648ull : 2147483647ull) : magnitude > 0xffffffffull)
        return 0;
    if (translated)
        *translated = TRUE;
    // The subtraction is unsigned, where wrapping is defined: -5 becomes 0xFFFFFFFB, which is -5
    // again when cast to int.
    return negative ? UINT(0u - UINT(magnitude)) : UINT(magnitude);
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check)
{
    auto *button = qobject_cast<QAbstractButton *>(controlWidget(GetDlgItem(dialog, id)));
    if (!button)
        return FALSE;
    button->setChecked(check == BST_CHECKED);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id)
{
    auto *button = qobject_cast<QAbstractButton *>(controlWidget(GetDlgItem(dialog, id)));
    return button && button->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

BOOL EnableWindow(HWND window, BOOL enable)
{
    QWidget *widget = controlWidget(window);
    if (!widget)
        return FALSE;
    const BOOL wasDisabled = widget->isEnabled() ? FALSE : TRUE;
    widget->setEnabled(enable);
    return wasDisabled;
}

HWND SetFocus(HWND window)
{
    QWidget *widget = controlWidget(window);
    // Read before setFocus changes it. The result is null when the old widget has no handle, as
    // for a control never looked up with GetDlgItem.
    QWidget *previous = QApplication::focusWidget();
    if (widget)
        widget->setFocus();
    return previous ? WindowFromObject(previous) : nullptr;
}
