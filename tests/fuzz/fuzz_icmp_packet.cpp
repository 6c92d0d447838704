// The echo module's readers on any bytes: they never read outside what they are given, and what they
// take for an answer is one.
#include "platform/icmp/icmppacket.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <linux/errqueue.h>

#include <cstdlib>
#include <vector>

namespace {

void check(const icmp::ReadPacket &packet, const std::vector<uint8_t> &bytes)
{
    switch (packet.meaning) {
    case icmp::PacketMeaning::Unrelated:
        return;
    case icmp::PacketMeaning::EchoReply:
        if (packet.status != IP_SUCCESS
            || (!packet.data.empty()
                && (packet.data.data() < bytes.data()
                    || packet.data.data() + packet.data.size() > bytes.data() + bytes.size())))
            std::abort();
        return;
    case icmp::PacketMeaning::Error:
        if (packet.status < IP_DEST_NET_UNREACHABLE || packet.status > IP_SOURCE_QUENCH || !packet.data.empty())
            std::abort();
        return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    icmp::EchoRequestKey key;
    key.destination = input.ConsumeIntegral<uint32_t>();
    key.identifier = input.ConsumeIntegral<uint16_t>();
    key.sequence = input.ConsumeIntegral<uint16_t>();
    key.checkIdentifier = input.ConsumeBool();
    sock_extended_err error {};
    error.ee_origin = input.ConsumeBool() ? SO_EE_ORIGIN_ICMP : input.ConsumeIntegral<uint8_t>();
    error.ee_type = input.ConsumeIntegral<uint8_t>();
    error.ee_code = input.ConsumeIntegral<uint8_t>();
    const uint32_t source = input.ConsumeIntegral<uint32_t>();
    // Exactly the bytes, so that ASan sees any read past them.
    const std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();

    check(icmp::readRawDatagram(bytes, key), bytes);
    check(icmp::readDatagramMessage(bytes, source, key), bytes);
    check(icmp::readQueuedError(error, source, source, bytes, key), bytes);
    return 0;
}
