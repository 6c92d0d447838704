// The program as a package installs it: `cmake --install` into a temporary prefix (the Debian package
// installs with the same rules; tst_package_lab builds it), the installed files checked with the
// validators of the desktop, and the installed program run in report mode, on loopback and across a
// network of the test's own namespaces.
#include "netlab.h"
#include "programrun.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

namespace {

using programrun::describe;
using programrun::Run;
using programrun::RUN_TIMEOUT_MS;
using programrun::tool;

// Installs the finished build once into a temporary folder and lets the test functions examine
// that tree: files present and of the right kind, external validators, names the files share, and
// real runs of the program. initTestCase() fills the prefix, and the path helpers of the class
// build on it. A test that moves or damages an installation works on a copy made by copyTree(), so
// the shared prefix stays as installed for the others. Runs go through runProgram() with a cleaned
// environment, except the one inside the lab's namespace, which blanks variables itself.
const QString METAINFO_ID = QStringLiteral("io.github.hopwarden.hopwarden");
const char ICMP_REFUSED[] = "ICMP sockets are not allowed to this user (net.ipv4.ping_group_range, CAP_NET_RAW)";

// The environment the installed program sees: nothing that points it at a module, and no display.
QProcessEnvironment plainEnvironment()
{
    // Starts from the test's own environment so that PATH and the rest stay usable; just the
    // listed names are taken out.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name :
        { "HOPWARDEN_ICMP_MODULE", "HOPWARDEN_SIMNET_SCENARIO", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        environment.remove(name);
    return environment;
}

// The validators and the shell pipeline go through here too, so they run in the same cleaned
// environment as the program.
Run runProgram(const QString &program, const QStringList &arguments, const QString &folder = {})
{
    return programrun::runProgram(plainEnvironment(), program, arguments, folder);
}

// The "/." copies the contents of the folder into the existing target instead of creating a
// subfolder there, so bin and lib directories land at the same relative places. -a keeps modes and
// links, without which the copied program might not be executable. A cp that cannot start gives a
// negative code and so counts as failure too.
bool copyTree(const QString &from, const QString &to)
{
    return QProcess::execute("cp", { "-a", from + "/.", to }) == 0;
}

// One trace of 127.0.0.1 in report mode, in a folder of its own for the settings file.
Run traceLoopback(const QString &program)
{
    // The folder must outlive the run; it is deleted when this function returns, and the result
    // carries the output out.
    QTemporaryDir folder;
    return runProgram(program, { "--report", "--cycles", "1", "--format", "csv", "127.0.0.1" }, folder.path());
}

} // namespace

// The prefix is a member, so it lasts for all the tests and is deleted with the test object. Qt
// Test calls initTestCase() first and runs none of the tests if it fails.
class TestInstallLab : public QObject
{
    Q_OBJECT

    QTemporaryDir m_prefix;

    // The path has to be relative: QTemporaryDir::filePath() returns an empty string for an
    // absolute one. The install directory macros must therefore be relative to the prefix.
    QString installed(const QString &relative) const { return m_prefix.filePath(relative); }
    QString program() const { return installed(HOPWARDEN_INSTALL_BINDIR "/hopwarden"); }
    QString moduleFile() const { return installed(HOPWARDEN_INSTALL_LIBDIR "/hopwarden/hopwarden-icmp.so"); }
    QString desktopFile() const { return installed(HOPWARDEN_INSTALL_DATADIR "/applications/hopwarden.desktop"); }
    QString metainfoFile() const
    {
        return installed(HOPWARDEN_INSTALL_DATADIR "/metainfo/" + METAINFO_ID + ".metainfo.xml");
    }

    // A run that could not open an ICMP socket tells nothing about the installation.
    static bool icmpRefused(const Run &run) { return run.err.contains("Unable to open PING service!"); }

    // A failed check returns from this helper alone, not from the test that called it, so callers
    // make it their last step.
    static void verifyLoopbackReport(const Run &run)
    {
        QVERIFY2(run.exitCode == 0, qPrintable(describe("the installed program", run)));
        // Trimming drops the final newline, which would otherwise add an empty row to the split.
        const QList<QByteArray> rows = run.out.trimmed().split('\n');
        // A header and one hop. The count is checked before rows[1] is read, so short output fails
        // instead of indexing past the end.
        QCOMPARE(rows.size(), 2);
        QVERIFY2(rows[1].startsWith("1,127.0.0.1,"), rows[1].constData());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_prefix.isValid());
        QProcess install;
        // This copies what is already built and compiles nothing, so the build folder has to be
        // complete before the test starts.
        install.start(CMAKE_COMMAND, { "--install", HOPWARDEN_BUILD_DIR, "--prefix", m_prefix.path() });
        QVERIFY(install.waitForFinished(RUN_TIMEOUT_MS));
        QVERIFY2(install.exitCode() == 0, install.readAllStandardError().constData());
    }

    // Paths are relative to the prefix, and the tested function resolves them with installed().
    void installsEveryFileInItsPlace_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("pixels"); // the PNG's width and height; 0 for a file that is not one
        QTest::newRow("program") << HOPWARDEN_INSTALL_BINDIR "/hopwarden" << 0;
        QTest::newRow("ICMP module") << HOPWARDEN_INSTALL_LIBDIR "/hopwarden/hopwarden-icmp.so" << 0;
        QTest::newRow("window program") << HOPWARDEN_INSTALL_LIBEXECDIR "/hopwarden/hopwarden-window" << 0;
        QTest::newRow("metrics exporter") << HOPWARDEN_INSTALL_LIBEXECDIR "/hopwarden/hopwarden-metrics" << 0;
        QTest::newRow("probe program") << HOPWARDEN_INSTALL_LIBEXECDIR "/hopwarden/hopwarden-probe" << 0;
        QTest::newRow("desktop file") << HOPWARDEN_INSTALL_DATADIR "/applications/hopwarden.desktop" << 0;
        QTest::newRow("metainfo") << HOPWARDEN_INSTALL_DATADIR "/metainfo/" + METAINFO_ID + ".metainfo.xml" << 0;
        QTest::newRow("manual page") << HOPWARDEN_INSTALL_MANDIR "/man1/hopwarden.1.gz" << 0;
        QTest::newRow("copyright") << HOPWARDEN_INSTALL_DATADIR "/doc/hopwarden/copyright" << 0;
        QTest::newRow("licence") << HOPWARDEN_INSTALL_DATADIR "/doc/hopwarden/LICENSE" << 0;
        QTest::newRow("scalable icon") << HOPWARDEN_INSTALL_DATADIR "/icons/hicolor/scalable/apps/hopwarden.svg" << 0;
        for (int size : { 16, 22, 24, 32, 48, 64, 128, 256 }) {
            // One arg() call replaces both %1 marks: size 16 gives
            // icons/hicolor/16x16/apps/hopwarden.png.
            QTest::addRow("icon %d", size)
                << QStringLiteral(HOPWARDEN_INSTALL_DATADIR "/icons/hicolor/%1x%1/apps/hopwarden.png").arg(size)
                << size;
        }
    }
    void installsEveryFileInItsPlace()
    {
        QFETCH(QString, path);
        QFETCH(int, pixels);
        const QFileInfo file(installed(path));
        QVERIFY2(file.isFile() && file.size() > 0, qPrintable(path));
        // The remaining checks are for the PNG icons; for other files, being present and not empty
        // is enough.
        if (pixels == 0)
            return;
        QImageReader reader(file.filePath());
        // Asked before read(), while the reader still stands at the start of the file. Content
        // that it cannot decode gives an empty format and fails here.
        QCOMPARE(reader.format(), QByteArray("png"));
        const QImage image = reader.read();
        // A failed read gives a null image of size 0x0, so this also guards the pixel access
        // below.
        QCOMPARE(image.size(), QSize(pixels, pixels));
        // Drawn, not blank: the icon's dark square fills the middle.
        QVERIFY(qAlpha(image.pixel(pixels / 2, pixels / 2)) == 255);
    }

    void programAndModuleAreExecutableWhereInstalled()
    {
        QVERIFY(QFileInfo(program()).isExecutable());
        // The module is a shared object that gets loaded, not started, so read permission is what
        // it needs.
        QVERIFY(QFileInfo(moduleFile()).isReadable());
    }

    void metainfoValidates()
    {
        const QString appstreamcli = tool("appstreamcli");
        if (appstreamcli.isEmpty())
            QSKIP("appstreamcli is not installed (package appstream)");
        // Pedantic: its hints fail the check too, though appstreamcli exits with 0 for them.
        const Run run = runProgram(appstreamcli, { "validate", "--pedantic", "--no-net", "--explain", metainfoFile() });
        QVERIFY2(run.exitCode == 0, qPrintable(describe("appstreamcli validate", run)));
        // The multiline option lets ^ match at the start of each line, so an issue is found
        // wherever it stands in the output.
        const QRegularExpression issue("^[EWIP]: ", QRegularExpression::MultilineOption);
        QVERIFY2(
            !QString::fromUtf8(run.out + run.err).contains(issue), qPrintable(describe("appstreamcli validate", run)));
    }

    void desktopFileValidates()
    {
        const QString validator = tool("desktop-file-validate");
        if (validator.isEmpty())
            QSKIP("desktop-file-validate is not installed (package desktop-file-utils)");
        const Run run = runProgram(validator, { desktopFile() });
        // Anything printed on standard output fails the check, even when the exit code is 0.
        QVERIFY2(run.exitCode == 0 && run.out.isEmpty(), qPrintable(describe("desktop-file-validate", run)));
    }

    void manualPageFormatsWithoutWarnings()
    {
        if (tool("groff").isEmpty())
            QSKIP("groff is not installed (package groff-base)");
        const QString page = installed(HOPWARDEN_INSTALL_MANDIR "/man1/hopwarden.1.gz");
        // The page's path is passed as $1 (the second "sh" is $0), so it needs no quoting inside
        // the script. The pipeline's exit code is that of groff alone; a gzip error shows up in
        // the standard error checked below, as do the warnings that -ww turns on.
        const Run run = runProgram("sh", { "-c", "gzip -dc \"$1\" | groff -man -Tascii -ww", "sh", page });
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        QVERIFY(run.out.contains("hopwarden - trace the route to a host"));
    }

    // The files name each other: a rename on one side alone leaves a menu entry without program or icon.
    void installedFilesReferToEachOther()
    {
        // A desktop file has the layout of an INI file, so QSettings can read its group and keys.
        QSettings desktop(desktopFile(), QSettings::IniFormat);
        desktop.beginGroup("Desktop Entry");
        // Only the first word names the program: "hopwarden %u" would give "hopwarden".
        const QString exec = desktop.value("Exec").toString().section(' ', 0, 0);
        const QString icon = desktop.value("Icon").toString();
        QVERIFY(QFileInfo(installed(HOPWARDEN_INSTALL_BINDIR "/" + exec)).isExecutable());
        QVERIFY(QFile::exists(installed(HOPWARDEN_INSTALL_DATADIR "/icons/hicolor/scalable/apps/" + icon + ".svg")));

        QFile file(metainfoFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&file);
        QString id, launchable, binary, stockIcon, licence, developer, homepage, screenshot, release;
        // Elements are matched by name at any depth. A repeated one overwrites the earlier value,
        // except image and release, where the first in the file is kept.
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            // The view points into the reader's own data and is valid only until the next read, so
            // each branch compares it before reading on.
            const QStringView name = xml.name();
            if (name == u"id")
                id = xml.readElementText();
            else if (name == u"launchable")
                launchable = xml.readElementText();
            else if (name == u"binary")
                binary = xml.readElementText();
            else if (name == u"icon")
                stockIcon = xml.readElementText();
            else if (name == u"project_license")
                licence = xml.readElementText();
            else if (name == u"developer_name")
                developer = xml.readElementText();
            else if (name == u"url" && xml.attributes().value("type") == u"homepage")
                homepage = xml.readElementText();
            else if (name == u"image" && screenshot.isEmpty())
                screenshot = xml.readElementText();
            else if (name == u"release" && release.isEmpty())
                release = xml.attributes().value("version").toString();
        }
        // The loop also ends on a parse error, which would leave later values empty; this reports
        // the real cause first.
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        QCOMPARE(id, METAINFO_ID);
        QCOMPARE(launchable, QFileInfo(desktopFile()).fileName());
        // The command and icon name read from the desktop file are the reference here, which ties
        // the two files together.
        QCOMPARE(binary, exec);
        QCOMPARE(stockIcon, icon);
        QCOMPARE(licence, QStringLiteral("GPL-3.0-or-later"));
        QVERIFY(!developer.isEmpty());
        QVERIFY2(homepage.startsWith("https://"), qPrintable(homepage));
        // The README's screenshot, and the newest release is this one.
        QVERIFY2(
            screenshot.startsWith("https://") && screenshot.endsWith("/docs/screenshot.png"), qPrintable(screenshot));
        QCOMPARE(release, QStringLiteral(HOPWARDEN_VERSION));
    }

    void installedProgramFindsItsModule()
    {
        const Run run = traceLoopback(program());
        // This comes before the verification, because a refused socket would make the report fail
        // for a reason outside the installation.
        if (icmpRefused(run))
            QSKIP(ICMP_REFUSED);
        verifyLoopbackReport(run);
    }

    // The module is looked for from where the executable is, not where the build meant to install it.
    void movedInstallationFindsItsModule()
    {
        QTemporaryDir moved;
        // A copy, not a move: the other tests still need the original prefix.
        QVERIFY(copyTree(m_prefix.path(), moved.path()));
        const Run run = traceLoopback(moved.filePath(HOPWARDEN_INSTALL_BINDIR "/hopwarden"));
        if (icmpRefused(run))
            QSKIP(ICMP_REFUSED);
        verifyLoopbackReport(run);
    }

    // hopwarden starts the exporter in its place from its own installation, moved or not: the exporter's
    // own check of the address answers.
    void movedInstallationStartsItsExporter()
    {
        QTemporaryDir moved;
        QVERIFY(copyTree(m_prefix.path(), moved.path()));
        // Port 65536 is one above the highest valid one, 65535, so the exporter refuses it and the
        // run ends instead of serving on.
        const Run run = runProgram(
            moved.filePath(HOPWARDEN_INSTALL_BINDIR "/hopwarden"), { "--metrics", "127.0.0.1:65536", "127.0.0.1" });
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(!run.err.contains("not installed") && run.err.contains("port must be"), run.err.constData());
    }

    // Only the installation's own module counts: none is looked for where the build meant to install it.
    void missingModuleIsReported()
    {
        QTemporaryDir moved;
        QVERIFY(copyTree(m_prefix.path(), moved.path()));
        // The removal itself must succeed, or the run would find the module and the test would
        // prove nothing.
        QVERIFY(QFile::remove(moved.filePath(HOPWARDEN_INSTALL_LIBDIR "/hopwarden/hopwarden-icmp.so")));
        const Run run = traceLoopback(moved.filePath(HOPWARDEN_INSTALL_BINDIR "/hopwarden"));
        QVERIFY2(run.exitCode > 0, qPrintable(describe("the program without its module", run)));
        QVERIFY2(run.err.contains("Unable to locate ICMP.DLL!"), run.err.constData());
        // Not even the CSV header may be written when the trace cannot start.
        QVERIFY(run.out.isEmpty());
    }

    // host - r1 - r2 - target, names from the host's hosts file, the installed program in the host.
    void installedProgramReportsAcrossTheLab()
    {
        NETLAB_SKIP_WITHOUT_LAB();
        netlab::Lab lab("in");
        // Two routers and the target make three hops.
        const netlab::Lab::Chain chain = lab.chain(2);
        lab.setHostsFile(chain.host,
            "127.0.0.1 localhost\n" + chain.routerAddresses[0].toLatin1() + " r1.install.test\n"
                + chain.routerAddresses[1].toLatin1() + " r2.install.test\n" + chain.targetAddress.toLatin1()
                + " target.install.test\n");
        // Names missing from the hosts file are asked of the namespace's own loopback, so no
        // outside server influences the result.
        lab.setResolvConf(chain.host, "nameserver 127.0.0.1\n");

        QTemporaryDir folder;
        // The shell enters the folder first so that the settings file belongs to this run. exec
        // then replaces the shell, so the exit code comes straight from the program.
        const QString command = QStringLiteral("cd '%1' && exec '%2' --report --cycles 2 --format csv %3")
                                    .arg(folder.path(), program(), chain.targetAddress);
        const auto result = lab.exec(chain.host, { "sh", "-c", command }, RUN_TIMEOUT_MS, {},
            { "HOPWARDEN_ICMP_MODULE=", "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=" });
        QVERIFY2(result.exitCode == 0, result.err.constData());
        const QList<QByteArray> rows = result.out.trimmed().split('\n');
        // The header and three hops, checked before the rows are indexed.
        QCOMPARE(rows.size(), 4);
        // Each entry is the start of a row. Two cycles are expected to give the counts 3,3 and
        // then 0; the closing comma ends that field, so a value such as 0.5 does not pass for 0.
        const QStringList expected = {
            "1," + chain.routerAddresses[0] + ",r1.install.test,3,3,0,",
            "2," + chain.routerAddresses[1] + ",r2.install.test,3,3,0,",
            "3," + chain.targetAddress + ",target.install.test,3,3,0,",
        };
        // The i + 1 skips the header: expected[0] is compared with rows[1].
        for (int i = 0; i < 3; ++i)
            QVERIFY2(rows[i + 1].startsWith(expected[i].toLatin1()), rows[i + 1].constData());
    }
};

// Runs with a QCoreApplication and needs no display; reading the icons through QImageReader works
// without a GUI application.
QTEST_GUILESS_MAIN(TestInstallLab)
#include "tst_install_lab.moc"
