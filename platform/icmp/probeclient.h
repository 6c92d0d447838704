// The ICMP module's side of hopwarden-probe: starts the program, hands it one echo request at a time
// and reads back the outcome. Plain C++ and Linux, as the rest of the module.
#pragma once

#include "platform/icmp/probeprotocol.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace probe {

// The probe program of this installation: beside the module (the build tree), or in the private
// folder at its fixed place relative to the module's; empty when there is none. Neither PATH nor any
// variable is asked.
std::string installedProgram();

// Used by one thread at a time, except for cancel().
class ProbeClient
{
public:
    // Starts program (a path) with an empty environment and nothing but the socket pair of its own
    // open, and waits for it to say which families it serves. Null with errno set when it cannot be
    // started or serves neither family (EPERM: it could open no raw socket).
    static std::unique_ptr<ProbeClient> start(const std::string &program);
    ~ProbeClient();
    ProbeClient(const ProbeClient &) = delete;
    ProbeClient &operator=(const ProbeClient &) = delete;

    bool serves(uint8_t family) const { return family == FAMILY_IPV6 ? m_ready.ipv6 : m_ready.ipv4; }
    pid_t pid() const { return m_pid; }

    // Sends request (its id is chosen here) and waits for the outcome, up to its time-out and the
    // program's own time to answer. cancelled is set when cancel() ended the wait; the outcome is then
    // IP_REQ_TIMED_OUT, and the program, which may still be waiting for an answer, is started afresh
    // for the next request so that no late answer is taken for another request's.
    Outcome sendEcho(Request request, bool &cancelled);

    // Callable from any thread: ends the sendEcho() in progress at once, or the next one to start.
    void cancel();

private:
    ProbeClient(std::string program, int cancelFd);
    bool launch();
    void stop();
    // Until the socket can be read, the deadline or (when cancelled is given) a cancel.
    bool waitReadable(int64_t deadline, bool *cancelled);

    std::string m_program;
    int m_fd = -1; // our end of the socket pair
    int m_cancelFd = -1; // an eventfd
    pid_t m_pid = -1;
    Ready m_ready;
    uint32_t m_nextId = 1;
};

} // namespace probe
