#include "clipboard.h"

#include "hoplist.h"

#include "settings/options.h"
#include "trace/hoptext.h"

#include <QClipboard>
#include <QGuiApplication>

std::string FormatTraceText()
{
    HopTextStyle style;
    style.html = AppSettings().CopyHTML & 1;
    return FormatHopText(Hops(), Columns(), style);
}

void CopyTraceToClipboard()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    clipboard->setText(QString::fromUtf8(FormatTraceText()), QClipboard::Clipboard);
}
