// The latency history's figures: the memory of 24 hours of 30 hops, the cost of filing one outcome, and
// the processor time the open pane takes to paint once a second, for each span. Prints
// "name value" lines for bench/history.sh; not a test.
#include "trace/history.h"
#include "app/historypane.h"
#include "echo/pinger.h"
#include "trace/session.h"

#include <QApplication>
#include <QDockWidget>
#include <QMainWindow>
#include <QToolButton>

#include <malloc.h>
#include <time.h>

#include <cstdio>

namespace {

constexpr int HOPS = 30;
constexpr std::int64_t DAY = 24 * 3600;
constexpr int PINGS_PER_SECOND = 4; // per hop; the bucket count does not depend on it
constexpr int FRAMES = 40;

double cpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Fills history with seconds of outcomes for every hop, a loss now and then, starting at first.
void fill(TraceHistory &history, std::int64_t &milliseconds, std::int64_t seconds, const CPinger &hop)
{
    for (std::int64_t second = 0; second < seconds; ++second) {
        for (int row = 0; row < HOPS; ++row)
            for (int ping = 0; ping < PINGS_PER_SECOND; ++ping) {
                const bool lost = (second * 7 + row + ping) % 97 == 0;
                history.HopPinged(row, &hop, lost ? IP_TIMED_OUT : IP_SUCCESS_STATUS,
                    DWORD(1000 + row * 700 + (second * 31 + ping * 17) % 900));
            }
        milliseconds += 1000;
    }
}

} // namespace

int main(int argc, char *argv[])
{
    const CPinger hop(0x0100007f);
    std::int64_t milliseconds = 1'700'000'040'000;

    {
        const std::size_t heapBefore = mallinfo2().uordblks;
        TraceHistory history([&] { return milliseconds; });
        for (int row = 0; row < HOPS; ++row)
            history.InsertHopRow(row);
        const double start = cpuSeconds();
        fill(history, milliseconds, DAY, hop);
        const double spent = cpuSeconds() - start;
        const std::size_t heapAfter = mallinfo2().uordblks;
        std::printf("history_day_30_hops_counted_mb %.2f\n", double(history.memoryUsed()) / 1e6);
        std::printf("history_day_30_hops_heap_mb %.2f\n", double(heapAfter - heapBefore) / 1e6);
        std::printf("history_record_ns %.1f\n", spent * 1e9 / double(DAY * HOPS * PINGS_PER_SECOND));
    }

    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QMainWindow window;
    window.resize(700, 520);
    CreateHistoryPane(&window);
    window.show();
    ShowHistoryPane(true, 260);
    milliseconds = 1'700'000'040'000;
    TraceHistory &history = WindowHistory();
    history.setClock([&] { return milliseconds; });
    for (int row = 0; row < HOPS; ++row)
        history.InsertHopRow(row);
    // Two hours: a full second tier and an hour of minutes behind it.
    fill(history, milliseconds, 2 * 3600, hop);

    QWidget *pane = HistoryDock()->widget();
    static const char *const spanNames[] = { "1min", "10min", "1h", "all" };
    for (int span = 0; span < int(std::size(HISTORY_SPANS)); ++span) {
        pane->findChild<QToolButton *>(QString("span%1").arg(span))->click();
        pane->grab();
        const double start = cpuSeconds();
        for (int frame = 0; frame < FRAMES; ++frame) {
            milliseconds += 1000;
            pane->grab();
        }
        const double perFrame = (cpuSeconds() - start) / FRAMES;
        // One frame a second: the share of a core is the frame's time over a second.
        std::printf("history_paint_%s_ms %.3f\n", spanNames[span], perFrame * 1e3);
        std::printf("history_paint_%s_core_percent %.3f\n", spanNames[span], perFrame * 1e3 / HISTORY_REPAINT_MS * 100);
    }
    return 0;
}
