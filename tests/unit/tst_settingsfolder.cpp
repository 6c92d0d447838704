// Where --xdg-settings keeps the settings file: the folder the environment names, made when missing
// for the user alone, and the profile functions' relative names taken from it.
#include "platform/profile.h"
#include "settings/options.h"
#include "settings/settingsfolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Stands for a variable that is not set at all.
const QByteArray UNSET = "(unset)";

void setVariable(const char *name, const QByteArray &value)
{
    if (value == UNSET)
        qunsetenv(name);
    else
        qputenv(name, value);
}

QString accountHome()
{
    const passwd *account = getpwuid(getuid());
    return account ? QString::fromLocal8Bit(account->pw_dir) : QString();
}

int modeOf(const QString &path)
{
    struct stat status;
    return stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

} // namespace

class TestSettingsFolder : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QByteArray m_savedHome;
    QByteArray m_savedConfig;
    bool m_configWasSet = false;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_savedHome = qgetenv("HOME");
        m_configWasSet = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        m_savedConfig = qgetenv("XDG_CONFIG_HOME");
        QVERIFY(QDir::setCurrent(m_dir.path()));
    }
    void cleanup()
    {
        SetProfileFolder({});
        qputenv("HOME", m_savedHome);
        setVariable("XDG_CONFIG_HOME", m_configWasSet ? m_savedConfig : UNSET);
    }

    void folderFollowsTheEnvironment_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QByteArray>("home");
        QTest::addColumn<QString>("expected"); // "~" for the account's home folder
        QTest::newRow("XDG_CONFIG_HOME") << QByteArray("/srv/cfg") << QByteArray("/home/u") << "/srv/cfg/hopwarden";
        QTest::newRow("unset: HOME") << UNSET << QByteArray("/home/u") << "/home/u/.config/hopwarden";
        QTest::newRow("empty: HOME") << QByteArray() << QByteArray("/home/u") << "/home/u/.config/hopwarden";
        // The XDG base directory rules: a relative path is invalid and is ignored.
        QTest::newRow("relative: HOME") << QByteArray("cfg") << QByteArray("/home/u") << "/home/u/.config/hopwarden";
        QTest::newRow("no HOME either: the account's") << UNSET << UNSET << "~/.config/hopwarden";
        QTest::newRow("relative HOME: the account's") << UNSET << QByteArray("u") << "~/.config/hopwarden";
    }
    void folderFollowsTheEnvironment()
    {
        QFETCH(QByteArray, config);
        QFETCH(QByteArray, home);
        QFETCH(QString, expected);
        setVariable("XDG_CONFIG_HOME", config);
        setVariable("HOME", home);
        if (expected.startsWith('~'))
            expected.replace(0, 1, accountHome());
        QCOMPARE(QString::fromStdString(XdgSettingsFolder()), expected);
    }

    void folderIsMadeForTheUserAlone_data()
    {
        QTest::addColumn<QString>("folder"); // under the test's folder
        QTest::addColumn<QString>("existing"); // made before, mode 0755; "" for none
        QTest::addColumn<QStringList>("made"); // the folders that must come out with mode 0700
        QTest::newRow("missing, with a missing parent") << "a/config/hopwarden"
                                                        << "a" << QStringList { "a/config", "a/config/hopwarden" };
        QTest::newRow("there already keeps its mode") << "b/hopwarden"
                                                      << "b/hopwarden" << QStringList {};
    }
    void folderIsMadeForTheUserAlone()
    {
        QFETCH(QString, folder);
        QFETCH(QString, existing);
        QFETCH(QStringList, made);
        if (!existing.isEmpty()) {
            QVERIFY(QDir(m_dir.path()).mkpath(existing));
            QVERIFY(chmod(QFile::encodeName(m_dir.filePath(existing)).constData(), 0755) == 0);
        }
        std::string error;
        QVERIFY2(UseSettingsFolder(m_dir.filePath(folder).toStdString(), &error), error.c_str());
        for (const QString &path : made)
            QCOMPARE(modeOf(m_dir.filePath(path)), 0700);
        if (!existing.isEmpty())
            QCOMPARE(modeOf(m_dir.filePath(existing)), 0755);

        // The program's relative name now means the file in that folder, not in the current one.
        QVERIFY(WritePrivateProfileStringA("Setup", "MaxHops", "7", SETTINGS_FILE));
        QVERIFY(QFile::exists(m_dir.filePath(folder + "/hopwarden.ini")));
        QVERIFY(!QFile::exists(m_dir.filePath("hopwarden.ini")));
        QCOMPARE(GetPrivateProfileIntA("Setup", "MaxHops", 0, SETTINGS_FILE), 7u);
    }

    void folderThatCannotBeMadeIsAnError_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a file in its place") << "file"
                                             << "Not a directory";
        QTest::newRow("below a file") << "file/hopwarden"
                                      << "Not a directory";
    }
    void folderThatCannotBeMadeIsAnError()
    {
        QFETCH(QString, folder);
        QFETCH(QString, reason);
        QFile file(m_dir.filePath("file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        const std::string path = m_dir.filePath(folder).toStdString();
        std::string error;
        QVERIFY(!UseSettingsFolder(path, &error));
        QVERIFY2(QString::fromStdString(error).contains(QString::fromStdString(path) + ": " + reason), error.c_str());
        // What is written still goes there and fails, so that the save at exit reports it; nothing
        // lands in the current folder.
        QVERIFY(!WritePrivateProfileStringA("Setup", "MaxHops", "7", SETTINGS_FILE));
        QVERIFY(!QFile::exists(m_dir.filePath("hopwarden.ini")));
    }
};

QTEST_GUILESS_MAIN(TestSettingsFolder)
#include "tst_settingsfolder.moc"
