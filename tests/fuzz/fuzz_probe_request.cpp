// The probe program's request reader on any bytes: a request it accepts is one the program may send,
// whatever the rest of the message held.
#include "platform/icmp/probeprotocol.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    probe::Request request;
    const uint32_t status = probe::readRequest(std::span(data, size), request);
    if (status != IP_SUCCESS)
        return 0;
    const bool ipv6 = request.family == probe::FAMILY_IPV6;
    if (size != sizeof request || request.protocol != probe::PROTOCOL_ICMP_ECHO || request.ttl == 0
        || (request.family != probe::FAMILY_IPV4 && !ipv6) || request.timeoutMs > probe::MAX_TIMEOUT_MS
        || request.payloadSize > (ipv6 ? probe::MAX_PAYLOAD_SIZE_IPV6 : probe::MAX_PAYLOAD_SIZE_IPV4)
        || (ipv6 ? probe::refusedDestination6(request.destination) : probe::refusedDestination4(request.destination)))
        std::abort();
    return 0;
}
