// The program as started from a shell: what each command line does before any trace, and what report
// and metrics modes load into their processes.
#include "platform/nodisplay.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// HOPWARDEN_BIN_DIR has to name the folder with the built programs and the simulated ICMP module.
// If it is unset, the path becomes "/hopwarden" and the check in start() fails.
QString programPath()
{
    return qEnvironmentVariable("HOPWARDEN_BIN_DIR") + "/hopwarden";
}

// Gives the text of /proc/PID/maps, which has a line with the path of each mapped library. A
// process that has ended or was never started has no such file, and the empty string then matches
// no library name, so a polling caller simply tries again.
QString mapsOf(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) ? QString::fromLatin1(maps.readAll()) : QString();
}

// A socket listening on a loopback port that the system chose; -1 on failure.
int listenOnLoopback(quint16 &port)
{
    // Close-on-exec matters because this process starts the programs under test: without it they
    // would inherit the listening descriptor.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // sin_port is still zero here, which asks the system for a free port; getsockname then fills
    // in the one it chose. The order counts: each call needs the one before it to have succeeded,
    // and the short circuit keeps bind away from a descriptor of -1.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(fd, 1) != 0
        || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // The port is stored in network byte order and converted for use in command lines. The
    // caller's variable is written only on this successful path.
    port = ntohs(address.sin_port);
    return fd;
}

// A socket file that nobody listens on, as a compositor that is gone leaves it: connecting is refused.
bool makeDeadSocket(const QString &path)
{
    // Binding creates the socket file, and listen is deliberately left out. The caller must make
    // sure that the path does not exist yet, because bind fails on a name that is already there.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // The comparison is >= and not >, so at least one zero byte of the zero-initialised sun_path
    // stays behind the name. With the 108 bytes Linux has there, a path of 107 bytes is the
    // longest accepted.
    if (fd < 0 || std::size_t(name.size()) >= sizeof address.sun_path) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
    const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    // Closing a Unix socket does not unlink its file. The name therefore outlives the descriptor,
    // which is exactly the state wanted.
    close(fd);
    return bound;
}

// These are searched for as substrings of the maps text, so version suffixes do not matter, and
// "libxcb" also finds its helper libraries such as libxcb-cursor.
const char *const guiLibraries[] = { "libQt6Gui", "libQt6Widgets", "libxcb", "libEGL", "libfontconfig" };

} // namespace

// Each test starts the real program as a child process and judges it by its exit status, its
// output or its memory map. Qt Test runs initTestCase before the _data functions, so their rows
// may already use m_dir and m_busyPort.
class TestCommandLine : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Kept open from initTestCase to cleanupTestCase, so that m_busyPort stays taken for the whole
    // run. The value -1 means that there is nothing to close.
    int m_busySocket = -1;
    quint16 m_busyPort = 0;

    // Waits until the program has loaded its ICMP module, i.e. it runs a trace; its maps then.
    QString mapsWhileTracing(QProcess &program)
    {
        // Declared outside the lambda so that it keeps the snapshot that satisfied the condition.
        // Reading the maps again after the wait could show a different state, or nothing if the
        // program had ended.
        QString maps;
        const bool tracing = QTest::qWaitFor(
            [&] {
                maps = mapsOf(program.processId());
                return maps.contains("hopwarden-simnet.so");
            },
            10000);
        // The callers start programs that are meant to go on running, so they are ended here.
        // Waiting afterwards reaps the child before its QProcess is destroyed.
        program.kill();
        program.waitForFinished();
        // A time-out gives an empty string and not the last snapshot. Callers must therefore first
        // check for a library that has to be there, since "no GUI library found" would also hold
        // for an empty text.
        return tracing ? maps : QString();
    }

    // The base for each child's environment: the caller's own, without a display and with the
    // simulated network in place of real ICMP. Tests that need other values change the returned
    // copy, so nothing leaks from one test into the next.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // On a desktop these variables are usually set, and a window start would then find a real
        // display instead of ending with the message that the tests expect.
        for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
            environment.remove(name);
        environment.insert("HOPWARDEN_ICMP_MODULE", qEnvironmentVariable("HOPWARDEN_BIN_DIR") + "/hopwarden-simnet.so");
        environment.insert("HOPWARDEN_SIMNET_SCENARIO", m_dir.filePath("route.txt"));
        return environment;
    }

    // The working folder is the test's temporary one, so a settings file in the folder the tests
    // were launched from plays no part. A failed check returns from this helper only: the test is
    // marked as failed, but its calling function goes on.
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
        // So many cycles keep the report running until its maps have been read; mapsWhileTracing()
        // then kills it.
        start(report, { "--report", "--cycles", "1000000", "127.0.0.1" });
        const QString maps = mapsWhileTracing(report);
        // Proves that the maps were really read. Without it, a program that never began to trace
        // would pass the loop below, because an empty text contains no GUI library.
        QVERIFY(maps.contains("libQt6Core"));
        for (const char *library : guiLibraries)
            QVERIFY2(!maps.contains(library), library);
    }

    // So does the metrics exporter, with its HTTP server listening and two traces running.
    void metricsLoadsNoGuiLibrary()
    {
        // The exporter has to be given a number from 1 to 65535, so a free one is borrowed from
        // the system. The socket must be closed before the program starts, or its own bind would
        // fail.
        quint16 port = 0;
        const int fd = listenOnLoopback(port);
        QVERIFY(fd >= 0);
        close(fd);
        QProcess metrics;
        start(metrics, { "--metrics", QStringLiteral("127.0.0.1:%1").arg(port), "127.0.0.1", "10.0.0.1" });
        const QString maps = mapsWhileTracing(metrics);
        // Shows both that the maps are not empty and that the HTTP server's library is loaded, so
        // the absence of GUI libraries is checked on an exporter in use.
        QVERIFY(maps.contains("libmicrohttpd"));
        for (const char *library : guiLibraries)
            QVERIFY2(!maps.contains(library), library);
    }

    // --config takes a regular file of at most 1 MiB, and refuses anything else before it listens, a FIFO
    // without waiting for a writer. A file it takes with options out of range starts with them corrected
    // and says so once; the port in use then ends the start, after the settings were read.
    void metricsConfigFile_data()
    {
        QTest::addColumn<QString>("kind"); // "file" with the content below, "folder", "fifo" or a path
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("said");
        QTest::addColumn<QString>("notSaid");
        const QByteArray pad = "[Pad]\nx=";
        const QByteArray outOfRange = "[Setup]\nPingTimeout=9000\nTraceDelay=5\nRetries=0\nMaxHops=41\n";
        // Filled up to exactly 1 MiB: of 1048576 bytes, 59 are the settings, 8 are the pad's
        // heading and key, and 1 is the closing newline, which leaves 1048508 letters. A change to
        // outOfRange or pad keeps the total, since the filler is computed from their sizes.
        const QByteArray atLimit
            = outOfRange + pad + QByteArray((1 << 20) - outOfRange.size() - pad.size() - 1, 'a') + "\n";
        QTest::newRow("a folder") << "folder" << QByteArray() << "config: not a regular file"
                                  << "cannot listen";
        QTest::newRow("a FIFO") << "fifo" << QByteArray() << "config: not a regular file"
                                << "cannot listen";
        // A device that can be read without end: the refusal has to come from the kind of file,
        // not from reading until a limit is passed.
        QTest::newRow("a device") << "/dev/zero" << QByteArray() << "cannot read /dev/zero: not a regular file"
                                  << "cannot listen";
        // One letter more makes 1048577 bytes, the smallest size that is refused. Together with
        // the next row it pins the limit from both sides.
        QTest::newRow("a byte over 1 MiB") << "file" << QByteArray(atLimit + "a") << "config: larger than 1 MiB"
                                           << "cannot listen";
        // The message names three of the four options set in the file, in an order that is not the
        // file's. TraceDelay=5 is in the file too but must not be mentioned, so the row also
        // catches a message that lists every option read.
        QTest::newRow("1 MiB, options out of range")
            << "file" << atLimit
            << "config: out of range, corrected: PingTimeout=9000 (now 1000), MaxHops=41 (now 32), Retries=0 (now 1)"
            << "TraceDelay";
        // Retries is missing, and its default put right: nothing the file says was out of range.
        QTest::newRow("options in range")
            << "file" << QByteArray("[Setup]\nPingTimeout=500\nMaxHops=40\n") << "cannot listen"
            << "out of range";
    }
    void metricsConfigFile()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, content);
        QFETCH(QString, said);
        QFETCH(QString, notSaid);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The messages name the file by its path, which differs from run to run. The fixed last
        // part lets the rows match on "config: ...".
        QString path = dir.filePath("config");
        if (kind == "folder") {
            QVERIFY(QDir().mkdir(path));
        } else if (kind == "fifo") {
            QVERIFY(mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        } else if (kind == "file") {
            // The file object lives only in this branch, so its destructor has flushed and closed
            // the file before the program is started below.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(content), content.size());
        } else {
            path = kind;
        }
        QProcess metrics;
        // The port is one that this test process holds, so even a file that is accepted ends in
        // status 2. The status alone tells nothing about the file; the said and notSaid texts tell
        // a refused file from a failed listen.
        start(metrics, { "--metrics", QStringLiteral("127.0.0.1:%1").arg(m_busyPort), "--config", path, "127.0.0.1" });
        // The limit also catches a program that blocks in opening the FIFO, for which no writer
        // ever comes.
        QVERIFY(metrics.waitForFinished(10000));
        QCOMPARE(metrics.exitStatus(), QProcess::NormalExit);
        QCOMPARE(metrics.exitCode(), 2);
        const QString error = QString::fromUtf8(metrics.readAllStandardError());
        // Counting, instead of only searching, makes a correction that is reported twice fail.
        QVERIFY2(error.count(said) == 1, qPrintable(error));
        QVERIFY2(!error.contains(notSaid), qPrintable(error));
    }

    // A report reads the settings file of the folder it was told: IgnoreFirst=1 there leaves out hop 1.
    // The current folder's file has it 0; both hide the Host Name column, so nothing is looked up.
    void reportReadsTheChosenSettingsFolder_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("config"); // XDG_CONFIG_HOME under the test's folder; "" unset
        QTest::addColumn<QString>("settingsFolder"); // where the file with IgnoreFirst=1 lies
        // XDG_CONFIG_HOME is set here too, and a settings file lies under it; without
        // --xdg-settings neither may have an effect.
        QTest::newRow("the current folder") << QStringList {} << "config"
                                            << "cwd";
        QTest::newRow("--xdg-settings: XDG_CONFIG_HOME") << QStringList { "--xdg-settings" } << "config"
                                                         << "config/hopwarden";
        QTest::newRow("--xdg-settings without XDG_CONFIG_HOME: HOME") << QStringList { "--xdg-settings" } << ""
                                                                      << "home/.config/hopwarden";
    }
    void reportReadsTheChosenSettingsFolder()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, config);
        QFETCH(QString, settingsFolder);
        QTemporaryDir dir;
        const QByteArray hidden = "[Columns]\r\nColumn2=0\r\n";
        // All three candidate folders get a file, and only the expected one says 1. For
        // settingsFolder "cwd", the file in cwd has IgnoreFirst=1 and the other two have 0, so a
        // program that reads the wrong file prints hop 1 and fails, instead of falling back to a
        // default unnoticed.
        for (const QString folder : { "cwd", "config/hopwarden", "home/.config/hopwarden" }) {
            QVERIFY(QDir(dir.path()).mkpath(folder));
            QFile file(dir.filePath(folder + "/hopwarden.ini"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[Setup]\r\nIgnoreFirst=" + QByteArray(folder == settingsFolder ? "1" : "0") + "\r\n" + hidden);
        }
        QProcess report;
        // The explicit this-> is needed: the new variable has the same name as the method and is
        // already in scope in its own initialiser.
        QProcessEnvironment environment = this->environment();
        // Points HOME into the temporary folder in every row, so the settings of the user who runs
        // the tests are neither read nor changed.
        environment.insert("HOME", dir.filePath("home"));
        if (config.isEmpty())
            environment.remove("XDG_CONFIG_HOME");
        else
            environment.insert("XDG_CONFIG_HOME", dir.filePath(config));
        report.setProcessEnvironment(environment);
        report.setWorkingDirectory(dir.filePath("cwd"));
        // The + binds tighter than <<, so the row's own arguments come after the format and the
        // target is appended last.
        report.start(
            programPath(), QStringList { "--report", "--cycles", "1", "--format", "csv" } + arguments << "127.0.0.1");
        QVERIFY(report.waitForFinished(10000));
        const QByteArray out = report.readAllStandardOutput();
        QVERIFY2(report.exitCode() == 0, report.readAllStandardError().constData());
        // Trimming first removes the final newline, which would otherwise give an empty extra row.
        const QList<QByteArray> rows = out.trimmed().split('\n');
        // The header and hop 2. Had a file with IgnoreFirst=0 been read, the two-hop route would
        // give three rows.
        QCOMPARE(rows.size(), 2);
        QVERIFY2(rows[1].startsWith("2,127.0.0.1,"), out.constData());
    }

    // Each row names the program to start and the variables to add to an environment that has no
    // display at all. The rows cover a socket that is missing, one that refuses, a full path in
    // place of a name, and a platform chosen outright.
    void windowWithoutAReachableDisplay_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("environment");
        // The compositor's socket is in the session's runtime folder; it went away with the compositor.
        QTest::newRow("Wayland socket gone") << "hopwarden" << QStringList { "WAYLAND_DISPLAY=wayland-gone" };
        QTest::newRow("Wayland socket nobody listens on")
            << "hopwarden" << QStringList { "WAYLAND_DISPLAY=wayland-dead" };
        // Only the path is put together here. The folder and the socket are made in the test
        // function, which runs after all rows have been added.
        QTest::newRow("Wayland socket by its path")
            << "hopwarden" << QStringList { "WAYLAND_DISPLAY=" + m_dir.filePath("runtime/wayland-dead") };
        QTest::newRow("X display gone") << "hopwarden" << QStringList { "DISPLAY=:4093" };
        QTest::newRow("Wayland chosen, socket gone")
            << "hopwarden" << QStringList { "WAYLAND_DISPLAY=wayland-gone", "QT_QPA_PLATFORM=wayland" };
        QTest::newRow("window program, nothing set") << "hopwarden-window" << QStringList {};
        QTest::newRow("window program, Wayland socket gone")
            << "hopwarden-window" << QStringList { "WAYLAND_DISPLAY=wayland-gone" };
    }
    // A display that is named but cannot be reached: the window program says so in the same one line as
    // hopwarden without a display, and ends with its status; no abort, no core dump.
    void windowWithoutAReachableDisplay()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, environment);
        const QString runtime = m_dir.filePath("runtime");
        QVERIFY(QDir().mkpath(runtime));
        // A runtime folder is meant for its owner alone. A complaint about looser permissions
        // would land on standard error, which is compared exactly below.
        QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The rows share m_dir, so the socket made for the first row is still there for the later
        // ones, and binding to the same path again would fail.
        if (!QFile::exists(runtime + "/wayland-dead"))
            QVERIFY(makeDeadSocket(runtime + "/wayland-dead"));
        QProcessEnvironment variables = this->environment();
        variables.insert("XDG_RUNTIME_DIR", runtime);
        // Splits at the first equals sign only: the name is what stands before it and the value is
        // all the rest, so a value may itself contain one.
        for (const QString &variable : environment)
            variables.insert(variable.section('=', 0, 0), variable.section('=', 1));
        QProcess window;
        window.setProcessEnvironment(variables);
        window.setWorkingDirectory(m_dir.path());
        window.start(qEnvironmentVariable("HOPWARDEN_BIN_DIR") + '/' + program, { "127.0.0.1" });
        // A crash also ends the wait early, with false.
        window.waitForFinished(10000);
        // The state separates a program that has ended from one that still hangs after 10 seconds;
        // the result of the wait cannot, as it is false in both bad cases.
        QCOMPARE(window.state(), QProcess::NotRunning);
        const QString error = QString::fromUtf8(window.readAllStandardError());
        QVERIFY2(window.exitStatus() == QProcess::NormalExit, qPrintable("ended by a signal:\n" + error));
        QCOMPARE(window.exitCode(), NO_DISPLAY_STATUS);
        // An exact comparison, not a search: one more line from Qt or from a platform plugin fails
        // the test.
        QCOMPARE(error, QString::fromLatin1(NO_DISPLAY_MESSAGE));
        // A start that never showed a window must leave no settings file behind. The tests using
        // start() work in the same folder, so a file written by one of those run earlier would
        // show up here as well.
        QVERIFY(!QFile::exists(m_dir.filePath("hopwarden.ini")));
    }

    // Status 1 stands for a window that has no display, status 2 for a command line or a start
    // that is refused. The text is a fragment of the message, chosen so that a row fails if
    // another mistake is reported instead.
    void commandLines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("errorText");
        QTest::newRow("window without a display") << QStringList { "127.0.0.1" } << 1 << "--report";
        QTest::newRow("no target, no display") << QStringList {} << 1 << "--report";
        // The option has to be accepted: if the window program did not know it, the row would end
        // with status 2 and "--help", as in the next one.
        QTest::newRow("window keeping its settings in the XDG folder, without a display")
            << QStringList { "--xdg-settings", "127.0.0.1" } << 1 << "--report";
        QTest::newRow("an option the window does not know") << QStringList { "--colour", "127.0.0.1" } << 2 << "--help";
        QTest::newRow("a single dash word") << QStringList { "-x" } << 2 << "--help";
        QTest::newRow("window with -6 and no display") << QStringList { "-6", "::1" } << 1 << "--report";
        QTest::newRow("report without a target") << QStringList { "--report" } << 2 << "--report needs a target";
        QTest::newRow("report with a bad format")
            << QStringList { "--report", "--format", "xml", "a" } << 2 << "--format";
        // No target is no mistake since /probe names them; the new options' mistakes are.
        QTest::newRow("metrics with falling buckets")
            << QStringList { "--metrics", "127.0.0.1:9450", "--buckets", "0.2,0.1" } << 2 << "above the one before";
        QTest::newRow("metrics with a probe idle time of 0")
            << QStringList { "--metrics", "127.0.0.1:9450", "--probe-idle", "0" } << 2 << "--probe-idle takes";
        QTest::newRow("metrics with a targets file that is not there") << QStringList { "--metrics", "127.0.0.1:9450",
            "--targets", "/nonexistent/targets.yml" } << 2 << "/nonexistent/targets.yml";
        QTest::newRow("metrics without an address") << QStringList { "--metrics" } << 2 << "ADDRESS:PORT";
        QTest::newRow("metrics with a target twice")
            << QStringList { "--metrics", "127.0.0.1:9450", "a", "a" } << 2 << "each target once";
        QTest::newRow("metrics address without a port")
            << QStringList { "--metrics", "127.0.0.1", "a" } << 2 << "ADDRESS:PORT";
        QTest::newRow("metrics with a host name")
            << QStringList { "--metrics", "localhost:9450", "a" } << 2 << "'localhost' is not an IP address";
        // Ports 0 and 65536 are the nearest values outside the range, one on each side.
        QTest::newRow("metrics on port 0") << QStringList { "--metrics", "127.0.0.1:0", "a" } << 2 << "from 1 to 65535";
        QTest::newRow("metrics on port 65536")
            << QStringList { "--metrics", "127.0.0.1:65536", "a" } << 2 << "from 1 to 65535";
        // Getting as far as the complaint about the port shows that the exporter accepts
        // --xdg-settings.
        QTest::newRow("metrics keeping its settings in the XDG folder, on port 65536")
            << QStringList { "--metrics", "127.0.0.1:65536", "--xdg-settings", "a" } << 2 << "from 1 to 65535";
        // Without brackets this is itself a valid IPv6 address, with 9450 as its last group, so
        // the port cannot be told apart. The message has to show the bracketed form.
        QTest::newRow("metrics IPv6 without brackets") << QStringList { "--metrics", "::1:9450", "a" } << 2 << "[::1]";
        QTest::newRow("metrics on IPv4 in brackets")
            << QStringList { "--metrics", "[127.0.0.1]:9450", "a" } << 2 << "'127.0.0.1' is not an IPv6 address";
        QTest::newRow("report with -4 and -6")
            << QStringList { "--report", "-4", "-6", "127.0.0.1" } << 2 << "-4 and -6 cannot go together";
        // The zero for --cycles is there on purpose: the complaint about it shows that the
        // repeated -6 was let through.
        QTest::newRow("report with -6 twice: one choice")
            << QStringList { "--report", "-6", "-6", "--cycles", "0", "::1" } << 2 << "--cycles takes";
        QTest::newRow("metrics with -6 and -4")
            << QStringList { "--metrics", "127.0.0.1:9450", "-6", "a", "-4" } << 2 << "-4 and -6 cannot go together";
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
        QTest::newRow("metrics with a missing web configuration") << QStringList { "--metrics", "127.0.0.1:9450",
            "--web-config", "/nonexistent/web.yml", "a" } << 2 << "cannot read /nonexistent/web.yml";
        QTest::newRow("metrics with --web-config last")
            << QStringList { "--metrics", "127.0.0.1:9450", "a", "--web-config" } << 2 << "--web-config needs a value";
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

    // Report mode over a dual-stack route: an IPv6 target is traced over ICMPv6 and its table's address
    // column is as wide as its longest address; -4 and -6 refuse the other family's address. The Host Name
    // column is hidden, so that no hop is looked up in the name service.
    void reportFamilies_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("error"); // the line on standard error of a trace that fails

        // The heading for the wide table. The longest address of the route, in hop 2, has 35
        // characters, and every row is padded to the same column.
        const QString header
            = "Hop  IP Address                            Sent  Recv     RTT  Av RTT  Min RTT  Max RTT % Loss";
        // The times come from the scenario: rtt=3, 5 and 7 appear as 3.0, 5.0 and 7.0 ms. Since
        // each hop answers in constant time, last, average, minimum and maximum are equal.
        QTest::newRow("IPv6 literal: wide address column")
            << QStringList { "--report", "--cycles", "1", "2001:db8:4::1" } << 0
            << QStringList { header, "",
                   "1    2001:db8:1::1                            2     2   3.0ms   3.0ms    3.0ms    3.0ms     0%",
                   "2    2001:db8:aaaa:bbbb:cccc:dddd:eeee:2      2     2   5.0ms   5.0ms    5.0ms    5.0ms     0%",
                   "3    2001:db8:4::1                            2     2   7.0ms   7.0ms    7.0ms    7.0ms     0%" }
            << "";
        QTest::newRow("-6 and a bracketed URL")
            << QStringList { "--report", "-6", "--cycles", "1", "--format", "csv", "https://[2001:db8:4::1]:443/" } << 0
            << QStringList { "hop,address,name,sent,received,loss_percent,last_ms,average_ms,minimum_ms,maximum_ms,"
                             "stdev_ms,jitter_ms,asn,prefix",
                   "1,2001:db8:1::1,[Unknown],2,2,0,3.0,3.0,3.0,3.0,0.0,0.0,,",
                   "2,2001:db8:aaaa:bbbb:cccc:dddd:eeee:2,[Unknown],2,2,0,5.0,5.0,5.0,5.0,0.0,0.0,,",
                   "3,2001:db8:4::1,[Unknown],2,2,0,7.0,7.0,7.0,7.0,0.0,0.0,," }
            << "";
        // The middle hop has only an IPv6 address in the scenario, so over IPv4 it stays silent
        // and its row is made of dashes, while the hops around it answer from their IPv4
        // addresses.
        QTest::newRow("IPv4 target on the same route: the table as ever")
            << QStringList { "--report", "--cycles", "1", "10.0.0.4" } << 0
            << QStringList { "Hop  IP Address         Sent  Recv     RTT  Av RTT  Min RTT  Max RTT % Loss", "",
                   "1    10.0.0.1              2     2   3.0ms   3.0ms    3.0ms    3.0ms     0%",
                   "2    ---                 ---   ---     ---     ---      ---      ---    ---",
                   "3    10.0.0.4              2     2   7.0ms   7.0ms    7.0ms    7.0ms     0%" }
            << "";
        QTest::newRow("-4 refuses an IPv6 address")
            << QStringList { "--report", "-4", "2001:db8:4::1" } << 1 << QStringList()
            << "hopwarden: 2001:db8:4::1: 2001:db8:4::1 is an IPv6 address; IPv4 was chosen.\n";
        QTest::newRow("-6 refuses a dotted address")
            << QStringList { "--report", "-6", "10.0.0.4" } << 1 << QStringList()
            << "hopwarden: 10.0.0.4: 10.0.0.4 is an IPv4 address; IPv6 was chosen.\n";
        QTest::newRow("IPv4-mapped address: traced over IPv4")
            << QStringList { "--report", "--cycles", "1", "--format", "csv", "[::ffff:10.0.0.4]" } << 0
            << QStringList { "hop,address,name,sent,received,loss_percent,last_ms,average_ms,minimum_ms,maximum_ms,"
                             "stdev_ms,jitter_ms,asn,prefix",
                   "1,10.0.0.1,[Unknown],2,2,0,3.0,3.0,3.0,3.0,0.0,0.0,,", "2,,[No response],,,,,,,,,,,",
                   "3,10.0.0.4,[Unknown],2,2,0,7.0,7.0,7.0,7.0,0.0,0.0,," }
            << "";
        QTest::newRow("IPv6 multicast: refused before anything is sent")
            << QStringList { "--report", "ff02::1" } << 1 << QStringList() << "\nBad destination\n";
    }
    void reportFamilies()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QStringList, lines);
        QFETCH(QString, error);
        QVERIFY(QDir(m_dir.path()).mkpath("families"));
        // A folder of its own, because a settings file placed directly in m_dir would be picked up
        // by the tests that use that as their working folder.
        const QString folder = m_dir.filePath("families");
        QFile ini(folder + "/hopwarden.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write("[Setup]\r\nPingTimeout=1000\r\n[Columns]\r\nColumn2=0\r\n");
        // Both files are closed by hand because their objects live until the end of the function;
        // without this, the text could still be in Qt's buffer when the program reads them.
        ini.close();
        const QString scenario = m_dir.filePath("dual-stack.txt");
        QFile route(scenario);
        QVERIFY(route.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The first and last hop have an address in each family and the middle one only in IPv6.
        // One route thus serves all rows, and the target's family decides which addresses are
        // seen.
        route.write("silence wait=0\nhop 10.0.0.1 ipv6=2001:db8:1::1 rtt=3\nhop 2001:db8:aaaa:bbbb:cccc:dddd:eeee:2 "
                    "rtt=5\nhop 10.0.0.4 ipv6=2001:db8:4::1 rtt=7\n");
        route.close();

        QProcess report;
        QProcessEnvironment environment = this->environment();
        environment.insert("HOPWARDEN_SIMNET_SCENARIO", scenario);
        report.setProcessEnvironment(environment);
        report.setWorkingDirectory(folder);
        report.start(programPath(), arguments);
        QVERIFY(report.waitForFinished(10000));
        QCOMPARE(report.exitCode(), exitCode);
        const QString output = QString::fromUtf8(report.readAllStandardOutput());
        // Trimming evens out the newline at the end. For the rows that fail, the expected text is
        // empty, so nothing but white space may have reached standard output.
        QCOMPARE(output.trimmed(), lines.join('\n').trimmed());
        const QString said = QString::fromUtf8(report.readAllStandardError());
        QVERIFY2(said.contains(error), qPrintable(said));
    }
};

// Uses a QCoreApplication, so the test program itself needs no display; the windows it asks for
// belong to its children.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
