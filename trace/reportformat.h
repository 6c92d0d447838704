// The hop table as a report: the fixed-width text, CSV, JSON or an HTML page. Report mode prints it;
// the window's Save Report writes it to a file. One formatter per format, for both.
#pragma once

#include "columns.h"
#include "hopdata.h"

#include <cstdint>
#include <string>
#include <vector>

enum class ReportFormat
{
    Text,
    Csv,
    Json,
    Html
};

class TraceHistory;
class TraceSession;

// One line of the page's trace settings: the Setup dialog's words and the value.
struct ReportSetting
{
    std::string name;
    std::string value;
};

// What the HTML page says it is of: the target as typed and when the table was taken, as text; then,
// each where it is known, the address traced, the probe, the trace's start (seconds since the epoch) and
// how long it ran, the host it ran from and the settings that shape its figures.
struct ReportHeading
{
    std::string target;
    std::string time;
    std::string address;
    std::string probe;
    std::int64_t started = 0;
    std::int64_t runningSeconds = -1; // -1: no start known, neither is shown
    std::string sourceHost;
    std::vector<ReportSetting> settings;
};

// The probe a session sends, as the page names it.
inline constexpr char ICMP_ECHO_PROBE[] = "ICMP echo";

// The heading of the session's report, taken now: its target and address, the start and running time
// that history (fed by the session's view) kept, this host's name and the session's options.
ReportHeading SessionReportHeading(const TraceSession &session, const TraceHistory &history);

// The text, CSV and JSON take no heading: they are the table alone.
std::string FormatReport(
    const HopList &hops, const ColumnTable &columns, ReportFormat format, const ReportHeading &heading = {});

// The format a file's name asks for by its extension, in any case: ".csv", ".json", ".html" or ".htm";
// text for any other name.
ReportFormat ReportFormatOfFile(const std::string &name);

// The local time as the page shows it: ISO 8601 with the offset from UTC.
std::string ReportTimeNow();
