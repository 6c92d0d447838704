// One probe program per channel: the program answers one request at a time, and each handle has a
// caller waiting on it (a trace session's echo worker), so a program shared by the handles would make
// every session wait for the others' time-outs. Per handle that costs this process the socket pair's
// end and an eventfd, no more than a socket of its own would.
#include "platform/icmp/probechannel.h"
#include "platform/icmp/echosocket.h"
#include "platform/icmp/probeclient.h"

#include <cerrno>
#include <cstring>

namespace icmp {

namespace {

class ProgramChannel : public ProbeChannel
{
public:
    ProgramChannel(std::unique_ptr<probe::ProbeClient> client, uint8_t family)
        : m_client(std::move(client))
        , m_family(family)
    { }

    ProbeOutcome sendEcho(const ProbeRequest &request) override
    {
        probe::Request message = requestFor(request);
        std::memcpy(message.destination, &request.destination, sizeof request.destination);
        return exchange(request, message);
    }

    ProbeOutcome sendEcho6(const ProbeRequest &request) override
    {
        // The program sends from the address the kernel chooses; a caller that names another source is
        // refused rather than answered from an address it did not ask for.
        if (request.source6 && !unspecified(request.source6->sin6_addr)) {
            ProbeOutcome refused;
            refused.status = IP_BAD_REQ;
            return refused;
        }
        probe::Request message = requestFor(request);
        std::memcpy(message.destination, &request.destination6.sin6_addr, sizeof message.destination);
        message.scopeId = request.destination6.sin6_scope_id;
        return exchange(request, message);
    }

    void cancel() override { m_client->cancel(); }

private:
    probe::Request requestFor(const ProbeRequest &request) const
    {
        probe::Request message;
        message.family = m_family;
        message.ttl = request.options.Ttl;
        message.tos = request.options.Tos;
        // Don't-fragment is the one flag a socket acts on.
        message.flags = request.options.Flags & IP_FLAG_DF;
        message.payloadSize = request.size;
        message.timeoutMs = request.timeoutMs;
        return message;
    }

    ProbeOutcome exchange(const ProbeRequest &request, const probe::Request &message)
    {
        ProbeOutcome outcome;
        // The program's requests carry no IP options: one that asks for them is not sent without.
        if (request.options.OptionsSize) {
            outcome.status = IP_BAD_OPTION;
            return outcome;
        }
        bool cancelled = false;
        const probe::Outcome answer = m_client->sendEcho(message, cancelled);
        outcome.cancelled = cancelled;
        outcome.status = cancelled ? IP_REQ_TIMED_OUT : answer.status;
        if (cancelled)
            return outcome;
        if (m_family == probe::FAMILY_IPV6) {
            std::memcpy(outcome.from.ipv6, answer.address, sizeof outcome.from.ipv6);
            outcome.from.scopeId = answer.scopeId;
        } else {
            std::memcpy(&outcome.from.ipv4, answer.address, sizeof outcome.from.ipv4);
        }
        outcome.microseconds = answer.roundTripMicroseconds;
        outcome.replyTtl = answer.ttl ? answer.ttl : -1;
        // The program sends zeros of the caller's size, never bytes of the caller's choosing, and gives no
        // bytes back; a reply matched by its identifier and sequence number stands for the echo of the
        // caller's own data, as a socket of the caller's would have given it.
        if (outcome.status == IP_SUCCESS && request.size)
            outcome.data = { static_cast<const uint8_t *>(request.data), request.size };
        return outcome;
    }

    std::unique_ptr<probe::ProbeClient> m_client;
    uint8_t m_family;
};

} // namespace

std::unique_ptr<ProbeChannel> openProbeChannel(ProbeFamily family)
{
    const std::string program = probe::installedProgram();
    if (program.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    std::unique_ptr<probe::ProbeClient> client = probe::ProbeClient::start(program);
    if (!client)
        return nullptr;
    const uint8_t wire = family == ProbeFamily::IPv6 ? probe::FAMILY_IPV6 : probe::FAMILY_IPV4;
    if (!client->serves(wire)) {
        errno = EPERM;
        return nullptr;
    }
    try {
        return std::make_unique<ProgramChannel>(std::move(client), wire);
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

} // namespace icmp
