// The hop table as fixed-width text: the clipboard's copy and the text report.
#pragma once

#include "columns.h"
#include "hopdata.h"

#include "platform/wintypes.h"

#include <string>

struct HopTextStyle
{
    // Wrapped in FONT and PRE tags, with "&", "<" and ">" of every title and cell as entities.
    bool html = false;
    const char *lineEnd = "\r\n";
    // Round-trip times with a tenth of a millisecond, as the report shows them (or as the hop data's own
    // choice has them).
    bool rttTenths = false;
};

// The header line, an empty line and one line per hop row, every title and cell in its column's
// field ("%*s" with the column's text width), only the visible columns. When a text of a column fills
// or overflows its field, the column is widened for the heading and every row alike: to its longest
// text and one blank on its padded side (none at either end of a line). A table whose texts all fit
// is the plain "%*s" layout. Fields are padded by the text as it reads, in characters and before
// escaping, so an HTML page shows the same columns. Cells are written as ShownName writes them.
std::string FormatHopText(const HopList &hops, const ColumnTable &columns, const HopTextStyle &style);
