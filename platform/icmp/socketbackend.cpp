// The real module's backend: each channel is one ICMP socket of its family, or, where this user may
// have neither kind of socket, one run of the probe program of this installation.
#include "platform/icmp/echosocket.h"
#include "platform/icmp/probebackend.h"
#include "platform/icmp/probechannel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace icmp {

namespace {

class SocketChannel : public ProbeChannel
{
public:
    explicit SocketChannel(std::unique_ptr<EchoSocket> socket)
        : m_socket(std::move(socket))
    { }

    ProbeOutcome sendEcho(const ProbeRequest &request) override
    {
        return m_socket->exchange(request.destination, request.data, request.size, request.options, request.timeoutMs);
    }

    ProbeOutcome sendEcho6(const ProbeRequest &request) override
    {
        // Binding fixes the source for the socket's life; only a source other than "any" asks for it.
        const sockaddr_in6 *source = request.source6;
        if (source && !unspecified(source->sin6_addr) && !m_socket->bindSource(*source)) {
            ProbeOutcome refused;
            refused.status = IP_BAD_REQ;
            return refused;
        }
        return m_socket->exchange6(
            request.destination6, request.data, request.size, request.options, request.timeoutMs);
    }

    void cancel() override { m_socket->cancel(); }

private:
    std::unique_ptr<EchoSocket> m_socket;
};

// Set to 1, the tests' way to run the probe program where this process could open a socket itself.
// secure_getenv: a process started with more privileges than its user's never reads it.
constexpr char PROBE_PROGRAM_ONLY_VARIABLE[] = "HOPWARDEN_ICMP_PROBE_ONLY";

bool probeProgramOnly()
{
    const char *value = secure_getenv(PROBE_PROGRAM_ONLY_VARIABLE);
    return value && std::strcmp(value, "1") == 0;
}

class SocketBackend : public ProbeBackend
{
public:
    std::unique_ptr<ProbeChannel> open(ProbeFamily family) override
    {
        if (probeProgramOnly())
            return openProbeChannel(family);
        std::unique_ptr<EchoSocket> socket = EchoSocket::open(family == ProbeFamily::IPv6);
        if (socket) {
            if (!socket->enableCancel())
                return nullptr;
            return std::make_unique<SocketChannel>(std::move(socket));
        }
        // EACCES, EPERM: no datagram socket for our groups and no CAP_NET_RAW for the raw one, which the
        // probe program may hold. Other errors (EMFILE, ENOBUFS) would fail the program's start too.
        const int refused = errno;
        if (refused != EACCES && refused != EPERM)
            return nullptr;
        std::unique_ptr<ProbeChannel> channel = openProbeChannel(family);
        // Without the program the caller hears why this user has no socket, which says what allows one.
        if (!channel)
            errno = refused;
        return channel;
    }
};

} // namespace

ProbeBackend &ModuleBackend()
{
    static SocketBackend backend;
    return backend;
}

} // namespace icmp
