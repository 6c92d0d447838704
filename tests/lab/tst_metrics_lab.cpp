// The metrics exporter as Prometheus sees it: two tracers, each in its own namespace and running
// `hopwarden --metrics`, scraped by a real Prometheus server inside the first one:
//
//   host (exporter, Prometheus) - r1 - r2 - target
//                          host2 (exporter) /
//
// host reaches host2's exporter through r1; a link taken down between r1 and r2 cuts both routes
// but not the scrapes.
#include "netlab.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <QDebug>
#include <QScopeGuard>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <tuple>
#include <vector>

namespace {

const char EXPORTER_PORT[] = "9450";
// host2's exporter at the default pacing, started by the faults that need it.
const char FLEET_PORT[] = "9451";
// Where the exporters of many loopback targets listen, inside host2.
const char LOOPBACK_PORT[] = "9452";
const char LOOPBACK_PORT_FEW_FILES[] = "9453";
const int LOOPBACK_TARGETS = 300;
// host's exporter of a targets file and of /probe, which Prometheus scrapes for the target.
const char PROBE_PORT[] = "9454";
const char PROMETHEUS_ADDRESS[] = "127.0.0.1:9090";
const char HOST2_LINK[] = "10.0.50";
const char REDISCOVER_S[] = "4";
// A name of host's second target, whose address moves from the target to r2.
const char MOVING_NAME[] = "moving.lab.test";

struct Sample
{
    QString tracer, target, hop, address, name;
    double value = 0;
};

} // namespace

class TestMetricsLab : public netlab::ChainTest
{
    Q_OBJECT

    QString m_host2;

    QString host2Address() const { return QString(HOST2_LINK) + ".2"; }

    // Short cycles and rediscoveries, so that what the faults below change shows within seconds.
    QProcess *startExporter(const QString &ns, const QString &listen, const QString &targets)
    {
        return startIn(ns,
            QStringLiteral("cd '%1' && exec '%2/hopwarden' --metrics %3 --interval 0.2 --rediscover %4 %5")
                .arg(m_dir.path(), qEnvironmentVariable("HOPWARDEN_BIN_DIR"), listen, REDISCOVER_S, targets));
    }

    QByteArray hostText()
    {
        return fetch(m_chain.host, QStringLiteral("http://127.0.0.1:%1/metrics").arg(EXPORTER_PORT));
    }

    // The value of the one sample in text whose line starts with prefix (name and labels up to where
    // they are given); -1 when there is none.
    static double value(const QByteArray &text, const QByteArray &prefix)
    {
        for (const QByteArray &line : text.split('\n'))
            if (line.startsWith(prefix))
                return line.mid(line.lastIndexOf(' ') + 1).toDouble();
        return -1;
    }

    QByteArray targetLabel() const { return "target=\"" + m_chain.targetAddress.toLatin1() + "\""; }

    QByteArray hostsFile(const QString &movingAddress) const
    {
        QByteArray hosts = "127.0.0.1 localhost\n";
        hosts += m_chain.routerAddresses[0].toLatin1() + " r1.lab.test\n";
        hosts += QByteArray(HOST2_LINK) + ".1 r1-west.lab.test\n";
        hosts += m_chain.routerAddresses[1].toLatin1() + " r2.lab.test\n";
        hosts += m_chain.targetAddress.toLatin1() + " target.lab.test\n";
        hosts += movingAddress.toLatin1() + " " + MOVING_NAME + "\n";
        return hosts;
    }

    QByteArray fetch(const QString &ns, const QString &url)
    {
        return m_lab->exec(ns, { "curl", "-sf", "--max-time", "5", url }, 10000).out;
    }

    // The HTTP status code of a GET.
    QByteArray statusOf(const QString &ns, const QString &url)
    {
        return m_lab->exec(ns, { "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", url }, 10000)
            .out;
    }

    // The instant vector of one metric as the Prometheus server has it now.
    QList<Sample> query(const QString &expression)
    {
        const QByteArray reply = m_lab
                                     ->exec(m_chain.host,
                                         { "curl", "-sf", "--max-time", "5", "-G",
                                             QStringLiteral("http://%1/api/v1/query").arg(PROMETHEUS_ADDRESS),
                                             "--data-urlencode", "query=" + expression },
                                         10000)
                                     .out;
        QList<Sample> samples;
        const QJsonObject answer = QJsonDocument::fromJson(reply).object();
        for (const QJsonValue &entry : answer["data"].toObject()["result"].toArray()) {
            const QJsonObject metric = entry.toObject()["metric"].toObject();
            samples.append({ metric["tracer"].toString(), metric["target"].toString(), metric["hop"].toString(),
                metric["address"].toString(), metric["name"].toString(),
                entry.toObject()["value"].toArray()[1].toString().toDouble() });
        }
        return samples;
    }

    // Each hop of both routes as "tracer target hop address", with its value.
    static QMap<QString, double> byHop(const QList<Sample> &samples)
    {
        QMap<QString, double> hops;
        for (const Sample &sample : samples)
            hops[QStringList { sample.tracer, sample.target, sample.hop, sample.address }.join(' ')] = sample.value;
        return hops;
    }

    // r1 answers each tracer from the address of the link the probe came in on.
    QStringList expectedHops() const
    {
        const QString target = m_chain.targetAddress;
        QStringList hops;
        for (const auto &[tracer, first] : { std::pair { QString("host"), m_chain.routerAddresses[0] },
                 std::pair { QString("host2"), QString(HOST2_LINK) + ".1" } }) {
            hops << QStringList { tracer, target, "1", first }.join(' ')
                 << QStringList { tracer, target, "2", m_chain.routerAddresses[1] }.join(' ')
                 << QStringList { tracer, target, "3", target }.join(' ');
        }
        return hops;
    }

    // 300 loopback addresses, 127.0.3.1 on.
    static QString loopbackTargets()
    {
        QStringList targets;
        for (int i = 0; i < LOOPBACK_TARGETS; ++i)
            targets << QStringLiteral("127.0.%1.%2").arg(3 + i / 250).arg(1 + i % 250);
        return targets.join(' ');
    }

    // The number of samples of name in text whose value is value.
    static int countOf(const QByteArray &text, const QByteArray &name, const QByteArray &value)
    {
        int count = 0;
        for (const QByteArray &line : text.split('\n'))
            count += line.startsWith(name + "{") && line.endsWith(" " + value) ? 1 : 0;
        return count;
    }

    // The targets file of the probe exporter: "ADDRESS [label=value]" per entry.
    void writeTargetsFile(const QStringList &entries)
    {
        QByteArray text = "targets:\n";
        for (const QString &entry : entries) {
            text += "  - target: " + entry.section(' ', 0, 0).toLatin1() + "\n";
            if (const QString label = entry.section(' ', 1); !label.isEmpty())
                text += "    labels: {" + label.section('=', 0, 0).toLatin1() + ": " + label.section('=', 1).toLatin1()
                    + "}\n";
        }
        // Replaced whole, as an editor does.
        QFile file(m_dir.filePath("targets.yml.new"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        QVERIFY(QFile::remove(m_dir.filePath("targets.yml")) || !QFile::exists(m_dir.filePath("targets.yml")));
        QVERIFY(file.rename(m_dir.filePath("targets.yml")));
    }

    QByteArray probeText()
    {
        return fetch(m_chain.host, QStringLiteral("http://127.0.0.1:%1/metrics").arg(PROBE_PORT));
    }

    bool setLink(bool up)
    {
        const QString r1 = m_chain.routers[0];
        const QString device = m_lab->interfaceName(r1, m_chain.routers[1]);
        if (!m_lab->sh(r1, QStringLiteral("ip link set %1 %2").arg(device, up ? "up" : "down")))
            return false;
        // Taking a link down removes the routes through it; they come back with it only when added.
        return !up
            || m_lab->sh(r1,
                QStringLiteral("ip route replace %1 via %2").arg(m_chain.targetNetwork, m_chain.routerAddresses[1]));
    }

private slots:
    void initTestCase()
    {
        NETLAB_SKIP_WITHOUT_LAB();
        for (const char *tool : { "prometheus", "promtool", "curl" })
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(tool)));
        QVERIFY(m_dir.isValid());
        QVERIFY(netlab::writeSettings(m_dir.path(), "[Setup]\r\nPingTimeout=300\r\nRetries=1\r\nTraceDelay=200\r\n"));

        m_lab = std::make_unique<netlab::Lab>("mx");
        m_chain = m_lab->chain(2);
        m_host2 = m_lab->addHost("host2");
        const QString link = HOST2_LINK;
        m_lab->connect(m_chain.routers[0], link + ".1/24", m_host2, host2Address() + "/24");
        QVERIFY(m_lab->sh(m_host2, "ip route add default via " + link + ".1"));
        QVERIFY(m_lab->sh(
            m_chain.host, QStringLiteral("ip route add %1.0/24 via %2").arg(link, m_chain.routerAddresses[0])));
        QVERIFY(m_lab->sh(m_chain.routers[1],
            QStringLiteral("ip route add %1.0/24 via %2").arg(link, m_chain.routerFarAddresses[0])));
        QVERIFY(m_lab->sh(
            m_chain.target, QStringLiteral("ip route add %1.0/24 via %2").arg(link, m_chain.routerFarAddresses[1])));

        for (const QString &ns : { m_chain.host, m_host2 }) {
            m_lab->setHostsFile(ns, hostsFile(m_chain.targetAddress));
            m_lab->setResolvConf(ns, "nameserver 127.0.0.1\n");
        }

        startExporter(
            m_chain.host, QStringLiteral("127.0.0.1:%1").arg(EXPORTER_PORT), m_chain.targetAddress + " " + MOVING_NAME);
        writeTargetsFile({ m_chain.routerAddresses[0] + " site=west", m_chain.targetAddress });
        startIn(m_chain.host,
            QStringLiteral("cd '%1' && echo $$ > probe.pid && exec '%2/hopwarden' --metrics 127.0.0.1:%3 "
                           "--targets targets.yml --max-probes 1")
                .arg(m_dir.path(), qEnvironmentVariable("HOPWARDEN_BIN_DIR"), PROBE_PORT));
        startExporter(m_host2, QStringLiteral("%1:%2").arg(host2Address(), EXPORTER_PORT), m_chain.targetAddress);

        QFile config(m_dir.filePath("prometheus.yml"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                    "scrape_configs:\n  - job_name: hopwarden\n    static_configs:\n"
                                    "      - targets: ['127.0.0.1:%1']\n        labels: {tracer: host}\n"
                                    "      - targets: ['%2:%1']\n        labels: {tracer: host2}\n"
                                    "      - targets: ['%2:%3']\n        labels: {tracer: fleet}\n"
                                    "  - job_name: hopwarden_probe\n    metrics_path: /probe\n"
                                    "    static_configs:\n      - targets: ['%4']\n"
                                    "    relabel_configs:\n"
                                    "      - source_labels: [__address__]\n        target_label: __param_target\n"
                                    "      - source_labels: [__param_target]\n        target_label: instance\n"
                                    "      - target_label: __address__\n        replacement: 127.0.0.1:%5\n")
                         .arg(EXPORTER_PORT, host2Address(), FLEET_PORT, m_chain.targetAddress, PROBE_PORT)
                         .toUtf8());
        config.close();
        QVERIFY(QDir(m_dir.path()).mkpath("tsdb"));
        startIn(m_chain.host,
            QStringLiteral("exec prometheus --config.file='%1' --storage.tsdb.path='%2' "
                           "--web.listen-address=%3 --log.level=warn")
                .arg(config.fileName(), m_dir.filePath("tsdb"), PROMETHEUS_ADDRESS));
    }

    void cleanupTestCase() { stopProcessesAndLab(); }

    // What each exporter serves is valid exposition text, as promtool reads it.
    void exportersServeValidText()
    {
        for (const auto &[ns, address] :
            { std::pair { m_chain.host, QString("127.0.0.1") }, std::pair { m_host2, host2Address() } }) {
            QByteArray text;
            QVERIFY(QTest::qWaitFor(
                [&] {
                    text = fetch(ns, QStringLiteral("http://%1:%2/metrics").arg(address, EXPORTER_PORT));
                    return text.contains("hopwarden_target_up{target=\"" + m_chain.targetAddress.toLatin1() + "\"} 1");
                },
                30000));
            QVERIFY2(text.contains("name=\"target.lab.test\""), text.constData());
            QTemporaryFile file;
            QVERIFY(file.open());
            file.write(text);
            file.close();
            const auto result
                = m_lab->exec(ns, { "sh", "-c", "promtool check metrics < '" + file.fileName() + "'" }, 20000);
            QVERIFY2(result.exitCode == 0, (result.out + result.err).constData());
            // The text is at /metrics alone; / is the landing page.
            for (const char *path : { "/other", "/metrics/x", "/metricsx" })
                QCOMPARE(statusOf(ns, QStringLiteral("http://%1:%2%3").arg(address, EXPORTER_PORT, path)),
                    QByteArray("404"));
        }
    }

    // Prometheus has every hop of both routes, each counting replies; addresses are on the hops' info
    // series alone.
    void prometheusHasEveryHopOfBoth()
    {
        QMap<QString, double> hops;
        const QStringList expected = expectedHops();
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         hops = byHop(query("hopwarden_hop_info{" + targetLabel() + "}"));
                         const QList<Sample> received = query("hopwarden_hop_received_total{" + targetLabel() + "}");
                         bool counting = received.size() == expected.size();
                         for (const Sample &sample : received)
                             counting = counting && sample.value > 0 && sample.address.isEmpty();
                         return counting && QStringList(hops.keys()) == expected;
                     },
                     60000),
            qPrintable(QStringList(hops.keys()).join(", ")));
    }

    // With the link between r1 and r2 down, both exporters keep running and count errors, and once they
    // have traced the route again the target is down with the reason counted; with the link up again,
    // both are up and count replies from the target again.
    void linkDownAndUpKeepsBothCounting()
    {
        const QString targetHop = "hopwarden_hop_received_total{hop=\"3\"," + targetLabel() + "}";
        QVERIFY(QTest::qWaitFor([&] { return query(targetHop).size() == 2; }, 60000));
        QVERIFY(setLink(false));
        QList<Sample> errors;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         errors = query("sum by (tracer) (hopwarden_hop_errors_total{" + targetLabel() + "})");
                         return errors.size() == 2 && errors[0].value > 0 && errors[1].value > 0;
                     },
                     60000),
            "no errors counted by both exporters while the link was down");
        QList<Sample> failures;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         failures = query("max by (tracer) (hopwarden_discovery_failures_total{" + targetLabel()
                             + "}) and on (tracer) hopwarden_target_up == 0");
                         return failures.size() == 2;
                     },
                     60000),
            "the target was not down with its failed discoveries counted");
        QVERIFY(setLink(true));

        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return query("hopwarden_target_up{" + targetLabel() + "} == 1").size() == 2
                             && query("increase(" + targetHop + "[3s]) > 0").size() == 2;
                     },
                     60000),
            "the target's replies did not count up again after the link came back");
        for (const auto &process : m_processes)
            QCOMPARE(process->state(), QProcess::Running);
    }

    // A routing loop between r1 and r2: the monitoring pings of the target come back "TTL expired in
    // transit", which is counted as an error and never as a reply.
    void routingLoopIsAnError()
    {
        const QByteArray hop3 = "{" + targetLabel() + ",hop=\"3\"}";
        QVERIFY(QTest::qWaitFor([&] { return value(hostText(), "hopwarden_hop_received_total" + hop3) > 0; }, 60000));
        QVERIFY(m_lab->sh(m_chain.routers[1],
            QStringLiteral("ip route add %1/32 via %2").arg(m_chain.targetAddress, m_chain.routerFarAddresses[0])));
        const QByteArray expired = "hopwarden_hop_errors_total{" + targetLabel() + ",hop=\"3\",status=\"ttl_expired\"}";
        QByteArray text;
        QVERIFY2(QTest::qWaitFor([&] { return value(text = hostText(), expired) > 0; }, 30000), text.constData());
        const double received = value(text, "hopwarden_hop_received_total" + hop3);
        // Monitoring goes on until the route is traced again, which ends at the hop limit.
        QVERIFY2(
            QTest::qWaitFor(
                [&] {
                    text = hostText();
                    return value(text, "hopwarden_discovery_failures_total{" + targetLabel() + ",status=\"max_hops\"}")
                        > 0;
                },
                60000),
            text.constData());
        QCOMPARE(value(text, "hopwarden_hop_received_total" + hop3), received);
        QCOMPARE(value(text, "hopwarden_target_up{" + targetLabel() + "}"), 0.0);
        QVERIFY(m_lab->sh(m_chain.routers[1], QStringLiteral("ip route del %1/32").arg(m_chain.targetAddress)));
        QVERIFY(QTest::qWaitFor(
            [&] { return value(hostText(), "hopwarden_target_up{" + targetLabel() + "}") == 1; }, 60000));
    }

    // A fifth of the echo requests to the target lost, for a while: the target stays at hop 3 in the
    // exporter, and in 20 reports run meanwhile (a lost probe there used to make a silent hop 3 and
    // list the target at hop 4, in one report of five).
    void lossOnTheLastLinkKeepsTheHopCount()
    {
        const QByteArray hops = "hopwarden_target_hops{" + targetLabel() + "}";
        QVERIFY(QTest::qWaitFor([&] { return value(hostText(), hops) == 3; }, 60000));
        QVERIFY(m_lab->sh(m_chain.target,
            "nft 'add table inet hwloss { chain input { type filter hook input priority 0; "
            "icmp type echo-request numgen random mod 100 < 20 drop; }; }'"));
        const auto dropLoss = qScopeGuard([&] { m_lab->sh(m_chain.target, "nft delete table inet hwloss"); });
        const QByteArray discoveries = "hopwarden_discoveries_total{" + targetLabel() + "}";
        const double before = value(hostText(), discoveries);
        QStringList wrong;
        QList<double> exporterHops;
        for (int run = 0; run < 20; ++run) {
            const auto report = m_lab->exec(m_chain.host,
                { "sh", "-c",
                    QStringLiteral("cd '%1' && '%2/hopwarden' --report --cycles 1 --format csv %3")
                        .arg(m_dir.path(), qEnvironmentVariable("HOPWARDEN_BIN_DIR"), m_chain.targetAddress) },
                30000);
            QCOMPARE(report.exitCode, 0);
            const QList<QByteArray> rows = report.out.trimmed().split('\n');
            if (rows.size() != 4)
                wrong << QString::fromLatin1(report.out);
            exporterHops << value(hostText(), hops);
        }
        // One in a few hundred discoveries loses every try at the target's distance; more than one in
        // these 20 is the fault.
        QVERIFY2(wrong.size() <= 1, qPrintable(wrong.join("\n")));
        // The exporter, through three more of its discoveries.
        QVERIFY(QTest::qWaitFor(
            [&] {
                exporterHops << value(hostText(), hops);
                return value(hostText(), discoveries) >= before + 3;
            },
            60000));
        QVERIFY2(exporterHops.count(3) * 10 >= exporterHops.size() * 9, qPrintable(QDebug::toString(exporterHops)));
        QByteArray text;
        QVERIFY(QTest::qWaitFor([&] { return value(text = hostText(), hops) == 3; }, 30000));
        QVERIFY2(!text.contains("hopwarden_hop_info{" + targetLabel() + ",hop=\"4\""), text.constData());
    }

    // r2 stops telling its time-to-live has expired, and starts again: each is seen at a rediscovery.
    void silentHopIsSeenWhenItAnswers()
    {
        const QByteArray hop2 = "hopwarden_hop_info{" + targetLabel() + ",hop=\"2\",address=\"";
        QByteArray text;
        QVERIFY(m_lab->silenceRouter(m_chain.routers[1]));
        QVERIFY2(QTest::qWaitFor([&] { return (text = hostText()).contains(hop2 + "\""); }, 60000), text.constData());
        QVERIFY(m_lab->sh(m_chain.routers[1], "nft delete table inet hwsilent"));
        QVERIFY2(QTest::qWaitFor(
                     [&] { return (text = hostText()).contains(hop2 + m_chain.routerAddresses[1].toLatin1() + "\""); },
                     60000),
            text.constData());
    }

    // The name of host's second target moves from the target's address to r2's: the next discovery
    // looks it up again and traces the new, shorter route.
    void nameThatMovesIsFollowed()
    {
        const QByteArray moving = QByteArray("target=\"") + MOVING_NAME + "\"";
        QByteArray text;
        QVERIFY(QTest::qWaitFor(
            [&] { return value(text = hostText(), "hopwarden_target_hops{" + moving + "}") == 3; }, 60000));
        m_lab->setHostsFile(m_chain.host, hostsFile(m_chain.routerAddresses[1]));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         text = hostText();
                         return value(text, "hopwarden_target_hops{" + moving + "}") == 2
                             && text.contains("hopwarden_hop_info{" + moving + ",hop=\"2\",address=\""
                                 + m_chain.routerAddresses[1].toLatin1() + "\"");
                     },
                     60000),
            text.constData());
    }

    // Clients that hold a thousand connections without a word, or trickle a request, and one that sends
    // a header of many megabytes, while Prometheus scrapes host2's exporter across r1 every second: the
    // scrapes go on, and the exporter answers HEAD, refuses other methods and links /metrics from /.
    void hostileClientsDoNotStopScrapes()
    {
        const QString base = QStringLiteral("http://%1:%2").arg(host2Address(), EXPORTER_PORT);
        rlimit limit {};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &limit), 0);
        std::vector<int> idle;
        QVERIFY(m_lab->runInNamespace(m_chain.host, [&] {
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(quint16(QByteArray(EXPORTER_PORT).toInt()));
            inet_pton(AF_INET, host2Address().toLatin1().constData(), &address.sin_addr);
            for (int i = 0; i < 1000; ++i) {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
                    if (fd >= 0)
                        close(fd);
                    break;
                }
                // A few of them trickle a request that never ends.
                if (i % 100 == 0) [[maybe_unused]]
                    const ssize_t sent = send(fd, "GET /metrics HTTP/1.1\r\nX: ", 27, MSG_NOSIGNAL);
                idle.push_back(fd);
            }
        }));
        const auto closeAll = qScopeGuard([&] {
            for (const int fd : idle)
                close(fd);
        });
        QCOMPARE(int(idle.size()), 1000);
        const auto big = m_lab->exec(m_chain.host,
            { "sh", "-c",
                "head -c 50000000 /dev/zero | tr '\\0' a | curl -s -o /dev/null -w '%{http_code}' --max-time 20 -H "
                "\"X-Big: $(head -c 100000 /dev/zero | tr '\\0' a)\" "
                    + base + "/metrics" },
            30000);
        QVERIFY2(big.out == "400" || big.out == "431", (big.out + big.err).constData());
        const QByteArray head = m_lab->exec(m_chain.host, { "curl", "-sI", "--max-time", "5", base + "/metrics" }).out;
        QVERIFY2(head.startsWith("HTTP/1.1 200"), head.constData());
        const QByteArray post
            = m_lab->exec(m_chain.host, { "curl", "-si", "--max-time", "5", "-X", "POST", base + "/metrics" }).out;
        QVERIFY2(post.startsWith("HTTP/1.1 405") && post.contains("Allow: GET, HEAD"), post.constData());
        QVERIFY(fetch(m_chain.host, base + "/").contains("href=\"/metrics\""));
        // Every scrape of the last few seconds, with all of that going on, succeeded.
        QTest::qWait(4000);
        const QList<Sample> scrapes = query("min_over_time(up{tracer=\"host2\"}[4s])");
        QCOMPARE(scrapes.size(), 1);
        QCOMPARE(scrapes[0].value, 1.0);
        QVERIFY(fetch(m_chain.host, base + "/metrics").contains("hopwarden_build_info"));
    }

    // A new link from host straight to r2 makes host's route one hop shorter: its exporter traces the
    // route again, serves two hops, and the series of the hop that went away are gone.
    void shorterRouteIsTracedAgain()
    {
        const QString shortcut = "10.0.61";
        m_lab->connect(m_chain.host, shortcut + ".1/24", m_chain.routers[1], shortcut + ".2/24");
        QVERIFY(m_lab->sh(m_chain.target,
            QStringLiteral("ip route add %1.0/24 via %2").arg(shortcut, m_chain.routerFarAddresses[1])));
        QVERIFY(m_lab->sh(
            m_chain.host, QStringLiteral("ip route replace %1 via %2.2").arg(m_chain.targetNetwork, shortcut)));
        const QByteArray target = m_chain.targetAddress.toLatin1();
        QByteArray text;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         text = fetch(m_chain.host, QStringLiteral("http://127.0.0.1:%1/metrics").arg(EXPORTER_PORT));
                         return text.contains("hopwarden_target_hops{target=\"" + target + "\"} 2");
                     },
                     60000),
            text.constData());
        QVERIFY2(text.contains("hop=\"1\",address=\"" + shortcut.toLatin1() + ".2\""), text.constData());
        QVERIFY2(text.contains("hop=\"2\",address=\"" + target + "\""), text.constData());
        QVERIFY2(!text.contains("hop=\"3\""), text.constData());
        QVERIFY2(text.contains("hopwarden_target_up{target=\"" + target + "\"} 1"), text.constData());
    }

    // Prometheus probes the target through /probe, relabelled as the README shows: the series carry its
    // instance and no target label; a second target is beyond --max-probes 1.
    void probeIsScrapedByPrometheus()
    {
        QList<Sample> up;
        QVERIFY(QTest::qWaitFor(
            [&] {
                up = query(
                    "hopwarden_target_up{job=\"hopwarden_probe\",instance=\"" + m_chain.targetAddress + "\"} == 1");
                return up.size() == 1;
            },
            60000));
        QVERIFY(up[0].target.isEmpty());
        QVERIFY(QTest::qWaitFor(
            [&] { // Two hops since the shortcut to r2.
                return query("hopwarden_hop_received_total{job=\"hopwarden_probe\"} > 0").size() == 2;
            },
            30000));
        QCOMPARE(query("{job=\"hopwarden_probe\",exported_target!=\"\"}").size(), 0);
        QCOMPARE(statusOf(m_chain.host,
                     QStringLiteral("http://127.0.0.1:%1/probe?target=%2").arg(PROBE_PORT, m_chain.routerAddresses[1])),
            QByteArray("503"));
        QCOMPARE(
            statusOf(m_chain.host, QStringLiteral("http://127.0.0.1:%1/probe").arg(PROBE_PORT)), QByteArray("400"));
    }

    // The targets file changes under SIGHUP: the target that stays keeps counting in its series, r1's
    // go, r2's start at 0. Changed again without a signal, it is read again all the same.
    void targetsFileIsFollowed()
    {
        const QByteArray target = "hopwarden_hop_sent_total{" + targetLabel() + ",hop=\"1\"}";
        const QByteArray r1
            = "hopwarden_target_up{target=\"" + m_chain.routerAddresses[0].toLatin1() + "\",site=\"west\"}";
        const QByteArray r2
            = "hopwarden_hop_sent_total{target=\"" + m_chain.routerAddresses[1].toLatin1() + "\",hop=\"2\"}";
        QByteArray text;
        QVERIFY2(QTest::qWaitFor([&] { return value(text = probeText(), r1) == 1 && value(text, target) > 5; }, 60000),
            text.constData());
        const double sent = value(text, target);
        writeTargetsFile({ m_chain.targetAddress, m_chain.routerAddresses[1] });
        QVERIFY(m_lab->sh(m_chain.host, QStringLiteral("kill -HUP $(cat '%1/probe.pid')").arg(m_dir.path())));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         text = probeText();
                         return !text.contains(r1) && value(text, r2) > 0;
                     },
                     30000),
            text.constData());
        // Kept, not started again at 0: at least what it had, and counting on.
        QVERIFY2(
            value(text, target) >= sent, qPrintable(QStringLiteral("%1 then %2").arg(sent).arg(value(text, target))));
        QVERIFY(QTest::qWaitFor([&] { return value(text = probeText(), target) > sent; }, 10000));
        QVERIFY(value(text, r2) < value(text, target));
        writeTargetsFile(
            { m_chain.targetAddress, m_chain.routerAddresses[1], m_chain.routerAddresses[0] + " site=east" });
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return value(text = probeText(),
                                    "hopwarden_target_up{target=\"" + m_chain.routerAddresses[0].toLatin1()
                                        + "\",site=\"east\"}")
                             == 1;
                     },
                     30000),
            text.constData());
    }

    // 300 targets under an open-file limit of 1024 (soft and hard): every one traced and up, and a
    // scrape answered. Under 400, those that do not fit are named in the log and down with no_icmp,
    // the others up, and /metrics answers.
    void hundredsOfTargetsUnderTheFileLimit()
    {
        const QString log = m_dir.filePath("fewfiles.log");
        std::vector<QProcess *> started;
        for (const auto &[port, limit, redirect] : { std::tuple { LOOPBACK_PORT, 1024, QString() },
                 std::tuple { LOOPBACK_PORT_FEW_FILES, 400, QStringLiteral(" 2>'%1'").arg(log) } })
            started.push_back(startIn(m_host2,
                QStringLiteral("ulimit -n %1 && cd '%2' && exec '%3/hopwarden' --metrics 127.0.0.1:%4 %5%6")
                    .arg(limit)
                    .arg(m_dir.path(), qEnvironmentVariable("HOPWARDEN_BIN_DIR"), port, loopbackTargets(), redirect)));
        // Their 600 targets would weigh on the faults that follow.
        const auto stop = qScopeGuard([&] {
            for (QProcess *process : started) {
                process->terminate();
                process->waitForFinished(10000);
            }
        });
        QByteArray text;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         text = fetch(m_host2, QStringLiteral("http://127.0.0.1:%1/metrics").arg(LOOPBACK_PORT));
                         return countOf(text, "hopwarden_target_up", "1") == LOOPBACK_TARGETS;
                     },
                     60000),
            qPrintable(QString::number(countOf(text, "hopwarden_target_up", "1"))));
        int up = 0;
        int refused = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                text = fetch(m_host2, QStringLiteral("http://127.0.0.1:%1/metrics").arg(LOOPBACK_PORT_FEW_FILES));
                up = countOf(text, "hopwarden_target_up", "1");
                refused = 0;
                for (const QByteArray &line : text.split('\n'))
                    refused += line.startsWith("hopwarden_discovery_failures_total{") && line.contains("no_icmp")
                        && line.endsWith(" 1");
                return up > 0 && refused > 0 && up + refused == LOOPBACK_TARGETS;
            },
            60000));
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray said = file.readAll();
        QVERIFY2(said.contains("127.0.4.50: not traced: no descriptors left"), said.constData());
        QCOMPARE(int(said.count(": not traced: no descriptors left")), refused);
    }

    // At the default pacing (one cycle a second, a discovery every 300 s): the router at hop 2, silent,
    // is replaced by another that answers; the change is seen and counted within 20 s. Then the target
    // goes silent: down within 10 s with the silence counted, and up again with its replies.
    void faultsAreSeenInTime()
    {
        const QString r1 = m_chain.routers[0];
        const QString r2 = m_chain.routers[1];
        QVERIFY(m_lab->silenceRouter(r2));
        startIn(m_host2,
            QStringLiteral("cd '%1' && exec '%2/hopwarden' --metrics %3:%4 %5")
                .arg(m_dir.path(), qEnvironmentVariable("HOPWARDEN_BIN_DIR"), host2Address(), FLEET_PORT,
                    m_chain.targetAddress));
        const QString fleet = "tracer=\"fleet\"," + targetLabel();
        QVERIFY(QTest::qWaitFor(
            [&] { return query("hopwarden_hop_info{" + fleet + ",hop=\"2\",address=\"\"}").size() == 1; }, 60000));
        QVERIFY(QTest::qWaitFor([&] { return query("hopwarden_target_up{" + fleet + "} == 1").size() == 1; }, 30000));
        const QList<Sample> before = query("hopwarden_route_changes_total{" + fleet + "}");
        QCOMPARE(before.size(), 1);

        const QString r3 = m_lab->addHost("r3");
        m_lab->connect(r1, "10.0.62.1/24", r3, "10.0.62.2/24");
        m_lab->connect(r3, "10.0.63.1/24", m_chain.target, "10.0.63.2/24");
        QVERIFY(m_lab->setSysctl(r3, "net.ipv4.ip_forward", "1"));
        for (const QString &ns : { r3, m_chain.target })
            for (const char *conf : { "all", "default" })
                QVERIFY(m_lab->setSysctl(ns, QStringLiteral("net.ipv4.conf.%1.rp_filter").arg(conf), "0"));
        QVERIFY(m_lab->sh(r3, QStringLiteral("ip route add %1 via 10.0.63.2").arg(m_chain.targetNetwork)));
        QVERIFY(m_lab->sh(r3, QStringLiteral("ip route add %1.0/24 via 10.0.62.1").arg(HOST2_LINK)));
        QVERIFY(m_lab->sh(r1, QStringLiteral("ip route replace %1 via 10.0.62.2").arg(m_chain.targetNetwork)));
        const auto restore = qScopeGuard([&] {
            m_lab->sh(r1,
                QStringLiteral("ip route replace %1 via %2").arg(m_chain.targetNetwork, m_chain.routerAddresses[1]));
            m_lab->sh(r2, "nft delete table inet hwsilent");
        });
        QVERIFY2(
            QTest::qWaitFor(
                [&] {
                    return query("hopwarden_hop_info{" + fleet + ",hop=\"2\",address=\"10.0.62.2\"}").size() == 1
                        && query("hopwarden_route_changes_total{" + fleet + "} > " + QString::number(before[0].value))
                               .size()
                        == 1;
                },
                20000 + 2000),
            "the new router at hop 2 was not seen and counted within 20 s");

        QVERIFY(m_lab->sh(m_chain.target,
            "nft 'add table inet hwquiet { chain input { type filter hook input priority 0; "
            "icmp type echo-request drop; }; }'"));
        auto speak = qScopeGuard([&] { m_lab->sh(m_chain.target, "nft delete table inet hwquiet"); });
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return query("hopwarden_target_up{" + fleet + "} == 0").size() == 1
                             && query("hopwarden_target_down_total{" + fleet + ",status=\"timed_out\"} > 0").size()
                             == 1;
                     },
                     10000 + 2000),
            "the silent target was not down within 10 s");
        speak.dismiss();
        QVERIFY(m_lab->sh(m_chain.target, "nft delete table inet hwquiet"));
        QVERIFY2(QTest::qWaitFor([&] { return query("hopwarden_target_up{" + fleet + "} == 1").size() == 1; }, 10000),
            "the target was not up again with its replies");
    }
};

QTEST_GUILESS_MAIN(TestMetricsLab)
#include "tst_metrics_lab.moc"
