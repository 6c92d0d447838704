// The simulated-network module as the program sees it: loaded with dlopen, driven through its entry
// points, with scenarios written into a temporary folder.
#include "platform/icmp/icmpapi.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int PAYLOAD_SIZE = 56;

// The result is in network byte order, as the echo calls and the reply record have it.
IPAddr ip(const QString &text)
{
    in_addr address {};
    inet_pton(AF_INET, text.toLatin1().constData(), &address);
    return address.s_addr;
}

QString addressText(IPAddr address)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr value {};
    value.s_addr = address;
    inet_ntop(AF_INET, &value, text, sizeof text);
    return QString::fromLatin1(text);
}

// What the module printed on stderr while `action` ran.
QString captureStderr(const std::function<void()> &action)
{
    // Redirects descriptor 2 itself, so it catches what the module prints as well as the test's
    // own output. The redirection holds for the whole process while the action runs.
    QTemporaryFile capture;
    if (!capture.open())
        return QStringLiteral("(cannot capture stderr)");
    // Text buffered earlier must go to the real stderr before the switch, or it would end up in
    // the capture.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(capture.handle(), STDERR_FILENO);
    action();
    // Flushed before the descriptor is restored, so that nothing printed by the action is left to
    // appear on the real stderr.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    // Descriptors made by dup2 share one file offset, which the writes have moved to the end.
    capture.seek(0);
    return QString::fromLocal8Bit(capture.readAll());
}

// Every hop has its own round-trip time, so the time in an answer tells which hop it came from.
// Hops are numbered from 1 in the order of their lines.
const QByteArray FOUR_HOPS = "hop 10.0.0.1 rtt=3\n"
                             "hop 10.0.0.2 rtt=5\n"
                             "hop 10.0.0.3 rtt=7\n"
                             "hop 10.0.0.4 rtt=9\n";

} // namespace

// The module holds one scenario for the whole process, not one per handle, and looks at the file
// only when a handle is opened. A test therefore calls useScenario first, then opens a handle,
// then sends.
class TestSimnet : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void routing_data();
    void routing();
    void sequences_data();
    void sequences();
    void waiting_data();
    void waiting();
    void opening_data();
    void opening();
    void badScenario_data();
    void badScenario();
    void unreadableScenario_data();
    void unreadableScenario();
    void rereading();
    void replyArea_data();
    void replyArea();
    void badArguments_data();
    void badArguments();
    void requestLog();
    void concurrentCallers();
    void cancelling();
    void routing6_data();
    void routing6();

private:
    // What one IPv4 call returned and left in the record. The area starts zeroed, so a status of 0
    // proves an answer only together with a returned of 1.
    struct Answer
    {
        uint32_t returned = 0;
        uint32_t status = 0;
        IPAddr address = 0;
        uint32_t rtt = 0;
    };

    // Writes `text` to a file of its own and names it in the environment, so every call starts afresh.
    QString useScenario(const QByteArray &text);
    void writeFile(const QString &path, const QByteArray &text);
    Answer send(void *handle, const QString &destination, int ttl, uint32_t timeout = 1000);

    QTemporaryDir m_dir;
    // Numbers the scenario files, so that no two calls of useScenario share a path.
    int m_scenarios = 0;
    void *m_module = nullptr;
    IcmpCreateFileFunction m_create = nullptr;
    IcmpCloseHandleFunction m_close = nullptr;
    IcmpSendEchoFunction m_sendEcho = nullptr;
    IcmpCancelEchoFunction m_cancel = nullptr;
    IcmpCreateFileFunction m_create6 = nullptr;
    Icmp6SendEcho2Function m_send6Echo = nullptr;
};

void TestSimnet::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QByteArray binDir = qgetenv("HOPWARDEN_BIN_DIR");
    QVERIFY2(!binDir.isEmpty(), "HOPWARDEN_BIN_DIR is not set");
    const QByteArray path = binDir + "/hopwarden-simnet.so";
    m_module = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    QVERIFY2(m_module, dlerror());
    m_create = reinterpret_cast<IcmpCreateFileFunction>(dlsym(m_module, "IcmpCreateFile"));
    m_close = reinterpret_cast<IcmpCloseHandleFunction>(dlsym(m_module, "IcmpCloseHandle"));
    m_sendEcho = reinterpret_cast<IcmpSendEchoFunction>(dlsym(m_module, "IcmpSendEcho"));
    m_cancel = reinterpret_cast<IcmpCancelEchoFunction>(dlsym(m_module, "IcmpCancelEcho"));
    m_create6 = reinterpret_cast<IcmpCreateFileFunction>(dlsym(m_module, "Icmp6CreateFile"));
    m_send6Echo = reinterpret_cast<Icmp6SendEcho2Function>(dlsym(m_module, "Icmp6SendEcho2"));
    // A missing entry point stops the run here, before a test can call through a null pointer.
    QVERIFY(m_create && m_close && m_sendEcho && m_cancel && m_create6 && m_send6Echo);
}

void TestSimnet::cleanupTestCase()
{
    // Stays null when initTestCase failed before loading the module.
    if (m_module)
        dlclose(m_module);
}

// Runs before every test function and data row. The log tests set this variable, and without the
// reset the requests of later tests would be appended to their files.
void TestSimnet::init()
{
    qunsetenv("HOPWARDEN_SIMNET_LOG");
}

// A failed check returns from this function only: the test is marked as failed, but the caller
// goes on. The text is on disk when file goes out of scope, so before the module can open it.
void TestSimnet::writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(text), text.size());
}

// The new path alone makes the module read the scenario again with its counters at zero, even if
// the text equals the last one. This takes effect at the next open, not for requests sent before
// it.
QString TestSimnet::useScenario(const QByteArray &text)
{
    const QString path = m_dir.filePath(QStringLiteral("scenario-%1.txt").arg(++m_scenarios));
    writeFile(path, text);
    qputenv("HOPWARDEN_SIMNET_SCENARIO", QFile::encodeName(path));
    return path;
}

// Sends one IPv4 echo and copies the record out of the local area. It makes no checks of its own,
// so tests may also use it for calls that are meant to fail.
TestSimnet::Answer TestSimnet::send(void *handle, const QString &destination, int ttl, uint32_t timeout)
{
    unsigned char payload[PAYLOAD_SIZE];
    for (int i = 0; i < PAYLOAD_SIZE; ++i)
        payload[i] = static_cast<unsigned char>('a' + i % 23);
    // Aligned because it is read through an ICMP_ECHO_REPLY pointer below, and zeroed so that a
    // record left unwritten reads as zeros and not as leftover stack contents.
    alignas(ICMP_ECHO_REPLY) unsigned char area[sizeof(ICMP_ECHO_REPLY) + PAYLOAD_SIZE] = {};
    IP_OPTION_INFORMATION options {};
    options.Ttl = static_cast<uint8_t>(ttl);
    Answer answer;
    answer.returned = m_sendEcho(handle, ip(destination), payload, PAYLOAD_SIZE, &options, area, sizeof area, timeout);
    const auto *reply = reinterpret_cast<const ICMP_ECHO_REPLY *>(area);
    answer.status = reply->Status;
    answer.address = reply->Address;
    answer.rtt = reply->RoundTripTime;
    return answer;
}

void TestSimnet::routing_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<int>("ttl");
    QTest::addColumn<uint>("timeout");
    // The number of replies: 1 for an echo reply (status 0) and for a TTL that expired on the way
    // (11013), 0 for a time-out (11010) and for the error statuses, even where the record names
    // the hop.
    QTest::addColumn<uint>("returned");
    QTest::addColumn<uint>("status");
    QTest::addColumn<QString>("from");
    QTest::addColumn<uint>("rtt");

    // Without the silence line an unanswered request blocks for its full time-out; with a wait of
    // 0 it returns at once and the rows stay quick.
    const QByteArray fast = FOUR_HOPS + "silence wait=0\n";
    // The TTL picks the hop that answers: with TTL 1 the request to hop 4 ends at hop 1, hence
    // that hop's address and its rtt of 3.
    QTest::newRow("ttl 1 expires at hop 1")
        << FOUR_HOPS << "10.0.0.4" << 1 << 1000u << 1u << 11013u << "10.0.0.1" << 3u;
    QTest::newRow("ttl 3 expires at hop 3")
        << FOUR_HOPS << "10.0.0.4" << 3 << 1000u << 1u << 11013u << "10.0.0.3" << 7u;
    QTest::newRow("ttl at the target") << FOUR_HOPS << "10.0.0.4" << 4 << 1000u << 1u << 0u << "10.0.0.4" << 9u;
    // A TTL larger than the distance changes nothing, since the request ends at its destination:
    // hop 4 answers at 32 as it does at 4.
    QTest::newRow("ttl above the target") << FOUR_HOPS << "10.0.0.4" << 32 << 1000u << 1u << 0u << "10.0.0.4" << 9u;
    QTest::newRow("ping to hop 2") << FOUR_HOPS << "10.0.0.2" << 32 << 1000u << 1u << 0u << "10.0.0.2" << 5u;
    QTest::newRow("ping to hop 3 with ttl 2")
        << FOUR_HOPS << "10.0.0.3" << 2 << 1000u << 1u << 11013u << "10.0.0.2" << 5u;
    QTest::newRow("address not on the route") << fast << "10.9.9.9" << 32 << 1000u << 0u << 11010u << "0.0.0.0" << 0u;
    // A file without hops is a valid scenario in which nothing answers. It has no silence line, so
    // the call waits out its time-out, kept to 50 ms here.
    QTest::newRow("empty scenario") << QByteArray("# nothing\n") << "10.0.0.4" << 32 << 50u << 0u << 11010u << "0.0.0.0"
                                    << 0u;
    // The limit is inclusive: an rtt of 9 is lost with a time-out of 8, but the next row gets its
    // answer with a time-out of 9.
    QTest::newRow("rtt above the time-out") << fast << "10.0.0.4" << 32 << 8u << 0u << 11010u << "0.0.0.0" << 0u;
    QTest::newRow("rtt equal to the time-out") << fast << "10.0.0.4" << 32 << 9u << 1u << 0u << "10.0.0.4" << 9u;
    // Replacing works in place, so it is done on a copy of the shared constant.
    QTest::newRow("CRLF line ends") << QByteArray(FOUR_HOPS).replace("\n", "\r\n") << "10.0.0.4" << 2 << 1000u << 1u
                                    << 11013u << "10.0.0.2" << 5u;

    const QByteArray answerFrom = "hop 10.0.0.1\nhop 10.0.0.2 from=10.9.9.9 rtt=4\nhop 10.0.0.3 from=10.8.8.8\n";
    QTest::newRow("from, expiring") << answerFrom << "10.0.0.3" << 2 << 1000u << 1u << 11013u << "10.9.9.9" << 4u;
    QTest::newRow("from, pinged") << answerFrom << "10.0.0.3" << 32 << 1000u << 1u << 0u << "10.8.8.8" << 0u;

    const QByteArray errors = "hop 10.0.0.1\nhop 10.0.0.2 status=11003 rtt=6\nhop 10.0.0.3 status=11002\n";
    // An error status comes with the hop's address and rtt although the call returns 0, so callers
    // can show who reported the error.
    QTest::newRow("status where ttl expires") << errors << "10.0.0.3" << 2 << 1000u << 0u << 11003u << "10.0.0.2" << 6u;
    QTest::newRow("status of a pinged hop") << errors << "10.0.0.2" << 32 << 1000u << 0u << 11003u << "10.0.0.2" << 6u;
    QTest::newRow("status of the target") << errors << "10.0.0.3" << 32 << 1000u << 0u << 11002u << "10.0.0.3" << 0u;
    // A hop's status applies only to requests that end there. With TTL 32 this one passes hop 2
    // and is answered by hop 3.
    QTest::newRow("status does not stop passing requests")
        << QByteArray("hop 10.0.0.1\nhop 10.0.0.2 status=11003\nhop 10.0.0.3\n") << "10.0.0.3" << 32 << 1000u << 1u
        << 0u << "10.0.0.3" << 0u;
    // Silence likewise concerns only requests that end at the hop: TTL 3 gets past the silent hop
    // 2.
    QTest::newRow("silent hop lets requests pass")
        << QByteArray("hop 10.0.0.1\nhop 10.0.0.2 silent\nhop 10.0.0.3\nhop 10.0.0.4\n") << "10.0.0.4" << 3 << 1000u
        << 1u << 11013u << "10.0.0.3" << 0u;

    // A loop: 10.0.0.1 appears twice on the way to the target.
    const QByteArray loop = "hop 10.0.0.1 rtt=1\nhop 10.0.0.2 rtt=2\nhop 10.0.0.1 rtt=3\nhop 10.0.0.4 rtt=4\n";
    // The address stands at hops 1 and 3, and the first match ends the ping, so the rtt is 1 and
    // not 3.
    QTest::newRow("loop: ping ends at the first hop of the address")
        << loop << "10.0.0.1" << 32 << 1000u << 1u << 0u << "10.0.0.1" << 1u;
    // Here the destination is hop 4, so TTL 3 ends at hop 3 by count, whose address was seen at
    // hop 1 already.
    QTest::newRow("loop: trace meets the address again")
        << loop << "10.0.0.4" << 3 << 1000u << 1u << 11013u << "10.0.0.1" << 3u;
    const QByteArray targetTwice = "hop 10.0.0.4 rtt=1\nhop 10.0.0.2\nhop 10.0.0.4 rtt=8\n";
    // The last hop's address means the whole route: although hop 1 has the same address, the
    // answer is that of hop 3, with an rtt of 8. The first match counts only for addresses that
    // are not the target's.
    QTest::newRow("target address earlier on the route")
        << targetTwice << "10.0.0.4" << 32 << 1000u << 1u << 0u << "10.0.0.4" << 8u;
}

void TestSimnet::routing()
{
    QFETCH(QByteArray, scenario);
    QFETCH(QString, destination);
    QFETCH(int, ttl);
    QFETCH(uint, timeout);
    useScenario(scenario);
    void *handle = m_create();
    QVERIFY(handle != INVALID_HANDLE_VALUE);
    const Answer answer = send(handle, destination, ttl, timeout);
    QVERIFY(m_close(handle));

    QTEST(answer.returned, "returned");
    QTEST(answer.status, "status");
    QTEST(addressText(answer.address), "from");
    QTEST(answer.rtt, "rtt");
}

void TestSimnet::sequences_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<QStringList>("requests"); // destination/ttl
    // Outcomes are joined by blanks, one status/rtt pair per request. A lost request shows as
    // 11010/0, since it has no round-trip time.
    QTest::addColumn<QString>("outcomes"); // status/rtt per request

    auto repeat = [](const QString &request, int count) {
        QStringList requests;
        for (int i = 0; i < count; ++i)
            requests << request;
        return requests;
    };
    const QString ping = QStringLiteral("10.0.0.2/32");

    // The pattern has three places, a dot for an answer and an x for a loss, and starts over when
    // used up: of seven requests the third and the sixth are lost.
    QTest::newRow("loss pattern repeats") << QByteArray("silence wait=0\nhop 10.0.0.1\nhop 10.0.0.2 rtt=4 loss=..x\n")
                                          << repeat(ping, 7) << "0/4 0/4 11010/0 0/4 0/4 11010/0 0/4";
    // The fourth request is back at the first value, 3.
    QTest::newRow("rtt list cycles") << QByteArray("hop 10.0.0.1\nhop 10.0.0.2 rtt=3,5,9\n") << repeat(ping, 4)
                                     << "0/3 0/5 0/9 0/3";
    // The number counts the requests that still get the old behaviour: the first two are answered,
    // the third and fourth get 11003. The rtt of 2 stays in force, as the line does not name it.
    QTest::newRow("after changes from the given request on")
        << QByteArray("hop 10.0.0.1\nhop 10.0.0.2 rtt=2\nafter 2 hop 2 status=11003\n") << repeat(ping, 4)
        << "0/2 0/2 11003/2 11003/2";
    // The first three requests follow .x and give answer, loss, answer. The fourth starts xx. at
    // its first place: loss, loss, answer, then loss again.
    QTest::newRow("after starts its pattern afresh")
        << QByteArray("silence wait=0\nhop 10.0.0.1\nhop 10.0.0.2 loss=.x\nafter 3 hop 2 loss=xx.\n") << repeat(ping, 7)
        << "0/0 11010/0 0/0 11010/0 11010/0 0/0 11010/0";
    // The larger count wins, not the later line: request 1 is plain, requests 2 and 3 are silent
    // under after 1, and from request 4 on after 3 ends the silence and sets the rtt to 8.
    QTest::newRow("later after wins, earlier attributes stay")
        << QByteArray("silence wait=0\nhop 10.0.0.1\nhop 10.0.0.2 rtt=1 from=10.7.7.7\n"
                      "after 3 hop 2 silent=no rtt=8\nafter 1 hop 2 silent\n")
        << repeat(ping, 5) << "0/1 11010/0 11010/0 0/8 0/8";
    // A count of 0 holds from the first request on. The ping in the middle passes hop 1 and is
    // spared its status.
    QTest::newRow("after touches only its hop")
        << QByteArray("hop 10.0.0.1\nhop 10.0.0.2\nafter 0 hop 1 status=11002\n")
        << QStringList { "10.0.0.2/1", ping, "10.0.0.2/1" } << "11002/0 0/0 11002/0";
    // Hop 1 sees four requests, two expiring there and two pings to it, and loses the second and
    // fourth. The ping to hop 2 only passes, so it neither uses up a place in the pattern nor is
    // lost.
    QTest::newRow("traces and pings count alike at a hop")
        << QByteArray("silence wait=0\nhop 10.0.0.1 loss=.x\nhop 10.0.0.2\n")
        << QStringList { "10.0.0.2/1", "10.0.0.1/32", "10.0.0.2/1", ping, "10.0.0.1/32" }
        << "11013/0 11010/0 11013/0 0/0 11010/0";
    // Both pings to hop 2 pass hop 1 without moving its counter, so the first request that ends at
    // hop 1 is still answered and the second is lost.
    QTest::newRow("passing requests are not counted")
        << QByteArray("silence wait=0\nhop 10.0.0.1 loss=.x\nhop 10.0.0.2\n")
        << QStringList { ping, ping, "10.0.0.1/32", "10.0.0.1/32" } << "0/0 0/0 0/0 11010/0";
}

void TestSimnet::sequences()
{
    QFETCH(QByteArray, scenario);
    QFETCH(QStringList, requests);
    // The expected outcomes count from the first request, so every row needs counters at zero,
    // which the new file brings.
    useScenario(scenario);
    void *handle = m_create();
    QVERIFY(handle != INVALID_HANDLE_VALUE);
    QStringList outcomes;
    // The requests go out one after the other on one handle, because an outcome depends on how
    // many requests the hop has had before.
    for (const QString &request : requests) {
        const QStringList parts = request.split(QLatin1Char('/'));
        const Answer answer = send(handle, parts[0], parts[1].toInt());
        outcomes << QStringLiteral("%1/%2").arg(answer.status).arg(answer.rtt);
    }
    QVERIFY(m_close(handle));
    QTEST(outcomes.join(QLatin1Char(' ')), "outcomes");
}

void TestSimnet::waiting_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<uint>("timeout");
    QTest::addColumn<uint>("status");
    QTest::addColumn<int>("leastMs");
    QTest::addColumn<int>("mostMs"); // only shows that the call did not wait for some longer time

    // The rtt is only reported, not waited for; wait= is what makes a call block. The missing line
    // end shows that the last line of a scenario needs none.
    QTest::newRow("answer returns at once") << QByteArray("hop 10.0.0.1 rtt=40") << 60000u << 0u << 0 << 20000;
    QTest::newRow("answer with wait") << QByteArray("hop 10.0.0.1 rtt=5 wait=100") << 60000u << 0u << 100 << 20000;
    // With neither a hop wait nor a silence wait, no answer means blocking for the whole time-out,
    // here 300 ms.
    QTest::newRow("silent: the full time-out") << QByteArray("hop 10.0.0.1 silent") << 300u << 11010u << 300 << 20000;
    QTest::newRow("silent with wait") << QByteArray("hop 10.0.0.1 silent wait=50") << 60000u << 11010u << 50 << 20000;
    QTest::newRow("lost with wait") << QByteArray("hop 10.0.0.1 loss=x wait=50") << 60000u << 11010u << 50 << 20000;
    // Covers requests lost by a pattern as well as hops that are silent. The 40 ms replace the
    // time-out of 60 s.
    QTest::newRow("silence wait for every silence")
        << QByteArray("silence wait=40\nhop 10.0.0.1 loss=x") << 60000u << 11010u << 40 << 20000;
    // Returning within the 20 s limit proves that the hop's 30 ms were used and not the 30 s of
    // the silence line.
    QTest::newRow("hop wait beats silence wait")
        << QByteArray("silence wait=30000\nhop 10.0.0.1 silent wait=30") << 60000u << 11010u << 30 << 20000;
    // The time-out caps the wait: the call ends after 200 ms, and the answer that would have come
    // at 60 s counts as none.
    QTest::newRow("wait beyond the time-out")
        << QByteArray("hop 10.0.0.1 wait=60000") << 200u << 11010u << 200 << 20000;
}

void TestSimnet::waiting()
{
    QFETCH(QByteArray, scenario);
    QFETCH(uint, timeout);
    QFETCH(int, leastMs);
    QFETCH(int, mostMs);
    useScenario(scenario);
    void *handle = m_create();
    QVERIFY(handle != INVALID_HANDLE_VALUE);
    QElapsedTimer timer;
    // Started after the open, so that reading the scenario is not measured.
    timer.start();
    const Answer answer = send(handle, QStringLiteral("10.0.0.1"), 32, timeout);
    const qint64 elapsed = timer.elapsed();
    QVERIFY(m_close(handle));

    QTEST(answer.status, "status");
    // The lower bound is the exact one; the upper bound is wide so that a busy machine does not
    // fail the test.
    QVERIFY2(elapsed >= leastMs, qPrintable(QStringLiteral("returned after %1 ms").arg(elapsed)));
    QVERIFY2(elapsed < mostMs, qPrintable(QStringLiteral("returned after %1 ms").arg(elapsed)));
}

void TestSimnet::opening_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<QString>("opens");

    QTest::newRow("opens") << QByteArray("hop 10.0.0.1\n") << "ok ok ok";
    QTest::newRow("open fail") << QByteArray("hop 10.0.0.1\nopen fail\n") << "fail fail";
    // The first two opens succeed and all after them fail. The line may stand before the hops, as
    // its place in the file does not matter.
    QTest::newRow("open fail after 2") << QByteArray("open fail after 2\nhop 10.0.0.1\n") << "ok ok fail fail";
}

void TestSimnet::opening()
{
    QFETCH(QByteArray, scenario);
    QFETCH(QString, opens);
    useScenario(scenario);
    std::vector<void *> handles;
    QStringList outcomes;
    const QString stderrText = captureStderr([&] {
        // The expected text also sets the number of opens: one for each word.
        for (qsizetype i = 0; i < opens.split(QLatin1Char(' ')).size(); ++i) {
            void *handle = m_create();
            outcomes << (handle == INVALID_HANDLE_VALUE ? "fail" : "ok");
            if (handle != INVALID_HANDLE_VALUE)
                handles.push_back(handle);
        }
    });
    QCOMPARE(outcomes.join(QLatin1Char(' ')), opens);
    QCOMPARE(stderrText, QString()); // a failure the scenario asks for is no fault to report
    for (void *handle : handles)
        QVERIFY(handle != nullptr);
    for (void *handle : handles)
        QCOMPARE(m_close(handle) != 0, true);
    // Closing a handle twice must return 0, and a send on it must be answered with IP_BAD_REQ. The
    // row in which every open fails has no handle to try this with.
    if (!handles.empty()) {
        QCOMPARE(m_close(handles.front()), 0); // closed already
        QCOMPARE(send(handles.front(), QStringLiteral("10.0.0.1"), 32).status, uint32_t(IP_BAD_REQ));
    }
}

void TestSimnet::badScenario_data()
{
    QTest::addColumn<QByteArray>("scenario");
    // Counted from 1, with blank lines and comments included.
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("message");

    QTest::newRow("unknown keyword") << QByteArray("hop 10.0.0.1\nhpo 10.0.0.2\n") << 2 << "unknown keyword 'hpo'";
    QTest::newRow("blank and comment lines count")
        << QByteArray("# route\n\nhop 10.0.0.1   # first\n   bogus\n") << 4 << "unknown keyword 'bogus'";
    QTest::newRow("hop without address") << QByteArray("hop\n") << 1 << "hop needs a dotted IPv4 address";
    QTest::newRow("bad address") << QByteArray("hop 10.0.0.256\n") << 1 << "hop needs a dotted IPv4 address";
    // Address 0 stands for no address in an outcome, so no hop may have it.
    QTest::newRow("zero address") << QByteArray("hop 0.0.0.0\n") << 1 << "other than 0.0.0.0";
    QTest::newRow("unspecified IPv6 address") << QByteArray("hop ::\n") << 1 << "hop needs a dotted IPv4 address";
    // Only a hop that has an IPv4 address can be given an IPv6 address beside it.
    QTest::newRow("ipv6= on an IPv6 hop")
        << QByteArray("hop 2001:db8::1 ipv6=2001:db8::2\n") << 1 << "ipv6= needs an IPv6 address";
    QTest::newRow("ipv6= twice") << QByteArray("hop 10.0.0.1 ipv6=2001:db8::1 ipv6=2001:db8::2\n") << 1
                                 << "ipv6= needs an IPv6 address";
    QTest::newRow("ipv6= with IPv4") << QByteArray("hop 10.0.0.1 ipv6=10.0.0.2\n") << 1 << "ipv6= needs";
    // An after line can change how a hop behaves but not its addresses, so the attribute counts as
    // unknown there.
    QTest::newRow("ipv6= on an after line")
        << QByteArray("hop 10.0.0.1\nafter 0 hop 1 ipv6=2001:db8::1\n") << 2 << "unknown attribute 'ipv6=";
    QTest::newRow("unknown attribute") << QByteArray("hop 10.0.0.1 rt=3\n") << 1 << "unknown attribute 'rt=3'";
    // An empty item in the list is an error and is not skipped.
    QTest::newRow("bad rtt") << QByteArray("hop 10.0.0.1 rtt=3,,4\n") << 1 << "rtt= needs milliseconds";
    QTest::newRow("negative rtt") << QByteArray("hop 10.0.0.1 rtt=-3\n") << 1 << "rtt= needs milliseconds";
    QTest::newRow("bad loss") << QByteArray("hop 10.0.0.1 loss=..o\n") << 1 << "loss= needs a pattern";
    QTest::newRow("empty loss") << QByteArray("hop 10.0.0.1 loss=\n") << 1 << "loss= needs a pattern";
    QTest::newRow("unknown status") << QByteArray("hop 10.0.0.1 status=42\n") << 1 << "status= needs 0 or an IP";
    QTest::newRow("bad from") << QByteArray("hop 10.0.0.1 from=there\n") << 1 << "from= needs a dotted IPv4";
    QTest::newRow("bad wait") << QByteArray("hop 10.0.0.1 wait=5s\n") << 1 << "wait= needs milliseconds";
    QTest::newRow("bad silent") << QByteArray("hop 10.0.0.1 silent=maybe\n") << 1 << "silent takes no value";
    QTest::newRow("attribute twice") << QByteArray("hop 10.0.0.1 rtt=1 rtt=2\n") << 1 << "'rtt' given twice";
    QTest::newRow("after without count") << QByteArray("hop 10.0.0.1\nafter hop 1 silent\n") << 2
                                         << "after needs the form";
    QTest::newRow("after without attributes")
        << QByteArray("hop 10.0.0.1\nafter 1 hop 1\n") << 2 << "after needs the form";
    // Hop numbers begin at 1.
    QTest::newRow("after hop 0") << QByteArray("hop 10.0.0.1\nafter 1 hop 0 silent\n") << 2 << "after needs the form";
    QTest::newRow("after beyond the route") << QByteArray("hop 10.0.0.1\nafter 1 hop 3 silent\nhop 10.0.0.2\n") << 2
                                            << "after names hop 3, but the route has 2 hops";
    QTest::newRow("open without fail") << QByteArray("open now\n") << 1 << "open needs the form";
    QTest::newRow("open fail after nothing") << QByteArray("open fail after\n") << 1 << "open needs the form";
    QTest::newRow("silence without wait") << QByteArray("silence 30\n") << 1 << "silence needs the form";
    // The second of the two lines is the one reported.
    QTest::newRow("silence twice") << QByteArray("silence wait=1\nsilence wait=2\n") << 2 << "silence given twice";
}

void TestSimnet::badScenario()
{
    QFETCH(QByteArray, scenario);
    QFETCH(int, line);
    QFETCH(QString, message);
    const QString path = useScenario(scenario);
    void *handle = nullptr;
    const QString stderrText = captureStderr([&] { handle = m_create(); });
    // The handle starts as null, so this also shows that the open reported its failure as
    // INVALID_HANDLE_VALUE and not as a null handle.
    QCOMPARE(handle, INVALID_HANDLE_VALUE);
    // The module must quote the line as it stands in the file, with its leading blanks and
    // comment, so it is taken from the scenario unchanged.
    const QString lineText = QString::fromUtf8(scenario.split('\n').value(line - 1));
    // The report begins with path and line in the form path:line:, which leads straight to the
    // fault.
    QVERIFY2(stderrText.contains(QStringLiteral("%1:%2: ").arg(path).arg(line)), qPrintable(stderrText));
    QVERIFY2(stderrText.contains(message), qPrintable(stderrText));
    QVERIFY2(stderrText.contains(QLatin1Char('"') + lineText + QLatin1Char('"')), qPrintable(stderrText));
}

void TestSimnet::unreadableScenario_data()
{
    QTest::addColumn<QString>("path"); // empty: the variable is not set
    QTest::addColumn<QString>("message");

    QTest::newRow("no variable") << QString() << "HOPWARDEN_SIMNET_SCENARIO is not set";
    QTest::newRow("missing file") << "missing.txt"
                                  << "No such file or directory";
    // Names the temporary folder itself: it exists, so looking it up succeeds and only the check
    // for a regular file refuses it.
    QTest::newRow("a folder") << "."
                              << "not a regular file";
}

void TestSimnet::unreadableScenario()
{
    QFETCH(QString, path);
    QFETCH(QString, message);
    if (path.isEmpty())
        qunsetenv("HOPWARDEN_SIMNET_SCENARIO");
    else
        qputenv("HOPWARDEN_SIMNET_SCENARIO", QFile::encodeName(m_dir.filePath(path)));
    void *handle = nullptr;
    const QString stderrText = captureStderr([&] { handle = m_create(); });
    QCOMPARE(handle, INVALID_HANDLE_VALUE);
    QVERIFY2(stderrText.contains(message), qPrintable(stderrText));
    // The path can be expected in the message only where one was set.
    if (!path.isEmpty())
        QVERIFY2(stderrText.contains(m_dir.filePath(path)), qPrintable(stderrText));
}

void TestSimnet::rereading()
{
    const QString ping = QStringLiteral("10.0.0.2");
    // With .x the odd requests are answered and the even ones lost, so every status below tells
    // where the counter stands.
    const QString path = useScenario("silence wait=0\nhop 10.0.0.1\nhop 10.0.0.2 loss=.x\n");
    void *first = m_create();
    QVERIFY(first != INVALID_HANDLE_VALUE);
    QCOMPARE(send(first, ping, 32).status, 0u);

    // The same file, unchanged: the counters go on.
    void *second = m_create();
    QVERIFY(second != INVALID_HANDLE_VALUE);
    // This is request 2 for the hop, though the first on this handle: the counter belongs to the
    // scenario. It is lost, and request 3 is answered.
    QCOMPARE(send(second, ping, 32).status, 11010u);
    QCOMPARE(send(second, ping, 32).status, 0u);

    // New text in the same file takes effect at the next open, for every handle.
    writeFile(path, "silence wait=0\nhop 10.0.0.1\nhop 10.0.0.2 status=11003 loss=.x\n");
    void *third = m_create();
    QVERIFY(third != INVALID_HANDLE_VALUE);
    // Sent on the oldest handle, to show that handles keep no scenario of their own. The new
    // status appears, and as request 1 of the new scenario it is not lost.
    QCOMPARE(send(first, ping, 32).status, 11003u);

    // Touching the file starts the counters afresh: the pattern begins again with an answer.
    QFile file(path);
    // Opened for reading and writing so that the text is kept; writing alone would empty the file.
    QVERIFY(file.open(QIODevice::ReadWrite));
    // An hour back is enough, because the module asks whether the time differs, not whether it is
    // newer.
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    file.close();
    void *fourth = m_create();
    QVERIFY(fourth != INVALID_HANDLE_VALUE);
    // With the old counter this would be request 2 and lost; 11003 shows that it is request 1
    // again.
    QCOMPARE(send(fourth, ping, 32).status, 11003u);

    // A faulty file is refused and the scenario in force stays.
    writeFile(path, "hop 10.0.0.1\nhop 10.0.0.2 lost\n");
    void *refused = nullptr;
    const QString stderrText = captureStderr([&] { refused = m_create(); });
    QCOMPARE(refused, INVALID_HANDLE_VALUE);
    QVERIFY2(stderrText.contains(":2: unknown attribute 'lost'"), qPrintable(stderrText));
    // Requests 2 and 3 of the scenario in force: lost, then answered. The refused file has changed
    // neither the hops nor the counters.
    QCOMPARE(send(first, ping, 32).status, 11010u);
    QCOMPARE(send(second, ping, 32).status, 11003u);

    // Another file is another scenario.
    useScenario("hop 10.0.0.1\nhop 10.0.0.2 loss=.x\n");
    void *fifth = m_create();
    QVERIFY(fifth != INVALID_HANDLE_VALUE);
    // There is no silence line here, but the first request is answered, so nothing has to wait.
    QCOMPARE(send(fifth, ping, 32).status, 0u);

    for (void *handle : { first, second, third, fourth, fifth })
        QVERIFY(m_close(handle));
}

void TestSimnet::replyArea_data()
{
    QTest::addColumn<int>("ttl");
    QTest::addColumn<int>("room"); // bytes of the reply area after the record
    QTest::addColumn<int>("dataSize");
    // The TTL left in the answer falls with distance: 64 from hop 1 and 63 from hop 2.
    QTest::addColumn<int>("replyTtl");

    QTest::newRow("echo reply, room for all") << 32 << PAYLOAD_SIZE << PAYLOAD_SIZE << 63;
    // Data that does not fit is cut and is no error: of the 56 bytes the first 10 arrive and
    // DataSize says 10.
    QTest::newRow("echo reply, room for part") << 32 << 10 << 10 << 63;
    QTest::newRow("echo reply, room for none") << 32 << 0 << 0 << 63;
    // Only an echo reply brings the payload back, so there is none here although the area has room
    // for all of it.
    QTest::newRow("ttl expired carries no data") << 1 << PAYLOAD_SIZE << 0 << 64;
}

void TestSimnet::replyArea()
{
    QFETCH(int, ttl);
    QFETCH(int, room);
    QFETCH(int, dataSize);
    QFETCH(int, replyTtl);
    useScenario("hop 10.0.0.1\nhop 10.0.0.2 rtt=2\n");
    void *handle = m_create();
    QVERIFY(handle != INVALID_HANDLE_VALUE);

    unsigned char payload[PAYLOAD_SIZE];
    // All 56 values differ and none equals the fill byte 0xa5, so a shifted copy or a missing byte
    // cannot pass for a correct one.
    for (int i = 0; i < PAYLOAD_SIZE; ++i)
        payload[i] = static_cast<unsigned char>(i * 7 + 1);
    constexpr int guard = 64;
    alignas(ICMP_ECHO_REPLY) unsigned char area[sizeof(ICMP_ECHO_REPLY) + PAYLOAD_SIZE + guard];
    std::memset(area, 0xa5, sizeof area);
    IP_OPTION_INFORMATION options {};
    options.Ttl = static_cast<uint8_t>(ttl);
    // The module is told of room bytes after the record, while the real area is larger. With room
    // 10, 46 + 64 = 110 bytes behind the stated end must stay as they were.
    const uint32_t replySize = uint32_t(sizeof(ICMP_ECHO_REPLY) + room);
    const uint32_t returned
        = m_sendEcho(handle, ip(QStringLiteral("10.0.0.2")), payload, PAYLOAD_SIZE, &options, area, replySize, 1000);
    QVERIFY(m_close(handle));

    QCOMPARE(returned, 1u);
    const auto *reply = reinterpret_cast<const ICMP_ECHO_REPLY *>(area);
    QCOMPARE(reply->Address, ip(ttl == 1 ? QStringLiteral("10.0.0.1") : QStringLiteral("10.0.0.2")));
    // The data lies in the caller's own area right behind the record, and the pointer is set even
    // when no data came.
    QCOMPARE(reply->Data, static_cast<void *>(area + sizeof(ICMP_ECHO_REPLY)));
    QCOMPARE(int(reply->DataSize), dataSize);
    QCOMPARE(std::memcmp(reply->Data, payload, size_t(dataSize)), 0);
    QCOMPARE(int(reply->Options.Ttl), replyTtl);
    QCOMPARE(reply->Options.OptionsData, nullptr);
    for (size_t i = replySize; i < sizeof area; ++i)
        QVERIFY2(area[i] == 0xa5, qPrintable(QStringLiteral("byte %1 past the reply area written").arg(i)));
}

void TestSimnet::badArguments_data()
{
    QTest::addColumn<QString>("fault");
    // False where the area cannot hold a record. Such a call can report nothing through the area,
    // so its status is not compared.
    QTest::addColumn<bool>("recordWritten");
    QTest::addColumn<uint>("status");

    QTest::newRow("closed handle") << "closed" << true << uint(IP_BAD_REQ);
    QTest::newRow("null handle") << "null" << true << uint(IP_BAD_REQ);
    QTest::newRow("invalid handle") << "invalid" << true << uint(IP_BAD_REQ);
    QTest::newRow("area smaller than the record") << "small" << false << uint(IP_BUF_TOO_SMALL);
    QTest::newRow("no request data") << "no data" << true << uint(IP_BAD_REQ);
    QTest::newRow("ttl 0") << "ttl 0" << true << uint(IP_BAD_OPTION);
}

void TestSimnet::badArguments()
{
    QFETCH(QString, fault);
    QFETCH(bool, recordWritten);
    QFETCH(uint, status);
    useScenario("hop 10.0.0.1\n");
    void *handle = m_create();
    QVERIFY(handle != INVALID_HANDLE_VALUE);
    // No handle is opened after this one is closed, so its value cannot have been given out again
    // when it is used below.
    void *closed = m_create();
    QVERIFY(m_close(closed));

    unsigned char payload[PAYLOAD_SIZE] = {};
    alignas(ICMP_ECHO_REPLY) unsigned char area[sizeof(ICMP_ECHO_REPLY) + PAYLOAD_SIZE];
    std::memset(area, 0xa5, sizeof area);
    IP_OPTION_INFORMATION options {};
    options.Ttl = fault == "ttl 0" ? 0 : 32;
    void *used = fault == "closed" ? closed
        : fault == "null"          ? nullptr
        : fault == "invalid"       ? INVALID_HANDLE_VALUE
                                   : handle;
    // One byte less than the record is the largest size that must still be refused.
    const uint32_t replySize = fault == "small" ? uint32_t(sizeof(ICMP_ECHO_REPLY) - 1) : uint32_t(sizeof area);
    // In the no-data case the size stays 56, so the fault is a size without bytes and not an empty
    // payload.
    const uint32_t returned = m_sendEcho(used, ip(QStringLiteral("10.0.0.1")), fault == "no data" ? nullptr : payload,
        PAYLOAD_SIZE, &options, area, replySize, 1000);
    QVERIFY(m_close(handle));

    QCOMPARE(returned, 0u);
    const auto *reply = reinterpret_cast<const ICMP_ECHO_REPLY *>(area);
    if (recordWritten) {
        QCOMPARE(reply->Status, status);
    } else {
        // Not even part of a record may be written, so the whole area must still hold its fill.
        for (size_t i = 0; i < sizeof area; ++i)
            QVERIFY2(area[i] == 0xa5, qPrintable(QStringLiteral("byte %1 of a too small area written").arg(i)));
    }
    // Without an area there is nowhere to put a status. The call has to return 0 and must not
    // write through the null pointer.
    QCOMPARE(m_sendEcho(handle, ip(QStringLiteral("10.0.0.1")), payload, PAYLOAD_SIZE, &options, nullptr, 0, 1000), 0u);
}

void TestSimnet::requestLog()
{
    const QString logPath = m_dir.filePath(QStringLiteral("requests.log"));
    // The module only appends, so lines left in the file would be read as this test's own.
    QFile::remove(logPath);
    // The variable is looked up for each request, so it counts from the next send on, whenever the
    // handle was opened.
    qputenv("HOPWARDEN_SIMNET_LOG", QFile::encodeName(logPath));
    useScenario("silence wait=0\nhop 10.0.0.1\nhop 10.0.0.2 silent\nhop 10.0.0.3 status=11003 from=10.9.9.9\n");
    void *handle = m_create();
    QVERIFY(handle != INVALID_HANDLE_VALUE);
    send(handle, QStringLiteral("10.0.0.3"), 1, 3000);
    send(handle, QStringLiteral("10.0.0.3"), 2, 3000);
    send(handle, QStringLiteral("10.0.0.3"), 3, 250);
    send(handle, QStringLiteral("10.0.0.1"), 32, 3000);
    send(handle, QStringLiteral("10.5.5.5"), 32, 3000);
    unsigned char payload[PAYLOAD_SIZE] = {};
    alignas(ICMP_ECHO_REPLY) unsigned char area[sizeof(ICMP_ECHO_REPLY) + PAYLOAD_SIZE];
    m_sendEcho(handle, ip(QStringLiteral("10.0.0.1")), payload, PAYLOAD_SIZE, nullptr, area, sizeof area, 100);
    QVERIFY(m_close(handle));
    // Sent after the close on purpose: a request refused before it reaches the network is logged
    // too, with its status and no sender.
    send(handle, QStringLiteral("10.0.0.1"), 32, 3000);

    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    // One line per request in the order sent. The from= part is left out where nobody answered: at
    // the silent hop, for the address off the route and for the closed handle.
    const QStringList expected = {
        "10.0.0.3 ttl=1 timeout=3000 status=11013 from=10.0.0.1", "10.0.0.3 ttl=2 timeout=3000 status=11010",
        "10.0.0.3 ttl=3 timeout=250 status=11003 from=10.9.9.9", "10.0.0.1 ttl=32 timeout=3000 status=0 from=10.0.0.1",
        "10.5.5.5 ttl=32 timeout=3000 status=11010",
        "10.0.0.1 ttl=128 timeout=100 status=0 from=10.0.0.1", // no options: the default TTL
        "10.0.0.1 ttl=32 timeout=3000 status=11011", // the closed handle
    };
    // The split leaves an empty piece after the last line end, which is dropped.
    QCOMPARE(QString::fromLatin1(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts), expected);
}

void TestSimnet::concurrentCallers()
{
    const QString logPath = m_dir.filePath(QStringLiteral("concurrent.log"));
    QFile::remove(logPath);
    qputenv("HOPWARDEN_SIMNET_LOG", QFile::encodeName(logPath));
    // With the silence wait at 0 the hundred lost requests return at once and do not block for a
    // second each.
    useScenario("silence wait=0\nhop 10.0.0.1\nhop 10.0.0.2 loss=.x\n");
    constexpr int threads = 4;
    constexpr int requestsEach = 50;
    // Atomic because the threads add to them at the same time. The checks themselves wait until
    // all threads are joined.
    std::atomic<int> answered { 0 };
    std::atomic<int> openFailures { 0 };
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&] {
            // Every thread opens its own handle. Opens that find the file unchanged leave the
            // counters alone, so a thread that starts late does not disturb the pattern.
            void *handle = m_create();
            if (handle == INVALID_HANDLE_VALUE) {
                ++openFailures;
                return;
            }
            unsigned char payload[PAYLOAD_SIZE] = {};
            alignas(ICMP_ECHO_REPLY) unsigned char area[sizeof(ICMP_ECHO_REPLY) + PAYLOAD_SIZE];
            IP_OPTION_INFORMATION options {};
            options.Ttl = 32;
            // The call returns 1 for an answer and 0 for a loss, so the sum is the number of
            // answers: 4 * 50 = 200 requests and 100 answers.
            for (int i = 0; i < requestsEach; ++i)
                answered += int(m_sendEcho(
                    handle, ip(QStringLiteral("10.0.0.2")), payload, PAYLOAD_SIZE, &options, area, sizeof area, 1000));
            m_close(handle);
        });
    }
    for (std::thread &caller : callers)
        caller.join();
    QCOMPARE(openFailures.load(), 0);
    // Every second request that reaches the hop is lost, whoever sends it.
    QCOMPARE(answered.load(), threads * requestsEach / 2);

    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromLatin1(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // A lost or torn line would change this count or fail the comparison of whole lines below.
    QCOMPARE(lines.size(), threads * requestsEach);
    for (const QString &line : lines)
        QVERIFY2(line == "10.0.0.2 ttl=32 timeout=1000 status=0 from=10.0.0.2"
                || line == "10.0.0.2 ttl=32 timeout=1000 status=11010",
            qPrintable(line));
}

// A cancel ends the call blocking on its handle, or the next one when none blocks yet, so the caller
// below is cancelled whichever comes first; the cancel is used up by the call it ends, and cancels
// given meanwhile count as one.
void TestSimnet::cancelling()
{
    const QString logPath = m_dir.filePath(QStringLiteral("cancel.log"));
    QFile::remove(logPath);
    qputenv("HOPWARDEN_SIMNET_LOG", QFile::encodeName(logPath));
    useScenario("hop 10.0.0.1\nhop 10.0.0.2 silent\n");
    void *handle = m_create();
    void *other = m_create();
    QVERIFY(handle != INVALID_HANDLE_VALUE && other != INVALID_HANDLE_VALUE);

    Answer blocked;
    int blockedErrno = 0;
    std::thread caller([&] {
        // The hop is silent and the time-out ten minutes, so only the cancel can end this call
        // soon.
        blocked = send(handle, QStringLiteral("10.0.0.2"), 32, 600000);
        // Each thread has its own errno, so it must be read here and not after the join.
        blockedErrno = errno;
    });
    // May run before the other thread has begun to send. The cancel is remembered on the handle,
    // so no waiting for the thread is needed.
    QCOMPARE(m_cancel(handle), 1);
    // The two results may be read only once the thread has ended.
    caller.join();
    QCOMPARE(blocked.returned, 0u);
    // The record shows a cancelled call as a time-out; only errno tells the two apart.
    QCOMPARE(blocked.status, uint32_t(IP_REQ_TIMED_OUT));
    QCOMPARE(blockedErrno, ECANCELED);

    // Had the cancel not been used up by the blocked call, this one would end without an answer.
    QCOMPARE(send(handle, QStringLiteral("10.0.0.1"), 32).status, uint32_t(IP_SUCCESS));
    // Two cancels while nothing blocks on the handle. The send on the first handle stays
    // unaffected, the next one on this handle is cancelled although its hop answers at once, and
    // the one after succeeds.
    QCOMPARE(m_cancel(other), 1);
    QCOMPARE(m_cancel(other), 1);
    QCOMPARE(send(handle, QStringLiteral("10.0.0.1"), 32).status, uint32_t(IP_SUCCESS));
    QCOMPARE(send(other, QStringLiteral("10.0.0.1"), 32).returned, 0u);
    QCOMPARE(send(other, QStringLiteral("10.0.0.1"), 32).status, uint32_t(IP_SUCCESS));

    m_close(handle);
    m_close(other);
    errno = 0;
    // A closed handle has nothing to cancel: the return value is 0 and errno says EBADF, cleared
    // before so that no older value can pass for it.
    QCOMPARE(m_cancel(handle), 0);
    QCOMPARE(errno, EBADF);

    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll(),
        QByteArray("10.0.0.2 ttl=32 timeout=600000 status=11010 cancelled\n"
                   "10.0.0.1 ttl=32 timeout=1000 status=0 from=10.0.0.1\n"
                   "10.0.0.1 ttl=32 timeout=1000 status=0 from=10.0.0.1\n"
                   "10.0.0.1 ttl=32 timeout=1000 status=11010 cancelled\n"
                   "10.0.0.1 ttl=32 timeout=1000 status=0 from=10.0.0.1\n"));
}

// IPv6 hops, alone or beside an IPv4 address on the same route: requests of each family go by that
// family's addresses, and a hop without an address of the family never answers.
void TestSimnet::routing6_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<int>("ttl");
    QTest::addColumn<uint>("returned");
    QTest::addColumn<uint>("status");
    QTest::addColumn<QString>("from");
    QTest::addColumn<uint>("rtt");

    // Hop 2 has an rtt and is silent all the same, so a time of 5 must not show up in the row that
    // ends there.
    const QByteArray only6 = "silence wait=0\nhop 2001:db8:1::1 rtt=3\nhop 2001:db8:2::1 rtt=5 silent\n"
                             "hop 2001:db8:3::1 rtt=7\nhop 2001:db8:4::1 rtt=9\n";
    // Hop 2 has an IPv4 address only, while the hops around it have both.
    const QByteArray dual = "silence wait=0\nhop 10.0.0.1 ipv6=2001:db8:1::1 rtt=3\nhop 10.0.0.2 rtt=5\n"
                            "hop 10.0.0.3 ipv6=2001:db8:3::1 rtt=7\n";
    QTest::newRow("hop limit 1 expires at hop 1")
        << only6 << "2001:db8:4::1" << 1 << 1u << 11013u << "2001:db8:1::1" << 3u;
    // With no answer the address in the record is all zeros, which is printed as "::".
    QTest::newRow("silent hop") << only6 << "2001:db8:4::1" << 2 << 0u << 11010u << "::" << 0u;
    QTest::newRow("at the target") << only6 << "2001:db8:4::1" << 4 << 1u << 0u << "2001:db8:4::1" << 9u;
    QTest::newRow("above the target") << only6 << "2001:db8:4::1" << 64 << 1u << 0u << "2001:db8:4::1" << 9u;
    QTest::newRow("ping to hop 3") << only6 << "2001:db8:3::1" << 64 << 1u << 0u << "2001:db8:3::1" << 7u;
    QTest::newRow("address not on the route") << only6 << "2001:db8:9::1" << 64 << 0u << 11010u << "::" << 0u;
    QTest::newRow("dual stack: IPv6 target") << dual << "2001:db8:3::1" << 1 << 1u << 11013u << "2001:db8:1::1" << 3u;
    // The hop still counts towards the hop limit: 2 ends there and gets nothing, and 3 is needed
    // to reach the target behind it.
    QTest::newRow("dual stack: IPv4-only hop stays silent to IPv6")
        << dual << "2001:db8:3::1" << 2 << 0u << 11010u << "::" << 0u;
    QTest::newRow("dual stack: the target over IPv6")
        << dual << "2001:db8:3::1" << 3 << 1u << 0u << "2001:db8:3::1" << 7u;
}

void TestSimnet::routing6()
{
    QFETCH(QByteArray, scenario);
    QFETCH(QString, destination);
    QFETCH(int, ttl);
    useScenario(scenario);
    void *handle = m_create6();
    QVERIFY(handle != INVALID_HANDLE_VALUE);

    unsigned char payload[PAYLOAD_SIZE];
    for (int i = 0; i < PAYLOAD_SIZE; ++i)
        payload[i] = static_cast<unsigned char>('a' + i % 23);
    // Zeroed and aligned for the IPv6 record, which has its own layout and is not interchangeable
    // with the IPv4 one.
    alignas(ICMPV6_ECHO_REPLY) unsigned char area[sizeof(ICMPV6_ECHO_REPLY) + PAYLOAD_SIZE] = {};
    IP_OPTION_INFORMATION options {};
    options.Ttl = static_cast<uint8_t>(ttl);
    sockaddr_in6 target {};
    target.sin6_family = AF_INET6;
    QVERIFY(inet_pton(AF_INET6, destination.toLatin1().constData(), &target.sin6_addr) == 1);
    const uint32_t returned
        = m_send6Echo(handle, nullptr, &target, payload, PAYLOAD_SIZE, &options, area, sizeof area, 1000);
    const auto *reply = reinterpret_cast<const ICMPV6_ECHO_REPLY *>(area);
    char from[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, reply->Address.sin6_addr, from, sizeof from);
    QTEST(returned, "returned");
    QTEST(uint(reply->Status), "status");
    QTEST(QString(from), "from");
    QTEST(uint(reply->RoundTripTime), "rtt");
    // The payload comes back right behind the record, and only with an echo reply; expired and
    // silent requests have no data to compare.
    if (reply->Status == 0)
        QVERIFY(std::memcmp(area + sizeof(ICMPV6_ECHO_REPLY), payload, PAYLOAD_SIZE) == 0);

    // Each family's handle refuses the other family's call.
    alignas(ICMP_ECHO_REPLY) unsigned char area4[sizeof(ICMP_ECHO_REPLY) + PAYLOAD_SIZE] = {};
    QCOMPARE(m_sendEcho(handle, ip("10.0.0.1"), payload, PAYLOAD_SIZE, &options, area4, sizeof area4, 1000), 0u);
    QCOMPARE(reinterpret_cast<const ICMP_ECHO_REPLY *>(area4)->Status, uint32_t(IP_BAD_REQ));
    m_close(handle);
    void *handle4 = m_create();
    // Writes into the same area, so reply now shows the record of this call. The checks of the
    // first answer must therefore stay above.
    QCOMPARE(m_send6Echo(handle4, nullptr, &target, payload, PAYLOAD_SIZE, &options, area, sizeof area, 1000), 0u);
    QCOMPARE(reply->Status, uint32_t(IP_BAD_REQ));
    m_close(handle4);
}

QTEST_GUILESS_MAIN(TestSimnet)
#include "tst_simnet.moc"
