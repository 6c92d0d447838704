#include "historypane.h"

#include "hoptable/hoplist.h"
#include "hopwarden_version.h"
#include "platform/gui/menu.h"
#include "platform/gui/widgetwindow.h"
#include "platform/msgbox.h"
#include "platform/showntext.h"
#include "resources/resourcedata.h"
#include "trace/columns.h"

#include <QButtonGroup>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDockWidget>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLinearGradient>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSaveFile>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr char DOCK_NAME[] = "history";
constexpr const char *SPAN_TITLES[] = { "1 min", "10 min", "1 h", "All" };
constexpr int MIN_AXIS_WIDTH = 52; // the millisecond labels left of the plot and the strips
constexpr int LOSS_MARK_HEIGHT = 5; // the red marks along the plot's top edge
constexpr int STRIP_MIN_HEIGHT = 3;
constexpr int STRIP_MAX_HEIGHT = 12;
constexpr int PANE_MIN_HEIGHT = 120;
// Rows of the list that the pane leaves above it while the window has room for them and the pane's least.
constexpr int LIST_KEPT_ROWS = 4;
// Average round-trip times from green to orange on a log scale up to this; red is for loss alone.
constexpr double STRIP_SLOW_MS = 300.0;

const QColor BAND_COLOUR(110, 150, 220, 110);
const QColor AVERAGE_COLOUR(20, 50, 140);
const QColor LOSS_COLOUR(220, 0, 0);
const QColor PLOT_BACKGROUND(255, 255, 255);
const QColor GRID_COLOUR(225, 225, 225);
const QColor STRIP_EMPTY(235, 235, 235);
// Stopped time: a pale blue crossed by darker lines, apart from the grey of no reply and the plot's white.
const QColor STOPPED_BACKGROUND(214, 222, 240);
const QColor STOPPED_LINES(150, 164, 200);
// Grey, yet 6:1 on the white plot.
const QColor EMPTY_TEXT_COLOUR(96, 96, 96);

HistoryPane *currentPane = nullptr;

void saveHistory(HWND owner, const HistoryPane &pane);

HopTable &tableOf(const HistoryPane &pane)
{
    return pane.table ? *pane.table : CurrentHopTable();
}

const HopList &hopsOf(const HistoryPane &pane)
{
    return pane.table ? *pane.table->listedHops : Hops();
}

QTreeView *listOf(const HistoryPane &pane)
{
    return tableOf(pane).widgets.view;
}

// The row shown: the list's selected one, else the last hop.
int shownHopRow(const HistoryPane &pane)
{
    if (QTreeView *list = listOf(pane); list && list->selectionModel()) {
        const QModelIndexList rows = list->selectionModel()->selectedRows();
        if (!rows.isEmpty())
            return rows.first().row();
    }
    return std::max(hopsOf(pane).count, pane.history.rowCount()) - 1;
}

// The seconds the chart and the strips show, up to now: the trace's age, at least the shortest span and at
// most the chosen one, so a young trace fills the width rather than its right edge.
std::pair<std::int64_t, std::int64_t> shownSeconds(const HistoryPane &pane)
{
    const TraceHistory &history = pane.history;
    const std::int64_t end = history.now() + 1;
    const std::int64_t span = HISTORY_SPANS[pane.span];
    std::int64_t shown = std::max(end - history.firstSecond(), HISTORY_SPANS[0]);
    if (span > 0)
        shown = std::min(shown, span);
    return { end - shown, end };
}

// The width left of the plot and the strips, room for the widest millisecond label at the font.
int axisWidth(const QFontMetrics &metrics)
{
    return std::max(MIN_AXIS_WIDTH, metrics.horizontalAdvance(QStringLiteral("0.125 ms")) + 6);
}

int timeAxisHeight(const QFontMetrics &metrics)
{
    return metrics.height() + 2;
}

// The pane's stopped times in [start, end) as the pixels of left to left + width they cover.
std::vector<std::pair<double, double>> stoppedRanges(
    const HistoryPane &pane, std::int64_t start, std::int64_t end, int left, int width)
{
    std::vector<std::pair<double, double>> ranges;
    if (end <= start || width <= 0)
        return ranges;
    const double scale = double(width) / double(end - start);
    for (auto [from, to] : pane.history.stoppedSpans()) {
        from = std::max(from, start);
        to = std::min(to, end);
        if (to > from)
            ranges.emplace_back(left + double(from - start) * scale, left + double(to - start) * scale);
    }
    return ranges;
}

void fillStopped(QPainter &painter, const QRectF &area)
{
    painter.fillRect(area, STOPPED_BACKGROUND);
    painter.fillRect(area, QBrush(STOPPED_LINES, Qt::BDiagPattern));
}

void repaintPane(const HistoryPane &pane)
{
    if (pane.chart)
        pane.chart->update();
    if (pane.strips)
        pane.strips->update();
}

// A selection in the list shows its hop at once rather than at the next tick.
void watchSelection(HistoryPane &pane)
{
    QTreeView *list = listOf(pane);
    QItemSelectionModel *selection = list ? list->selectionModel() : nullptr;
    if (!selection || selection == pane.watchedSelection)
        return;
    pane.watchedSelection = selection;
    QObject::connect(selection, &QItemSelectionModel::selectionChanged, pane.chart, [&pane] { repaintPane(pane); });
}

QString clockText(std::int64_t second, bool withSeconds)
{
    return QDateTime::fromSecsSinceEpoch(second).toString(withSeconds ? "HH:mm:ss" : "HH:mm");
}

QString millisecondsText(double microseconds)
{
    const double ms = microseconds / 1000.0;
    return QString::number(ms, 'f', ms < 10 ? 2 : ms < 100 ? 1 : 0) + " ms";
}

// The smallest 1, 2 or 5 times a power of ten at or above value.
double niceCeiling(double value)
{
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (const double step : { 1.0, 2.0, 5.0, 10.0 })
        if (step * power >= value)
            return step * power;
    return 10 * power;
}

// The room between two time labels: two average characters.
int timeLabelGap(const QFontMetrics &metrics)
{
    return 2 * metrics.averageCharWidth();
}

// The widest label of a step at this font, digits being of one width or not.
int widestTimeLabel(const QFontMetrics &metrics, bool withSeconds)
{
    int widest = 0;
    for (const QChar digit : QStringLiteral("0123456789"))
        widest = std::max(
            widest, metrics.horizontalAdvance(QString(withSeconds ? "00:00:00" : "00:00").replace('0', digit)));
    return widest;
}

// The shortest step whose ticks lie far enough apart for a label each.
std::int64_t timeLabelStep(std::int64_t span, int width, const QFontMetrics &metrics)
{
    static const std::int64_t steps[]
        = { 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800 };
    for (const std::int64_t step : steps)
        if (double(step) * width / double(span) >= widestTimeLabel(metrics, step < 60) + timeLabelGap(metrics))
            return step;
    return steps[std::size(steps) - 1];
}

// Ticks at every step; a label where it has room, so a label pushed in from the plot's edge, or a width too
// narrow for the longest step, leaves its tick bare rather than covering a neighbour.
std::vector<QRect> drawTimeAxis(
    QPainter &painter, const QRect &plot, std::int64_t start, std::int64_t end, int labelTop)
{
    std::vector<QRect> labels;
    const QFontMetrics metrics = painter.fontMetrics();
    const std::int64_t step = timeLabelStep(end - start, plot.width(), metrics);
    // Steps below a day fall on the local clock's round values.
    const std::int64_t offset = QDateTime::fromSecsSinceEpoch(start).offsetFromUtc();
    std::int64_t tick = (start + offset + step - 1) / step * step - offset;
    const int gap = timeLabelGap(metrics);
    int freeFrom = plot.left();
    for (; tick < end; tick += step) {
        const int x = plot.left() + int(double(tick - start) * plot.width() / double(end - start));
        painter.setPen(GRID_COLOUR);
        painter.drawLine(x, plot.top(), x, plot.bottom());
        const QString label = clockText(tick, step < 60);
        const int labelWidth = metrics.horizontalAdvance(label);
        // Centred on its tick, but never out of the plot's width (where the millisecond labels are).
        const int left
            = std::clamp(x - labelWidth / 2, plot.left(), std::max(plot.right() + 1 - labelWidth, plot.left()));
        if (left < freeFrom || left + labelWidth > plot.right() + 1)
            continue;
        const QRect area(left, labelTop, labelWidth, timeAxisHeight(metrics));
        painter.setPen(Qt::black);
        painter.drawText(area, Qt::AlignCenter, label);
        labels.push_back(area);
        freeFrom = left + labelWidth + gap;
    }
    return labels;
}

// The colour of an average round-trip time, from green at 1 ms to orange at STRIP_SLOW_MS and beyond.
QColor latencyColour(double ms)
{
    const double share = std::min(std::log(std::max(ms, 1.0)) / std::log(STRIP_SLOW_MS), 1.0);
    return QColor::fromHsv(int(120 - 95 * share), 200, 210);
}

// The colour behind a bucket's red: that of its replies' average, or none without replies.
QColor stripColour(const HistoryBucket &bucket)
{
    if (bucket.received == 0)
        return STRIP_EMPTY;
    return latencyColour(bucket.averageUs() / 1000.0);
}

// The colours of the strips and what they stand for, beside the span selector.
class HistoryLegend : public QWidget
{
public:
    explicit HistoryLegend(QWidget *parent)
        : QWidget(parent)
    {
        setObjectName("historyLegend");
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    }
    QSize sizeHint() const override
    {
        int width = 0;
        for (const Entry &entry : entries())
            width += SWATCH_WIDTH + 4 + fontMetrics().horizontalAdvance(entry.text) + GAP;
        return QSize(width, fontMetrics().height() + 4);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const int swatchHeight = std::min(fontMetrics().height() - 4, height() - 4);
        int x = 0;
        for (const Entry &entry : entries()) {
            const QRect swatch(x, (height() - swatchHeight) / 2, SWATCH_WIDTH, swatchHeight);
            switch (entry.swatch) {
            case Swatch::Latency: {
                QLinearGradient gradient(swatch.topLeft(), swatch.topRight());
                for (const double stop : { 0.0, 0.25, 0.5, 0.75, 1.0 })
                    gradient.setColorAt(stop, latencyColour(std::pow(STRIP_SLOW_MS, stop)));
                painter.fillRect(swatch, gradient);
                break;
            }
            case Swatch::LossShare:
                // A red that grows from the strip's foot with the share of lost requests.
                painter.fillRect(swatch, latencyColour(1.0));
                painter.fillRect(swatch.adjusted(0, swatch.height() / 2, 0, 0), LOSS_COLOUR);
                break;
            case Swatch::NoReply:
                painter.fillRect(swatch, STRIP_EMPTY);
                break;
            case Swatch::Stopped:
                fillStopped(painter, swatch);
                break;
            }
            painter.setPen(Qt::gray);
            painter.drawRect(swatch.adjusted(0, 0, -1, -1));
            x += SWATCH_WIDTH + 4;
            painter.setPen(palette().color(QPalette::WindowText));
            const int textWidth = fontMetrics().horizontalAdvance(entry.text);
            painter.drawText(QRect(x, 0, textWidth, height()), Qt::AlignLeft | Qt::AlignVCenter, entry.text);
            x += textWidth + GAP;
        }
    }

private:
    static constexpr int SWATCH_WIDTH = 24;
    static constexpr int GAP = 10;
    enum class Swatch
    {
        Latency,
        LossShare,
        NoReply,
        Stopped
    };
    struct Entry
    {
        QString text;
        Swatch swatch;
    };
    static const std::vector<Entry> &entries()
    {
        static const std::vector<Entry> list = {
            { QString("average 1 ms to %1 ms").arg(STRIP_SLOW_MS), Swatch::Latency },
            { "red: lost or failed", Swatch::LossShare },
            { "no reply", Swatch::NoReply },
            { "stopped", Swatch::Stopped },
        };
        return list;
    }
};

} // namespace

int StripLossHeight(const HistoryBucket &bucket, int height)
{
    if (bucket.lost == 0 || height <= 0)
        return 0;
    const std::uint64_t requests = std::max<std::uint64_t>(bucket.sent, std::uint64_t(bucket.received) + bucket.lost);
    const auto share = int(std::lround(double(bucket.lost) * height / double(requests)));
    // A bucket with any reply keeps a pixel of its colour, so that total loss stands apart.
    const int most = bucket.lost < requests && height > 1 ? height - 1 : height;
    return std::clamp(share, 1, most);
}

HistoryPane::~HistoryPane()
{
    if (currentPane == this)
        currentPane = nullptr;
}

void HistoryPane::forgetWidgets()
{
    dock = nullptr;
    chart = nullptr;
    strips = nullptr;
    timer = nullptr;
    span = HISTORY_DEFAULT_SPAN;
    sized = false;
    wantedHeight = 0;
    mostHeight = QWIDGETSIZE_MAX;
    fittedWindowSize = QSize();
    watchedSelection = nullptr;
    owner = nullptr;
}

HistoryPane &CurrentHistoryPane()
{
    static HistoryPane processPane;
    return currentPane ? *currentPane : processPane;
}

void SetCurrentHistoryPane(HistoryPane *pane)
{
    currentPane = pane;
}

TraceHistory &WindowHistory()
{
    return CurrentHistoryPane().history;
}

std::vector<HistoryBin> HistoryBins(const HopHistory &hop, std::int64_t start, std::int64_t end, int left, int width)
{
    std::vector<HistoryBin> bins;
    if (end <= start || width <= 0)
        return bins;
    const double scale = double(width) / double(end - start);
    for (std::size_t index = 0; index < hop.bucketCount(); ++index) {
        const HistoryBucket &bucket = hop.bucket(index);
        if (bucket.end() <= start || bucket.start >= end)
            continue;
        const double x0 = left + double(bucket.start - start) * scale;
        const double x1 = left + double(bucket.end() - start) * scale;
        // Buckets narrower than a pixel share the column they start in.
        if (!bins.empty() && std::floor(bins.back().x0) == std::floor(x0)) {
            HistoryBin &bin = bins.back();
            bin.bucket.merge(bucket);
            bin.bucket.length = std::int32_t(bucket.end() - bin.bucket.start);
            bin.x1 = x1;
            continue;
        }
        bins.push_back({ x0, x1, bucket });
    }
    return bins;
}

QString HistoryBinText(const HistoryBucket &bucket)
{
    QString text = clockText(bucket.start, true);
    if (bucket.length > HISTORY_SECOND_BUCKET)
        text += QString::fromUtf8(" \u2013 ") + clockText(bucket.end(), true);
    text += QString("\nsent %1, received %2").arg(bucket.sent).arg(bucket.received);
    if (bucket.received > 0)
        text += QString("\nmin %1, avg %2, max %3")
                    .arg(millisecondsText(bucket.minUs), millisecondsText(bucket.averageUs()),
                        millisecondsText(bucket.maxUs));
    return text;
}

HistoryChart::HistoryChart(QWidget *parent, HistoryPane &pane)
    : QWidget(parent)
    , m_pane(pane)
{
    setObjectName("historyChart");
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumHeight(60);
}

QRect HistoryChart::plotArea() const
{
    const int top = fontMetrics().height() + 2 + LOSS_MARK_HEIGHT;
    const int left = axisWidth(fontMetrics());
    return QRect(
        left, top, std::max(1, width() - left - 8), std::max(1, height() - top - timeAxisHeight(fontMetrics()) - 2));
}

int HistoryChart::shownRow() const
{
    return shownHopRow(m_pane);
}

std::int64_t HistoryChart::shownStart() const
{
    return shownSeconds(m_pane).first;
}

std::int64_t HistoryChart::shownEnd() const
{
    return shownSeconds(m_pane).second;
}

void HistoryChart::updateSpan()
{
    std::tie(m_start, m_end) = shownSeconds(m_pane);
    const HopHistory *hop = m_pane.history.row(shownHopRow(m_pane));
    const QRect plot = plotArea();
    m_bins = hop ? HistoryBins(*hop, m_start, m_end, plot.left(), plot.width()) : std::vector<HistoryBin>();
}

void HistoryChart::paintEvent(QPaintEvent *)
{
    updateSpan();
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    const QRect plot = plotArea();
    painter.fillRect(plot, PLOT_BACKGROUND);
    for (const auto &[x0, x1] : stoppedRanges(m_pane, m_start, m_end, plot.left(), plot.width()))
        fillStopped(painter, QRectF(x0, plot.top(), x1 - x0, plot.height()));

    const int row = shownHopRow(m_pane);
    const HopList &hops = hopsOf(m_pane);
    QString title = "No hop";
    if (row >= 0 && hops.at(row))
        title = QString("Hop %1   %2   %3")
                    .arg(hops.CellText(row, COLUMN_HOP))
                    .arg(hops.CellText(row, COLUMN_IP_ADDRESS))
                    .arg(QString::fromStdString(ShownName(hops.CellText(row, COLUMN_HOST_NAME))));
    painter.setPen(Qt::black);
    painter.drawText(QRect(plot.left(), 0, plot.width(), fontMetrics().height() + 2), Qt::AlignLeft | Qt::AlignVCenter,
        fontMetrics().elidedText(title, Qt::ElideRight, plot.width()));

    std::uint32_t highestUs = 0;
    for (const HistoryBin &bin : m_bins)
        if (bin.bucket.received)
            highestUs = std::max(highestUs, bin.bucket.maxUs);
    const double topMs = niceCeiling(std::max(highestUs / 1000.0, 1.0));
    auto yOf = [&](double us) { return plot.bottom() - us / 1000.0 / topMs * plot.height(); };

    // As many lines as their labels have room for, up to four steps.
    const int labelHeight = painter.fontMetrics().height();
    const int steps = std::clamp(plot.height() / std::max(2 * labelHeight, 1), 1, 4);
    for (int line = 0; line <= steps; ++line) {
        const double ms = topMs * line / steps;
        const int y = int(std::lround(yOf(ms * 1000)));
        painter.setPen(GRID_COLOUR);
        painter.drawLine(plot.left(), y, plot.right(), y);
        painter.setPen(Qt::black);
        // Six digits, so that 1000 ms reads as itself rather than 1e+03.
        painter.drawText(QRect(0, y - labelHeight / 2, plot.left() - 4, labelHeight), Qt::AlignRight | Qt::AlignVCenter,
            QString::number(ms, 'g', 6) + " ms");
    }
    m_timeLabels = drawTimeAxis(painter, plot, m_start, m_end, plot.bottom() + 2);

    painter.save();
    painter.setClipRect(plot.adjusted(0, -LOSS_MARK_HEIGHT, 0, 0));
    QPainterPath average;
    bool drawing = false;
    double lastEnd = 0;
    for (const HistoryBin &bin : m_bins) {
        const double width = std::max(bin.x1 - bin.x0, 1.0);
        if (bin.bucket.lost)
            painter.fillRect(
                QRectF(bin.x0, plot.top() - LOSS_MARK_HEIGHT, std::max(width, 2.0), LOSS_MARK_HEIGHT), LOSS_COLOUR);
        if (!bin.bucket.received) {
            drawing = false;
            continue;
        }
        painter.fillRect(
            QRectF(bin.x0, yOf(bin.bucket.maxUs), width, std::max(yOf(bin.bucket.minUs) - yOf(bin.bucket.maxUs), 1.0)),
            BAND_COLOUR);
        const QPointF point(bin.x0 + width / 2, yOf(bin.bucket.averageUs()));
        // The line breaks where a gap is wider than the bins beside it.
        if (drawing && bin.x0 - lastEnd <= std::max(width, 2.0))
            average.lineTo(point);
        else
            average.moveTo(point);
        drawing = true;
        lastEnd = bin.x0 + width;
    }
    painter.setPen(QPen(AVERAGE_COLOUR, 1.5));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPath(average);
    painter.restore();

    painter.setPen(Qt::gray);
    painter.drawRect(plot.adjusted(0, 0, -1, -1));
    if (m_bins.empty()) {
        painter.setPen(EMPTY_TEXT_COLOUR);
        painter.drawText(plot, Qt::AlignCenter, "No history in this span");
    }
}

void HistoryChart::mouseMoveEvent(QMouseEvent *event)
{
    updateSpan();
    const double x = event->position().x();
    QString text;
    // The nearest bin within a few pixels, so a single bucket on a long span can still be hit.
    double best = 4;
    for (const HistoryBin &bin : m_bins) {
        const double right = std::max(bin.x1, bin.x0 + 1);
        const double distance = x < bin.x0 ? bin.x0 - x : x > right ? x - right : 0;
        if (distance < best) {
            best = distance;
            text = HistoryBinText(bin.bucket);
        }
    }
    if (text == m_hoverText)
        return;
    m_hoverText = text;
    if (text.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(event->globalPosition().toPoint(), text, this);
}

void HistoryChart::leaveEvent(QEvent *)
{
    m_hoverText.clear();
    QToolTip::hideText();
}

void HistoryChart::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    const HistoryPane &pane = m_pane;
    menu.addAction("Save history...", [&pane] { saveHistory(pane.owner, pane); });
    menu.exec(event->globalPos());
}

HistoryStrips::HistoryStrips(QWidget *parent, HistoryPane &pane)
    : QWidget(parent)
    , m_pane(pane)
{
    setObjectName("historyStrips");
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumHeight(STRIP_MIN_HEIGHT * 8);
}

int HistoryStrips::stripHeight() const
{
    const int rows = std::max(m_pane.history.rowCount(), 1);
    return std::clamp(height() / rows, STRIP_MIN_HEIGHT, STRIP_MAX_HEIGHT);
}

void HistoryStrips::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    const TraceHistory &history = m_pane.history;
    const HopList &hops = hopsOf(m_pane);
    const auto [start, end] = shownSeconds(m_pane);
    const int left = axisWidth(fontMetrics());
    const int width = std::max(1, this->width() - left - 8);
    const std::vector<std::pair<double, double>> stopped = stoppedRanges(m_pane, start, end, left, width);
    const int strip = stripHeight();
    const int selected = shownHopRow(m_pane);
    QFont small = font();
    small.setPixelSize(std::max(strip - 1, 6));
    painter.setFont(small);
    for (int row = 0; row < history.rowCount(); ++row) {
        const int top = row * strip;
        if (top >= height())
            break;
        const QRect area(left, top, width, strip - 1);
        painter.fillRect(area, STRIP_EMPTY);
        for (const auto &[x0, x1] : stopped)
            fillStopped(painter, QRectF(x0, top, x1 - x0, strip - 1));
        for (const HistoryBin &bin : HistoryBins(*history.row(row), start, end, left, width)) {
            const double binWidth = std::max(bin.x1 - bin.x0, 1.0);
            painter.fillRect(QRectF(bin.x0, top, binWidth, strip - 1), stripColour(bin.bucket));
            if (const int red = StripLossHeight(bin.bucket, strip - 1))
                painter.fillRect(QRectF(bin.x0, top + strip - 1 - red, binWidth, red), LOSS_COLOUR);
        }
        if (row == selected) {
            painter.setPen(Qt::black);
            painter.drawRect(area.adjusted(0, 0, -1, -1));
        }
        if (strip >= 8 && hops.at(row)) {
            painter.setPen(Qt::black);
            painter.drawText(
                QRect(0, top, left - 4, strip), Qt::AlignRight | Qt::AlignVCenter, hops.CellText(row, COLUMN_HOP));
        }
    }
}

// A click on a strip selects its hop in the list, which the chart then shows.
void HistoryStrips::mousePressEvent(QMouseEvent *event)
{
    QTreeView *list = listOf(m_pane);
    const int row = int(event->position().y()) / stripHeight();
    if (!list || !list->model() || row >= list->model()->rowCount())
        return;
    list->setCurrentIndex(list->model()->index(row, 0));
}

namespace {

QMainWindow *paneWindow(const HistoryPane &pane)
{
    return pane.dock ? qobject_cast<QMainWindow *>(pane.dock->parentWidget()) : nullptr;
}

// The list's header and LIST_KEPT_ROWS rows of it, with its frame and scroll bar.
int listKeptHeight(const HistoryPane &pane)
{
    QTreeView *list = listOf(pane);
    if (!list)
        return 0;
    int rowHeight = list->model() && list->model()->rowCount() > 0 ? list->sizeHintForRow(0) : 0;
    // Without rows, the height a row of text has at the list's font.
    if (rowHeight <= 0)
        rowHeight = list->fontMetrics().height() + 2;
    int height = list->header()->sizeHint().height() + LIST_KEPT_ROWS * rowHeight + 2 * list->frameWidth();
    // Columns wider than the list bring the scroll bar below the rows.
    if (list->header()->length() > list->viewport()->width())
        height += list->horizontalScrollBar()->sizeHint().height();
    return height;
}

// The pane takes its wanted height where the list keeps its rows beside it, and gives way to the list
// when the window is small, down to the pane's own least height.
void fitPaneToWindow(HistoryPane &pane)
{
    QMainWindow *window = paneWindow(pane);
    if (!window || !pane.dock->isVisible() || pane.wantedHeight <= 0 || !window->centralWidget())
        return;
    const int room = window->centralWidget()->height() + pane.dock->height();
    pane.mostHeight = std::max(pane.dock->minimumSizeHint().height(), room - listKeptHeight(pane));
    pane.fittedWindowSize = window->size();
    const int height = std::min(pane.wantedHeight, pane.mostHeight);
    if (height != pane.dock->height())
        window->resizeDocks({ pane.dock }, { height }, Qt::Vertical);
}

// A size change of the window (the window manager's framing and the stored placement after start-up among
// them) would go to the list and the pane alike; the pane keeps its height as far as the list has room.
// A size change of the pane alone is the user's drag of the separator: the height wanted from then on.
class PaneShareFilter : public QObject
{
public:
    PaneShareFilter(QObject *parent, HistoryPane &pane)
        : QObject(parent)
        , m_pane(pane)
    { }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        HistoryPane &pane = m_pane;
        if (event->type() != QEvent::Resize || !pane.dock || !pane.dock->isVisible())
            return false;
        QMainWindow *window = paneWindow(pane);
        if (watched == window) {
            QMetaObject::invokeMethod(
                window, [&pane] { fitPaneToWindow(pane); }, Qt::QueuedConnection);
        } else if (watched == pane.dock && window && window->size() == pane.fittedWindowSize) {
            const int height = pane.dock->height();
            // At its most the pane may have given way; the height it gave up is still wanted.
            pane.wantedHeight = height < pane.mostHeight ? height : std::max(pane.wantedHeight, height);
        }
        return false;
    }

private:
    HistoryPane &m_pane;
};

} // namespace

void CreateHistoryPane(QMainWindow *window, HWND owner)
{
    HistoryPane &pane = CurrentHistoryPane();
    if (!window || pane.dock)
        return;
    pane.owner = owner;
    auto *dock = new QDockWidget(window);
    dock->setObjectName(DOCK_NAME);
    dock->setFeatures(QDockWidget::NoDockWidgetFeatures);
    dock->setTitleBarWidget(new QWidget(dock));
    dock->setAllowedAreas(Qt::BottomDockWidgetArea);

    auto *content = new QWidget(dock);
    content->setContextMenuPolicy(Qt::PreventContextMenu);
    content->setMinimumHeight(PANE_MIN_HEIGHT);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(2);
    auto *selector = new QHBoxLayout;
    auto *group = new QButtonGroup(content);
    group->setExclusive(true);
    for (int span = 0; span < int(std::size(HISTORY_SPANS)); ++span) {
        auto *button = new QToolButton(content);
        button->setText(SPAN_TITLES[span]);
        button->setObjectName(QString("span%1").arg(span));
        button->setCheckable(true);
        button->setChecked(span == pane.span);
        button->setAutoRaise(true);
        group->addButton(button, span);
        selector->addWidget(button);
    }
    selector->addStretch(1);
    selector->addWidget(new HistoryLegend(content));
    layout->addLayout(selector);
    QObject::connect(group, &QButtonGroup::idClicked, content, [&pane](int span) {
        pane.span = span;
        repaintPane(pane);
    });

    pane.chart = new HistoryChart(content, pane);
    pane.strips = new HistoryStrips(content, pane);
    layout->addWidget(pane.chart, 3);
    layout->addWidget(pane.strips, 2);
    dock->setWidget(content);

    pane.timer = new QTimer(dock);
    pane.timer->setInterval(HISTORY_REPAINT_MS);
    QObject::connect(pane.timer, &QTimer::timeout, dock, [&pane] { repaintPane(pane); });
    QObject::connect(dock, &QDockWidget::visibilityChanged, dock, [&pane](bool visible) {
        if (visible) {
            watchSelection(pane);
            pane.timer->start();
        } else {
            pane.timer->stop();
        }
    });
    // The pane outlives its dock (the window goes first at shutdown).
    QObject::connect(dock, &QObject::destroyed, [&pane] { pane.forgetWidgets(); });

    window->addDockWidget(Qt::BottomDockWidgetArea, dock);
    dock->hide();
    pane.dock = dock;
    auto *share = new PaneShareFilter(dock, pane);
    window->installEventFilter(share);
    dock->installEventFilter(share);
}

QDockWidget *HistoryDock()
{
    return CurrentHistoryPane().dock;
}

std::vector<QWidget *> HistorySpanButtons()
{
    std::vector<QWidget *> buttons;
    if (QDockWidget *dock = CurrentHistoryPane().dock)
        for (int span = 0; span < int(std::size(HISTORY_SPANS)); ++span)
            if (auto *button = dock->findChild<QToolButton *>(QString("span%1").arg(span)))
                buttons.push_back(button);
    return buttons;
}

bool HistoryPaneShown()
{
    const HistoryPane &pane = CurrentHistoryPane();
    return pane.dock && !pane.dock->isHidden();
}

void ShowHistoryPane(bool shown, int height)
{
    HistoryPane &pane = CurrentHistoryPane();
    if (!pane.dock)
        return;
    pane.dock->setVisible(shown);
    if (shown && height <= 0 && !pane.sized)
        height = HISTORY_PANE_DEFAULT_HEIGHT;
    if (shown && height > 0) {
        pane.sized = true;
        if (QMainWindow *window = paneWindow(pane)) {
            pane.wantedHeight = std::max(height, PANE_MIN_HEIGHT);
            window->resizeDocks({ pane.dock }, { pane.wantedHeight }, Qt::Vertical);
            fitPaneToWindow(pane);
        }
    }
    CheckMenuItem(GetMenu(pane.owner), IDM_HISTORY_PANE, MF_BYCOMMAND | (shown ? MF_CHECKED : MF_UNCHECKED));
}

void ToggleHistoryPane()
{
    ShowHistoryPane(!HistoryPaneShown());
}

int HistoryPaneHeight()
{
    const HistoryPane &pane = CurrentHistoryPane();
    if (!pane.dock)
        return 0;
    return pane.wantedHeight > 0 ? pane.wantedHeight : pane.dock->height();
}

bool SaveHistoryFile(const QString &path, const TraceHistory &history, const HopList &hops, QString *error)
{
    QSaveFile file(path);
    const std::string text = HistoryCsv(history, hops);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), qint64(text.size())) != qint64(text.size())
        || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

void SaveHistoryCommand(HWND owner)
{
    saveHistory(owner, CurrentHistoryPane());
}

namespace {

void saveHistory(HWND owner, const HistoryPane &pane)
{
    const QString path = QFileDialog::getSaveFileName(
        WindowWidget(owner), "Save history", "hopwarden-history.csv", "CSV files (*.csv);;All files (*)");
    if (path.isEmpty())
        return;
    QString error;
    if (!SaveHistoryFile(path, pane.history, hopsOf(pane), &error)) {
        const QByteArray text = ("Unable to save the history to " + path + ":\n" + error).toUtf8();
        MessageBox(owner, text.constData(), APP_TITLE, MB_ICONERROR | MB_OK);
    }
}

} // namespace
