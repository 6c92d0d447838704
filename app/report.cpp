/*
 * Runs the window program for one target and turns its hop table into a report on standard output.
 * RunReport installs hooks, then blocks in ProgramEntry while the trace calls back into the
 * functions here. They share one state object, run: completed cycles are counted until the trace
 * is stopped, and the stop formats the table and posts the program's exit. Progress and boxes go
 * to standard error, so standard output carries the report alone. The exit status comes from run
 * once the message loop has ended.
 */
#include "report.h"

#include "echo/pinger.h"
#include "hoptable/columns.h"
#include "hoptable/hoplist.h"
#include "mainwindow.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "startup.h"
#include "trace/trace.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

struct ReportRun {
    ReportOptions options;
    int cyclesDone = 0;
    bool finished = false;  // the cycles were reached
    bool failed = false;    // the trace stopped before that
    std::string lastBox;    // the text of the last box, the reason of a failure
    std::string output;     // the table, made while the hops still exist
    bool progressShown = false;
    bool ended = false;
};

// The hooks are plain functions without a context argument, so they meet here. RunReport resets it
// before each run.
ReportRun run;

// Half-open range over the column kinds. The CSV header and rttKeys rely on it holding last,
// average, minimum and maximum, in that order.
constexpr int RTT_KINDS_FIRST = COLUMN_RTT;
constexpr int RTT_KINDS_END = COLUMN_LOSS;

bool IsRttKind(int kind) { return kind >= RTT_KINDS_FIRST && kind < RTT_KINDS_END; }

DWORD RttMicroseconds(const CPinger &hop, int kind)
{
    switch (kind) {
    case COLUMN_RTT:
        return hop.GetLastRttMicroseconds();
    case COLUMN_AV_RTT:
        return hop.GetAverageRttMicroseconds();
    case COLUMN_MIN_RTT:
        return hop.GetMinRttMicroseconds();
    default:
        return hop.GetMaxRttMicroseconds();
    }
}

// A hop without a received answer has no time to show; the formats then leave the value empty or
// null instead of printing a zero.
bool HasRtt(const CPinger &hop) { return !hop.IsNoResponse() && hop.GetReceived() > 0; }

std::string MillisecondsText(DWORD microseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1fms", microseconds / 1000.0);
    return text;
}

// The cell as the window shows it, but round-trip times with a tenth of a millisecond.
std::string CellText(int row, int kind)
{
    const CPinger *hop = Hops().pingers[row].get();
    if (hop && IsRttKind(kind) && HasRtt(*hop))
        return MillisecondsText(RttMicroseconds(*hop, kind));
    return HopCellText(row, kind);
}

// Pads on the left up to width: 1.2ms in a width of 8 gets three spaces before it. Longer text is
// not cut to the width, and text of 511 characters or more bypasses the buffer, which could not
// hold it whole.
void AppendField(std::string &line, const std::string &text, int width)
{
    char field[512];
    std::snprintf(field, sizeof field, "%*s", width, text.c_str());
    line += text.size() >= sizeof field - 1 ? text : std::string(field);
}

// The fixed-width layout of the clipboard text, with the terminal's line ends.
std::string FormatText()
{
    const ColumnTable &table = Columns();
    std::string text;
    for (const ColumnDef &column : table.columns)
        if (column.visible)
            AppendField(text, column.title, column.textWidth);
    text += "\n\n";
    for (int row = 0; row < Hops().count; ++row) {
        for (int kind = 0; kind < COLUMN_COUNT; ++kind)
            if (table.columns[kind].visible)
                AppendField(text, CellText(row, kind), table.columns[kind].textWidth);
        text += "\n";
    }
    return text;
}

// Quotes only where a separator, quote or line break requires it, and doubles inner quotes: a,"b"
// becomes "a,""b""".
std::string CsvField(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string FormatCsv()
{
    std::string text = "hop,address,name,sent,received,loss_percent,last_ms,average_ms,minimum_ms,maximum_ms\n";
    for (int row = 0; row < Hops().count; ++row) {
        const CPinger &hop = *Hops().pingers[row];
        const bool answered = !hop.IsNoResponse();
        const std::string loss = HopCellText(row, COLUMN_LOSS);
        text += HopCellText(row, COLUMN_HOP);
        text += "," + (answered ? std::string(HopCellText(row, COLUMN_IP_ADDRESS)) : std::string());
        text += "," + CsvField(hop.GetName());
        text += "," + (answered ? std::to_string(hop.GetSent()) : std::string());
        text += "," + (answered ? std::to_string(hop.GetReceived()) : std::string());
        // The cell's last character is dropped so that the field is a bare number.
        text += "," + (answered ? loss.substr(0, loss.size() - 1) : std::string());
        for (int kind = RTT_KINDS_FIRST; kind < RTT_KINDS_END; ++kind) {
            // The comma is written even without a time, so every row keeps the header's ten
            // fields.
            text += ",";
            if (HasRtt(hop)) {
                char value[32];
                std::snprintf(value, sizeof value, "%.1f", RttMicroseconds(hop, kind) / 1000.0);
                text += value;
            }
        }
        text += "\n";
    }
    return text;
}

std::string FormatJson()
{
    static const char *const rttKeys[] = {"last_us", "average_us", "minimum_us", "maximum_us"};
    QJsonArray hops;
    for (int row = 0; row < Hops().count; ++row) {
        const CPinger &hop = *Hops().pingers[row];
        const bool answered = !hop.IsNoResponse();
        QJsonObject entry;
        entry["hop"] = QString(HopCellText(row, COLUMN_HOP)).toInt();
        entry["address"] = answered ? QJsonValue(QString(HopCellText(row, COLUMN_IP_ADDRESS))) : QJsonValue();
        entry["name"] = QString::fromUtf8(hop.GetName());
        // Unlike the CSV, where these fields stay blank, a hop that never answered has 0 here,
        // while its address, loss and times are null.
        entry["sent"] = answered ? hop.GetSent() : 0;
        entry["received"] = answered ? hop.GetReceived() : 0;
        const QString loss = QString(HopCellText(row, COLUMN_LOSS));
        entry["loss_percent"] = answered ? QJsonValue(loss.chopped(1).toInt()) : QJsonValue();
        for (int kind = RTT_KINDS_FIRST; kind < RTT_KINDS_END; ++kind)
            entry[rttKeys[kind - RTT_KINDS_FIRST]]
                = HasRtt(hop) ? QJsonValue(qint64(RttMicroseconds(hop, kind))) : QJsonValue();
        hops.append(entry);
    }
    return QJsonDocument(hops).toJson(QJsonDocument::Indented).toStdString();
}

std::string FormatReport()
{
    switch (run.options.format) {
    case ReportFormat::Csv:
        return FormatCsv();
    case ReportFormat::Json:
        return FormatJson();
    default:
        return FormatText();
    }
}

// The report has to be made here, because ShutdownApp frees the pingers before ProgramEntry
// returns. The exit is posted, not sent, so the trace code that called back can finish first. The
// ended flag makes a second stop harmless to the stored output.
void EndProgram()
{
    if (run.ended)
        return;
    run.ended = true;
    if (run.progressShown) {
        std::fputs("\n", stderr);
        run.progressShown = false;
    }
    // A trace that failed before it found a hop has no table to show.
    if (Hops().count > 0 || !run.failed)
        run.output = FormatReport();
    PostMessage(MainWindow(), WM_COMMAND, IDM_EXIT, 0);
}

void OnCycleCompleted()
{
    // With 3 cycles the first two calls return here and the third goes on; a count of 0 or less
    // ends after the first cycle.
    if (++run.cyclesDone < run.options.cycles)
        return;
    // Must be set before StopTrace, since OnTraceStopped takes a stop without it for a failure.
    run.finished = true;
    StopTrace();
}

void OnTraceStopped()
{
    if (!run.finished && !run.ended)
        run.failed = true;
    EndProgram();
}

const TraceObserver reportObserver = {OnCycleCompleted, OnTraceStopped};

// The window's status texts as one progress line on a terminal.
void ShowProgress(int part, const char *text)
{
    // Each call brings one part, so the other two are remembered and the whole line is redrawn:
    // return to the first column, erase to the end, print.
    static std::string parts[3];
    if (part < 0 || part > 2)
        return;
    parts[part] = text;
    std::fprintf(stderr, "\r\033[K%s  %s  %s", parts[0].c_str(), parts[1].c_str(), parts[2].c_str());
    std::fflush(stderr);
    run.progressShown = true;
}

int PresentBox(HWND, const char *text, const char *caption, UINT type)
{
    // Ends the progress line first, so the message starts on a line of its own.
    if (run.progressShown) {
        std::fputs("\n", stderr);
        run.progressShown = false;
    }
    std::fprintf(stderr, "hopwarden: %s: %s\n", caption ? caption : "", text ? text : "");
    run.lastBox = text ? text : "";
    // Asked whether to monitor the hops found before a failure: yes, so the report shows them.
    return (type & MB_TYPEMASK) == MB_YESNO ? IDYES : IDOK;
}

} // namespace

int RunReport(const ReportOptions &options)
{
    run = ReportRun{};
    run.options = options;
    SetMessageBoxPresenter(PresentBox);
    SetTraceObserver(&reportObserver);
    // The redrawing uses terminal control sequences, which would only clutter a redirected log.
    if (isatty(STDERR_FILENO))
        SetStatusListener(ShowProgress);
    // ShutdownApp then skips SaveSettings, so a report run leaves the user's settings file alone.
    SetSaveSettingsAtExit(false);

    // Returns 0 even when socket startup fails, so its result says nothing and run is consulted
    // instead.
    ProgramEntry(options.target.c_str());

    SetStatusListener(nullptr);
    SetTraceObserver(nullptr);
    SetMessageBoxPresenter({});
    // Printed on failure too: the hops found before the trace stopped still reach the output,
    // although the status is 1.
    std::fputs(run.output.c_str(), stdout);
    std::fflush(stdout);
    if (run.finished)
        return 0;
    // Reached when the program ended with neither the cycles done nor a stop reported, and no box
    // gave a reason.
    if (!run.failed && run.lastBox.empty())
        run.lastBox = "the trace ended before its cycles";
    std::fprintf(stderr, "hopwarden: trace failed: %s\n", run.lastBox.c_str());
    return 1;
}
