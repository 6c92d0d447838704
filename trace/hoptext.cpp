#include "hoptext.h"

#include "echo/pinger.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Pads as "%*s" does, by the bytes of the text before escaping. A text that fills or overflows its
// field is followed by one blank unless it ends the line, so that two fields never read as one.
void appendField(std::string &text, const char *value, int width, bool html, bool last)
{
    const std::size_t length = std::strlen(value);
    const std::size_t field = std::size_t(std::abs(width));
    const std::size_t padding = field > length ? field - length : 0;
    if (width > 0)
        text.append(padding, ' ');
    if (html)
        appendEscaped(text, value);
    else
        text += value;
    if (width < 0)
        text.append(padding, ' ');
    if (padding == 0 && !last)
        text += ' ';
}

// The kind of the last visible column: its field ends the line.
int lastVisibleKind(const ColumnTable &columns)
{
    for (int kind = COLUMN_TABLE_SIZE - 1; kind >= 0; --kind)
        if (columns.columns[kind].visible)
            return kind;
    return -1;
}

} // namespace

bool HasRoundTrips(const CPinger &hop)
{
    return !hop.IsNoResponse() && hop.GetReceived() > 0;
}

DWORD RoundTripMicroseconds(const CPinger &hop, int kind)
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

std::int64_t SpreadMicroseconds(const CPinger &hop, int kind)
{
    const RttSpread spread = hop.GetRttSpread();
    return std::llround(kind == COLUMN_JITTER ? spread.jitter() : spread.standardDeviation());
}

std::string FormatHopText(const HopList &hops, const ColumnTable &columns, const HopTextStyle &style)
{
    std::string text;
    if (style.html) {
        text += "<FONT FACE=\"Courier\">";
        text += style.lineEnd;
        text += "<PRE>";
        text += style.lineEnd;
    }

    const int lastKind = lastVisibleKind(columns);
    for (int kind = 0; kind < COLUMN_TABLE_SIZE; ++kind)
        if (columns.columns[kind].visible)
            appendField(
                text, columns.columns[kind].title, columns.columns[kind].textWidth, style.html, kind == lastKind);
    text += style.lineEnd;
    text += style.lineEnd;

    const int rows = std::clamp(hops.count, 0, HOP_LIST_CAPACITY);
    for (int row = 0; row < rows; ++row) {
        for (int kind = 0; kind < COLUMN_TABLE_SIZE; ++kind) {
            if (!columns.columns[kind].visible)
                continue;
            const char *cell = hops.CellText(row, kind, style.rttTenths || hops.rttTenths);
            appendField(text, cell, columns.columns[kind].textWidth, style.html, kind == lastKind);
        }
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
