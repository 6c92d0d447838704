// The hop table: cell texts, the showing and hiding of columns, and what the list's rows hold.
#include "app/mainwindow.h"
#include "echo/pinger.h"
#include "hoptable/columns.h"
#include "hoptable/hoplist.h"
#include "platform/gui/menu.h"
#include "platform/window.h"
#include "settings/options.h"

#include <QApplication>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QMainWindow>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>

#include <cstring>

namespace {

// What one column is expected to hold at start. initialColumns() compares these values with the
// live column record, and init() writes the widths back before each test.
struct InitialColumn
{
    const char *title;
    int width;
    int textWidth;
    int alignment;
};

// Indexed by column kind, so the order here must follow the kind numbers: with all ten columns
// shown, initialColumns() expects each one's position to equal its kind.
const InitialColumn startColumns[COLUMN_COUNT] = {
    { "Hop", 44, -5, 0 },
    { "IP Address", 110, -17, 0 },
    { "Host Name", 240, -28, 0 },
    { "Sent", 50, 6, 2 },
    { "Recv", 50, 6, 2 },
    { "RTT", 60, 8, 2 },
    { "Av RTT", 70, 8, 2 },
    { "Min RTT", 70, 9, 2 },
    { "Max RTT", 70, 9, 2 },
    { "% Loss", 60, 7, 2 },
};

// 127.0.0.x in network byte order: first byte first in memory.
DWORD loopback(int last)
{
    // loopback(9) gives 0x0900007F, which a little-endian machine stores as the bytes 127, 0, 0,
    // 9. The cast comes before the shift so that a last byte of 128 or more does not shift into
    // the sign bit of an int.
    return DWORD(127) | (DWORD(last) << 24);
}

QStandardItemModel *model()
{
    // Looked up afresh on each call, so no test holds on to a model. The result is null before the
    // list exists, and the callers use it unchecked, so CreateHopList() has to come first.
    return qobject_cast<QStandardItemModel *>(HopListView()->model());
}

QString cell(int row, int position)
{
    // A position without an item gives a null QString, which compares equal to an empty one. A
    // comparison with QString() therefore passes for a blank cell and for a missing one alike.
    const QStandardItem *item = model()->item(row, position);
    return item ? item->text() : QString();
}

QStringList headings()
{
    QStringList titles;
    // The model holds only the shown columns, so hidden ones leave no gap in this list.
    for (int column = 0; column < model()->columnCount(); ++column)
        titles << model()->headerData(column, Qt::Horizontal).toString();
    return titles;
}

// The positions of the ten columns every start shows.
QList<int> positions()
{
    // Hidden columns are included. Their position is the one they would take if shown, so it can
    // equal that of the next visible column.
    QList<int> result;
    for (int kind = 0; kind < COLUMN_COUNT; ++kind)
        result << Columns().columns[kind].position;
    return result;
}

bool hasDecoration(int row, int position)
{
    const QStandardItem *item = model()->item(row, position);
    return item && item->data(Qt::DecorationRole).isValid();
}

QImage decorationImage(int row)
{
    // The row must exist and have an item at position 0, since neither is checked here. The size
    // asked for is the 12 x 12 that rowImages() measures.
    const QIcon icon = model()->item(row, 0)->data(Qt::DecorationRole).value<QIcon>();
    return icon.pixmap(QSize(12, 12)).toImage();
}

// Puts a new pinger into the slot and frees the one that was there. The slot owns it: the returned
// pointer is good only until the slot is refilled or reset. Neither the list's rows nor
// Hops().count change, so a test that needs a displayed row has to insert and count it itself.
CPinger *putHop(int row, int last, const char *name, int sent, int received, std::initializer_list<DWORD> rtts = {})
{
    auto pinger = std::make_unique<CPinger>(loopback(last));
    pinger->SetName(name);
    pinger->SetSent(sent);
    pinger->SetReceived(received);
    // The order matters, as the RTT column shows the last time recorded. The times are also
    // independent of the received count set above, and the average divides by that count, so a
    // test that wants a plain mean must pass as many times as replies.
    for (DWORD rtt : rtts)
        pinger->RecordRtt(rtt);
    Hops().pingers[row] = std::move(pinger);
    return Hops().pingers[row].get();
}

// Rows as discovery leaves them: inserted, counted and written in full.
void addHops(int count)
{
    for (int row = 0; row < count; ++row) {
        const QByteArray name = "hop" + QByteArray::number(row) + ".loop.test";
        CPinger *pinger = putHop(row, row + 1, name.constData(), 3 + row, 2, { DWORD(row + 1), DWORD(3 * row + 5) });
        InsertHopRow(row, QByteArray::number(row + 1).constData());
        // The count must grow along with the rows, because verifyRowsMatchColumns() goes through
        // counted rows only and would otherwise check nothing.
        Hops().count = row + 1;
        RefreshHopRow(pinger, row, 0, COLUMN_COUNT);
    }
}

// Every displayed cell of every counted row holds the text of the column shown there.
void verifyRowsMatchColumns()
{
    for (int row = 0; row < Hops().count; ++row) {
        for (int kind = 0; kind < COLUMN_TABLE_SIZE; ++kind) {
            const ColumnDef &column = Columns().columns[kind];
            // A hidden column has to be skipped: its position belongs to another column or lies
            // past the last one.
            if (column.visible)
                QCOMPARE(cell(row, column.position), QString::fromUtf8(HopCellText(row, kind)));
        }
    }
}

// Checks the rule that ties the column records to the view: a column's position is the number of
// visible columns before it in COLUMN_ORDER, whether or not it is visible itself. The headings
// must be the titles of the visible columns in that same order.
void verifyColumnInvariant()
{
    int visibleBefore = 0;
    QStringList titles;
    for (int kind : COLUMN_ORDER) {
        const ColumnDef &column = Columns().columns[kind];
        QCOMPARE(column.position, visibleBefore);
        if (column.visible)
            titles << QString::fromUtf8(column.title);
        // The flag is added as a number, so the sum is right only while visible is exactly 0 or 1.
        visibleBefore += column.visible;
    }
    QCOMPARE(headings(), titles);
}

} // namespace

// All tests share one main window, one list and the global state behind Hops(), Columns() and
// AppSettings(). What keeps them independent is init(), which Qt Test runs before each test
// function and before each of its data rows. State that a new test changes and init() does not
// restore leaks into the tests after it.
class TestHopTable : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before the first init(). The main window has to come first, because the list is
    // created inside it.
    void initTestCase()
    {
        QVERIFY(CreateMainWindow());
        QVERIFY(CreateHopList(qobject_cast<QMainWindow *>(WindowWidget(MainWindow())), MainWindow(), nullptr));
        QVERIFY(HopListWindow());
        QVERIFY(HopListView());
    }

    void init()
    {
        // Clearing the rows leaves the pingers and the count alone, as clearHopRowsKeepsSlots()
        // shows, so both are reset separately. Doing all this before the columns change means that
        // no old rows have to be carried through the changes.
        ClearHopRows();
        for (auto &slot : Hops().pingers)
            slot.reset();
        Hops().count = 0;
        AppSettings().IgnoreFirst = 0;
        Hops().rttTenths = false;
        // Showing a column that is already shown does nothing, so this works from whatever state
        // the last test left.
        for (int kind = 0; kind < COLUMN_COUNT; ++kind)
            ShowColumn(kind);
        // Kinds from COLUMN_COUNT up are the spread columns, which are hidden at start.
        for (int kind = COLUMN_COUNT; kind < COLUMN_TABLE_SIZE; ++kind)
            HideColumn(kind);
        for (int kind = 0; kind < COLUMN_COUNT; ++kind) {
            // The width lives in two places: the record, from which a column is shown again, and
            // the view. Both are set, since a test may have dragged one and hidden the column with
            // it. The columns must be visible by now, so that each kind is also its position.
            Columns().columns[kind].width = startColumns[kind].width;
            SetColumnWidth(kind, startColumns[kind].width);
        }
    }

    void cleanupTestCase()
    {
        // The slots are global and outlive this object, so the pingers are released here and not
        // left to the end of the program.
        for (auto &slot : Hops().pingers)
            slot.reset();
        DestroyHopImages();
    }

    void listIsTheMainWindowsCentralWidget()
    {
        auto *window = qobject_cast<QMainWindow *>(WindowWidget(MainWindow()));
        QVERIFY(window);
        QCOMPARE(window->centralWidget(), HopListView());
        QCOMPARE(WindowWidget(HopListWindow()), HopListView());
        // A second call must also succeed and leave the list as central widget. HopListView() is
        // asked again afterwards, so the check holds whether the view is kept or replaced.
        QVERIFY(CreateHopList(qobject_cast<QMainWindow *>(WindowWidget(MainWindow())), MainWindow(), nullptr));
        QCOMPARE(window->centralWidget(), HopListView());
    }

    void initialColumns_data()
    {
        QTest::addColumn<int>("kind");
        for (int kind = 0; kind < COLUMN_COUNT; ++kind)
            QTest::newRow(startColumns[kind].title) << kind;
    }
    void initialColumns()
    {
        QFETCH(int, kind);
        const ColumnDef &column = Columns().columns[kind];
        const InitialColumn &expected = startColumns[kind];
        QCOMPARE(column.title, expected.title);
        QCOMPARE(column.width, expected.width);
        QCOMPARE(column.textWidth, expected.textWidth);
        QCOMPARE(column.alignment, expected.alignment);
        // Position and kind agree only because init() has shown all ten columns and hidden the
        // others.
        QCOMPARE(column.position, kind);
        QCOMPARE(column.visible, 1);
        QCOMPARE(model()->headerData(kind, Qt::Horizontal).toString(), QString::fromUtf8(expected.title));
        QCOMPARE(GetColumnWidth(kind), expected.width);
    }

    // The hop column names the scenario that hopCellText() builds. The cell text is computed from
    // the slot alone, so no list row is needed and any slot index can be tried.
    void hopCellText_data()
    {
        QTest::addColumn<QString>("hop");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("ignoreFirst");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");

        // Built from times 4 and 10 with 2 replies to 3 requests: the last and largest is 10, the
        // average (4 + 10) / 2 = 7, the smallest 4. Row 3 is hop 4, as rows count from 0.
        const char *normal[COLUMN_COUNT]
            = { "4", "127.0.0.9", "gw.loop.test", "3", "2", "10ms", "7ms", "4ms", "10ms", "34%" };
        for (int kind = 0; kind < COLUMN_COUNT; ++kind)
            QTest::addRow("normal hop, kind %d", kind) << "normal" << 3 << 0 << kind << normal[kind];

        // A hop marked as not responding keeps its number and name, while the address and all
        // figures turn into dashes.
        const char *silent[COLUMN_COUNT]
            = { "6", "---", "[No response]", "---", "---", "---", "---", "---", "---", "---" };
        for (int kind = 0; kind < COLUMN_COUNT; ++kind)
            QTest::addRow("no response, kind %d", kind) << "noResponse" << 5 << 0 << kind << silent[kind];

        // The hop number is row + 1 + IgnoreFirst: 0 + 1 + 1 = 2 here, and 7 + 1 + 1 = 9 on the
        // next row. The last slot giving 40 also pins HOP_LIST_CAPACITY to 40.
        QTest::newRow("IgnoreFirst: row 0 is hop 2") << "normal" << 0 << 1 << 0 << "2";
        QTest::newRow("IgnoreFirst on a no-response row") << "noResponse" << 7 << 1 << 0 << "9";
        QTest::newRow("last slot") << "normal" << HOP_LIST_CAPACITY - 1 << 0 << 0 << "40";

        // With nothing sent there is no ratio to take, and the loss is 0%.
        QTest::newRow("0 sent: 0%") << "fresh" << 0 << 0 << COLUMN_LOSS << "0%";
        QTest::newRow("sent, none received: 100%") << "unanswered" << 0 << 0 << COLUMN_LOSS << "100%";
        // The fraction goes to the loss: 2 of 3 replies are 66.67%, cut to 66, and 100 - 66 = 34.
        // Rounding the loss to the nearest percent would give 33.
        QTest::newRow("2 of 3: 34%") << "normal" << 0 << 0 << COLUMN_LOSS << "34%";
        QTest::newRow("3 of 3: 0%") << "allAnswered" << 0 << 0 << COLUMN_LOSS << "0%";
        QTest::newRow("1 of 3: 67%") << "oneOfThree" << 0 << 0 << COLUMN_LOSS << "67%";
        // 2147483647 times 100 does not fit in 32 bits, so the percentage needs wider arithmetic.
        QTest::newRow("counts near 2^31 do not overflow") << "huge" << 0 << 0 << COLUMN_LOSS << "0%";
        QTest::newRow("replies without requests: 0%") << "repliesOnly" << 0 << 0 << COLUMN_LOSS << "0%";

        QTest::newRow("0 sent: Sent") << "fresh" << 0 << 0 << COLUMN_SENT << "0";
        QTest::newRow("0 sent: RTT") << "fresh" << 0 << 0 << COLUMN_RTT << "0ms";
        QTest::newRow("0 sent: Av RTT") << "fresh" << 0 << 0 << COLUMN_AV_RTT << "0ms";
        QTest::newRow("never answered: Min RTT is signed") << "fresh" << 0 << 0 << COLUMN_MIN_RTT << "-1ms";
        QTest::newRow("0 sent: Max RTT") << "fresh" << 0 << 0 << COLUMN_MAX_RTT << "0ms";
        // Times are unsigned 32-bit values printed as signed ones: 4294967295 comes out as -1, and
        // 2147483648 as -2147483648.
        QTest::newRow("RTT 4294967295 is signed") << "maxRtt" << 0 << 0 << COLUMN_RTT << "-1ms";
        QTest::newRow("RTT 2147483648 is signed") << "bigRtt" << 0 << 0 << COLUMN_MAX_RTT << "-2147483648ms";

        // A kind outside the table gives a fixed word, whereas an empty slot or a row outside the
        // slots gives an empty text, never a null pointer or a read past the array.
        QTest::newRow("kind past the table") << "normal" << 0 << 0 << COLUMN_TABLE_SIZE << "Dunno";
        QTest::newRow("kind -1") << "normal" << 0 << 0 << -1 << "Dunno";
        QTest::newRow("empty slot") << "" << 0 << 0 << COLUMN_HOP << "";
        QTest::newRow("row past the slots") << "" << HOP_LIST_CAPACITY << 0 << COLUMN_HOP << "";
        QTest::newRow("negative row") << "" << -1 << 0 << COLUMN_SENT << "";
    }
    void hopCellText()
    {
        QFETCH(QString, hop);
        QFETCH(int, row);
        QFETCH(int, ignoreFirst);
        QFETCH(int, kind);
        AppSettings().IgnoreFirst = ignoreFirst;

        // The empty name matches no branch, so the slot stays empty as init() left it. That is
        // essential for the rows -1 and HOP_LIST_CAPACITY, which putHop() would use as an index.
        if (hop == "normal") {
            putHop(row, 9, "gw.loop.test", 3, 2, { 4, 10 });
        } else if (hop == "noResponse") {
            putHop(row, 0, "[No response]", 0, 0)->MarkNoResponse();
        } else if (hop == "fresh") {
            putHop(row, 9, "fresh.loop.test", 0, 0);
        } else if (hop == "unanswered") {
            putHop(row, 9, "x", 5, 0);
        } else if (hop == "allAnswered") {
            putHop(row, 9, "x", 3, 3, { 1, 1, 1 });
        } else if (hop == "oneOfThree") {
            putHop(row, 9, "x", 3, 1, { 1 });
        } else if (hop == "huge") {
            putHop(row, 9, "x", 2147483647, 2147483647);
        } else if (hop == "repliesOnly") {
            putHop(row, 9, "x", 0, 2, { 1, 1 });
        } else if (hop == "maxRtt") {
            putHop(row, 9, "x", 1, 1, { 4294967295u });
        } else if (hop == "bigRtt") {
            putHop(row, 9, "x", 1, 1, { 2147483648u });
        }

        QTEST(QString::fromUtf8(HopCellText(row, kind)), "text");
    }

    // The spread columns and the round-trip cells in whole milliseconds and in tenths, from the times in
    // microseconds that the echo worker records beside the whole milliseconds.
    void spreadAndTenthsCells_data()
    {
        QTest::addColumn<QList<uint>>("rttsUs");
        QTest::addColumn<bool>("tenths");
        QTest::addColumn<QStringList>("texts"); // RTT, Av RTT, Min RTT, Max RTT, StDev, Jitter

        // The last time is 380, the mean 686.7, the deviation 496.9 and the mean step (840 + 880)
        // / 2 = 860 microseconds. In whole milliseconds the round-trip cells are cut, so 0.69
        // shows as 0ms, while the spread cells are rounded, so 0.86 shows as 1ms. Tenths are
        // rounded in all six.
        const QList<uint> lan = { 420, 1260, 380 };
        QTest::newRow("LAN, whole ms") << lan << false << QStringList { "0ms", "0ms", "0ms", "1ms", "0ms", "1ms" };
        QTest::newRow("LAN, tenths") << lan << true
                                     << QStringList { "0.4ms", "0.7ms", "0.4ms", "1.3ms", "0.5ms", "0.9ms" };
        // Tells the sample deviation from the population one: the squares sum to 50,000,000, and
        // dividing by n - 1 = 1 gives a root of 7071 microseconds, or 7.1ms. Dividing by n = 2
        // would give 5.0ms.
        const QList<uint> wan = { 10000, 20000 };
        QTest::newRow("WAN, whole ms") << wan << false << QStringList { "20ms", "15ms", "10ms", "20ms", "7ms", "10ms" };
        QTest::newRow("WAN, tenths") << wan << true
                                     << QStringList { "20.0ms", "15.0ms", "10.0ms", "20.0ms", "7.1ms", "10.0ms" };
        // Without a reply the times keep the texts of the whole-millisecond fields.
        QTest::newRow("no reply, tenths")
            << QList<uint> {} << true << QStringList { "0ms", "0ms", "-1ms", "0ms", "0.0ms", "0.0ms" };
        // One time has no step to a previous one and leaves n - 1 at zero, so both spread cells
        // must be 0 and not the result of a division by zero.
        QTest::newRow("one reply, tenths")
            << QList<uint> { 2345 } << true << QStringList { "2.3ms", "2.3ms", "2.3ms", "2.3ms", "0.0ms", "0.0ms" };
    }
    void spreadAndTenthsCells()
    {
        QFETCH(QList<uint>, rttsUs);
        QFETCH(bool, tenths);
        QFETCH(QStringList, texts);
        // One request more than there are replies, so the Sent cell checked below differs from the
        // number of times.
        CPinger *hop = putHop(0, 9, "gw.loop.test", int(rttsUs.size()) + 1, int(rttsUs.size()));
        for (uint us : rttsUs) {
            hop->RecordRttMicroseconds(us);
        }
        // Set after the times are recorded: the choice affects only how a cell is written, not
        // what the pinger stores.
        Hops().rttTenths = tenths;
        QStringList shown;
        for (int kind : { COLUMN_RTT, COLUMN_AV_RTT, COLUMN_MIN_RTT, COLUMN_MAX_RTT, COLUMN_STDEV, COLUMN_JITTER })
            shown << QString::fromUtf8(HopCellText(0, kind));
        QCOMPARE(shown, texts);
        // The other cells do not change with the choice.
        QCOMPARE(QString(HopCellText(0, COLUMN_SENT)), QString::number(rttsUs.size() + 1));

        // The dashes of a silent hop take precedence over the spread figures and over the choice
        // of tenths.
        putHop(1, 0, "[No response]", 0, 0)->MarkNoResponse();
        QCOMPARE(QString(HopCellText(1, COLUMN_STDEV)), QString("---"));
        QCOMPARE(QString(HopCellText(1, COLUMN_RTT)), QString("---"));
    }

    // The spread columns are hidden at start; shown, they come after % Loss and follow every ping's refresh.
    void spreadColumnsShownAfterLoss()
    {
        QCOMPARE(Columns().columns[COLUMN_STDEV].visible, 0);
        QCOMPARE(Columns().columns[COLUMN_JITTER].visible, 0);
        CPinger *hop = putHop(0, 1, "gw.loop.test", 2, 2);
        hop->RecordRttMicroseconds(1000);
        hop->RecordRttMicroseconds(5000);
        QCOMPARE(InsertHopRow(0, "1"), 0);
        Hops().count = 1;
        RefreshHopRow(hop, 0, 0, COLUMN_COUNT);
        // With Recv hidden, the columns after it move up by one: % Loss is at 8, StDev at 9 and
        // Jitter at 10.
        HideColumn(COLUMN_RECV);
        // Jitter is shown before StDev on purpose. The headings must still have StDev first,
        // because the place comes from COLUMN_ORDER and not from the order of the calls.
        ToggleColumn(COLUMN_JITTER);
        ToggleColumn(COLUMN_STDEV);
        QCOMPARE(headings().mid(7), QStringList({ "Max RTT", "% Loss", "StDev", "Jitter" }));
        verifyColumnInvariant();
        verifyRowsMatchColumns();
        QCOMPARE(cell(0, 10), QString("4ms"));
        // A monitoring ping refreshes the statistics up to the ten's end, the spread columns with them.
        hop->RecordRttMicroseconds(1000);
        RefreshHopRow(hop, 0, COLUMN_SENT, COLUMN_COUNT);
        // The times are now 1, 5 and 1 ms. Their squared deviations sum to 10.67, halved 5.33,
        // with a root of 2.3. Both steps are 4 ms, so Jitter stays at 4ms.
        QCOMPARE(cell(0, 9), QString("2ms"));
        QCOMPARE(cell(0, 10), QString("4ms"));
        hop->RecordRttMicroseconds(9000);
        RefreshHopRow(hop, 0, COLUMN_SENT, COLUMN_COUNT);
        // With 9 ms added the mean is 4 and the squares sum to 44; a third of that has the root
        // 3.8, shown as 4ms. The steps 4, 4 and 8 average 5.3, shown as 5ms.
        QCOMPARE(cell(0, 9), QString("4ms"));
        QCOMPARE(cell(0, 10), QString("5ms"));
        ToggleColumn(COLUMN_STDEV);
        QCOMPARE(headings().last(), QString("Jitter"));
        verifyColumnInvariant();
        verifyRowsMatchColumns();
    }

    void hostNameIsThePingersOwnText()
    {
        CPinger *pinger = putHop(0, 1, "gw.loop.test", 3, 3);
        const char *name = HopCellText(0, COLUMN_HOST_NAME);
        QCOMPARE(name, pinger->GetName());
        // Other cells are produced in between, because a name held in a buffer shared with them
        // would be overwritten. The pointer taken earlier must still read as the host name.
        HopCellText(0, COLUMN_SENT);
        HopCellText(0, COLUMN_IP_ADDRESS);
        QCOMPARE(name, "gw.loop.test");
    }

    void insertHopRow()
    {
        QCOMPARE(InsertHopRow(0, "1"), 0);
        QCOMPARE(InsertHopRow(1, "2"), 1);
        // An index past the end appends, and the return value is the row really used: 7 becomes 2
        // here. A negative index is refused with -1 and adds no row.
        QCOMPARE(InsertHopRow(7, "3"), 2);
        QCOMPARE(InsertHopRow(-1, "x"), -1);
        QCOMPARE(model()->rowCount(), 3);
        for (int row = 0; row < 3; ++row) {
            QCOMPARE(cell(row, 0), QString::number(row + 1));
            QCOMPARE(RowImage(row), HOP_IMAGE_ACTIVE);
            QCOMPARE(RowItemData(row), row);
            QVERIFY(hasDecoration(row, 0));
            // A new row gets an item in each shown column, but only the first has text and an
            // image.
            for (int position = 1; position < COLUMN_COUNT; ++position) {
                QCOMPARE(cell(row, position), QString());
                QVERIFY(!hasDecoration(row, position));
                QVERIFY(!(model()->item(row, position)->flags() & Qt::ItemIsEditable));
            }
        }
        // Row 3 and position COLUMN_COUNT are the first ones past the end. The setters report
        // failure there and do not extend the model.
        QCOMPARE(RowImage(3), -1);
        QVERIFY(!SetCellText(3, 0, "x"));
        QVERIFY(!SetCellText(0, COLUMN_COUNT, "x"));
        QVERIFY(!SetRowImage(3, 1));
    }

    void rowImages_data()
    {
        QTest::addColumn<int>("active");
        QTest::addColumn<QByteArray>("error");
        QTest::addColumn<int>("image");
        QTest::addColumn<QColor>("square");
        QTest::newRow("active: green") << 1 << QByteArray() << HOP_IMAGE_ACTIVE << QColor(0, 128, 0);
        QTest::newRow("any non-zero is active") << -5 << QByteArray() << HOP_IMAGE_ACTIVE << QColor(0, 128, 0);
        QTest::newRow("ignored: red") << 0 << QByteArray() << HOP_IMAGE_IGNORED << QColor(128, 0, 0);
        // An error changes the image of an active row only; an ignored row keeps the ignored
        // image.
        QTest::newRow("active in error: bright red")
            << 1 << QByteArray("unreachable") << HOP_IMAGE_ERROR << QColor(255, 0, 0);
        QTest::newRow("ignored in error: ignored")
            << 0 << QByteArray("unreachable") << HOP_IMAGE_IGNORED << QColor(128, 0, 0);
    }
    void rowImages()
    {
        QFETCH(int, active);
        QFETCH(QByteArray, error);
        QFETCH(int, image);
        QFETCH(QColor, square);
        InsertHopRow(0, "1");
        // Puts the opposite image in place first, so that the call under test has to change
        // something and cannot pass on a leftover.
        SetRowImage(0, !active);
        QVERIFY(SetRowError(0, error.constData()));
        QVERIFY(SetRowImage(0, active));
        QCOMPARE(RowImage(0), image);
        QCOMPARE(RowErrorText(0), QString::fromLatin1(error));

        // Navy, with a 9 x 9 square in the lower-left corner: a white border around the fill.
        const QImage picture = decorationImage(0);
        QCOMPARE(picture.size(), QSize(12, 12));
        // The square covers x 0 to 8 and y 3 to 11, its fill x 1 to 7 and y 4 to 10. The points
        // sit on both sides of each edge, so a shift or a size wrong by one pixel fails.
        QCOMPARE(picture.pixelColor(11, 0), QColor(0, 0, 128));
        QCOMPARE(picture.pixelColor(9, 11), QColor(0, 0, 128));
        QCOMPARE(picture.pixelColor(0, 2), QColor(0, 0, 128));
        QCOMPARE(picture.pixelColor(0, 3), QColor(255, 255, 255));
        QCOMPARE(picture.pixelColor(8, 11), QColor(255, 255, 255));
        QCOMPARE(picture.pixelColor(1, 4), square);
        QCOMPARE(picture.pixelColor(7, 10), square);
    }

    void hideHostNameAndShowItAgain()
    {
        addHops(3);
        // A width the user dragged is the one the column comes back with.
        QVERIFY(SetColumnWidth(COLUMN_HOST_NAME, 133));

        HideColumn(COLUMN_HOST_NAME);
        QCOMPARE(headings(),
            QStringList({ "Hop", "IP Address", "Sent", "Recv", "RTT", "Av RTT", "Min RTT", "Max RTT", "% Loss" }));
        // Hiding must save the view's current width in the record, since the view loses the
        // column.
        QCOMPARE(Columns().columns[COLUMN_HOST_NAME].width, 133);
        // GetColumnWidth() takes a position, not a kind: Sent has moved from 3 to 2 and must have
        // brought its width of 50 along.
        QCOMPARE(GetColumnWidth(2), 50);
        QCOMPARE(GetColumnWidth(8), 60);
        for (int row = 0; row < 3; ++row) {
            QCOMPARE(cell(row, 1), QString::fromUtf8(HopCellText(row, COLUMN_IP_ADDRESS)));
            QCOMPARE(cell(row, 2), QString::fromUtf8(HopCellText(row, COLUMN_SENT)));
            QCOMPARE(cell(row, 8), QString::fromUtf8(HopCellText(row, COLUMN_LOSS)));
        }

        ShowColumn(COLUMN_HOST_NAME);
        QCOMPARE(model()->headerData(2, Qt::Horizontal).toString(), QString("Host Name"));
        QCOMPARE(GetColumnWidth(2), 133);
        QCOMPARE(GetColumnWidth(1), 110);
        QCOMPARE(GetColumnWidth(3), 50);
        for (int row = 0; row < 3; ++row)
            QCOMPARE(cell(row, 2), QString("hop%1.loop.test").arg(row));
        verifyRowsMatchColumns();
        verifyColumnInvariant();
    }

    // The expected list is indexed by kind and includes hidden columns. After Sent and Recv are
    // hidden, both share position 3 with RTT, the next visible one. Hiding % Loss changes no
    // number, as nothing follows it and nine columns still precede it.
    void positionsAfterToggles_data()
    {
        QTest::addColumn<QList<int>>("toggled");
        QTest::addColumn<QList<int>>("expected");
        QTest::newRow("none") << QList<int> {} << QList<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
        QTest::newRow("Sent then Recv") << QList<int> { 3, 4 } << QList<int> { 0, 1, 2, 3, 3, 3, 4, 5, 6, 7 };
        QTest::newRow("Recv then Sent") << QList<int> { 4, 3 } << QList<int> { 0, 1, 2, 3, 3, 3, 4, 5, 6, 7 };
        QTest::newRow("Sent, Recv, Sent back") << QList<int> { 3, 4, 3 } << QList<int> { 0, 1, 2, 3, 4, 4, 5, 6, 7, 8 };
        QTest::newRow("Hop") << QList<int> { 0 } << QList<int> { 0, 0, 1, 2, 3, 4, 5, 6, 7, 8 };
        QTest::newRow("% Loss") << QList<int> { 9 } << QList<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
        QTest::newRow("every other") << QList<int> { 1, 3, 5, 7, 9 } << QList<int> { 0, 1, 1, 2, 2, 3, 3, 4, 4, 5 };
        QTest::newRow("all") << QList<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }
                             << QList<int> { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
        QTest::newRow("all, then Max RTT")
            << QList<int> { 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 8 } << QList<int> { 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
        QTest::newRow("all and back, backwards") << QList<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 8, 7, 6, 5, 4, 3, 2,
            1, 0 } << QList<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
        QTest::newRow("Host Name twice, Hop, RTT")
            << QList<int> { 2, 2, 0, 5 } << QList<int> { 0, 0, 1, 2, 3, 4, 4, 5, 6, 7 };
    }
    void positionsAfterToggles()
    {
        QFETCH(QList<int>, toggled);
        addHops(4);
        for (int kind : toggled) {
            // Everything is checked after each single toggle, so a state that is wrong halfway and
            // right again at the end is still caught.
            ToggleColumn(kind);
            verifyColumnInvariant();
            verifyRowsMatchColumns();
        }
        QTEST(positions(), "expected");
        for (int row = 0; row < 4; ++row) {
            // The image belongs to whichever column is leftmost, so it must move when Hop is
            // hidden. Without columns there is no cell to look at.
            if (model()->columnCount() > 0)
                QVERIFY(hasDecoration(row, 0));
            for (int position = 1; position < model()->columnCount(); ++position)
                QVERIFY(!hasDecoration(row, position));
        }
    }

    void outOfPlaceCallsChangeNothing()
    {
        addHops(2);
        // Showing a shown column, hiding a hidden one and using a kind outside the table must all
        // be harmless. Only the first HideColumn() counts, which leaves RTT at position 4.
        ShowColumn(COLUMN_SENT);
        HideColumn(COLUMN_RECV);
        HideColumn(COLUMN_RECV);
        ShowColumn(-1);
        HideColumn(COLUMN_TABLE_SIZE);
        ToggleColumn(COLUMN_TABLE_SIZE);
        QCOMPARE(positions(), QList<int>({ 0, 1, 2, 3, 4, 4, 5, 6, 7, 8 }));
        verifyColumnInvariant();
        verifyRowsMatchColumns();
    }

    // Only the settings file can hide every column; rows inserted then still come back with the columns.
    void rowsOfAListWithoutColumns()
    {
        for (int kind = 0; kind < COLUMN_COUNT; ++kind)
            HideColumn(kind);
        QCOMPARE(model()->columnCount(), 0);
        putHop(0, 1, "gw.loop.test", 1, 1, { 3 });
        QCOMPARE(InsertHopRow(0, "1"), 0);
        Hops().count = 1;
        // Without columns there is no cell to write to, but the row exists, so setting its image
        // still succeeds.
        QVERIFY(!SetCellText(0, 0, "x"));
        QVERIFY(SetRowImage(0, 0));

        ShowColumn(COLUMN_RTT);
        QCOMPARE(model()->rowCount(), 1);
        QCOMPARE(cell(0, 0), QString("3ms"));
        // The image was set to ignored above, yet the hop itself is not ignored: showing a column
        // again takes the image from the hop, not from what the row had.
        QCOMPARE(RowImage(0), HOP_IMAGE_ACTIVE);
        QVERIFY(hasDecoration(0, 0));
        ShowColumn(COLUMN_HOP);
        QCOMPARE(cell(0, 0), QString("1"));
        QCOMPARE(cell(0, 1), QString("3ms"));
        // Hop is now leftmost and takes the image over from RTT, which must lose it.
        QVERIFY(hasDecoration(0, 0));
        QVERIFY(!hasDecoration(0, 1));
    }

    void columnWidths_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("listWidth");
        QTest::newRow("80") << 80 << 80;
        QTest::newRow("0") << 0 << 0;
        // 65616 is 0x10050, and its low 16 bits are 0x50, or 80.
        QTest::newRow("only the low 16 bits") << 65536 + 80 << 80;
    }
    void columnWidths()
    {
        QFETCH(int, width);
        QFETCH(int, listWidth);
        QVERIFY(SetColumnWidth(COLUMN_HOST_NAME, width));
        QCOMPARE(GetColumnWidth(COLUMN_HOST_NAME), listWidth);
        HideColumn(COLUMN_HOST_NAME);
        QCOMPARE(Columns().columns[COLUMN_HOST_NAME].width, listWidth);
        ShowColumn(COLUMN_HOST_NAME);
        QCOMPARE(GetColumnWidth(COLUMN_HOST_NAME), listWidth);
        QCOMPARE(GetColumnWidth(COLUMN_COUNT), -1);
        QVERIFY(!SetColumnWidth(COLUMN_COUNT, 10));
    }

    void cellsChangeOnlyWhenSet()
    {
        addHops(2);
        const QStringList before = { "2", "127.0.0.2", "hop1.loop.test", "4", "2", "8ms", "5ms", "2ms", "8ms", "50%" };
        auto rowTexts = [](int row) {
            QStringList texts;
            for (int position = 0; position < COLUMN_COUNT; ++position)
                texts << cell(row, position);
            return texts;
        };
        QCOMPARE(rowTexts(1), before);

        // Changes nearly everything the row's cells are made from, without a refresh. Neither a
        // repaint nor the event loop may alter the texts, as the model holds copies and does not
        // ask the pinger.
        CPinger *pinger = Hops().pingers[1].get();
        pinger->SetName("renamed.loop.test");
        pinger->SetSent(20);
        pinger->SetReceived(15);
        pinger->RecordRtt(30);
        pinger->SetIgnored(true);
        AppSettings().IgnoreFirst = 1;
        HopListView()->viewport()->repaint();
        QCoreApplication::processEvents();
        QCOMPARE(rowTexts(1), before);
        QCOMPARE(RowImage(1), HOP_IMAGE_ACTIVE);

        // After a ping: Hop, IP Address and Host Name keep their texts, the image follows.
        RefreshHopRow(pinger, 1, COLUMN_SENT, COLUMN_COUNT);
        // The average is the sum of the times over the received count: (2 + 8 + 30) / 15 = 2.67,
        // cut to 2ms. The loss is 100 - 15 * 100 / 20 = 25%.
        QCOMPARE(rowTexts(1),
            QStringList({ "2", "127.0.0.2", "hop1.loop.test", "20", "15", "30ms", "2ms", "2ms", "30ms", "25%" }));
        QCOMPARE(RowImage(1), HOP_IMAGE_IGNORED);
        QCOMPARE(decorationImage(1).pixelColor(4, 7), QColor(128, 0, 0));

        RefreshAllRows();
        // A full refresh also rewrites the first three columns, so the IgnoreFirst of 1 set
        // earlier now shows: row 1 becomes 1 + 1 + 1 = 3.
        QCOMPARE(rowTexts(1).mid(0, 3), QStringList({ "3", "127.0.0.2", "renamed.loop.test" }));
        QCOMPARE(cell(0, 0), QString("2"));
    }

    void refreshOfAnEmptySlotOrRangeWritesNothing()
    {
        addHops(1);
        // A value the row does not show yet: the cell turns from 3 to 99 as soon as a refresh
        // writes it.
        Hops().pingers[0]->SetSent(99);
        RefreshHopRow(nullptr, 0, 0, COLUMN_COUNT);
        RefreshHopRow(Hops().pingers[0].get(), 0, 5, 3);
        RefreshHopRow(Hops().pingers[0].get(), 0, COLUMN_COUNT, COLUMN_COUNT + 5);
        QCOMPARE(cell(0, COLUMN_SENT), QString("3"));
        // A range that reaches past both ends is cut to the columns that exist and still written.
        RefreshHopRow(Hops().pingers[0].get(), 0, -3, COLUMN_COUNT + 5);
        QCOMPARE(cell(0, COLUMN_SENT), QString("99"));
    }

    void clearHopRowsKeepsSlots()
    {
        addHops(3);
        CPinger *first = Hops().pingers[0].get();
        ClearHopRows();
        QCOMPARE(model()->rowCount(), 0);
        QCOMPARE(model()->columnCount(), COLUMN_COUNT);
        // The count of hops may differ from the number of rows after this call, so code that
        // resets the whole table has to reset both.
        QCOMPARE(Hops().count, 3);
        QCOMPARE(Hops().pingers[0].get(), first);
        QVERIFY(Hops().pingers[2]);
        QCOMPARE(InsertHopRow(0, "1"), 0);
        QCOMPARE(RowImage(0), HOP_IMAGE_ACTIVE);
    }

    void toggleColumnSetsCheckMark()
    {
        HMENU menu = GetMenu(MainWindow());
        // For a missing item GetMenuState() returns all bits set, which would pass as checked
        // below. The item's existence is therefore settled first.
        QVERIFY2(menu && GetMenuState(menu, IDM_FIRST_COLUMN + COLUMN_HOST_NAME, MF_BYCOMMAND) != UINT(-1),
            "the main window has no View menu with the column items");
        ToggleColumn(COLUMN_HOST_NAME);
        QVERIFY(!(GetMenuState(menu, IDM_FIRST_COLUMN + COLUMN_HOST_NAME, MF_BYCOMMAND) & MF_CHECKED));
        ToggleColumn(COLUMN_HOST_NAME);
        QVERIFY(GetMenuState(menu, IDM_FIRST_COLUMN + COLUMN_HOST_NAME, MF_BYCOMMAND) & MF_CHECKED);
    }

    // What the user sees: navy below the rows, a selected row that stands out, the images in place.
    void appearance()
    {
        auto *window = WindowWidget(MainWindow());
        window->resize(900, 300);
        window->show();
        addHops(3);
        Hops().pingers[1]->SetIgnored(true);
        RefreshHopRow(Hops().pingers[1].get(), 1, 0, COLUMN_COUNT);
        QTreeView *view = HopListView();
        // Row 2 is selected, and selecting one cell must select the whole row, since the highlight
        // is measured in the last column.
        view->setCurrentIndex(model()->index(2, 0));
        QCOMPARE(view->selectionModel()->selectedRows().size(), 1);

        const QImage shot = view->grab().toImage();
        if (const QByteArray path = qgetenv("HOPTABLE_SCREENSHOT"); !path.isEmpty())
            shot.save(QString::fromLocal8Bit(path));

        // visualRect() counts from the viewport, but the picture is of the whole view with its
        // header and frame, so each point has to be moved by this offset.
        const QPoint viewportOrigin = view->viewport()->mapTo(view, QPoint(0, 0));
        const QRect lastRow = view->visualRect(model()->index(2, COLUMN_LOSS));
        const QPoint below = viewportOrigin + QPoint(lastRow.center().x(), lastRow.bottom() + 20);
        QCOMPARE(shot.pixelColor(below), QColor(0, 0, 128));
        const QPoint selected = viewportOrigin + QPoint(lastRow.right() - 2, lastRow.center().y());
        // The active highlight colour is expected even if the test window does not have the focus.
        QCOMPARE(shot.pixelColor(selected), view->palette().color(QPalette::Active, QPalette::Highlight));
        QVERIFY(shot.pixelColor(selected) != QColor(0, 0, 128));

        // Walks along the middle of the row's first cell until it meets a fill colour, passing
        // over the white border and the background. If none turns up within 30 pixels, the invalid
        // colour returned makes the comparison fail.
        auto imageColourIn = [&](int row) {
            const QRect first = view->visualRect(model()->index(row, 0));
            for (int x = first.left(); x < first.left() + 30; ++x) {
                const QColor colour = shot.pixelColor(viewportOrigin + QPoint(x, first.center().y()));
                if (colour == QColor(0, 128, 0) || colour == QColor(128, 0, 0))
                    return colour;
            }
            return QColor();
        };
        QCOMPARE(imageColourIn(0), QColor(0, 128, 0));
        QCOMPARE(imageColourIn(1), QColor(128, 0, 0));
        QCOMPARE(imageColourIn(2), QColor(0, 128, 0));
    }
};

// The tests create real widgets, so they need the full application object this macro sets up.
QTEST_MAIN(TestHopTable)
#include "tst_hoptable.moc"
