// The latency history pane below the hop list: the chart of one hop (the selected one, else the last),
// the span it shows, and one strip per hop where the whole route's trouble shows at once. It paints at
// a fixed pace, never per ping; the window's trace view feeds WindowHistory().
#pragma once

#include "platform/wintypes.h"
#include "trace/history.h"

#include <QPointer>
#include <QWidget>

#include <vector>

class HistoryChart;
class HistoryStrips;
class HopTable;
class QDockWidget;
class QItemSelectionModel;
class QMainWindow;
class QTimer;
struct HopList;

// The spans of the selector in seconds; 0 is the whole trace.
inline constexpr std::int64_t HISTORY_SPANS[] = { 60, 600, 3600, 0 };
inline constexpr int HISTORY_DEFAULT_SPAN = 1;
inline constexpr int HISTORY_REPAINT_MS = 1000;
inline constexpr int HISTORY_PANE_DEFAULT_HEIGHT = 160;
// Key of [Window]: the pane's height in pixels while it is shown; no key while it is hidden.
inline constexpr char HISTORY_PANE_KEY[] = "History";

// One window's history and the pane that shows it. The window owns it and makes it current; the
// functions below act on the current one (until a window makes one current, one of the process's own).
class HistoryPane
{
public:
    HistoryPane() = default;
    HistoryPane(const HistoryPane &) = delete;
    HistoryPane &operator=(const HistoryPane &) = delete;
    ~HistoryPane();

    TraceHistory history;
    // The list whose hops the pane shows and whose selection it follows; the current one when null.
    HopTable *table = nullptr;

    QPointer<QDockWidget> dock;
    HistoryChart *chart = nullptr;
    HistoryStrips *strips = nullptr;
    QTimer *timer = nullptr;
    int span = HISTORY_DEFAULT_SPAN;
    bool sized = false; // shown at a height once
    // The height the pane was given or dragged to; it has it whenever the window leaves the list room.
    int wantedHeight = 0;
    // The most the pane may take at the window's size, and that size.
    int mostHeight = QWIDGETSIZE_MAX;
    QSize fittedWindowSize;
    QPointer<QItemSelectionModel> watchedSelection;
    HWND owner = nullptr;

    // What the pane's dock held goes with it; the history stays.
    void forgetWidgets();
};

HistoryPane &CurrentHistoryPane();
void SetCurrentHistoryPane(HistoryPane *pane);

// The window's history, fed from its trace view.
TraceHistory &WindowHistory();

// The pane as a dock below the central widget, hidden; owner (the main window) owns its menu items and
// the boxes of Save history. Once per window.
void CreateHistoryPane(QMainWindow *window, HWND owner = nullptr);
QDockWidget *HistoryDock();
// The span selector's buttons, in their order; none before the pane is made.
std::vector<QWidget *> HistorySpanButtons();
bool HistoryPaneShown();
// Shows the pane (with its height in pixels when above 0, else as it was, at first
// HISTORY_PANE_DEFAULT_HEIGHT) or hides it, and sets the View item's check mark.
void ShowHistoryPane(bool shown, int height = 0);
void ToggleHistoryPane();
int HistoryPaneHeight();

// The File command: asks for a file and writes the CSV of the window's history; a failure is a box.
void SaveHistoryCommand(HWND owner);
// False with the reason in error when the file cannot be written; an existing file stays as it was.
bool SaveHistoryFile(const QString &path, const TraceHistory &history, const HopList &hops, QString *error);

// One column of the chart: the buckets that fall on it merged, and the pixels they cover.
struct HistoryBin
{
    double x0 = 0;
    double x1 = 0;
    HistoryBucket bucket;
};

// The view of one hop's buckets over [start, end) seconds onto the pixels left to left + width.
std::vector<HistoryBin> HistoryBins(const HopHistory &hop, std::int64_t start, std::int64_t end, int left, int width);
// The pixels of a strip of this height that a bucket's red fills, from the strip's foot: its share of lost
// requests, rounded, and at least one for any loss; all of them only when every request was lost.
int StripLossHeight(const HistoryBucket &bucket, int height);
// What hovering shows of a bin: its time, counts and round-trip times.
QString HistoryBinText(const HistoryBucket &bucket);

class HistoryChart : public QWidget
{
    Q_OBJECT

public:
    HistoryChart(QWidget *parent, HistoryPane &pane);
    // The bin text under the mouse, "" when it is over none.
    const QString &hoverText() const { return m_hoverText; }
    // The seconds shown now: [start, end).
    std::int64_t shownStart() const;
    std::int64_t shownEnd() const;
    QRect plotArea() const;
    int shownRow() const;
    // Where the time labels were painted last, left to right.
    const std::vector<QRect> &timeLabelAreas() const { return m_timeLabels; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void updateSpan();
    HistoryPane &m_pane;
    std::int64_t m_start = 0;
    std::int64_t m_end = 0;
    std::vector<HistoryBin> m_bins;
    std::vector<QRect> m_timeLabels;
    QString m_hoverText;
};

class HistoryStrips : public QWidget
{
    Q_OBJECT

public:
    HistoryStrips(QWidget *parent, HistoryPane &pane);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    int stripHeight() const;
    HistoryPane &m_pane;
};
