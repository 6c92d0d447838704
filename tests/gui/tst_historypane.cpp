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

    void timeLabelsNeverOverlap_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<qint64>("span");
        for (const int width : { 400, 533, 700, 1000, 1500, 2000 })
            for (const qint64 span : { 10, 60, 600, 3600, 7201 })
                QTest::addRow("%d px, %llds", width, span) << width << 12 << span;
        QTest::newRow("large font, 400 px, 1 min") << 400 << 24 << qint64(60);
        QTest::newRow("large font, 2000 px, 1 h") << 2000 << 24 << qint64(3600);
    }
    // At any width and span the time labels keep apart and inside the plot; the ticks stay where labels go.
    void timeLabelsNeverOverlap()
    {
        QFETCH(int, width);
        QFETCH(int, pixelSize);
        QFETCH(qint64, span);
        QFont font;
        font.setPixelSize(pixelSize);
        const QFontMetrics metrics(font);
        const QRect plot(52, 20, width - 60, 100);
        // An end off the round values, so that the first tick falls near the plot's left edge.
        const std::int64_t end = FIXED_SECOND + 3;
        const std::vector<HistoryTimeLabel> labels = HistoryTimeLabels(end - span, end, plot, metrics, 122);
        int drawn = 0;
        QRect last;
        for (const HistoryTimeLabel &label : labels) {
            QVERIFY(label.tickX >= plot.left() && label.tickX <= plot.right());
            if (label.rect.isNull())
                continue;
            ++drawn;
            QVERIFY2(label.rect.left() >= plot.left() && label.rect.right() <= plot.right(), qPrintable(label.text));
            QVERIFY(label.rect.width() >= metrics.horizontalAdvance(label.text));
            QVERIFY2(last.isNull() || label.rect.left() > last.right(),
                qPrintable(QStringLiteral("%1 over the label before it").arg(label.text)));
            last = label.rect;
        }
        QVERIFY2(drawn >= 2, qPrintable(QStringLiteral("%1 labels").arg(drawn)));
    }

    // A trace younger than the span fills the chart's width: the span starts at its first second.
    void youngTraceFillsTheSpan()
    {
        if (!ownProcess())
            return;
        runProgram([] {
            fillHistory(1);
            CPinger hop(0x0100000a);
            WindowHistory().setClock([] { return (FIXED_SECOND - 95) * 1000; });
            WindowHistory().HopPinged(0, &hop, IP_SUCCESS_STATUS, 1500);
            WindowHistory().setClock([] { return FIXED_SECOND * 1000 + 500; });
            ShowHistoryPane(true);
            auto *chart = HistoryDock()->findChild<HistoryChart *>();
            QVERIFY(chart);
            const std::int64_t shown[] = { 60, 96, 96, 96 };
            for (int span = 0; span < 4; ++span) {
                QTest::mouseClick(HistoryDock()->findChild<QToolButton *>(QString("span%1").arg(span)), Qt::LeftButton);
                QCOMPARE(chart->shownEnd(), FIXED_SECOND + 1);
                QCOMPARE(chart->shownEnd() - chart->shownStart(), shown[span]);
            }
            WindowHistory().setClock({});
        });
    }

    // Time the trace was stopped is hatched across every strip; a hop that gives no reply while the trace
    // runs keeps the flat grey the legend calls "no reply".
    void stoppedTimeHasItsOwnLook()
    {
        if (!ownProcess())
            return;
        runProgram([] {
            fillHistory(2);
            static std::int64_t clockMs = 0;
            WindowHistory().setClock([] { return clockMs; });
            CPinger hop(0x0100000a);
            HistoryPane &pane = CurrentHistoryPane();
            const auto runFor = [&](std::int64_t from, std::int64_t to) {
                clockMs = from * 1000 + 500;
                pane.setTraceRunning(true);
                for (std::int64_t second = from; second < to; ++second) {
                    clockMs = second * 1000 + 500;
                    WindowHistory().HopPinged(0, &hop, IP_SUCCESS_STATUS, 1500);
                }
                clockMs = to * 1000 + 500;
                pane.setTraceRunning(false);
            };
            runFor(FIXED_SECOND - 50, FIXED_SECOND - 30);
            runFor(FIXED_SECOND - 10, FIXED_SECOND + 1);
            clockMs = FIXED_SECOND * 1000 + 500;
            ShowHistoryPane(true);
            QTest::mouseClick(HistoryDock()->findChild<QToolButton *>("span0"), Qt::LeftButton);
            auto *chart = HistoryDock()->findChild<HistoryChart *>();
            auto *strips = HistoryDock()->findChild<HistoryStrips *>();
            QVERIFY(QTest::qWaitForWindowExposed(strips));
            const QImage image = strips->grab().toImage();
            const int left = chart->plotArea().left();
            const double scale = double(strips->width() - left - 8) / double(chart->shownEnd() - chart->shownStart());
            const int strip = std::clamp(strips->height() / 2, 3, 12);
            // Hatching pixels in a stretch of five seconds around a second, in a hop's strip.
            const auto hatched = [&](std::int64_t second, int row) {
                int count = 0;
                const int x0 = left + int(double(second - 2 - chart->shownStart()) * scale);
                for (int x = x0; x < x0 + int(5 * scale); ++x)
                    for (int y = row * strip; y < row * strip + strip - 1; ++y)
                        count += QColor(image.pixel(
                                     x * image.width() / strips->width(), y * image.height() / strips->height()))
                            == QColor(150, 150, 150);
                return count;
            };
            QVERIFY(hatched(FIXED_SECOND - 20, 0) > 0);
            QVERIFY(hatched(FIXED_SECOND - 20, 1) > 0);
            QCOMPARE(hatched(FIXED_SECOND - 40, 0), 0);
            QCOMPARE(hatched(FIXED_SECOND - 40, 1), 0);
            QCOMPARE(hatched(FIXED_SECOND - 5, 1), 0);
            WindowHistory().setClock({});
            pane.stopped.clear();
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
