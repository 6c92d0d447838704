#include "window.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

struct WindowRecord
{
    QPointer<QObject> object;
    WNDPROC procedure = nullptr;
    bool destroying = false;
    void *userData = nullptr;
    std::map<std::uintptr_t, QTimer *> timers;
};

// The handle table is read by PostMessage on any thread, so it is guarded; it lives on the heap for
// the whole process so that a late post from another thread never meets a destroyed table.
struct WindowTable
{
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::unique_ptr<WindowRecord>> records;
    std::uintptr_t nextHandle = 1;
};

WindowTable &windowTable()
{
    static auto *table = new WindowTable;
    return *table;
}

std::uintptr_t handleValue(HWND window)
{
    return reinterpret_cast<std::uintptr_t>(window);
}

// UI thread only: records are only added and removed there, so the pointer stays valid for the
// duration of the caller's use on that thread.
WindowRecord *findRecord(HWND window)
{
    auto &table = windowTable();
    std::lock_guard lock(table.mutex);
    auto it = table.records.find(handleValue(window));
    return it == table.records.end() ? nullptr : it->second.get();
}

// Posted messages wait in one ring for all windows, which keeps the order in which they were posted,
// also between different windows. A post costs no allocation once the ring has grown to the traffic,
// and wakes the UI thread through an eventfd only when nothing posted is waiting for it yet.
class PostedQueue
{
public:
    // Any thread. False when the ring cannot grow.
    bool push(const MSG &message)
    {
        bool wake;
        {
            std::lock_guard lock(m_mutex);
            if (m_count == m_ring.size()) {
                try {
                    grow();
                } catch (const std::bad_alloc &) {
                    return false;
                }
            }
            m_ring[(m_first + m_count) % m_ring.size()] = message;
            ++m_count;
            wake = !m_signalled;
            m_signalled = true;
        }
        if (wake)
            signal();
        return true;
    }

    // UI thread: the oldest message, when there is one. The eventfd stays signalled while more wait,
    // so that each turn of the event loop (a nested one too) takes the next one.
    bool pop(MSG &message)
    {
        bool more;
        {
            std::lock_guard lock(m_mutex);
            if (m_count == 0) {
                m_signalled = false;
                return false;
            }
            message = m_ring[m_first];
            m_first = (m_first + 1) % m_ring.size();
            --m_count;
            more = m_count != 0;
            m_signalled = more;
        }
        if (more)
            signal();
        return true;
    }

    int descriptor() const { return m_descriptor; }

    std::size_t size()
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

    void acknowledge()
    {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t taken = read(m_descriptor, &count, sizeof count);
    }

private:
    void grow()
    {
        std::vector<MSG> larger(m_ring.empty() ? INITIAL_RING_SIZE : m_ring.size() * 2);
        for (std::size_t i = 0; i < m_count; ++i)
            larger[i] = m_ring[(m_first + i) % m_ring.size()];
        m_ring.swap(larger);
        m_first = 0;
    }

    void signal()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_descriptor, &one, sizeof one);
    }

    static constexpr std::size_t INITIAL_RING_SIZE = 64;
    const int m_descriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::mutex m_mutex; // guards what follows
    std::vector<MSG> m_ring;
    std::size_t m_first = 0;
    std::size_t m_count = 0;
    bool m_signalled = false; // the eventfd is, or is about to be, readable
};

// Lives for the whole process, like the window table: a late post from another thread never meets a
// destroyed queue.
PostedQueue &postedQueue()
{
    static auto *queue = new PostedQueue;
    return *queue;
}

// Delivers one posted message; false when none was waiting.
bool deliverPostedMessage()
{
    MSG message;
    if (!postedQueue().pop(message))
        return false;
    SendMessage(message.hwnd, message.message, message.wParam, message.lParam);
    return true;
}

// The UI thread's object for every window's timers and for the posted messages' wake-ups.
class Dispatcher : public QObject
{
public:
    Dispatcher()
        : m_notifier(postedQueue().descriptor(), QSocketNotifier::Read, this)
    {
        QObject::connect(&m_notifier, &QSocketNotifier::activated, this, [] {
            postedQueue().acknowledge();
            deliverPostedMessage();
        });
    }

private:
    QSocketNotifier m_notifier;
};

std::atomic<Dispatcher *> dispatcherInstance { nullptr };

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

std::atomic<bool> quitPosted { false };
std::atomic<int> quitCode { 0 };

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
    if (!dispatcherInstance.load() || !IsWindow(window))
        return FALSE;
    return postedQueue().push(MSG { window, message, wParam, lParam }) ? TRUE : FALSE;
}

namespace {
MessageSpy messageSpy = nullptr;
}

void SetMessageSpy(MessageSpy spy)
{
    messageSpy = spy;
}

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
        *message = MSG {};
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
    // Only those waiting now: a message that posts another must not keep the loop from ending.
    for (std::size_t waiting = postedQueue().size(); waiting > 0 && deliverPostedMessage(); --waiting) { }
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
    if (auto *eventDispatcher = QAbstractEventDispatcher::instance(
            QCoreApplication::instance() ? QCoreApplication::instance()->thread() : QThread::currentThread()))
        eventDispatcher->wakeUp();
}

void SetWindowObjectHook(WindowObjectHook hook)
{
    objectHook = hook;
}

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
