#include "widgetwindow.h"

#include "platform/msgbox.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QWidget>

namespace {

// Translates the close box and size changes of a registered widget into window messages.
class WindowEventFilter : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Close && event->type() != QEvent::Resize)
            return false;
        HWND window = WindowFromObject(watched);
        if (!window)
            return false;
        if (event->type() == QEvent::Close) {
            // The procedure decides; DefWindowProc destroys the window.
            event->ignore();
            SendMessage(window, WM_CLOSE, 0, 0);
            return true;
        }
        const QSize size = static_cast<QResizeEvent *>(event)->size();
        SendMessage(window, WM_SIZE, 0, MAKELPARAM(WORD(size.width()), WORD(size.height())));
        return false;
    }
};

WindowEventFilter *windowEventFilter()
{
    static WindowEventFilter *filter = new WindowEventFilter;
    return filter;
}

MessageFilter messageFilter = nullptr;
Qt::KeyboardModifiers filteredModifiers;
bool insideFilter = false;

WPARAM virtualKeyFor(int key)
{
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return WPARAM('A' + (key - Qt::Key_A));
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return WPARAM('0' + (key - Qt::Key_0));
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return WPARAM(0x70 + (key - Qt::Key_F1));
    struct KeyMapping {
        int qtKey;
        WPARAM virtualKey;
    };
    static const KeyMapping keys[] = {
        {Qt::Key_Return, VK_RETURN}, {Qt::Key_Enter, VK_RETURN}, {Qt::Key_Escape, VK_ESCAPE},
        {Qt::Key_Tab, VK_TAB},       {Qt::Key_Backtab, VK_TAB},  {Qt::Key_Backspace, 0x08},
        {Qt::Key_Space, 0x20},       {Qt::Key_PageUp, 0x21},     {Qt::Key_PageDown, 0x22},
        {Qt::Key_End, 0x23},         {Qt::Key_Home, 0x24},       {Qt::Key_Left, 0x25},
        {Qt::Key_Up, 0x26},          {Qt::Key_Right, 0x27},      {Qt::Key_Down, 0x28},
        {Qt::Key_Insert, 0x2D},      {Qt::Key_Delete, 0x2E},     {Qt::Key_Shift, VK_SHIFT},
        {Qt::Key_Control, VK_CONTROL}, {Qt::Key_Alt, VK_MENU},
    };
    for (const KeyMapping &mapping : keys)
        if (mapping.qtKey == key)
            return mapping.virtualKey;
    return 0;
}

HWND nearestWindow(QObject *object)
{
    for (; object; object = object->parent())
        if (HWND window = WindowFromObject(object))
            return window;
    return nullptr;
}

// Offers key presses to the program's message filter before the focused control sees them. Keys
// meant for a modal dialog or an open popup menu are theirs alone, as in a modal loop of their own.
class KeyFilter : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress || !messageFilter || insideFilter || !watched->isWidgetType())
            return false;
        if (QApplication::activeModalWidget() || QApplication::activePopupWidget())
            return false;
        // A key press that its control leaves alone travels on to the parents; offer it once, where
        // it starts: at the focused control, or at the window when nothing has the focus.
        const QWidget *focus = QApplication::focusWidget();
        if (focus ? watched != focus : !static_cast<QWidget *>(watched)->isWindow())
            return false;
        auto *keyEvent = static_cast<QKeyEvent *>(event);
        MSG message;
        message.hwnd = nearestWindow(watched);
        message.message = WM_KEYDOWN;
        message.wParam = virtualKeyFor(keyEvent->key());
        message.lParam = 0;
        if (message.wParam == 0)
            return false;
        filteredModifiers = keyEvent->modifiers();
        insideFilter = true;
        const bool handled = messageFilter(message);
        insideFilter = false;
        return handled;
    }
};

struct ButtonSet {
    UINT type;
    QMessageBox::StandardButton buttons[3];
};

// The buttons of each box type, in the order the default-button flags count them.
const ButtonSet buttonSets[] = {
    {MB_OK, {QMessageBox::Ok, QMessageBox::NoButton, QMessageBox::NoButton}},
    {MB_OKCANCEL, {QMessageBox::Ok, QMessageBox::Cancel, QMessageBox::NoButton}},
    {MB_ABORTRETRYIGNORE, {QMessageBox::Abort, QMessageBox::Retry, QMessageBox::Ignore}},
    {MB_YESNOCANCEL, {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel}},
    {MB_YESNO, {QMessageBox::Yes, QMessageBox::No, QMessageBox::NoButton}},
    {MB_RETRYCANCEL, {QMessageBox::Retry, QMessageBox::Cancel, QMessageBox::NoButton}},
};

int answerFor(QMessageBox::StandardButton button)
{
    switch (button) {
    case QMessageBox::Ok:
        return IDOK;
    case QMessageBox::Cancel:
        return IDCANCEL;
    case QMessageBox::Abort:
        return IDABORT;
    case QMessageBox::Retry:
        return IDRETRY;
    case QMessageBox::Ignore:
        return IDIGNORE;
    case QMessageBox::Yes:
        return IDYES;
    case QMessageBox::No:
        return IDNO;
    default:
        return IDCANCEL;
    }
}

QMessageBox::Icon iconFor(UINT type)
{
    switch (type & MB_ICONMASK) {
    case MB_ICONERROR:
        return QMessageBox::Critical;
    case MB_ICONQUESTION:
        return QMessageBox::Question;
    case MB_ICONWARNING:
        return QMessageBox::Warning;
    case MB_ICONINFORMATION:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

int showOnScreen(HWND owner, const char *text, const char *caption, UINT type)
{
    QMessageBox box(iconFor(type), QString::fromUtf8(caption ? caption : ""), QString::fromUtf8(text ? text : ""),
                    QMessageBox::NoButton, WindowWidget(owner));
    const ButtonSet *set = &buttonSets[0];
    for (const ButtonSet &candidate : buttonSets)
        if (candidate.type == (type & MB_TYPEMASK))
            set = &candidate;
    const unsigned defaultIndex = (type & MB_DEFMASK) >> 8;
    for (unsigned i = 0; i < 3 && set->buttons[i] != QMessageBox::NoButton; ++i) {
        QPushButton *button = box.addButton(set->buttons[i]);
        if (i == defaultIndex)
            box.setDefaultButton(button);
    }
    if (type & (MB_TOPMOST | MB_SYSTEMMODAL))
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
    auto *clicked = box.clickedButton();
    return clicked ? answerFor(box.standardButton(clicked)) : IDCANCEL;
}


void watchWidget(QObject *object, bool registered)
{
    if (!object->isWidgetType())
        return;
    if (registered) {
        object->installEventFilter(windowEventFilter());
        return;
    }
    object->removeEventFilter(windowEventFilter());
    static_cast<QWidget *>(object)->hide();
}

// Whatever links a widget window links this file, so its widgets are watched and its boxes shown
// from the first window on.
const bool widgetHalfInstalled = [] {
    SetWindowObjectHook(watchWidget);
    SetMessageBoxScreen(showOnScreen);
    return true;
}();

} // namespace

QWidget *WindowWidget(HWND window)
{
    QObject *object = WindowObject(window);
    return object && object->isWidgetType() ? static_cast<QWidget *>(object) : nullptr;
}

void SetMessageFilter(MessageFilter filter)
{
    static KeyFilter *keyFilter = nullptr;
    messageFilter = filter;
    if (!keyFilter && qApp) {
        keyFilter = new KeyFilter;
        qApp->installEventFilter(keyFilter);
    }
}

bool IsKeyDown(WPARAM virtualKey)
{
    const Qt::KeyboardModifiers modifiers = insideFilter ? filteredModifiers : QGuiApplication::queryKeyboardModifiers();
    switch (virtualKey) {
    case VK_CONTROL:
        return modifiers.testFlag(Qt::ControlModifier);
    case VK_SHIFT:
        return modifiers.testFlag(Qt::ShiftModifier);
    case VK_MENU:
        return modifiers.testFlag(Qt::AltModifier);
    default:
        return false;
    }
}
