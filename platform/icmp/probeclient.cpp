#include "platform/icmp/probeclient.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace probe {

namespace {

constexpr char PROGRAM_NAME[] = "hopwarden-probe";
// How long the program may take beyond a request's time-out to answer (it answers at the time-out
// itself), and to say it is ready after its start.
constexpr int64_t ANSWER_MARGIN_MS = 2000;
constexpr int64_t START_TIMEOUT_MS = 10000;

int64_t nowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool isFile(const std::string &path)
{
    return access(path.c_str(), X_OK) == 0;
}

// One whole record, or false: a message of another size is not the program's.
template<typename Record>
bool receiveRecord(int fd, Record &record)
{
    for (;;) {
        const ssize_t length = recv(fd, &record, sizeof record, MSG_TRUNC | MSG_DONTWAIT);
        if (length < 0 && errno == EINTR)
            continue;
        return length == ssize_t(sizeof record);
    }
}

} // namespace

std::string installedProgram()
{
    Dl_info info {};
    if (!dladdr(reinterpret_cast<void *>(&installedProgram), &info) || !info.dli_fname)
        return {};
    const std::string module = info.dli_fname;
    const size_t slash = module.rfind('/');
    if (slash == std::string::npos)
        return {};
    const std::string folder = module.substr(0, slash);
    for (const std::string &candidate :
        { folder + "/" + PROGRAM_NAME, folder + "/" HOPWARDEN_PROBE_RELATIVE_DIR "/" + PROGRAM_NAME })
        if (isFile(candidate))
            return candidate;
    return {};
}

std::unique_ptr<ProbeClient> ProbeClient::start(const std::string &program)
{
    const int cancelFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (cancelFd < 0)
        return nullptr;
    std::unique_ptr<ProbeClient> client;
    try {
        client.reset(new ProbeClient(program, cancelFd));
    } catch (...) {
        close(cancelFd);
        errno = ENOMEM;
        return nullptr;
    }
    if (!client->launch())
        return nullptr;
    return client;
}

ProbeClient::ProbeClient(std::string program, int cancelFd)
    : m_program(std::move(program))
    , m_cancelFd(cancelFd)
{ }

ProbeClient::~ProbeClient()
{
    stop();
    close(m_cancelFd);
}

bool ProbeClient::launch()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    // The program's end becomes its standard input (dup2 clears close-on-exec on the copy); every other
    // descriptor above the standard ones is closed, whatever flags the rest of the process gave them.
    // Signals start with their default actions and none blocked, whatever this process set.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char *const argv[] = { const_cast<char *>(PROGRAM_NAME), nullptr };
    char *const environment[] = { nullptr };
    const int spawned = posix_spawn(&m_pid, m_program.c_str(), &actions, &attributes, argv, environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pair[1]);
    if (spawned != 0) {
        close(pair[0]);
        m_pid = -1;
        errno = spawned;
        return false;
    }
    m_fd = pair[0];

    // A cancel waiting meanwhile is for the request this start serves, so it is left for that.
    m_ready = Ready {};
    Ready ready;
    if (!waitReadable(nowMs() + START_TIMEOUT_MS, nullptr) || !receiveRecord(m_fd, ready) || ready.magic != READY_MAGIC
        || !(ready.ipv4 || ready.ipv6)) {
        stop();
        // A program that could open no raw socket says so and ends: it lacks CAP_NET_RAW.
        errno = EPERM;
        return false;
    }
    m_ready = ready;
    return true;
}

void ProbeClient::stop()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    if (m_pid > 0) {
        // The program may be in the middle of a wait for an answer: it is not waited for.
        kill(m_pid, SIGKILL);
        while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
    }
    m_pid = -1;
}

bool ProbeClient::waitReadable(int64_t deadline, bool *cancelled)
{
    pollfd entries[2] { { m_fd, POLLIN, 0 }, { m_cancelFd, POLLIN, 0 } };
    for (;;) {
        const int64_t remaining = std::max<int64_t>(0, deadline - nowMs());
        const int ready = poll(entries, cancelled ? 2 : 1, int(std::min<int64_t>(remaining, INT_MAX)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        if (entries[1].revents & POLLIN) {
            uint64_t count = 0;
            if (read(m_cancelFd, &count, sizeof count) == ssize_t(sizeof count)) {
                *cancelled = true;
                return false;
            }
        }
        if (entries[0].revents & (POLLIN | POLLHUP | POLLERR))
            return true;
    }
}

Outcome ProbeClient::sendEcho(Request request, bool &cancelled)
{
    cancelled = false;
    Outcome outcome;
    outcome.family = request.family;
    outcome.status = IP_GENERAL_FAILURE;
    if (m_fd < 0 && !launch())
        return outcome;
    request.magic = REQUEST_MAGIC;
    request.id = m_nextId++;
    outcome.id = request.id;
    request.timeoutMs = std::min(request.timeoutMs, MAX_TIMEOUT_MS);
    if (send(m_fd, &request, sizeof request, MSG_NOSIGNAL) != ssize_t(sizeof request)) {
        stop();
        return outcome;
    }
    const int64_t deadline = nowMs() + request.timeoutMs + ANSWER_MARGIN_MS;
    Outcome answer;
    if (!waitReadable(deadline, &cancelled) || !receiveRecord(m_fd, answer) || answer.magic != OUTCOME_MAGIC
        || answer.id != request.id) {
        // Cancelled, or a program that did not keep to its part: either way it may still answer this
        // request, so the next one goes to a fresh start.
        stop();
        if (cancelled)
            outcome.status = IP_REQ_TIMED_OUT;
        return outcome;
    }
    return answer;
}

void ProbeClient::cancel()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(m_cancelFd, &one, sizeof one);
}

} // namespace probe
