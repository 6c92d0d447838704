// The installed program on a Wayland desktop: build/dev/bin/hopwarden with Qt's Wayland platform on a
// headless weston of the test's own (its socket in a private runtime folder), tracing the simulated
// network. What the window tells the compositor is read from the Wayland protocol log of the client
// library (WAYLAND_DEBUG), which prints every request the program sends and every event it receives.
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace {

constexpr int COMPOSITOR_START_MS = 10000;
constexpr int TRACE_TIMEOUT_MS = 15000;
constexpr int STOP_MS = 3000;
constexpr int POLL_MS = 20;
// Surface commits after the trace began: the window went on painting what the trace shows.
constexpr int PAINTS_DURING_THE_TRACE = 3;

const char PROGRAM_TITLE[] = "Hopwarden 1.01";
const char DESKTOP_ENTRY[] = "hopwarden";
const char TARGET[] = "10.0.0.3";
const char ROUTE[] = "hop 10.0.0.1 rtt=1\nhop 10.0.0.2 rtt=2\nhop 10.0.0.3 rtt=3\n";
// No reverse lookups of the simulated routers (the Host Name column hidden), and a pause between pings
// so that the protocol log stays small.
const char SETTINGS[] = "[Setup]\r\nPingDelay=100\r\n[Columns]\r\nColumn2=0\r\n";

void endProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(STOP_MS)) {
        process.kill();
        process.waitForFinished(STOP_MS);
    }
}

} // namespace

class TestDesktopWayland : public QObject
{
    Q_OBJECT

    // The runtime folder is the compositor's and the program's; QTemporaryDir makes it mode 0700, as
    // a session's XDG_RUNTIME_DIR is.
    std::unique_ptr<QTemporaryDir> m_runtime;
    std::unique_ptr<QTemporaryDir> m_folder;
    QProcess m_compositor;
    QString m_socket;

    QString path(const QString &name) const { return m_folder->filePath(name); }

    bool write(const QString &name, const QByteArray &text) const
    {
        QFile file(path(name));
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    }

    int logLines(const QByteArray &start) const
    {
        QFile file(path(QStringLiteral("requests.log")));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        int count = 0;
        for (const QByteArray &line : file.readAll().split('\n'))
            count += line.startsWith(start);
        return count;
    }

    // Starts weston on the headless back end; empty on success, else why it could not.
    QString startCompositor()
    {
        m_socket = QStringLiteral("hopwarden-test-%1").arg(QCoreApplication::applicationPid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime->path());
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("DISPLAY"));
        m_compositor.setProcessEnvironment(environment);
        m_compositor.setProcessChannelMode(QProcess::MergedChannels);
        m_compositor.start(QStringLiteral("weston"),
            { QStringLiteral("--backend=headless-backend.so"), "--socket=" + m_socket, QStringLiteral("--no-config"),
                QStringLiteral("--idle-time=0") });
        if (!m_compositor.waitForStarted(COMPOSITOR_START_MS))
            return QStringLiteral("cannot run weston: ") + m_compositor.errorString();
        const QString socket = QDir(m_runtime->path()).filePath(m_socket);
        const QDeadlineTimer deadline(COMPOSITOR_START_MS);
        while (!QFileInfo(socket).exists() && m_compositor.state() == QProcess::Running && !deadline.hasExpired())
            m_compositor.waitForFinished(POLL_MS);
        if (!QFileInfo(socket).exists()) {
            endProcess(m_compositor);
            return QStringLiteral("weston made no socket:\n") + QString::fromLocal8Bit(m_compositor.readAll());
        }
        return {};
    }

    // The program on the compositor, tracing TARGET from the working folder folder.
    void startProgram(QProcess &program, const QString &folder, bool protocolLog)
    {
        const QString binDir = qEnvironmentVariable("HOPWARDEN_BIN_DIR");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime->path());
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), m_socket);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        if (protocolLog)
            environment.insert(QStringLiteral("WAYLAND_DEBUG"), QStringLiteral("1"));
        environment.insert(QStringLiteral("HOPWARDEN_ICMP_MODULE"), binDir + "/hopwarden-simnet.so");
        environment.insert(QStringLiteral("HOPWARDEN_SIMNET_SCENARIO"), path(QStringLiteral("route.txt")));
        environment.insert(QStringLiteral("HOPWARDEN_SIMNET_LOG"), path(QStringLiteral("requests.log")));
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(folder);
        program.setStandardOutputFile(QProcess::nullDevice());
        program.setStandardErrorFile(path(QStringLiteral("protocol.log")));
        program.start(binDir + "/hopwarden", { TARGET });
        QVERIFY2(program.waitForStarted(), qPrintable(program.errorString()));
    }

    // A trace run to monitoring in a folder of its own, ended by end; the settings file it leaves.
    QByteArray settingsAfterARun(const QString &folder, const std::function<void(QProcess &)> &end)
    {
        QDir(m_folder->path()).mkpath(folder);
        if (!write(folder + "/hopwarden.ini", SETTINGS))
            return {};
        QProcess program;
        startProgram(program, path(folder), false);
        const int before = logLines(QByteArray(TARGET) + " ttl=32 ");
        [&] {
            QTRY_VERIFY_WITH_TIMEOUT(logLines(QByteArray(TARGET) + " ttl=32 ") >= before + 3, TRACE_TIMEOUT_MS);
            QCOMPARE(program.state(), QProcess::Running);
        }();
        end(program);
        [&] { QVERIFY2(program.waitForFinished(TRACE_TIMEOUT_MS), "the program outlived its display"); }();
        endProcess(program);
        QFile file(path(folder + "/hopwarden.ini"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void init()
    {
        m_runtime = std::make_unique<QTemporaryDir>();
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_runtime->isValid() && m_folder->isValid());
        if (const QString error = startCompositor(); !error.isEmpty())
            QSKIP(qPrintable("skipped, weston cannot start: " + error));
    }

    void cleanup()
    {
        endProcess(m_compositor);
        m_folder.reset();
        m_runtime.reset();
    }

    // The window opens on the compositor under the desktop entry's name as its app id, and a trace of
    // the simulated route runs in it: the compositor is given the trace's title and the window's
    // paintings of it while every hop is pinged.
    void traceOnWayland()
    {
        QVERIFY(write(QStringLiteral("route.txt"), ROUTE));
        QVERIFY(write(QStringLiteral("hopwarden.ini"), SETTINGS));
        QProcess program;
        startProgram(program, m_folder->path(), true);
        if (QTest::currentTestFailed())
            return;

        // Monitoring has reached every hop.
        QTRY_VERIFY_WITH_TIMEOUT(
            logLines(QByteArray(TARGET) + " ttl=32 ") >= 3 || program.state() != QProcess::Running, TRACE_TIMEOUT_MS);
        const QString traceTitle = QStringLiteral("%1 - %2 (%2)").arg(PROGRAM_TITLE, TARGET);
        const auto protocol = [&] {
            QFile file(path(QStringLiteral("protocol.log")));
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        const auto paintsAfterTheTitle = [&] {
            const QString log = protocol();
            const qsizetype title = log.indexOf("set_title(\"" + traceTitle + "\")");
            return title < 0
                ? 0
                : int(log.mid(title).count(QRegularExpression(QStringLiteral("wl_surface@\\d+\\.commit\\(\\)"))));
        };
        QTRY_VERIFY_WITH_TIMEOUT(
            paintsAfterTheTitle() >= PAINTS_DURING_THE_TRACE || program.state() != QProcess::Running, TRACE_TIMEOUT_MS);
        const bool running = program.state() == QProcess::Running;
        endProcess(program);
        const QString log = protocol();
        QVERIFY2(running, qPrintable("the program ended during its trace:\n" + log.right(4000)));
        QVERIFY2(log.contains(QStringLiteral("xdg_toplevel@")), "no top-level window on the compositor");
        QVERIFY2(log.contains(QStringLiteral(".set_app_id(\"%1\")").arg(DESKTOP_ENTRY)),
            qPrintable(QStringLiteral("the window's app id is not %1").arg(DESKTOP_ENTRY)));
        QVERIFY2(log.contains(QRegularExpression(QStringLiteral("xdg_toplevel@\\d+\\.configure\\("))),
            "the compositor never configured the window");
        QVERIFY2(paintsAfterTheTitle() >= PAINTS_DURING_THE_TRACE,
            qPrintable("the window showed no trace of " + QString::fromLatin1(TARGET) + ":\n" + log.right(4000)));
        QVERIFY(logLines(QByteArray(TARGET) + " ttl=32 ") >= 3);
    }

    // The compositor gone under the window ends the program as SIGTERM does, which ends it as File >
    // Exit: the settings are saved, the run's target among the recent ones.
    void compositorEndSavesAsSigtermDoes()
    {
        QVERIFY(write(QStringLiteral("route.txt"), ROUTE));
        const QByteArray terminated = settingsAfterARun("terminated", [](QProcess &program) { program.terminate(); });
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(terminated.contains(QByteArray("[IPs]\r\nSelected=1\r\n1=") + TARGET + "\r\n"), terminated);
        const QByteArray ended = settingsAfterARun("ended", [this](QProcess &) {
            m_compositor.kill();
            m_compositor.waitForFinished(STOP_MS);
        });
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(ended, terminated);
    }
};

QTEST_GUILESS_MAIN(TestDesktopWayland)
#include "tst_desktop_wayland.moc"
