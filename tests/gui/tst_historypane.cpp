// The latency history pane in the real program, in-process, offscreen: the View item shows and hides it
// below the list, a trace fills it with the table's own counts, hovering names a bucket, and the settings
// file keeps it only while it is shown.
#include "ownprocess.h"
#include "programrun.h"

#include "app/historypane.h"
#include "app/mainwindow.h"
#include "app/startup.h"
#include "echo/pinger.h"
#include "hoptable/hoplist.h"
#include "platform/format.h"
#include "platform/gui/menu.h"
#include "platform/gui/widgetwindow.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "trace/columns.h"
#include "trace/session.h"

#include <QApplication>
#include <QDockWidget>
#include <QFile>
#include <QMainWindow>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

#include <functional>

namespace {

constexpr std::int64_t FIXED_SECOND = 1'700'000'040;

// What the list shows in a cell, which is what the user compares the pane with.
QString shownCell(int row, int kind)
{
    return HopListView()->model()->index(row, kind).data().toString();
}

void hover(QWidget *widget, const QPoint &position)
{
    QMouseEvent move(
        QEvent::MouseMove, position, widget->mapToGlobal(position), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

bool viewItemChecked()
{
    return GetMenuState(GetMenu(MainWindow()), IDM_HISTORY_PANE, MF_BYCOMMAND) & MF_CHECKED;
}

// A history of rows hops, without a trace: the pane shows what the window's history holds.
void fillHistory(int rows)
{
    WindowHistory().setClock([] { return FIXED_SECOND * 1000 + 500; });
    ClearHopRows();
    WindowHistory().ClearHopRows();
    for (int row = 0; row < rows; ++row) {
        InsertHopRow(row, DecimalText(row + 1));
        WindowHistory().InsertHopRow(row);
    }
}

QColor pixelAt(QWidget *widget, const QPoint &point)
{
    return widget->grab().toImage().pixelColor(point);
}

const QColor LOSS_RED(220, 0, 0);
const QColor STRIP_NO_REPLY(235, 235, 235);

// Stopped time is a pale blue crossed by darker lines.
bool isStopped(const QColor &colour)
{
    return colour == QColor(214, 222, 240) || colour == QColor(150, 164, 200);
}

QByteArray readFile(const char *name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestHistoryPane : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_oldDirectory;
    QStringList m_boxes;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_oldDirectory = QDir::currentPath();
        QVERIFY(useSimulatedRoute(
            m_dir, "hop 10.0.0.1 rtt=2\nhop 10.0.0.2 rtt=4,6 loss=..x\nhop 10.0.0.3 silent\nhop 10.0.0.4 rtt=1\n"));
        SetMessageBoxPresenter([this](HWND, const char *text, const char *, UINT) {
            m_boxes << text;
            return IDOK;
        });
    }
    void init()
    {
        m_boxes.clear();
        QVERIFY(enterTestDirectory(m_dir));
    }
    void cleanup()
    {
        QVERIFY(QDir::setCurrent(m_oldDirectory));
        QVERIFY2(m_boxes.isEmpty(), qPrintable(m_boxes.join('\n')));
    }

    void viewItemShowsThePaneBelowTheList()
    {
        if (!ownProcess())
            return;
        runProgram([] {
            auto *window = qobject_cast<QMainWindow *>(WindowWidget(MainWindow()));
            QDockWidget *dock = HistoryDock();
            QVERIFY(dock);
            QVERIFY(!HistoryPaneShown());
            QVERIFY(!viewItemChecked());

            SendMessage(MainWindow(), WM_COMMAND, IDM_HISTORY_PANE, 0);
            QVERIFY(HistoryPaneShown());
            QVERIFY(viewItemChecked());
            QVERIFY(QTest::qWaitForWindowExposed(dock));
            // The list stays the central widget, above the pane and as wide as it.
            QCOMPARE(window->centralWidget(), static_cast<QWidget *>(HopListView()));
            QCOMPARE(window->dockWidgetArea(dock), Qt::BottomDockWidgetArea);
            QVERIFY(dock->geometry().top() >= HopListView()->geometry().bottom());
            QCOMPARE(dock->width(), HopListView()->width());

            SendMessage(MainWindow(), WM_COMMAND, IDM_HISTORY_PANE, 0);
            QVERIFY(!HistoryPaneShown());
            QVERIFY(!viewItemChecked());
        });
    }

    // The buckets of every hop add up to the Sent and Recv the table shows, the discovery reply
    // included; the hop that never answered has none.
    void traceFillsThePaneWithTheTablesCounts()
    {
        if (!ownProcess())
            return;
        runProgram([] {
            SendMessage(MainWindow(), WM_COMMAND, IDM_HISTORY_PANE, 0);
            SetWindowText(TargetBoxWindow(), "10.0.0.4");
            SendMessage(MainWindow(), WM_COMMAND, IDM_START, 0);
            QTRY_VERIFY_WITH_TIMEOUT(Hops().count == 4 && Hops().at(0)->GetSent() >= 20, 10000);
            SendMessage(MainWindow(), WM_COMMAND, IDM_STOP, 0);
            QCOMPARE(WindowHistory().rowCount(), 4);
            for (int row = 0; row < 4; ++row) {
                const HistoryBucket totals = WindowHistory().row(row)->totals();
                if (row == 2) {
                    QCOMPARE(shownCell(row, COLUMN_SENT), QString("---"));
                    QCOMPARE(totals.sent, 0u);
                    continue;
                }
                QCOMPARE(QString::number(totals.sent), shownCell(row, COLUMN_SENT));
                QCOMPARE(QString::number(totals.received), shownCell(row, COLUMN_RECV));
            }
            QVERIFY(WindowHistory().row(1)->totals().lost > 0);

            const QString csv = QDir::current().filePath("history.csv");
            QString error;
            QVERIFY(SaveHistoryFile(csv, WindowHistory(), Hops(), &error));
            const QList<QByteArray> lines = readFile("history.csv").split('\n');
            QCOMPARE(lines.first(), QByteArray("time,hop,address,sent,received,min_ms,avg_ms,max_ms"));
            QVERIFY(lines.at(1).contains(",1,10.0.0.1,"));
            QVERIFY(!SaveHistoryFile(QDir::current().filePath("missing/history.csv"), WindowHistory(), Hops(), &error));
            QVERIFY(!error.isEmpty());
        });
    }

    void hoverNamesTheBucket()
    {
        if (!ownProcess())
            return;
        runProgram([] {
            WindowHistory().setClock([] { return FIXED_SECOND * 1000 + 500; });
            CPinger hop(0x0100000a);
            WindowHistory().ClearHopRows();
            WindowHistory().InsertHopRow(0);
            WindowHistory().HopPinged(0, &hop, IP_SUCCESS_STATUS, 1500);
            WindowHistory().HopPinged(0, &hop, IP_TIMED_OUT, 0);
            WindowHistory().HopPinged(0, &hop, IP_SUCCESS_STATUS, 2500);
            ShowHistoryPane(true);
            auto *chart = HistoryDock()->findChild<HistoryChart *>();
            QVERIFY(chart);
            QVERIFY(QTest::qWaitForWindowExposed(chart));
            chart->repaint();
            const QRect plot = chart->plotArea();
            const double scale = double(plot.width()) / double(chart->shownEnd() - chart->shownStart());
            const int x = plot.left() + int((FIXED_SECOND - chart->shownStart() + 0.5) * scale);
            hover(chart, QPoint(x, plot.center().y()));
            const QString clock = QDateTime::fromSecsSinceEpoch(FIXED_SECOND).toString("HH:mm:ss");
            QCOMPARE(chart->hoverText(), clock + "\nsent 3, received 2\nmin 1.50 ms, avg 2.00 ms, max 2.50 ms");
            // Far left of the single bucket there is nothing to name.
            hover(chart, QPoint(plot.left() + 2, plot.center().y()));
            QCOMPARE(chart->hoverText(), QString());
            WindowHistory().setClock({});
        });
    }

    // Each span button shows the time it names, up to now; All reaches back to the first bucket.
    void spanButtonsShowTheirTimeRanges()
    {
        if (!ownProcess())
            return;
        runProgram([] {
            fillHistory(1);
            CPinger hop(0x0100000a);
            WindowHistory().setClock([] { return (FIXED_SECOND - 7200) * 1000; });
            WindowHistory().HopPinged(0, &hop, IP_SUCCESS_STATUS, 1500);
            WindowHistory().setClock([] { return FIXED_SECOND * 1000 + 500; });
            ShowHistoryPane(true);
            auto *chart = HistoryDock()->findChild<HistoryChart *>();
            QVERIFY(chart);
            const std::int64_t spans[] = { 60, 600, 3600, 7201 };
            for (int span = 0; span < 4; ++span) {
                auto *button = HistoryDock()->findChild<QToolButton *>(QString("span%1").arg(span));
                QVERIFY(button);
                QTest::mouseClick(button, Qt::LeftButton);
                QVERIFY(button->isChecked());
                QCOMPARE(chart->shownEnd(), FIXED_SECOND + 1);
                QCOMPARE(chart->shownEnd() - chart->shownStart(), spans[span]);
            }
            WindowHistory().setClock({});
        });
    }

    // A trace younger than the span chosen fills the chart's width: it shows its age, at least a minute,
    // until the span is reached.
    void shownTimeFollowsTheTracesAge_data()
    {
        QTest::addColumn<int>("age");
        QTest::addColumn<QList<int>>("shown"); // for 1 min, 10 min, 1 h and All
        QTest::newRow("one second") << 1 << QList<int> { 60, 60, 60, 60 };
        QTest::newRow("90 seconds") << 90 << QList<int> { 60, 90, 90, 90 };
        QTest::newRow("the 10 minutes reached") << 600 << QList<int> { 60, 600, 600, 600 };
        QTest::newRow("past 10 minutes") << 601 << QList<int> { 60, 600, 601, 601 };
        QTest::newRow("past the hour") << 5000 << QList<int> { 60, 600, 3600, 5000 };
    }
    void shownTimeFollowsTheTracesAge()
    {
        if (!ownProcess())
            return;
        runProgram([] {
            QFETCH(int, age);
            QFETCH(QList<int>, shown);
            fillHistory(1);
            CPinger hop(0x0100000a);
            WindowHistory().setClock([age] { return (FIXED_SECOND - age + 1) * 1000; });
            WindowHistory().HopPinged(0, &hop, IP_SUCCESS_STATUS, 1500);
            WindowHistory().setClock([] { return FIXED_SECOND * 1000 + 500; });
            ShowHistoryPane(true);
            auto *chart = HistoryDock()->findChild<HistoryChart *>();
            for (int span = 0; span < 4; ++span) {
                QTest::mouseClick(HistoryDock()->findChild<QToolButton *>(QString("span%1").arg(span)), Qt::LeftButton);
                QCOMPARE(chart->shownEnd(), FIXED_SECOND + 1);
                QCOMPARE(int(chart->shownEnd() - chart->shownStart()), shown[span]);
            }
            WindowHistory().setClock({});
        });
    }

    // The time labels of the chart at any width, span and font: never one over another, all inside the
    // plot's width, and at least one of them (two at the window's font). A label that has no room is left out; its tick
    // stays.
    void timeLabelsNeverOverlap_data()
    {
        QTest::addColumn<int>("pointSize");
        QTest::addColumn<int>("age");
        QTest::newRow("the window's font, two hours") << 0 << 7200;
        QTest::newRow("the window's font, 97 seconds") << 0 << 97;
        QTest::newRow("14 points, two hours") << 14 << 7200;
        QTest::newRow("20 points, 7 minutes") << 20 << 421;
    }
    void timeLabelsNeverOverlap()
    {
        if (!ownProcess())
            return;
        runProgram([] {
            QFETCH(int, pointSize);
            QFETCH(int, age);
            fillHistory(1);
            CPinger hop(0x0100000a);
            WindowHistory().setClock([age] { return (FIXED_SECOND - age + 1) * 1000; });
            WindowHistory().HopPinged(0, &hop, IP_SUCCESS_STATUS, 1500);
            // Seconds that are no round values, so the first tick lies near the left edge.
            WindowHistory().setClock([] { return (FIXED_SECOND + 7) * 1000 + 500; });
            ShowHistoryPane(true);
            // A chart of its own, as wide as each case asks; it shows what the pane's span selects.
            HistoryChart chart(nullptr, CurrentHistoryPane());
            if (pointSize > 0) {
                QFont font = chart.font();
                font.setPointSize(pointSize);
                chart.setFont(font);
            }
            for (int span = 0; span < 4; ++span) {
                QTest::mouseClick(HistoryDock()->findChild<QToolButton *>(QString("span%1").arg(span)), Qt::LeftButton);
                for (int width = 400; width <= 2000; width += 25) {
                    chart.resize(width, 200);
                    chart.grab();
                    const std::vector<QRect> &labels = chart.timeLabelAreas();
                    const QRect plot = chart.plotArea();
                    const QString where = QString("span %1, %2 pixels wide").arg(span).arg(width);
                    QVERIFY2(!labels.empty(), qPrintable(where + ": no label"));
                    for (std::size_t index = 0; index < labels.size(); ++index) {
                        const QRect &label = labels[index];
                        QVERIFY2(label.left() >= plot.left() && label.right() <= plot.right(), qPrintable(where));
                        if (index > 0 && labels[index - 1].right() >= label.left())
                            QFAIL(qPrintable(where
                                + QString(": label %1 ends at %2, the next starts at %3")
                                      .arg(index - 1)
                                      .arg(labels[index - 1].right())
                                      .arg(label.left())));
                    }
                    // At the window's font a minute or more across 400 pixels has room for two labels.
                    QVERIFY2(pointSize > 0 || labels.size() >= 2, qPrintable(where));
                }
            }
            WindowHistory().setClock({});
        });
    }

    // Time after a Stop has a look of its own, in the strips and behind the chart: not the grey of a
    // second without a reply, nor the plot's white. Continue ends it.
    void stoppedTimeHasItsOwnLook()
    {
        if (!ownProcess())
            return;
        runProgram([] {
            std::int64_t now = FIXED_SECOND - 40;
            WindowHistory().setClock([&now] { return now * 1000 + 500; });
            WindowHistory().ShowInputIdle(false);
            fillHistory(1);
            WindowHistory().setClock([&now] { return now * 1000 + 500; });
            CPinger hop(0x0100000a);
            WindowHistory().HopPinged(0, &hop, IP_SUCCESS_STATUS, 1500);
            now += 10; // FIXED_SECOND - 30
            WindowHistory().HopPinged(0, &hop, IP_SUCCESS_STATUS, 1500);
            WindowHistory().ShowInputIdle(true);
            now += 15; // FIXED_SECOND - 15
            WindowHistory().ShowInputIdle(false);
            now += 15; // FIXED_SECOND
            ShowHistoryPane(true);
            QTest::mouseClick(HistoryDock()->findChild<QToolButton *>("span0"), Qt::LeftButton);
            auto *chart = HistoryDock()->findChild<HistoryChart *>();
            auto *strips = HistoryDock()->findChild<HistoryStrips *>();
            QVERIFY(QTest::qWaitForWindowExposed(chart));
            QCOMPARE(chart->shownEnd() - chart->shownStart(), 60);
            const QRect plot = chart->plotArea();
            auto xOf
                = [&](double secondsAgo) { return plot.left() + int((60 - secondsAgo + 0.5) * plot.width() / 60.0); };
            const QImage chartImage = chart->grab().toImage();
            const QImage stripImage = strips->grab().toImage();
            auto look = [&](double secondsAgo) {
                const int x = xOf(secondsAgo);
                return std::pair { chartImage.pixelColor(x, plot.top() + plot.height() / 3),
                    stripImage.pixelColor(x, 2) };
            };
            // Running without a bucket (between the two pings, after Continue), and stopped.
            for (const double secondsAgo : { 35, 5 }) {
                QCOMPARE(look(secondsAgo).first, QColor(Qt::white));
                QCOMPARE(look(secondsAgo).second, STRIP_NO_REPLY);
            }
            QVERIFY(isStopped(look(22).first));
            QVERIFY(isStopped(look(22).second));
            // A stop that goes on reaches now.
            WindowHistory().ShowInputIdle(true);
            now += 20;
            const QImage later = strips->grab().toImage();
            QVERIFY(isStopped(later.pixelColor(xOf(5), 2)));
            QVERIFY(isStopped(later.pixelColor(xOf(1), 2)));
            WindowHistory().ShowInputIdle(false);
            WindowHistory().setClock({});
        });
    }

    // With many hops the strips are at their smallest height; a click still selects the hop under it.
    void stripClickSelectsItsHopAmongMany()
    {
        if (!ownProcess())
            return;
        runProgram([] {
            fillHistory(HOP_LIST_CAPACITY);
            ShowHistoryPane(true);
            auto *strips = HistoryDock()->findChild<HistoryStrips *>();
            QVERIFY(strips);
            QVERIFY(QTest::qWaitForWindowExposed(strips));
            // Forty strips of their least height (3 pixels) do not fit; the first ones show.
            QVERIFY(strips->height() / HOP_LIST_CAPACITY < 3);
            for (const int row : { 0, 1, 5, strips->height() / 3 - 1 }) {
                QTest::mouseClick(strips, Qt::LeftButton, {}, QPoint(strips->width() / 2, row * 3 + 1));
                QCOMPARE(HopListView()->currentIndex().row(), row);
            }
            WindowHistory().setClock({});
        });
    }

    // A bucket with replies and losses shows its loss: red in its strip, a red mark over the chart.
    void partialLossIsDrawn()
    {
        if (!ownProcess())
            return;
        runProgram([] {
            fillHistory(1);
            CPinger hop(0x0100000a);
            WindowHistory().HopPinged(0, &hop, IP_SUCCESS_STATUS, 1500);
            WindowHistory().HopPinged(0, &hop, IP_TIMED_OUT, 0);
            WindowHistory().HopPinged(0, &hop, IP_SUCCESS_STATUS, 2500);
            ShowHistoryPane(true);
            QTest::mouseClick(HistoryDock()->findChild<QToolButton *>("span0"), Qt::LeftButton);
            auto *chart = HistoryDock()->findChild<HistoryChart *>();
            auto *strips = HistoryDock()->findChild<HistoryStrips *>();
            QVERIFY(QTest::qWaitForWindowExposed(chart));
            // The bucket is the last second of the minute shown.
            const QRect plot = chart->plotArea();
            const double scale = double(plot.width()) / 60.0;
            const int x = plot.left() + int(59.5 * scale);
            QCOMPARE(pixelAt(chart, QPoint(x, plot.top() - 2)), LOSS_RED);
            // The strip's red is the loss's share, from the strip's foot: the top keeps the latency's colour.
            const QImage stripImage = strips->grab().toImage();
            int red = 0;
            int top = -1;
            for (int y = 0; y < std::min(stripImage.height(), 12); ++y)
                if (QColor(stripImage.pixel(x, y)) == LOSS_RED) {
                    ++red;
                    top = top < 0 ? y : top;
                }
            QVERIFY2(red >= 1 && top > 0, qPrintable(QString("%1 red rows from row %2").arg(red).arg(top)));
            // A second without a bucket has neither.
            QVERIFY(pixelAt(chart, QPoint(plot.left() + int(30.5 * scale), plot.top() - 2)) != LOSS_RED);
            WindowHistory().setClock({});
        });
    }

    void stripLossHeight_data()
    {
        QTest::addColumn<uint>("sent");
        QTest::addColumn<uint>("received");
        QTest::addColumn<uint>("lost");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("red");
        QTest::newRow("no loss") << 20u << 20u << 0u << 11 << 0;
        QTest::newRow("1 of 20 lost") << 20u << 19u << 1u << 11 << 1;
        QTest::newRow("1 of 200 lost still shows") << 200u << 199u << 1u << 11 << 1;
        QTest::newRow("half lost") << 20u << 10u << 10u << 11 << 6;
        QTest::newRow("19 of 20 lost") << 20u << 1u << 19u << 11 << 10;
        QTest::newRow("29 of 30 lost is not total") << 30u << 1u << 29u << 11 << 10;
        QTest::newRow("all lost") << 5u << 0u << 5u << 11 << 11;
        QTest::newRow("all lost, one pixel") << 1u << 0u << 1u << 1 << 1;
        QTest::newRow("no room") << 5u << 0u << 5u << 0 << 0;
        QTest::newRow("losses without requests count as requests") << 0u << 3u << 1u << 8 << 2;
    }
    void stripLossHeight()
    {
        HistoryBucket bucket;
        QFETCH(uint, sent);
        QFETCH(uint, received);
        QFETCH(uint, lost);
        QFETCH(int, height);
        bucket.sent = sent;
        bucket.received = received;
        bucket.lost = lost;
        QTEST(StripLossHeight(bucket, height), "red");
    }

    // On the painted strips a single lost ping in a busy second is a sliver of red; a second in which
    // every ping was lost is red from top to foot. The legend names the colours.
    void stripsPaintLossAtItsShare()
    {
        if (!ownProcess())
            return;
        runProgram([] {
            WindowHistory().setClock([] { return FIXED_SECOND * 1000 + 500; });
            CPinger hop(0x0100000a);
            WindowHistory().ClearHopRows();
            for (int row = 0; row < 3; ++row)
                WindowHistory().InsertHopRow(row);
            for (int ping = 0; ping < 20; ++ping) {
                WindowHistory().HopPinged(0, &hop, ping == 7 ? IP_TIMED_OUT : IP_SUCCESS_STATUS, 1500);
                WindowHistory().HopPinged(1, &hop, IP_TIMED_OUT, 0);
                WindowHistory().HopPinged(2, &hop, IP_SUCCESS_STATUS, 1500);
            }
            ShowHistoryPane(true);
            auto *strips = HistoryDock()->findChild<HistoryStrips *>();
            auto *minute = HistoryDock()->findChild<QToolButton *>("span0");
            QVERIFY(strips && minute);
            QVERIFY(QTest::qWaitForWindowExposed(strips));
            minute->click();
            auto *legend = HistoryDock()->findChild<QWidget *>("historyLegend");
            QVERIFY(legend && legend->isVisible() && legend->width() > 0);

            const QImage image = strips->grab().toImage();
            auto *chart = HistoryDock()->findChild<HistoryChart *>();
            const int left = chart->plotArea().left();
            const int width = strips->width() - left - 8;
            const std::vector<HistoryBin> bins
                = HistoryBins(*WindowHistory().row(0), chart->shownStart(), chart->shownEnd(), left, width);
            QCOMPARE(bins.size(), std::size_t(1));
            const int x = int((bins[0].x0 + bins[0].x1) / 2);
            const int strip = std::clamp(strips->height() / 3, 3, 12);
            QVERIFY(strip >= 8);
            auto redRows = [&](int row) {
                int red = 0;
                for (int y = row * strip; y < row * strip + strip - 1; ++y)
                    red += image.pixelColor(x * image.width() / strips->width(), y * image.height() / strips->height())
                        == QColor(220, 0, 0);
                return red;
            };
            QCOMPARE(redRows(0), 1);
            QCOMPARE(redRows(1), strip - 1);
            QCOMPARE(redRows(2), 0);
            WindowHistory().setClock({});
        });
    }

    // A bucket that crosses either end of the span is shown over the part of it inside.
    void bucketsAcrossTheSpansEdges()
    {
        HopHistory hop;
        hop.record(FIXED_SECOND, 1, 1, 0, 2000);
        hop.record(FIXED_SECOND + 1, 2, 1, 1, 4000);
        hop.record(FIXED_SECOND + 2, 1, 1, 0, 6000);
        // An hour and a minute later the first minute (both seconds) has rolled into one bucket.
        hop.roll(FIXED_SECOND + HISTORY_SECOND_SPAN + HISTORY_MINUTE_BUCKET);
        QCOMPARE(hop.minutes().size(), std::size_t(1));
        const HistoryBucket &minute = hop.minutes().front();
        QCOMPARE(minute.start, FIXED_SECOND);
        // A span from the middle of that minute: the bucket starts 30 pixels left of it.
        const std::int64_t start = FIXED_SECOND + 30;
        const std::vector<HistoryBin> bins = HistoryBins(hop, start, start + 60, 100, 60);
        QCOMPARE(bins.size(), std::size_t(1));
        QCOMPARE(bins[0].x0, 70.0);
        QCOMPARE(bins[0].x1, 130.0);
        QCOMPARE(bins[0].bucket.sent, 4u);
        QCOMPARE(bins[0].bucket.lost, 1u);
        // A span that ends in its middle: the bucket runs past the right edge.
        const std::vector<HistoryBin> before = HistoryBins(hop, FIXED_SECOND - 30, FIXED_SECOND + 30, 100, 60);
        QCOMPARE(before.size(), std::size_t(1));
        QCOMPARE(before[0].x0, 130.0);
    }

    // Hidden is the default and no key; shown, the height is kept, and restored at the next start.
    void settingsFileKeepsThePaneOnlyWhileShown()
    {
        const int phase = ownProcess(3);
        if (phase == 0)
            return;
        if (phase == 1) {
            QFile::remove("hopwarden.ini");
            runProgram([] { ShowHistoryPane(true, 170); });
            QVERIFY(readFile("hopwarden.ini").contains("History="));
        } else if (phase == 2) {
            const QByteArray before = readFile("hopwarden.ini");
            const int saved
                = before.mid(before.indexOf("History=") + 8).split('\r').first().split('\n').first().toInt();
            QVERIFY(saved >= 120);
            runProgram([saved] {
                QVERIFY(HistoryPaneShown());
                QVERIFY(viewItemChecked());
                QCOMPARE(HistoryPaneHeight(), saved);
                SendMessage(MainWindow(), WM_COMMAND, IDM_HISTORY_PANE, 0);
            });
        } else {
            // The pane hidden again: the file is as a first exit writes it.
            const QByteArray hidden = readFile("hopwarden.ini");
            QVERIFY(!hidden.contains("History"));
            QFile::remove("hopwarden.ini");
            runProgram([] {});
            QCOMPARE(readFile("hopwarden.ini"), hidden);
        }
    }
};

QTEST_MAIN(TestHistoryPane)
#include "tst_historypane.moc"
