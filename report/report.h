// Report mode: the same trace without a window, printed when it has run its cycles.
#pragma once

#include "trace/reportformat.h"

#include <string>

struct ReportOptions
{
    std::string target;
    int cycles = 10;
    ReportFormat format = ReportFormat::Text;
    std::string historyFile; // the latency history as CSV, when not empty
    int family = 0; // 4 or 6 for -4 or -6
    bool asn = false; // the hops' AS numbers asked for and shown
};

// Runs the trace to the end of its cycles and prints the table on standard output. Boxes go to
// standard error with their text; the exit status is 0 when the cycles were reached.
int RunReport(const ReportOptions &options);
