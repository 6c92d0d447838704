#include "window.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

struct WindowRecord {
    QPointer<QObject> object;
    WNDPROC procedure = nullptr;
    bool destroying = false;
    void *userData = nullptr;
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

WindowObjectHook objectHook = nullptr;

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
    if (objectHook)
        objectHook(object, true);
    return window;
}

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
        if (objectHook)
            objectHook(object, false);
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
        // A coarse timer may fire up to 5 % early; a pause must last at least what was asked.
        timer->setTimerType(Qt::PreciseTimer);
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

BOOL GetMessage(MSG *message)
{
    if (message)
        *message = MSG{};
    dispatcher();
    // Blocks in the event dispatcher until at least one event source is ready. Messages posted
    // before the quit message are still delivered, so the wait is skipped once it is there.
    QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents;
    if (!quitPosted)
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

void SetWindowObjectHook(WindowObjectHook hook) { objectHook = hook; }

void SetWindowUserData(HWND window, void *data)
{
    if (WindowRecord *record = findRecord(window))
        record->userData = data;
}

void *GetWindowUserData(HWND window)
{
    WindowRecord *record = findRecord(window);
    return record ? record->userData : nullptr;
}
