// The echo service: the ICMP module, loaded once for the process, and echo workers, each a thread
// that performs echo requests one at a time for its pingers. A trace session owns one worker; the
// process's default worker serves pingers that were given none.
#pragma once

#include "echorequest.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

class CPinger;

class EchoWorker
{
public:
    EchoWorker();
    // A request in flight is cancelled where the module can, else runs to its end; its outcome is
    // not posted.
    ~EchoWorker();
    EchoWorker(const EchoWorker &) = delete;
    EchoWorker &operator=(const EchoWorker &) = delete;

    // Puts the request into the slot under EchoLock, replacing any that waits there, and wakes the worker.
    void Submit(const EchoRequest &request);
    // For a pinger being destroyed: clears the slot if it names the pinger, and while the worker is
    // inside the echo call for it, cancels that call and waits until it has returned, so that nothing
    // writes into the pinger's buffers afterwards.
    void Withdraw(const CPinger *pinger);

private:
    void run();
    bool TakeRequest(EchoRequest &request);
    // EchoLock held: ends the call in flight early where the module can.
    void CancelInFlight();

    std::mutex m_echoLock; // EchoLock: the slot, the call in flight, and the counting of results
    EchoRequest m_slot;
    const CPinger *m_inFlight = nullptr;
    HANDLE m_inFlightHandle = nullptr;
    bool m_withdrawWaiting = false; // a Withdraw sleeps on m_callsLeft
    std::uint64_t m_lastNumber = 0;
    // Requests submitted; the worker sleeps on this futex word until it changes.
    std::atomic<std::uint32_t> m_wakeUps { 0 };
    // Set by the worker before it sleeps, so that a submission wakes it only then.
    std::atomic<bool> m_sleeping { false };
    // Bumped when the worker leaves an echo call; Withdraw sleeps on it.
    std::atomic<std::uint32_t> m_callsLeft { 0 };
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// Loads the ICMP module and starts the default worker; a failure is shown in a box. True when running.
bool StartEchoService();
// Stops the default worker and unloads the module.
void StopEchoService();

// The default worker; null while the service is not running.
EchoWorker *DefaultEchoWorker();
