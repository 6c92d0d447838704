// The latency history's arithmetic: what the buckets hold after a run of outcomes, that they add up to
// the counts the hop table shows, how the tiers roll at the hour, and the CSV made of them.
#include "echo/pinger.h"
#include "trace/columns.h"
#include "trace/history.h"
#include "trace/hopdata.h"
#include "trace/session.h"

#include <QScopeGuard>
#include <QTest>

#include <ctime>

namespace {

// A minute boundary, so that the rows below read in whole minutes.
constexpr std::int64_t START_SECOND = 1'700'000'040;
constexpr DWORD UNREACHABLE_STATUS = 11003;

// One hop as the session drives it: the pinger counts as the echo worker does, then the view hears of it.
struct HopFixture
{
    std::int64_t origin = START_SECOND; // the second that bucket offsets count from
    std::int64_t milliseconds = origin * 1000;
    TraceHistory history { [this] { return milliseconds; } };
    CPinger hop { 0x0100007f };

    void discover(DWORD rttUs)
    {
        history.InsertHopRow(0);
        history.RefreshHopRow(0, &hop); // the row as AddFoundHop shows it: nothing counted yet
        hop.RecordRttMicroseconds(rttUs);
        hop.SetSent(1);
        hop.SetReceived(1);
        history.RefreshHopRow(0, &hop);
    }
    void ping(DWORD status, DWORD rttUs)
    {
        hop.IncrementSent();
        const bool replied = status == IP_SUCCESS_STATUS || status == IP_TTL_EXPIRED;
        if (replied) {
            hop.RecordRttMicroseconds(rttUs);
            hop.IncrementReceived();
        }
        history.RefreshHopRow(0, &hop);
        history.HopPinged(0, &hop, status, replied ? rttUs : 0);
    }

    // Words: d<ms> the discovery reply, r<ms> a reply, x<ms> a reply from a router on the way (TTL
    // expired), t a time-out, u an unreachable status, p the row as a hop that never answered,
    // +<s> / -<s> the clock moved.
    void run(const QString &script)
    {
        for (const QString &word : script.split(' ', Qt::SkipEmptyParts)) {
            const QChar kind = word.front();
            const double value = word.mid(1).toDouble();
            if (kind == 'd') {
                discover(DWORD(value * 1000));
            } else if (kind == 'r') {
                ping(IP_SUCCESS_STATUS, DWORD(value * 1000));
            } else if (kind == 'x') {
                ping(IP_TTL_EXPIRED, DWORD(value * 1000));
            } else if (kind == 't') {
                ping(IP_TIMED_OUT, 0);
            } else if (kind == 'u') {
                ping(UNREACHABLE_STATUS, 0);
            } else if (kind == 'p') {
                history.InsertHopRow(0);
                hop.SetName(NO_RESPONSE_NAME);
                hop.MarkNoResponse();
                history.RefreshHopRow(0, &hop);
            } else if (kind == '+' || kind == '-') {
                milliseconds += qint64(word.toDouble() * 1000);
            } else {
                QFAIL(qPrintable("unknown word " + word));
            }
        }
    }

    // Each bucket as <tier><offset from START_SECOND>:<sent>/<received>/<lost>, oldest first.
    QString buckets() const
    {
        QStringList words;
        const HopHistory &row = *history.row(0);
        for (std::size_t index = 0; index < row.bucketCount(); ++index) {
            const HistoryBucket &bucket = row.bucket(index);
            words << QString("%1%2:%3/%4/%5")
                         .arg(bucket.length == HISTORY_MINUTE_BUCKET ? 'm' : 's')
                         .arg(bucket.start - origin)
                         .arg(bucket.sent)
                         .arg(bucket.received)
                         .arg(bucket.lost);
        }
        return words.join(' ');
    }
};

} // namespace

class TestHistory : public QObject
{
    Q_OBJECT

private slots:
    void bucketsAddUpToTheTable_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("expected");

        QTest::newRow("discovery reply alone") << "d5"
                                               << "s0:1/1/0";
        QTest::newRow("same second") << "d5 r6 t r7"
                                     << "s0:4/3/1";
        QTest::newRow("error status is a loss") << "d5 u +1 u"
                                                << "s0:2/1/1 s1:1/0/1";
        QTest::newRow("router on the way replies") << "d5 x6 x7"
                                                   << "s0:3/3/0";
        QTest::newRow("gaps leave no buckets") << "d5 +5 r1 +120 t"
                                               << "s0:1/1/0 s5:1/1/0 s125:1/0/1";
        QTest::newRow("never answered: no counts") << "p r0 r0 +1 r0"
                                                   << "";
        // The minute of the first bucket ends at +60; it rolls once that is an hour ago.
        QTest::newRow("hour not over") << "d5 +3659 r5"
                                       << "s0:1/1/0 s3659:1/1/0";
        QTest::newRow("rolls at the hour") << "d5 +59 t +3601 r5"
                                           << "m0:2/1/1 s3660:1/1/0";
        QTest::newRow("minute keeps its seconds apart from the next") << "d5 +30 r5 +30 r5 +3660 r5"
                                                                      << "m0:2/2/0 m60:1/1/0 s3720:1/1/0";
        QTest::newRow("a day rolls minute by minute") << "d5 +60 r5 +60 r5 +86400 t"
                                                      << "m0:1/1/0 m60:1/1/0 m120:1/1/0 s86520:1/0/1";
        QTest::newRow("clock set back files in the latest second") << "d5 +10 r5 -30 t"
                                                                   << "s0:1/1/0 s10:2/1/1";
        QTest::newRow("clock before the first minute boundary") << "-1 d5 +1 r5 +3659 r5"
                                                                << "m-60:1/1/0 s0:1/1/0 s3659:1/1/0";
    }
    void bucketsAddUpToTheTable()
    {
        QFETCH(QString, script);
        QFETCH(QString, expected);
        HopFixture fixture;
        fixture.run(script);
        QCOMPARE(fixture.buckets(), expected);

        const HistoryBucket totals = fixture.history.row(0)->totals();
        if (fixture.hop.IsNoResponse()) {
            QCOMPARE(totals.sent, 0u);
            return;
        }
        QCOMPARE(int(totals.sent), fixture.hop.GetSent());
        QCOMPARE(int(totals.received), fixture.hop.GetReceived());
        QCOMPARE(totals.lost, totals.sent - totals.received);
        QCOMPARE(totals.minUs, fixture.hop.GetMinRttMicroseconds());
        QCOMPARE(totals.maxUs, fixture.hop.GetMaxRttMicroseconds());
        // From the start of the oldest bucket to the end of the newest, gaps included.
        const HopHistory &row = *fixture.history.row(0);
        QCOMPARE(totals.start, row.bucket(0).start);
        QCOMPARE(totals.end(), row.bucket(row.bucketCount() - 1).end());
    }

    // A clock before 1970 (a board without a clock battery) counts back from the epoch: seconds and
    // minutes are those that hold the moment, never the next ones towards 1970. Offsets are from it.
    // Stopped time as the window's view reports it: c the rows cleared (a trace's start), s stopped
    // (idle), g going on (busy), +<s> the clock moved. Spans as <from>-<to> in seconds from the start.
    void stoppedTimeAndRunningSeconds_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("spans");
        QTest::addColumn<int>("running");

        QTest::newRow("idle before any trace is no stop") << "s +30 g c +10"
                                                          << "" << 10;
        QTest::newRow("stopped now: up to the next second") << "g c +10 s +5"
                                                            << "10-16" << 10;
        QTest::newRow("stopped and continued") << "g c +10 s +5 g +7"
                                               << "10-15" << 17;
        QTest::newRow("two stops") << "g c +3 s +2 g +4 s +1 g +1 s"
                                   << "3-5 9-10 11-12" << 8;
        QTest::newRow("a new trace forgets the stops") << "g c +3 s +2 g +1 s +4 g c +2"
                                                       << "" << 2;
        QTest::newRow("a start that fails leaves the old trace stopped") << "g c +3 s +2 g +1 s +4"
                                                                         << "3-5 6-11" << 4;
        QTest::newRow("stop and continue in one second") << "g c +1 s g +2"
                                                         << "" << 3;
        QTest::newRow("idle told twice keeps the first stop") << "g c +1 s +2 s +2"
                                                              << "1-6" << 1;
    }
    void stoppedTimeAndRunningSeconds()
    {
        QFETCH(QString, script);
        HopFixture fixture;
        fixture.history.ShowInputIdle(true); // the window starts idle
        for (const QString &word : script.split(' ', Qt::SkipEmptyParts)) {
            if (word == "c")
                fixture.history.ClearHopRows();
            else if (word == "s" || word == "g")
                fixture.history.ShowInputIdle(word == "s");
            else
                fixture.milliseconds += qint64(word.toDouble() * 1000);
        }
        QStringList spans;
        const std::int64_t start = fixture.history.traceStart();
        for (const auto &[from, to] : fixture.history.stoppedSpans())
            spans << QString("%1-%2").arg(from - start).arg(to - start);
        QTEST(spans.join(' '), "spans");
        QTEST(int(fixture.history.runningSeconds()), "running");
    }

    void bucketsBeforeTheEpoch_data()
    {
        QTest::addColumn<qint64>("startMs");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("expected");
        QTest::newRow("half a second before") << qint64(-500) << "d5"
                                              << "s-1:1/1/0";
        QTest::newRow("last second before rolls into the minute before") << qint64(-1000) << "d5 +3601 r5"
                                                                         << "m-60:1/1/0 s3600:1/1/0";
        QTest::newRow("first second of a minute before") << qint64(-60000) << "d5 +3660 r5"
                                                         << "m-60:1/1/0 s3600:1/1/0";
        QTest::newRow("across the epoch") << qint64(-30000) << "d5 +30 r5 +3630 r5"
                                          << "m-60:1/1/0 s0:1/1/0 s3630:1/1/0";
    }
    void bucketsBeforeTheEpoch()
    {
        QFETCH(qint64, startMs);
        QFETCH(QString, script);
        HopFixture fixture;
        fixture.origin = 0;
        fixture.milliseconds = startMs;
        fixture.run(script);
        QTEST(fixture.buckets(), "expected");
    }

    void roundTripsPerBucket()
    {
        HopFixture fixture;
        fixture.run("d2.5 r1.25 t r9 +1 r4");
        const HopHistory &row = *fixture.history.row(0);
        QCOMPARE(row.bucketCount(), std::size_t(2));
        QCOMPARE(row.bucket(0).minUs, 1250u);
        QCOMPARE(row.bucket(0).maxUs, 9000u);
        QCOMPARE(row.bucket(0).averageUs(), (2500.0 + 1250 + 9000) / 3);
        QCOMPARE(row.bucket(1).averageUs(), 4000.0);
    }

    void rowsFollowTheTable()
    {
        HopFixture fixture;
        fixture.run("d5 r5");
        const std::uint64_t before = fixture.history.revision();
        fixture.history.InsertHopRow(1);
        QCOMPARE(fixture.history.rowCount(), 2);
        QCOMPARE(fixture.history.row(1)->bucketCount(), std::size_t(0));
        QVERIFY(fixture.history.revision() != before);
        // An outcome for a row the history does not have is dropped, not filed elsewhere.
        fixture.history.HopPinged(7, &fixture.hop, IP_SUCCESS_STATUS, 1000);
        fixture.history.HopPinged(0, nullptr, IP_SUCCESS_STATUS, 1000);
        QCOMPARE(fixture.history.row(0)->totals().sent, 2u);
        QVERIFY(!fixture.history.row(7));
        fixture.history.ClearHopRows();
        QCOMPARE(fixture.history.rowCount(), 0);
        QCOMPARE(fixture.history.firstSecond(), fixture.history.now());
    }

    // Run in a zone far from UTC, so that a time written in local time shows; a bucket of three
    // different replies tells the minimum, average and maximum apart.
    void csvLinesPerHopAndBucket()
    {
        const QByteArray zone = qgetenv("TZ");
        const bool hadZone = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", "Pacific/Kiritimati"); // UTC+14
        tzset();
        const auto restoreZone = qScopeGuard([&] {
            if (hadZone)
                qputenv("TZ", zone);
            else
                qunsetenv("TZ");
            tzset();
        });
        std::int64_t milliseconds = START_SECOND * 1000 + 999;
        TraceHistory history([&] { return milliseconds; });
        Settings options {};
        options.IgnoreFirst = 1;
        HopList hops;
        hops.options = &options;
        hops.pingers[0] = std::make_unique<CPinger>(0x0101a8c0); // 192.168.1.1
        hops.pingers[1] = std::make_unique<CPinger>(0);
        hops.pingers[2] = std::make_unique<CPinger>(0x0a00000a); // 10.0.0.10
        hops.count = 3;
        for (int row = 0; row < 3; ++row)
            history.InsertHopRow(row);
        hops.pingers[1]->MarkNoResponse();
        for (int row = 0; row < 3; ++row) {
            CPinger &hop = *hops.pingers[row];
            hop.SetSent(row == 1 ? 0 : 1);
            hop.SetReceived(row == 1 ? 0 : 1);
            hop.RecordRttMicroseconds(1500);
            history.RefreshHopRow(row, &hop);
        }
        milliseconds += 1;
        history.HopPinged(0, hops.pingers[0].get(), IP_TIMED_OUT, 0);
        history.HopPinged(2, hops.pingers[2].get(), IP_SUCCESS_STATUS, 2001);
        history.HopPinged(2, hops.pingers[2].get(), IP_SUCCESS_STATUS, 4500);
        history.HopPinged(2, hops.pingers[2].get(), IP_SUCCESS_STATUS, 1000);

        QCOMPARE(QString::fromStdString(HistoryCsv(history, hops)),
            QString("time,hop,address,sent,received,min_ms,avg_ms,max_ms\n"
                    "2023-11-14T22:14:00Z,2,192.168.1.1,1,1,1.500,1.500,1.500\n"
                    "2023-11-14T22:14:01Z,2,192.168.1.1,1,0,,,\n"
                    "2023-11-14T22:14:00Z,4,10.0.0.10,1,1,1.500,1.500,1.500\n"
                    "2023-11-14T22:14:01Z,4,10.0.0.10,3,3,1.000,2.500,4.500\n"));
    }
};

QTEST_GUILESS_MAIN(TestHistory)
#include "tst_history.moc"
