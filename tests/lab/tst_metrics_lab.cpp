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

#include <memory>

namespace {

const char EXPORTER_PORT[] = "9450";
const char PROMETHEUS_ADDRESS[] = "127.0.0.1:9090";
const char HOST2_LINK[] = "10.0.50";

struct Sample
{
    QString tracer, target, hop, address, name;
    double value = 0;
};

} // namespace

class TestMetricsLab : public QObject
{
    Q_OBJECT

    std::unique_ptr<netlab::Lab> m_lab;
    netlab::Lab::Chain m_chain;
    QString m_host2;
    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<QProcess>> m_processes;

    QString host2Address() const { return QString(HOST2_LINK) + ".2"; }

    // A program running inside ns until the test ends.
    QProcess *startIn(const QString &ns, const QString &command)
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "HOPWARDEN_ICMP_MODULE" })
            environment.remove(name);
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start("ip", { "netns", "exec", ns, "sh", "-c", command });
        if (!process->waitForStarted())
            QTest::qFail("could not start ip netns exec", __FILE__, __LINE__);
        m_processes.push_back(std::move(process));
        return m_processes.back().get();
    }

    QProcess *startExporter(const QString &ns, const QString &listen, const QString &target)
    {
        return startIn(ns,
            QStringLiteral("cd '%1' && exec '%2/hopwarden' --metrics %3 %4")
                .arg(m_dir.path(), qEnvironmentVariable("HOPWARDEN_BIN_DIR"), listen, target));
    }

    QByteArray fetch(const QString &ns, const QString &url)
    {
        return m_lab->exec(ns, { "curl", "-sf", "--max-time", "5", url }, 10000).out;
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
        QString why;
        if (!netlab::available(&why))
            QSKIP(qPrintable(why));
        for (const char *tool : { "prometheus", "promtool", "curl" })
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(tool)));
        QVERIFY(m_dir.isValid());
        QFile ini(m_dir.filePath("hopwarden.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[Setup]\r\nPingTimeout=300\r\nRetries=1\r\nTraceDelay=200\r\n");
        ini.close();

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

        QByteArray hosts = "127.0.0.1 localhost\n";
        hosts += m_chain.routerAddresses[0].toLatin1() + " r1.lab.test\n";
        hosts += QByteArray(HOST2_LINK) + ".1 r1-west.lab.test\n";
        hosts += m_chain.routerAddresses[1].toLatin1() + " r2.lab.test\n";
        hosts += m_chain.targetAddress.toLatin1() + " target.lab.test\n";
        for (const QString &ns : { m_chain.host, m_host2 }) {
            m_lab->setHostsFile(ns, hosts);
            m_lab->setResolvConf(ns, "nameserver 127.0.0.1\n");
        }

        startExporter(m_chain.host, QStringLiteral("127.0.0.1:%1").arg(EXPORTER_PORT), m_chain.targetAddress);
        startExporter(m_host2, QStringLiteral("%1:%2").arg(host2Address(), EXPORTER_PORT), m_chain.targetAddress);

        QFile config(m_dir.filePath("prometheus.yml"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                    "scrape_configs:\n  - job_name: hopwarden\n    static_configs:\n"
                                    "      - targets: ['127.0.0.1:%1']\n        labels: {tracer: host}\n"
                                    "      - targets: ['%2:%1']\n        labels: {tracer: host2}\n")
                         .arg(EXPORTER_PORT, host2Address())
                         .toUtf8());
        config.close();
        QVERIFY(QDir(m_dir.path()).mkpath("tsdb"));
        startIn(m_chain.host,
            QStringLiteral("exec prometheus --config.file='%1' --storage.tsdb.path='%2' "
                           "--web.listen-address=%3 --log.level=warn")
                .arg(config.fileName(), m_dir.filePath("tsdb"), PROMETHEUS_ADDRESS));
    }

    void cleanupTestCase()
    {
        for (auto &process : m_processes) {
            process->terminate();
            if (!process->waitForFinished(10000))
                process->kill();
        }
        m_processes.clear();
        m_lab.reset();
    }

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
                         hops = byHop(query("hopwarden_hop_info"));
                         const QList<Sample> received = query("hopwarden_hop_received_total");
                         bool counting = received.size() == expected.size();
                         for (const Sample &sample : received)
                             counting = counting && sample.value > 0 && sample.address.isEmpty();
                         return counting && QStringList(hops.keys()) == expected;
                     },
                     60000),
            qPrintable(QStringList(hops.keys()).join(", ")));
    }

    // With the link between r1 and r2 down, both exporters keep running and count errors; with it up
    // again, both count replies from the target again.
    void linkDownAndUpKeepsBothCounting()
    {
        const QString targetHop = "hopwarden_hop_received_total{hop=\"3\"}";
        QVERIFY(QTest::qWaitFor([&] { return query(targetHop).size() == 2; }, 60000));
        QVERIFY(setLink(false));
        QList<Sample> errors;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         errors = query("sum by (tracer) (hopwarden_hop_errors_total)");
                         return errors.size() == 2 && errors[0].value > 0 && errors[1].value > 0;
                     },
                     60000),
            "no errors counted by both exporters while the link was down");
        const QList<Sample> up = query("hopwarden_target_up");
        QCOMPARE(up.size(), 2);
        for (const Sample &sample : up)
            QCOMPARE(sample.value, 1.0);
        const QList<Sample> during = query(targetHop);
        QVERIFY(setLink(true));

        const QMap<QString, double> stalled = byHop(during);
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QMap<QString, double> after = byHop(query(targetHop));
                         if (after.size() != 2)
                             return false;
                         for (auto [hop, value] : after.asKeyValueRange())
                             if (value <= stalled.value(hop) + 2)
                                 return false;
                         return true;
                     },
                     60000),
            "the target's replies did not count up again after the link came back");
        for (const auto &process : m_processes)
            QCOMPARE(process->state(), QProcess::Running);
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
};

QTEST_GUILESS_MAIN(TestMetricsLab)
#include "tst_metrics_lab.moc"
