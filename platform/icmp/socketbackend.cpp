// The real module's backend: each channel is one ICMP socket of its family.
#include "platform/icmp/echosocket.h"
#include "platform/icmp/probebackend.h"

#include <cerrno>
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

class SocketBackend : public ProbeBackend
{
public:
    std::unique_ptr<ProbeChannel> open(ProbeFamily family) override
    {
        std::unique_ptr<EchoSocket> socket = EchoSocket::open(family == ProbeFamily::IPv6);
        if (!socket || !socket->enableCancel())
            return nullptr;
        return std::make_unique<SocketChannel>(std::move(socket));
    }
};

} // namespace

ProbeBackend &ModuleBackend()
{
    static SocketBackend backend;
    return backend;
}

} // namespace icmp
