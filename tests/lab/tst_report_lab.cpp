// Report mode as a user runs it: the real program, no display, real ICMP across a network of the
// test's own namespaces: host - r1 - r2 (silent over IPv4) - r3 - target; as root, and as a user who
// has a datagram socket or only the probe program.
#include "netlab.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace {

const int CYCLES = 3;
// Short time-outs for the silent router.
const QByteArray SETTINGS = "[Setup]\r\nPingTimeout=300\r\nRetries=1\r\n";
const char UNPRIVILEGED_USER[] = "nobody";
const char REFUSED_ADVICE[] = "sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"";

// A report's rows without their times, which no two runs share.
QList<QByteArray> withoutTimes(const QByteArray &csv)
{
    QList<QByteArray> rows;
    for (const QByteArray &row : csv.trimmed().split('\n'))
        rows += row.split(',').mid(0, 6).join(',');
    return rows;
}

uint16_t checksum(const uint8_t *data, size_t size)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += uint32_t(data[i] << 8 | data[i + 1]);
    if (size & 1)
        sum += uint32_t(data[size - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// Answers echo requests in place of a node's kernel, each after a fixed delay: a link of known
// latency without a delaying queue discipline.
class DelayedEcho
{
public:
    DelayedEcho(const netlab::Lab &lab, const QString &ns, std::chrono::microseconds delay)
        : m_delay(delay)
    {
        m_socket = lab.openSocket(ns, AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (m_socket >= 0 && pipe(m_stop) == 0)
            m_thread = std::thread([this] { run(); });
    }
    ~DelayedEcho()
    {
        if (m_thread.joinable()) {
            [[maybe_unused]] const ssize_t written = write(m_stop[1], "x", 1);
            m_thread.join();
        }
        for (int fd : { m_socket, m_stop[0], m_stop[1] })
            if (fd >= 0)
                close(fd);
    }
    bool running() const { return m_thread.joinable(); }

private:
    void run()
    {
        for (;;) {
            pollfd entries[2] = { { m_socket, POLLIN, 0 }, { m_stop[0], POLLIN, 0 } };
            poll(entries, 2, -1);
            if (entries[1].revents)
                return;
            uint8_t datagram[2048];
            sockaddr_in from {};
            socklen_t fromSize = sizeof from;
            const ssize_t length
                = recvfrom(m_socket, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
            const auto received = std::chrono::steady_clock::now();
            if (length < 28)
                continue;
            const size_t header = size_t(datagram[0] & 0x0f) * 4;
            if (size_t(length) < header + 8 || datagram[header] != ICMP_ECHO)
                continue;
            std::vector<uint8_t> reply(datagram + header, datagram + length);
            reply[0] = ICMP_ECHOREPLY;
            reply[2] = reply[3] = 0;
            const uint16_t sum = checksum(reply.data(), reply.size());
            reply[2] = uint8_t(sum >> 8);
            reply[3] = uint8_t(sum);
            std::this_thread::sleep_until(received + m_delay);
            sendto(m_socket, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
        }
    }

    std::chrono::microseconds m_delay;
    int m_socket = -1;
    int m_stop[2] = { -1, -1 };
    std::thread m_thread;
};

} // namespace

class TestReportLab : public netlab::ChainTest
{
    Q_OBJECT

    // Report mode from the run's own folder, whose settings file has short time-outs for the silent
    // router. No display: report mode must not need one.
    netlab::Lab::Result report(const QStringList &arguments, int timeoutMs = 60000)
    {
        return m_lab->report(
            m_chain.host, m_dir.path(), qEnvironmentVariable("HOPWARDEN_BIN_DIR"), arguments, timeoutMs);
    }

    // The program, its module and the probe program side by side, as in the build tree, in a folder the
    // unprivileged user may enter, with its settings file; the probe program with CAP_NET_RAW when
    // capability. What stood in the way, or empty.
    QString copyForUser(const QString &name, bool capability, QString &folder)
    {
        const QString bin = qEnvironmentVariable("HOPWARDEN_BIN_DIR");
        folder = m_dir.filePath(name);
        if (!QDir().mkpath(folder) || chmod(QFile::encodeName(m_dir.path()).constData(), 0755) != 0
            || chmod(QFile::encodeName(folder).constData(), 0755) != 0 || !netlab::writeSettings(folder, SETTINGS))
            return "cannot make " + folder;
        for (const char *file : { "hopwarden", "hopwarden-icmp.so", "hopwarden-probe" }) {
            const QString copy = folder + "/" + file;
            if (!QFile::copy(bin + "/" + file, copy) || chmod(QFile::encodeName(copy).constData(), 0755) != 0)
                return "cannot copy " + QString::fromLatin1(file);
        }
        if (!capability)
            return {};
        struct statvfs fileSystem;
        if (statvfs(QFile::encodeName(folder).constData(), &fileSystem) == 0 && (fileSystem.f_flag & ST_NOSUID))
            return "the temporary folder is on a file system mounted nosuid, where file capabilities do nothing";
        const QString setcap = QStandardPaths::findExecutable("setcap", { "/usr/sbin", "/sbin" });
        if (setcap.isEmpty())
            return "setcap is not installed (package libcap2-bin)";
        QProcess capping;
        capping.start(setcap, { "cap_net_raw+ep", folder + "/hopwarden-probe" });
        if (!capping.waitForFinished(30000) || capping.exitCode() != 0)
            return "setcap failed: " + QString::fromLocal8Bit(capping.readAllStandardError());
        return {};
    }

    // A report by the unprivileged user in the host, whose ping_group_range is first to last meanwhile.
    netlab::Lab::Result reportAsUser(const QString &folder, unsigned first, unsigned last, const QStringList &arguments)
    {
        if (!m_lab->setPingGroupRange(m_chain.host, first, last))
            return {};
        // Back to the kernel's default for a new namespace, which root's reports never minded.
        const auto restore = qScopeGuard([&] { m_lab->setPingGroupRange(m_chain.host, 1, 0); });
        return m_lab->report(
            m_chain.host, folder, folder, arguments, 60000, UNPRIVILEGED_USER, { "HOPWARDEN_ICMP_MODULE=" });
    }

private slots:
    void initTestCase()
    {
        NETLAB_SKIP_WITHOUT_LAB();
        QVERIFY(m_dir.isValid());
        QVERIFY(netlab::writeSettings(m_dir.path(), SETTINGS));

        m_lab = std::make_unique<netlab::Lab>("rp");
        m_chain = m_lab->chain(3);
        m_lab->addIPv6(m_chain);
        // A name of a large pool, the target its first address: more addresses than a lookup area holds.
        QByteArray pool = m_chain.targetAddress.toLatin1() + " pool.lab.test\n";
        for (int i = 1; i < 200; ++i)
            pool += QStringLiteral("10.250.%1.%2 pool.lab.test\n").arg(i / 100).arg(i % 100 + 1).toLatin1();
        m_lab->nameChain(m_chain, false, "target.lab.test", pool);
        // r2 forwards but never says that a time-to-live ran out.
        QVERIFY(m_lab->silenceRouter(m_chain.routers[1]));
    }
    void cleanupTestCase() { m_lab.reset(); }

    // Where the namespace allows the user no datagram ICMP socket ("1 0", as on a stock Debian), the
    // module hands the echoes to the probe program beside it, and the report is the one the user gets
    // where a datagram socket is allowed, with no advice on what would allow one.
    void unprivilegedUserTracesThroughTheProbeProgram_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("IPv4 loopback") << "127.0.0.1";
        QTest::newRow("IPv6 loopback") << "::1";
        QTest::newRow("IPv4 route") << m_chain.targetAddress;
        QTest::newRow("IPv6 route") << m_chain.targetAddress6;
    }
    void unprivilegedUserTracesThroughTheProbeProgram()
    {
        QFETCH(QString, target);
        if (m_cappedCopy.isEmpty()) {
            if (const QString problem = copyForUser("capped", true, m_cappedCopy); !problem.isEmpty())
                QSKIP(qPrintable(problem));
        }
        const QStringList arguments { "--cycles", "2", "--format", "csv", target };
        const passwd *account = getpwnam(UNPRIVILEGED_USER);
        QVERIFY(account);
        const auto datagram = reportAsUser(m_cappedCopy, account->pw_gid, account->pw_gid, arguments);
        QVERIFY2(datagram.exitCode == 0, datagram.err.constData());
        const auto probeProgram = reportAsUser(m_cappedCopy, 1, 0, arguments);
        QVERIFY2(probeProgram.exitCode == 0, probeProgram.err.constData());
        QVERIFY2(!probeProgram.err.contains(REFUSED_ADVICE), probeProgram.err.constData());

        const QList<QByteArray> rows = withoutTimes(probeProgram.out);
        QCOMPARE(rows, withoutTimes(datagram.out));
        // Every hop that answered did so each time: the program lost nothing.
        QCOMPARE(rows.size(), target.startsWith("10.") || target.startsWith("fd00:") ? 5 : 2);
        QVERIFY2(rows.last().endsWith(",3,3,0"), probeProgram.out.constData());
    }

    // A probe program that lacks its capability serves nothing: the user hears once what would allow
    // ICMP, as where there is no program at all.
    void probeProgramWithoutItsCapabilityLeavesTheAdvice()
    {
        QString folder;
        const QString problem = copyForUser("plain", false, folder);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const auto run = reportAsUser(folder, 1, 0, { "--cycles", "1", "--format", "csv", "127.0.0.1" });
        QVERIFY2(run.exitCode > 0, run.out.constData());
        QCOMPARE(run.err.count(REFUSED_ADVICE), 1);
        QVERIFY2(run.err.contains("Unable to open PING service!"), run.err.constData());
    }

    void jsonReportHasTheLabsHops()
    {
        const auto result = report({ "--cycles", QString::number(CYCLES), "--format", "json", m_chain.targetAddress });
        QVERIFY2(result.exitCode == 0, result.err.constData());
        const QJsonArray hops = QJsonDocument::fromJson(result.out).array();
        QCOMPARE(hops.size(), 4);
        const QStringList names = { "r1.lab.test", "[No response]", "r3.lab.test", "target.lab.test" };
        const QStringList addresses
            = { m_chain.routerAddresses[0], QString(), m_chain.routerAddresses[2], m_chain.targetAddress };
        for (int i = 0; i < 4; ++i) {
            const QJsonObject hop = hops[i].toObject();
            QCOMPARE(hop["hop"].toInt(), i + 1);
            QCOMPARE(hop["name"].toString(), names[i]);
            if (i == 1) {
                QVERIFY(hop["address"].isNull());
                QVERIFY(hop["last_us"].isNull());
                QVERIFY(hop["stdev_us"].isNull());
                QVERIFY(hop["jitter_us"].isNull());
                continue;
            }
            QCOMPARE(hop["address"].toString(), addresses[i]);
            // The probe that found the hop, then one ping per cycle.
            QCOMPARE(hop["sent"].toInt(), 1 + CYCLES);
            QCOMPARE(hop["received"].toInt(), 1 + CYCLES);
            QCOMPARE(hop["loss_percent"].toInt(), 0);
            QVERIFY(hop["minimum_us"].toInteger() <= hop["average_us"].toInteger());
            QVERIFY(hop["average_us"].toInteger() <= hop["maximum_us"].toInteger());
            // Both spreads are bounded by the range R = max - min of the n times they come from. Minimum and
            // maximum are those times themselves, whole microseconds as measured, never rounded; the two
            // spreads are rounded to the nearest microsecond, at most half of one off.
            // Jitter, the mean of n - 1 steps |t(i) - t(i - 1)| of at most R each, is at most R; R being
            // whole, rounding cannot carry it past R, so the figure may equal R (times alternating between
            // the two ends) but never exceed it.
            // The sample standard deviation is largest with half of the times at either end:
            // s <= R / 2 x sqrt(n / (n - 1)), to which its rounding adds at most half a microsecond (and
            // a millionth of one for the floating point of the bound and of the figure alike).
            const qint64 range = hop["maximum_us"].toInteger() - hop["minimum_us"].toInteger();
            const double replies = hop["received"].toInt();
            const double stdevBound = range / 2.0 * std::sqrt(replies / (replies - 1)) + 0.5 + 1e-6;
            const QString times = QJsonDocument(hop).toJson(QJsonDocument::Compact);
            QVERIFY2(hop["stdev_us"].isDouble() && hop["stdev_us"].toInteger() >= 0, qPrintable(times));
            QVERIFY2(double(hop["stdev_us"].toInteger()) <= stdevBound,
                qPrintable(times + QStringLiteral(": standard deviation above %1").arg(stdevBound)));
            QVERIFY2(hop["jitter_us"].isDouble() && hop["jitter_us"].toInteger() >= 0, qPrintable(times));
            QVERIFY2(
                hop["jitter_us"].toInteger() <= range, qPrintable(times + QStringLiteral(": jitter above the range")));
        }
    }

    void textAndCsvReports()
    {
        const auto text = report({ "--cycles", "1", m_chain.targetAddress });
        QVERIFY2(text.exitCode == 0, text.err.constData());
        const QList<QByteArray> lines = text.out.split('\n');
        QVERIFY(lines[0].startsWith("Hop  IP Address       Host Name"));
        QVERIFY(lines[1].isEmpty());
        QVERIFY(lines[2].startsWith("1    " + m_chain.routerAddresses[0].toLatin1()));
        QVERIFY(lines[2].contains("r1.lab.test"));
        QVERIFY(lines[3].contains("[No response]"));
        QVERIFY(lines[5].contains("target.lab.test"));
        // RTT, Av RTT, Min RTT and Max RTT, each with its tenth of a millisecond, then the loss.
        const QRegularExpression rtts("\\d+\\.\\dms +\\d+\\.\\dms +\\d+\\.\\dms +\\d+\\.\\dms +\\d+%$");
        for (const int row : { 2, 4, 5 })
            QVERIFY2(rtts.match(QString::fromLatin1(lines[row])).hasMatch(), lines[row].constData());

        const auto csv = report({ "--cycles", "1", "--format", "csv", m_chain.targetAddress });
        QVERIFY2(csv.exitCode == 0, csv.err.constData());
        const QList<QByteArray> rows = csv.out.trimmed().split('\n');
        QCOMPARE(rows.size(), 5);
        QCOMPARE(rows[0],
            QByteArray("hop,address,name,sent,received,loss_percent,last_ms,average_ms,minimum_ms,"
                       "maximum_ms,stdev_ms,jitter_ms,asn,prefix"));
        QCOMPARE(rows[2], QByteArray("2,,[No response],,,,,,,,,,,"));
        QVERIFY(rows[4].startsWith("4," + m_chain.targetAddress.toLatin1() + ",target.lab.test,2,2,0,"));
    }

    // The page of --format html: the target as typed and one table row per hop under the headings.
    void htmlReport()
    {
        const auto page = report({ "--cycles", "1", "--format", "html", m_chain.targetAddress });
        QVERIFY2(page.exitCode == 0, page.err.constData());
        QVERIFY(page.out.startsWith("<!DOCTYPE html>\n"));
        QVERIFY(page.out.contains("<dt>Target</dt><dd>" + m_chain.targetAddress.toLatin1() + "</dd>"));
        QCOMPARE(page.out.count("<tr>"), 5);
        QCOMPARE(page.out.count("<th scope=\"col\""), 10);
        QVERIFY(
            page.out.contains("<td>1</td><td>" + m_chain.routerAddresses[0].toLatin1() + "</td><td>r1.lab.test</td>"));
        QVERIFY(page.out.contains("<td>2</td><td>---</td><td>[No response]</td>"));
        QVERIFY(page.out.contains("<td>target.lab.test</td><td class=\"number\">2</td><td class=\"number\">2</td>"));
    }

    // The text report shows the spread columns that the settings file shows; CSV has them whatever it says.
    void textReportShowsTheSpreadColumnsOfTheSettings_data()
    {
        QTest::addColumn<QByteArray>("columns");
        QTest::addColumn<QByteArray>("headerEnd");
        QTest::newRow("default") << QByteArray() << QByteArray("Max RTT % Loss");
        QTest::newRow("StDev shown") << QByteArray("[Columns]\r\nColumn10=60\r\n") << QByteArray("% Loss   StDev");
        QTest::newRow("both shown") << QByteArray("[Columns]\r\nColumn10=60\r\nColumn11=70\r\n")
                                    << QByteArray("% Loss   StDev  Jitter");
    }
    void textReportShowsTheSpreadColumnsOfTheSettings()
    {
        QFETCH(QByteArray, columns);
        QFETCH(QByteArray, headerEnd);
        QVERIFY(netlab::writeSettings(m_dir.path(), SETTINGS + columns));
        const auto restore = qScopeGuard([&] { netlab::writeSettings(m_dir.path(), SETTINGS); });
        const auto text = report({ "--cycles", "2", m_chain.targetAddress });
        QVERIFY2(text.exitCode == 0, text.err.constData());
        const QList<QByteArray> lines = text.out.split('\n');
        QVERIFY2(lines[0].endsWith(headerEnd), lines[0].constData());
        // Under each title its figure, in tenths of a millisecond as the report's other times.
        if (headerEnd.endsWith("StDev") || headerEnd.endsWith("Jitter"))
            QVERIFY2(QRegularExpression("\\d+\\.\\dms$").match(QString::fromLatin1(lines[5])).hasMatch(),
                lines[5].constData());
        const auto csv = report({ "--cycles", "1", "--format", "csv", m_chain.targetAddress });
        QVERIFY(csv.out.startsWith("hop,") && csv.out.split('\n').first().endsWith(",stdev_ms,jitter_ms,asn,prefix"));
    }

    void failingTargetEndsWithItsMessage()
    {
        const auto result = report({ "nothing.invalid" }, 20000);
        QCOMPARE(result.exitCode, 1);
        QVERIFY(result.out.isEmpty());
        QVERIFY2(result.err.contains("Unable to locate this hostname!"), result.err.constData());
    }

    void nameWithTwoHundredAddressesIsTracedToTheFirst()
    {
        const auto result = report({ "--cycles", "1", "--format", "csv", "pool.lab.test" });
        QVERIFY2(result.exitCode == 0, result.err.constData());
        const QList<QByteArray> rows = result.out.trimmed().split('\n');
        QCOMPARE(rows.size(), 5);
        QVERIFY2(rows[4].startsWith("4," + m_chain.targetAddress.toLatin1() + ","), result.out.constData());
    }

    void roundTripTimesHaveTenthsOfMilliseconds()
    {
        // The target answers 2.5 ms late in place of its kernel: every average lands near 2.5 ms.
        QVERIFY(m_lab->setSysctl(m_chain.target, "net.ipv4.icmp_echo_ignore_all", "1"));
        const auto restore
            = qScopeGuard([&] { m_lab->setSysctl(m_chain.target, "net.ipv4.icmp_echo_ignore_all", "0"); });
        DelayedEcho echo(*m_lab, m_chain.target, std::chrono::microseconds(2500));
        QVERIFY(echo.running());
        const auto result = report({ "--cycles", "5", "--format", "json", m_chain.targetAddress });
        QVERIFY2(result.exitCode == 0, result.err.constData());
        const QJsonArray hops = QJsonDocument::fromJson(result.out).array();
        QCOMPARE(hops.size(), 4);
        // No probe comes back before the delay; how much later it comes depends on the scheduler, so
        // above there is only the time-out (300 ms in the run's settings) that every answer beat.
        const QJsonObject target = hops[3].toObject();
        const QString times = QJsonDocument(target).toJson(QJsonDocument::Compact);
        QVERIFY2(target["minimum_us"].toInteger() >= 2500, qPrintable(times));
        QVERIFY2(target["maximum_us"].toInteger() < 300000, qPrintable(times));
        // Whole milliseconds would make every single probe's time a multiple of 1000 us.
        const bool finerThanMilliseconds = target["last_us"].toInteger() % 1000
            || target["minimum_us"].toInteger() % 1000 || target["maximum_us"].toInteger() % 1000;
        QVERIFY2(finerThanMilliseconds, qPrintable(times));
        const QByteArray csv = report({ "--cycles", "2", "--format", "csv", m_chain.targetAddress }).out;
        const QList<QByteArray> fields = csv.trimmed().split('\n').last().split(',');
        QVERIFY2(fields.size() == 14, csv.constData());
        const QByteArray averageMs = fields[7];
        QVERIFY2(averageMs.size() >= 3 && averageMs[averageMs.size() - 2] == '.' && averageMs.toDouble() >= 2.5,
            csv.constData());
    }

private:
    QString m_cappedCopy; // the folder of the copies with the capable probe program, once made
};

NETLAB_TEST_MAIN(QCoreApplication, TestReportLab)
#include "tst_report_lab.moc"
