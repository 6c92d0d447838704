// Who owns a hop: the origin and name records as the zone writes them, the names asked, and the
// addresses that are never asked for.
#include "trace/asn.h"

#include <QTest>

// Checks how owner lookups read and build their text, without needing a name server's answer. Most
// tests come in pairs: a slot ending in _data fills a table, and Qt Test runs the slot of the bare
// name once per row, reading the columns by name. The first two pairs parse records into fields,
// the next two turn an address into a query name or decide that it is not asked about. The last
// test drives a lookup object and looks at its count of pending questions.
class TestAsn : public QObject
{
    Q_OBJECT

private slots:
    void originRecords_data()
    {
        QTest::addColumn<QStringList>("records");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("asn");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("country");

        // Rows with found false leave the other columns empty, since the test returns before it
        // reads them.
        QTest::newRow("one record") << QStringList { "64500 | 198.51.100.0/24 | ZZ | arin | 2020-01-01" } << true
                                    << "64500"
                                    << "198.51.100.0/24"
                                    << "ZZ";
        // Two things at once: blanks and tabs are trimmed around each field, and the second record
        // wins because /25 is longer than /24.
        QTest::newRow("no spaces, tabs and trailing blanks")
            << QStringList { "64500|198.51.100.0/24|ZZ|arin|2020-01-01", "\t64501 \t|  192.0.2.0/25 |ZZ  " } << true
            << "64501"
            << "192.0.2.0/25"
            << "ZZ";
        QTest::newRow("several origins: the first")
            << QStringList { "64500 64510 64520 | 203.0.113.0/24 | ZZ" } << true << "64500"
            << "203.0.113.0/24"
            << "ZZ";
        // The /24 stands between a /8 and a /16, so taking the first or the last record would
        // fail. The country must come from the same record as the prefix: BB, not AA or CC.
        QTest::newRow("several records: the longest prefix")
            << QStringList { "64496 | 11.0.0.0/8 | AA | ripencc | 2001-01-01", "64500 | 11.0.1.0/24 | BB | arin |",
                   "64499 | 11.0.0.0/16 | CC | lacnic |" }
            << true << "64500"
            << "11.0.1.0/24"
            << "BB";
        QTest::newRow("equal prefixes: the first")
            << QStringList { "64500 | 11.0.1.0/24 | AA", "64501 | 11.0.1.0/24 | BB" } << true << "64500"
            << "11.0.1.0/24"
            << "AA";
        // Bad records are passed over, not fatal. If "33x" were read as 33, it would beat /16 and
        // yield 64502. The good record has no country field, which gives an empty country and
        // still counts as found.
        QTest::newRow("a malformed record beside a good one")
            << QStringList { "not a record", "AS64501 | 11.0.0.0/8", "64502 | 11.0.0.0/33x", "64500 | 11.0.0.0/16" }
            << true << "64500"
            << "11.0.0.0/16"
            << "";
        QTest::newRow("IPv6 prefix") << QStringList { "64501 | 2001:db8:1::/48 | ZZ | ripencc | 2010-01-01" } << true
                                     << "64501"
                                     << "2001:db8:1::/48"
                                     << "ZZ";
        // 4200000000 is above 2147483647, so a signed 32-bit number could not hold it.
        QTest::newRow("32-bit AS") << QStringList { "4200000000 | 11.0.0.0/8" } << true << "4200000000"
                                   << "11.0.0.0/8"
                                   << "";
        // 4294967296 is 2 to the 32nd, one more than fits. It must be refused, not wrapped to 0.
        QTest::newRow("AS beyond 32 bits") << QStringList { "4294967296 | 11.0.0.0/8" } << false << ""
                                           << ""
                                           << "";
        // A record needs both an AS number and a prefix with its length; an address without a
        // slash is not enough.
        QTest::newRow("no prefix") << QStringList { "64500", "64500 |", "64500 | 11.0.0.0" } << false << ""
                                   << ""
                                   << "";
        QTest::newRow("no AS") << QStringList { " | 11.0.0.0/8 | ZZ", "NA | 11.0.0.0/8" } << false << ""
                               << ""
                               << "";
        QTest::newRow("no records") << QStringList() << false << ""
                                    << ""
                                    << "";
        // Differs from the row above: the list holds one record, and that record is empty.
        QTest::newRow("empty record") << QStringList { "" } << false << ""
                                      << ""
                                      << "";
    }
    void originRecords()
    {
        QFETCH(QStringList, records);
        QFETCH(bool, found);
        std::vector<std::string> texts;
        for (const QString &record : records)
            texts.push_back(record.toStdString());
        // The marker text shows whether a failed parse touched the result: asn must still read
        // "unchanged" afterwards.
        AsnOrigin origin { "unchanged", "", "", "" };
        QCOMPARE(ParseOriginRecords(texts, origin), found);
        if (!found) {
            QCOMPARE(origin.asn, std::string("unchanged"));
            return;
        }
        QTEST(QString::fromStdString(origin.asn), "asn");
        QTEST(QString::fromStdString(origin.prefix), "prefix");
        QTEST(QString::fromStdString(origin.country), "country");
    }

    void asName_data()
    {
        QTest::addColumn<QStringList>("records");
        QTest::addColumn<QString>("name");
        // The name is the fifth field, kept whole with its dash, comma and country.
        QTest::newRow("usual") << QStringList { "64500 | ZZ | arin | 2002-01-04 | EXAMPLE-NET - Example, ZZ" }
                               << "EXAMPLE-NET - Example, ZZ";
        // Only the first four bars separate fields. Later ones belong to the name, and the blank
        // at its end is trimmed.
        QTest::newRow("bars in the name") << QStringList { "64500|ZZ|arin|2002-01-04|A | B " } << "A | B";
        // The first record has three fields and the second a blank fifth one; the search goes on
        // until the third gives NET.
        QTest::newRow("first record without a name")
            << QStringList { "64500 | ZZ | arin", "64500 | ZZ | arin | 2002 |  ", "64500 | ZZ | arin | 2002 | NET" }
            << "NET";
        // There is no found flag here: an empty string is the answer when no record has a name.
        QTest::newRow("none") << QStringList { "64500 | ZZ | arin | 2002-01-04" } << "";
    }
    void asName()
    {
        QFETCH(QStringList, records);
        std::vector<std::string> texts;
        for (const QString &record : records)
            texts.push_back(record.toStdString());
        QTEST(QString::fromStdString(ParseAsName(texts)), "name");
    }

    void queryNames_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("name");
        QTest::newRow("IPv4") << "11.0.1.2"
                              << "2.1.0.11.origin.asn.cymru.com";
        QTest::newRow("IPv4, octets above 99") << "203.0.113.255"
                                               << "255.113.0.203.origin.asn.cymru.com";
        // An IPv6 address is written as all 32 hex digits, last first. Groups are padded to four
        // digits before that, so 200e gives e.0.0.2 and 80b, as 080b, gives b.0.8.0.
        QTest::newRow("IPv6 nibbles")
            << "2a00:1450:4001:80b::200e"
            << "e.0.0.2.0.0.0.0.0.0.0.0.0.0.0.0.b.0.8.0.1.0.0.4.0.5.4.1.0.0.a.2.origin6.asn.cymru.com";
        QTest::newRow("IPv6 zeros kept")
            << "2001:db8::1"
            << "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.origin6.asn.cymru.com";
    }
    void queryNames()
    {
        QFETCH(QString, address);
        IpAddress parsed;
        QVERIFY(ParseAddressLiteral(address.toLatin1().constData(), parsed));
        // The zone has to match the address family, so the parsed address picks it.
        QTEST(QString::fromStdString(OriginQueryName(parsed, parsed.IsIPv6() ? DEFAULT_ASN_ZONE6 : DEFAULT_ASN_ZONE)),
            "name");
    }

    void skippedRanges_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("skipped");
        const struct
        {
            const char *address;
            bool skipped;
        } rows[] = {
            { "10.1.2.3", true },
            { "11.0.0.1", false },
            { "100.64.0.1", true },
            { "100.128.0.1", false },
            { "127.0.0.1", true },
            { "169.254.9.9", true },
            { "172.15.255.255", false },
            { "172.16.0.1", true },
            { "172.31.255.255", true },
            { "172.32.0.0", false },
            { "192.0.2.77", true },
            { "192.0.3.1", false },
            { "192.168.1.1", true },
            { "198.18.0.1", true },
            { "198.19.255.255", true },
            { "198.20.0.1", false },
            { "198.51.100.1", true },
            { "203.0.113.9", true },
            { "224.0.0.1", true },
            { "255.255.255.255", true },
            { "223.255.255.255", false },
            { "0.0.0.0", true },
            { "8.8.8.8", false },
            { "::", true },
            { "::1", true },
            { "::2", false },
            { "::ffff:8.8.8.8", true },
            { "fe80::1", true },
            { "febf::1", true },
            { "fd00::1", true },
            { "fc00::1", true },
            { "fe00::1", false },
            { "2001:db8::1", true },
            { "2001:db9::1", false },
            { "3fff:fff::1", true },
            { "3fff:1000::1", false },
            { "ff02::1", true },
            { "2a00:1:1::2", false },
            { "100::1", true },
            { "100:0:0:1::1", false },
        };
        // The address doubles as the row name, so a failure says which one it was.
        for (const auto &row : rows)
            QTest::newRow(row.address) << row.address << row.skipped;
    }
    void skippedRanges()
    {
        QFETCH(QString, address);
        IpAddress parsed;
        QVERIFY(ParseAddressLiteral(address.toLatin1().constData(), parsed));
        QTEST(IsAsnSkipped(parsed), "skipped");
    }

    // Disabled, nothing is asked and every cell is empty; enabled, a skipped address is never asked.
    void disabledOrSkippedAsksNothing()
    {
        // A new lookup starts disabled; the first half of the test relies on that.
        AsnLookup lookup;
        IpAddress publicAddress;
        QVERIFY(ParseAddressLiteral("11.0.0.1", publicAddress));
        lookup.Request(publicAddress);
        QCOMPARE(lookup.Pending(), 0);
        QCOMPARE(lookup.CellText(publicAddress), std::string());
        // From here on, request only what must not be asked, or the test would send real queries.
        lookup.SetEnabled(true);
        IpAddress privateAddress;
        QVERIFY(ParseAddressLiteral("10.0.0.1", privateAddress));
        lookup.Request(privateAddress);
        // An empty AS number is no question either and must not be counted as pending.
        lookup.RequestName("");
        QCOMPARE(lookup.Pending(), 0);
        QCOMPARE(lookup.CellText(privateAddress), std::string());
    }
};

QTEST_GUILESS_MAIN(TestAsn)
#include "tst_asn.moc"
