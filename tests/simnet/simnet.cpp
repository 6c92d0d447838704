// hopwarden-simnet: an ICMP echo module that answers from a scenario file instead of the network, so that
// the program can be tested fast, deterministically and without privileges. The scenario format is in
// README.md next to this file.

// The module's entry points are the front's (platform/icmp); this file is its backend.
#include "platform/icmp/probebackend.h"

#include "scenario.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A call blocks on its own channel, so that a cancel can end the wait.
struct Waiter
{
    std::mutex mutex; // guards cancelPending
    std::condition_variable cancelled;
    bool cancelPending = false;
};

struct Source
{
    std::string path;
    timespec modified {};
    std::string text;
};

struct State
{
    std::mutex mutex; // guards everything below
    std::optional<simnet::Network> network;
    std::optional<Source> source; // what `network` was read from
};

State &state()
{
    static State instance;
    return instance;
}

void complain(const std::string &message)
{
    std::fprintf(stderr, "hopwarden-simnet: %s\n", message.c_str());
    std::fflush(stderr);
}

// Reads the scenario again when its path, modification time or text changed; a new scenario starts with
// every counter at zero. On failure the previous scenario stays in place and the next call tries again.
bool refreshScenario(State &s)
{
    const char *path = std::getenv("HOPWARDEN_SIMNET_SCENARIO");
    if (!path || !*path) {
        complain("HOPWARDEN_SIMNET_SCENARIO is not set; it must name the scenario file");
        return false;
    }
    struct stat info = {};
    if (stat(path, &info) != 0) {
        complain(std::string("cannot read scenario ") + path + ": " + std::strerror(errno));
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        complain(std::string("cannot read scenario ") + path + ": not a regular file");
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    if (!file) {
        complain(std::string("cannot read scenario ") + path);
        return false;
    }
    Source source { path, info.st_mtim, contents.str() };
    if (s.source && s.source->path == source.path && s.source->modified.tv_sec == source.modified.tv_sec
        && s.source->modified.tv_nsec == source.modified.tv_nsec && s.source->text == source.text)
        return true;

    simnet::Scenario scenario;
    simnet::ParseError error;
    if (!simnet::parseScenario(source.text, scenario, error)) {
        complain(source.path + ":" + std::to_string(error.line) + ": " + error.message + " in \"" + error.text + "\"");
        return false;
    }
    s.network.emplace(std::move(scenario));
    s.source = std::move(source);
    return true;
}

std::string addressText(std::uint32_t address)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr value {};
    value.s_addr = address;
    inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}

// Blocks for the call's time unless a cancel comes first or is already pending; true when cancelled.
bool blockUnlessCancelled(Waiter &handle, std::uint32_t milliseconds)
{
    std::unique_lock lock(handle.mutex);
    const bool cancelled = handle.cancelled.wait_for(
        lock, std::chrono::milliseconds(milliseconds), [&handle] { return handle.cancelPending; });
    handle.cancelPending = false;
    return cancelled;
}

std::string address6Text(const simnet::Address6 &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return text;
}

void logRequestText(const std::string &destination, std::uint8_t ttl, std::uint32_t timeout, std::uint32_t status,
    const std::string &from, bool cancelled)
{
    const char *path = std::getenv("HOPWARDEN_SIMNET_LOG");
    if (!path || !*path)
        return;
    std::string line = destination + " ttl=" + std::to_string(ttl) + " timeout=" + std::to_string(timeout)
        + " status=" + std::to_string(status);
    if (!from.empty())
        line += " from=" + from;
    if (cancelled)
        line += " cancelled";
    line += '\n';
    // One write per line on an O_APPEND descriptor: lines of concurrent callers never interleave.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, line.data(), line.size()) != ssize_t(line.size()))
        complain(std::string("cannot append to request log ") + path + ": " + std::strerror(errno));
    if (fd >= 0)
        close(fd);
}

std::string destinationText(const icmp::ProbeRequest &request)
{
    if (request.family == icmp::ProbeFamily::IPv4)
        return addressText(request.destination);
    simnet::Address6 destination {};
    std::memcpy(destination.data(), &request.destination6.sin6_addr, destination.size());
    return address6Text(destination);
}

bool linkLocal(const simnet::Address6 &address)
{
    return address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
}

class ScenarioChannel : public icmp::ProbeChannel
{
public:
    icmp::ProbeOutcome sendEcho(const icmp::ProbeRequest &request) override { return answer(request); }
    icmp::ProbeOutcome sendEcho6(const icmp::ProbeRequest &request) override { return answer(request); }

    void cancel() override
    {
        {
            std::lock_guard lock(m_waiter.mutex);
            m_waiter.cancelPending = true;
        }
        m_waiter.cancelled.notify_all();
    }

private:
    icmp::ProbeOutcome answer(const icmp::ProbeRequest &request)
    {
        const bool ipv6 = request.family == icmp::ProbeFamily::IPv6;
        const std::uint8_t ttl = request.options.Ttl;
        simnet::Address6 destination6 {};
        std::memcpy(destination6.data(), &request.destination6.sin6_addr, destination6.size());
        simnet::Outcome outcome;
        {
            State &s = state();
            std::lock_guard lock(s.mutex);
            outcome = ipv6 ? s.network->send6(destination6, ttl, request.timeoutMs)
                           : s.network->send(request.destination, ttl, request.timeoutMs);
        }

        icmp::ProbeOutcome result;
        if (blockUnlessCancelled(m_waiter, outcome.blockMs)) {
            result.cancelled = true;
            logRequestText(destinationText(request), ttl, request.timeoutMs, result.status, "", true);
            return result;
        }
        result.status = outcome.status;
        result.microseconds = std::uint64_t(outcome.roundTripTime) * 1000;
        result.replyTtl = outcome.replyTtl;
        std::string from;
        if (ipv6 && outcome.answered) {
            std::memcpy(result.from.ipv6, outcome.address6.data(), outcome.address6.size());
            // A link-local node answers on the interface the request went out of, as the kernel says.
            if (linkLocal(outcome.address6))
                result.from.scopeId = request.destination6.sin6_scope_id;
            from = address6Text(outcome.address6);
        } else if (!ipv6) {
            result.from.ipv4 = outcome.address;
            from = outcome.address != 0 ? addressText(outcome.address) : "";
        }
        if (outcome.answered && outcome.status == IP_SUCCESS)
            result.data = { static_cast<const std::uint8_t *>(request.data), request.size };
        logRequestText(destinationText(request), ttl, request.timeoutMs, outcome.status, from, false);
        return result;
    }

    Waiter m_waiter;
};

class ScenarioBackend : public icmp::ProbeBackend
{
public:
    std::unique_ptr<icmp::ProbeChannel> open(icmp::ProbeFamily) override
    {
        State &s = state();
        std::lock_guard lock(s.mutex);
        if (!refreshScenario(s))
            return nullptr;
        // A refused open fails as the real module's does for a user that may open no ICMP socket.
        if (!s.network->open()) {
            errno = EPERM;
            return nullptr;
        }
        return std::make_unique<ScenarioChannel>();
    }

    void refused(const icmp::ProbeRequest &request, std::uint32_t status) override
    {
        logRequestText(destinationText(request), request.options.Ttl, request.timeoutMs, status, "", false);
    }
};

} // namespace

icmp::ProbeBackend &icmp::ModuleBackend()
{
    static ScenarioBackend backend;
    return backend;
}
