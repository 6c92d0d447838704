#include "widgetwindow.h"

#include "platform/msgbox.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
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

// The keys the accelerator table holds; any other key goes to its control unoffered.
WPARAM virtualKeyFor(int key)
{
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return WPARAM('A' + (key - Qt::Key_A));
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return VK_RETURN;
    case Qt::Key_Escape:
        return VK_ESCAPE;
    default:
        return 0;
    }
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

bool asksYesOrNo(UINT type)
{
    return (type & MB_TYPEMASK) == MB_YESNO;
}

int answerFor(QMessageBox::StandardButton button)
{
    switch (button) {
    case QMessageBox::Ok:
        return IDOK;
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
    case MB_ICONWARNING:
        return QMessageBox::Warning;
    default:
        return QMessageBox::NoIcon;
    }
}

int showOnScreen(HWND owner, const char *text, const char *caption, UINT type)
{
    // Qt titles a window without a title after the application; an empty caption (a WhoIs box for an
    // empty server name) shows as empty: a zero-width space is a title Qt keeps.
    const QString title = caption && *caption ? QString::fromUtf8(caption) : QString(QChar(0x200B));
    QMessageBox box(iconFor(type), title, QString::fromUtf8(text ? text : ""),
        asksYesOrNo(type) ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, WindowWidget(owner));
    box.setDefaultButton(asksYesOrNo(type) ? QMessageBox::Yes : QMessageBox::Ok);
    if (type & MB_TOPMOST)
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
    const Qt::KeyboardModifiers modifiers
        = insideFilter ? filteredModifiers : QGuiApplication::queryKeyboardModifiers();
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
