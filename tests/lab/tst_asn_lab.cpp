// Report mode with the hops' AS numbers, asked of a DNS server of the test's own: dnsmasq with TXT
// records, the host namespace's resolver, logging every query. The chain host - r - target uses
// ordinary public ranges (11.0.0.0/8, 2a00:1::/32) that exist only inside the test's namespaces, so
// that no address is one of those never asked for.
#include "netlab.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

// Runs the program against a private three-node network and checks its AS columns together with
// the DNS questions that produced them. initTestCase builds the namespaces, writes the settings
// and starts the DNS server, whose log is the evidence for what was asked. The cases start the
// program in the host namespace, compare its output with the TXT records, then let newQueries()
// take the log lines written since the previous call. That read position is shared, so a case that
// causes queries must also consume them, or the next case counts them as its own. cleanupTestCase
// stops the server before the lab goes.
const char ROUTER[] = "11.0.1.2";
const char TARGET[] = "11.0.2.2";
const char ROUTER6[] = "2a00:1:1::2";
const char TARGET6[] = "2a00:1:2::2";
// The router's names in the zones of the settings file; the target has no record in either.
const char ROUTER_NAME[] = "2.1.0.11.origin.lab.test";
const char ROUTER6_NAME[] = "2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1.0.0.0.1.0.0.0.0.0.a.2.origin6.lab.test";
// Without a record this name is still asked for once, so it belongs in the expected queries
// although its answer leaves the AS number empty.
const char TARGET_NAME[] = "2.2.0.11.origin.lab.test";
const char TARGET6_NAME[] = "2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.2.0.0.0.1.0.0.0.0.0.a.2.origin6.lab.test";

} // namespace

class TestAsnLab : public QObject
{
    Q_OBJECT

    std::unique_ptr<netlab::Lab> m_lab;
    // Full namespace name as addHost() returned it, not the short "host"; the Lab's calls and ip
    // netns exec need this form.
    QString m_host;
    // Holds hopwarden.ini, the server's query log and its pid file. The program is started with
    // this folder as its working directory so that it finds the settings.
    QTemporaryDir m_dir;
    // Byte offset in queries.log up to which newQueries() has already counted.
    qint64 m_logRead = 0;

    // Runs one report to its end in the host namespace, with a limit of 60 seconds. The shell
    // changes to the settings folder first, and exec then puts the program in the shell's place,
    // so the exit code is the program's own.
    netlab::Lab::Result report(const QStringList &arguments)
    {
        QString command = QStringLiteral("cd '%1' && exec '%2/hopwarden' --report")
                              .arg(m_dir.path(), qEnvironmentVariable("HOPWARDEN_BIN_DIR"));
        // Plain single quotes are enough for the options and addresses passed here; an argument
        // that itself held a single quote would end the quoting early.
        for (const QString &argument : arguments)
            command += " '" + argument + "'";
        return m_lab->exec(
            m_host, { "sh", "-c", command }, 60000, {}, { "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=" });
    }

    // The queries the server logged since the last call, by name.
    QMap<QString, int> newQueries()
    {
        QFile log(m_dir.filePath("queries.log"));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        log.seek(m_logRead);
        const QString text = QString::fromUtf8(log.readAll());
        // The position after reading is the end of what was seen, so lines the server appends
        // later fall to the next call. If the log cannot be opened, the offset stays as it was.
        m_logRead = log.pos();
        QMap<QString, int> queries;
        static const QRegularExpression query(QStringLiteral(R"(query\[(\w+)\] (\S+) from)"));
        for (auto match = query.globalMatch(text); match.hasNext();) {
            const auto found = match.next();
            ++queries[found.captured(1) + " " + found.captured(2)];
        }
        return queries;
    }

private slots:
    void initTestCase()
    {
        QString why;
        if (!netlab::available(&why))
            QSKIP(qPrintable(why));
        const QString dnsmasq = QStandardPaths::findExecutable("dnsmasq", { "/usr/sbin", "/usr/bin", "/sbin" });
        if (dnsmasq.isEmpty())
            QSKIP("dnsmasq is not installed (package dnsmasq-base)");
        QVERIFY(m_dir.isValid());
        QFile ini(m_dir.filePath("hopwarden.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(
            "[Setup]\r\nPingTimeout=300\r\nRetries=1\r\n[AS]\r\nZone=origin.lab.test\r\nZone6=origin6.lab.test\r\n");
        ini.close();

        m_lab = std::make_unique<netlab::Lab>("asn");
        m_host = m_lab->addHost("host");
        const QString router = m_lab->addHost("r");
        const QString target = m_lab->addHost("target");
        m_lab->connect(m_host, "11.0.1.1/24", router, QStringLiteral("%1/24").arg(ROUTER));
        m_lab->connect(router, "11.0.2.1/24", target, QStringLiteral("%1/24").arg(TARGET));
        // connect() picks the interface names itself and sets IPv4 addresses only, so the names
        // are looked up here for the IPv6 addresses added by hand below.
        const QString toRouter = m_lab->interfaceName(m_host, router);
        const QString routerToHost = m_lab->interfaceName(router, m_host);
        const QString routerToTarget = m_lab->interfaceName(router, target);
        const QString toTarget = m_lab->interfaceName(target, router);
        QVERIFY(m_lab->setSysctl(router, "net.ipv4.ip_forward", "1"));
        QVERIFY(m_lab->setSysctl(router, "net.ipv6.conf.all.forwarding", "1"));
        for (const QString &ns : { m_host, router, target })
            QVERIFY(m_lab->setSysctl(ns, "net.ipv6.icmp.ratelimit", "0"));
        // The host and the target each need a route to the far link, or replies would not find
        // their way back. The router needs none, being attached to both links. nodad makes the
        // IPv6 addresses usable at once instead of after duplicate address detection.
        QVERIFY(m_lab->sh(m_host,
            QStringLiteral("ip addr add 2a00:1:1::1/64 dev %1 nodad && ip route add 11.0.2.0/24 via %2 && "
                           "ip -6 route add 2a00:1:2::/64 via %3")
                .arg(toRouter, ROUTER, ROUTER6)));
        QVERIFY(m_lab->sh(router,
            QStringLiteral("ip addr add %1/64 dev %2 nodad && ip addr add 2a00:1:2::1/64 dev %3 nodad")
                .arg(ROUTER6, routerToHost, routerToTarget)));
        QVERIFY(m_lab->sh(target,
            QStringLiteral("ip addr add %1/64 dev %2 nodad && ip route add 11.0.1.0/24 via 11.0.2.1 && "
                           "ip -6 route add 2a00:1:1::/64 via 2a00:1:2::1")
                .arg(TARGET6, toTarget)));
        // Neighbours learnt before the first trace, so that no first probe is held back.
        m_lab->sh(m_host,
            QStringLiteral(
                "ping -c 3 -i 0.2 -W 1 %1 >/dev/null 2>&1; ping -6 -c 3 -i 0.2 -W 1 %2 >/dev/null 2>&1; true")
                .arg(TARGET, TARGET6));

        // Every address has a name in the hosts file: the reverse lookups never reach the server.
        m_lab->setHostsFile(m_host,
            QStringLiteral(
                "127.0.0.1 localhost\n%1 r.lab.test\n%2 target.lab.test\n%3 r.lab.test\n%4 target.lab.test\n")
                .arg(ROUTER, TARGET, ROUTER6, TARGET6)
                .toLatin1());
        // The address is the loopback of the host namespace, where the server is started below;
        // the machine's own resolver is not involved.
        m_lab->setResolvConf(m_host, "nameserver 127.0.0.1\n");
        // Two records for the router: the longer prefix is the one announced for it. Names of the zone
        // without a record are answered as not there (--local), never passed on.
        const QString command
            = QStringLiteral("'%1' --conf-file=/dev/null --no-resolv --no-hosts --user=root --listen-address=127.0.0.1 "
                             "--bind-interfaces --local=/lab.test/ --log-queries --log-facility='%2' --pid-file='%3' "
                             "--txt-record=%4,'64499 | 11.0.0.0/8 | ZZ | lab | 2020-01-01' "
                             "--txt-record=%4,'64500 64510 | 11.0.1.0/24 | ZZ | lab | 2020-01-02' "
                             "--txt-record=%5,'64501 | 2a00:1:1::/48 | ZZ | lab | 2020-01-03'")
                  .arg(
                      dnsmasq, m_dir.filePath("queries.log"), m_dir.filePath("dnsmasq.pid"), ROUTER_NAME, ROUTER6_NAME);
        // dnsmasq puts itself in the background, so this call returns while the server keeps
        // running. From then on the pid file is the only handle on it, used by cleanupTestCase.
        QVERIFY(m_lab->sh(m_host, command));
        QTRY_VERIFY(QFile::exists(m_dir.filePath("dnsmasq.pid")));
        // Discards whatever was logged during setup, so the first case starts counting from zero.
        newQueries();
    }
    void cleanupTestCase()
    {
        QFile pid(m_dir.filePath("dnsmasq.pid"));
        // Copes with a setup that stopped early: without a pid file nothing is signalled.
        // Unreadable text converts to 0, and the test for a positive number matters because kill()
        // with 0 would signal the test's own process group. Namespaces here separate the network
        // only, so the pid is valid outside too.
        if (pid.open(QIODevice::ReadOnly))
            if (const int server = pid.readAll().trimmed().toInt(); server > 0)
                ::kill(server, SIGTERM);
        m_lab.reset();
    }

    void reportShowsEachHopsAs_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("router");
        QTest::addColumn<QString>("routerName");
        QTest::addColumn<QString>("targetName");
        QTest::addColumn<int>("asn");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("IPv4") << "-4" << TARGET << ROUTER << ROUTER_NAME << TARGET_NAME << 64500 << "11.0.1.0/24";
        QTest::newRow("IPv6") << "-6" << TARGET6 << ROUTER6 << ROUTER6_NAME << TARGET6_NAME << 64501 << "2a00:1:1::/48";
    }
    void reportShowsEachHopsAs()
    {
        QFETCH(QString, family);
        QFETCH(QString, target);
        QFETCH(QString, router);
        QFETCH(QString, routerName);
        QFETCH(QString, targetName);
        QFETCH(int, asn);
        QFETCH(QString, prefix);

        const auto json = report({ family, "--asn", "--cycles", "4", "--format", "json", target });
        QVERIFY2(json.exitCode == 0, json.err.constData());
        const QJsonArray hops = QJsonDocument::fromJson(json.out).array();
        QCOMPARE(hops.size(), 2);
        QCOMPARE(hops[0]["address"].toString(), router);
        QCOMPARE(hops[0]["asn"].toInteger(), asn);
        QCOMPARE(hops[0]["prefix"].toString(), prefix);
        QCOMPARE(hops[1]["address"].toString(), target);
        // The key must be present with a null value, so readers of the JSON can tell an unknown AS
        // number from a missing column.
        QVERIFY(hops[1].toObject().contains("asn") && hops[1]["asn"].isNull());
        QVERIFY(hops[1]["prefix"].isNull());
        // One question per address, however many cycles pinged it.
        const QMap<QString, int> asked { { "TXT " + routerName, 1 }, { "TXT " + targetName, 1 } };
        // Compares whole maps, so a missing, repeated or additional query fails alike. The call
        // also empties the count for the next run, a new process that asks its two questions
        // afresh.
        QCOMPARE(newQueries(), asked);

        const auto text = report({ family, "--asn", "--cycles", "1", target });
        QVERIFY2(text.exitCode == 0, text.err.constData());
        const QStringList lines = QString::fromUtf8(text.out).split('\n');
        QVERIFY2(lines.size() > 3, text.out.constData());
        QVERIFY2(lines[0].contains(QRegularExpression("Host Name +AS Number +Sent")), qPrintable(lines[0]));
        QVERIFY2(lines[2].contains(QRegularExpression("r\\.lab\\.test +AS" + QString::number(asn) + " +\\d")),
            qPrintable(lines[2]));
        QVERIFY2(lines[3].contains(QRegularExpression("target\\.lab\\.test +AS\\?\\?\\? +\\d")), qPrintable(lines[3]));
        QCOMPARE(newQueries(), asked);

        // The page's column is text, after the host name, as in the window.
        const auto html = report({ family, "--asn", "--cycles", "1", "--format", "html", target });
        QVERIFY2(html.exitCode == 0, html.err.constData());
        QVERIFY2(html.out.contains("<th scope=\"col\">Host Name</th><th scope=\"col\">AS Number</th>"),
            html.out.constData());
        QVERIFY2(
            html.out.contains("<td>r.lab.test</td><td>AS" + QByteArray::number(asn) + "</td>"), html.out.constData());
        QVERIFY2(html.out.contains("<td>target.lab.test</td><td>AS?\?\?</td>"), html.out.constData());
        QCOMPARE(newQueries(), asked);
    }

    void nothingAskedWithoutTheOption()
    {
        for (const char *format : { "json", "csv", "text" }) {
            const auto result = report({ "--cycles", "2", "--format", format, TARGET });
            QVERIFY2(result.exitCode == 0, result.err.constData());
            if (QByteArray(format) == "json") {
                const QJsonArray hops = QJsonDocument::fromJson(result.out).array();
                QCOMPARE(hops.size(), 2);
                for (const QJsonValue &hop : hops) {
                    QVERIFY(hop.toObject().contains("asn") && hop["asn"].isNull());
                    QVERIFY(hop["prefix"].isNull());
                }
            } else if (QByteArray(format) == "csv") {
                const QList<QByteArray> rows = result.out.trimmed().split('\n');
                QVERIFY(rows[0].endsWith(",asn,prefix"));
                // Both trailing columns are empty, hence a row ending in two commas.
                QVERIFY2(rows[1].endsWith(",,"), rows[1].constData());
            } else {
                QVERIFY(!result.out.contains("AS"));
            }
        }
        // Checked once after the loop, so it covers the runs of all three formats.
        QCOMPARE(newQueries(), (QMap<QString, int>()));
    }

    // The exporter puts the AS number on the hop's info series only, asked once however many cycles.
    void exporterLabelsTheInfoSeries()
    {
        QProcess exporter;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "HOPWARDEN_ICMP_MODULE" })
            environment.remove(name);
        exporter.setProcessEnvironment(environment);
        exporter.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Both ip netns exec and the shell's exec replace their process, so the pid QProcess holds
        // is that of the program itself and terminate() reaches it.
        exporter.start("ip",
            { "netns", "exec", m_host, "sh", "-c",
                QStringLiteral("cd '%1' && exec '%2/hopwarden' --metrics 127.0.0.1:9465 --interval 0.2 --asn %3")
                    .arg(m_dir.path(), qEnvironmentVariable("HOPWARDEN_BIN_DIR"), TARGET) });
        QVERIFY(exporter.waitForStarted());
        // Runs on every way out from here, including the early return of a failed check, so the
        // exporter does not outlive the case or keep its port.
        const auto stop = qScopeGuard([&] {
            exporter.terminate();
            if (!exporter.waitForFinished(5000))
                exporter.kill();
            exporter.waitForFinished();
        });
        // Runs inside the host namespace because the exporter listens on that namespace's
        // loopback. With -f curl prints no page on an HTTP error, and while nothing listens the
        // output is empty, so the polling below simply tries again.
        const auto scrape = [this] {
            return m_lab->exec(m_host, { "curl", "-sf", "--max-time", "5", "http://127.0.0.1:9465/metrics" }, 10000)
                .out;
        };
        QByteArray text;
        const QByteArray routerInfo = QByteArray("hopwarden_hop_info{target=\"") + TARGET + "\",hop=\"1\",address=\""
            + ROUTER + "\",name=\"r.lab.test\",asn=\"64500\"} 1";
        // Each attempt stores its page in text, which serves both as the failure message and as
        // the page for the checks that follow.
        QTRY_VERIFY2_WITH_TIMEOUT((text = scrape()).contains(routerInfo), text.constData(), 20000);
        // The target has no record: no label. Counters carry none either.
        QVERIFY2(text.contains(QByteArray("address=\"") + TARGET + "\",name=\"target.lab.test\"} 1"), text.constData());
        for (const QByteArray &line : text.split('\n'))
            if (line.startsWith("hopwarden_hop_sent_total") || line.startsWith("hopwarden_hop_rtt_seconds"))
                QVERIFY2(!line.contains("asn="), line.constData());
        const QRegularExpression sent(
            QStringLiteral(R"(hopwarden_hop_sent_total\{target="%1",hop="2"\} (\d+))").arg(TARGET));
        // Waits until the target has been probed more than five times, so that the single query
        // per address expected below is proven across several cycles.
        QTRY_VERIFY_WITH_TIMEOUT(sent.match(QString::fromUtf8(scrape())).captured(1).toInt() > 5, 20000);
        const QMap<QString, int> asked { { QStringLiteral("TXT ") + ROUTER_NAME, 1 },
            { QStringLiteral("TXT ") + TARGET_NAME, 1 } };
        QCOMPARE(newQueries(), asked);
    }
};

// QCoreApplication is enough, since the program under test runs as a separate process and the test
// shows no window.
NETLAB_TEST_MAIN(QCoreApplication, TestAsnLab)
#include "tst_asn_lab.moc"
