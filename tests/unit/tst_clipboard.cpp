// The hop table as text for the clipboard: fields, line ends, the HTML wrapping and the clipboard itself.
#include "echo/pinger.h"
#include "hoptable/clipboard.h"
#include "hoptable/columns.h"
#include "hoptable/hoplist.h"
#include "platform/winsock.h"
#include "settings/options.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTest>

#include <cstring>
#include <vector>

namespace {

// Plain values for one row, which setHops turns into a pinger. The counts are given apart from the
// times, so a row can claim 123456 probes with a handful of recorded times.
struct Hop
{
    const char *address;
    // Raw bytes, because some tests use names that are not valid UTF-8.
    QByteArray name;
    int sent;
    int received;
    std::vector<DWORD> rtts; // the last one is the RTT column
    // The default lets the other hops leave this value out of their braces.
    bool noResponse = false;
};

} // namespace

// Needed to use the vector as a test data column. The macro must stand at global scope, so the
// unnamed namespace is closed before it and opened again after it.
Q_DECLARE_METATYPE(std::vector<Hop>)

namespace {

// The two hops of the documented example: 1ms, 2ms, 1ms, 4ms and 23ms, 25ms, 21ms, 40ms.
Hop gateway(QByteArray name = "gw.example.net")
{
    // The twelve times add up to 24, an average of 2ms; the smallest is 1, the largest 4 and the
    // last 1.
    return { "192.0.2.1", name, 12, 12, { 4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1 } };
}

Hop core(QByteArray name = "core1.example.org")
{
    // Eleven times for twelve probes: 40 + 21 + 7 x 24 + 2 x 23 = 275, an average of 25ms. The
    // last is 23, the smallest 21 and the largest 40.
    return { "198.51.100.7", name, 12, 11, { 40, 21, 24, 24, 24, 24, 24, 24, 24, 23, 23 } };
}

// Stands for a hop that never answered: no counts, no times, and the mark that makes its cells
// print as dashes.
Hop silentHop()
{
    return { "0.0.0.0", "[No response]", 0, 0, {}, true };
}

// Replaces the whole shared hop list, and with an empty vector just clears it. The vector must not
// hold more hops than the list has slots; the largest used here has HOP_LIST_CAPACITY.
void setHops(const std::vector<Hop> &hops)
{
    // Every slot is emptied, not just the counted ones, because a test may have lowered the count
    // and left a pinger behind it.
    for (auto &slot : Hops().pingers)
        slot.reset();
    Hops().count = 0;
    for (const Hop &hop : hops) {
        IpAddress ipv6;
        // Only an IPv6 literal takes the first constructor. IPv4 goes through inet_addr, which
        // gives the number in network byte order.
        auto pinger = ParseAddressLiteral(hop.address, ipv6) && ipv6.IsIPv6()
            ? std::make_unique<CPinger>(ipv6)
            : std::make_unique<CPinger>(DWORD(wsock::inet_addr(hop.address)));
        pinger->SetName(hop.name.constData());
        pinger->SetSent(hop.sent);
        // The average is the sum of the times divided by this count, not by how many times are
        // recorded. With 123450 received and times adding up to 14, the expected average is 0ms.
        pinger->SetReceived(hop.received);
        // Recorded in the order given, since the last one becomes the RTT column.
        for (DWORD rtt : hop.rtts)
            pinger->RecordRtt(rtt);
        if (hop.noResponse)
            pinger->MarkNoResponse();
        // The list takes over the pinger, and the count moves on with it, so counted slots stay
        // filled without gaps.
        Hops().pingers[Hops().count++] = std::move(pinger);
    }
}

// Lines as the documented example prints them.
const QByteArray exampleHeader
    = "Hop  IP Address       Host Name                     Sent  Recv     RTT  Av RTT  Min RTT  Max RTT % Loss";
const QByteArray exampleRow1
    = "1    192.0.2.1        gw.example.net                  12    12     1ms     2ms      1ms      4ms     0%";
// One probe lost of twelve is 8.3%, shown as 9%: the loss is rounded up. In the same way 6 lost of
// 123456 must show as 1% and not as 0%.
const QByteArray exampleRow2
    = "2    198.51.100.7     core1.example.org               12    11    23ms    25ms     21ms     40ms     9%";
// The table goes between these two texts unchanged apart from escaping; PRE keeps its runs of
// blanks, on which the alignment rests.
const QByteArray htmlStart = "<FONT FACE=\"Courier\">\r\n<PRE>\r\n";
const QByteArray htmlEnd = "</PRE>\r\n</FONT>\r\n";

// Ends every line with CR LF, the last one included. An empty entry becomes the blank line under
// the heading.
QByteArray lines(const QByteArrayList &list)
{
    QByteArray text;
    for (const QByteArray &line : list)
        text += line + "\r\n";
    return text;
}

} // namespace

// Each test fills the shared hop list, sets options and columns, and compares the complete text
// from FormatTraceText, so a single misplaced blank fails. Hop list, settings and column table are
// global: a test that changes anything init does not reset must restore it itself, as the one for
// titles does.
class TestClipboard : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before every test and every data row, so tests may change these settings
    // without putting them back.
    void init()
    {
        AppSettings().CopyHTML = 0;
        AppSettings().IgnoreFirst = 0;
        Hops().rttTenths = false;
        for (int kind = 0; kind < COLUMN_COUNT; ++kind)
            ShowColumn(kind);
        // The kinds from COLUMN_COUNT on are the optional ones; hidden here, they appear only in
        // tests that show them.
        for (int kind = COLUMN_COUNT; kind < COLUMN_TABLE_SIZE; ++kind)
            HideColumn(kind);
    }
    // Runs after a failed row too, where the test function has returned early.
    void cleanup() { setHops({}); }

    void documentedExample_data()
    {
        QTest::addColumn<int>("copyHtml");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray table = lines({ exampleHeader, "", exampleRow1, exampleRow2 });
        QTest::newRow("plain") << 0 << table;
        // The same table as in the plain row: these hops hold nothing to escape, so only the
        // wrapping differs.
        QTest::newRow("html") << 1 << htmlStart + table + htmlEnd;
    }
    void documentedExample()
    {
        QFETCH(int, copyHtml);
        QFETCH(QByteArray, expected);
        // Guards the expected text itself against a lost or added blank; the rows below are built
        // from it.
        QCOMPARE(exampleHeader.size(), 103);
        AppSettings().CopyHTML = copyHtml;
        setHops({ gateway(), core() });
        QCOMPARE(QByteArray::fromStdString(FormatTraceText()), expected);
    }

    // The copy follows the cells: the spread columns after % Loss while shown, the times in tenths while
    // the window shows them so.
    void spreadColumnsAndTenths_data()
    {
        QTest::addColumn<bool>("tenths");
        QTest::addColumn<bool>("spread");
        QTest::addColumn<QByteArrayList>("expected");
        const QByteArray wideHeader = exampleHeader + "   StDev  Jitter";
        // From 420, 1260 and 380 microseconds: the last is 0.4ms, the average 686.7 gives 0.7ms,
        // and the largest 1.3ms. The deviation divides by one less than the count, giving 497 and
        // so 0.5ms; dividing by three would show 0.4ms. Jitter is the mean of the steps 840 and
        // 880, which is 860 or 0.9ms.
        QTest::newRow("tenths, spread shown")
            << true << true
            << QByteArrayList { wideHeader, "",
                   "1    192.0.2.1        gw.example.net                   4     3   0.4ms   0.7ms    0.4ms    1.3ms"
                   "    25%   0.5ms   0.9ms" };
        // Not the tenths rounded again: the average, 0.7ms above, is 0ms here, while the jitter of
        // 0.86ms shows as 1ms.
        QTest::newRow("whole ms, spread shown")
            << false << true
            << QByteArrayList { wideHeader, "",
                   "1    192.0.2.1        gw.example.net                   4     3     0ms     0ms      0ms      1ms"
                   "    25%     0ms     1ms" };
        QTest::newRow("tenths, spread hidden")
            << true << false
            << QByteArrayList { exampleHeader, "",
                   "1    192.0.2.1        gw.example.net                   4     3   0.4ms   0.7ms    0.4ms    1.3ms"
                   "    25%" };
    }
    void spreadColumnsAndTenths()
    {
        QFETCH(bool, tenths);
        QFETCH(bool, spread);
        QFETCH(QByteArrayList, expected);
        // Three received must match the three times recorded below, since the average divides by
        // it. Four sent makes the loss 25%.
        setHops({ { "192.0.2.1", "gw.example.net", 4, 3, {} } });
        // The order counts: it decides the RTT column and the steps the jitter is made of.
        for (const DWORD us : { 420, 1260, 380 }) {
            Hops().pingers[0]->RecordRttMicroseconds(us);
        }
        Hops().rttTenths = tenths;
        if (spread) {
            ShowColumn(COLUMN_STDEV);
            ShowColumn(COLUMN_JITTER);
        }
        QCOMPARE(QByteArray::fromStdString(FormatTraceText()), lines(expected));
    }

    // Each row gives hops, columns to hide and the first-hop setting. Expected lines are written
    // without line ends, which the test adds.
    void fieldLayout_data()
    {
        QTest::addColumn<std::vector<Hop>>("hops");
        QTest::addColumn<QList<int>>("hidden");
        QTest::addColumn<int>("ignoreFirst");
        QTest::addColumn<QByteArrayList>("expected");

        // A text that fills or overflows its field widens the column in every row and the heading, to
        // the text and one blank: the other rows keep to the heading's grid.
        const QByteArray longName = "a234567890b234567890c234567890d234567890";
        // The name field is normally 28 wide. Forty characters and one blank need 41, hence 13
        // more blanks in the heading.
        const QByteArray wideNameHeader
            = QByteArray(exampleHeader).replace("Host Name", "Host Name" + QByteArray(13, ' '));
        QTest::newRow("host name of 40 characters")
            << std::vector<Hop> { gateway(longName), core() } << QList<int> {} << 0
            << QByteArrayList { wideNameHeader, "",
                   "1    192.0.2.1        " + longName + "     12    12     1ms     2ms      1ms      4ms     0%",
                   "2    198.51.100.7     core1.example.org" + QByteArray(24, ' ')
                       + "    12    11    23ms    25ms     21ms     40ms     9%" };
        // Exactly 28 characters would fit but touch the next column when that one is full, so the
        // field grows to 29.
        QTest::newRow("host name of exactly 28 characters")
            << std::vector<Hop> { gateway("a234567890b234567890c2345678"), core() } << QList<int> {} << 0
            << QByteArrayList { QByteArray(exampleHeader).replace("Host Name", "Host Name "), "",
                   "1    192.0.2.1        a234567890b234567890c2345678"
                   "     12    12     1ms     2ms      1ms      4ms     0%",
                   QByteArray(exampleRow2).replace("core1.example.org", "core1.example.org ") };
        // Six-digit counts after a long run: Sent and Recv one wider, every field behind them still
        // under its heading.
        QTest::newRow("counts that fill their fields widen their columns")
            << std::vector<Hop> { { "192.0.2.1", "gw.example.net", 123456, 123450, { 4, 2, 2, 2, 2, 1, 1 } }, core() }
            << QList<int> {} << 0
            << QByteArrayList { QByteArray(exampleHeader).replace("  Sent  Recv", "   Sent   Recv"), "",
                   "1    192.0.2.1        gw.example.net               123456 123450     1ms     0ms      1ms      4ms"
                   "     1%",
                   QByteArray(exampleRow2).replace("    12    11", "     12     11") };
        // A right-justified column at the start of the line has no blank before it.
        QTest::newRow("counts that fill their fields stay apart")
            << std::vector<Hop> { { "192.0.2.1", "gw.example.net", 123456, 123456, { 1 } } }
            << QList<int> { COLUMN_HOP, COLUMN_IP_ADDRESS, COLUMN_HOST_NAME } << 0
            << QByteArrayList { "  Sent   Recv     RTT  Av RTT  Min RTT  Max RTT % Loss", "",
                   "123456 123456     1ms     0ms      1ms      1ms     0%" };
        // A left-justified column at the end of the line has no blank after it.
        QTest::newRow("long host name ends the line")
            << std::vector<Hop> { gateway(longName), core() }
            << QList<int> { COLUMN_SENT, COLUMN_RECV, COLUMN_RTT, COLUMN_AV_RTT, COLUMN_MIN_RTT, COLUMN_MAX_RTT,
                   COLUMN_LOSS }
            << 0
            << QByteArrayList { "Hop  IP Address       Host Name" + QByteArray(31, ' '), "",
                   "1    192.0.2.1        " + longName,
                   "2    198.51.100.7     core1.example.org" + QByteArray(23, ' ') };
        // A hidden column takes its heading, cells and padding with it; the columns behind it move
        // left.
        QTest::newRow("Host Name hidden")
            << std::vector<Hop> { gateway(), core() } << QList<int> { COLUMN_HOST_NAME } << 0
            << QByteArrayList { "Hop  IP Address         Sent  Recv     RTT  Av RTT  Min RTT  Max RTT % Loss", "",
                   "1    192.0.2.1            12    12     1ms     2ms      1ms      4ms     0%",
                   "2    198.51.100.7         12    11    23ms    25ms     21ms     40ms     9%" };
        // With all left-justified columns gone, the line opens with the padding of Sent itself.
        QTest::newRow("only the right-justified columns")
            << std::vector<Hop> { core() }
            << QList<int> { COLUMN_HOP, COLUMN_IP_ADDRESS, COLUMN_HOST_NAME, COLUMN_RTT, COLUMN_AV_RTT } << 0
            << QByteArrayList { "  Sent  Recv  Min RTT  Max RTT % Loss", "", "    12    11     21ms     40ms     9%" };
        // Only the numbers change: both hops are still printed, as 2 and 3. Taking the row from
        // its second character on drops the old number.
        QTest::newRow("IgnoreFirst numbers from 2")
            << std::vector<Hop> { gateway(), core() } << QList<int> {} << 1
            << QByteArrayList { exampleHeader, "", "2" + exampleRow1.mid(1), "3" + exampleRow2.mid(1) };
        // The silent hop keeps its number and its name; its address and all figures become dashes,
        // and the next hop is still 3.
        QTest::newRow("hop without response")
            << std::vector<Hop> { gateway(), silentHop(), core() } << QList<int> {} << 0
            << QByteArrayList { exampleHeader, "", exampleRow1,
                   "2    ---              [No response]                  ---   ---     ---     ---      "
                   "---      ---    ---",
                   "3" + exampleRow2.mid(1) };
        // IPv6 addresses in their canonical form; one longer than the field widens the column for every
        // row and the heading, as every other text that fills its field.
        Hop gatewayV6 = gateway();
        // Zeros are written out on purpose: the copy must shorten this to 2001:db8::1.
        gatewayV6.address = "2001:0db8:0000::0001";
        Hop coreV6 = core();
        // 26 characters and one blank make the address field 27 wide instead of 17. The expected
        // lines replace the first 22 characters, the number and address fields, and keep the rest.
        coreV6.address = "2001:db8:aaaa:bbbb:cccc::7";
        QTest::newRow("IPv6 addresses") << std::vector<Hop> { gatewayV6, coreV6 } << QList<int> {} << 0
                                        << QByteArrayList { "Hop  IP Address                 " + exampleHeader.mid(22),
                                               "", "1    2001:db8::1                " + exampleRow1.mid(22),
                                               "2    2001:db8:aaaa:bbbb:cccc::7 " + exampleRow2.mid(22) };
        // An empty list still gives the heading and the blank line under it.
        QTest::newRow("no hop: the header alone")
            << std::vector<Hop> {} << QList<int> {} << 0 << QByteArrayList { exampleHeader, "" };
    }
    void fieldLayout()
    {
        QFETCH(std::vector<Hop>, hops);
        QFETCH(QList<int>, hidden);
        QFETCH(int, ignoreFirst);
        QFETCH(QByteArrayList, expected);
        // Works by taking away, since init has just shown all the ordinary columns.
        for (int kind : hidden)
            HideColumn(kind);
        AppSettings().IgnoreFirst = ignoreFirst;
        setHops(hops);
        QCOMPARE(QByteArray::fromStdString(FormatTraceText()), lines(expected));
    }

    void htmlEscapesMarkupOnlyInTheHtmlForm_data()
    {
        QTest::addColumn<int>("copyHtml");
        QTest::addColumn<QByteArray>("expected");
        // Padded by the text as a page shows it, so the columns stay aligned there.
        QTest::newRow("plain") << 0
                               << lines({ exampleHeader, "",
                                      "1    192.0.2.1        <b>x</b>&amp;co.example         12    12     1ms"
                                      "     2ms      1ms      4ms     0%" });
        // The name already holds an escaped ampersand, which is escaped again so that a page shows
        // it as it was. Padding counts the 23 visible characters and adds 5 blanks, not the longer
        // escaped text.
        QTest::newRow("html") << 1
                              << htmlStart
                + lines({ exampleHeader, "",
                    "1    192.0.2.1        &lt;b&gt;x&lt;/b&gt;&amp;amp;co.example     "
                    "    12    12     1ms     2ms      1ms      4ms     0%" })
                + htmlEnd;
    }
    void htmlEscapesMarkupOnlyInTheHtmlForm()
    {
        QFETCH(int, copyHtml);
        QFETCH(QByteArray, expected);
        AppSettings().CopyHTML = copyHtml;
        setHops({ gateway("<b>x</b>&amp;co.example") });
        QCOMPARE(QByteArray::fromStdString(FormatTraceText()), expected);
    }

    void htmlEscapesTitles()
    {
        // A reference into the shared column table, so the change below reaches every later test
        // unless it is undone.
        ColumnDef &loss = Columns().columns[COLUMN_LOSS];
        char title[sizeof loss.title];
        std::memcpy(title, loss.title, sizeof title);
        std::strcpy(loss.title, "<i>");
        AppSettings().CopyHTML = 1;
        setHops({});
        const QByteArray text = QByteArray::fromStdString(FormatTraceText());
        // Put back before the checks, because a failing QVERIFY returns at once and would leave
        // the altered title behind.
        std::memcpy(loss.title, title, sizeof title);
        // The loss field is 7 wide: four blanks and the three visible characters of the title,
        // although the escaped form is longer.
        QVERIFY2(text.contains("Max RTT    &lt;i&gt;\r\n"), text.constData());
        QVERIFY(!text.contains("<i>"));
    }

    // Names from a hosts file or another name service hold what their author put there. The copy shows
    // control characters as their pictures and leaves bidirectional controls out; the fields are
    // counted in characters, so the columns stay aligned.
    void namesShowTheirControls_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("shown");
        // A control character becomes the picture at U+2400 plus its code: escape, 1b, shows as
        // U+241B, and bell, 07, as U+2407. The printable rest of the sequence stays.
        QTest::newRow("escape sequences") << QByteArray("evil\x1b[31mred\x1b]0;t\x07.example")
                                          << QString("evil\u241b[31mred\u241b]0;t\u2407.example");
        // The literal is split after \x01 because the letter e is a hex digit and would be read as
        // part of the escape. DEL has its own picture, U+2421.
        QTest::newRow("line ends, TAB and NUL-like controls") << QByteArray("a\rb\nc\td\x01"
                                                                            "e\x7f")
                                                              << QString("a\u240db\u240ac\u2409d\u2401e\u2421");
        // The three bytes are U+202E. Once it is dropped, the remaining letters stay in their
        // stored order.
        QTest::newRow("right-to-left override") << QByteArray("\xe2\x80\xaegro.elpmaxe") << QString("gro.elpmaxe");
        QTest::newRow("every bidirectional control") << QByteArray(
            "a\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8"
            "\xe2\x81\xa9\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c"
            "b") << QString("ab");
        // U+009B, valid as two bytes and invalid as one, ends as the replacement character either
        // way.
        QTest::newRow("C1 control, as UTF-8 and as a lone byte") << QByteArray("a\xc2\x9b"
                                                                               "1m\x9b"
                                                                               "2m")
                                                                 << QString("a\ufffd"
                                                                            "1m\ufffd"
                                                                            "2m");
        // Both ends of each range of controls, and the characters just outside them.
        QTest::newRow("first and last of C0, DEL, and their neighbours")
            << QByteArray("\x01\x1f \x7e\x7f") << QString("\u2401\u241f ~\u2421");
        // U+0080 and U+009F are replaced, while U+00A0, the no-break space, is not a control and
        // stays.
        QTest::newRow("first and last of C1, and the character after it")
            << QByteArray("a\xc2\x80\xc2\x9f\xc2\xa0z") << QString("a\ufffd\ufffd\u00a0z");
        // The single byte e9 is not UTF-8 and is replaced, so the copied text as a whole stays
        // valid.
        QTest::newRow("no UTF-8") << QByteArray("caf\xe9.example") << QString("caf\ufffd.example");
        QTest::newRow("UTF-8 stays") << QByteArray("z\xc3\xbcrich.example") << QString("z\u00fcrich.example");
    }
    void namesShowTheirControls()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, shown);
        setHops({ gateway(name), core() });
        const QString text = QString::fromUtf8(FormatTraceText());
        // Decoding turns invalid bytes into replacement characters, so encoding again gives the
        // same bytes only if they were valid to begin with.
        QVERIFY(text.toUtf8() == QByteArray::fromStdString(FormatTraceText())); // valid UTF-8
        // Padded by the shown text, after controls are dropped or replaced: "ab" gets 26 blanks,
        // however many bytes the name had.
        const QString row = "1    192.0.2.1        " + shown.leftJustified(28)
            + "    12    12     1ms     2ms      1ms      4ms     0%\r\n";
        QCOMPARE(text,
            QString::fromLatin1(lines({ exampleHeader, "" })) + row + QString::fromLatin1(lines({ exampleRow2 })));
    }

    // During discovery the slot behind the counted rows may already hold the hop being named.
    void hopBeingNamedIsLeftOut()
    {
        setHops({ gateway(), core() });
        // The second pinger stays in its slot, so the text must go by the count and not by which
        // slots are filled.
        Hops().count = 1;
        QCOMPARE(QByteArray::fromStdString(FormatTraceText()), lines({ exampleHeader, "", exampleRow1 }));
    }

    // Far beyond the 8192 bytes the header and 40 ordinary rows need.
    void fortyRowsOfLongNamesAreNeverCut()
    {
        std::vector<Hop> hops;
        for (int row = 0; row < HOP_LIST_CAPACITY; ++row) {
            // Two digits, a dash and 1020 letters make 1023 bytes, and the number makes each name
            // unique, so swapped or repeated rows are noticed.
            const QByteArray name = QByteArray::number(row).rightJustified(2, '0') + "-" + QByteArray(1020, 'n');
            hops.push_back(gateway(name));
        }
        for (bool html : { false, true }) {
            AppSettings().CopyHTML = html;
            setHops(hops);
            const QByteArray text = QByteArray::fromStdString(FormatTraceText());
            QVERIFY(text.size() > HOP_LIST_CAPACITY * PINGER_NAME_LIMIT);
            // Splitting at LF leaves the CR at the end of each entry, which is why the expected
            // rows end with one.
            QByteArrayList list = text.split('\n');
            QCOMPARE(list.takeLast(), QByteArray()); // ends with CR LF
            // Drops the two opening and two closing lines of the wrapping. The names hold nothing
            // to escape, so the same expected rows serve both forms.
            if (html)
                list = list.mid(2, list.size() - 4);
            // The heading, the blank line and one line per hop; rows therefore start at index 2.
            QCOMPARE(list.size(), 2 + HOP_LIST_CAPACITY);
            for (int row = 0; row < HOP_LIST_CAPACITY; ++row) {
                const QByteArray hop = QByteArray::number(row + 1).leftJustified(5, ' ');
                const QByteArray expected = hop + "192.0.2.1        " + hops[size_t(row)].name
                    + "     12    12     1ms     2ms      1ms      4ms     0%\r";
                QCOMPARE(list[row + 2], expected);
            }
        }
    }

    void copyPutsTheTextOnTheClipboard_data()
    {
        QTest::addColumn<int>("copyHtml");
        // Compared as a list, so an additional format or another order fails as well.
        QTest::addColumn<QStringList>("formats");
        QTest::newRow("plain") << 0 << QStringList { "text/plain" };
        // Plain text byte for byte as without the HTML offer; a rich-text editor takes the HTML.
        QTest::newRow("html, as plain text and as HTML") << 1 << QStringList { "text/plain", "text/html" };
    }
    void copyPutsTheTextOnTheClipboard()
    {
        QFETCH(int, copyHtml);
        AppSettings().CopyHTML = copyHtml;
        setHops({ gateway(), core() });
        QClipboard *clipboard = QGuiApplication::clipboard();
        // Known content first, so a copy that did nothing could not pass on leftovers.
        clipboard->setText("before");
        CopyTraceToClipboard();
        const QString expected = QString::fromStdString(FormatTraceText());
        QCOMPARE(clipboard->text(), expected);
        QVERIFY(clipboard->text().endsWith("\r\n"));
        QTEST(clipboard->mimeData()->formats(), "formats");
        // Checks the raw bytes too, since text() alone would compare only the decoded string.
        QCOMPARE(clipboard->mimeData()->data("text/plain"), QByteArray::fromStdString(FormatTraceText()));
        if (copyHtml)
            QCOMPARE(clipboard->mimeData()->data("text/html"), QByteArray::fromStdString(FormatTraceText()));

        // A snapshot: later statistics change nothing of what was copied.
        Hops().pingers[0]->SetSent(99);
        // Compared with the text taken before the count was changed; formatting again here would
        // show the new count.
        QCOMPARE(clipboard->text(), expected);
    }
};

// The clipboard belongs to QGuiApplication, so this test needs the main function that creates a
// GUI application.
QTEST_MAIN(TestClipboard)
#include "tst_clipboard.moc"
