// The hop table to the clipboard, as fixed-width text or, with the CopyHTML option, wrapped in HTML.
#pragma once

#include "trace/probeoptions.h"

#include <string>

// The header line, an empty line and one line per hop row, every title and cell in its column's
// field ("%*s" with the column's text width; a longer text is written whole and pushes the rest of
// the line to the right), only the visible columns, CR LF line ends. With CopyHTML the lines are
// wrapped in FONT and PRE tags and "&", "<" and ">" of every title and cell become entities; fields
// are still padded by the text as it reads, so the page shows the same columns. A trace by UDP or TCP
// (probe) has a line above the table that says so.
std::string FormatTraceText(const ProbeOptions &probe = {});

// Replaces the clipboard's content by FormatTraceText as plain text; with CopyHTML, the same text is
// offered as text/html as well.
void CopyTraceToClipboard(const ProbeOptions &probe = {});
