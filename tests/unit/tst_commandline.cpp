// The program as started from a shell: what each command line does before any trace, and what report
// mode loads into its process.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

QString programPath() { return qEnvironmentVariable("HOPWARDEN_BIN_DIR") + "/hopwarden"; }

QString mapsOf(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) ? QString::fromLatin1(maps.readAll()) : QString();
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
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
    }

    // Report mode runs on Qt Core alone: while it monitors, no GUI library is mapped into its process.
    void reportLoadsNoGuiLibrary()
    {
        QProcess report;
        start(report, {"--report", "--cycles", "1000000", "127.0.0.1"});
        QString maps;
        QVERIFY(QTest::qWaitFor(
            [&] {
                maps = mapsOf(report.processId());
                return maps.contains("hopwarden-simnet.so");
            },
            10000));
        report.kill();
        report.waitForFinished();
        QVERIFY(maps.contains("libQt6Core"));
        for (const char *library : {"libQt6Gui", "libQt6Widgets", "libxcb", "libEGL", "libfontconfig"})
            QVERIFY2(!maps.contains(library), library);
    }

    void commandLines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("errorText");
        QTest::newRow("window without a display") << QStringList{"127.0.0.1"} << 1 << "--report";
        QTest::newRow("no target, no display") << QStringList{} << 1 << "--report";
        QTest::newRow("an option the window does not know") << QStringList{"--colour", "127.0.0.1"} << 2 << "--help";
        QTest::newRow("a single dash word") << QStringList{"-x"} << 2 << "--help";
        QTest::newRow("report without a target") << QStringList{"--report"} << 2 << "--report needs a target";
        QTest::newRow("report with a bad format") << QStringList{"--report", "--format", "xml", "a"} << 2 << "--format";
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
