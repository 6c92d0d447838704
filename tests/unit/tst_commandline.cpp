// The program as started from a shell: what each command line does before any trace, and what report
// and metrics modes load into their processes.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QString programPath()
{
    return qEnvironmentVariable("HOPWARDEN_BIN_DIR") + "/hopwarden";
}

QString mapsOf(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) ? QString::fromLatin1(maps.readAll()) : QString();
}

// A socket listening on a loopback port that the system chose; -1 on failure.
int listenOnLoopback(quint16 &port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(fd, 1) != 0
        || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

const char *const guiLibraries[] = { "libQt6Gui", "libQt6Widgets", "libxcb", "libEGL", "libfontconfig" };

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_busySocket = -1;
    quint16 m_busyPort = 0;

    // Waits until the program has loaded its ICMP module, i.e. it runs a trace; its maps then.
    QString mapsWhileTracing(QProcess &program)
    {
        QString maps;
        const bool tracing = QTest::qWaitFor(
            [&] {
                maps = mapsOf(program.processId());
                return maps.contains("hopwarden-simnet.so");
            },
            10000);
        program.kill();
        program.waitForFinished();
        return tracing ? maps : QString();
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
            environment.remove(name);
        environment.insert("HOPWARDEN_ICMP_MODULE", qEnvironmentVariable("HOPWARDEN_BIN_DIR") + "/hopwarden-simnet.so");
        environment.insert("HOPWARDEN_SIMNET_SCENARIO", m_dir.filePath("route.txt"));
        return environment;
    }

    void start(QProcess &process, const QStringList &arguments) const
    {
        process.setProcessEnvironment(environment());
        process.setWorkingDirectory(m_dir.path());
        process.start(programPath(), arguments);
        QVERIFY(process.waitForStarted());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QFile route(m_dir.filePath("route.txt"));
        QVERIFY(route.open(QIODevice::WriteOnly));
        route.write("hop 10.0.0.1\nhop 127.0.0.1\n");
        route.close();
        m_busySocket = listenOnLoopback(m_busyPort);
        QVERIFY(m_busySocket >= 0);
    }
    void cleanupTestCase()
    {
        if (m_busySocket >= 0)
            close(m_busySocket);
    }

    // Report mode runs on Qt Core alone: while it monitors, no GUI library is mapped into its process.
    void reportLoadsNoGuiLibrary()
    {
        QProcess report;
        start(report, { "--report", "--cycles", "1000000", "127.0.0.1" });
        const QString maps = mapsWhileTracing(report);
        QVERIFY(maps.contains("libQt6Core"));
        for (const char *library : guiLibraries)
            QVERIFY2(!maps.contains(library), library);
    }

    // So does the metrics exporter, with its HTTP server listening and two traces running.
    void metricsLoadsNoGuiLibrary()
    {
        quint16 port = 0;
        const int fd = listenOnLoopback(port);
        QVERIFY(fd >= 0);
        close(fd);
        QProcess metrics;
        start(metrics, { "--metrics", QStringLiteral("127.0.0.1:%1").arg(port), "127.0.0.1", "10.0.0.1" });
        const QString maps = mapsWhileTracing(metrics);
        QVERIFY(maps.contains("libprometheus-cpp-pull"));
        for (const char *library : guiLibraries)
            QVERIFY2(!maps.contains(library), library);
    }

    void commandLines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("errorText");
        QTest::newRow("window without a display") << QStringList { "127.0.0.1" } << 1 << "--report";
        QTest::newRow("no target, no display") << QStringList {} << 1 << "--report";
        QTest::newRow("an option the window does not know") << QStringList { "--colour", "127.0.0.1" } << 2 << "--help";
        QTest::newRow("a single dash word") << QStringList { "-x" } << 2 << "--help";
        QTest::newRow("report without a target") << QStringList { "--report" } << 2 << "--report needs a target";
        QTest::newRow("report with a bad format")
            << QStringList { "--report", "--format", "xml", "a" } << 2 << "--format";
        QTest::newRow("metrics without a target")
            << QStringList { "--metrics", "127.0.0.1:9450" } << 2 << "--metrics needs at least one target";
        QTest::newRow("metrics without an address") << QStringList { "--metrics" } << 2 << "ADDRESS:PORT";
        QTest::newRow("metrics with a target twice")
            << QStringList { "--metrics", "127.0.0.1:9450", "a", "a" } << 2 << "each target once";
        QTest::newRow("metrics address without a port")
            << QStringList { "--metrics", "127.0.0.1", "a" } << 2 << "ADDRESS:PORT";
        QTest::newRow("metrics with a host name")
            << QStringList { "--metrics", "localhost:9450", "a" } << 2 << "'localhost' is not an IP address";
        QTest::newRow("metrics on port 0") << QStringList { "--metrics", "127.0.0.1:0", "a" } << 2 << "from 1 to 65535";
        QTest::newRow("metrics on port 65536")
            << QStringList { "--metrics", "127.0.0.1:65536", "a" } << 2 << "from 1 to 65535";
        QTest::newRow("metrics IPv6 without brackets") << QStringList { "--metrics", "::1:9450", "a" } << 2 << "[::1]";
        QTest::newRow("metrics on IPv6") << QStringList { "--metrics", "[::1]:9450", "a" } << 2
                                         << "IPv4 addresses only";
        QTest::newRow("metrics with a bad interval") << QStringList { "--metrics", "127.0.0.1:9450", "--interval", "-1",
            "a" } << 2 << "--interval takes seconds";
        QTest::newRow("metrics with an interval of no number") << QStringList { "--metrics", "127.0.0.1:9450",
            "--interval", "1s", "a" } << 2 << "--interval takes seconds";
        QTest::newRow("metrics with a fractional rediscovery")
            << QStringList { "--metrics", "127.0.0.1:9450", "--rediscover", "1.5", "a" } << 2 << "--rediscover takes";
        QTest::newRow("metrics with a missing settings file")
            << QStringList { "--metrics", "127.0.0.1:9450", "--config", "/nonexistent/hopwarden.ini", "a" } << 2
            << "cannot read /nonexistent/hopwarden.ini";
        QTest::newRow("metrics with --config last")
            << QStringList { "--metrics", "127.0.0.1:9450", "a", "--config" } << 2 << "--config needs a value";
        QTest::newRow("metrics on a port in use")
            << QStringList { "--metrics", QStringLiteral("127.0.0.1:%1").arg(m_busyPort), "a" } << 2
            << QStringLiteral("cannot listen on 127.0.0.1:%1").arg(m_busyPort);
        QTest::newRow("metrics on an address of no interface")
            << QStringList { "--metrics", "192.0.2.7:9450", "a" } << 2 << "cannot listen on 192.0.2.7:9450";
    }
    void commandLines()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, errorText);
        QProcess program;
        start(program, arguments);
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), exitCode);
        const QString error = QString::fromUtf8(program.readAllStandardError());
        QVERIFY2(error.contains(errorText), qPrintable(error));
        // One clear line, not the platform plugin's advice.
        QVERIFY2(!error.contains("platform plugin"), qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
