// The echo worker through the simulated network: outcomes counted in the pinger that asked, one
// completion per request and never for a destroyed pinger, cancelling, the service's failures and shutdown.
#include "echo/echoservice.h"
#include "echo/pinger.h"
#include "platform/msgbox.h"
#include "platform/window.h"

#include <QFile>
#include <QLibrary>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// The message number handed to each SendEcho. It must be the one that completionProc looks for, or
// the completions would be dropped unseen.
constexpr UINT MSG_DONE = WM_USER + 103;

// One message as it arrived: the request's status and the address of the pinger that sent it. The
// pointer is kept as a number and only compared, so a completion for a destroyed pinger could be
// recorded without touching freed memory.
struct Completion
{
    WPARAM status;
    LPARAM pinger;
};
// Filled by completionProc and emptied by init() before each test. Tests read it after
// QTRY_COMPARE or qWait, which run the event loop and so let the messages in.
std::vector<Completion> completions;

LRESULT completionProc(HWND, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == MSG_DONE)
        completions.push_back({ wParam, lParam });
    return 0;
}

DWORD address(const char *text)
{
    return inet_addr(text);
}

// Holds copies of the strings, so the checks can read them after the presenter has returned.
struct Box
{
    std::string text;
    std::string caption;
    UINT type;
};

// What this process writes to standard error from construction to take().
class StderrCapture
{
public:
    explicit StderrCapture(const QString &path)
        : m_path(path)
    {
        // Text that is still buffered belongs to the time before the capture, so it is written to
        // the old target first.
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        // Truncating lets several captures use the same file name without seeing each other's
        // text. If the file cannot be opened, standard error stays where it was.
        const int fd = open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
    }
    // Restores standard error even if a failed check leaves the test before take() was called.
    ~StderrCapture() { take(); }
    QByteArray take()
    {
        // The saved descriptor doubles as the flag for "still redirected". The first call flushes
        // into the file and then puts the old target back; a later one, as from the destructor,
        // only reads the file again.
        if (m_saved >= 0) {
            std::fflush(stderr);
            dup2(m_saved, STDERR_FILENO);
            close(m_saved);
            m_saved = -1;
        }
        QFile file(m_path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QString m_path;
    int m_saved = -1;
};

// The advice on standard error for a user that may open no ICMP socket.
const char REFUSED_ADVICE[] = "net.ipv4.ping_group_range=\"0 2147483647\"";

} // namespace

// The service and the pingers run inside this process, and only the ICMP module below them is
// replaced, through environment variables. A test therefore picks its scenario first, then starts
// the service, then opens pingers; cleanup() stops the service after each row.
class TestEchoWorker : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    HWND m_window = nullptr;
    std::vector<Box> m_boxes;
    int m_scenarioNumber = 0;

    void useModule(const QByteArray &path) { qputenv("HOPWARDEN_ICMP_MODULE", path); }

    // Every call writes a new file and removes the old request log, so requestLog() shows only
    // what was sent under the current scenario. The tests call it before StartEchoService.
    void useScenario(const QByteArray &text)
    {
        const QString path = m_dir.filePath(QString("scenario%1.txt").arg(++m_scenarioNumber));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        qputenv("HOPWARDEN_SIMNET_SCENARIO", path.toLocal8Bit());
        QFile::remove(logPath());
        useModule(qgetenv("HOPWARDEN_BIN_DIR") + "/hopwarden-simnet.so");
    }

    QString logPath() const { return m_dir.filePath("requests.log"); }
    // A log that does not exist reads as empty, which the tests take to mean that no request
    // reached the simulated network.
    QByteArray requestLog() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("HOPWARDEN_SIMNET_LOG", logPath().toLocal8Bit());
        m_window = CreateMessageWindow(completionProc);
        // Records each box and answers OK at once, so a failure message is checked as data and
        // never waits for a click.
        SetMessageBoxPresenter([this](HWND, const char *text, const char *caption, UINT type) {
            m_boxes.push_back({ text, caption, type });
            return IDOK;
        });
    }
    void init()
    {
        completions.clear();
        m_boxes.clear();
    }
    // Runs after a failed test too, so a service left running by an early return does not reach
    // the next one.
    void cleanup() { StopEchoService(); }

    // In the three-hop route, a TTL of 32 reaches the target at 9 ms, while a TTL of 1 ends at the
    // first hop after 3 ms. That hop's answer counts as received although its status is not 0; a
    // time-out or an error status counts only as sent.
    void outcomesAreCountedInThePinger_data()
    {
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("ttl");
        QTest::addColumn<uint>("status");
        QTest::addColumn<int>("received");
        QTest::addColumn<QString>("replyAddress");
        QTest::addColumn<uint>("rtt");
        const QByteArray route = "hop 10.0.0.1 rtt=3\nhop 10.0.0.2 rtt=5\nhop 10.0.0.3 rtt=9\n";
        QTest::newRow("reply from the target") << route << "10.0.0.3" << 32 << 0u << 1 << "10.0.0.3" << 9u;
        QTest::newRow("TTL expired counts as received") << route << "10.0.0.3" << 1 << 11013u << 1 << "10.0.0.1" << 3u;
        QTest::newRow("time-out counts only as sent") << QByteArray("hop 10.0.0.1 silent wait=10\nhop 10.0.0.2\n")
                                                      << "10.0.0.2" << 1 << 11010u << 0 << "0.0.0.0" << 0u;
        QTest::newRow("error status") << QByteArray("hop 10.0.0.1\nhop 10.0.0.2 status=11003\n") << "10.0.0.2" << 32
                                      << 11003u << 0 << "0.0.0.0" << 0u;
    }
    void outcomesAreCountedInThePinger()
    {
        QFETCH(QByteArray, scenario);
        QFETCH(QString, target);
        QFETCH(int, ttl);
        QFETCH(int, received);
        QFETCH(QString, replyAddress);
        QFETCH(uint, rtt);
        useScenario(scenario);
        QVERIFY(StartEchoService());
        CPinger pinger(address(target.toLatin1()));
        QVERIFY(pinger.Open());
        pinger.SendEcho(m_window, MSG_DONE, 1000, BYTE(ttl));
        QTRY_COMPARE(completions.size(), size_t(1));
        // QTEST fetches the "status" column by itself, which is why there is no QFETCH for it
        // above.
        QTEST(uint(completions[0].status), "status");
        QCOMPARE(completions[0].pinger, reinterpret_cast<LPARAM>(&pinger));
        QCOMPARE(pinger.GetSent(), 1);
        QCOMPARE(pinger.GetReceived(), received);
        QCOMPARE(pinger.GetReplyAddress(), address(replyAddress.toLatin1()));
        QCOMPARE(uint(pinger.GetLastRtt()), rtt);
        // With nothing received, the minimum is still the largest 32-bit value, so the first real
        // time is sure to be lower. In the first row it becomes 9.
        QCOMPARE(uint(pinger.GetMinRtt()), received ? rtt : 4294967295u);
        QVERIFY(requestLog().contains(QString("ttl=%1").arg(ttl).toLatin1()));
        QVERIFY(m_boxes.empty());
    }

    // An IPv6 pinger goes through the module's ICMPv6 pair; its reply address keeps its family.
    void ipv6OutcomesAreCountedInThePinger_data()
    {
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<int>("ttl");
        QTest::addColumn<uint>("status");
        QTest::addColumn<int>("received");
        QTest::addColumn<QString>("replyAddress");
        QTest::addColumn<uint>("rtt");
        // The middle hop has both families. With a hop limit of 2 the answer must carry
        // 2001:db8:2::1 and not 10.0.0.2.
        const QByteArray route
            = "hop 2001:db8:1::1 rtt=3\nhop 10.0.0.2 ipv6=2001:db8:2::1 rtt=5\nhop 2001:db8:3::1 rtt=9\n";
        QTest::newRow("reply from the target") << route << 32 << 0u << 1 << "2001:db8:3::1" << 9u;
        QTest::newRow("hop limit expired counts as received") << route << 2 << 11013u << 1 << "2001:db8:2::1" << 5u;
        QTest::newRow("time-out counts only as sent")
            << QByteArray("hop 2001:db8:1::1 silent wait=10\nhop 2001:db8:3::1\n") << 1 << 11010u << 0 << "0.0.0.0"
            << 0u;
        QTest::newRow("error status") << QByteArray("hop 2001:db8:1::1\nhop 2001:db8:3::1 status=11002\n") << 32
                                      << 11002u << 0 << "0.0.0.0" << 0u;
    }
    void ipv6OutcomesAreCountedInThePinger()
    {
        QFETCH(QByteArray, scenario);
        QFETCH(int, ttl);
        QFETCH(int, received);
        QFETCH(QString, replyAddress);
        QFETCH(uint, rtt);
        useScenario(scenario);
        QVERIFY(StartEchoService());
        IpAddress target;
        QVERIFY(ParseAddressLiteral("2001:db8:3::1", target));
        CPinger pinger(target);
        QVERIFY(pinger.Open());
        pinger.SendEcho(m_window, MSG_DONE, 1000, BYTE(ttl));
        QTRY_COMPARE(completions.size(), size_t(1));
        QTEST(uint(completions[0].status), "status");
        QCOMPARE(pinger.GetSent(), 1);
        QCOMPARE(pinger.GetReceived(), received);
        QCOMPARE(QString(pinger.GetReplyIp().Text().c_str()), replyAddress);
        // The 32-bit getter cannot hold an IPv6 address and gives 0 even after a reply, so the
        // address has to be read through GetReplyIp().
        QCOMPARE(pinger.GetReplyAddress(), DWORD(0));
        QCOMPARE(uint(pinger.GetLastRtt()), rtt);
        // The space after the number makes it match whole: "ttl=2 " does not match the start of
        // "ttl=25 ".
        QVERIFY(requestLog().startsWith(QString("2001:db8:3::1 ttl=%1 ").arg(ttl).toLatin1()));
        QVERIFY(m_boxes.empty());
    }

    void ignoredPingerAnswersAtOnceWithoutTraffic()
    {
        useScenario("hop 10.0.0.1\n");
        QVERIFY(StartEchoService());
        CPinger pinger(address("10.0.0.1"));
        QVERIFY(pinger.Open());
        pinger.SetIgnored(true);
        pinger.SendEcho(m_window, MSG_DONE, 1000, 32);
        QTRY_COMPARE(completions.size(), size_t(1));
        QCOMPARE(completions[0].status, WPARAM(0));
        QCOMPARE(completions[0].pinger, reinterpret_cast<LPARAM>(&pinger));
        QCOMPARE(pinger.GetSent(), 0);
        // The completion says nothing about the network, so a request sent by mistake gets a
        // moment to reach the log before the log is checked.
        QTest::qWait(50);
        QCOMPARE(requestLog(), QByteArray());

        // A placeholder is never opened and answers the same way.
        CPinger placeholder(0);
        placeholder.MarkNoResponse();
        placeholder.SendEcho(m_window, MSG_DONE, 1000, 32);
        QTRY_COMPARE(completions.size(), size_t(2));
        QCOMPARE(completions[1].pinger, reinterpret_cast<LPARAM>(&placeholder));
    }

    void destroyingThePingerInFlightLeavesOnlyTheNewRequest()
    {
        // The call takes 300 ms, so after the pause of 100 ms below the request is still in flight
        // when its pinger is destroyed.
        useScenario("hop 10.0.0.1 rtt=4 wait=300\n");
        QVERIFY(StartEchoService());
        auto first = std::make_unique<CPinger>(address("10.0.0.1"));
        QVERIFY(first->Open());
        first->SendEcho(m_window, MSG_DONE, 3000, 32);
        QTest::qWait(100);
        // Waits for the call in flight, so nothing writes into the destroyed pinger afterwards.
        first.reset();
        CPinger second(address("10.0.0.1"));
        QVERIFY(second.Open());
        second.SendEcho(m_window, MSG_DONE, 3000, 32);
        QTRY_COMPARE(completions.size(), size_t(1));
        // Longer than the 300 ms that the first call could have taken, so a late completion for
        // the destroyed pinger would have arrived by now and raised the count to 2.
        QTest::qWait(400);
        QCOMPARE(completions.size(), size_t(1));
        QCOMPARE(completions[0].pinger, reinterpret_cast<LPARAM>(&second));
        QCOMPARE(second.GetSent(), 1);
        QCOMPARE(second.GetReceived(), 1);
    }

    // A request to a hop that never answers, with a long time-out, is in flight when its pinger is
    // destroyed or its worker ends: the module's call is cancelled, so the destruction returns as soon
    // as the call has (the request log has its line by then), and nothing is counted or posted.
    void endingWhileARequestIsInFlightCancelsIt_data()
    {
        QTest::addColumn<bool>("destroyWorker");
        QTest::newRow("pinger destroyed") << false;
        QTest::newRow("worker ends") << true;
    }
    void endingWhileARequestIsInFlightCancelsIt()
    {
        QFETCH(bool, destroyWorker);
        useScenario("hop 10.0.0.1 silent\n");
        QVERIFY(StartEchoService());
        auto pinger = std::make_unique<CPinger>(address("10.0.0.1"));
        QVERIFY(pinger->Open());
        pinger->SendEcho(m_window, MSG_DONE, 6000, 32);
        // Time for the worker to enter the call.
        QTest::qWait(100);
        if (destroyWorker) {
            // Stops the service while the pinger still exists. The log must have the cancelled
            // line as soon as this returns, and the pinger must then be destroyed without trouble
            // although its service is gone.
            StopEchoService();
            QCOMPARE(requestLog(), QByteArray("10.0.0.1 ttl=32 timeout=6000 status=11010 cancelled\n"));
            QCOMPARE(pinger->GetSent(), 0);
        }
        pinger.reset();
        // Compared as a whole, so the test also fails if the request was sent again or logged
        // twice. The status is the time-out's, but it comes long before the 6000 ms are over.
        QCOMPARE(requestLog(), QByteArray("10.0.0.1 ttl=32 timeout=6000 status=11010 cancelled\n"));
        QTest::qWait(50);
        QVERIFY(completions.empty());
    }

    // A cancel that comes too late for its call ends the next call on the handle at once; the worker
    // performs a request that is still wanted again, so a pinger sharing the handle loses nothing.
    void aStrayCancelCostsTheNextRequestNothing()
    {
        useScenario("hop 10.0.0.1 rtt=2\nhop 10.0.0.2 rtt=4\n");
        QVERIFY(StartEchoService());
        using CancelFunction = int (*)(void *);
        // Loading a library that is already loaded gives the same instance, so this cancel acts on
        // the handles that the service uses.
        QLibrary simnet(qgetenv("HOPWARDEN_BIN_DIR") + "/hopwarden-simnet.so");
        const auto cancel = reinterpret_cast<CancelFunction>(simnet.resolve("IcmpCancelEcho"));
        QVERIFY(cancel);
        // Declared before the pingers that point to it, so it is destroyed after them.
        EchoWorker worker;
        CPinger owner(address("10.0.0.1"), &worker);
        QVERIFY(owner.Open());
        CPinger sharer(address("10.0.0.2"), &worker);
        sharer.ShareHandle(owner);
        owner.SendEcho(m_window, MSG_DONE, 1000, 32);
        // The owner's request must be finished before the cancel; only then does the cancel find
        // no call in flight and stay pending on the handle.
        QTRY_COMPARE(completions.size(), size_t(1));
        QVERIFY(cancel(owner.GetIcmpHandle()));
        sharer.SendEcho(m_window, MSG_DONE, 1000, 32);
        QTRY_COMPARE(completions.size(), size_t(2));
        QCOMPARE(completions[1].pinger, reinterpret_cast<LPARAM>(&sharer));
        QCOMPARE(uint(completions[1].status), 0u);
        QCOMPARE(sharer.GetSent(), 1);
        QCOMPARE(sharer.GetReceived(), 1);
        QCOMPARE(uint(sharer.GetLastRtt()), 4u);
        // The middle line is the attempt that the stray cancel ended, and the third is the repeat.
        // The sharer still counts one request sent and gets one completion, so the repeat is not
        // visible to its user.
        QCOMPARE(requestLog(),
            QByteArray("10.0.0.1 ttl=32 timeout=1000 status=0 from=10.0.0.1\n"
                       "10.0.0.2 ttl=32 timeout=1000 status=11010 cancelled\n"
                       "10.0.0.2 ttl=32 timeout=1000 status=0 from=10.0.0.2\n"));
    }

    void serviceFailures_data()
    {
        QTest::addColumn<QByteArray>("module");
        QTest::addColumn<QString>("startBox");
        QTest::addColumn<uint>("startIcon");
        QTest::newRow("no module") << QByteArray("/nonexistent/hopwarden-icmp.so") << "Unable to locate ICMP.DLL!"
                                   << uint(MB_ICONERROR);
        // The maths library loads without trouble but has none of the ICMP functions, which
        // separates a missing module from an unusable one.
        QTest::newRow("module without the functions")
            << QByteArray("libm.so.6") << "Unable to locate required API functions!" << uint(MB_ICONWARNING);
    }
    void serviceFailures()
    {
        QFETCH(QByteArray, module);
        QFETCH(QString, startBox);
        QFETCH(uint, startIcon);
        useModule(module);
        // A start that fails shows its own box. Opening a pinger afterwards fails as well and adds
        // a second box, so the user hears of both.
        QVERIFY(!StartEchoService());
        QCOMPARE(m_boxes.size(), size_t(1));
        QCOMPARE(QString::fromStdString(m_boxes[0].text), startBox);
        QCOMPARE(m_boxes[0].caption, std::string("Ping"));
        QCOMPARE(m_boxes[0].type, startIcon);

        CPinger pinger(address("10.0.0.1"));
        StderrCapture errors(m_dir.filePath("stderr.txt"));
        QVERIFY(!pinger.Open());
        // Permissions are not what is missing here.
        QVERIFY(!errors.take().contains(REFUSED_ADVICE));
        QCOMPARE(m_boxes.size(), size_t(2));
        QCOMPARE(m_boxes[1].text, std::string("Unable to open PING service!"));
        QCOMPARE(m_boxes[1].caption, std::string("Ping"));
        QCOMPARE(m_boxes[1].type, uint(MB_ICONWARNING));

        StopEchoService();
    }

    // Every refused open shows its box; standard error says once per process what would allow ICMP.
    // The only refused opens of this test program are here.
    void handleThatCannotBeOpened()
    {
        // The module loads and the service starts; only opening a handle is refused. This is the
        // case in which the advice about permissions belongs, unlike in serviceFailures.
        useScenario("open fail\nhop 10.0.0.1\n");
        QVERIFY(StartEchoService());
        StderrCapture errors(m_dir.filePath("stderr.txt"));
        CPinger pinger(address("10.0.0.1"));
        QVERIFY(!pinger.Open());
        CPinger second(address("10.0.0.1"));
        QVERIFY(!second.Open());
        const QByteArray written = errors.take();
        QCOMPARE(m_boxes.size(), size_t(2));
        for (const Box &box : m_boxes)
            QCOMPARE(box.text, std::string("Unable to open PING service!"));
        // Two refused opens give two boxes but the advice once. As it is given once per process, a
        // refused open in an earlier test would use it up and make this count 0.
        QCOMPARE(written.count(REFUSED_ADVICE), 1);
        QVERIFY2(written.contains("or run hopwarden as root"), written.constData());
    }
};

QTEST_MAIN(TestEchoWorker)
#include "tst_echoworker.moc"
