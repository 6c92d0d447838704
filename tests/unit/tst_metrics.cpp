// The metrics exporter's text as Prometheus reads it, and its traces over the simulated network: two
// targets in one process, error statuses counted without end, a changed route discovered again.
#include "exporter/fleet.h"
#include "exporter/metricstext.h"
#include "exporter/metricstrace.h"
#include "exporter/probesessions.h"
#include "exporter/processmetrics.h"

#include "echo/echoservice.h"
#include "platform/msgbox.h"
#include "platform/winsock.h"
#include "trace/session.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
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

// The cumulative count of the bucket whose bound is le seconds; -1 when there is none.
double bucket(const std::string &text, double le)
{
    for (const QString &line : QString::fromStdString(text).split('\n')) {
        if (!line.startsWith("hopwarden_hop_rtt_seconds_bucket{"))
            continue;
        const QString bound = line.section("le=\"", 1).section('"', 0, 0);
        if (bound == "+Inf" ? std::isinf(le) : qFuzzyCompare(bound.toDouble(), le))
            return line.section(' ', -1).toDouble();
    }
    return -1;
}

TargetSeries targetSeries(const std::string &name, bool up, std::vector<HopSeries> hops)
{
    TargetSeries target;
    target.target = name;
    target.up = up;
    target.hops = std::move(hops);
    return target;
}

HopSeries hopSeries(const std::string &hop, const std::string &address, const std::string &name)
{
    HopSeries series;
    series.hop = hop;
    series.address = address;
    series.name = name;
    return series;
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
    // Names are a label of the hop's info series only, escaped by the text format and made UTF-8.
    void labelValuesAreEscaped()
    {
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, escaped);
        const std::string text
            = FormatMetrics({ targetSeries("t", true, { hopSeries("1", "10.0.0.1", value.toStdString()) }) });
        QVERIFY2(QByteArray::fromStdString(text).contains(",name=\"" + escaped + "\"} 1\n"), text.c_str());
        QVERIFY(!QByteArray::fromStdString(text).contains("hopwarden_hop_sent_total{name"));
    }

    // Each reply lands in one bucket; the text's buckets add up to the count, boundaries included. A
    // "TTL expired in transit" answer to a monitoring ping (a routing loop) is an error, not a reply.
    // Bounds chosen as --buckets would, finer than the default.
    void histogramIsCumulative()
    {
        const RttBucketBounds bounds
            = { 50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2000000 };
        HopSeries hop = hopSeries("1", "10.0.0.1", "r1");
        for (const DWORD us : { 0u, 50u, 51u, 500u, 501u, 1000u, 2000000u, 2000001u })
            hop.Count(IP_SUCCESS_STATUS, us, bounds);
        hop.Count(IP_TIMED_OUT, 0, bounds);
        hop.Count(HOST_UNREACHABLE, 0, bounds);
        hop.Count(HOST_UNREACHABLE, 0, bounds);
        hop.Count(IP_TTL_EXPIRED, 40, bounds);
        TargetSeries target = targetSeries("t", true, { hop });
        target.bucketBounds = bounds;
        const std::string text = FormatMetrics({ target });
        const QList<std::pair<double, double>> buckets = { { 0.00005, 2 }, { 0.0001, 3 }, { 0.0005, 4 }, { 0.001, 6 },
            { 0.0025, 6 }, { 0.5, 6 }, { 1, 6 }, { 2, 7 }, { qInf(), 8 } };
        for (const auto &[bound, count] : buckets)
            QCOMPARE(bucket(text, bound), count);
        QCOMPARE(sample(text, "hopwarden_hop_rtt_seconds_count", {}), 8.0);
        QCOMPARE(sample(text, "hopwarden_hop_rtt_seconds_sum", {}), 4.002103);
        QCOMPARE(sample(text, "hopwarden_hop_sent_total", {}), 12.0);
        QCOMPARE(sample(text, "hopwarden_hop_received_total", {}), 8.0);
        // A silence is loss, not an error; statuses are short labels, their texts in HELP.
        QCOMPARE(sample(text, "hopwarden_hop_errors_total", { "status=\"host_unreachable\"" }), 2.0);
        QCOMPARE(sample(text, "hopwarden_hop_errors_total", { "status=\"ttl_expired\"" }), 1.0);
        QVERIFY(QString::fromStdString(text).count("hopwarden_hop_errors_total{") == 2);
        QVERIFY(QString::fromStdString(text).contains("host_unreachable (Destination host unreachable)"));
        // Counters carry target and hop alone.
        QVERIFY(QString::fromStdString(text).contains("hopwarden_hop_sent_total{target=\"t\",hop=\"1\"} 12"));
    }

    // The process's figures come from /proc texts; fields are counted from the end of the command,
    // which may hold blanks and parentheses of its own.
    void processFiguresAreRead()
    {
        ProcessFigures figures;
        // pid (comm) state, then fields 4 on; utime 14 = 250, stime 15 = 50, starttime 22 = 1000,
        // vsize 23 = 123456789, rss 24 = 10 pages.
        QByteArray stat = "42 (a (b) c) S";
        for (int field = 4; field <= 52; ++field) {
            const int value = field == 14 ? 250
                : field == 15             ? 50
                : field == 22             ? 1000
                : field == 23             ? 123456789
                : field == 24             ? 10
                                          : 0;
            stat += " " + QByteArray::number(value);
        }
        figures.stat = stat.toStdString();
        figures.systemStat = "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n";
        figures.openFds = 7;
        figures.maxFds = 1024;
        figures.ticksPerSecond = 100;
        figures.pageSize = 4096;
        const std::string text = FormatFamilies(ProcessFamilies(figures));
        const QList<std::pair<const char *, double>> expected = { { "process_cpu_seconds_total", 3 },
            { "process_resident_memory_bytes", 40960 }, { "process_virtual_memory_bytes", 123456789 },
            { "process_start_time_seconds", 1700000010 }, { "process_open_fds", 7 }, { "process_max_fds", 1024 } };
        for (const auto &[name, value] : expected) {
            const QRegularExpressionMatch line
                = QRegularExpression(QStringLiteral("^%1 (\\S+)$").arg(name), QRegularExpression::MultilineOption)
                      .match(QString::fromStdString(text));
            QVERIFY2(line.hasMatch(), name);
            QCOMPARE(line.captured(1).toDouble(), value);
        }
        // An unreadable stat leaves its families out rather than reporting zeros.
        figures.stat.clear();
        QVERIFY(
            !QString::fromStdString(FormatFamilies(ProcessFamilies(figures))).contains("process_cpu_seconds_total"));
    }

    // promtool, Prometheus's own checker, takes the text of a trace with odd names and two targets.
    void promtoolAcceptsTheText()
    {
        const QString promtool = QStandardPaths::findExecutable("promtool");
        if (promtool.isEmpty())
            QSKIP("promtool is not installed (Debian package prometheus)");
        HopSeries odd = hopSeries("1", "10.0.0.1", "we\"ird\\name\nhere");
        odd.Count(IP_SUCCESS_STATUS, 1234, DefaultRttBucketBounds());
        odd.Count(11050, 0, DefaultRttBucketBounds());
        HopSeries silent = hopSeries("2", "", "[No response]");
        TargetSeries failing = targetSeries("c", false, {});
        failing.discoveries = 3;
        failing.failedDiscoveries[FAILURE_NAME_NOT_RESOLVED] = 3;
        failing.lastDiscoverySeconds = 1700000000.5;
        std::vector<prometheus::MetricFamily> families
            = MetricFamilies({ targetSeries("a\"b", true, { odd, silent }), failing });
        families.push_back(BuildInfoFamily("1.01"));
        for (prometheus::MetricFamily &family : ProcessFamilies(ReadProcessFigures()))
            families.push_back(std::move(family));
        const std::string text = FormatFamilies(families);
        QProcess check;
        check.start(promtool, { "check", "metrics" });
        QVERIFY(check.waitForStarted());
        check.write(QByteArray::fromStdString(text));
        check.closeWriteChannel();
        QVERIFY(check.waitForFinished(20000));
        QVERIFY2(check.exitCode() == 0, check.readAllStandardError().constData());
    }

    // The dashboard and the alerting rules that ship with the exporter ask only for series it serves.
    void shippedFilesUseServedMetrics_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("Grafana dashboard") << "grafana-dashboard.json";
        QTest::newRow("alerting rules") << "prometheus-alerts.yml";
    }
    void shippedFilesUseServedMetrics()
    {
        QFETCH(QString, file);
        QSet<QString> served;
        for (const prometheus::MetricFamily &family : MetricFamilies({ targetSeries("t", true, {}) })) {
            served << QString::fromStdString(family.name);
            if (family.type == prometheus::MetricType::Histogram)
                served << QString::fromStdString(family.name) + "_bucket"
                       << QString::fromStdString(family.name) + "_sum"
                       << QString::fromStdString(family.name) + "_count";
        }
        QFile shipped(QStringLiteral(HOPWARDEN_SOURCE_DIR "/packaging/") + file);
        QVERIFY(shipped.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(shipped.readAll());
        QSet<QString> used;
        for (const QRegularExpressionMatch &match : QRegularExpression("\\bhopwarden_[a-z_]+").globalMatch(text))
            used << match.captured();
        QVERIFY(!used.isEmpty());
        for (const QString &name : used)
            QVERIFY2(served.contains(name), qPrintable(name));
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
        // The silent hop has its info series and nothing else.
        QCOMPARE(sample(text, "hopwarden_hop_sent_total", { "target=\"10.0.0.3\"", "hop=\"2\"" }), -1.0);
        QCOMPARE(sample(text, "hopwarden_hop_rtt_seconds_count", { "target=\"10.0.0.3\"", "hop=\"2\"" }), -1.0);
        QCOMPARE(sample(text, "hopwarden_hop_info", { "target=\"10.0.0.3\"", "hop=\"2\"", "address=\"\"" }), 1.0);
        const double received = sample(text, "hopwarden_hop_received_total", { "target=\"10.0.0.3\"", "hop=\"3\"" });
        // At most three replies before the status took over: the discovery probe took one of the four,
        // and the route check, whose probe of hop 3 may come before the status, another.
        QVERIFY2(received >= 2 && received <= 3, qPrintable(QString::number(received)));
        QVERIFY(sample(text, "hopwarden_hop_received_total", { "target=\"10.0.0.3\"", "hop=\"1\"" }) >= 5);
        QVERIFY(sample(text, "hopwarden_hop_rtt_seconds_bucket", { "target=\"10.0.0.3\"", "hop=\"3\"", "le=\"0.002\"" })
            == 0);
        QCOMPARE(
            sample(text, "hopwarden_hop_rtt_seconds_bucket", { "target=\"10.0.0.3\"", "hop=\"3\"", "le=\"0.008\"" }),
            received);
        QCOMPARE(far.Discoveries(), 1);
        far.Stop();
        near.Stop();
    }

    // A target traced by UDP or TCP: its hops' series carry the probe and port, a router's time-exceeded
    // counts as its reply (not as the error it is to an echo sent past every router), and a distance
    // that starts answering from another node is a route change.
    void flowTargets_data()
    {
        QTest::addColumn<QString>("probe");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("moved");
        QTest::newRow("TCP 443") << "tcp" << 443 << false;
        QTest::newRow("UDP") << "udp" << 0 << false;
        QTest::newRow("TCP, hop 2 moves") << "tcp" << 443 << true;
    }
    void flowTargets()
    {
        QFETCH(QString, probe);
        QFETCH(int, port);
        QFETCH(bool, moved);
        useScenario("hop 10.0.0.1 rtt=1\nhop 10.0.0.2 rtt=2\nhop 10.0.0.3 icmp=silent rtt=3\n"
            + QByteArray(moved ? "after 6 hop 2 from=10.0.0.9\n" : ""));
        MetricsTrace trace("10.0.0.3", m_settings, 50);
        ProbeOptions options;
        QVERIFY(ParseProbeProtocol(qPrintable(probe), options.protocol));
        options.port = port;
        trace.SetProbeOptions(options);
        trace.Start();
        QVERIFY(QTest::qWaitFor(
            [&] {
                const auto &hops = trace.Series().hops;
                return hops.size() == 3 && hops[0].received >= 8 && (!moved || hops[1].address == "10.0.0.9");
            },
            10000));
        const std::string text = FormatMetrics({ trace.Series() });
        const QStringList flow
            = { "probe=\"" + probe + "\"", QStringLiteral("port=\"%1\"").arg(port ? port : UDP_PROBE_PORT) };
        QVERIFY(sample(text, "hopwarden_hop_received_total", flow + QStringList { "hop=\"1\"" }) >= 8);
        QVERIFY(sample(text, "hopwarden_hop_received_total", flow + QStringList { "hop=\"3\"" }) >= 1);
        QCOMPARE(sample(text, "hopwarden_hop_errors_total", {}), -1.0);
        QCOMPARE(sample(text, "hopwarden_hop_info", flow + QStringList { "hop=\"2\"", "address=\"10.0.0." }), 1.0);
        QCOMPARE(sample(text, "hopwarden_target_up", { "target=\"10.0.0.3\"" }), 1.0);
        QCOMPARE(sample(text, "hopwarden_route_changes_total", {}), moved ? 1.0 : 0.0);
        QCOMPARE(trace.Discoveries(), moved ? 2 : 1);
        trace.Stop();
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
        QCOMPARE(sample(text, "hopwarden_hop_info", { "address=\"10.0.0.2\"" }), -1.0);
        QCOMPARE(sample(text, "hopwarden_hop_info", { "hop=\"2\"", "address=\"10.0.0.9\"" }), 1.0);
        QCOMPARE(sample(text, "hopwarden_route_changes_total", {}), 1.0);
        QCOMPARE(sample(text, "hopwarden_discoveries_total", {}), 2.0);
        // Hop 1's series outlived the new discovery: more than the pings of the new route alone.
        QVERIFY(trace.Series().hops[0].sent > trace.Series().hops[1].sent);
        trace.Stop();
    }

    // Before a silent row is kept, the next distance is probed: a probe lost at the target's own
    // distance does not push the target a hop further, and a hop that is really silent stays listed.
    void silentRowIsConfirmed_data()
    {
        QTest::addColumn<QByteArray>("route");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QStringList>("addresses");
        QTest::newRow("first probe of the target lost")
            << QByteArray("hop 10.0.0.1\nhop 10.0.0.2\nhop 10.0.0.3 loss=x..........\n") << "10.0.0.3"
            << QStringList { "10.0.0.1", "10.0.0.2", "10.0.0.3" };
        QTest::newRow("silent hop before the target") << QByteArray("hop 10.0.0.1\nhop 10.0.0.2 silent\nhop 10.0.0.3\n")
                                                      << "10.0.0.3" << QStringList { "10.0.0.1", "", "10.0.0.3" };
        QTest::newRow("silent hop inside the route") << QByteArray("hop 10.0.0.1 silent\nhop 10.0.0.2\nhop 10.0.0.3\n")
                                                     << "10.0.0.3" << QStringList { "", "10.0.0.2", "10.0.0.3" };
        QTest::newRow("two lost probes of the target") << QByteArray("hop 10.0.0.1\nhop 10.0.0.2 loss=xx........\n")
                                                       << "10.0.0.2" << QStringList { "10.0.0.1", "10.0.0.2" };
    }
    void silentRowIsConfirmed()
    {
        QFETCH(QByteArray, route);
        QFETCH(QString, target);
        QFETCH(QStringList, addresses);
        useScenario(route);
        MetricsTrace trace(target.toStdString(), m_settings, 50);
        trace.Start();
        QVERIFY(QTest::qWaitFor([&] { return trace.Series().up && trace.Series().hops.back().sent >= 2; }, 10000));
        QStringList found;
        for (const HopSeries &hop : trace.Series().hops)
            found << QString::fromStdString(hop.address);
        QCOMPARE(found, addresses);
        trace.Stop();
    }

    // A discovery that ends in an error leaves the target down, with the failure counted by status;
    // the trace is tried again.
    void failedDiscoveryIsCounted_data()
    {
        QTest::addColumn<QByteArray>("route");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("maxHops");
        QTest::addColumn<QString>("status");
        QTest::newRow("unreachable at hop 1")
            << QByteArray("hop 10.0.0.1 status=11003\nhop 10.0.0.2\n") << "10.0.0.2" << 8 << "host_unreachable";
        QTest::newRow("hop limit") << QByteArray("hop 10.0.0.1\nhop 10.0.0.2\nhop 10.0.0.3\n") << "10.0.0.3" << 2
                                   << "max_hops";
        QTest::newRow("route ends short of the target")
            << QByteArray("hop 10.0.0.1\nhop 10.0.0.2 status=11002\nhop 10.0.0.3\n") << "10.0.0.3" << 8
            << "net_unreachable";
        // The last status of the table, refused before any probe is sent.
        QTest::newRow("multicast target: bad destination")
            << QByteArray("hop 10.0.0.1\n") << "224.0.0.1" << 8 << "bad_destination";
        // Not walked to the hop limit: three silent rows end the route.
        QTest::newRow("silent target: the route ends in silence")
            << QByteArray("hop 10.0.0.1\nhop 10.0.0.2\nhop 10.0.0.3 silent\n") << "10.0.0.3" << 30 << "timed_out";
        QTest::newRow("no answer at all") << QByteArray("hop 10.0.0.1\n") << "10.9.9.9" << 30 << "timed_out";
    }
    void failedDiscoveryIsCounted()
    {
        QFETCH(QByteArray, route);
        QFETCH(QString, target);
        QFETCH(int, maxHops);
        QFETCH(QString, status);
        useScenario(route);
        Settings settings = m_settings;
        settings.MaxHops = maxHops;
        MetricsTrace trace(target.toStdString(), settings, 50);
        trace.Start();
        QVERIFY(QTest::qWaitFor([&] { return trace.Discoveries() >= 3; }, 10000));
        const std::string text = FormatMetrics({ trace.Snapshot() });
        QVERIFY(sample(text, "hopwarden_discovery_failures_total", { "status=\"" + status + "\"" }) >= 2);
        QCOMPARE(sample(text, "hopwarden_target_up", {}), 0.0);
        // The other known statuses are there at 0; none counts.
        QCOMPARE(QString::fromStdString(text).count(QRegularExpression(
                     "^hopwarden_discovery_failures_total\\{.* [1-9]", QRegularExpression::MultilineOption)),
            1);
        trace.Stop();
    }

    // The failure's status comes from the reason the session gives beside the box, never from the box's
    // words: boxes here say something else, or the very words of another failure.
    void failureStatusIsTheTypedReason_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<uint>("ipStatus");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("status");
        QTest::newRow("name not resolved, reworded")
            << int(TraceFailure::NameNotResolved) << 0u << "No such host." << FAILURE_NAME_NOT_RESOLVED;
        QTest::newRow("no ICMP handle, with the hop limit's words")
            << int(TraceFailure::NoPinger) << 0u << "Maximum number of hops reached! (30)" << FAILURE_NO_ICMP;
        QTest::newRow("hop limit, with the name's words")
            << int(TraceFailure::MaxHops) << 0u << "Unable to locate this hostname!" << FAILURE_MAX_HOPS;
        QTest::newRow("error in discovery, another status in the box")
            << int(TraceFailure::DiscoveryError) << 11016u
            << "Hop 2\nTrace failed\nDestination host unreachable\n\nRun trace up to this hop?"
            << "source_quench";
        QTest::newRow("error in discovery, a status with no label")
            << int(TraceFailure::DiscoveryError) << 11050u << "Hop 1\nSomething odd"
            << "unknown";
        QTest::newRow("error while monitoring: counted by the pings, not here")
            << int(TraceFailure::MonitoringError) << 11003u << "Hop 1: Trace failed\nDestination host unreachable"
            << "";
    }
    void failureStatusIsTheTypedReason()
    {
        QFETCH(int, reason);
        QFETCH(uint, ipStatus);
        QFETCH(QString, box);
        QFETCH(QString, status);
        MetricsTrace trace("10.0.0.3", m_settings, 50);
        trace.TraceFailed(TraceFailure(reason), DWORD(ipStatus), 1);
        QCOMPARE(trace.ShowMessage("10.0.0.3", MB_ICONERROR | MB_YESNO, box.toUtf8().constData()), IDYES);
        // A box alone, with the words the old boxes had, counts nothing more.
        trace.ShowMessage("10.0.0.3", MB_ICONERROR, "Unable to create Pinger object!");
        std::map<std::string, std::uint64_t> expected;
        if (!status.isEmpty())
            expected[status.toStdString()] = 1;
        QCOMPARE(trace.Snapshot().failedDiscoveries, expected);
    }

    // The pause after a cycle: the settings' TraceDelay, and with an interval at least what is left of
    // it since the cycle began, never less than the settings ask for.
    void pauseAfterACycle_data()
    {
        QTest::addColumn<double>("intervalSeconds");
        QTest::addColumn<int>("traceDelay");
        QTest::addColumn<int>("intervalMs");
        QTest::addColumn<int>("lowest");
        QTest::addColumn<int>("highest");
        // 0.2 s may be spent by the discovery already: the pause is then 0, as it should.
        QTest::newRow("fractional interval: 0.2 s") << 0.2 << 0 << 200 << 0 << 200;
        // 2.5 s are not, by a one-hop discovery on the simulated network.
        QTest::newRow("fractional interval, longer") << 2.5 << 0 << 2500 << 1 << 2500;
        QTest::newRow("interval with a longer TraceDelay") << 0.2 << 700 << 200 << 700 << 700;
        QTest::newRow("no interval: TraceDelay alone") << 0.0 << 300 << 0 << 300 << 300;
    }
    void pauseAfterACycle()
    {
        QFETCH(double, intervalSeconds);
        QFETCH(int, traceDelay);
        QFETCH(int, intervalMs);
        QFETCH(int, lowest);
        QFETCH(int, highest);
        const MetricsPacing pacing = PacingOf(intervalSeconds, 0);
        QCOMPARE(pacing.intervalMs, intervalMs);

        useScenario("hop 10.0.0.1\n");
        Settings settings = m_settings;
        settings.TraceDelay = traceDelay;
        MetricsTrace trace("10.0.0.1", settings, 50, pacing);
        trace.Start();
        // The route is taken, and the pause set, as the first cycle ends.
        QVERIFY(QTest::qWaitFor([&] { return trace.Series().up; }, 10000));
        const int pause = trace.Session().Options().TraceDelay;
        trace.Stop();
        QVERIFY2(pause >= lowest && pause <= highest, qPrintable(QString::number(pause)));
    }

    // Routes are traced again: a hop silent at first is listed once it answers, which is another route,
    // and the hops that stayed keep counting in their series.
    void silentHopIsFoundAtTheNextDiscovery()
    {
        useScenario("hop 10.0.0.1\nhop 10.0.0.2 silent\nhop 10.0.0.3\nafter 8 hop 2 silent=no\n");
        MetricsPacing pacing;
        pacing.rediscoverMs = 300;
        MetricsTrace trace("10.0.0.3", m_settings, 50, pacing);
        trace.Start();
        QVERIFY(QTest::qWaitFor([&] { return trace.Series().up && trace.Series().hops.size() == 3; }, 10000));
        QCOMPARE(trace.Series().hops[1].address, std::string());
        QVERIFY(QTest::qWaitFor(
            [&] {
                return trace.Series().up && trace.Series().hops.size() == 3
                    && trace.Series().hops[1].address == "10.0.0.2";
            },
            10000));
        QVERIFY(trace.Discoveries() >= 2);
        // Another route than the one before: counted once.
        QCOMPARE(trace.Snapshot().routeChanges, std::uint64_t(1));
        QVERIFY(trace.Series().hops[0].sent > trace.Series().hops[1].sent);
        trace.Stop();
    }

    // A hop costs 12 series with the default buckets, more with more bounds chosen; a 6-hop target
    // counts them all, target series beside.
    void seriesOfASixHopTarget_data()
    {
        QTest::addColumn<QString>("buckets");
        QTest::addColumn<int>("perHop");
        QTest::newRow("default buckets") << QString() << 12;
        QTest::newRow("three bounds") << "0.001,0.01,0.1" << 9;
        QTest::newRow("fifteen bounds")
            << "0.00005,0.0001,0.00025,0.0005,0.001,0.0025,0.005,0.01,0.025,0.05,0.1,0.25,0.5,1,2" << 21;
    }
    void seriesOfASixHopTarget()
    {
        QFETCH(QString, buckets);
        QFETCH(int, perHop);
        TargetSeries target = targetSeries("t", true, {});
        target.lastDiscoverySeconds = 1700000000;
        if (!buckets.isEmpty())
            QCOMPARE(ParseRttBucketBounds(buckets.toStdString(), target.bucketBounds), std::string());
        for (int hop = 1; hop <= 6; ++hop) {
            HopSeries series = hopSeries(std::to_string(hop), "10.0.0." + std::to_string(hop), "r");
            series.Count(IP_SUCCESS_STATUS, 700, target.bucketBounds);
            target.hops.push_back(series);
        }
        const QStringList lines = QString::fromStdString(FormatMetrics({ target })).split('\n');
        const auto count = [&](const QString &part) {
            return int(std::count_if(lines.begin(), lines.end(),
                [&](const QString &line) { return !line.startsWith('#') && line.contains(part); }));
        };
        for (int hop = 1; hop <= 6; ++hop)
            QCOMPARE(count(QStringLiteral("hop=\"%1\"").arg(hop)), perHop);
        QCOMPARE(count("target=\"t\""), 6 * perHop + 11);
    }

    void badBucketsAreRefused_data()
    {
        QTest::addColumn<QString>("buckets");
        QTest::addColumn<QString>("error");
        QTest::newRow("not a number") << "0.1,x"
                                      << "'x'";
        QTest::newRow("empty bound") << "0.1,,0.2"
                                     << "''";
        QTest::newRow("not rising") << "0.1,0.1"
                                    << "above the one before";
        QTest::newRow("falling") << "0.2,0.1"
                                 << "above the one before";
        QTest::newRow("zero") << "0"
                              << "from 0.000001";
        QTest::newRow("beyond a minute") << "61"
                                         << "to 60";
        QStringList rising;
        for (int bound = 1; bound <= RTT_BUCKET_BOUNDS_LIMIT + 1; ++bound)
            rising << QString::number(bound * 0.001);
        QTest::newRow("too many") << rising.join(',') << "at most";
    }
    void badBucketsAreRefused()
    {
        QFETCH(QString, buckets);
        QFETCH(QString, error);
        RttBucketBounds bounds = { 7 };
        const std::string said = ParseRttBucketBounds(buckets.toStdString(), bounds);
        QVERIFY2(QString::fromStdString(said).contains(error), said.c_str());
        QVERIFY(!said.empty());
        // A refused list leaves the bounds as they were.
        QCOMPARE(bounds, RttBucketBounds { 7 });
    }

    // The counters of known reasons are there at 0 before anything failed, so that the first failure
    // is an increase; hop errors are born with their first error.
    void knownReasonsStartAtZero()
    {
        const std::string text = FormatMetrics({ targetSeries("t", true, { hopSeries("1", "10.0.0.1", "r") }) });
        for (const char *status : { FAILURE_NAME_NOT_RESOLVED, FAILURE_MAX_HOPS, FAILURE_NO_ICMP,
                 FAILURE_TARGET_NOT_REACHED, STATUS_TIMED_OUT })
            QCOMPARE(
                sample(text, "hopwarden_discovery_failures_total", { QStringLiteral("status=\"%1\"").arg(status) }),
                0.0);
        QCOMPARE(sample(text, "hopwarden_target_down_total", { "status=\"timed_out\"" }), 0.0);
        QCOMPARE(sample(text, "hopwarden_hop_errors_total", {}), -1.0);
    }

    // The target stops answering while its route is monitored: down with the silence counted, without
    // a discovery of its own, and up again with its first reply.
    void silentTargetIsDownUntilItAnswers()
    {
        useScenario("hop 10.0.0.1\nhop 10.0.0.2\nafter 10 hop 2 silent\nafter 60 hop 2 silent=no\n");
        MetricsPacing pacing;
        pacing.intervalMs = 20;
        pacing.targetSilenceMs = 300;
        MetricsTrace trace("10.0.0.2", m_settings, 50, pacing);
        trace.Start();
        QVERIFY(QTest::qWaitFor([&] { return trace.Series().up; }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return !trace.Series().up; }, 10000));
        QCOMPARE(trace.Snapshot().targetDown, (std::map<std::string, std::uint64_t> { { "timed_out", 1 } }));
        // Silent for at least the time given, over several pings.
        QVERIFY(trace.Series().hops[1].sent - trace.Series().hops[1].received >= std::uint64_t(TARGET_DOWN_MISSES));
        QVERIFY(QTest::qWaitFor([&] { return trace.Series().up; }, 10000));
        QCOMPARE(trace.Discoveries(), 1);
        QCOMPARE(trace.Snapshot().targetDown.at("timed_out"), std::uint64_t(1));
        trace.Stop();
    }

    // A targets file: good entries kept with their labels and settings, bad ones named by line and
    // skipped, a file of another shape refused whole.
    void targetsFileIsRead_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("targets"); // "target label=value ... interval"
        QTest::addColumn<QStringList>("skipped");
        QTest::addColumn<QString>("error");
        QTest::newRow("the shape") << QByteArray("targets:\n"
                                                 "  - target: www.example.org\n"
                                                 "    labels: {site: ams, role: web}\n"
                                                 "    interval: 5\n"
                                                 "  - target: 10.0.0.1\n")
                                   << QStringList { "www.example.org site=ams role=web 5", "10.0.0.1 -1" }
                                   << QStringList() << "";
        QTest::newRow("bad entries named by line, the rest kept")
            << QByteArray("targets:\n"
                          "  - target: a\n"
                          "  - labels: {x: y}\n"
                          "  - target: b\n"
                          "    interval: -1\n"
                          "  - target: c\n"
                          "    labels: {hop: 1}\n"
                          "  - target: d\n"
                          "    labels: {9x: 1}\n"
                          "  - target: e\n"
                          "    colour: red\n"
                          "  - target: a\n"
                          "  - target: f\n"
                          "    port: 70000\n"
                          "  - just a text\n"
                          "  - target: g\n")
            << QStringList { "a -1", "g -1" }
            << QStringList { "line 3: the entry names no target", "line 4: interval:", "line 6: 'hop' cannot",
                   "line 8: '9x' cannot", "line 10: unknown field 'colour'", "line 12: a is listed before",
                   "line 13: port:", "line 15: an entry is a map" }
            << "";
        QTest::newRow("probes and ports")
            << QByteArray("targets:\n  - target: a\n    probe: tcp\n    port: 443\n  - target: b\n    probe: udp\n"
                          "  - target: c\n    probe: icmp\n  - target: d\n    probe: smoke\n"
                          "  - target: e\n    port: 80\n  - target: a\n    probe: udp\n")
            << QStringList { "a tcp:443 -1", "b udp:33434 -1", "c -1", "a udp:33434 -1" }
            << QStringList { "line 9: probe: takes", "line 11: port: applies" } << "";
        QTest::newRow("no list") << QByteArray("hosts: [a, b]\n") << QStringList() << QStringList() << "no list";
        QTest::newRow("not YAML") << QByteArray("targets:\n  - target: [a\n") << QStringList() << QStringList()
                                  << "line ";
        QTest::newRow("empty list") << QByteArray("targets: []\n") << QStringList() << QStringList() << "";
    }
    void targetsFileIsRead()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, skipped);
        QFETCH(QString, error);
        const TargetsFile file = ParseTargetsText(text.toStdString());
        QStringList targets;
        for (const TargetEntry &entry : file.entries) {
            QStringList words { QString::fromStdString(entry.target) };
            for (const auto &[name, value] : entry.labels)
                words << QString::fromStdString(name + "=" + value);
            if (entry.probe.isFlow())
                words << QStringLiteral("%1:%2")
                             .arg(ProbeProtocolName(entry.probe.protocol))
                             .arg(entry.probe.destinationPort());
            words << QString::number(entry.intervalSeconds);
            targets << words.join(' ');
        }
        QTEST(targets, "targets");
        QCOMPARE(file.skipped.size(), skipped.size());
        for (qsizetype i = 0; i < skipped.size(); ++i)
            QVERIFY2(QString::fromStdString(file.skipped[size_t(i)]).startsWith(skipped[i]),
                file.skipped[size_t(i)].c_str());
        QVERIFY2(error.isEmpty() ? file.error.empty() : QString::fromStdString(file.error).contains(error),
            file.error.c_str());
    }

    // The targets change: one that stays keeps its counters, one that goes leaves its series, one that
    // comes starts at 0; beyond what fits, a target is down with no_icmp and the others run.
    void fleetFollowsItsTargets()
    {
        useScenario("hop 10.0.0.1\nhop 10.0.0.2\nhop 10.0.0.3\n");
        MetricsPacing pacing;
        pacing.intervalMs = 10;
        MetricsFleet fleet(m_settings, pacing, {});
        const auto entry = [](const char *target, std::vector<std::pair<std::string, std::string>> labels = {}) {
            TargetEntry made;
            made.target = target;
            made.labels = std::move(labels);
            return made;
        };
        const auto sentTo = [&](const std::string &target) -> std::int64_t {
            for (const TargetSeries &series : fleet.Snapshot())
                if (series.target == target)
                    return series.hops.empty() ? 0 : std::int64_t(series.hops[0].sent);
            return -1;
        };
        fleet.Apply({ entry("10.0.0.2"), entry("10.0.0.3", { { "site", "ams" } }) }, 20);
        QVERIFY(QTest::qWaitFor([&] { return sentTo("10.0.0.2") >= 5 && sentTo("10.0.0.3") >= 5; }, 10000));
        // 10.0.0.3 goes, with other labels it is another target; 10.0.0.1 comes; the descriptors of two
        // echo targets fit.
        fleet.Apply({ entry("10.0.0.2"), entry("10.0.0.3", { { "site", "fra" } }), entry("10.0.0.1") }, 4);
        const std::int64_t kept = sentTo("10.0.0.2");
        QVERIFY(kept >= 5);
        const std::vector<TargetSeries> now = fleet.Snapshot();
        QCOMPARE(int(now.size()), 3);
        QCOMPARE(now[1].labels, (std::vector<std::pair<std::string, std::string>> { { "site", "fra" } }));
        QVERIFY(now[1].hops.empty() && now[1].discoveries == 1);
        // The third did not fit: down, and counted as without a socket.
        QCOMPARE(now[2].target, std::string("10.0.0.1"));
        QVERIFY(!now[2].up);
        QCOMPARE(now[2].failedDiscoveries.at(FAILURE_NO_ICMP), std::uint64_t(1));
        QCOMPARE(fleet.Traced(), 2);
        QVERIFY(QTest::qWaitFor([&] { return sentTo("10.0.0.3") >= 2; }, 10000));
        QVERIFY(sentTo("10.0.0.2") > kept);
        const std::string text = FormatMetrics(fleet.Snapshot());
        QCOMPARE(sample(text, "hopwarden_target_up", { "site=\"ams\"" }), -1.0);
        QCOMPARE(sample(text, "hopwarden_target_up", { "target=\"10.0.0.3\"", "site=\"fra\"" }), 1.0);
        fleet.Stop();
    }

    // A TCP target holds a third descriptor, its flow's port: under a budget of 7, a TCP target and two
    // echo targets fit, a second TCP target does not, and an echo target after it still does.
    void tcpTargetsCountTheirPortsDescriptor()
    {
        useScenario("hop 10.0.0.1\nhop 10.0.0.2\n");
        MetricsFleet fleet(m_settings, MetricsPacing {}, {});
        const auto entry = [](const char *target, ProbeProtocol protocol) {
            TargetEntry made;
            made.target = target;
            made.probe.protocol = protocol;
            return made;
        };
        fleet.Apply({ entry("10.0.0.2", ProbeProtocol::Tcp), entry("10.0.0.1", ProbeProtocol::Icmp),
                        entry("10.0.0.3", ProbeProtocol::Tcp), entry("10.0.0.4", ProbeProtocol::Udp) },
            7);
        QCOMPARE(fleet.Traced(), 3);
        QCOMPARE(fleet.TracedDescriptors(), 7);
        const std::vector<TargetSeries> now = fleet.Snapshot();
        QCOMPARE(int(now.size()), 4);
        QCOMPARE(now[2].target, std::string("10.0.0.3"));
        QCOMPARE(now[2].failedDiscoveries.at(FAILURE_NO_ICMP), std::uint64_t(1));
        QVERIFY(now[3].failedDiscoveries.find(FAILURE_NO_ICMP) == now[3].failedDiscoveries.end()
            || now[3].failedDiscoveries.at(FAILURE_NO_ICMP) == 0);
        fleet.Stop();
    }

    // Queries /probe refuses, and starts nothing for.
    void probeRefusesBadQueries_data()
    {
        QTest::addColumn<QStringList>("query"); // name=value ...
        QTest::addColumn<QString>("error");
        QTest::newRow("no target") << QStringList {} << "takes target=";
        QTest::newRow("empty target") << QStringList { "target=" } << "takes target=";
        QTest::newRow("too long") << QStringList { "target=" + QString(128, 'a') } << "longer than 127";
        QTest::newRow("control characters") << QStringList { "target=a\nb" } << "control characters";
        QTest::newRow("bad port") << QStringList { "target=a", "probe=tcp", "port=70000" } << "port= takes";
        QTest::newRow("unknown probe") << QStringList { "target=a", "probe=smoke" } << "takes icmp";
        QTest::newRow("port with icmp") << QStringList { "target=a", "port=1" } << "not icmp";
    }
    void probeRefusesBadQueries()
    {
        QFETCH(QStringList, query);
        QFETCH(QString, error);
        std::map<std::string, std::string> arguments;
        for (const QString &argument : query)
            arguments[argument.section('=', 0, 0).toStdString()] = argument.section('=', 1).toStdString();
        ProbeSessions probes(m_settings, {}, {}, 60000, 10);
        const ProbeAnswer answer = probes.Scrape(arguments);
        QCOMPARE(answer.status, 400);
        QVERIFY2(QString::fromStdString(answer.body).contains(error), answer.body.c_str());
        QCOMPARE(probes.Size(), size_t(0));
    }

    // The first scrape starts the trace, later ones see it count, without the target label; beyond the
    // limit another target gets 503; a target not scraped for the idle time is no longer traced, and a
    // scrape then starts it anew at 0.
    void probeSessionsFollowTheirScrapes()
    {
        useScenario("hop 10.0.0.1\nhop 10.0.0.2\n");
        MetricsPacing pacing;
        pacing.intervalMs = 10;
        ProbeSessions probes(m_settings, pacing, {}, 600, 1);
        const std::map<std::string, std::string> target = { { "target", "10.0.0.2" } };
        ProbeAnswer answer = probes.Scrape(target);
        QCOMPARE(answer.status, 200);
        QVERIFY2(QString::fromStdString(answer.body).contains("hopwarden_target_up 0"), answer.body.c_str());
        QVERIFY(QTest::qWaitFor(
            [&] {
                answer = probes.Scrape(target);
                return sample(answer.body, "hopwarden_hop_sent_total", { "hop=\"2\"" }) >= 5;
            },
            10000));
        QVERIFY2(!QString::fromStdString(answer.body).contains("target="), answer.body.c_str());
        QVERIFY(QString::fromStdString(answer.body).contains("hopwarden_target_up 1"));
        const ProbeAnswer beyond = probes.Scrape({ { "target", "10.0.0.1" } });
        QCOMPARE(beyond.status, 503);
        QVERIFY(QString::fromStdString(beyond.body).contains("--max-probes"));
        QCOMPARE(probes.Size(), size_t(1));
        QVERIFY(QTest::qWaitFor([&] { return probes.Size() == 0; }, 10000));
        answer = probes.Scrape(target);
        QCOMPARE(answer.status, 200);
        QVERIFY2(
            QString::fromStdString(answer.body).contains("\nhopwarden_discoveries_total 0\n"), answer.body.c_str());
        probes.Stop();
        QCOMPARE(probes.Scrape(target).status, 503);
    }

    // probe= and port= trace the target by that probe, in a session of its own beside the one by echo.
    void probeSessionTakesItsProbe()
    {
        useScenario("hop 10.0.0.1\nhop 10.0.0.2\nhop 10.0.0.3 icmp=silent\n");
        MetricsPacing pacing;
        pacing.intervalMs = 10;
        ProbeSessions probes(m_settings, pacing, {}, 60000, 2);
        const std::map<std::string, std::string> byTcp
            = { { "target", "10.0.0.3" }, { "probe", "tcp" }, { "port", "443" } };
        ProbeAnswer answer;
        QVERIFY(QTest::qWaitFor(
            [&] {
                answer = probes.Scrape(byTcp);
                return sample(answer.body, "hopwarden_hop_received_total",
                           { "hop=\"3\"", "probe=\"tcp\"", "port=\"443\"" })
                    >= 2;
            },
            10000));
        QVERIFY2(QString::fromStdString(answer.body).contains("hopwarden_target_up 1"), answer.body.c_str());
        answer = probes.Scrape({ { "target", "10.0.0.3" } });
        QCOMPARE(answer.status, 200);
        QCOMPARE(probes.Size(), size_t(2));
        QVERIFY2(!QString::fromStdString(answer.body).contains("probe="), answer.body.c_str());
        probes.Stop();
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
