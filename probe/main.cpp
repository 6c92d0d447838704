// hopwarden-probe: the one part of the program that may hold CAP_NET_RAW (a file capability, or setuid
// root where capabilities cannot be had). It opens its raw ICMP and ICMPv6 sockets, gives up every
// privilege for good, then sends the echo requests the ICMP module hands it over the socket pair at its
// standard input, one at a time, and answers each with its outcome. It takes no argument, reads no
// variable and opens no file, so nothing its caller sets can steer it.
#include "platform/icmp/echosocket.h"
#include "platform/icmp/probeprotocol.h"

#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int REQUEST_FD = 0;
constexpr int USAGE_STATUS = 2;

struct ProbeState
{
    std::unique_ptr<icmp::EchoSocket> socket4;
    std::unique_ptr<icmp::EchoSocket> socket6;
    std::vector<uint8_t> payload; // what every request carries: zeros, as much as it asks for
};

bool startedByModule()
{
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(REQUEST_FD, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

bool clearCapabilities()
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, data) != 0)
        return false;
    __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, held) != 0)
        return false;
    for (const __user_cap_data_struct &set : held)
        if (set.effective || set.permitted || set.inheritable)
            return false;
    return true;
}

// Ordered so that no step depends on a privilege an earlier one gave up:
// 1. A setuid-root start goes back to the caller's group and user ids, every one of them (real,
//    effective, saved), so none can be taken up again. Without PR_SET_KEEPCAPS (cleared first, as
//    iputils' ping does) leaving uid 0 also empties the permitted capabilities.
// 2. Whatever capabilities are still held (a file capability, or real root) are cleared, the ambient
//    ones too, and the result is read back.
// 3. PR_SET_NO_NEW_PRIVS: nothing this process could still execute gains a privilege.
bool dropPrivileges()
{
    if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0)
        return false;
    const gid_t gid = getgid();
    const uid_t uid = getuid();
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
        return false;
    // EINVAL: a kernel without ambient capabilities, which then has none to clear.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return false;
    if (!clearCapabilities())
        return false;
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

probe::Outcome exchange(ProbeState &state, const probe::Request &request)
{
    probe::Outcome outcome;
    outcome.id = request.id;
    outcome.family = request.family;
    const bool ipv6 = request.family == probe::FAMILY_IPV6;
    icmp::EchoSocket *const socket = ipv6 ? state.socket6.get() : state.socket4.get();
    if (!socket) {
        outcome.status = IP_GENERAL_FAILURE;
        return outcome;
    }
    if (state.payload.size() < request.payloadSize)
        state.payload.resize(request.payloadSize);
    IP_OPTION_INFORMATION options {};
    options.Ttl = request.ttl;
    options.Tos = request.tos;
    options.Flags = request.flags;
    icmp::ProbeOutcome echo;
    if (ipv6) {
        sockaddr_in6 destination {};
        destination.sin6_family = AF_INET6;
        std::memcpy(&destination.sin6_addr, request.destination, sizeof destination.sin6_addr);
        destination.sin6_scope_id = request.scopeId;
        echo = socket->exchange6(destination, state.payload.data(), request.payloadSize, options, request.timeoutMs);
        std::memcpy(outcome.address, echo.from.ipv6, sizeof outcome.address);
        outcome.scopeId = echo.from.scopeId;
    } else {
        IPAddr destination;
        std::memcpy(&destination, request.destination, sizeof destination);
        echo = socket->exchange(destination, state.payload.data(), request.payloadSize, options, request.timeoutMs);
        std::memcpy(outcome.address, &echo.from.ipv4, sizeof echo.from.ipv4);
    }
    outcome.status = echo.status;
    outcome.ttl = echo.replyTtl > 0 && echo.replyTtl <= 255 ? uint8_t(echo.replyTtl) : 0;
    outcome.roundTripMicroseconds = uint32_t(std::min<uint64_t>(echo.microseconds, UINT32_MAX));
    return outcome;
}

bool sendRecord(const void *record, size_t size)
{
    // MSG_NOSIGNAL: a module that has gone ends the program here, not with SIGPIPE.
    return send(REQUEST_FD, record, size, MSG_NOSIGNAL) == ssize_t(size);
}

// Until the module closes its end: one request read, checked, sent and answered at a time, so that
// there is never more than one echo in flight, and never one the module did not ask for.
int serve(ProbeState &state)
{
    uint8_t message[sizeof(probe::Request) + 1];
    for (;;) {
        const ssize_t length = recv(REQUEST_FD, message, sizeof message, MSG_TRUNC);
        if (length == 0)
            return 0;
        if (length < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        probe::Request request;
        const size_t read = std::min(size_t(length), sizeof message);
        // A message longer than a request is cut by recv(); MSG_TRUNC gives its real length, which then
        // fails the size check.
        const uint32_t refusal = size_t(length) > sizeof message
            ? probe::readRequest({}, request)
            : probe::readRequest(std::span(message, read), request);
        probe::Outcome outcome;
        if (refusal != IP_SUCCESS) {
            outcome.id = request.id;
            outcome.family = request.family;
            outcome.status = refusal;
        } else {
            outcome = exchange(state, request);
        }
        if (!sendRecord(&outcome, sizeof outcome))
            return 0;
    }
}

} // namespace

int main(int argc, char *argv[])
{
    (void)argv;
    if (argc > 1 || !startedByModule()) {
        std::fputs("hopwarden-probe: takes no arguments; the ICMP module of hopwarden starts it with a socket\n"
                   "pair at its standard input and sends its echo requests through it\n",
            stderr);
        return USAGE_STATUS;
    }
    // Nothing but the socket pair and the standard output and error are kept from the caller.
    close_range(3, ~0u, 0);

    ProbeState state;
    state.socket4 = icmp::EchoSocket::open(false);
    state.socket6 = icmp::EchoSocket::open(true);
    if (!dropPrivileges()) {
        std::fprintf(stderr, "hopwarden-probe: cannot give up its privileges: %s\n", std::strerror(errno));
        return 1;
    }
    probe::Ready ready;
    ready.ipv4 = state.socket4 != nullptr;
    ready.ipv6 = state.socket6 != nullptr;
    if (!sendRecord(&ready, sizeof ready))
        return 0;
    return serve(state);
}
