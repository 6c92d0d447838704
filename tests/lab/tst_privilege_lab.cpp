// A copy of the program given CAP_NET_RAW as a file capability, run by an unprivileged user: the
// environment may no longer choose the code it runs. Beside it the same copy without the capability,
// which still takes the module its environment names, as tests rely on. Each run happens in a
// namespace of the test's own, which allows no datagram ICMP sockets, and traces only its loopback.
#include "netlab.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>

namespace {

constexpr int RUN_TIMEOUT_MS = 60000;
const char RUN_AS[] = "nobody";
const char REFUSED_BOX[] = "Unable to open PING service!";
const char REFUSED_ADVICE[] = "sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"";

QString tool(const QString &name)
{
    return QStandardPaths::findExecutable(name, { "/usr/sbin", "/usr/bin", "/sbin", "/bin" });
}

bool copyExecutable(const QString &from, const QString &to)
{
    return QFile::copy(from, to)
        && QFile::setPermissions(to,
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                | QFile::ReadOther | QFile::ExeOther);
}

} // namespace

class TestPrivilegeLab : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<netlab::Lab> m_lab;
    QString m_ns;

    // A folder under the test's own that the user running the program may enter and read; with
    // `writable` it is the user's own.
    QString folder(const QString &name, bool writable = false)
    {
        const QString path = m_dir.filePath(name);
        if (!QDir().mkpath(path))
            return {};
        chmod(QFile::encodeName(path).constData(), 0755);
        if (writable) {
            const passwd *account = getpwnam(RUN_AS);
            if (!account || chown(QFile::encodeName(path).constData(), account->pw_uid, account->pw_gid) != 0)
                return {};
        }
        return path;
    }

    // The program and its ICMP module side by side, as in the build tree. Empty when the copy could
    // not be made.
    QString copyOfProgram(const QString &name)
    {
        const QString bin = folder(name);
        const QString program = bin + "/hopwarden";
        if (bin.isEmpty() || !copyExecutable(PROGRAM_PATH, program)
            || !QFile::copy(MODULE_PATH, bin + "/hopwarden-icmp.so"))
            return {};
        return program;
    }

    // Gives the file CAP_NET_RAW; what stood in the way otherwise.
    static QString giveCapability(const QString &program)
    {
        struct statvfs fileSystem;
        if (statvfs(QFile::encodeName(program).constData(), &fileSystem) == 0 && (fileSystem.f_flag & ST_NOSUID))
            return "the temporary folder is on a file system mounted nosuid, where file capabilities do nothing";
        QProcess setcap;
        setcap.start(tool("setcap"), { "cap_net_raw+ep", program });
        if (!setcap.waitForFinished(RUN_TIMEOUT_MS) || setcap.exitCode() != 0)
            return "setcap failed: " + QString::fromLocal8Bit(setcap.readAllStandardError());
        return {};
    }

    // One report of the namespace's loopback by the unprivileged user, in a folder of its own.
    netlab::Lab::Result report(
        const QString &program, const QString &runFolder, const QStringList &env, const QString &options = {})
    {
        const QString command = QStringLiteral("cd '%1' && exec '%2' --report --cycles 1 --format csv %3 127.0.0.1")
                                    .arg(runFolder, program, options);
        return m_lab->exec(m_ns, { "sh", "-c", command }, RUN_TIMEOUT_MS, RUN_AS, env);
    }

private slots:
    void initTestCase()
    {
        NETLAB_SKIP_WITHOUT_LAB();
        if (tool("setcap").isEmpty())
            QSKIP("setcap is not installed (package libcap2-bin)");
        QVERIFY(m_dir.isValid());
        // QTemporaryDir makes its folder for its owner alone; the user must reach what lies in it.
        QVERIFY(chmod(QFile::encodeName(m_dir.path()).constData(), 0755) == 0);
        m_lab = std::make_unique<netlab::Lab>("priv");
        m_ns = m_lab->addHost("host");
        // The kernel's default for a namespace, made plain: no group may open a datagram ICMP socket,
        // so a trace needs the capability.
        QVERIFY(m_lab->setPingGroupRange(m_ns, 1, 0));
    }

    void environmentNamesNoModuleToACapability_data()
    {
        QTest::addColumn<bool>("capability");
        QTest::newRow("program with CAP_NET_RAW") << true;
        QTest::newRow("the same program without") << false;
    }
    void environmentNamesNoModuleToACapability()
    {
        QFETCH(bool, capability);
        const QString tag = capability ? "cap" : "plain";
        const QString program = copyOfProgram("bin-" + tag);
        QVERIFY(!program.isEmpty());
        if (capability) {
            if (const QString problem = giveCapability(program); !problem.isEmpty())
                QSKIP(qPrintable(problem));
        }
        const QString modules = folder("modules-" + tag);
        QVERIFY(QFile::copy(LOADMARK_PATH, modules + "/loadmark.so"));
        const QString runFolder = folder("run-" + tag, true);
        QVERIFY(!runFolder.isEmpty());
        const QString mark = runFolder + "/loaded";

        const netlab::Lab::Result run = report(
            program, runFolder, { "HOPWARDEN_ICMP_MODULE=" + modules + "/loadmark.so", "HOPWARDEN_LOAD_MARK=" + mark });
        const QByteArray said = "exit " + QByteArray::number(run.exitCode) + "\n" + run.out + run.err;
        if (capability) {
            QVERIFY2(!QFile::exists(mark), said.constData());
            // The capability was in force (no datagram sockets here), and the copy traced with the
            // module beside it.
            QVERIFY2(run.exitCode == 0, said.constData());
            QVERIFY2(run.out.contains("\n1,127.0.0.1,"), said.constData());
        } else {
            QVERIFY2(QFile::exists(mark), said.constData());
        }
    }

    // Nor may it choose where the settings are kept: with the capability, --xdg-settings takes neither
    // XDG_CONFIG_HOME nor HOME, only the home folder of the user's account. Without it, the variable
    // names the folder, which is made.
    void environmentNamesNoSettingsFolderToACapability_data()
    {
        QTest::addColumn<bool>("capability");
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("madeUnder"); // the settings folder under the one the variable names
        QTest::newRow("XDG_CONFIG_HOME, with CAP_NET_RAW") << true << "XDG_CONFIG_HOME"
                                                           << "hopwarden";
        QTest::newRow("HOME, with CAP_NET_RAW") << true << "HOME"
                                                << ".config/hopwarden";
        QTest::newRow("XDG_CONFIG_HOME, without") << false << "XDG_CONFIG_HOME"
                                                  << "hopwarden";
        QTest::newRow("HOME, without") << false << "HOME"
                                       << ".config/hopwarden";
    }
    void environmentNamesNoSettingsFolderToACapability()
    {
        QFETCH(bool, capability);
        QFETCH(QString, variable);
        QFETCH(QString, madeUnder);
        const passwd *account = getpwnam(RUN_AS);
        QVERIFY(account && account->pw_dir);
        const QString accountFolder = QFile::decodeName(account->pw_dir);
        // The account's folder is where the settings would be made: it must be one nobody can make.
        if (capability && QFileInfo::exists(accountFolder))
            QSKIP(qPrintable(QStringLiteral("the home folder of %1 is there: %2").arg(RUN_AS, accountFolder)));
        const QString tag = QString(capability ? "cap-" : "plain-") + variable.toLower();
        const QString program = copyOfProgram("bin-settings-" + tag);
        QVERIFY(!program.isEmpty());
        if (capability) {
            if (const QString problem = giveCapability(program); !problem.isEmpty())
                QSKIP(qPrintable(problem));
        }
        const QString runFolder = folder("run-settings-" + tag, true);
        const QString named = folder("named-" + tag, true);
        QVERIFY(!runFolder.isEmpty() && !named.isEmpty());
        // The other variable is empty, which counts as not set.
        const QStringList env = variable == "HOME" ? QStringList { "HOME=" + named, "XDG_CONFIG_HOME=" }
                                                   : QStringList { "XDG_CONFIG_HOME=" + named, "HOME=" + runFolder };

        const netlab::Lab::Result run = report(program, runFolder, env, "--xdg-settings");
        const QByteArray said = "exit " + QByteArray::number(run.exitCode) + "\n" + run.out + run.err;
        QCOMPARE(QFileInfo::exists(named + "/" + madeUnder), !capability);
        if (capability) {
            QVERIFY2(run.err.contains(QFile::encodeName(accountFolder + "/.config/hopwarden")), said.constData());
            QVERIFY2(run.out.contains("\n1,127.0.0.1,"), said.constData());
        }
    }

    // Without the capability and without datagram sockets the box's text comes with what would allow
    // ICMP.
    void refusedSocketSaysWhatAllowsIt()
    {
        const QString program = copyOfProgram("bin-refused");
        QVERIFY(!program.isEmpty());
        const QString runFolder = folder("run-refused", true);
        QVERIFY(!runFolder.isEmpty());
        const netlab::Lab::Result run = report(program, runFolder, { "HOPWARDEN_ICMP_MODULE=" });
        QVERIFY2(run.exitCode > 0, run.err.constData());
        QVERIFY2(run.err.contains(REFUSED_BOX), run.err.constData());
        QCOMPARE(run.err.count(REFUSED_ADVICE), 1);
        // After the advice, one line says that the service could not be opened; nothing repeats it.
        QCOMPARE(run.err.count(REFUSED_BOX), 1);
        QVERIFY2(!run.err.contains("Unable to create Pinger object!"), run.err.constData());
        QVERIFY(run.out.isEmpty());
    }

    void cleanupTestCase() { m_lab.reset(); }
};

NETLAB_TEST_MAIN(QCoreApplication, TestPrivilegeLab)
#include "tst_privilege_lab.moc"
