// The probe program: its reading of requests, byte by byte, and the program itself driven through its
// client on loopback (as root it opens raw sockets, elsewhere the datagram ones the namespace allows).
#include "platform/icmp/probeclient.h"
#include "platform/icmp/probeprotocol.h"

#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>

// echoOnLoopback keeps whole requests in a data column, which needs the type known to Qt's
// metatype system.
Q_DECLARE_METATYPE(probe::Request)

// The program can open no ICMP socket without root or a ping_group_range that admits the user.
#define REQUIRE_CLIENT()                                                                                               \
    if (!m_client)                                                                                                     \
    QSKIP("the probe program can open no ICMP socket here")

namespace {

// A valid request that the rows then spoil one field at a time. The id 77 is what requestReader
// looks for afterwards.
probe::Request echoTo(const char *address, uint8_t ttl = 64)
{
    probe::Request request;
    request.ttl = ttl;
    request.timeoutMs = 2000;
    request.payloadSize = 56;
    request.id = 77;
    // A colon occurs only in IPv6 text. Without one the request keeps its default family, and
    // inet_pton fills just the first 4 of the 16 destination bytes.
    if (std::strchr(address, ':')) {
        request.family = probe::FAMILY_IPV6;
        inet_pton(AF_INET6, address, request.destination);
    } else {
        inet_pton(AF_INET, address, request.destination);
    }
    return request;
}

// The struct's memory is the message itself, so its size is also the exact length a request must
// have.
QByteArray bytesOf(const probe::Request &request)
{
    return QByteArray(reinterpret_cast<const char *>(&request), sizeof request);
}

QString addressText(const probe::Outcome &outcome)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(outcome.family == probe::FAMILY_IPV6 ? AF_INET6 : AF_INET, outcome.address, text, sizeof text);
    return QString::fromLatin1(text);
}

// The program on a socket pair of the test's own, to send it what its client never would.
struct RawProgram
{
    pid_t pid = -1;
    int fd = -1;

    // Without an argument argv ends right after the program name. With socketPair false the
    // program gets the reading end of a pipe as its standard input.
    bool start(const char *argument = nullptr, bool socketPair = true)
    {
        int pair[2];
        // SOCK_SEQPACKET keeps message boundaries, so a message that is too short or too long
        // arrives as such. Close-on-exec keeps the test's own end out of the program, which
        // otherwise would hold its peer open and never see it close.
        if (socketPair ? socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 : pipe2(pair, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy made by dup2 does not inherit close-on-exec, so descriptor 0 is what survives
        // into the program.
        posix_spawn_file_actions_adddup2(&actions, socketPair ? pair[1] : pair[0], STDIN_FILENO);
        char *const argv[] = { const_cast<char *>("hopwarden-probe"), const_cast<char *>(argument), nullptr };
        // An empty environment: the program must manage without any variable.
        char *const environment[] = { nullptr };
        const int spawned = posix_spawn(&pid, PROBE_PROGRAM, &actions, nullptr, argv, environment);
        posix_spawn_file_actions_destroy(&actions);
        // The program's end is closed here as well. While the test held a copy, a recv would wait
        // forever instead of reporting that the program had gone.
        close(socketPair ? pair[1] : pair[0]);
        fd = socketPair ? pair[0] : pair[1];
        // posix_spawn returns its error number directly and 0 on success.
        return spawned == 0;
    }
    int finish()
    {
        // Closing comes before waiting, because the closed pair is what makes the program end. The
        // other way round both sides would wait for each other.
        close(fd);
        int status = 0;
        waitpid(pid, &status, 0);
        // A program killed by a signal gives -1, which no exit status can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

} // namespace

// Tests the probe at three levels. requestReader calls the parser directly with raw bytes, the
// loopback and cancel tests go through the ProbeClient that initTestCase starts, and RawProgram
// speaks to a separate process over a bare socket pair. The tests share m_client, and QtTest runs
// the slots in the order of their declaration, so closingEndsTheProgram, which destroys the
// client, stays last. Where no client could be started, the tests that need it are skipped and the
// others still run.
class ProbeTest : public QObject
{
    Q_OBJECT

private slots:
    void requestReader_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<uint32_t>("status");
        // Builds a valid request, lets the lambda break or stretch one field and returns the
        // bytes, so a row shows nothing but its difference.
        const auto with = [](const char *address, auto change) {
            probe::Request request = echoTo(address);
            change(request);
            return bytesOf(request);
        };
        const auto same = [](probe::Request &) {};
        QTest::newRow("IPv4 echo") << bytesOf(echoTo("10.0.1.2")) << uint32_t(IP_SUCCESS);
        QTest::newRow("IPv6 echo to a link-local node")
            << with("fe80::1", [](probe::Request &r) { r.scopeId = 2; }) << uint32_t(IP_SUCCESS);
        // An IPv4 packet holds at most 65535 bytes. Less 20 for the IP header and 8 for the ICMP
        // header, 65507 remain.
        QTest::newRow("largest IPv4 data")
            << with("10.0.1.2", [](probe::Request &r) { r.payloadSize = 65507; }) << uint32_t(IP_SUCCESS);
        QTest::newRow("IPv4 data a byte too long")
            << with("10.0.1.2", [](probe::Request &r) { r.payloadSize = 65508; }) << uint32_t(IP_PACKET_TOO_BIG);
        // The IPv6 length field does not count the fixed header, so only the 8 ICMP bytes come
        // off: 65535 - 8 = 65527.
        QTest::newRow("largest IPv6 data")
            << with("fd00::2", [](probe::Request &r) { r.payloadSize = 65527; }) << uint32_t(IP_SUCCESS);
        QTest::newRow("IPv6 data a byte too long")
            << with("fd00::2", [](probe::Request &r) { r.payloadSize = 65528; }) << uint32_t(IP_PACKET_TOO_BIG);
        // 0 is refused as a bad option, not as a malformed request, and 1 is the lowest value
        // accepted.
        QTest::newRow("TTL 0") << bytesOf(echoTo("10.0.1.2", 0)) << uint32_t(IP_BAD_OPTION);
        QTest::newRow("TTL 1") << bytesOf(echoTo("10.0.1.2", 1)) << uint32_t(IP_SUCCESS);
        QTest::newRow("longest time-out")
            << with("10.0.1.2", [](probe::Request &r) { r.timeoutMs = probe::MAX_TIMEOUT_MS; }) << uint32_t(IP_SUCCESS);
        QTest::newRow("time-out beyond it")
            << with("10.0.1.2", [](probe::Request &r) { r.timeoutMs = probe::MAX_TIMEOUT_MS + 1; })
            << uint32_t(IP_BAD_REQ);
        QTest::newRow("UDP") << with("10.0.1.2", [](probe::Request &r) { r.protocol = 17; }) << uint32_t(IP_BAD_REQ);
        QTest::newRow("protocol 0") << with("10.0.1.2", [](probe::Request &r) { r.protocol = 0; })
                                    << uint32_t(IP_BAD_REQ);
        // The family field takes the protocol's own constants, not the socket API's numbers.
        QTest::newRow("family AF_INET6") << with("fd00::2", [](probe::Request &r) { r.family = AF_INET6; })
                                         << uint32_t(IP_BAD_REQ);
        // Don't-fragment is accepted, while an unknown bit is refused instead of ignored.
        QTest::newRow("don't fragment") << with("10.0.1.2", [](probe::Request &r) { r.flags = IP_FLAG_DF; })
                                        << uint32_t(IP_SUCCESS);
        QTest::newRow("another flag") << with("10.0.1.2", [](probe::Request &r) { r.flags = 0x80; })
                                      << uint32_t(IP_BAD_REQ);
        // Reserved fields must be zero.
        QTest::newRow("last reserved byte")
            << with("10.0.1.2", [](probe::Request &r) { r.reserved[2] = 1; }) << uint32_t(IP_BAD_REQ);
        QTest::newRow("reserved word") << with("10.0.1.2", [](probe::Request &r) { r.reserved2 = 1; })
                                       << uint32_t(IP_BAD_REQ);
        QTest::newRow("IPv4 with a scope")
            << with("10.0.1.2", [](probe::Request &r) { r.scopeId = 1; }) << uint32_t(IP_BAD_REQ);
        // An IPv4 address fills the first 4 bytes of the field, and the other 12 must be zero.
        QTest::newRow("IPv4 with a last address byte")
            << with("10.0.1.2", [](probe::Request &r) { r.destination[15] = 1; }) << uint32_t(IP_BAD_REQ);
        // The marker of an answer is not accepted on a request.
        QTest::newRow("another magic") << with("10.0.1.2", [](probe::Request &r) { r.magic = probe::OUTCOME_MAGIC; })
                                       << uint32_t(IP_BAD_REQ);
        // The length must match exactly: one byte less or more is refused, as is an empty message.
        QTest::newRow("a byte short") << bytesOf(echoTo("10.0.1.2")).chopped(1) << uint32_t(IP_BAD_REQ);
        QTest::newRow("a byte long") << bytesOf(echoTo("10.0.1.2")) + '\0' << uint32_t(IP_BAD_REQ);
        QTest::newRow("empty") << QByteArray() << uint32_t(IP_BAD_REQ);
        // Addresses that no single host can answer for: unspecified, multicast from its first
        // range to its last, and IPv4 broadcast.
        for (const char *address : { "0.0.0.0", "224.0.0.1", "239.255.255.255", "255.255.255.255", "::", "ff02::1",
                 "ff00::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" })
            QTest::addRow("to %s", address) << with(address, same) << uint32_t(IP_BAD_DESTINATION);
        for (const char *address :
            { "0.0.0.1", "223.255.255.255", "240.0.0.0", "255.255.255.254", "::1", "feff::1", "::ffff:10.0.1.2" })
            QTest::addRow("to %s", address) << with(address, same) << uint32_t(IP_SUCCESS);
    }
    void requestReader()
    {
        QFETCH(QByteArray, message);
        QFETCH(uint32_t, status);
        probe::Request request;
        QCOMPARE(
            probe::readRequest(
                std::span(reinterpret_cast<const uint8_t *>(message.constData()), size_t(message.size())), request),
            status);
        // A refusal still names the request it answers, when there is one to name.
        QCOMPARE(request.id, message.size() == sizeof(probe::Request) ? 77u : 0u);
    }

    // Leaves m_client null when the program cannot serve, which REQUIRE_CLIENT turns into a skip.
    void initTestCase() { m_client = probe::ProbeClient::start(PROBE_PROGRAM); }

    void echoOnLoopback_data()
    {
        QTest::addColumn<probe::Request>("request");
        QTest::addColumn<uint32_t>("status");
        QTest::addColumn<QString>("from");
        QTest::newRow("127.0.0.1") << echoTo("127.0.0.1") << uint32_t(IP_SUCCESS) << "127.0.0.1";
        // A second loopback address shows that the reported address is that of the responder and
        // not a fixed 127.0.0.1.
        QTest::newRow("127.0.0.2") << echoTo("127.0.0.2") << uint32_t(IP_SUCCESS) << "127.0.0.2";
        probe::Request large = echoTo("127.0.0.1");
        large.payloadSize = probe::MAX_PAYLOAD_SIZE_IPV4;
        QTest::newRow("largest IPv4 data") << large << uint32_t(IP_SUCCESS) << "127.0.0.1";
        QTest::newRow("::1") << echoTo("::1") << uint32_t(IP_SUCCESS) << "::1";
        // Refused destinations come back with their status and a zero address.
        QTest::newRow("multicast") << echoTo("224.0.0.1") << uint32_t(IP_BAD_DESTINATION) << "0.0.0.0";
        QTest::newRow("IPv6 multicast") << echoTo("ff02::1") << uint32_t(IP_BAD_DESTINATION) << "::";
        QTest::newRow("::") << echoTo("::") << uint32_t(IP_BAD_DESTINATION) << "::";
        QTest::newRow("TTL 0") << echoTo("127.0.0.1", 0) << uint32_t(IP_BAD_OPTION) << "0.0.0.0";
    }
    void echoOnLoopback()
    {
        QFETCH(probe::Request, request);
        QFETCH(uint32_t, status);
        QFETCH(QString, from);
        REQUIRE_CLIENT();
        // One family may have a socket while the other has none, so this is checked for each row.
        if (!m_client->serves(request.family))
            QSKIP("the probe program has no socket of this family here");
        // Starts as true, so the check below proves that sendEcho sets it itself.
        bool cancelled = true;
        const probe::Outcome outcome = m_client->sendEcho(request, cancelled);
        QVERIFY(!cancelled);
        QCOMPARE(outcome.status, status);
        QCOMPARE(addressText(outcome), from);
        QCOMPARE(outcome.family, request.family);
    }

    // A cancel waiting before the call ends it at once; the next request goes to a fresh program, and
    // the one that may still have been waiting is gone.
    void cancelStartsAfresh()
    {
        REQUIRE_CLIENT();
        const pid_t first = m_client->pid();
        // There is no call to cancel yet. The cancel has to be remembered for the next one.
        m_client->cancel();
        bool cancelled = false;
        probe::Outcome outcome = m_client->sendEcho(echoTo("127.0.0.1"), cancelled);
        QVERIFY(cancelled);
        // A cancelled call reports a time-out as its status, so only the flag tells the two apart.
        QCOMPARE(outcome.status, uint32_t(IP_REQ_TIMED_OUT));
        // Signal 0 delivers nothing and only asks whether the process exists. An unreaped zombie
        // would still count, so the client must also have waited for it.
        QCOMPARE(kill(first, 0), -1);
        // The cancel is used up by one call: this request goes through normally.
        outcome = m_client->sendEcho(echoTo("127.0.0.1"), cancelled);
        QVERIFY(!cancelled);
        QCOMPARE(outcome.status, uint32_t(IP_SUCCESS));
        QVERIFY(m_client->pid() != first);
    }

    // What the client never sends: each message that is not one request gets IP_BAD_REQ, and the
    // program goes on until its pair closes.
    void programRefusesOtherMessages()
    {
        RawProgram program;
        QVERIFY(program.start());
        probe::Ready ready;
        // The program speaks first. Its Ready message must be taken off the socket before the
        // answers, or the first outcome read would be this one.
        QCOMPARE(recv(program.fd, &ready, sizeof ready, 0), ssize_t(sizeof ready));
        // A multicast destination is refused before anything is sent, so this exchange does not
        // depend on the network.
        const QByteArray request = bytesOf(echoTo("224.0.0.1"));
        // The intact request comes last and gets a status of its own, which proves that the
        // program still reads properly after three bad messages.
        for (const QByteArray &message : { request.chopped(1), request + "x", QByteArray(4096, 'x'), request }) {
            QCOMPARE(send(program.fd, message.constData(), size_t(message.size()), 0), ssize_t(message.size()));
            probe::Outcome outcome;
            QCOMPARE(recv(program.fd, &outcome, sizeof outcome, 0), ssize_t(sizeof outcome));
            QCOMPARE(outcome.magic, probe::OUTCOME_MAGIC);
            QCOMPARE(outcome.status, uint32_t(message == request ? IP_BAD_DESTINATION : IP_BAD_REQ));
        }
        // A closed pair is the normal end, with exit status 0.
        QCOMPARE(program.finish(), 0);
    }

    void programTakesNoArgumentAndOnlyASocketPair_data()
    {
        QTest::addColumn<QByteArray>("argument");
        QTest::addColumn<bool>("socketPair");
        QTest::newRow("an argument") << QByteArray("--help") << true;
        // An empty argument is still an argument. It differs from the null array of the pipe row,
        // which start() turns into no argument at all.
        QTest::newRow("an empty argument") << QByteArray("") << true;
        QTest::newRow("a pipe") << QByteArray() << false;
    }
    void programTakesNoArgumentAndOnlyASocketPair()
    {
        QFETCH(QByteArray, argument);
        QFETCH(bool, socketPair);
        RawProgram program;
        QVERIFY(program.start(argument.isNull() ? nullptr : argument.constData(), socketPair));
        // Exit status 2 marks a wrong way of starting it, distinct from the 0 of a normal end.
        QCOMPARE(program.finish(), 2);
    }

    void closingEndsTheProgram()
    {
        REQUIRE_CLIENT();
        const pid_t pid = m_client->pid();
        // Destroying the client must both end the program and reap it, as the check with signal 0
        // would still find a zombie.
        m_client.reset();
        QCOMPARE(kill(pid, 0), -1);
    }

private:
    std::unique_ptr<probe::ProbeClient> m_client;
};

// Creates a QCoreApplication only, so no display is needed.
QTEST_GUILESS_MAIN(ProbeTest)
#include "tst_probe.moc"
