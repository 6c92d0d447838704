// The metrics exporter's text as Prometheus reads it, and its traces over the simulated network: two
// targets in one process, error statuses counted without end, a changed route discovered again.
#include "app/metricstext.h"
#include "app/metricstrace.h"

#include "echo/echoservice.h"
#include "platform/msgbox.h"
#include "platform/winsock.h"
#include "trace/session.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const DWORD HOST_UNREACHABLE = 11003;

// The one sample of name whose labels contain every part of labels; -1 when there is none.
double sample(const std::string &text, const std::string &name, const QStringList &labels)
{
    double found = -1;
    for (const QString &line : QString::fromStdString(text).split('\n')) {
        if (!line.startsWith(QString::fromStdString(name) + "{"))
            continue;
        bool all = true;
        for (const QString &label : labels)
            all = all && line.contains(label);
        if (all)
            found = line.section(' ', -1).toDouble();
    }
    return found;
}

Settings quickSettings()
{
    Settings settings {};
    settings.PingTimeout = 100;
    settings.TraceTTL = 32;
    settings.MaxHops = 8;
    settings.Retries = 1;
    return settings;
}

} // namespace

class TestMetrics : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_scenarios = 0;
    Settings m_settings = quickSettings();

    // A new file each time, so that the simulated network reads it afresh with every count at 0.
    void useScenario(const QByteArray &text)
    {
        const QString path = m_dir.filePath(QStringLiteral("route%1.txt").arg(++m_scenarios));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("silence wait=0\n" + text);
        file.close();
        qputenv("HOPWARDEN_SIMNET_SCENARIO", path.toLocal8Bit());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Boxes from the echo service would otherwise wait for a click that never comes.
        SetMessageBoxPresenter([](HWND, const char *, const char *, UINT) { return IDOK; });
        wsock::WSADATA data;
        QCOMPARE(wsock::WSAStartup(0x101, &data), 0);
        useScenario("hop 10.0.0.1\n");
        QVERIFY(StartEchoService());
    }
    void cleanupTestCase()
    {
        StopEchoService();
        wsock::WSACleanup();
        SetMessageBoxPresenter({});
    }

    void labelValuesAreEscaped_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("escaped");
        QTest::newRow("plain") << QByteArray("r1.lab.test") << QByteArray("r1.lab.test");
        QTest::newRow("backslash") << QByteArray("a\\b") << QByteArray("a\\\\b");
        QTest::newRow("double quote") << QByteArray("say \"hi\"") << QByteArray("say \\\"hi\\\"");
        QTest::newRow("line feed") << QByteArray("two\nlines") << QByteArray("two\\nlines");
        QTest::newRow("all three, doubled") << QByteArray("\\\\\"\"\n\n") << QByteArray("\\\\\\\\\\\"\\\"\\n\\n");
        QTest::newRow("UTF-8 kept") << QByteArray("h\xc3\xb6st") << QByteArray("h\xc3\xb6st");
        QTest::newRow("not UTF-8 replaced") << QByteArray("a\xff"
                                                          "b")
                                            << QByteArray("a\xef\xbf\xbd"
                                                          "b");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    void labelValuesAreEscaped()
    {
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, escaped);
        QCOMPARE(QByteArray::fromStdString(EscapeLabelValue(value.toStdString())), escaped);
    }

    // Each reply lands in one bucket; the text's buckets add up to the count, boundaries included.
    void histogramIsCumulative()
    {
        HopSeries hop { "1", "10.0.0.1", "r1", {}, {}, {}, {}, {} };
        for (const DWORD us : { 0u, 500u, 501u, 1000u, 2000000u, 2000001u })
            hop.Count(IP_SUCCESS_STATUS, us);
        hop.Count(IP_TIMED_OUT, 0);
        hop.Count(HOST_UNREACHABLE, 0);
        hop.Count(HOST_UNREACHABLE, 0);
        const std::string text = FormatMetrics({ { "t", true, { hop } } });
        const QList<std::pair<const char *, double>> buckets
            = { { "0.0005", 2 }, { "0.001", 4 }, { "0.0025", 4 }, { "0.5", 4 }, { "1", 4 }, { "2", 5 }, { "+Inf", 6 } };
        for (const auto &[bound, count] : buckets)
            QCOMPARE(
                sample(text, "hopwarden_hop_rtt_seconds_bucket", { QStringLiteral("le=\"%1\"").arg(bound) }), count);
        QCOMPARE(sample(text, "hopwarden_hop_rtt_seconds_count", {}), 6.0);
        QCOMPARE(sample(text, "hopwarden_hop_rtt_seconds_sum", {}), 4.002002);
        QCOMPARE(sample(text, "hopwarden_hop_sent_total", {}), 9.0);
        QCOMPARE(sample(text, "hopwarden_hop_received_total", {}), 6.0);
        // A silence is loss, not an error.
        QCOMPARE(sample(text, "hopwarden_hop_errors_total", { "status=\"Destination host unreachable\"" }), 2.0);
        QVERIFY(QString::fromStdString(text).count("hopwarden_hop_errors_total{") == 1);
    }

    // promtool, Prometheus's own checker, takes the text of a trace with odd names and two targets.
    void promtoolAcceptsTheText()
    {
        const QString promtool = QStandardPaths::findExecutable("promtool");
        if (promtool.isEmpty())
            QSKIP("promtool is not installed (Debian package prometheus)");
        HopSeries odd { "1", "10.0.0.1", "we\"ird\\name\nhere", {}, {}, {}, {}, {} };
        odd.Count(IP_SUCCESS_STATUS, 1234);
        odd.Count(11050, 0);
        HopSeries silent { "2", "", "[No response]", {}, {}, {}, {}, {} };
        const std::string text = FormatMetrics({ { "a\"b", true, { odd, silent } }, { "c", false, {} } });
        QProcess check;
        check.start(promtool, { "check", "metrics" });
        QVERIFY(check.waitForStarted());
        check.write(QByteArray::fromStdString(text));
        check.closeWriteChannel();
        QVERIFY(check.waitForFinished(20000));
        QVERIFY2(check.exitCode() == 0, check.readAllStandardError().constData());
    }

    // Two targets side by side, one of them inside the other's route; an error status at the end of
    // the longer one is counted cycle after cycle and monitoring goes on.
    void twoTargetsCountErrorsWithoutStopping()
    {
        useScenario("hop 10.0.0.1 rtt=1\nhop 10.0.0.2 silent\nhop 10.0.0.3 rtt=7\n"
                    "after 4 hop 3 status=11003\n");
        MetricsTrace far("10.0.0.3", m_settings, 50);
        MetricsTrace near("10.0.0.1", m_settings, 50);
        far.Start();
        near.Start();
        QVERIFY(QTest::qWaitFor(
            [&] {
                return far.Series().hops.size() == 3 && far.Series().hops[2].errors.size() == 1
                    && far.Series().hops[2].errors.begin()->second >= 5;
            },
            10000));
        QVERIFY(QTest::qWaitFor([&] { return !near.Series().hops.empty() && near.Series().hops[0].sent >= 5; }, 10000));
        const std::string text = FormatMetrics({ far.Series(), near.Series() });
        QCOMPARE(sample(text, "hopwarden_target_up", { "target=\"10.0.0.3\"" }), 1.0);
        QCOMPARE(sample(text, "hopwarden_target_hops", { "target=\"10.0.0.3\"" }), 3.0);
        QCOMPARE(sample(text, "hopwarden_target_hops", { "target=\"10.0.0.1\"" }), 1.0);
        QCOMPARE(sample(text, "hopwarden_hop_sent_total", { "target=\"10.0.0.3\"", "hop=\"2\"", "address=\"\"" }), 0.0);
        const double received = sample(text, "hopwarden_hop_received_total", { "target=\"10.0.0.3\"", "hop=\"3\"" });
        // At most three replies before the status took over: the discovery probe took one of the four,
        // and the route check, whose probe of hop 3 may come before the status, another.
        QVERIFY2(received >= 2 && received <= 3, qPrintable(QString::number(received)));
        QVERIFY(sample(text, "hopwarden_hop_received_total", { "target=\"10.0.0.3\"", "hop=\"1\"" }) >= 5);
        QVERIFY(sample(text, "hopwarden_hop_rtt_seconds_bucket", { "target=\"10.0.0.3\"", "hop=\"3\"", "le=\"0.005\"" })
            == 0);
        QCOMPARE(
            sample(text, "hopwarden_hop_rtt_seconds_bucket", { "target=\"10.0.0.3\"", "hop=\"3\"", "le=\"0.01\"" }),
            received);
        QCOMPARE(far.Discoveries(), 1);
        far.Stop();
        near.Stop();
    }

    // Hop 2 starts answering from another address: the route is traced again, hop 2's old series is
    // dropped and hop 1 keeps counting in its own.
    void changedAddressIsDiscoveredAgain()
    {
        useScenario("hop 10.0.0.1\nhop 10.0.0.2\nhop 10.0.0.3\nafter 6 hop 2 from=10.0.0.9\n");
        MetricsTrace trace("10.0.0.3", m_settings, 50);
        trace.Start();
        QVERIFY(QTest::qWaitFor(
            [&] { return trace.Series().hops.size() == 3 && trace.Series().hops[0].sent >= 2; }, 10000));
        QCOMPARE(trace.Series().hops[1].address, std::string("10.0.0.2"));
        QVERIFY(QTest::qWaitFor(
            [&] {
                const auto &hops = trace.Series().hops;
                return hops.size() == 3 && hops[1].address == "10.0.0.9" && trace.Series().up;
            },
            10000));
        QCOMPARE(trace.Discoveries(), 2);
        const std::string text = FormatMetrics({ trace.Series() });
        QCOMPARE(sample(text, "hopwarden_hop_sent_total", { "address=\"10.0.0.2\"" }), -1.0);
        // Hop 1's series outlived the new discovery: more than the pings of the new route alone.
        QVERIFY(trace.Series().hops[0].sent > trace.Series().hops[1].sent);
        trace.Stop();
    }

    // A trace that stops (here: the target is on no route, the hops run out) is tried again.
    void stoppedTraceIsRetried()
    {
        useScenario("hop 10.0.0.1\n");
        Settings fewHops = m_settings;
        fewHops.MaxHops = 2;
        MetricsTrace trace("10.9.9.9", fewHops, 50);
        trace.Start();
        QVERIFY(QTest::qWaitFor([&] { return trace.Discoveries() >= 3; }, 10000));
        QVERIFY(!trace.Series().up);
        QCOMPARE(sample(FormatMetrics({ trace.Series() }), "hopwarden_target_up", { "target=\"10.9.9.9\"" }), 0.0);
        trace.Stop();
    }

    // Up while monitored, down once the trace has stopped.
    void targetIsDownAfterTheStop()
    {
        useScenario("hop 10.0.0.1\nhop 10.0.0.2\n");
        MetricsTrace trace("10.0.0.2", m_settings, 50);
        trace.Start();
        QVERIFY(QTest::qWaitFor([&] { return trace.Series().up; }, 10000));
        QCOMPARE(sample(FormatMetrics({ trace.Series() }), "hopwarden_target_up", { "target=\"10.0.0.2\"" }), 1.0);
        trace.Stop();
        QCOMPARE(sample(FormatMetrics({ trace.Series() }), "hopwarden_target_up", { "target=\"10.0.0.2\"" }), 0.0);
    }

    // The route grows behind its last hop: the target's echo request with the route's length as its
    // time-to-live expires on the way. The pings (time-to-live 32) still count that as a reply; only the
    // route check, whose turn comes to the last hop as to any other, finds the change.
    void changeAtTheLastHopIsDiscoveredAgain()
    {
        useScenario("hop 10.0.0.1\nhop 10.0.0.2\nhop 10.0.0.3\nafter 6 hop 3 status=11013\n");
        MetricsTrace trace("10.0.0.3", m_settings, 50);
        trace.Start();
        QVERIFY(QTest::qWaitFor([&] { return trace.Series().up && trace.Series().hops.size() == 3; }, 10000));
        QCOMPARE(trace.Discoveries(), 1);
        QVERIFY(QTest::qWaitFor([&] { return trace.Discoveries() >= 2; }, 10000));
        trace.Stop();
    }
};

QTEST_GUILESS_MAIN(TestMetrics)
#include "tst_metrics.moc"
