// The hop table as a report: the fixed-width text, CSV, JSON or an HTML page. Report mode prints it;
// the window's Save Report writes it to a file. One formatter per format, for both.
#pragma once

#include "columns.h"
#include "hopdata.h"

#include <string>
#include <utility>
#include <vector>

enum class ReportFormat
{
    Text,
    Csv,
    Json,
    Html
};

// What the HTML page says it is of: the target as typed and when the table was taken, as text; then
// any further facts of the trace, as name and text, in their order.
struct ReportHeading
{
    std::string target;
    std::string time;
    std::vector<std::pair<std::string, std::string>> details = {};
};

// The text, CSV and JSON take no heading: they are the table alone.
std::string FormatReport(
    const HopList &hops, const ColumnTable &columns, ReportFormat format, const ReportHeading &heading = {});

// The format a file's name asks for by its extension, in any case: ".csv", ".json", ".html" or ".htm";
// text for any other name.
ReportFormat ReportFormatOfFile(const std::string &name);

// The local time as the page shows it: ISO 8601 with the offset from UTC.
std::string ReportTimeNow();
