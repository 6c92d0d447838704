#include "hopmenu.h"

#include "columns.h"
#include "hoplist.h"
#include "hopowners.h"

#include "echo/pinger.h"
#include "platform/gui/menu.h"
#include "resources/resourcedata.h"
#include "whois/whoisdialog.h"

#include <QAbstractItemModel>
#include <QHeaderView>
#include <QTreeView>

#include <cstdio>
#include <cstring>

namespace {

struct HopMenuState
{
    int contextRow = -1;
    char asText[WHOIS_DOMAIN_TEXT_LIMIT + 1] = {}; // "AS64500" of the context row, while the menu offers it
};

HopMenuState hopMenu;

CPinger *pingerOf(int row)
{
    return Hops().at(row);
}

// The row across every column, as the list draws it.
QRect rowBounds(const QTreeView *view, int row)
{
    const QRect cell = view->visualRect(view->model()->index(row, 0));
    const QHeaderView *header = view->header();
    return QRect(-header->offset(), cell.top(), header->length(), cell.height());
}

void rewriteItems(HMENU menu, int row, const CPinger &pinger)
{
    char text[WHOIS_DOMAIN_TEXT_LIMIT + 32];
    std::snprintf(text, sizeof text, pinger.IsIgnored() ? "&Enable hop %d" : "&Ignore hop %d", row + 1);
    ModifyMenu(menu, IDM_TOGGLE_HOP, MF_BYCOMMAND | MF_STRING | MF_ENABLED, IDM_TOGGLE_HOP, text);

    SetWhoisDomain(HopCellText(row, COLUMN_HOST_NAME));
    ReduceToDomain();
    std::snprintf(text, sizeof text, "&WhoIs %s", WhoisDomain());
    const UINT state = std::strcmp(pinger.GetName(), UNKNOWN_HOST_NAME) == 0 ? MF_GRAYED : MF_ENABLED;
    ModifyMenu(menu, IDM_HOP_WHOIS, MF_BYCOMMAND | MF_STRING | state, IDM_HOP_WHOIS, text);

    // The AS's record is offered only while the hop has an AS number to show.
    DeleteMenu(menu, IDM_HOP_WHOIS_AS, MF_BYCOMMAND);
    const std::string asn = HopOwnerAsn(row);
    std::snprintf(hopMenu.asText, sizeof hopMenu.asText, "%s%s", asn.empty() ? "" : "AS", asn.c_str());
    if (!asn.empty()) {
        std::snprintf(text, sizeof text, "WhoIs %s", hopMenu.asText);
        AppendMenu(menu, MF_STRING, IDM_HOP_WHOIS_AS, text);
    }
}

} // namespace

int HopRowAt(int x, int y)
{
    const QTreeView *view = HopListView();
    const QAbstractItemModel *model = view ? view->model() : nullptr;
    if (!model || model->rowCount() == 0)
        return -1;
    const int rows = model->rowCount();
    int top = 0;
    while (top < rows && view->visualRect(model->index(top, 0)).top() < 0)
        ++top;
    if (top == rows)
        return -1;
    const int rowHeight = view->visualRect(model->index(top, 0)).height();
    if (rowHeight <= 0)
        return -1;
    // Only rows that fit wholly: a partly visible last row cannot be hit.
    const int perPage = view->viewport()->height() / rowHeight;
    const QPoint point(x, y);
    for (int row = top; row < top + perPage && row < rows; ++row)
        if (pingerOf(row) && rowBounds(view, row).contains(point))
            return row;
    return -1;
}

int HopContextRow()
{
    return hopMenu.contextRow;
}

void OnHopListRightButton(int x, int y)
{
    const int row = HopRowAt(x, y);
    if (row < 0)
        return;
    hopMenu.contextRow = row;
    const CPinger *pinger = pingerOf(row);
    HMENU menu = GetSubMenu(HopPopupMenu(), 0);
    if (pinger->IsNoResponse() || !menu)
        return;
    rewriteItems(menu, row, *pinger);
    // Whether or not its WhoIs item is chosen: the next WhoIs window to open runs its query at once.
    SetWhoisAutoRun(true);
    const QPoint screen = HopListView()->viewport()->mapToGlobal(QPoint(x, y));
    TrackPopupMenu(menu, TPM_LEFTALIGN, screen.x(), screen.y(), 0, HopMenuOwner(), nullptr);
}

void OnHopWhoisAsCommand(HWND owner)
{
    if (!hopMenu.asText[0])
        return;
    SetWhoisDomain(hopMenu.asText);
    ShowWhoisDialog(owner);
}

void ToggleHopIgnored()
{
    CPinger *pinger = pingerOf(hopMenu.contextRow);
    if (!pinger)
        return;
    if (pinger->IsIgnored()) {
        pinger->SetIgnored(false);
        SetRowImage(hopMenu.contextRow, 1);
    } else {
        pinger->SetIgnored(true);
        SetRowImage(hopMenu.contextRow, 0);
    }
}
