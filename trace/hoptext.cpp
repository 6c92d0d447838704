#include "hoptext.h"

#include "echo/pinger.h"
#include "platform/showntext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Cell texts come from reverse lookups, that is from whoever runs the name server: pasted into a page,
// they must not be able to add markup to it.
void appendEscaped(std::string &text, const char *value)
{
    for (const char *c = value; *c; ++c) {
        switch (*c) {
        case '&':
            text += "&amp;";
            break;
        case '<':
            text += "&lt;";
            break;
        case '>':
            text += "&gt;";
            break;
        default:
            text += *c;
        }
    }
}

// Pads as "%*s" does, by the characters of the text before escaping, to a field of the given width:
// positive pads on the left, negative on the right.
void appendField(std::string &text, const std::string &value, int width, std::size_t field, bool html)
{
    const std::size_t length = CharacterCount(value);
    const std::size_t padding = field > length ? field - length : 0;
    if (width > 0)
        text.append(padding, ' ');
    if (html)
        appendEscaped(text, value.c_str());
    else
        text += value;
    if (width <= 0)
        text.append(padding, ' ');
}

// Host names come from whoever runs the name service: what they hold is shown, never passed on raw.
std::string cellText(const HopList &hops, int row, int kind, const HopTextStyle &style)
{
    return ShownName(hops.CellText(row, kind, style.rttTenths || hops.rttTenths));
}

// One visible column of the text: its heading and cells, and the width of its field.
struct TextColumn
{
    int width; // the column's text width, "%*s"-like
    std::vector<std::string> texts; // the heading, then one cell per row
    std::size_t field = 0;
};

// A column's field is its text width, unless one of its texts (the heading included) fills or
// overflows it: then the field takes the longest text and one blank on the side the column is padded
// on, so that every row keeps to the heading's grid and no two fields read as one. A blank that would
// begin or end the line is left out.
std::size_t fieldWidth(const TextColumn &column, bool first, bool last)
{
    const std::size_t width = std::size_t(std::abs(column.width));
    std::size_t longest = 0;
    for (const std::string &text : column.texts)
        longest = std::max(longest, CharacterCount(text));
    if (longest < width)
        return width;
    const bool blankBeforeText = column.width > 0;
    return longest + ((blankBeforeText ? first : last) ? 0 : 1);
}

} // namespace

std::string FormatHopText(const HopList &hops, const ColumnTable &columns, const HopTextStyle &style)
{
    std::string text;
    if (style.html) {
        text += "<FONT FACE=\"Courier\">";
        text += style.lineEnd;
        text += "<PRE>";
        text += style.lineEnd;
    }

    // Every text first: a column's field depends on all of its rows.
    const int rows = std::clamp(hops.count, 0, HOP_LIST_CAPACITY);
    std::vector<TextColumn> shown;
    for (int kind : COLUMN_ORDER) {
        if (!columns.columns[kind].visible)
            continue;
        TextColumn column { columns.columns[kind].textWidth, { columns.columns[kind].title } };
        for (int row = 0; row < rows; ++row)
            column.texts.push_back(cellText(hops, row, kind, style));
        shown.push_back(std::move(column));
    }
    for (std::size_t i = 0; i < shown.size(); ++i)
        shown[i].field = fieldWidth(shown[i], i == 0, i + 1 == shown.size());

    for (int line = 0; line <= rows; ++line) {
        for (const TextColumn &column : shown)
            appendField(text, column.texts[std::size_t(line)], column.width, column.field, style.html);
        text += style.lineEnd;
        // The heading is followed by an empty line.
        if (line == 0)
            text += style.lineEnd;
    }

    if (style.html) {
        text += "</PRE>";
        text += style.lineEnd;
        text += "</FONT>";
        text += style.lineEnd;
    }
    return text;
}
