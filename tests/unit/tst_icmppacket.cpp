// The echo module's reading of ICMP errors, from crafted bytes: the IP status each type and code stands
// for, read from a raw socket's datagram and from a datagram socket's error queue alike, and the errors
// that are about some other request.
#include "platform/icmp/icmppacket.h"

#include <QTest>

#include <arpa/inet.h>
#include <linux/errqueue.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const IPAddr ROUTER = inet_addr("10.0.1.2");
const IPAddr LOCAL = inet_addr("10.0.1.1");
const IPAddr DESTINATION = inet_addr("10.0.9.2");
constexpr uint16_t IDENTIFIER = 0x4242;
constexpr uint16_t SEQUENCE = 7;

std::vector<uint8_t> ipHeader(IPAddr source, IPAddr destination, uint8_t ttl)
{
    std::vector<uint8_t> header(icmp::IP_HEADER_MIN_SIZE, 0);
    header[0] = 0x45;
    header[8] = ttl;
    header[9] = 1; // ICMP
    std::memcpy(&header[12], &source, 4);
    std::memcpy(&header[16], &destination, 4);
    return header;
}

std::vector<uint8_t> echoRequest(uint16_t sequence)
{
    std::vector<uint8_t> request;
    const uint8_t payload[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    icmp::buildEchoRequest(request, IDENTIFIER, sequence, payload, sizeof payload);
    return request;
}

icmp::EchoRequestKey key(bool raw)
{
    return { DESTINATION, IDENTIFIER, SEQUENCE, raw };
}

struct Error
{
    uint8_t type;
    uint8_t code;
    IPAddr quotedDestination = DESTINATION;
    uint16_t quotedSequence = SEQUENCE;
};

// What a raw socket reads: the router's IP header, the ICMP error, the quoted header and request.
std::vector<uint8_t> rawError(const Error &error)
{
    std::vector<uint8_t> message { error.type, error.code, 0, 0, 0, 0, 0, 0 };
    const std::vector<uint8_t> quotedHeader = ipHeader(LOCAL, error.quotedDestination, 1);
    const std::vector<uint8_t> quoted = echoRequest(error.quotedSequence);
    message.insert(message.end(), quotedHeader.begin(), quotedHeader.end());
    message.insert(message.end(), quoted.begin(), quoted.end());
    const uint16_t checksum = icmp::internetChecksum(message);
    message[2] = uint8_t(checksum >> 8);
    message[3] = uint8_t(checksum);
    std::vector<uint8_t> datagram = ipHeader(ROUTER, LOCAL, 63);
    datagram.insert(datagram.end(), message.begin(), message.end());
    return datagram;
}

icmp::ReadPacket queuedError(const Error &error, uint8_t origin = SO_EE_ORIGIN_ICMP)
{
    sock_extended_err record {};
    record.ee_origin = origin;
    record.ee_type = error.type;
    record.ee_code = error.code;
    const std::vector<uint8_t> quoted = echoRequest(error.quotedSequence);
    return icmp::readQueuedError(record, ROUTER, error.quotedDestination, quoted, key(false));
}

} // namespace

class TestIcmpPacket : public QObject
{
    Q_OBJECT

private slots:
    void errorStatuses_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("code");
        QTest::addColumn<uint>("status"); // 0: no error, the message is not an answer

        QTest::newRow("time exceeded in transit") << 11 << 0 << 11013u;
        QTest::newRow("time exceeded in reassembly") << 11 << 1 << 11014u;
        QTest::newRow("time exceeded, unknown code") << 11 << 9 << 11013u;
        QTest::newRow("net unreachable") << 3 << 0 << 11002u;
        QTest::newRow("host unreachable") << 3 << 1 << 11003u;
        QTest::newRow("protocol unreachable") << 3 << 2 << 11004u;
        QTest::newRow("port unreachable") << 3 << 3 << 11005u;
        QTest::newRow("fragmentation needed") << 3 << 4 << 11009u;
        QTest::newRow("source route failed") << 3 << 5 << 11012u;
        QTest::newRow("destination net unknown") << 3 << 6 << 11003u;
        QTest::newRow("destination host unknown") << 3 << 7 << 11003u;
        QTest::newRow("source host isolated") << 3 << 8 << 11003u;
        QTest::newRow("net administratively prohibited") << 3 << 9 << 11003u;
        QTest::newRow("host administratively prohibited") << 3 << 10 << 11003u;
        QTest::newRow("net unreachable for TOS") << 3 << 11 << 11003u;
        QTest::newRow("host unreachable for TOS") << 3 << 12 << 11003u;
        QTest::newRow("communication administratively prohibited") << 3 << 13 << 11003u;
        QTest::newRow("host precedence violation") << 3 << 14 << 11003u;
        QTest::newRow("precedence cutoff") << 3 << 15 << 11003u;
        QTest::newRow("unassigned unreachable code") << 3 << 200 << 11003u;
        QTest::newRow("source quench") << 4 << 0 << 11016u;
        QTest::newRow("parameter problem") << 12 << 0 << 11015u;
        QTest::newRow("parameter problem, option missing") << 12 << 1 << 11015u;
        QTest::newRow("redirect is no error") << 5 << 1 << 0u;
        QTest::newRow("echo request is no error") << 8 << 0 << 0u;
        QTest::newRow("timestamp reply is no error") << 14 << 0 << 0u;
    }

    void errorStatuses()
    {
        QFETCH(int, type);
        QFETCH(int, code);
        QFETCH(uint, status);
        const Error error { uint8_t(type), uint8_t(code) };
        const icmp::PacketMeaning meaning = status ? icmp::PacketMeaning::Error : icmp::PacketMeaning::Unrelated;

        const std::vector<uint8_t> datagram = rawError(error);
        const icmp::ReadPacket raw = icmp::readRawDatagram(datagram, key(true));
        QCOMPARE(raw.meaning, meaning);
        const icmp::ReadPacket queued = queuedError(error);
        QCOMPARE(queued.meaning, meaning);
        if (status) {
            QCOMPARE(raw.status, status);
            QCOMPARE(raw.source, ROUTER);
            QCOMPARE(raw.ttl, 63);
            QCOMPARE(queued.status, status);
            QCOMPARE(queued.source, ROUTER);
        }
    }

    void errorsAboutOtherRequests()
    {
        const Error otherSequence { 11, 0, DESTINATION, SEQUENCE + 1 };
        const Error otherDestination { 11, 0, inet_addr("10.0.9.3"), SEQUENCE };
        for (const Error &error : { otherSequence, otherDestination }) {
            QCOMPARE(icmp::readRawDatagram(rawError(error), key(true)).meaning, icmp::PacketMeaning::Unrelated);
            QCOMPARE(queuedError(error).meaning, icmp::PacketMeaning::Unrelated);
        }
        // Refused by this host's own kernel, already reported by the send.
        QCOMPARE(queuedError({ 3, 1 }, SO_EE_ORIGIN_LOCAL).meaning, icmp::PacketMeaning::Unrelated);
        std::vector<uint8_t> damaged = rawError({ 11, 0 });
        damaged.back() ^= 0x01;
        QCOMPARE(icmp::readRawDatagram(damaged, key(true)).meaning, icmp::PacketMeaning::Unrelated);
        std::vector<uint8_t> cut = rawError({ 11, 0 });
        cut.resize(icmp::IP_HEADER_MIN_SIZE + icmp::ICMP_HEADER_SIZE - 1);
        QCOMPARE(icmp::readRawDatagram(cut, key(true)).meaning, icmp::PacketMeaning::Unrelated);
    }
};

QTEST_GUILESS_MAIN(TestIcmpPacket)
#include "tst_icmppacket.moc"
