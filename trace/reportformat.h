// The hop table as a report: the fixed-width text, CSV, JSON or an HTML page. Report mode prints it;
// the window's Save Report writes it to a file. One formatter per format, for both.
#pragma once

#include "columns.h"
#include "hopdata.h"
#include "probeoptions.h"

#include <string>

enum class ReportFormat
{
    Text,
    Csv,
    Json,
    Html
};

// What the HTML page says it is of: the target as typed and when the table was taken, as text.
struct ReportHeading
{
    std::string target;
    std::string time;
};

// The text, CSV and JSON take no heading: they are the table alone, except that a trace with UDP or
// TCP probes says so in a line above the table (in CSV a line starting with '#'), and JSON names the
// probe and port in every hop.
// probe: what the trace sent.
std::string FormatReport(const HopList &hops, const ColumnTable &columns, ReportFormat format,
    const ReportHeading &heading = {}, const ProbeOptions &probe = {});

// The format a file's name asks for by its extension, in any case: ".csv", ".json", ".html" or ".htm";
// text for any other name.
ReportFormat ReportFormatOfFile(const std::string &name);

// The local time as the page shows it: ISO 8601 with the offset from UTC.
std::string ReportTimeNow();
