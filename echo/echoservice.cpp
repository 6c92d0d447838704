/*
 * Runs blocking ICMP echo calls on worker threads and hands each outcome back as a posted window
 * message. Submit fills a one-request slot under the echo lock and bumps a futex word; the
 * worker's loop takes the slot, calls the module with the lock released, then locks again to
 * decide whether the outcome still belongs to the pinger before counting it. Withdraw uses the
 * same lock and a second futex word to wait until the worker has left a pinger's buffers. The
 * module's function pointers are shared by all workers and filled by StartEchoService.
 */
#include "echoservice.h"

#include "pinger.h"
#include "platform/library.h"
#include "platform/msgbox.h"
#include "platform/window.h"

#include <netinet/in.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// The hand-offs sleep in the kernel on a futex word directly. std::atomic's wait spins and yields
// before it sleeps, which at a flood's pace costs more than the echo call itself.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void futexWait(std::atomic<std::uint32_t> &word, std::uint32_t expected)
{
    // The kernel sleeps only if the word still equals expected, so a change made just before the
    // call is not missed. It can also return early, on a signal for instance, so callers loop and
    // check again.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWakeAll(std::atomic<std::uint32_t> &word)
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

struct EchoModule
{
    HMODULE library = nullptr;
    IcmpCreateFileFunction createFile = nullptr;
    IcmpCloseHandleFunction closeHandle = nullptr;
    IcmpSendEchoFunction sendEcho = nullptr;
    IcmpCancelEchoFunction cancelEcho = nullptr; // optional
    IcmpCreateFileFunction create6File = nullptr; // optional: without it no IPv6 target can be pinged
    Icmp6SendEcho2Function send6Echo = nullptr;
};

// Read by worker threads without a lock, so it may change only while none of them runs.
EchoModule module;
std::unique_ptr<EchoWorker> defaultWorker;

bool isIPv6(const EchoRequest &request)
{
    return request.destination6.IsIPv6();
}

// The status, round-trip time and answering node of the reply area's record, of either family.
struct ReplyRecord
{
    DWORD status;
    DWORD microseconds;
    IpAddress address;
};

// Valid only once the echo call has returned. The family test must match the one in sendEcho,
// since it decides which record layout the same bytes are read as.
ReplyRecord readReply(const EchoRequest &request)
{
    if (isIPv6(request)) {
        const auto *reply = static_cast<const ICMPV6_ECHO_REPLY *>(request.replyArea);
        std::uint8_t bytes[16];
        std::memcpy(bytes, reply->Address.sin6_addr, sizeof bytes);
        return { reply->Status, reply->RoundTripMicroseconds,
            IpAddress::FromIPv6(bytes, reply->Address.sin6_scope_id) };
    }
    const auto *reply = static_cast<const ICMP_ECHO_REPLY *>(request.replyArea);
    return { reply->Status, reply->RoundTripMicroseconds, IpAddress::FromIPv4(reply->Address) };
}

// Blocks for up to the request's timeout and gives the number of replies, or 0 when the module
// lacks the function.
DWORD sendEcho(const EchoRequest &request)
{
    if (!isIPv6(request))
        return module.sendEcho ? module.sendEcho(request.icmpHandle, request.destination, request.payload,
                   request.payloadSize, request.options, request.replyArea, request.replyAreaSize, request.timeout)
                               : 0;
    sockaddr_in6 destination {};
    destination.sin6_family = AF_INET6;
    std::memcpy(&destination.sin6_addr, request.destination6.IPv6Bytes(), sizeof destination.sin6_addr);
    // A link-local address is ambiguous without its scope, which names the interface to send on.
    destination.sin6_scope_id = request.destination6.ScopeId();
    return module.send6Echo ? module.send6Echo(request.icmpHandle, nullptr, &destination, request.payload,
               request.payloadSize, request.options, request.replyArea, request.replyAreaSize, request.timeout)
                            : 0;
}

// The caller holds the echo lock, which keeps the pinger alive: its destructor has to pass through
// Withdraw first. Counting comes before posting, so the window finds the figures already updated
// when the message arrives.
void countAndPost(const EchoRequest &request, DWORD replies)
{
    const ReplyRecord reply = readReply(request);
    const DWORD status = reply.status;
    CPinger *pinger = request.pinger;
    pinger->IncrementSent();
    // Without a reply only the sent count rises; received, the reply address and the round-trip
    // record stay as they were.
    if (replies != 0) {
        pinger->SetReplyAddress(reply.address);
        pinger->RecordRttMicroseconds(reply.microseconds);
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

// The thread is the last member declared, so the lock, slot and futex words are all built before
// run can touch them.
EchoWorker::EchoWorker()
    : m_thread([this] { run(); })
{ }

EchoWorker::~EchoWorker()
{
    {
        std::lock_guard lock(m_echoLock);
        m_stop = true;
        CancelInFlight();
    }
    // The word changes after the stop flag is set, so a worker just about to sleep finds a
    // different value and goes round to see the flag.
    ++m_wakeUps;
    futexWakeAll(m_wakeUps);
    m_thread.join();
}

void EchoWorker::CancelInFlight()
{
    // The handle is kept apart from the slot, because a newer request may already have replaced
    // the one in flight there.
    if (m_inFlight && module.cancelEcho)
        module.cancelEcho(m_inFlightHandle);
}

bool EchoWorker::TakeRequest(EchoRequest &request)
{
    std::lock_guard lock(m_echoLock);
    // Number 0 marks a slot that was never filled or is already taken; Submit numbers from 1. The
    // pinger stays in a taken slot, since run compares it later.
    if (m_stop || !m_slot.pinger || m_slot.number == 0)
        return false;
    request = m_slot;
    // Taken: the same request is never performed twice.
    m_slot.number = 0;
    // Set in the same hold of the lock that empties the slot, so Withdraw cannot slip between the
    // two and miss a call about to start.
    m_inFlight = request.pinger;
    m_inFlightHandle = request.icmpHandle;
    return true;
}

void EchoWorker::run()
{
    while (!m_stop) {
        // Read before the slot is examined: a Submit after that look changes the word, and the
        // wait below returns at once.
        const std::uint32_t seen = m_wakeUps.load();
        EchoRequest request;
        if (!TakeRequest(request)) {
            // Announced before the word is looked at again, so that a Submit in between either changes
            // the word first or sees the flag and wakes us.
            m_sleeping = true;
            if (!m_stop && m_wakeUps.load() == seen)
                futexWait(m_wakeUps, seen);
            m_sleeping = false;
            continue;
        }

        for (;;) {
            // Cleared so that an ECANCELED left by an earlier call is not taken for a cancel of
            // this one.
            errno = 0;
            const DWORD replies = sendEcho(request);
            const bool cancelled = replies == 0 && errno == ECANCELED;
            std::lock_guard lock(m_echoLock);
            // The pinger may have been destroyed, or given a newer request, meanwhile.
            const bool current
                = !m_stop && m_slot.pinger == request.pinger && m_slot.number == 0 && m_lastNumber == request.number;
            // A cancel meant for an earlier call that had just returned ends the next one on a shared
            // handle: the request still wanted is performed again.
            if (cancelled && current)
                continue;
            // Left set while a cancelled call is repeated, so a Withdraw keeps waiting through the
            // repeat.
            m_inFlight = nullptr;
            m_inFlightHandle = nullptr;
            // If request 8 is submitted while 7 is in flight, the slot holds number 8 and the last
            // number is 8, so the outcome of 7 is neither counted nor posted.
            if (current && !cancelled)
                countAndPost(request, replies);
            // Changed under the lock, after the in-flight marks are cleared, so a Withdraw woken
            // by it sees them cleared. The wake itself costs a system call and is made only when
            // someone waits.
            ++m_callsLeft;
            if (m_withdrawWaiting) {
                m_withdrawWaiting = false;
                futexWakeAll(m_callsLeft);
            }
            break;
        }
    }
}

void EchoWorker::Submit(const EchoRequest &request)
{
    {
        std::lock_guard lock(m_echoLock);
        m_slot = request;
        // The caller's number is overwritten. A request still waiting in the slot is lost without
        // a message.
        m_slot.number = ++m_lastNumber;
    }
    // Bumped after the slot is filled, so a worker that sees the new count also finds the request.
    ++m_wakeUps;
    if (m_sleeping)
        futexWakeAll(m_wakeUps);
}

void EchoWorker::Withdraw(const CPinger *pinger)
{
    for (;;) {
        std::uint32_t left;
        {
            std::lock_guard lock(m_echoLock);
            // Done even when the request is already taken: run then no longer counts it as
            // current, so it neither repeats the cancelled call nor posts its outcome.
            if (m_slot.pinger == pinger)
                m_slot.pinger = nullptr;
            if (m_inFlight != pinger)
                return;
            CancelInFlight();
            m_withdrawWaiting = true;
            // Read under the lock, so if the worker leaves the call before the wait begins, the
            // word differs and the wait does not sleep.
            left = m_callsLeft.load();
        }
        futexWait(m_callsLeft, left);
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
        module.createFile = reinterpret_cast<IcmpCreateFileFunction>(GetProcAddress(module.library, "IcmpCreateFile"));
        module.closeHandle
            = reinterpret_cast<IcmpCloseHandleFunction>(GetProcAddress(module.library, "IcmpCloseHandle"));
        module.sendEcho = reinterpret_cast<IcmpSendEchoFunction>(GetProcAddress(module.library, "IcmpSendEcho"));
        module.cancelEcho = reinterpret_cast<IcmpCancelEchoFunction>(GetProcAddress(module.library, "IcmpCancelEcho"));
        module.create6File
            = reinterpret_cast<IcmpCreateFileFunction>(GetProcAddress(module.library, "Icmp6CreateFile"));
        module.send6Echo = reinterpret_cast<Icmp6SendEcho2Function>(GetProcAddress(module.library, "Icmp6SendEcho2"));
        if (!module.createFile || !module.closeHandle || !module.sendEcho) {
            // The library stays loaded until StopEchoService; without its functions no handle is ever opened.
            module.createFile = nullptr;
            module.closeHandle = nullptr;
            module.sendEcho = nullptr;
            return failStart("Unable to locate required API functions!", MB_ICONWARNING);
        }
    }
    // Started after the function pointers are in place, as its thread reads them without a lock.
    defaultWorker = std::make_unique<EchoWorker>();
    return true;
}

void StopEchoService()
{
    // The worker is joined before the library goes, since its call may still be running code
    // there. Workers owned by trace sessions use the same pointers and must have ended by now too.
    defaultWorker.reset();
    if (module.library) {
        FreeLibrary(module.library);
        module = EchoModule {};
    }
}

EchoWorker *DefaultEchoWorker()
{
    return defaultWorker.get();
}

HANDLE EchoCreateHandle(bool ipv6)
{
    if (!module.library || !module.createFile)
        return nullptr;
    // Both IPv6 functions are required, as a handle without the send function could not be used.
    if (ipv6)
        return module.create6File && module.send6Echo ? module.create6File() : nullptr;
    return module.createFile();
}

void EchoCloseHandle(HANDLE handle)
{
    if (module.closeHandle)
        module.closeHandle(handle);
}
