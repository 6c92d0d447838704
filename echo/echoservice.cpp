#include "echoservice.h"

#include "echorequest.h"
#include "pinger.h"
#include "platform/library.h"
#include "platform/msgbox.h"
#include "platform/window.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Counting semaphore with a maximum of 1: a release while it is already signalled is refused, as
// the platform's semaphore refuses to exceed its maximum. During a monitoring cycle without pauses the
// next request follows within tens of microseconds, so the worker looks for it a little while before
// it goes to sleep; a sleep and a wake-up would cost more than the wait.
class WakeUpSemaphore
{
public:
    void release()
    {
        if (m_count.exchange(1) == 1)
            return;
        if (m_sleeping.load()) {
            std::lock_guard lock(m_mutex);
            m_signalled.notify_one();
        }
    }
    void acquire()
    {
        const auto spinEnd = std::chrono::steady_clock::now() + SPIN_TIME;
        do {
            if (m_count.exchange(0) == 1)
                return;
            std::this_thread::yield();
        } while (std::chrono::steady_clock::now() < spinEnd);
        std::unique_lock lock(m_mutex);
        m_sleeping = true;
        m_signalled.wait(lock, [this] { return m_count.exchange(0) == 1; });
        m_sleeping = false;
    }

private:
    static constexpr std::chrono::microseconds SPIN_TIME{100};
    std::atomic<int> m_count{0};
    std::atomic<bool> m_sleeping{false};
    std::mutex m_mutex;
    std::condition_variable m_signalled;
};

struct EchoService {
    HMODULE icmpLibrary = nullptr;
    IcmpCreateFileFunction createFile = nullptr;
    IcmpCloseHandleFunction closeHandle = nullptr;
    IcmpSendEchoFunction sendEcho = nullptr;
    IcmpGetRoundTripMicrosecondsFunction getMicroseconds = nullptr; // optional

    std::unique_ptr<WakeUpSemaphore> wakeUp;
    std::mutex echoLock;                 // EchoLock: the slot, and the counting of results
    std::condition_variable callLeft;    // signalled under echoLock when the worker leaves the echo call
    EchoRequest slot;
    const CPinger *inFlight = nullptr;   // the pinger whose request the worker is performing
    std::uint64_t lastNumber = 0;

    std::atomic<bool> busy{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    bool started = false;
    std::thread worker;
};

EchoService echo;

void countAndPost(const EchoRequest &request, DWORD replies, DWORD microseconds)
{
    const auto *reply = static_cast<const ICMP_ECHO_REPLY *>(request.replyArea);
    const DWORD status = reply->Status;
    CPinger *pinger = request.pinger;
    pinger->IncrementSent();
    if (replies != 0) {
        pinger->SetReplyAddress(reply->Address);
        pinger->RecordRtt(reply->RoundTripTime);
        pinger->RecordRttMicroseconds(microseconds);
        pinger->IncrementReceived();
    }
    PostMessage(request.window, request.message, WPARAM(status), reinterpret_cast<LPARAM>(pinger));
}

void EchoWorker()
{
    while (!echo.stop) {
        echo.wakeUp->acquire();
        if (echo.stop)
            break;

        EchoRequest request;
        {
            std::lock_guard lock(echo.echoLock);
            if (!echo.slot.pinger)
                continue;
            request = echo.slot;
            echo.inFlight = request.pinger;
            echo.busy = true;
        }

        const DWORD replies = echo.sendEcho(request.icmpHandle, request.destination, request.payload,
                                            request.payloadSize, request.options, request.replyArea,
                                            request.replyAreaSize, request.timeout);
        // A module without finer times gives whole milliseconds.
        const DWORD microseconds
            = echo.getMicroseconds
                  ? echo.getMicroseconds(request.icmpHandle)
                  : static_cast<const ICMP_ECHO_REPLY *>(request.replyArea)->RoundTripTime * 1000u;
        {
            std::lock_guard lock(echo.echoLock);
            echo.busy = false;
            echo.inFlight = nullptr;
        }
        echo.callLeft.notify_all();

        if (echo.stop)
            break;

        std::lock_guard lock(echo.echoLock);
        // The pinger may have been destroyed, or its request replaced by a newer one, meanwhile.
        if (echo.slot.pinger == request.pinger && echo.slot.number == request.number)
            countAndPost(request, replies, microseconds);
    }
    echo.done = true;
}

bool failStart(const char *text, UINT icon)
{
    MessageBox(nullptr, text, "Ping", icon);
    return false;
}

} // namespace

bool StartEchoService()
{
    if (echo.started)
        return true;
    echo.icmpLibrary = LoadLibrary("ICMP.DLL");
    if (!echo.icmpLibrary)
        return failStart("Unable to locate ICMP.DLL!", MB_ICONERROR);

    echo.createFile = reinterpret_cast<IcmpCreateFileFunction>(GetProcAddress(echo.icmpLibrary, "IcmpCreateFile"));
    echo.closeHandle = reinterpret_cast<IcmpCloseHandleFunction>(GetProcAddress(echo.icmpLibrary, "IcmpCloseHandle"));
    echo.sendEcho = reinterpret_cast<IcmpSendEchoFunction>(GetProcAddress(echo.icmpLibrary, "IcmpSendEcho"));
    echo.getMicroseconds = reinterpret_cast<IcmpGetRoundTripMicrosecondsFunction>(
        GetProcAddress(echo.icmpLibrary, "IcmpGetRoundTripMicroseconds"));
    if (!echo.createFile || !echo.closeHandle || !echo.sendEcho) {
        // The library stays loaded until StopEchoService; without its functions no handle is ever opened.
        echo.createFile = nullptr;
        echo.closeHandle = nullptr;
        echo.sendEcho = nullptr;
        return failStart("Unable to locate required API functions!", MB_ICONWARNING);
    }

    echo.wakeUp = std::make_unique<WakeUpSemaphore>();
    echo.stop = false;
    echo.done = false;
    echo.busy = false;
    echo.slot = EchoRequest{};
    echo.worker = std::thread(EchoWorker);
    echo.started = true;
    return true;
}

void StopEchoService()
{
    if (echo.started) {
        echo.stop = true;
        echo.wakeUp->release();
        // A request in flight runs to its time-out; the worker then sees the stop flag and posts nothing.
        echo.worker.join();
        echo.wakeUp.reset();
    }
    if (echo.icmpLibrary) {
        FreeLibrary(echo.icmpLibrary);
        echo.icmpLibrary = nullptr;
        echo.createFile = nullptr;
        echo.closeHandle = nullptr;
        echo.sendEcho = nullptr;
        echo.getMicroseconds = nullptr;
    }
    echo.started = false;
}

HANDLE EchoCreateHandle()
{
    if (!echo.icmpLibrary || !echo.createFile)
        return nullptr;
    return echo.createFile();
}

void EchoCloseHandle(HANDLE handle)
{
    if (echo.closeHandle)
        echo.closeHandle(handle);
}

void SubmitEchoRequest(const EchoRequest &request)
{
    if (!echo.started)
        return;
    {
        std::lock_guard lock(echo.echoLock);
        echo.slot = request;
        echo.slot.number = ++echo.lastNumber;
    }
    echo.wakeUp->release();
}

void WithdrawEchoRequest(const CPinger *pinger)
{
    std::unique_lock lock(echo.echoLock);
    if (echo.slot.pinger == pinger)
        echo.slot.pinger = nullptr;
    echo.callLeft.wait(lock, [pinger] { return echo.inFlight != pinger; });
}
