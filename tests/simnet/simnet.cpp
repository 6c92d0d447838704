// hopwarden-simnet: an ICMP echo module that answers from a scenario file instead of the network, so that
// the program can be tested fast, deterministically and without privileges. The scenario format is in
// README.md next to this file.

// The module is built with hidden visibility; the entry points are all it shows.
#pragma GCC visibility push(default)
#include "platform/icmp/icmpapi.h"
#pragma GCC visibility pop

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
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint8_t DEFAULT_TTL = 128;

// Its address tells the handles apart. A call blocks on its own handle, so that IcmpCancelEcho can end
// the wait; it holds the handle meanwhile, since a close may come from another thread.
struct Handle
{
    std::mutex mutex; // guards cancelPending
    std::condition_variable cancelled;
    bool cancelPending = false;
    bool ipv6 = false; // opened by Icmp6CreateFile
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
    std::map<const void *, std::shared_ptr<Handle>> handles;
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

std::shared_ptr<Handle> findHandle(State &s, const void *key)
{
    const auto found = s.handles.find(key);
    return found == s.handles.end() ? nullptr : found->second;
}

// Blocks for the call's time unless a cancel comes first or is already pending; true when cancelled.
bool blockUnlessCancelled(Handle &handle, std::uint32_t milliseconds)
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

void logRequest(std::uint32_t destination, std::uint8_t ttl, std::uint32_t timeout, std::uint32_t status,
    std::uint32_t from, bool cancelled = false)
{
    logRequestText(addressText(destination), ttl, timeout, status, from != 0 ? addressText(from) : "", cancelled);
}

void *createHandle(bool ipv6)
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (!refreshScenario(s))
        return INVALID_HANDLE_VALUE;
    // A refused open fails as the real module's does for a user that may open no ICMP socket.
    if (!s.network->open()) {
        errno = EPERM;
        return INVALID_HANDLE_VALUE;
    }
    auto handle = std::make_shared<Handle>();
    handle->ipv6 = ipv6;
    void *key = handle.get();
    s.handles.emplace(key, std::move(handle));
    return key;
}

} // namespace

extern "C" {

void *IcmpCreateFile(void)
{
    return createHandle(false);
}

void *Icmp6CreateFile(void)
{
    return createHandle(true);
}

int IcmpCloseHandle(void *icmpHandle)
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (s.handles.erase(icmpHandle) == 0) {
        errno = EBADF;
        return 0;
    }
    return 1;
}

uint32_t IcmpSendEcho(void *icmpHandle, IPAddr destinationAddress, void *requestData, uint16_t requestSize,
    PIP_OPTION_INFORMATION requestOptions, void *replyBuffer, uint32_t replySize, uint32_t timeout)
{
    const std::uint8_t ttl = requestOptions ? requestOptions->Ttl : DEFAULT_TTL;
    const bool roomForRecord = replyBuffer && replySize >= sizeof(ICMP_ECHO_REPLY);
    auto *reply = static_cast<ICMP_ECHO_REPLY *>(replyBuffer);

    std::uint32_t failure = IP_SUCCESS;
    int failureErrno = 0;
    simnet::Outcome outcome;
    std::shared_ptr<Handle> handle;
    {
        State &s = state();
        std::lock_guard lock(s.mutex);
        handle = findHandle(s, icmpHandle);
        if (!handle) {
            failureErrno = EBADF;
            failure = IP_BAD_REQ;
        } else if (handle->ipv6 || !replyBuffer) {
            failureErrno = EINVAL;
            failure = IP_BAD_REQ;
        } else if (!roomForRecord) {
            failureErrno = EINVAL;
            failure = IP_BUF_TOO_SMALL;
        } else if ((requestSize != 0 && !requestData) || ttl == 0) {
            failureErrno = EINVAL;
            failure = IP_BAD_REQ;
        } else {
            outcome = s.network->send(destinationAddress, ttl, timeout);
        }
    }
    if (failure != IP_SUCCESS) {
        if (roomForRecord) {
            std::memset(reply, 0, sizeof *reply);
            reply->Status = failure;
        }
        logRequest(destinationAddress, ttl, timeout, failure, 0);
        errno = failureErrno;
        return 0;
    }

    if (blockUnlessCancelled(*handle, outcome.blockMs)) {
        std::memset(reply, 0, sizeof *reply);
        reply->Status = IP_REQ_TIMED_OUT;
        reply->Data = static_cast<unsigned char *>(replyBuffer) + sizeof(ICMP_ECHO_REPLY);
        logRequest(destinationAddress, ttl, timeout, IP_REQ_TIMED_OUT, 0, true);
        errno = ECANCELED;
        return 0;
    }

    std::memset(reply, 0, sizeof *reply);
    reply->Address = outcome.address;
    reply->Status = outcome.status;
    reply->RoundTripTime = outcome.roundTripTime;
    reply->Options.Ttl = outcome.replyTtl;
    auto *dataArea = static_cast<unsigned char *>(replyBuffer) + sizeof(ICMP_ECHO_REPLY);
    reply->Data = dataArea;
    if (outcome.answered && outcome.status == IP_SUCCESS) {
        const std::size_t room = replySize - sizeof(ICMP_ECHO_REPLY);
        const std::size_t copied = std::min<std::size_t>(requestSize, room);
        if (copied != 0)
            std::memcpy(dataArea, requestData, copied);
        reply->DataSize = std::uint16_t(copied);
    }
    logRequest(destinationAddress, ttl, timeout, outcome.status, outcome.address);
    const bool counted = outcome.answered && (outcome.status == IP_SUCCESS || outcome.status == IP_TTL_EXPIRED_TRANSIT);
    return counted ? 1 : 0;
}

uint32_t Icmp6SendEcho2(void *icmpHandle, const sockaddr_in6 *, const sockaddr_in6 *destinationAddress,
    void *requestData, uint16_t requestSize, PIP_OPTION_INFORMATION requestOptions, void *replyBuffer,
    uint32_t replySize, uint32_t timeout)
{
    const std::uint8_t ttl = requestOptions ? requestOptions->Ttl : DEFAULT_TTL;
    const bool roomForRecord = replyBuffer && replySize >= sizeof(ICMPV6_ECHO_REPLY);
    auto *reply = static_cast<ICMPV6_ECHO_REPLY *>(replyBuffer);
    simnet::Address6 destination {};
    if (destinationAddress)
        std::memcpy(destination.data(), &destinationAddress->sin6_addr, destination.size());

    std::uint32_t failure = IP_SUCCESS;
    int failureErrno = 0;
    simnet::Outcome outcome;
    std::shared_ptr<Handle> handle;
    {
        State &s = state();
        std::lock_guard lock(s.mutex);
        handle = findHandle(s, icmpHandle);
        if (!handle) {
            failureErrno = EBADF;
            failure = IP_BAD_REQ;
        } else if (!handle->ipv6 || !replyBuffer || !destinationAddress) {
            failureErrno = EINVAL;
            failure = IP_BAD_REQ;
        } else if (!roomForRecord) {
            failureErrno = EINVAL;
            failure = IP_BUF_TOO_SMALL;
        } else if ((requestSize != 0 && !requestData) || ttl == 0) {
            failureErrno = EINVAL;
            failure = IP_BAD_REQ;
        } else {
            outcome = s.network->send6(destination, ttl, timeout);
        }
    }
    if (failure != IP_SUCCESS) {
        if (roomForRecord) {
            std::memset(reply, 0, sizeof *reply);
            reply->Status = failure;
        }
        logRequestText(address6Text(destination), ttl, timeout, failure, "", false);
        errno = failureErrno;
        return 0;
    }

    std::memset(reply, 0, sizeof *reply);
    if (blockUnlessCancelled(*handle, outcome.blockMs)) {
        reply->Status = IP_REQ_TIMED_OUT;
        logRequestText(address6Text(destination), ttl, timeout, IP_REQ_TIMED_OUT, "", true);
        errno = ECANCELED;
        return 0;
    }

    if (outcome.answered) {
        std::memcpy(reply->Address.sin6_addr, outcome.address6.data(), outcome.address6.size());
        // A link-local node answers on the interface the request went out of, as the kernel says.
        if (outcome.address6[0] == 0xfe && (outcome.address6[1] & 0xc0) == 0x80)
            reply->Address.sin6_scope_id = destinationAddress->sin6_scope_id;
    }
    reply->Status = outcome.status;
    reply->RoundTripTime = outcome.roundTripTime;
    if (outcome.answered && outcome.status == IP_SUCCESS) {
        const std::size_t copied = std::min<std::size_t>(requestSize, replySize - sizeof(ICMPV6_ECHO_REPLY));
        if (copied != 0)
            std::memcpy(static_cast<unsigned char *>(replyBuffer) + sizeof(ICMPV6_ECHO_REPLY), requestData, copied);
    }
    logRequestText(address6Text(destination), ttl, timeout, outcome.status,
        outcome.answered ? address6Text(outcome.address6) : "", false);
    const bool counted = outcome.answered && (outcome.status == IP_SUCCESS || outcome.status == IP_TTL_EXPIRED_TRANSIT);
    return counted ? 1 : 0;
}

int IcmpCancelEcho(void *icmpHandle)
{
    std::shared_ptr<Handle> handle;
    {
        State &s = state();
        std::lock_guard lock(s.mutex);
        handle = findHandle(s, icmpHandle);
    }
    if (!handle) {
        errno = EBADF;
        return 0;
    }
    {
        std::lock_guard lock(handle->mutex);
        handle->cancelPending = true;
    }
    handle->cancelled.notify_all();
    return 1;
}

} // extern "C"
