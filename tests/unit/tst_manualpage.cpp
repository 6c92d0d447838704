// The manual page against the program: every option that `hopwarden --help` shows has its entry in the
// page, every option entry of the page is one the program knows, and the page formats without a warning.
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTest>

namespace {

// The options named anywhere in a text: -h, --report, --history, ... (not the dashes inside words).
QSet<QString> optionsIn(const QString &text)
{
    QSet<QString> options;
    static const QRegularExpression option("(?<![\\w-])(--?[a-z][a-z-]*)");
    for (const QRegularExpressionMatch &match : option.globalMatch(text))
        options.insert(match.captured(1));
    return options;
}

// The tags of the page's .TP paragraphs that are options, as they read once formatted.
QSet<QString> documentedOptions(const QString &page)
{
    QSet<QString> options;
    const QStringList lines = page.split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].trimmed() != ".TP")
            continue;
        QString tag = lines[i + 1];
        tag.remove(QRegularExpression("^\\.[A-Z]+\\s*")).replace("\\-", "-").remove('"');
        if (tag.startsWith('-'))
            options += optionsIn(tag);
    }
    return options;
}

QString readPage()
{
    QFile file(HOPWARDEN_MAN_PAGE);
    return file.open(QIODevice::ReadOnly | QIODevice::Text) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class TestManualPage : public QObject
{
    Q_OBJECT

    QSet<QString> m_helpOptions;
    QString m_page;

private slots:
    void initTestCase()
    {
        QProcess program;
        program.start(qEnvironmentVariable("HOPWARDEN_BIN_DIR") + "/hopwarden", { "--help" });
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitCode(), 0);
        m_helpOptions = optionsIn(QString::fromUtf8(program.readAllStandardOutput()));
        // The help shows at least the options of every mode.
        for (const char *option : { "--report", "--metrics", "--help", "--version" })
            QVERIFY2(m_helpOptions.contains(option), option);
        m_page = readPage();
        QVERIFY(!m_page.isEmpty());
    }

    void everyOptionOfTheHelpHasAnEntry()
    {
        const QSet<QString> documented = documentedOptions(m_page);
        QStringList missing;
        for (const QString &option : m_helpOptions)
            if (!documented.contains(option))
                missing += option;
        missing.sort();
        QVERIFY2(missing.isEmpty(), qPrintable("not in the OPTIONS of the manual page: " + missing.join(' ')));
    }

    void everyEntryIsAnOptionOfTheProgram()
    {
        QStringList unknown;
        for (const QString &option : documentedOptions(m_page))
            if (!m_helpOptions.contains(option))
                unknown += option;
        unknown.sort();
        QVERIFY2(unknown.isEmpty(), qPrintable("in the manual page but not in --help: " + unknown.join(' ')));
    }

    // man's own check, as a reader's `man` formats the page: no unknown macro, no bad escape.
    void formatsWithoutWarnings()
    {
        const QString man = QStandardPaths::findExecutable("man");
        if (man.isEmpty())
            QSKIP("man is not installed (package man-db)");
        // A locale that is not generated (a build machine's LANG) makes man warn that it cannot set it:
        // that is no fault of the page, so the page is read in the locale every system has.
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LC_ALL", "C.UTF-8");
        process.setProcessEnvironment(environment);
        process.start(man, { "--warnings", "-l", HOPWARDEN_MAN_PAGE });
        QVERIFY(process.waitForFinished(30000));
        const QByteArray errors = process.readAllStandardError();
        QCOMPARE(process.exitCode(), 0);
        QVERIFY2(errors.isEmpty(), errors.constData());
        QVERIFY(process.readAllStandardOutput().contains("trace the route to a host"));
    }
};

QTEST_GUILESS_MAIN(TestManualPage)
#include "tst_manualpage.moc"
