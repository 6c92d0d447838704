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

// inet_addr returns the address in network byte order, so ipHeader can copy these values into a
// header byte for byte. The router differs from the destination, so a reader that reported the
// destination as an error's source would not pass.
const IPAddr ROUTER = inet_addr("10.0.1.2");
const IPAddr LOCAL = inet_addr("10.0.1.1");
const IPAddr DESTINATION = inet_addr("10.0.9.2");
constexpr uint16_t IDENTIFIER = 0x4242;
constexpr uint16_t SEQUENCE = 7;

// Builds a header without options: version, time-to-live, protocol and the two addresses are set,
// while the total length and the header checksum stay 0. It serves both as the outer header of a
// raw datagram and as the header quoted inside an error.
std::vector<uint8_t> ipHeader(IPAddr source, IPAddr destination, uint8_t ttl)
{
    std::vector<uint8_t> header(icmp::IP_HEADER_MIN_SIZE, 0);
    // Version 4 in the high half, and in the low half a length of 5 words of 4 bytes: 20 bytes, so
    // whatever follows this header starts at offset 20.
    header[0] = 0x45;
    header[8] = ttl;
    header[9] = 1; // ICMP
    std::memcpy(&header[12], &source, 4);
    std::memcpy(&header[16], &destination, 4);
    return header;
}

// The identifier and payload are fixed and only the sequence varies, so a request quoted with
// another sequence differs from the expected one in what that number changes and in nothing else.
std::vector<uint8_t> echoRequest(uint16_t sequence)
{
    std::vector<uint8_t> request;
    const uint8_t payload[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    icmp::buildEchoRequest(request, IDENTIFIER, sequence, payload, sizeof payload);
    return request;
}

// The initialisers are positional and have to follow the member order of EchoRequestKey. Pass true
// together with a raw datagram and false together with an error queue record, as the tests below
// do.
icmp::EchoRequestKey key(bool raw)
{
    return { DESTINATION, IDENTIFIER, SEQUENCE, raw };
}

// The defaults quote exactly the request that key() describes, so { 11, 0 } is an error about our
// own request. A test that needs a foreign one overrides a single quoted field: { 11, 0,
// DESTINATION, SEQUENCE + 1 } quotes sequence 8 where the key has 7.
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
    // Type, code, two checksum bytes and four more bytes make the 8-byte ICMP header. The checksum
    // bytes have to be 0 while the sum is taken further down.
    std::vector<uint8_t> message { error.type, error.code, 0, 0, 0, 0, 0, 0 };
    // The quoted header is that of the request on its way out: this host is the source, and the
    // time-to-live is down to 1.
    const std::vector<uint8_t> quotedHeader = ipHeader(LOCAL, error.quotedDestination, 1);
    const std::vector<uint8_t> quoted = echoRequest(error.quotedSequence);
    message.insert(message.end(), quotedHeader.begin(), quotedHeader.end());
    message.insert(message.end(), quoted.begin(), quoted.end());
    // The ICMP checksum covers the quoted header and request too, so it can only be taken once
    // both are appended. It is then stored high byte first, and any later change to the message
    // makes it wrong.
    const uint16_t checksum = icmp::internetChecksum(message);
    message[2] = uint8_t(checksum >> 8);
    message[3] = uint8_t(checksum);
    // The outer time-to-live of 63 is the value errorStatuses expects back. The quoted header
    // carries 1, so a reader that took the field from the wrong header would be noticed.
    std::vector<uint8_t> datagram = ipHeader(ROUTER, LOCAL, 63);
    datagram.insert(datagram.end(), message.begin(), message.end());
    return datagram;
}

// An error queue hands over the error already taken apart: a record with origin, type and code,
// the address that sent the error, the destination of the request, and the request's own bytes.
// There is thus no IP header or ICMP checksum to build here, unlike in rawError.
icmp::ReadPacket queuedError(const Error &error, uint8_t origin = SO_EE_ORIGIN_ICMP)
{
    sock_extended_err record {};
    record.ee_origin = origin;
    record.ee_type = error.type;
    record.ee_code = error.code;
    const std::vector<uint8_t> quoted = echoRequest(error.quotedSequence);
    return icmp::readQueuedError(record, ROUTER, error.quotedDestination, quoted, key(false));
}

// ICMPv6: addresses in documentation space, the router's and the destination's.
struct Address6
{
    uint8_t bytes[16];
};

// The text has to be a valid IPv6 address: bytes gets its content from inet_pton alone, which
// writes it in network byte order, ready to be copied into a header.
Address6 address6(const char *text)
{
    Address6 address;
    inet_pton(AF_INET6, text, address.bytes);
    return address;
}

const Address6 ROUTER6 = address6("2001:db8:1::2");
const Address6 LOCAL6 = address6("2001:db8:1::1");
const Address6 DESTINATION6 = address6("2001:db8:9::2");

// The members are set by name here, with checkIdentifier following the kind of socket: on for raw,
// off for datagram.
icmp::EchoRequestKey key6(bool raw, const Address6 &destination = DESTINATION6)
{
    icmp::EchoRequestKey key;
    key.identifier = IDENTIFIER;
    key.sequence = SEQUENCE;
    key.checkIdentifier = raw;
    std::memcpy(key.destination6, destination.bytes, 16);
    return key;
}

// The builder is given no addresses, so the checksum cannot be complete at this point: in ICMPv6
// it also covers the source and destination addresses.
std::vector<uint8_t> echo6Request(uint16_t sequence)
{
    std::vector<uint8_t> request;
    const uint8_t payload[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    icmp::buildEcho6Request(request, IDENTIFIER, sequence, payload, sizeof payload);
    return request;
}

// An ICMPv6 error as both kinds of socket read it, without the router's IPv6 header: the error, then
// the quoted IPv6 header and echo request.
std::vector<uint8_t> icmp6Error(uint8_t type, uint8_t code, const Address6 &quotedDestination, uint16_t sequence)
{
    // Bytes 2 and 3, the checksum, stay 0 and are never filled in, unlike in rawError. The tests
    // that expect an Error from this message therefore also require that the reader does not turn
    // it down for its checksum.
    std::vector<uint8_t> message { type, code, 0, 0, 0, 0, 0, 0 };
    std::vector<uint8_t> header(icmp::IPV6_HEADER_SIZE, 0);
    // Version 6 in the high half of the byte. The next header is at offset 6, the hop limit at 7,
    // the source at 8 to 23 and the destination at 24 to 39, which fills the 40 bytes.
    header[0] = 0x60;
    header[6] = 58; // ICMPv6
    header[7] = 1;
    std::memcpy(&header[8], LOCAL6.bytes, 16);
    std::memcpy(&header[24], quotedDestination.bytes, 16);
    const std::vector<uint8_t> quoted = echo6Request(sequence);
    message.insert(message.end(), header.begin(), header.end());
    message.insert(message.end(), quoted.begin(), quoted.end());
    return message;
}

} // namespace

// Qt Test runs each private slot as a test of its own. A slot whose name ends in _data only fills
// the table for the slot of the same name without the ending, which then runs once for each row.
class TestIcmpPacket : public QObject
{
    Q_OBJECT

private slots:
    void errorStatuses_data()
    {
        // The types streamed into a row have to match the columns, which Qt Test checks at run
        // time: hence the u on each status, as a plain 11013 would be an int in a uint column.
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("code");
        QTest::addColumn<uint>("status"); // 0: no error, the message is not an answer

        QTest::newRow("time exceeded in transit") << 11 << 0 << 11013u;
        QTest::newRow("time exceeded in reassembly") << 11 << 1 << 11014u;
        // A code without a meaning of its own must still give an error: here it falls back to the
        // status of code 0, and unreachable code 200 below falls back to 11003, as host
        // unreachable.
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
        // These rows carry the same matching quoted request as the others, so the type alone has
        // to make the reader turn them down.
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
        // A status of 0 in the table stands for a message that must be ignored. Status and source
        // are then not compared, as nothing is expected of them.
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

    void icmp6ErrorStatuses_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("code");
        QTest::addColumn<uint>("status"); // 0: no error

        // The type numbers mean other things than in IPv4: type 3, code 0 is 11013 here, but 11002
        // in the table of errorStatuses. The two families need separate mappings, though they
        // share the statuses.
        QTest::newRow("hop limit exceeded") << 3 << 0 << 11013u;
        QTest::newRow("fragment reassembly time exceeded") << 3 << 1 << 11014u;
        QTest::newRow("time exceeded, unknown code") << 3 << 7 << 11013u;
        QTest::newRow("no route") << 1 << 0 << 11002u;
        QTest::newRow("administratively prohibited") << 1 << 1 << 11003u;
        QTest::newRow("beyond scope of source") << 1 << 2 << 11003u;
        QTest::newRow("address unreachable") << 1 << 3 << 11003u;
        QTest::newRow("port unreachable") << 1 << 4 << 11005u;
        QTest::newRow("source failed policy") << 1 << 5 << 11003u;
        QTest::newRow("reject route") << 1 << 6 << 11003u;
        QTest::newRow("unassigned unreachable code") << 1 << 200 << 11003u;
        QTest::newRow("packet too big") << 2 << 0 << 11009u;
        QTest::newRow("erroneous header field") << 4 << 0 << 11015u;
        // Of the parameter problems this code alone maps to protocol unreachable, 11004: the next
        // header field is where IPv6 names the protocol.
        QTest::newRow("unrecognised next header") << 4 << 1 << 11004u;
        QTest::newRow("unrecognised option") << 4 << 2 << 11015u;
        QTest::newRow("echo request is no error") << 128 << 0 << 0u;
        QTest::newRow("neighbour advertisement is no error") << 136 << 0 << 0u;
        QTest::newRow("IPv4's time exceeded type is no ICMPv6 error") << 11 << 0 << 0u;
    }

    void icmp6ErrorStatuses()
    {
        QFETCH(int, type);
        QFETCH(int, code);
        QFETCH(uint, status);
        // The mapping is checked by itself first, so a wrong table entry fails here, before the
        // parsing of whole messages comes into play.
        QCOMPARE(icmp::statusForIcmp6Error(uint8_t(type), uint8_t(code)), status);
        const icmp::PacketMeaning meaning = status ? icmp::PacketMeaning::Error : icmp::PacketMeaning::Unrelated;

        const std::vector<uint8_t> message = icmp6Error(uint8_t(type), uint8_t(code), DESTINATION6, SEQUENCE);
        // The message has no IPv6 header of the router, so the sender's address has to be passed
        // beside it. It must come back as source6.
        const icmp::ReadPacket raw = icmp::readIcmp6Message(message, ROUTER6.bytes, key6(true));
        QCOMPARE(raw.meaning, meaning);
        sock_extended_err record {};
        record.ee_origin = SO_EE_ORIGIN_ICMP6;
        record.ee_type = uint8_t(type);
        record.ee_code = uint8_t(code);
        const icmp::ReadPacket queued
            = icmp::readQueuedError6(record, ROUTER6.bytes, DESTINATION6.bytes, echo6Request(SEQUENCE), key6(false));
        QCOMPARE(queued.meaning, meaning);
        if (status) {
            QCOMPARE(raw.status, status);
            QVERIFY(std::memcmp(raw.source6, ROUTER6.bytes, 16) == 0);
            QCOMPARE(queued.status, status);
            QVERIFY(std::memcmp(queued.source6, ROUTER6.bytes, 16) == 0);
        }
        // The same bytes from an IPv4 error queue say nothing.
        record.ee_origin = SO_EE_ORIGIN_ICMP;
        // Only the origin has changed since the read above, so rows that gave an Error there must
        // now give Unrelated. This runs for the rows with status 0 as well.
        QCOMPARE(icmp::readQueuedError6(record, ROUTER6.bytes, DESTINATION6.bytes, echo6Request(SEQUENCE), key6(false))
                     .meaning,
            icmp::PacketMeaning::Unrelated);
    }

    void icmp6Replies_data()
    {
        QTest::addColumn<bool>("raw");
        QTest::addColumn<QByteArray>("from");
        // Both deltas are added to the values the key expects: 0 keeps the reply ours, and 1 makes
        // it carry identifier 0x4243 or sequence 8.
        QTest::addColumn<int>("identifierDelta");
        QTest::addColumn<int>("sequenceDelta");
        QTest::addColumn<bool>("ours");

        QTest::newRow("datagram: reply") << false << QByteArray("2001:db8:9::2") << 0 << 0 << true;
        // The kernel fills in a datagram socket's identifier and delivers only replies that carry it.
        QTest::newRow("datagram: identifier not compared") << false << QByteArray("2001:db8:9::2") << 1 << 0 << true;
        QTest::newRow("datagram: other sequence") << false << QByteArray("2001:db8:9::2") << 0 << 1 << false;
        QTest::newRow("datagram: other source") << false << QByteArray("2001:db8:9::3") << 0 << 0 << false;
        QTest::newRow("raw: reply") << true << QByteArray("2001:db8:9::2") << 0 << 0 << true;
        QTest::newRow("raw: another program's identifier") << true << QByteArray("2001:db8:9::2") << 1 << 0 << false;
        QTest::newRow("raw: other sequence") << true << QByteArray("2001:db8:9::2") << 0 << 1 << false;
    }

    void icmp6Replies()
    {
        QFETCH(bool, raw);
        QFETCH(QByteArray, from);
        QFETCH(int, identifierDelta);
        QFETCH(int, sequenceDelta);
        QFETCH(bool, ours);
        std::vector<uint8_t> reply;
        const uint8_t payload[4] = { 9, 8, 7, 6 };
        icmp::buildEcho6Request(
            reply, uint16_t(IDENTIFIER + identifierDelta), uint16_t(SEQUENCE + sequenceDelta), payload, sizeof payload);
        // An echo reply has the same layout as a request, so changing the type byte from 128 to
        // 129 is enough to turn one into the other.
        reply[0] = 129; // echo reply
        const icmp::ReadPacket packet = icmp::readIcmp6Message(reply, address6(from.constData()).bytes, key6(raw));
        QCOMPARE(packet.meaning, ours ? icmp::PacketMeaning::EchoReply : icmp::PacketMeaning::Unrelated);
        if (ours) {
            // The data is what follows the 8-byte ICMP header: the 4 payload bytes, starting with
            // 9.
            QCOMPARE(packet.data.size(), sizeof payload);
            QCOMPARE(packet.data[0], uint8_t(9));
        }
    }

    void icmp6ErrorsAboutOtherRequests()
    {
        const icmp::EchoRequestKey key = key6(true);
        const auto meaning = [&](const std::vector<uint8_t> &message) {
            return icmp::readIcmp6Message(message, ROUTER6.bytes, key).meaning;
        };
        QCOMPARE(meaning(icmp6Error(3, 0, DESTINATION6, SEQUENCE + 1)), icmp::PacketMeaning::Unrelated);
        QCOMPARE(meaning(icmp6Error(3, 0, address6("2001:db8:9::3"), SEQUENCE)), icmp::PacketMeaning::Unrelated);
        std::vector<uint8_t> notIpv6 = icmp6Error(3, 0, DESTINATION6, SEQUENCE);
        // This is the first byte of the quoted header. Changing it from 0x60 to 0x45 makes the
        // quote claim to be IPv4, while the rest of the message still matches the key.
        notIpv6[icmp::ICMP_HEADER_SIZE] = 0x45;
        QCOMPARE(meaning(notIpv6), icmp::PacketMeaning::Unrelated);
        std::vector<uint8_t> cut = icmp6Error(3, 0, DESTINATION6, SEQUENCE);
        // 8 + 40 + 8 - 1 = 55 bytes: the quoted echo header lacks its last byte, the low half of
        // the sequence, so the quote can no longer be matched to a request.
        cut.resize(icmp::ICMP_HEADER_SIZE + icmp::IPV6_HEADER_SIZE + icmp::ICMP_HEADER_SIZE - 1);
        QCOMPARE(meaning(cut), icmp::PacketMeaning::Unrelated);
        // One byte short of an ICMP header, so not even the fixed fields are all there.
        QCOMPARE(meaning(std::vector<uint8_t>(7, 0)), icmp::PacketMeaning::Unrelated);
    }

    void errorsAboutOtherRequests()
    {
        // Each of the two errors differs from our request in one field only, so each comparison in
        // the reader is tested by itself, on the raw path and on the queue path.
        const Error otherSequence { 11, 0, DESTINATION, SEQUENCE + 1 };
        const Error otherDestination { 11, 0, inet_addr("10.0.9.3"), SEQUENCE };
        for (const Error &error : { otherSequence, otherDestination }) {
            QCOMPARE(icmp::readRawDatagram(rawError(error), key(true)).meaning, icmp::PacketMeaning::Unrelated);
            QCOMPARE(queuedError(error).meaning, icmp::PacketMeaning::Unrelated);
        }
        // Refused by this host's own kernel, already reported by the send.
        QCOMPARE(queuedError({ 3, 1 }, SO_EE_ORIGIN_LOCAL).meaning, icmp::PacketMeaning::Unrelated);
        std::vector<uint8_t> damaged = rawError({ 11, 0 });
        // The last payload byte of the quoted request turns from 8 into 9. Type, addresses,
        // identifier and sequence still match, so only the ICMP checksum can give the damage away.
        damaged.back() ^= 0x01;
        QCOMPARE(icmp::readRawDatagram(damaged, key(true)).meaning, icmp::PacketMeaning::Unrelated);
        std::vector<uint8_t> cut = rawError({ 11, 0 });
        // 20 + 8 - 1 = 27 bytes: the cut falls inside the header of the ICMP error itself, before
        // anything quoted.
        cut.resize(icmp::IP_HEADER_MIN_SIZE + icmp::ICMP_HEADER_SIZE - 1);
        QCOMPARE(icmp::readRawDatagram(cut, key(true)).meaning, icmp::PacketMeaning::Unrelated);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc file has to be
// included after it because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestIcmpPacket)
#include "tst_icmppacket.moc"
