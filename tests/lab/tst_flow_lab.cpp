// UDP and TCP probes over real networks of the test's own, run as an unprivileged user who may open
// no ICMP socket: a server that drops echo, listens on TCP 443 and has no UDP service, behind a router
// that never reports an expired TTL, traced over both families and compared with traceroute; and a
// router that spreads flows over two equal-cost paths by their ports, where nftables counters on the
// two paths show that every probe of one trace took the same one.
#include "netlab.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace {

constexpr int ROUTERS = 2; // r2 is the silent one
constexpr int SERVICE_PORT = 443;
constexpr int UDP_PORT = 33434;

// The ECMP network: host - r1 = (pa | pb) = r2 - target, r1 choosing pa or pb by addresses and ports.
const char HOST_ADDRESS[] = "10.1.1.1";
const char ECMP_TARGET[] = "10.1.6.2";

struct Row
{
    QString address; // "" for a hop that never answered
    int received = 0;
};

} // namespace

class TestFlowLab : public QObject
{
    Q_OBJECT

    std::unique_ptr<netlab::Lab> m_lab;
    netlab::Lab::Chain m_chain;
    QTemporaryDir m_dir;
    int m_listener = -1;
    QString m_ecmpHost, m_r1, m_pathA, m_pathB;
    QHash<QString, int> m_counted;

    netlab::Lab::Result report(const QString &ns, const QStringList &arguments)
    {
        QString command = QStringLiteral("cd '%1' && exec '%2/hopwarden' --report --format json")
                              .arg(m_dir.filePath("settings"), m_dir.filePath("bin"));
        for (const QString &argument : arguments)
            command += " '" + argument + "'";
        return m_lab->exec(ns, { "sh", "-c", command }, 60000, QStringLiteral("nobody"),
            { "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "HOPWARDEN_ICMP_MODULE=" });
    }

    static QList<Row> rows(const QByteArray &json)
    {
        QList<Row> result;
        for (const QJsonValue &hop : QJsonDocument::fromJson(json).array())
            result << Row { hop.toObject()["address"].toString(), hop.toObject()["received"].toInt() };
        return result;
    }

    // The hops traceroute lists, "" for a star.
    QStringList traceroute(const QStringList &method, const QString &target)
    {
        QStringList argv = QStringList { "traceroute", "-n", "-q", "1", "-w", "1", "-m", "6" } + method;
        argv << target;
        const auto peer = m_lab->exec(m_chain.host, argv);
        if (peer.exitCode != 0)
            qWarning("%s", peer.err.constData());
        QStringList hops;
        static const QRegularExpression hopLine(QStringLiteral("^\\s*\\d+\\s+(\\S+)"));
        for (const QByteArray &line : peer.out.split('\n')) {
            const QRegularExpressionMatch match = hopLine.match(QString::fromLatin1(line));
            if (match.hasMatch())
                hops << (match.captured(1) == "*" ? QString() : match.captured(1));
        }
        return hops;
    }

    // Probes from the host (UDP datagrams, TCP SYNs) that entered a path's router since the last look.
    int takeCount(const QString &ns)
    {
        const auto listed = m_lab->exec(ns, { "nft", "list", "table", "ip", "hwcount" });
        static const QRegularExpression packets(QStringLiteral("packets (\\d+)"));
        int count = 0;
        for (const QRegularExpressionMatch &match : packets.globalMatch(QString::fromLatin1(listed.out)))
            count += match.captured(1).toInt();
        // The rules' own counters cannot be reset: what was seen before is taken off.
        const int earlier = m_counted.value(ns);
        m_counted[ns] = count;
        return listed.exitCode == 0 ? count - earlier : -1;
    }

    void buildEcmpNetwork()
    {
        m_ecmpHost = m_lab->addHost("eh");
        m_r1 = m_lab->addHost("er1");
        m_pathA = m_lab->addHost("epa");
        m_pathB = m_lab->addHost("epb");
        const QString r2 = m_lab->addHost("er2");
        const QString target = m_lab->addHost("et");
        // Through a veth pair a packet keeps the flow hash its sender's socket gave it, and r1 would
        // choose by that hash, which Linux draws anew for every TCP socket; a real link carries no such
        // thing. The switched link in between makes r1 hash the headers, as any router does.
        m_lab->connectDelayed(m_ecmpHost, "10.1.1.1/24", m_r1, "10.1.1.2/24", 1);
        m_lab->connect(m_r1, "10.1.2.1/24", m_pathA, "10.1.2.2/24");
        m_lab->connect(m_r1, "10.1.3.1/24", m_pathB, "10.1.3.2/24");
        m_lab->connect(m_pathA, "10.1.4.1/24", r2, "10.1.4.2/24");
        m_lab->connect(m_pathB, "10.1.5.1/24", r2, "10.1.5.2/24");
        m_lab->connect(r2, "10.1.6.1/24", target, "10.1.6.2/24");
        for (const QString &router : { m_r1, m_pathA, m_pathB, r2 })
            QVERIFY(m_lab->setSysctl(router, "net.ipv4.ip_forward", "1"));
        // Equal-cost paths chosen by the hash of addresses, protocol and ports.
        QVERIFY(m_lab->setSysctl(m_r1, "net.ipv4.fib_multipath_hash_policy", "1"));
        QVERIFY(m_lab->sh(m_ecmpHost, "ip route add default via 10.1.1.2"));
        QVERIFY(m_lab->sh(m_r1, "ip route add 10.1.6.0/24 nexthop via 10.1.2.2 nexthop via 10.1.3.2"));
        QVERIFY(m_lab->sh(m_r1, "ip route add 10.1.4.0/24 via 10.1.2.2 && ip route add 10.1.5.0/24 via 10.1.3.2"));
        QVERIFY(m_lab->sh(m_pathA, "ip route add default via 10.1.2.1 && ip route add 10.1.6.0/24 via 10.1.4.2"));
        QVERIFY(m_lab->sh(m_pathB, "ip route add default via 10.1.3.1 && ip route add 10.1.6.0/24 via 10.1.5.2"));
        QVERIFY(m_lab->sh(r2, "ip route add default via 10.1.4.1"));
        QVERIFY(m_lab->sh(target, "ip route add default via 10.1.6.1"));
        for (const QString &path : { m_pathA, m_pathB })
            QVERIFY(m_lab->sh(path,
                QStringLiteral(
                    "nft 'add table ip hwcount { chain pre { type filter hook prerouting priority -300; "
                    "ip saddr %1 udp dport %2-%3 counter; ip saddr %1 tcp flags & (syn | ack) == syn counter; }; }'")
                    .arg(HOST_ADDRESS)
                    .arg(UDP_PORT)
                    .arg(UDP_PORT + 100)));
        QVERIFY(m_lab->sh(m_ecmpHost, QStringLiteral("ping -c 1 -W 2 %1 >/dev/null").arg(ECMP_TARGET)));
    }

private slots:
    void initTestCase()
    {
        QString why;
        if (!netlab::available(&why))
            QSKIP(qPrintable(why));
        QVERIFY(m_dir.isValid());
        QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFile::ExeOther | QFile::ReadOther);
        // nobody runs a copy of the program: the build folder may be one that nobody cannot enter.
        QVERIFY(QDir().mkpath(m_dir.filePath("bin")));
        for (const char *file : { "hopwarden", "hopwarden-icmp.so" }) {
            const QString copy = m_dir.filePath(QStringLiteral("bin/") + file);
            QVERIFY(QFile::copy(qEnvironmentVariable("HOPWARDEN_BIN_DIR") + '/' + file, copy));
            QVERIFY(QFile::setPermissions(copy,
                QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                    | QFile::ReadOther | QFile::ExeOther));
        }
        QVERIFY(QDir().mkpath(m_dir.filePath("settings")));
        QFile ini(m_dir.filePath("settings/hopwarden.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[Setup]\r\nPingTimeout=500\r\nRetries=1\r\nPingDelay=0\r\nTraceDelay=0\r\n");
        ini.close();
        QFile::setPermissions(m_dir.filePath("settings"),
            QFile::permissions(m_dir.filePath("settings")) | QFile::ExeOther | QFile::ReadOther | QFile::WriteOther);

        m_lab = std::make_unique<netlab::Lab>("flow");
        m_chain = m_lab->chain(ROUTERS);
        m_lab->addIPv6(m_chain);
        // Nobody may open an ICMP socket in the host's namespace: the kernel's default range admits no
        // group, and nobody has no CAP_NET_RAW.
        QVERIFY(m_lab->setPingGroupRange(m_chain.host, 1, 0));
        QVERIFY(m_lab->silenceRouter(m_chain.routers[1]));
        QVERIFY(m_lab->silenceRouter6(m_chain.routers[1]));
        QVERIFY(m_lab->sh(m_chain.target,
            "nft 'add table inet hwguard { chain input { type filter hook input priority 0; "
            "icmp type echo-request drop; icmpv6 type echo-request drop; }; }'"));
        // One socket of both families listens on the service port.
        m_listener = m_lab->openSocket(m_chain.target, AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(m_listener >= 0);
        const int off = 0;
        const int on = 1;
        setsockopt(m_listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in6 any {};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(SERVICE_PORT);
        QVERIFY(bind(m_listener, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0);
        QVERIFY(listen(m_listener, 4096) == 0);

        buildEcmpNetwork();
    }
    void cleanupTestCase()
    {
        if (m_listener >= 0)
            close(m_listener);
        m_lab.reset();
    }

    // The guarded server: echo gets no answer, UDP and TCP reach it at its real distance, with the same
    // hops as traceroute's (the silent router a gap), both families, as nobody.
    void guardedServer_data()
    {
        QTest::addColumn<bool>("ipv6");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("method");

        for (const bool ipv6 : { false, true }) {
            const char *family = ipv6 ? "IPv6" : "IPv4";
            QTest::addRow("%s TCP 443", family)
                << ipv6 << QStringList { "--probe", "tcp", "--port", "443" } << QStringList { "-T", "-p", "443" };
            QTest::addRow("%s UDP", family)
                << ipv6 << QStringList { "--probe", "udp" } << QStringList { "-U", "-p", QString::number(UDP_PORT) };
        }
    }
    void guardedServer()
    {
        QFETCH(bool, ipv6);
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, method);
        const QString target = ipv6 ? m_chain.targetAddress6 : m_chain.targetAddress;
        const QStringList peer = traceroute(QStringList { ipv6 ? "-6" : "-4" } + method, target);
        QCOMPARE(
            peer, QStringList({ ipv6 ? m_chain.routerAddresses6[0] : m_chain.routerAddresses[0], QString(), target }));

        const auto result = report(m_chain.host, arguments + QStringList { "--cycles", "3", target });
        QVERIFY2(result.exitCode == 0, result.err.constData());
        const QList<Row> found = rows(result.out);
        QStringList addresses;
        for (const Row &row : found)
            addresses << row.address;
        QCOMPARE(addresses, peer);
        // Discovery's probe and three monitoring cycles, every one answered.
        QCOMPARE(found.last().received, 4);
        const QJsonObject last = QJsonDocument::fromJson(result.out).array().last().toObject();
        QCOMPARE(last["probe"].toString(), arguments[1]);
        QCOMPARE(last["port"].toInt(), arguments.size() > 2 ? SERVICE_PORT : UDP_PORT);
    }

    // Echo to the same server: nobody may not even send it, which the program says as it does for any
    // trace by echo.
    void echoNeedsAnIcmpSocket()
    {
        const auto result = report(m_chain.host, { "--cycles", "1", m_chain.targetAddress });
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains("may not send ICMP echo requests"), result.err.constData());
    }

    // One flow per trace: r1 sends all of a trace's probes over one path; traceroute's, whose ports
    // change from probe to probe, take both.
    void oneFlowOnePath_data()
    {
        QTest::addColumn<QString>("probe");
        QTest::newRow("UDP") << "udp";
        QTest::newRow("TCP") << "tcp";
    }
    void oneFlowOnePath()
    {
        QFETCH(QString, probe);
        takeCount(m_pathA);
        takeCount(m_pathB);
        const auto result = report(m_ecmpHost, { "--probe", probe, "--cycles", "5", ECMP_TARGET });
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QCOMPARE(rows(result.out).size(), 4);
        const int viaA = takeCount(m_pathA);
        const int viaB = takeCount(m_pathB);
        // Every probe with a TTL above 1 passes one of the paths: three rows, six probes each.
        QCOMPARE(viaA + viaB, 3 * 6);
        QVERIFY2(viaA == 0 || viaB == 0, qPrintable(QStringLiteral("path A %1, path B %2").arg(viaA).arg(viaB)));

        const auto classic
            = m_lab->exec(m_ecmpHost, { "traceroute", "-n", "-q", "3", "-w", "1", "-m", "5", ECMP_TARGET });
        QVERIFY2(classic.exitCode == 0, classic.err.constData());
        const int classicA = takeCount(m_pathA);
        const int classicB = takeCount(m_pathB);
        QVERIFY2(classicA > 0 && classicB > 0,
            qPrintable(QStringLiteral("traceroute: path A %1, path B %2").arg(classicA).arg(classicB)));
    }
};

NETLAB_TEST_MAIN(QCoreApplication, TestFlowLab)
#include "tst_flow_lab.moc"
