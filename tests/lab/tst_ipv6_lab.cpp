// IPv6 as a user meets it: the real program over real ICMPv6 across a dual-stack network of the test's
// own namespaces, host - r1 - r2 (never reports an expired hop limit) =delayed= r3 - target, compared
// with traceroute on the same path; names with an AAAA record only or with both kinds of address; an
// unreachable prefix; the exporter watching an IPv6 target.
#include "netlab.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

namespace {

constexpr int ROUTERS = 3;
constexpr int DELAYED_LINK = 3; // between r2 and r3
constexpr int DELAY_MS = 15;
constexpr int EXPORTER_PORT = 9486;

} // namespace

class TestIpv6Lab : public netlab::ChainTest
{
    Q_OBJECT

    // Writes a settings file into a folder of its own; returns the folder.
    QString settingsFolder(const QString &name, const QByteArray &setup)
    {
        const QString folder = m_dir.filePath(name);
        netlab::writeSettings(folder, "[Setup]\r\nPingTimeout=500\r\nRetries=1\r\n" + setup);
        return folder;
    }

    // Report mode in the host namespace, as an unprivileged user (datagram ICMPv6 sockets) unless asRoot
    // (raw ones).
    netlab::Lab::Result report(
        const QStringList &arguments, const QString &folder = {}, bool asRoot = false, int timeoutMs = 60000)
    {
        return m_lab->report(m_chain.host, folder.isEmpty() ? m_dir.filePath("plain") : folder, m_dir.filePath("bin"),
            arguments, timeoutMs, asRoot ? QString() : QString("nobody"), { "HOPWARDEN_ICMP_MODULE=" });
    }

    // The addresses of a JSON report's rows; "" for a hop that never answered.
    static QStringList reportedAddresses(const QByteArray &json)
    {
        QStringList addresses;
        for (const QJsonValue &hop : QJsonDocument::fromJson(json).array())
            addresses << hop.toObject()["address"].toString();
        return addresses;
    }

private slots:
    void initTestCase()
    {
        NETLAB_SKIP_WITHOUT_LAB();
        QVERIFY(m_dir.isValid());
        // Reports run as nobody, who reads the settings there.
        QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFile::ExeOther | QFile::ReadOther);
        // And run a copy of the program and its module there: the build folder may be one that nobody
        // cannot enter.
        QVERIFY(QDir().mkpath(m_dir.filePath("bin")));
        for (const char *file : { "hopwarden", "hopwarden-icmp.so" }) {
            const QString copy = m_dir.filePath(QStringLiteral("bin/") + file);
            QVERIFY(QFile::copy(qEnvironmentVariable("HOPWARDEN_BIN_DIR") + '/' + file, copy));
            QVERIFY(QFile::setPermissions(copy,
                QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                    | QFile::ReadOther | QFile::ExeOther));
        }
        settingsFolder("plain", {});

        m_lab = std::make_unique<netlab::Lab>("v6");
        m_chain = m_lab->chain(ROUTERS, DELAYED_LINK, DELAY_MS);
        m_lab->addIPv6(m_chain);
        m_lab->nameChain(m_chain, true, "target6.lab.test",
            m_chain.targetAddress.toLatin1() + " dual.lab.test\n" + m_chain.targetAddress6.toLatin1()
                + " dual.lab.test\n");
        QVERIFY(m_lab->setPingGroupRange(m_chain.host, 0, 2147483647));
        QVERIFY(m_lab->silenceRouter6(m_chain.routers[1]));
        // r1 has no way to fd00:99::/64 but says so.
        QVERIFY(m_lab->sh(m_chain.host, "ip -6 route add fd00:99::/64 via " + m_chain.routerAddresses6[0]));
        QVERIFY(m_lab->sh(m_chain.routers[0], "ip -6 route add unreachable fd00:99::/64"));
        QVERIFY(m_lab->sh(m_chain.host, "ping -6 -c 1 -W 2 " + m_chain.targetAddress6 + " >/dev/null"));
    }
    void cleanupTestCase() { stopProcessesAndLab(); }

    // The report lists the hops traceroute finds over ICMPv6 echo on the same path, the silent router
    // as a row without an address, with raw and with datagram sockets alike.
    void sameHopsAsTraceroute_data()
    {
        QTest::addColumn<bool>("asRoot");
        QTest::newRow("datagram sockets") << false;
        QTest::newRow("raw sockets") << true;
    }
    void sameHopsAsTraceroute()
    {
        QFETCH(bool, asRoot);
        const auto peer = m_lab->exec(
            m_chain.host, { "traceroute", "-6", "-I", "-n", "-q", "1", "-w", "1", "-m", "8", m_chain.targetAddress6 });
        QVERIFY2(peer.exitCode == 0, peer.err.constData());
        QStringList expected;
        static const QRegularExpression hopLine(QStringLiteral("^\\s*\\d+\\s+(\\S+)"));
        for (const QByteArray &line : peer.out.split('\n')) {
            const QRegularExpressionMatch match = hopLine.match(QString::fromLatin1(line));
            if (match.hasMatch())
                expected << (match.captured(1) == "*" ? QString() : match.captured(1));
        }
        QCOMPARE(expected,
            QStringList(
                { m_chain.routerAddresses6[0], QString(), m_chain.routerAddresses6[2], m_chain.targetAddress6 }));

        const auto result = report({ "--cycles", "2", "--format", "json", m_chain.targetAddress6 }, {}, asRoot);
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QCOMPARE(reportedAddresses(result.out), expected);
        const QJsonArray hops = QJsonDocument::fromJson(result.out).array();
        QCOMPARE(hops[0].toObject()["name"].toString(), QString("r1.lab.test"));
        QCOMPARE(hops[1].toObject()["name"].toString(), QString("[No response]"));
        QCOMPARE(hops[3].toObject()["name"].toString(), QString("target6.lab.test"));
        // Across the delayed link too, every ping of the cycles was answered.
        QCOMPARE(hops[3].toObject()["sent"].toInt(), 3);
        QCOMPARE(hops[3].toObject()["received"].toInt(), 3);
    }

    // Which family a name is traced over: the one it has, IPv4 of both unless IPv6 is preferred, or the
    // one -4 or -6 asks for.
    void namesOfEitherFamily_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("setup");
        QTest::addColumn<QString>("lastAddress"); // "": the trace fails

        QTest::newRow("AAAA only") << QStringList { "target6.lab.test" } << QByteArray() << "fd00:0:4::2";
        QTest::newRow("AAAA only, in a URL")
            << QStringList { "https://user@target6.lab.test:8443/x" } << QByteArray() << "fd00:0:4::2";
        QTest::newRow("both: IPv4 as ever") << QStringList { "dual.lab.test" } << QByteArray() << "10.0.4.2";
        QTest::newRow("both, Prefer IPv6")
            << QStringList { "dual.lab.test" } << QByteArray("PreferIPv6=1\r\n") << "fd00:0:4::2";
        QTest::newRow("both, -6") << QStringList { "-6", "dual.lab.test" } << QByteArray() << "fd00:0:4::2";
        QTest::newRow("both, Prefer IPv6 but -4")
            << QStringList { "-4", "dual.lab.test" } << QByteArray("PreferIPv6=1\r\n") << "10.0.4.2";
        QTest::newRow("AAAA only, -4") << QStringList { "-4", "target6.lab.test" } << QByteArray() << "";
    }
    void namesOfEitherFamily()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, setup);
        QFETCH(QString, lastAddress);
        const QString folder = settingsFolder(QString(QTest::currentDataTag()).replace(' ', '_').remove(','), setup);
        const auto result = report(QStringList { "--cycles", "1", "--format", "csv" } + arguments, folder);
        if (lastAddress.isEmpty()) {
            QCOMPARE(result.exitCode, 1);
            QVERIFY2(result.err.contains("Unable to locate this hostname!"), result.err.constData());
            return;
        }
        QVERIFY2(result.exitCode == 0, result.err.constData());
        const QList<QByteArray> rows = result.out.trimmed().split('\n');
        QCOMPARE(rows.size(), 5);
        QCOMPARE(QString(rows.last().split(',')[1]), lastAddress);
    }

    // An ICMPv6 "no route" from r1 is the status of the IPv4 one; with nothing found before it the
    // report ends there.
    void unreachablePrefix()
    {
        const auto result = report({ "--cycles", "1", "fd00:99::1" }, {}, false, 30000);
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains("Destination net unreachable"), result.err.constData());
    }

    // The exporter monitors an IPv6 target and labels its hops with their IPv6 addresses.
    void exporterServesAnIPv6Target()
    {
        const QProcess *exporter = startIn(m_chain.host,
            netlab::commandInFolder(m_dir.filePath("plain"), qEnvironmentVariable("HOPWARDEN_BIN_DIR") + "/hopwarden",
                { "--metrics", QStringLiteral("127.0.0.1:%1").arg(EXPORTER_PORT), m_chain.targetAddress6 }));
        QVERIFY(exporter->state() == QProcess::Running);

        const QByteArray target = m_chain.targetAddress6.toLatin1();
        QByteArray text;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         text = m_lab
                                    ->exec(m_chain.host,
                                        { "curl", "-sf", "--max-time", "5",
                                            QStringLiteral("http://127.0.0.1:%1/metrics").arg(EXPORTER_PORT) },
                                        10000)
                                    .out;
                         return text.contains("hopwarden_target_up{target=\"" + target + "\"} 1");
                     },
                     30000),
            text.constData());
        QVERIFY2(text.contains("address=\"" + m_chain.routerAddresses6[0].toLatin1() + "\""), text.constData());
        QVERIFY2(text.contains("address=\"" + target + "\",name=\"target6.lab.test\""), text.constData());
    }
};

NETLAB_TEST_MAIN(QCoreApplication, TestIpv6Lab)
#include "tst_ipv6_lab.moc"
