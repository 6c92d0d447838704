// The Debian package as a maintainer builds it: a copy of the source tree built once, source and
// binaries, with `dpkg-buildpackage -us -uc`, then the result judged by lintian and taken apart with
// dpkg-deb.
#include "programrun.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

using programrun::describe;
using programrun::Run;
using programrun::RUN_TIMEOUT_MS;
using programrun::tool;

constexpr int SKIPPED_EXIT_CODE = 77;
// The whole project with its tests, built and run once; a machine without ccache takes the longest.
constexpr int BUILD_TIMEOUT_MS = 25 * 60000;
const char ICMP_REFUSED[] = "ICMP sockets are not allowed to this user (net.ipv4.ping_group_range, CAP_NET_RAW)";

bool g_skipped = false;

// Nothing of the test's own environment that points a program at this build or at a display.
QProcessEnvironment plainEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : environment.keys())
        if (name.startsWith("HOPWARDEN_") || name.startsWith("LSAN_") || name.startsWith("ASAN_")
            || name.startsWith("UBSAN_") || name.startsWith("TSAN_"))
            environment.remove(name);
    for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DEB_BUILD_OPTIONS" })
        environment.remove(name);
    return environment;
}

Run runProgram(
    const QString &program, const QStringList &arguments, const QString &folder = {}, int timeoutMs = RUN_TIMEOUT_MS)
{
    return programrun::runProgram(plainEnvironment(), program, arguments, folder, timeoutMs);
}

// The ELF build id of a file, from `readelf -n`; empty when it has none.
QString buildId(const QString &file)
{
    const Run run = runProgram("readelf", { "-n", file });
    const QRegularExpressionMatch match
        = QRegularExpression("Build ID: ([0-9a-f]+)").match(QString::fromLatin1(run.out));
    return match.hasMatch() ? match.captured(1) : QString();
}

} // namespace

class TestPackageLab : public QObject
{
    Q_OBJECT

    QString m_folder; // the build's parent folder, where the .deb files and the .changes land
    QTemporaryDir m_nobodysFolder; // as root: where nobody builds, whatever the checkout's folders allow
    QString m_source; // the copy of the source tree that is built
    QTemporaryDir m_root; // the package unpacked
    QTemporaryDir m_debugRoot; // the -dbgsym package unpacked

    QString file(const QString &pattern) const
    {
        const QStringList names = QDir(m_folder).entryList({ pattern }, QDir::Files);
        return names.size() == 1 ? QDir(m_folder).filePath(names.first()) : QString();
    }
    QString deb() const { return file("hopwarden_" HOPWARDEN_VERSION "_*.deb"); }
    QString debugDeb() const { return file("hopwarden-dbgsym_" HOPWARDEN_VERSION "_*.*deb"); }
    QString changes() const { return file("hopwarden_" HOPWARDEN_VERSION "_*.changes"); }

    // The files of the source tree that git knows or would add (what `git archive` of a commit of the
    // working tree would hold), or the whole tree but its build folders where it is no checkout.
    bool copySource()
    {
        const QString list = QStringLiteral(
            "if git -C \"$1\" rev-parse --is-inside-work-tree >/dev/null 2>&1; then"
            "  git -C \"$1\" ls-files -z --cached --others --exclude-standard;"
            " else"
            "  cd \"$1\" && find . -path ./build -prune -o -path ./.git -prune -o -path './obj-*' -prune"
            "    -o \\( -type f -o -type l \\) -print0;"
            " fi");
        const QString command = QStringLiteral(
            "set -e; (%1) | (cd \"$1\" && while IFS= read -r -d '' f; do [ -e \"$f\" ] || [ -L \"$f\" ] || continue;"
            " printf '%s\\0' \"$f\"; done) | tar -C \"$1\" --null -T - -cf - | tar -C \"$2\" -xf -")
                                    .arg(list);
        const Run run = runProgram("bash", { "-c", command, "bash", HOPWARDEN_SOURCE_DIR, m_source });
        if (run.exitCode != 0)
            qWarning("%s", qPrintable(describe("copying the source tree", run)));
        return run.exitCode == 0;
    }

private slots:
    void initTestCase()
    {
        for (const char *name :
            { "dpkg-buildpackage", "dpkg-checkbuilddeps", "dpkg-deb", "lintian", "readelf", "setpriv" }) {
            if (tool(name).isEmpty()) {
                g_skipped = true;
                QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/install-deps installs it)").arg(name)));
            }
        }
        const Run builddeps = runProgram("dpkg-checkbuilddeps", {}, HOPWARDEN_SOURCE_DIR);
        if (builddeps.exitCode != 0) {
            g_skipped = true;
            QSKIP(
                qPrintable("the package's Build-Depends are not installed: " + QString::fromLocal8Bit(builddeps.err)));
        }

        // Always the same folder, so that a compiler cache finds the last build's objects; as root, the
        // build runs as nobody (below), who may not enter a checkout in a private folder: then a folder
        // of its own in the temporary folder, made afresh.
        m_folder = HOPWARDEN_BUILD_DIR "/package";
        const bool asNobody = ::geteuid() == 0;
        if (asNobody) {
            QVERIFY(m_nobodysFolder.isValid());
            QCOMPARE(runProgram("chown", { "nobody:nogroup", m_nobodysFolder.path() }).exitCode, 0);
            m_folder = m_nobodysFolder.filePath("package");
        }
        m_source = m_folder + "/hopwarden-" HOPWARDEN_VERSION;
        QVERIFY(QDir(m_folder).removeRecursively());
        QVERIFY(QDir().mkpath(m_source));
        QVERIFY(copySource());

        // Debian builds as a user (Rules-Requires-Root: no), and what root may do that a user may not
        // (write a read-only file) must not decide a test: as root, the build runs as nobody, with a
        // compiler cache of its own where one is used. Its temporary files stay in its own folder, as
        // on a build machine, away from those that other users' runs left in /tmp.
        const QString temporary = m_folder + "/tmp";
        QVERIFY(QDir().mkpath(temporary));
        QStringList command = { "env", "TMPDIR=" + temporary, "dpkg-buildpackage", "-us", "-uc", "-jauto" };
        if (asNobody) {
            const QString cache = m_nobodysFolder.filePath("ccache");
            QVERIFY(QDir().mkpath(cache));
            QCOMPARE(runProgram("chown", { "-R", "nobody:nogroup", m_folder, cache }).exitCode, 0);
            command = QStringList { "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env",
                "HOME=" + m_folder, "CCACHE_DIR=" + cache }
                + command;
        }
        const Run build = runProgram(command.first(), command.mid(1), m_source, BUILD_TIMEOUT_MS);
        QFile log(m_folder + "/build.log");
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write(build.out + build.err);
        log.close();
        QVERIFY2(build.exitCode == 0,
            qPrintable(QStringLiteral("dpkg-buildpackage: exit %1, the end of %2:\n%3")
                           .arg(build.exitCode)
                           .arg(log.fileName(), QString::fromLocal8Bit((build.out + build.err).right(6000)))));
        QVERIFY2(!deb().isEmpty(), qPrintable(QDir(m_folder).entryList().join(' ')));
        QVERIFY2(!debugDeb().isEmpty(), qPrintable(QDir(m_folder).entryList().join(' ')));
        QVERIFY(!changes().isEmpty());
        QVERIFY(m_root.isValid() && m_debugRoot.isValid());
        QCOMPARE(runProgram("dpkg-deb", { "-x", deb(), m_root.path() }).exitCode, 0);
        QCOMPARE(runProgram("dpkg-deb", { "-x", debugDeb(), m_debugRoot.path() }).exitCode, 0);
    }

    // The tests ran in the build, and the build said which it left out and why.
    void buildRanTheTestSuite()
    {
        QFile log(m_folder + "/build.log");
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QVERIFY2(text.contains("100% tests passed"), "no test run in the build log");
        QVERIFY(text.contains("not run in the package build: the lab tests"));
    }

    // The source package and both binary packages, through the .changes that lists them. Every override
    // carries the reason for it on the line above.
    void lintianFindsNoErrorOrWarning()
    {
        QFile list(changes());
        QVERIFY(list.open(QIODevice::ReadOnly));
        const QByteArray listed = list.readAll();
        QVERIFY2(listed.contains("hopwarden_" HOPWARDEN_VERSION ".dsc") && listed.contains("hopwarden-dbgsym_"),
            listed.constData());
        const Run run = runProgram("lintian", { "--fail-on", "error,warning", "--display-info", changes() });
        QVERIFY2(run.exitCode == 0, qPrintable(describe("lintian", run)));
        const QString output = QString::fromLocal8Bit(run.out);
        QVERIFY2(
            !output.contains(QRegularExpression("^[EW]: ", QRegularExpression::MultilineOption)), qPrintable(output));
        // Hardening flags lintian sees missing are only infos; the package builds with all of them.
        QVERIFY2(!output.contains("hardening-no-"), qPrintable(output));

        for (const QString &name : QDir(m_source + "/debian").entryList({ "*lintian-overrides" }, QDir::Files)) {
            QFile overrides(m_source + "/debian/" + name);
            QVERIFY(overrides.open(QIODevice::ReadOnly | QIODevice::Text));
            QString previous;
            for (const QString &line : QString::fromUtf8(overrides.readAll()).split('\n')) {
                if (!line.isEmpty() && !line.startsWith('#'))
                    QVERIFY2(previous.startsWith("# ") && previous.size() > 10, qPrintable(name + ": " + line));
                previous = line;
            }
        }
    }

    void controlFields()
    {
        const Run run = runProgram(
            "dpkg-deb", { "--field", deb(), "Package", "Version", "Maintainer", "Section", "Depends", "Recommends" });
        QCOMPARE(run.exitCode, 0);
        const QString fields = QString::fromUtf8(run.out);
        QVERIFY2(fields.contains("Package: hopwarden\n"), qPrintable(fields));
        QVERIFY2(fields.contains("Version: " HOPWARDEN_VERSION "\n"), qPrintable(fields));
        QVERIFY2(fields.contains("Maintainer: Hopwarden developers <"), qPrintable(fields));
        QVERIFY2(fields.contains("Section: net\n"), qPrintable(fields));
        // From the linked libraries, and what is loaded at run time: the SVG image plugin (the toolbar)
        // and netbase's /etc/services (the port of the "whois" service).
        for (const char *dependency :
            { "libqt6widgets6", "libprometheus-cpp-core1.0", "libmicrohttpd12", "libqt6svg6", "netbase" })
            QVERIFY2(fields.contains(QRegularExpression(QStringLiteral("Depends: .*\\b%1\\b").arg(dependency))),
                qPrintable(fields));
        QVERIFY2(fields.contains(QRegularExpression("Recommends: .*\\bqt6-wayland\\b")), qPrintable(fields));
    }

    void holdsEveryFileInItsPlace()
    {
        for (const char *path : { "usr/bin/hopwarden", "usr/lib/hopwarden/hopwarden-icmp.so",
                 "usr/libexec/hopwarden/hopwarden-window", "usr/libexec/hopwarden/hopwarden-metrics",
                 "usr/libexec/hopwarden/hopwarden-probe", "usr/share/applications/hopwarden.desktop",
                 "usr/share/metainfo/io.github.hopwarden.hopwarden.metainfo.xml",
                 "usr/share/icons/hicolor/scalable/apps/hopwarden.svg",
                 "usr/share/icons/hicolor/48x48/apps/hopwarden.png", "usr/share/man/man1/hopwarden.1.gz",
                 "usr/share/doc/hopwarden/copyright", "usr/share/doc/hopwarden/changelog.gz",
                 "lib/systemd/system/hopwarden-metrics.service", "etc/default/hopwarden-metrics",
                 "usr/share/hopwarden/grafana-dashboard.json", "usr/share/hopwarden/prometheus-alerts.yml" })
            QVERIFY2(QFileInfo(m_root.filePath(path)).isFile(), path);
        // Nothing in the shared library folders, where ldconfig and other programs would see it.
        const QStringList libraries
            = QDir(m_root.filePath("usr/lib")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
        QCOMPARE(libraries, QStringList { "hopwarden" });
        // The maintainer scripts give the probe program its capability and leave the service neither
        // enabled nor started: no ldconfig, no systemctl start.
        const Run postinst = runProgram("dpkg-deb", { "--info", deb(), "postinst" });
        QCOMPARE(postinst.exitCode, 0);
        const QByteArray &script = postinst.out;
        QVERIFY2(script.contains("setcap cap_net_raw+ep \"$PROBE\"") && !script.contains("ldconfig")
                && !script.contains("systemctl --system start") && !script.contains("deb-systemd-invoke start"),
            script.constData());
    }

    // Stripped binaries whose debugging information is in the -dbgsym package, found by build id.
    void debugSymbolsAreInTheDbgsymPackage_data()
    {
        QTest::addColumn<QString>("path");
        for (const char *path :
            { "usr/bin/hopwarden", "usr/lib/hopwarden/hopwarden-icmp.so", "usr/libexec/hopwarden/hopwarden-window",
                "usr/libexec/hopwarden/hopwarden-metrics", "usr/libexec/hopwarden/hopwarden-probe" })
            QTest::newRow(path) << path;
    }
    void debugSymbolsAreInTheDbgsymPackage()
    {
        QFETCH(QString, path);
        const QString binary = m_root.filePath(path);
        const Run sections = runProgram("readelf", { "-S", "-W", binary });
        QCOMPARE(sections.exitCode, 0);
        QVERIFY2(!sections.out.contains(".debug_info") && !sections.out.contains(".symtab"), "not stripped");
        const QString id = buildId(binary);
        QVERIFY2(id.size() > 2, "no build id");
        const QString debugFile
            = m_debugRoot.filePath(QStringLiteral("usr/lib/debug/.build-id/%1/%2.debug").arg(id.left(2), id.mid(2)));
        QVERIFY2(QFileInfo(debugFile).isFile(), qPrintable(debugFile));
    }

    // The service measures on a stock system with CAP_NET_RAW alone, and stays as confined as before.
    void serviceHoldsOnlyCapNetRaw()
    {
        const QString unit = m_root.filePath("lib/systemd/system/hopwarden-metrics.service");
        QFile file(unit);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY2(text.contains("\nCapabilityBoundingSet=CAP_NET_RAW\n")
                && text.contains("\nAmbientCapabilities=CAP_NET_RAW\n") && text.contains("\nNoNewPrivileges=yes\n"),
            text.constData());
        if (tool("systemd-analyze").isEmpty())
            QSKIP("systemd-analyze is not installed");
        const Run run = runProgram("systemd-analyze", { "security", "--offline=yes", unit });
        const QRegularExpressionMatch level
            = QRegularExpression("Overall exposure level for \\S+: ([0-9.]+)").match(QString::fromUtf8(run.out));
        QVERIFY2(level.hasMatch(), qPrintable(describe("systemd-analyze", run)));
        QVERIFY2(level.captured(1).toDouble() <= 1.7, qPrintable(level.captured(0)));
    }

    // Installed: the capability on the probe program alone, which links no Qt; nobody traces under
    // Debian's ping_group_range "1 0" through it; a purge leaves no file of the package behind.
    void installsWithTheCapabilityOnTheProbeAlone()
    {
        if (::geteuid() != 0)
            QSKIP("installing the package needs root");
        for (const char *name : { "getcap", "dpkg", "ldd", "unshare", "ip" })
            if (tool(name).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(name)));
        if (runProgram("dpkg-query", { "--status", "hopwarden" }).exitCode == 0)
            QSKIP("a hopwarden package is installed on this system already: it is left alone");
        const Run listed = runProgram("dpkg-deb", { "--contents", deb() });
        Run install = runProgram("dpkg", { "--install", deb() });
        auto purge = qScopeGuard([] { runProgram("dpkg", { "--purge", "hopwarden" }); });
        QVERIFY2(install.exitCode == 0, qPrintable(describe("dpkg --install", install)));

        const Run libraries = runProgram("ldd", { "/usr/libexec/hopwarden/hopwarden-probe" });
        QCOMPARE(libraries.exitCode, 0);
        QVERIFY2(!libraries.out.contains("libQt"), libraries.out.constData());

        // The files dpkg put in place, for the purge to take away.
        QStringList files;
        for (const QString &line : QString::fromUtf8(listed.out).split('\n')) {
            const QString path = line.section(' ', -1).mid(1);
            if (path.size() > 1 && !path.endsWith('/') && !line.contains(" -> "))
                files << path;
        }
        QVERIFY(files.contains("/usr/libexec/hopwarden/hopwarden-probe"));
        // Of the package's files, only the probe program has a capability.
        const Run caps = runProgram("getcap", files);
        QCOMPARE(QString::fromUtf8(caps.out).trimmed(),
            QStringLiteral("/usr/libexec/hopwarden/hopwarden-probe cap_net_raw=ep"));

        // In a network namespace of its own whose ping_group_range is Debian's "1 0", nobody traces its
        // loopback over both families through the installed probe program, with no advice on what would
        // allow ICMP.
        for (const QString target : { "127.0.0.1", "::1" }) {
            const QString command = QStringLiteral("set -e; ip link set lo up;"
                                                   " echo '1 0' > /proc/sys/net/ipv4/ping_group_range; cd /;"
                                                   " exec setpriv --reuid=nobody --regid=nogroup --clear-groups"
                                                   " /usr/bin/hopwarden --report --cycles 1 --format csv %1")
                                        .arg(target);
            const Run traced = runProgram("unshare", { "--net", "sh", "-c", command });
            QVERIFY2(traced.exitCode == 0, qPrintable(describe("hopwarden --report " + target + " as nobody", traced)));
            const QList<QByteArray> rows = traced.out.trimmed().split('\n');
            QCOMPARE(rows.size(), 2);
            QVERIFY2(rows[1].startsWith("1," + target.toLatin1() + ","), traced.out.constData());
            QVERIFY2(!traced.err.contains("ping_group_range"), traced.err.constData());
        }
        purge.dismiss();
        const Run removed = runProgram("dpkg", { "--purge", "hopwarden" });
        QVERIFY2(removed.exitCode == 0, qPrintable(describe("dpkg --purge", removed)));
        for (const QString &path : files)
            QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
        QVERIFY(!QFileInfo::exists("/etc/default/hopwarden-metrics"));
        QVERIFY(!QFileInfo::exists("/usr/libexec/hopwarden"));
    }

    // Unpacked anywhere, the package's program finds the package's module beside it and traces.
    void unpackedProgramTracesLoopback()
    {
        QTemporaryDir folder;
        const Run run = runProgram(m_root.filePath("usr/bin/hopwarden"),
            { "--report", "--cycles", "1", "--format", "csv", "127.0.0.1" }, folder.path());
        if (run.err.contains("Unable to open PING service!"))
            QSKIP(ICMP_REFUSED);
        QVERIFY2(run.exitCode == 0, qPrintable(describe("the packaged program", run)));
        const QList<QByteArray> rows = run.out.trimmed().split('\n');
        QCOMPARE(rows.size(), 2);
        QVERIFY2(rows[1].startsWith("1,127.0.0.1,"), rows[1].constData());
    }
};

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    TestPackageLab test;
    QTEST_SET_MAIN_SOURCE_PATH
    const int result = QTest::qExec(&test, argc, argv);
    return result == 0 && g_skipped ? SKIPPED_EXIT_CODE : result;
}

#include "tst_package_lab.moc"
