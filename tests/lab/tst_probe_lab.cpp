// The probe program as a package installs it: a copy with CAP_NET_RAW, run as nobody in a namespace of
// the test's own whose ping_group_range ("1 0") admits no group, talked to over its socket pair.
#include "netlab.h"
#include "platform/icmp/probeprotocol.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>

Q_DECLARE_METATYPE(probe::Request)

namespace {

constexpr int RUN_TIMEOUT_MS = 60000;

QString tool(const QString &name)
{
    return QStandardPaths::findExecutable(name, { "/usr/sbin", "/usr/bin", "/sbin", "/bin" });
}

probe::Request echoTo(const char *address, uint8_t ttl = 64)
{
    probe::Request request;
    request.ttl = ttl;
    request.timeoutMs = 1000;
    request.payloadSize = 56;
    request.id = 9;
    if (std::strchr(address, ':')) {
        request.family = probe::FAMILY_IPV6;
        inet_pton(AF_INET6, address, request.destination);
    } else {
        inet_pton(AF_INET, address, request.destination);
    }
    return request;
}

// The program started in ns as nobody with the environment given, its socket pair ours.
struct Program
{
    pid_t pid = -1;
    int fd = -1;
    probe::Ready ready;

    bool start(const QString &ns, const QString &program, const QStringList &environment)
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return false;
        // The variables are set by env(1), last before the program, so that the tools on the way
        // (ip, setpriv) never load what they name.
        QList<QByteArray> arguments = { tool("ip").toUtf8(), "netns", "exec", ns.toUtf8(), tool("setpriv").toUtf8(),
            "--reuid=nobody", "--regid=nogroup", "--clear-groups", tool("env").toUtf8(), "-i" };
        for (const QString &variable : environment)
            arguments << variable.toUtf8();
        arguments << QFile::encodeName(program);
        std::vector<char *> argv, envp;
        for (const QByteArray &argument : arguments)
            argv.push_back(const_cast<char *>(argument.constData()));
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(pair[1]);
        fd = pair[0];
        if (spawned != 0)
            return false;
        timeval wait { 30, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        return recv(fd, &ready, sizeof ready, 0) == ssize_t(sizeof ready) && ready.magic == probe::READY_MAGIC;
    }
    bool ask(const QByteArray &message, probe::Outcome &outcome) const
    {
        return send(fd, message.constData(), size_t(message.size()), MSG_NOSIGNAL) == ssize_t(message.size())
            && recv(fd, &outcome, sizeof outcome, 0) == ssize_t(sizeof outcome);
    }
    // One line of /proc/PID/status ("CapEff"), its value.
    QString status(const QString &field) const
    {
        QFile file(QStringLiteral("/proc/%1/status").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QRegularExpressionMatch match
            = QRegularExpression("^" + field + ":\\s*(.*)$", QRegularExpression::MultilineOption)
                  .match(QString::fromLatin1(file.readAll()));
        return match.hasMatch() ? match.captured(1).trimmed() : QString();
    }
    ~Program()
    {
        if (fd >= 0)
            close(fd);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

QByteArray bytesOf(const probe::Request &request)
{
    return QByteArray(reinterpret_cast<const char *>(&request), sizeof request);
}

} // namespace

class TestProbeLab : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<netlab::Lab> m_lab;
    QString m_ns;
    QString m_withCapability;
    QString m_without;

    // A copy of the program in a folder nobody may enter and read.
    QString copy(const QString &name)
    {
        const QString folder = m_dir.filePath(name);
        if (!QDir().mkpath(folder) || chmod(QFile::encodeName(folder).constData(), 0755) != 0)
            return {};
        const QString program = folder + "/hopwarden-probe";
        if (!QFile::copy(PROBE_PROGRAM, program) || chmod(QFile::encodeName(program).constData(), 0755) != 0)
            return {};
        return program;
    }

    // ICMP and ICMPv6 packets that left the namespace's stack since the counter was made.
    qint64 sentPackets()
    {
        const netlab::Lab::Result run = m_lab->exec(m_ns, { "nft", "list", "chain", "inet", "hwprobe", "out" });
        const QRegularExpressionMatch match
            = QRegularExpression("counter packets (\\d+)").match(QString::fromLatin1(run.out));
        return match.hasMatch() ? match.captured(1).toLongLong() : -1;
    }

private slots:
    void initTestCase()
    {
        QString reason;
        if (!netlab::available(&reason))
            QSKIP(qPrintable(reason));
        for (const char *name : { "setcap", "setpriv", "nft" })
            if (tool(name).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(name)));
        QVERIFY(m_dir.isValid());
        chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
        m_lab = std::make_unique<netlab::Lab>("probe");
        m_ns = m_lab->addHost("host");
        QVERIFY(m_lab->sh(m_ns, "ip -6 addr add ::1/128 dev lo 2>/dev/null; true"));
        QVERIFY(m_lab->sh(m_ns,
            "nft add table inet hwprobe && nft add chain inet hwprobe out '{ type filter hook output priority 0; }'"
            " && nft add rule inet hwprobe out meta l4proto '{ icmp, ipv6-icmp }' counter"));
        m_withCapability = copy("cap");
        m_without = copy("plain");
        QVERIFY(!m_withCapability.isEmpty() && !m_without.isEmpty());
        struct statvfs fileSystem;
        if (statvfs(QFile::encodeName(m_withCapability).constData(), &fileSystem) == 0
            && (fileSystem.f_flag & ST_NOSUID))
            QSKIP("the temporary folder is mounted nosuid, where file capabilities do nothing");
        QProcess setcap;
        setcap.start(tool("setcap"), { "cap_net_raw+ep", m_withCapability });
        QVERIFY(setcap.waitForFinished(RUN_TIMEOUT_MS));
        QVERIFY2(setcap.exitCode() == 0, setcap.readAllStandardError().constData());
    }

    // With its sockets open it holds nothing: no capability in any set, nobody's ids, no new privileges.
    // Without the capability the namespace gives it no socket at all.
    void holdsNoCapabilityOnceItsSocketsAreOpen()
    {
        Program program;
        QVERIFY(program.start(m_ns, m_withCapability, {}));
        QVERIFY(program.ready.ipv4 && program.ready.ipv6);
        for (const char *field : { "CapInh", "CapPrm", "CapEff", "CapAmb" })
            QCOMPARE(program.status(field), QStringLiteral("0000000000000000"));
        QCOMPARE(program.status("NoNewPrivs"), QStringLiteral("1"));
        const QStringList uids = program.status("Uid").split(QRegularExpression("\\s+"));
        QCOMPARE(uids.size(), 4);
        QCOMPARE(uids.count(uids.first()), 4);
        QVERIFY(uids.first() != "0");

        Program without;
        QVERIFY(without.start(m_ns, m_without, {}));
        QVERIFY(!without.ready.ipv4 && !without.ready.ipv6);
    }

    // The loader's variables reach the copy without the capability (the mark shows it loaded), never
    // the one with it, which serves as before.
    void ignoresItsEnvironment_data()
    {
        QTest::addColumn<bool>("capability");
        QTest::newRow("with CAP_NET_RAW") << true;
        QTest::newRow("without") << false;
    }
    void ignoresItsEnvironment()
    {
        QFETCH(bool, capability);
        const QString folder = m_dir.filePath(capability ? "mark-cap" : "mark-plain");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(chmod(QFile::encodeName(folder).constData(), 0777) == 0);
        const QString mark = folder + "/loaded";
        // A copy of the mark library beside it: nobody may not reach the build tree's, which may sit in a
        // private folder.
        const QString library = folder + "/loadmark.so";
        QVERIFY(QFile::copy(LOADMARK_PATH, library));
        QVERIFY(chmod(QFile::encodeName(library).constData(), 0755) == 0);
        Program program;
        QVERIFY(program.start(m_ns, capability ? m_withCapability : m_without,
            { "LD_PRELOAD=" + library, "HOPWARDEN_LOAD_MARK=" + mark, "ASAN_OPTIONS=verify_asan_link_order=0",
                "LD_LIBRARY_PATH=" + folder, "MALLOC_CHECK_=3" }));
        QCOMPARE(QFile::exists(mark), !capability);
        if (capability) {
            probe::Outcome outcome;
            QVERIFY(program.ask(bytesOf(echoTo("127.0.0.1")), outcome));
            QCOMPARE(outcome.status, uint32_t(IP_SUCCESS));
        }
    }

    // Each request of the table gets its status and sends nothing; a good one after them is sent,
    // which shows the counter counts.
    void refusesBadRequestsUnsent_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<uint32_t>("status");
        probe::Request udp = echoTo("127.0.0.1");
        udp.protocol = 17;
        probe::Request large = echoTo("127.0.0.1");
        large.payloadSize = probe::MAX_PAYLOAD_SIZE_IPV4 + 1;
        probe::Request large6 = echoTo("::1");
        large6.payloadSize = probe::MAX_PAYLOAD_SIZE_IPV6 + 1;
        probe::Request slow = echoTo("127.0.0.1");
        slow.timeoutMs = probe::MAX_TIMEOUT_MS + 1;
        QTest::newRow("UDP") << bytesOf(udp) << uint32_t(IP_BAD_REQ);
        QTest::newRow("IPv4 data too long") << bytesOf(large) << uint32_t(IP_PACKET_TOO_BIG);
        QTest::newRow("IPv6 data too long") << bytesOf(large6) << uint32_t(IP_PACKET_TOO_BIG);
        QTest::newRow("time-out too long") << bytesOf(slow) << uint32_t(IP_BAD_REQ);
        QTest::newRow("TTL 0") << bytesOf(echoTo("127.0.0.1", 0)) << uint32_t(IP_BAD_OPTION);
        QTest::newRow("short") << bytesOf(echoTo("127.0.0.1")).chopped(4) << uint32_t(IP_BAD_REQ);
        for (const char *address : { "0.0.0.0", "224.0.0.1", "239.255.255.255", "255.255.255.255", "::", "ff02::1" })
            QTest::addRow("to %s", address) << bytesOf(echoTo(address)) << uint32_t(IP_BAD_DESTINATION);
    }
    void refusesBadRequestsUnsent()
    {
        QFETCH(QByteArray, message);
        QFETCH(uint32_t, status);
        Program program;
        QVERIFY(program.start(m_ns, m_withCapability, {}));
        const qint64 before = sentPackets();
        QVERIFY(before >= 0);
        probe::Outcome outcome;
        QVERIFY(program.ask(message, outcome));
        QCOMPARE(outcome.status, status);
        QCOMPARE(sentPackets(), before);
        QVERIFY(program.ask(bytesOf(echoTo("127.0.0.1")), outcome));
        QCOMPARE(outcome.status, uint32_t(IP_SUCCESS));
        QVERIFY(sentPackets() > before);
    }

    void cleanupTestCase() { m_lab.reset(); }
};

NETLAB_TEST_MAIN(QCoreApplication, TestProbeLab)
#include "tst_probe_lab.moc"
