// Report mode's text, CSV and JSON of names that a hosts file gives the hops: whatever bytes the names
// hold, nothing of them reaches the terminal raw, the CSV is UTF-8 and every column stays under its
// heading. The program runs on the simulated network in a mount namespace of its own, where the test's
// hosts file stands in for /etc/hosts (and its resolv.conf keeps any other lookup on loopback); making
// one needs root.
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

const QByteArray hostsFile = "127.0.0.1 localhost\n"
                             "10.0.0.1 evil\x1b[31mred\x1b]0;t\x07.example\n"
                             "10.0.0.2 \xe2\x80\xaegro.elpmaxe.a-name-longer-than-its-column.example\n"
                             "10.0.0.3 caf\xe9.example\n"
                             "10.0.0.4 target,\"quoted\".example\n";

// The first two answers of each hop: 2 and 3 ms, so one cycle averages 2.5 ms.
const QByteArray route = "hop 10.0.0.1 rtt=2,3\nhop 10.0.0.2 rtt=2,3\nhop 10.0.0.3 rtt=2,3\nhop 10.0.0.4 rtt=2,3\n";

bool validUtf8(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes).toUtf8() == bytes && !bytes.contains("\xef\xbf\xbd\xef\xbf\xbd");
}

// A control character other than the line end.
bool hasControl(const QByteArray &bytes)
{
    for (const char byte : bytes)
        if ((static_cast<unsigned char>(byte) < 0x20 && byte != '\n') || byte == 0x7f)
            return true;
    return bytes.contains("\xe2\x80\xae") || bytes.contains("\xc2\x9b");
}

} // namespace

class TestReportNames : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QByteArray report(const QString &format, QByteArray *errors = nullptr, const QString &target = "10.0.0.4")
    {
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
            environment.remove(name);
        const QString bin = qEnvironmentVariable("HOPWARDEN_BIN_DIR");
        environment.insert("HOPWARDEN_ICMP_MODULE", bin + "/hopwarden-simnet.so");
        environment.insert("HOPWARDEN_SIMNET_SCENARIO", m_dir.filePath("route.txt"));
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(m_dir.path());
        program.start("unshare",
            { "--mount", "--propagation", "private", "sh", "-c",
                "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/resolv.conf && exec \"$3\" --report "
                "--cycles 1 --format \"$4\" \"$5\"",
                "sh", m_dir.filePath("hosts"), m_dir.filePath("resolv.conf"), bin + "/hopwarden", format, target });
        if (!program.waitForFinished(30000))
            return "(did not end)";
        if (errors)
            *errors = program.readAllStandardError();
        return program.readAllStandardOutput();
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0 || QStandardPaths::findExecutable("unshare").isEmpty())
            QSKIP("a mount namespace of the test's own needs root and unshare");
        QVERIFY(m_dir.isValid());
        for (const auto &[name, text] : { std::pair { "hosts", hostsFile }, std::pair { "route.txt", route },
                 std::pair { "resolv.conf", QByteArray("nameserver 127.0.0.1\n") } }) {
            QFile file(m_dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text);
        }
    }

    void textShowsControlsAndKeepsItsColumns()
    {
        const QByteArray text = report("text");
        QVERIFY2(!hasControl(text), text.toPercentEncoding(" \n").constData());
        const QStringList lines = QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 5);
        QVERIFY2(
            lines[1].contains(QString::fromUtf8("evil\u241b[31mred\u241b]0;t\u2407.example ")), qPrintable(lines[1]));
        QVERIFY2(lines[2].contains(" gro.elpmaxe.a-name-longer-than-its-column.example "), qPrintable(lines[2]));
        QVERIFY2(lines[3].contains(QString::fromUtf8("caf\ufffd.example ")), qPrintable(lines[3]));
        // The last column is right-justified: lines of one length end their fields under the heading's.
        for (const QString &line : lines)
            QVERIFY2(line.size() == lines[0].size(), qPrintable(line));
        // Each hop's RTT, Av RTT, Min RTT and Max RTT with its tenth of a millisecond.
        const QRegularExpression rtts("  3\\.0ms +2\\.5ms +2\\.0ms +3\\.0ms +0%$");
        for (int row = 1; row < lines.size(); ++row)
            QVERIFY2(rtts.match(lines[row]).hasMatch(), qPrintable(lines[row]));
    }

    void csvIsUtf8WithoutControls()
    {
        const QByteArray csv = report("csv");
        QVERIFY(validUtf8(csv));
        QVERIFY2(!hasControl(csv), csv.toPercentEncoding(" \n,").constData());
        const QList<QByteArray> rows = csv.trimmed().split('\n');
        QCOMPARE(rows.size(), 5);
        QCOMPARE(rows[1],
            QByteArray("1,10.0.0.1,evil\u241b[31mred\u241b]0;t\u2407.example,2,2,0,3.0,2.5,2.0,3.0,0.7,1.0,,"));
        QVERIFY2(
            rows[2].startsWith("2,10.0.0.2,gro.elpmaxe.a-name-longer-than-its-column.example,"), rows[2].constData());
        QVERIFY2(rows[3].startsWith("3,10.0.0.3,caf\xef\xbf\xbd.example,"), rows[3].constData());
        QVERIFY2(rows[4].startsWith("4,10.0.0.4,\"target,\"\"quoted\"\".example\","), rows[4].constData());
    }

    // JSON escapes controls itself and keeps the name; bytes that are no UTF-8 read as in the CSV.
    void jsonReadsNamesAsTheCsvDoes()
    {
        const QByteArray json = report("json");
        QVERIFY(validUtf8(json));
        QVERIFY(json.contains("\"evil\\u001b[31mred\\u001b]0;t\\u0007.example\""));
        QVERIFY(json.contains("\"caf\xef\xbf\xbd.example\""));
    }

    // A box that names the target as given: its caption reaches the terminal as a name would.
    void errorAboutTheTargetShowsItsControls()
    {
        QByteArray errors;
        report("text", &errors,
            "http:///\x1b[2J\xe2\x80\xae"
            "evil");
        QVERIFY2(
            errors.contains("hopwarden: http:///\u241b[2Jevil: Unable to locate this hostname!\n"), errors.constData());
        QVERIFY2(!hasControl(errors), errors.toPercentEncoding(" \n").constData());
    }
};

QTEST_GUILESS_MAIN(TestReportNames)
#include "tst_reportnames.moc"
