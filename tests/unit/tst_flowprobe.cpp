// The probes of one flow: their payload tells them apart without changing the UDP checksum, ICMP errors
// read as a flow's statuses, and over loopback every probe of a handle leaves from the same port.
#include "platform/icmp/flowprobe.h"
#include "platform/icmp/icmppacket.h"

#include <QTest>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

using namespace icmp;

namespace {

// A loopback socket that the probes go to: a UDP one that answers or a TCP listener, or, closed, a port
// that nothing holds.
struct Peer
{
    int fd = -1;
    uint16_t port = 0; // host byte order

    Peer(bool ipv6, bool tcp, bool listening)
    {
        fd = socket(ipv6 ? AF_INET6 : AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        sockaddr_in6 address {};
        socklen_t length = loopback(ipv6, 0, address);
        bind(fd, reinterpret_cast<sockaddr *>(&address), length);
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin6_port);
        if (tcp && listening)
            listen(fd, 8);
        if (!listening) {
            close(fd);
            fd = -1;
        }
    }
    ~Peer()
    {
        if (fd >= 0)
            close(fd);
    }

    static socklen_t loopback(bool ipv6, uint16_t port, sockaddr_in6 &address)
    {
        address = {};
        if (ipv6) {
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            address.sin6_port = htons(port);
            return sizeof(sockaddr_in6);
        }
        sockaddr_in v4 {};
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4.sin_port = htons(port);
        std::memcpy(&address, &v4, sizeof v4);
        return sizeof v4;
    }

    // Whether a connection waits to be accepted.
    bool hasConnection() const
    {
        pollfd entry { fd, POLLIN, 0 };
        return poll(&entry, 1, 0) > 0;
    }
};

// The TCP SYNs that cross loopback, seen on a packet socket (where this process may open one): a TCP
// peer that accepts has no socket that would say where they came from.
struct SynWatch
{
    int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));

    SynWatch()
    {
        sockaddr_ll loopback {};
        loopback.sll_family = AF_PACKET;
        loopback.sll_protocol = htons(ETH_P_ALL);
        loopback.sll_ifindex = int(if_nametoindex("lo"));
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&loopback), sizeof loopback) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~SynWatch()
    {
        if (fd >= 0)
            close(fd);
    }

    // The source ports of the SYNs to port seen since the last call.
    std::set<uint16_t> sourcePorts(uint16_t port)
    {
        std::set<uint16_t> ports;
        uint8_t packet[2048];
        ssize_t got;
        while ((got = recv(fd, packet, sizeof packet, 0)) > 0) {
            const bool ipv6 = (packet[0] >> 4) == 6;
            const size_t tcpAt = ipv6 ? 40 : size_t(packet[0] & 0x0f) * 4;
            const uint8_t protocol = ipv6 ? packet[6] : packet[9];
            if (protocol != IPPROTO_TCP || size_t(got) < tcpAt + 14)
                continue;
            const uint8_t *tcp = packet + tcpAt;
            const bool syn = (tcp[13] & 0x12) == 0x02;
            if (syn && (tcp[2] << 8 | tcp[3]) == port)
                ports.insert(uint16_t(tcp[0] << 8 | tcp[1]));
        }
        return ports;
    }
};

ProbeRequest loopbackRequest(bool ipv6, const QByteArray &data)
{
    ProbeRequest request;
    request.family = ipv6 ? ProbeFamily::IPv6 : ProbeFamily::IPv4;
    request.destination = htonl(INADDR_LOOPBACK);
    request.destination6.sin6_family = AF_INET6;
    request.destination6.sin6_addr = in6addr_loopback;
    request.data = data.constData();
    request.size = uint16_t(data.size());
    request.options.Ttl = 64;
    request.timeoutMs = 2000;
    return request;
}

} // namespace

class TestFlowProbe : public QObject
{
    Q_OBJECT

private slots:
    void payloadTag_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("no data") << 0;
        QTest::newRow("three bytes: no room for the tag") << 3;
        QTest::newRow("the tag alone") << 4;
        QTest::newRow("an odd size") << 57;
        QTest::newRow("the usual payload") << 56;
    }

    void payloadTag()
    {
        QFETCH(int, size);
        QByteArray data(size, 0);
        for (int i = 0; i < size; ++i)
            data[i] = char('a' + i % 23);
        std::vector<uint8_t> payload;
        std::set<uint16_t> checksums;
        for (const uint16_t number : { 1, 2, 0x1234, 0x8000, 0xffff }) {
            buildUdpProbePayload(payload, number, data.constData(), uint16_t(size));
            QCOMPARE(payload.size(), size_t(size));
            checksums.insert(internetChecksum(payload));
            const std::optional<uint16_t> quoted = quotedProbeNumber(payload);
            if (size >= int(FLOW_TAG_SIZE)) {
                QCOMPARE(quoted, std::optional<uint16_t>(number));
                QVERIFY(
                    std::memcmp(payload.data() + FLOW_TAG_SIZE, data.constData() + FLOW_TAG_SIZE, size - FLOW_TAG_SIZE)
                    == 0);
            }
        }
        // The UDP checksum sums the payload beside headers that stay the same: so it stays the same too.
        QCOMPARE(checksums.size(), size_t(1));
    }

    void errorStatuses_data()
    {
        QTest::addColumn<bool>("ipv6");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("fromDestination");
        QTest::addColumn<uint>("status");

        QTest::newRow("router's time exceeded") << false << 11 << 0 << false << 11013u;
        QTest::newRow("port unreachable from the destination") << false << 3 << 3 << true << 0u;
        QTest::newRow("port unreachable from a router") << false << 3 << 3 << false << 11005u;
        QTest::newRow("destination prohibits") << false << 3 << 13 << true << 11003u;
        QTest::newRow("router: net unreachable") << false << 3 << 0 << false << 11002u;
        QTest::newRow("IPv6: hop limit exceeded") << true << 3 << 0 << false << 11013u;
        QTest::newRow("IPv6: port unreachable from the destination") << true << 1 << 4 << true << 0u;
        QTest::newRow("IPv6: port unreachable from a router") << true << 1 << 4 << false << 11005u;
        QTest::newRow("IPv6: destination prohibits") << true << 1 << 1 << true << 11003u;
        QTest::newRow("IPv6: no route") << true << 1 << 0 << false << 11002u;
    }

    void errorStatuses()
    {
        QFETCH(bool, ipv6);
        QFETCH(int, type);
        QFETCH(int, code);
        QFETCH(bool, fromDestination);
        QFETCH(uint, status);
        QCOMPARE(flowStatusForIcmpError(ipv6, uint8_t(type), uint8_t(code), fromDestination), status);
    }

    void loopbackFlow_data()
    {
        QTest::addColumn<bool>("ipv6");
        QTest::addColumn<bool>("tcp");
        QTest::addColumn<bool>("listening");

        for (const bool ipv6 : { false, true }) {
            const char *family = ipv6 ? "IPv6" : "IPv4";
            QTest::addRow("%s UDP, closed port", family) << ipv6 << false << false;
            QTest::addRow("%s UDP, answering port", family) << ipv6 << false << true;
            QTest::addRow("%s TCP, refused", family) << ipv6 << true << false;
            QTest::addRow("%s TCP, accepted", family) << ipv6 << true << true;
        }
    }

    // Each probe reaches the destination (a port unreachable, an answer, a reset or a SYN-ACK), all of
    // them come from one source port, and an accepting TCP service never gets a connection.
    void loopbackFlow()
    {
        QFETCH(bool, ipv6);
        QFETCH(bool, tcp);
        QFETCH(bool, listening);
        if (ipv6) {
            const int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 address {};
            const socklen_t length = Peer::loopback(true, 9, address);
            const bool haveIPv6 = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr *>(&address), length) == 0;
            if (probe >= 0)
                close(probe);
            if (!haveIPv6)
                QSKIP("no IPv6 loopback here");
        }
        Peer peer(ipv6, tcp, listening);
        SynWatch syns;
        if (tcp && syns.fd < 0)
            qWarning("no packet socket here: the SYNs' source ports go unchecked");
        const FlowSpec flow { tcp ? FlowProtocol::Tcp : FlowProtocol::Udp, peer.port };
        std::unique_ptr<FlowProber> prober = FlowProber::open(ipv6 ? ProbeFamily::IPv6 : ProbeFamily::IPv4, flow);
        QVERIFY(prober);
        const QByteArray data(56, 'p');
        const ProbeRequest request = loopbackRequest(ipv6, data);
        std::set<uint16_t> sourcePorts;
        for (int probe = 0; probe < 3; ++probe) {
            // The answering UDP peer answers through its own socket, from the port probed.
            const ProbeOutcome outcome = [&] {
                if (tcp || !listening)
                    return prober->probe(request);
                ProbeOutcome answered;
                std::thread answer([&] {
                    pollfd entry { peer.fd, POLLIN, 0 };
                    poll(&entry, 1, 2000);
                    sockaddr_in6 from {};
                    socklen_t length = sizeof from;
                    char bytes[2048];
                    const ssize_t got
                        = recvfrom(peer.fd, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr *>(&from), &length);
                    sourcePorts.insert(ntohs(from.sin6_port));
                    sendto(peer.fd, bytes, size_t(std::max<ssize_t>(got, 0)), 0, reinterpret_cast<sockaddr *>(&from),
                        length);
                });
                answered = prober->probe(request);
                answer.join();
                return answered;
            }();
            QCOMPARE(outcome.status, uint32_t(IP_SUCCESS));
            if (ipv6)
                QVERIFY(std::memcmp(outcome.from.ipv6, &in6addr_loopback, 16) == 0);
            else
                QCOMPARE(outcome.from.ipv4, htonl(INADDR_LOOPBACK));
            // The attempt was reset before its ACK: the service has no connection to accept.
            if (tcp && listening)
                QVERIFY(!peer.hasConnection());
        }
        if (tcp && syns.fd >= 0)
            sourcePorts = syns.sourcePorts(peer.port);
        if (tcp ? syns.fd >= 0 : listening)
            QCOMPARE(sourcePorts.size(), size_t(1));
    }
};

QTEST_GUILESS_MAIN(TestFlowProbe)
#include "tst_flowprobe.moc"
