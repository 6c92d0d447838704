#include "clipboard.h"

#include "columns.h"
#include "hoplist.h"

#include "settings/options.h"

#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

const char LINE_END[] = "\r\n";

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

// Pads as "%*s" does, by the bytes of the text before escaping.
void appendField(std::string &text, const char *value, int width, bool html)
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
}

} // namespace

std::string FormatTraceText()
{
    const bool html = AppSettings().CopyHTML & 1;
    const ColumnTable &table = Columns();
    std::string text;
    if (html) {
        text += "<FONT FACE=\"Courier\">\r\n";
        text += "<PRE>\r\n";
    }

    for (const ColumnDef &column : table.columns)
        if (column.visible)
            appendField(text, column.title, column.textWidth, html);
    text += LINE_END;
    text += LINE_END;

    const int rows = std::clamp(Hops().count, 0, HOP_LIST_CAPACITY);
    for (int row = 0; row < rows; ++row) {
        for (int kind = 0; kind < COLUMN_COUNT; ++kind)
            if (table.columns[kind].visible)
                appendField(text, HopCellText(row, kind), table.columns[kind].textWidth, html);
        text += LINE_END;
    }

    if (html) {
        text += "</PRE>\r\n";
        text += "</FONT>\r\n";
    }
    return text;
}

void CopyTraceToClipboard()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    clipboard->setText(QString::fromUtf8(FormatTraceText()), QClipboard::Clipboard);
}
