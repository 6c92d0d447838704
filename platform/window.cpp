#include "window.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

struct WindowRecord {
    QPointer<QObject> object;
    WNDPROC procedure = nullptr;
    bool destroying = false;
    std::map<std::uintptr_t, QTimer *> timers;
};

// The handle table is read by PostMessage on any thread, so it is guarded; it lives on the heap for
// the whole process so that a late post from another thread never meets a destroyed table.
struct WindowTable {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::unique_ptr<WindowRecord>> records;
    std::uintptr_t nextHandle = 1;
};

WindowTable &windowTable()
{
    static auto *table = new WindowTable;
    return *table;
}

std::uintptr_t handleValue(HWND window) { return reinterpret_cast<std::uintptr_t>(window); }

// UI thread only: records are only added and removed there, so the pointer stays valid for the
// duration of the caller's use on that thread.
WindowRecord *findRecord(HWND window)
{
    auto &table = windowTable();
    std::lock_guard lock(table.mutex);
    auto it = table.records.find(handleValue(window));
    return it == table.records.end() ? nullptr : it->second.get();
}

// Posted messages not yet delivered; lets the loop look for an answer that is on its way.
std::atomic<int> messagesInFlight{0};

const QEvent::Type PostedMessageType = static_cast<QEvent::Type>(QEvent::registerEventType());

class PostedMessage : public QEvent
{
public:
    explicit PostedMessage(const MSG &message)
        : QEvent(PostedMessageType)
        , m_message(message)
    {
    }
    MSG m_message;
};

// Receives every posted message on the UI thread. One receiver for all windows keeps the order in
// which messages were posted, also between different windows.
class Dispatcher : public QObject
{
public:
    bool event(QEvent *event) override
    {
        if (event->type() != PostedMessageType)
            return QObject::event(event);
        const MSG &message = static_cast<PostedMessage *>(event)->m_message;
        --messagesInFlight;
        SendMessage(message.hwnd, message.message, message.wParam, message.lParam);
        return true;
    }
};

std::atomic<Dispatcher *> dispatcherInstance{nullptr};

Dispatcher *dispatcher()
{
    Dispatcher *current = dispatcherInstance.load();
    if (!current) {
        current = new Dispatcher;
        dispatcherInstance.store(current);
    }
    return current;
}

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

HWND registerWindow(QObject *object, WNDPROC procedure)
{
    auto record = std::make_unique<WindowRecord>();
    record->object = object;
    record->procedure = procedure;
    std::uintptr_t value;
    {
        auto &table = windowTable();
        std::lock_guard lock(table.mutex);
        value = table.nextHandle++;
        table.records.emplace(value, std::move(record));
    }
    HWND window = reinterpret_cast<HWND>(value);
    dispatcher();
    // A window whose object is deleted by someone else is gone as well.
    QObject::connect(object, &QObject::destroyed, dispatcher(), [window] {
        std::unique_ptr<WindowRecord> gone;
        auto &table = windowTable();
        std::lock_guard lock(table.mutex);
        auto it = table.records.find(handleValue(window));
        if (it != table.records.end()) {
            gone = std::move(it->second);
            table.records.erase(it);
        }
        if (gone)
            for (auto &[id, timer] : gone->timers)
                timer->deleteLater();
    });
    object->installEventFilter(windowEventFilter());
    return window;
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

std::atomic<bool> quitPosted{false};
std::atomic<int> quitCode{0};

} // namespace

HWND CreateWindowFor(QObject *object, WNDPROC procedure)
{
    if (!object || !procedure)
        return nullptr;
    return registerWindow(object, procedure);
}

HWND CreateMessageWindow(WNDPROC procedure)
{
    if (!procedure)
        return nullptr;
    return registerWindow(new QObject, procedure);
}

BOOL DestroyWindow(HWND window)
{
    WindowRecord *record = findRecord(window);
    if (!record || record->destroying)
        return FALSE;
    record->destroying = true;
    record->procedure(window, WM_DESTROY, 0, 0);

    std::unique_ptr<WindowRecord> gone;
    {
        auto &table = windowTable();
        std::lock_guard lock(table.mutex);
        auto it = table.records.find(handleValue(window));
        gone = std::move(it->second);
        table.records.erase(it);
    }
    for (auto &[id, timer] : gone->timers)
        delete timer;
    if (QObject *object = gone->object.data()) {
        object->removeEventFilter(windowEventFilter());
        if (object->isWidgetType())
            static_cast<QWidget *>(object)->hide();
        object->deleteLater();
    }
    return TRUE;
}

BOOL IsWindow(HWND window)
{
    auto &table = windowTable();
    std::lock_guard lock(table.mutex);
    return table.records.count(handleValue(window)) ? TRUE : FALSE;
}

QObject *WindowObject(HWND window)
{
    WindowRecord *record = findRecord(window);
    return record ? record->object.data() : nullptr;
}

QWidget *WindowWidget(HWND window)
{
    QObject *object = WindowObject(window);
    return object && object->isWidgetType() ? static_cast<QWidget *>(object) : nullptr;
}

HWND WindowFromObject(const QObject *object)
{
    if (!object)
        return nullptr;
    auto &table = windowTable();
    std::lock_guard lock(table.mutex);
    for (const auto &[value, record] : table.records)
        if (record->object == object)
            return reinterpret_cast<HWND>(value);
    return nullptr;
}

LRESULT DefWindowProc(HWND window, UINT message, WPARAM, LPARAM)
{
    if (message == WM_CLOSE)
        DestroyWindow(window);
    return 0;
}

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Dispatcher *receiver = dispatcherInstance.load();
    if (!receiver || !IsWindow(window))
        return FALSE;
    ++messagesInFlight;
    QCoreApplication::postEvent(receiver, new PostedMessage(MSG{window, message, wParam, lParam}));
    return TRUE;
}

namespace {
MessageSpy messageSpy = nullptr;
}

void SetMessageSpy(MessageSpy spy) { messageSpy = spy; }

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    WindowRecord *record = findRecord(window);
    if (!record)
        return 0;
    if (messageSpy)
        messageSpy(window, message, wParam, lParam);
    return record->procedure(window, message, wParam, lParam);
}

std::uintptr_t SetTimer(HWND window, std::uintptr_t id, UINT milliseconds)
{
    WindowRecord *record = findRecord(window);
    if (!record || record->destroying)
        return 0;
    QTimer *&timer = record->timers[id];
    if (!timer) {
        timer = new QTimer(dispatcher());
        QObject::connect(timer, &QTimer::timeout, dispatcher(), [window, id] { SendMessage(window, WM_TIMER, id, 0); });
    }
    timer->start(int(std::min<UINT>(milliseconds, INT32_MAX)));
    return id;
}

BOOL KillTimer(HWND window, std::uintptr_t id)
{
    WindowRecord *record = findRecord(window);
    if (!record)
        return FALSE;
    auto it = record->timers.find(id);
    if (it == record->timers.end())
        return FALSE;
    // The timer may be the one whose expiry is being handled right now.
    it->second->stop();
    it->second->deleteLater();
    record->timers.erase(it);
    return TRUE;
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

namespace {

// Right after a message was handled, the next one often follows within microseconds (an echo result
// from the worker): a short look for it costs less than falling asleep and being woken. An idle
// program handles nothing, so it never looks.
bool answerOnItsWay()
{
    constexpr auto lookTime = std::chrono::microseconds(50);
    const auto end = std::chrono::steady_clock::now() + lookTime;
    do {
        if (messagesInFlight.load() > 0)
            return true;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

} // namespace

BOOL GetMessage(MSG *message)
{
    if (message)
        *message = MSG{};
    dispatcher();
    // Blocks in the event dispatcher until at least one event source is ready. Messages posted
    // before the quit message are still delivered, so the wait is skipped once it is there.
    QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents;
    if (!quitPosted && !answerOnItsWay())
        flags |= QEventLoop::WaitForMoreEvents;
    QCoreApplication::processEvents(flags);
    // Outside exec() Qt never reaches a level at which deferred deletions run; run them here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!quitPosted.exchange(false))
        return TRUE;
    if (message) {
        message->message = WM_QUIT;
        message->wParam = WPARAM(quitCode.load());
    }
    return FALSE;
}

void PostQuitMessage(int exitCode)
{
    quitCode = exitCode;
    quitPosted = true;
    if (auto *eventDispatcher = QAbstractEventDispatcher::instance(QCoreApplication::instance()
                                                                       ? QCoreApplication::instance()->thread()
                                                                       : QThread::currentThread()))
        eventDispatcher->wakeUp();
}

int QuitExitCode() { return quitCode.load(); }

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
