// The trace over real ICMP, through the real module, across a network of the test's own namespaces:
// host - r1 - r2 (silent) - r3 - target, with the hop names in the host namespace's hosts file.
//
// The program runs as a user starts it, with the target on its command line, inside the host namespace:
// `ip netns exec` is what gives it that namespace's hosts file. This test binary is started there again
// in child mode (TRACE_CHILD_VARIABLE), where it runs the program in-process, offscreen, answers its
// boxes and, once every hop has been pinged a few times, prints what the window shows and exits. The
// real `hopwarden` binary is also run there, and the pings it sends are counted at the routers.
#include "app/mainwindow.h"
#include "app/startup.h"
#include "hoptable/columns.h"
#include "hoptable/hoplist.h"
#include "netlab.h"
#include "platform/gui/widgetwindow.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "trace/session.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QWidget>

#include <cstdio>
#include <memory>

namespace {

const char TRACE_CHILD_VARIABLE[] = "HOPWARDEN_TRACE_CHILD";
const char TRACE_ANSWER_VARIABLE[] = "HOPWARDEN_TRACE_ANSWER";
// The child's whole run, and the parent's wait for it.
constexpr int CHILD_LIMIT_MS = 20000;
constexpr int EXEC_LIMIT_MS = 40000;
// Monitoring pings each hop at least this often before the child reports.
constexpr int PINGS_PER_HOP = 4;

// ---- child mode ----

struct ChildRun
{
    QStringList boxes;
    QByteArray answer;
    bool started = false;
    bool firstRoundShown = false;
    QDeadlineTimer deadline { CHILD_LIMIT_MS };
};

ChildRun child;

QString escaped(QString text)
{
    return text.replace('\n', QLatin1String("\\n"));
}

QAbstractItemModel *listModel()
{
    return HopListView() ? HopListView()->model() : nullptr;
}

QString cell(int row, int kind)
{
    const ColumnDef &column = Columns().columns[kind];
    return column.visible ? listModel()->index(row, column.position).data().toString() : QString();
}

void printRows(const char *label)
{
    for (int row = 0; row < listModel()->rowCount(); ++row) {
        QStringList cells;
        for (int kind = 0; kind < COLUMN_COUNT; ++kind)
            cells << cell(row, kind);
        std::printf("%s\t%s\n", label, qPrintable(cells.join('\t')));
    }
}

// The lowest Sent on screen among the hops that are pinged; -1 while there are none.
int fewestPings()
{
    int fewest = -1;
    for (int row = 0; row < listModel()->rowCount(); ++row) {
        if (cell(row, COLUMN_IP_ADDRESS) == "---")
            continue;
        const int sent = cell(row, COLUMN_SENT).toInt();
        fewest = fewest < 0 ? sent : std::min(fewest, sent);
    }
    return fewest;
}

void finishChild(const char *why)
{
    std::printf("end\t%s\n", why);
    std::printf("title\t%s\n", qPrintable(WindowWidget(MainWindow())->windowTitle()));
    for (const QString &box : std::as_const(child.boxes))
        std::printf("box\t%s\n", qPrintable(box));
    printRows("row");
    std::fflush(stdout);
    PostMessage(MainWindow(), WM_COMMAND, IDM_EXIT, 0);
}

void watchChild()
{
    if (!MainWindow() || !listModel())
        return;
    if (WindowSession().TraceTableIsActive()) {
        child.started = true;
    } else if (child.started) {
        finishChild("stopped");
        return;
    }
    const int pings = Hops().count > 0 && WindowSession().TraceTableIsActive() ? fewestPings() : -1;
    if (pings >= 2 && !child.firstRoundShown) {
        child.firstRoundShown = true;
        printRows("first");
    }
    if (pings >= PINGS_PER_HOP)
        finishChild("pinged");
    else if (child.deadline.hasExpired())
        finishChild("time limit");
    else
        QTimer::singleShot(10, watchChild);
}

int runChild(int argc, char **argv)
{
    QApplication application(argc, argv);
    child.answer = qgetenv(TRACE_ANSWER_VARIABLE);
    SetMessageBoxPresenter([](HWND, const char *text, const char *caption, UINT type) {
        child.boxes << QStringLiteral("%1\t0x%2\t%3").arg(caption).arg(type, 0, 16).arg(escaped(text));
        return child.answer == "yes" ? IDYES : child.answer == "no" ? IDNO : IDOK;
    });
    QTimer::singleShot(0, watchChild);
    const QByteArray target = qgetenv(TRACE_CHILD_VARIABLE);
    return ProgramEntry(target.constData());
}

// ---- the test ----

struct Report
{
    QString end;
    QString title;
    QStringList boxes;
    QList<QStringList> rows;
    QList<QStringList> firstRound;
};

Report parseReport(const QByteArray &out)
{
    Report report;
    for (const QByteArray &line : out.split('\n')) {
        QStringList fields = QString::fromUtf8(line).split('\t');
        const QString kind = fields.takeFirst();
        if (kind == "end")
            report.end = fields.value(0);
        else if (kind == "title")
            report.title = fields.value(0);
        else if (kind == "box")
            report.boxes << fields.join(" | ");
        else if (kind == "row")
            report.rows << fields;
        else if (kind == "first")
            report.firstRound << fields;
    }
    return report;
}

// Hop, IP Address and Host Name of each row.
QStringList hopsOf(const QList<QStringList> &rows)
{
    QStringList hops;
    for (const QStringList &row : rows)
        hops << row.mid(0, 3).join(" | ");
    return hops;
}

} // namespace

class TestTraceLab : public netlab::ChainTest
{
    Q_OBJECT

    QString m_longName;
    QString m_longAlias;

    QString binDir() const { return qEnvironmentVariable("HOPWARDEN_BIN_DIR"); }

    // This binary in child mode inside the host namespace, with the target on the program's command line.
    Report runTrace(const QString &target, const QString &answer = {})
    {
        const QString command = netlab::commandInFolder(m_dir.path(), QCoreApplication::applicationFilePath());
        const auto result = m_lab->exec(m_chain.host, { "sh", "-c", command }, EXEC_LIMIT_MS, {},
            { QStringLiteral("%1=%2").arg(TRACE_CHILD_VARIABLE, target),
                QStringLiteral("%1=%2").arg(TRACE_ANSWER_VARIABLE, answer),
                "HOPWARDEN_ICMP_MODULE=" + binDir() + "/hopwarden-icmp.so", "QT_QPA_PLATFORM=offscreen" });
        if (result.exitCode != 0)
            qWarning("child run failed (%d): %s", result.exitCode, result.err.constData());
        return parseReport(result.out);
    }

    // Echo requests that arrived at ns with the given time-to-live since the last reset.
    int countedRequests(const QString &ns)
    {
        const auto listed = m_lab->exec(ns, { "nft", "list", "table", "inet", "pings" });
        static const QRegularExpression packets(QStringLiteral("counter packets (\\d+)"));
        const auto match = packets.match(QString::fromUtf8(listed.out));
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    }

private slots:
    void initTestCase()
    {
        NETLAB_SKIP_WITHOUT_LAB();
        QVERIFY(m_dir.isValid());
        // A short time-out for the silent router; a short pause after each round.
        QVERIFY(netlab::writeSettings(
            m_dir.path(), "[Setup]\r\nPingTimeout=300\r\nRetries=1\r\nPingDelay=0\r\nTraceDelay=20\r\n"));

        m_lab = std::make_unique<netlab::Lab>("tr");
        m_chain = m_lab->chain(3);
        // Labels of at most 63 characters: a 127-character alias of a 249-character official name.
        m_longName
            = QString(60, 'n') + '.' + QString(60, 'a') + '.' + QString(60, 'm') + '.' + QString(58, 'e') + ".lab.test";
        m_longAlias = QString(60, 'l') + '.' + QString(57, 'o') + ".lab.test";
        // No name server: a name the hosts file lacks fails at once.
        m_lab->nameChain(m_chain, false, "target.lab.test",
            m_chain.targetAddress.toLatin1() + ' ' + m_longName.toLatin1() + ' ' + m_longAlias.toLatin1() + '\n');

        // r2 forwards but never says that a time-to-live ran out.
        QVERIFY(m_lab->silenceRouter(m_chain.routers[1]));
        // 10.0.99.0/24 lies behind r3, which has no way there.
        QVERIFY(m_lab->sh(m_chain.host, "ip route add 10.0.99.0/24 via 10.0.1.2"));
        QVERIFY(m_lab->sh(m_chain.routers[0], "ip route add 10.0.99.0/24 via 10.0.2.2"));
        QVERIFY(m_lab->sh(m_chain.routers[1], "ip route add 10.0.99.0/24 via 10.0.3.2"));
        QVERIFY(m_lab->sh(m_chain.routers[2], "ip route add unreachable 10.0.99.0/24"));
    }
    void cleanupTestCase() { m_lab.reset(); }

    void routeThroughTheLab()
    {
        const Report report = runTrace("target.lab.test");
        QCOMPARE(report.end, QString("pinged"));
        QCOMPARE(report.title, "Hopwarden 1.01 - target.lab.test (" + m_chain.targetAddress + ")");
        QCOMPARE(report.boxes, QStringList());
        const QStringList hops = { "1 | " + m_chain.routerAddresses[0] + " | r1.lab.test", "2 | --- | [No response]",
            "3 | " + m_chain.routerAddresses[2] + " | r3.lab.test",
            "4 | " + m_chain.targetAddress + " | target.lab.test" };
        QCOMPARE(hopsOf(report.rows), hops);
        QCOMPARE(hopsOf(report.firstRound), hops);

        for (int row : { 0, 2, 3 }) {
            const QStringList &first = report.firstRound[row];
            const QStringList &last = report.rows[row];
            QVERIFY2(last[COLUMN_SENT].toInt() >= PINGS_PER_HOP, qPrintable(last.join(' ')));
            QVERIFY2(last[COLUMN_SENT].toInt() > first[COLUMN_SENT].toInt(), qPrintable(last.join(' ')));
            // Nothing is lost inside the lab.
            QCOMPARE(last[COLUMN_RECV], last[COLUMN_SENT]);
            QCOMPARE(last[COLUMN_LOSS], QString("0%"));
            QVERIFY(last[COLUMN_RTT].endsWith("ms"));
        }
        QCOMPARE(report.rows[1].mid(COLUMN_SENT), QStringList(COLUMN_COUNT - COLUMN_SENT, "---"));
    }

    void unreachableDestinationAnsweredYes()
    {
        const Report report = runTrace("10.0.99.1", "yes");
        QCOMPARE(report.end, QString("pinged"));
        // No name for it in the hosts file: the short title form.
        QCOMPARE(report.title, QString("Hopwarden 1.01 - 10.0.99.1 (10.0.99.1)"));
        const QString question = QStringLiteral("Hopwarden 1.01 | 0x%1 | Hop 3\\nTrace failed\\nDestination host "
                                                "unreachable\\n\\nRun trace up to this hop?")
                                     .arg(MB_TOPMOST | MB_ICONERROR | MB_YESNO, 0, 16);
        QCOMPARE(report.boxes, QStringList { question });
        QCOMPARE(hopsOf(report.rows),
            QStringList({ "1 | " + m_chain.routerAddresses[0] + " | r1.lab.test", "2 | --- | [No response]" }));
        QVERIFY(report.rows[0][COLUMN_SENT].toInt() > report.firstRound[0][COLUMN_SENT].toInt());
    }

    void longTargetAndNameKeepTheTitleShort()
    {
        QCOMPARE(m_longAlias.size(), 127);
        const Report report = runTrace(m_longAlias);
        QCOMPARE(report.end, QString("pinged"));
        QVERIFY2(report.title.size() <= 191, qPrintable(QString::number(report.title.size())));
        QVERIFY2(report.title.startsWith("Hopwarden 1.01 - " + m_longAlias.left(40)), qPrintable(report.title));
        QVERIFY2(report.title.contains(m_longName.left(40)), qPrintable(report.title));
        QVERIFY2(report.title.endsWith(" - " + m_chain.targetAddress + ")"), qPrintable(report.title));
        QCOMPARE(report.rows.size(), 4);
    }

    // The real program, its real module beside it, the target on its command line and nothing else done:
    // its monitoring pings (time-to-live 32) reach the first router and, three routers on, the target.
    void realProgramTracesItsCommandLineTarget()
    {
        for (const QString &ns : { m_chain.routers[0], m_chain.target }) {
            const int arriving = ns == m_chain.target ? 29 : 32;
            QVERIFY(m_lab->sh(ns,
                QStringLiteral("nft add table inet pings && "
                               "nft add chain inet pings in '{ type filter hook input priority 0; }' "
                               "&& nft add rule inet pings in icmp type echo-request ip ttl %1 counter")
                    .arg(arriving)));
        }
        const QString command = netlab::commandInFolder(m_dir.path(), "env",
            { "-u", "HOPWARDEN_ICMP_MODULE", "timeout", "-s", "TERM", "4", binDir() + "/hopwarden",
                m_chain.targetAddress });
        const auto result
            = m_lab->exec(m_chain.host, { "sh", "-c", command }, EXEC_LIMIT_MS, {}, { "QT_QPA_PLATFORM=offscreen" });
        // timeout ends it with SIGTERM after 4 s: exit code 124.
        QVERIFY2(result.exitCode == 124, result.err.constData());
        const int atRouter = countedRequests(m_chain.routers[0]);
        const int atTarget = countedRequests(m_chain.target);
        QVERIFY2(atRouter >= 10, qPrintable(QString::number(atRouter)));
        QVERIFY2(atTarget >= 10, qPrintable(QString::number(atTarget)));
        for (const QString &ns : { m_chain.routers[0], m_chain.target })
            m_lab->sh(ns, "nft delete table inet pings");
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(TRACE_CHILD_VARIABLE))
        return runChild(argc, argv);
    QApplication application(argc, argv);
    TestTraceLab test;
    return netlab::labTestResult(QTest::qExec(&test, argc, argv));
}

#include "tst_trace_lab.moc"
