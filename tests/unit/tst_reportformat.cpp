// The report formats: which one a file's name asks for, the CSV's text cells as a spreadsheet reads
// them, and the HTML page as a browser shows it.
#include "echo/pinger.h"
#include "platform/winsock.h"
#include "trace/columns.h"
#include "trace/csvtext.h"
#include "trace/hopdata.h"
#include "trace/reportformat.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <memory>
#include <vector>

namespace {

struct Hop
{
    const char *address;
    const char *name;
    int sent;
    int received;
    std::vector<DWORD> rttsUs;
    bool noResponse = false;
};

// Three round-trip times of a hop apart (minimum, average, maximum and last all differ), a placeholder,
// and names with the characters a page must show as text.
const std::vector<Hop> fixtureHops = {
    { "192.0.2.1", "gw & edge.example.net", 4, 4, { 1200, 3400, 2000, 1800 } },
    { "0.0.0.0", "[No response]", 0, 0, {}, true },
    { "198.51.100.7", "<b>core</b> \"1\" 'x' <script>x()</script>", 5, 4, { 20000, 25000, 21000, 40000 } },
};

// What the rows say of those hops, every column, as worked out by hand.
const QStringList fixtureRows = {
    "1\t192.0.2.1\tgw & edge.example.net\t4\t4\t1.8ms\t2.1ms\t1.2ms\t3.4ms\t0%",
    "2\t---\t[No response]\t---\t---\t---\t---\t---\t---\t---",
    "3\t198.51.100.7\t<b>core</b> \"1\" 'x' <script>x()</script>\t5\t4\t40.0ms\t26.5ms\t20.0ms\t40.0ms\t20%",
};
const QString fixtureHeader = "Hop\tIP Address\tHost Name\tSent\tRecv\tRTT\tAv RTT\tMin RTT\tMax RTT\t% Loss";

void fill(HopList &hops, const std::vector<Hop> &fixture)
{
    for (const Hop &hop : fixture) {
        auto pinger = std::make_unique<CPinger>(DWORD(wsock::inet_addr(hop.address)));
        pinger->SetName(hop.name);
        pinger->SetSent(hop.sent);
        pinger->SetReceived(hop.received);
        for (DWORD rtt : hop.rttsUs) {
            pinger->RecordRttMicroseconds(rtt);
        }
        if (hop.noResponse)
            pinger->MarkNoResponse();
        hops.pingers[hops.count++] = std::move(pinger);
    }
}

QString unescaped(QString text)
{
    return text.replace("&lt;", "<").replace("&gt;", ">").replace("&nbsp;", " ").replace("&amp;", "&");
}

// A page of the test's own that opens the report in a frame and writes out what the browser made of
// it: its title, the heading's terms, every table row's cells as rendered text (innerText), the times'
// machine-readable values and how many elements the hops' names could have smuggled in.
const char harness[] = R"(<!DOCTYPE html>
<html><body><pre id="out"></pre><iframe id="report" src="report.html"></iframe>
<script>
const frame = document.getElementById('report');
frame.onload = () => {
    const page = frame.contentDocument;
    const lines = ['title\t' + page.title, 'heading\t' + page.querySelector('h1').innerText];
    for (const term of page.querySelectorAll('dt'))
        lines.push(term.innerText + '\t' + term.nextElementSibling.innerText);
    for (const row of page.querySelectorAll('table tr'))
        lines.push(Array.from(row.cells, cell => cell.innerText).join('\t'));
    for (const time of page.querySelectorAll('time'))
        lines.push('datetime\t' + time.dateTime);
    lines.push('smuggled\t' + page.querySelectorAll('b, script').length);
    lines.push('headers\t' + page.querySelectorAll('thead th').length);
    document.getElementById('out').textContent = lines.join('\n');
};
</script></body></html>
)";

QStringList chromiumArguments(const QString &profile)
{
    QStringList arguments { "--headless", "--disable-gpu", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--no-first-run", "--user-data-dir=" + profile };
    // Chromium's sandbox refuses to run as root.
    if (geteuid() == 0)
        arguments << "--no-sandbox";
    return arguments;
}

} // namespace

class TestReportFormat : public QObject
{
    Q_OBJECT

private slots:
    void formatOfTheFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("format");
        QTest::newRow("text") << "report.txt" << int(ReportFormat::Text);
        QTest::newRow("csv, capitals") << "/tmp/Report.CSV" << int(ReportFormat::Csv);
        QTest::newRow("json in a folder with a dot") << "/tmp/a.html/report.json" << int(ReportFormat::Json);
        QTest::newRow("html") << "report.html" << int(ReportFormat::Html);
        QTest::newRow("htm") << "report.HTM" << int(ReportFormat::Html);
        QTest::newRow("no extension") << "report" << int(ReportFormat::Text);
        QTest::newRow("another extension after html") << "report.html.txt" << int(ReportFormat::Text);
        QTest::newRow("an extension of its own") << "report.xml" << int(ReportFormat::Text);
        QTest::newRow("the bare word") << "csv" << int(ReportFormat::Text);
    }
    void formatOfTheFileName()
    {
        QFETCH(QString, name);
        QTEST(int(ReportFormatOfFile(name.toStdString())), "format");
    }

    // A name that a spreadsheet would run as a formula is text with a leading quote; the quoting for
    // commas and quotes comes after it.
    void csvTextCells_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("cell");
        QTest::newRow("command") << "=cmd|'/C calc'!A0"
                                 << "'=cmd|'/C calc'!A0";
        QTest::newRow("plus, quoted for its quotes") << "+HYPERLINK(\"http://x\")"
                                                     << "\"'+HYPERLINK(\"\"http://x\"\")\"";
        QTest::newRow("at") << "@SUM(1)"
                            << "'@SUM(1)";
        QTest::newRow("a dash alone") << "-"
                                      << "'-";
        QTest::newRow("a negative number as a name") << "-1"
                                                     << "'-1";
        QTest::newRow("TAB first") << "\tx"
                                   << "'\tx";
        QTest::newRow("CR first, quoted for the line end") << "\r=1"
                                                           << "\"'\r=1\"";
        QTest::newRow("formula with a comma") << "=1,2"
                                              << "\"'=1,2\"";
        QTest::newRow("sign inside the text") << "a-b=c+d@e"
                                              << "a-b=c+d@e";
        QTest::newRow("a number as a name") << "12.5"
                                            << "12.5";
        QTest::newRow("comma alone") << "a,b"
                                     << "\"a,b\"";
        QTest::newRow("empty") << ""
                               << "";
    }
    void csvTextCells()
    {
        QFETCH(QString, text);
        QFETCH(QString, cell);
        QCOMPARE(QString::fromStdString(CsvTextCell(text.toStdString())), cell);
    }

    // In the report only the name is such text: the numbers and the address of the row stay as they are.
    void csvReportGuardsTheNameAlone_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("cell");
        QTest::newRow("formula") << QByteArray("=HYPERLINK(1)") << "'=HYPERLINK(1)";
        QTest::newRow("a dash alone") << QByteArray("-") << "'-";
        // The name's TAB is shown as its picture before it is a cell: nothing for a spreadsheet to run.
        QTest::newRow("TAB first") << QByteArray("\t-x") << "\u2409-x";
        QTest::newRow("plain") << QByteArray("gw.example.net") << "gw.example.net";
    }
    void csvReportGuardsTheNameAlone()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, cell);
        ResetColumnTable();
        const auto csvOf = [](const char *text) {
            HopList hops;
            std::vector<Hop> fixture = { fixtureHops[2] };
            fixture[0].name = text;
            fill(hops, fixture);
            return QString::fromStdString(FormatReport(hops, Columns(), ReportFormat::Csv));
        };
        const QString plain = csvOf("x");
        QVERIFY2(plain.endsWith("\n1,198.51.100.7,x,5,4,20,40.0,26.5,20.0,40.0,9.3,9.3,,\n"), qPrintable(plain));
        QCOMPARE(csvOf(name.constData()), QString(plain).replace(",x,", "," + cell + ","));
    }

    void htmlPageAsChromiumRendersIt_data()
    {
        QTest::addColumn<int>("hiddenColumn");
        QTest::addColumn<bool>("particulars");
        QTest::newRow("every column") << -1 << false;
        QTest::newRow("Host Name hidden") << COLUMN_HOST_NAME << false;
        QTest::newRow("% Loss hidden") << COLUMN_LOSS << false;
        QTest::newRow("the trace's particulars") << -1 << true;
    }
    // The page shows the target, the time and the table, its texts as the hop data says them: the
    // names' markup as text, no element of theirs in the page. With the trace's particulars, it says
    // where it went and how, since when and for how long in UTC, from which host and with which settings.
    void htmlPageAsChromiumRendersIt()
    {
        QFETCH(int, hiddenColumn);
        QFETCH(bool, particulars);
        const QString chromium = QStandardPaths::findExecutable("chromium");
        if (chromium.isEmpty())
            QFAIL("chromium is not installed (scripts/install-deps installs it)");

        ResetColumnTable();
        if (hiddenColumn >= 0)
            SetColumnVisible(Columns(), hiddenColumn, false);
        HopList hops;
        fill(hops, fixtureHops);
        ReportHeading heading;
        heading.target = "http://example.org/<i>&amp;\"";
        heading.time = "2026-12-26T09:04:40+01:00";
        if (particulars) {
            heading.address = "2001:db8::7";
            heading.probe = ICMP_ECHO_PROBE;
            // 09:04:40 in UTC+1 is 08:04:40 UTC; the trace ran an hour, two minutes and five seconds before.
            heading.started = 1'798'272'280 - 3725;
            heading.runningSeconds = 3725 - 600;
            heading.sourceHost = "probe<1>.example.net";
            heading.settings = { { "Ping timeout value (ms)", "2000" }, { "Ignore first hop", "yes" } };
        }
        const std::string page = FormatReport(hops, Columns(), ReportFormat::Html, heading);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const auto &[name, text] : { std::pair { QStringLiteral("report.html"), QByteArray::fromStdString(page) },
                 std::pair { QStringLiteral("harness.html"), QByteArray(harness) } }) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text);
        }
        QProcess browser;
        browser.start(chromium,
            chromiumArguments(dir.filePath("profile"))
                << "--allow-file-access-from-files"
                << "--dump-dom" << QUrl::fromLocalFile(dir.filePath("harness.html")).toString());
        QVERIFY2(browser.waitForFinished(60000), "chromium did not finish");
        const QString dom = QString::fromUtf8(browser.readAllStandardOutput());
        const int start = dom.indexOf("<pre id=\"out\">");
        const int end = dom.indexOf("</pre>");
        QVERIFY2(start >= 0 && end > start, qPrintable(dom + QString::fromUtf8(browser.readAllStandardError())));
        const QStringList lines = unescaped(dom.mid(start + 14, end - start - 14)).split('\n');

        auto shown = [hiddenColumn](const QString &row) {
            QStringList cells = row.split('\t');
            if (hiddenColumn >= 0)
                cells.removeAt(hiddenColumn);
            return cells.join('\t');
        };
        QStringList expected = { "title\tHopwarden report: " + QString::fromStdString(heading.target),
            "heading\tHopwarden report", "Target\t" + QString::fromStdString(heading.target),
            "Time\t" + QString::fromStdString(heading.time) };
        if (particulars)
            expected << "Address\t2001:db8::7"
                     << "Probe\tICMP echo"
                     << "Started\t2026-12-26 07:02:35 UTC"
                     << "Duration\t52 min 05 s"
                     << "From host\tprobe<1>.example.net"
                     << "Ping timeout value (ms)\t2000"
                     << "Ignore first hop\tyes";
        expected << shown(fixtureHeader);
        for (const QString &row : fixtureRows)
            expected << shown(row);
        if (particulars)
            expected << "datetime\t2026-12-26T07:02:35Z"
                     << "datetime\tPT3125S";
        expected << "smuggled\t0" << QStringLiteral("headers\t%1").arg(hiddenColumn >= 0 ? 9 : 10);
        QCOMPARE(lines, expected);

        // A picture of the page for a person to look at, beside the other tests' pictures.
        if (hiddenColumn < 0) {
            const QString artifacts = qEnvironmentVariable("HOPWARDEN_ARTIFACTS", QDir::currentPath());
            QDir().mkpath(artifacts);
            QProcess picture;
            picture.start(chromium,
                chromiumArguments(dir.filePath("profile")) << "--window-size=1000,420"
                                                           << "--screenshot=" + artifacts
                        + "/report.png" << QUrl::fromLocalFile(dir.filePath("report.html")).toString());
            QVERIFY(picture.waitForFinished(60000));
        }
    }
};

QTEST_GUILESS_MAIN(TestReportFormat)
#include "tst_reportformat.moc"
