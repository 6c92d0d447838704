#include "clipboard.h"

#include "hoplist.h"

#include "settings/options.h"
#include "trace/hoptext.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

std::string FormatTraceText(const ProbeOptions &probe)
{
    HopTextStyle style;
    style.html = AppSettings().CopyHTML & 1;
    const std::string table = FormatHopText(Hops(), Columns(), style);
    return probe.isFlow() ? "Probe: " + ProbeDescription(probe) + style.lineEnd + table : table;
}

void CopyTraceToClipboard(const ProbeOptions &probe)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    const QString text = QString::fromUtf8(FormatTraceText(probe));
    if (!(AppSettings().CopyHTML & 1)) {
        clipboard->setText(text, QClipboard::Clipboard);
        return;
    }
    // The same text as HTML too, so that a mail or rich-text editor pastes the table rather than its tags.
    auto *data = new QMimeData;
    data->setText(text);
    data->setHtml(text);
    clipboard->setMimeData(data, QClipboard::Clipboard);
}
