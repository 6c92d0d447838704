#include "echoservice.h"

#include "pinger.h"
#include "platform/library.h"
#include "platform/msgbox.h"
#include "platform/window.h"

#include <memory>

namespace {

struct EchoModule {
    HMODULE library = nullptr;
    IcmpCreateFileFunction createFile = nullptr;
    IcmpCloseHandleFunction closeHandle = nullptr;
    IcmpSendEchoFunction sendEcho = nullptr;
    IcmpGetRoundTripMicrosecondsFunction getMicroseconds = nullptr; // optional
};

EchoModule module;
std::unique_ptr<EchoWorker> defaultWorker;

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

bool failStart(const char *text, UINT icon)
{
    MessageBox(nullptr, text, "Ping", icon);
    return false;
}

} // namespace

EchoWorker::EchoWorker()
    : m_thread([this] { run(); })
{
}

EchoWorker::~EchoWorker()
{
    m_stop = true;
    ++m_wakeUps;
    m_wakeUps.notify_one();
    m_thread.join();
}

void EchoWorker::run()
{
    std::uint32_t seen = 0;
    while (!m_stop) {
        m_wakeUps.wait(seen);
        seen = m_wakeUps.load();
        if (m_stop)
            break;

        EchoRequest request;
        {
            std::lock_guard lock(m_echoLock);
            if (!m_slot.pinger || m_slot.number == 0)
                continue;
            request = m_slot;
            // Taken: the same request is never performed twice.
            m_slot.number = 0;
            m_inFlight = request.pinger;
        }

        const DWORD replies
            = module.sendEcho ? module.sendEcho(request.icmpHandle, request.destination, request.payload,
                                                request.payloadSize, request.options, request.replyArea,
                                                request.replyAreaSize, request.timeout)
                              : 0;
        // A module without finer times gives whole milliseconds.
        const DWORD microseconds
            = module.getMicroseconds
                  ? module.getMicroseconds(request.icmpHandle)
                  : static_cast<const ICMP_ECHO_REPLY *>(request.replyArea)->RoundTripTime * 1000u;
        {
            std::lock_guard lock(m_echoLock);
            m_inFlight = nullptr;
            // The pinger may have been destroyed, or given a newer request, meanwhile.
            if (!m_stop && m_slot.pinger == request.pinger && m_slot.number == 0 && m_lastNumber == request.number)
                countAndPost(request, replies, microseconds);
        }
        ++m_callsLeft;
        m_callsLeft.notify_all();
    }
}

void EchoWorker::Submit(const EchoRequest &request)
{
    {
        std::lock_guard lock(m_echoLock);
        m_slot = request;
        m_slot.number = ++m_lastNumber;
    }
    ++m_wakeUps;
    m_wakeUps.notify_one();
}

void EchoWorker::Withdraw(const CPinger *pinger)
{
    for (;;) {
        std::uint32_t left;
        {
            std::lock_guard lock(m_echoLock);
            if (m_slot.pinger == pinger)
                m_slot.pinger = nullptr;
            if (m_inFlight != pinger)
                return;
            left = m_callsLeft.load();
        }
        m_callsLeft.wait(left);
    }
}

bool StartEchoService()
{
    if (defaultWorker)
        return true;
    if (!module.library) {
        module.library = LoadLibrary("ICMP.DLL");
        if (!module.library)
            return failStart("Unable to locate ICMP.DLL!", MB_ICONERROR);
        module.createFile
            = reinterpret_cast<IcmpCreateFileFunction>(GetProcAddress(module.library, "IcmpCreateFile"));
        module.closeHandle
            = reinterpret_cast<IcmpCloseHandleFunction>(GetProcAddress(module.library, "IcmpCloseHandle"));
        module.sendEcho = reinterpret_cast<IcmpSendEchoFunction>(GetProcAddress(module.library, "IcmpSendEcho"));
        module.getMicroseconds = reinterpret_cast<IcmpGetRoundTripMicrosecondsFunction>(
            GetProcAddress(module.library, "IcmpGetRoundTripMicroseconds"));
        if (!module.createFile || !module.closeHandle || !module.sendEcho) {
            // The library stays loaded until StopEchoService; without its functions no handle is ever opened.
            module.createFile = nullptr;
            module.closeHandle = nullptr;
            module.sendEcho = nullptr;
            return failStart("Unable to locate required API functions!", MB_ICONWARNING);
        }
    }
    defaultWorker = std::make_unique<EchoWorker>();
    return true;
}

void StopEchoService()
{
    defaultWorker.reset();
    if (module.library) {
        FreeLibrary(module.library);
        module = EchoModule{};
    }
}

EchoWorker *DefaultEchoWorker() { return defaultWorker.get(); }

HANDLE EchoCreateHandle()
{
    if (!module.library || !module.createFile)
        return nullptr;
    return module.createFile();
}

void EchoCloseHandle(HANDLE handle)
{
    if (module.closeHandle)
        module.closeHandle(handle);
}
