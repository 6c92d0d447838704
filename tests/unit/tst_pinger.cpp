// The pinger's statistics and the IP status texts.
#include "echo/ipstatus.h"
#include "echo/pinger.h"

#include <QTest>

#include <cmath>
#include <string>

// Feeds hand-picked round-trip times to CPinger objects and compares the statistics with values
// worked out by hand, without sending a packet. Times go in through two separate calls: RecordRtt
// serves last, minimum, maximum and average, and RecordRttMicroseconds serves the deviation and
// jitter that GetRttSpread returns. The remaining tests cover the status texts, the state of a new
// pinger, the length limit of its name and the mark for a hop without a response. Each test builds
// its own pinger, so no order is needed.
class TestPinger : public QObject
{
    Q_OBJECT

private slots:
    void ipStatusText_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "Success";
        QTest::newRow("11001") << 11001 << "Buffer too small";
        QTest::newRow("11003") << 11003 << "Destination host unreachable";
        QTest::newRow("11010") << 11010 << "Request timed out";
        QTest::newRow("11013") << 11013 << "TTL expired in transit";
        QTest::newRow("11018") << 11018 << "Bad destination";
        // 11000 and 11019 lie just outside the known codes on either side. A negative code must
        // also get the fallback text.
        QTest::newRow("11019") << 11019 << "Unknown error";
        QTest::newRow("11000") << 11000 << "Unknown error";
        QTest::newRow("-1") << -1 << "Unknown error";
        QTest::newRow("11050") << 11050 << "Unknown error";
    }
    void ipStatusText()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(QString(IpStatusText(code)), text);
    }

    void roundTripStatistics_data()
    {
        QTest::addColumn<QList<uint>>("rtts");
        QTest::addColumn<uint>("last");
        QTest::addColumn<uint>("minimum");
        QTest::addColumn<uint>("maximum");
        QTest::addColumn<uint>("average");
        // Without a time the minimum is the largest 32-bit number, so that any first time can
        // lower it, and the average is 0 instead of a division by zero.
        QTest::newRow("none") << QList<uint> {} << 0u << 4294967295u << 0u << 0u;
        QTest::newRow("one sets both bounds") << QList<uint> { 7 } << 7u << 7u << 7u << 7u;
        // The sum 61 divided by 3 is 20.33, and the integer division drops the fraction.
        QTest::newRow("10 20 31 rounds down") << QList<uint> { 10, 20, 31 } << 31u << 10u << 31u << 20u;
        // A time of 0 must count as a real minimum, not as "nothing recorded yet". The average is
        // 14 / 3, cut to 4.
        QTest::newRow("0 is a minimum") << QList<uint> { 5, 0, 9 } << 9u << 0u << 9u << 4u;
        // The total wraps modulo 2^32, as the average then shows.
        QTest::newRow("total wraps") << QList<uint> { 4294967295u, 3 } << 3u << 3u << 4294967295u << 1u;
    }
    void roundTripStatistics()
    {
        QFETCH(QList<uint>, rtts);
        CPinger pinger(0x0100007f);
        // Each time is also counted as a received reply, as the average needs both. In the
        // wrapping row 4294967295 + 3 leaves 2, and 2 / 2 gives 1.
        for (uint rtt : rtts) {
            pinger.RecordRtt(rtt);
            pinger.IncrementReceived();
        }
        // QTEST compares with the named column of the current row. The cast gives both sides the
        // column's type.
        QTEST(uint(pinger.GetLastRtt()), "last");
        QTEST(uint(pinger.GetMinRtt()), "minimum");
        QTEST(uint(pinger.GetMaxRtt()), "maximum");
        QTEST(uint(pinger.GetAverageRtt()), "average");
    }

    // Sample standard deviation and the mean distance between consecutive times, in microseconds.
    void rttSpread_data()
    {
        QTest::addColumn<QList<uint>>("rtts");
        QTest::addColumn<double>("deviation");
        QTest::addColumn<double>("jitter");
        QTest::newRow("none") << QList<uint> {} << 0.0 << 0.0;
        QTest::newRow("one has no spread") << QList<uint> { 4000 } << 0.0 << 0.0;
        // The mean is 2000 and the squared distances add up to 2000000, divided by 2 - 1.
        QTest::newRow("two: n - 1 divides") << QList<uint> { 1000, 3000 } << std::sqrt(2e6) << 2000.0;
        QTest::newRow("equal times") << QList<uint> { 700, 700, 700 } << 0.0 << 0.0;
        // The same times in another order: the deviation stays, the jitter follows the order.
        QTest::newRow("alternating") << QList<uint> { 10, 30, 10, 30 } << std::sqrt(400.0 / 3) << 20.0;
        // The steps are 0, 20 and 0, so the jitter is 20 / 3, while the alternating row has three
        // steps of 20.
        QTest::newRow("rising") << QList<uint> { 10, 10, 30, 30 } << std::sqrt(400.0 / 3) << 20.0 / 3;
        // The mean is 40 and the squares 100 + 400 + 100 = 600 are divided by 2. Both steps count
        // as 30.
        QTest::newRow("a step down counts as much as up") << QList<uint> { 50, 20, 50 } << std::sqrt(300.0) << 30.0;
        QTest::newRow("0 is a time") << QList<uint> { 0, 6 } << std::sqrt(18.0) << 6.0;
        // A spread of 1 us at 8 s, where a sum of squares in doubles (6.4e13 per time) has no digits left.
        QList<uint> slow;
        for (int i = 0; i < 1000; ++i)
            slow << (i % 2 ? 8000001u : 7999999u);
        // Every time is 1 away from the mean of 8000000, so the squares sum to 1000 over 999, and
        // neighbours are 2 apart.
        QTest::newRow("1 us apart at 8 s") << slow << std::sqrt(1000.0 / 999) << 2.0;
        QTest::newRow("the largest times")
            << QList<uint> { 4294967295u, 4294967293u, 4294967295u } << std::sqrt(4.0 / 3) << 2.0;
    }
    void rttSpread()
    {
        QFETCH(QList<uint>, rtts);
        QFETCH(double, deviation);
        QFETCH(double, jitter);
        CPinger pinger(0x0100007f);
        for (uint rtt : rtts)
            pinger.RecordRttMicroseconds(rtt);
        const RttSpread spread = pinger.GetRttSpread();
        QCOMPARE(spread.count(), std::uint64_t(rtts.size()));
        // Exact up to the last step, the square root's rounding.
        QVERIFY2(std::abs(spread.standardDeviation() - deviation) <= 1e-12 * std::max(deviation, 1.0),
            qPrintable(QString::number(spread.standardDeviation(), 'g', 17)));
        QVERIFY2(std::abs(spread.jitter() - jitter) <= 1e-12 * std::max(jitter, 1.0),
            qPrintable(QString::number(spread.jitter(), 'g', 17)));
    }

    void startsEmpty()
    {
        // Four different bytes, so a swapped byte order would show.
        CPinger pinger(0x0403020a);
        QCOMPARE(pinger.GetTarget(), DWORD(0x0403020a));
        QCOMPARE(pinger.GetReplyAddress(), DWORD(0));
        QCOMPARE(pinger.GetSent(), 0);
        QCOMPARE(pinger.GetReceived(), 0);
        QCOMPARE(pinger.GetMinRtt(), DWORD(4294967295u));
        QVERIFY(!pinger.IsIgnored());
        QVERIFY(!pinger.IsNoResponse());
        QCOMPARE(pinger.GetName(), "");
    }

    void nameKeepsItsFirst1023Characters()
    {
        CPinger pinger(0);
        const std::string longName(2000, 'n');
        // The X sits at index 1023, the first character to be dropped, so keeping one too many
        // shows.
        pinger.SetName((longName.substr(0, 1023) + "X" + longName.substr(1024)).c_str());
        QCOMPARE(std::string(pinger.GetName()), longName.substr(0, 1023));
        // A shorter name must leave no rest of the longer one behind.
        pinger.SetName("router.example");
        QCOMPARE(pinger.GetName(), "router.example");
    }

    void placeholderIsIgnoredForGood()
    {
        CPinger placeholder(0);
        placeholder.MarkNoResponse();
        QVERIFY(placeholder.IsIgnored());
        QVERIFY(placeholder.IsNoResponse());
        // Clearing the ignored mark must not clear the no-response mark.
        placeholder.SetIgnored(false);
        QVERIFY(placeholder.IsNoResponse());
    }
};

// Nothing here needs an event loop, so no application object is created.
QTEST_APPLESS_MAIN(TestPinger)
#include "tst_pinger.moc"
