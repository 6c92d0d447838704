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
#include <QItemSelectionModel>
#include <QTreeView>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Pixels from the row's left edge to the corner of a menu opened from the keyboard.
constexpr int MENU_KEY_INDENT = 16;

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
    std::string &asText = CurrentHopTable().contextAs;
    asText = asn.empty() ? std::string() : "AS" + asn.substr(0, WHOIS_DOMAIN_TEXT_LIMIT - 2);
    if (!asn.empty()) {
        std::snprintf(text, sizeof text, "WhoIs %s", asText.c_str());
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
    return CurrentHopTable().contextRow;
}

namespace {

// The menu of a row that holds a pinger, at point of the rows area.
void showMenu(int row, const QPoint &point)
{
    CurrentHopTable().contextRow = row;
    const CPinger *pinger = pingerOf(row);
    HMENU menu = GetSubMenu(HopPopupMenu(), 0);
    if (pinger->IsNoResponse() || !menu)
        return;
    rewriteItems(menu, row, *pinger);
    // Whether or not its WhoIs item is chosen: the next WhoIs window to open runs its query at once.
    SetWhoisAutoRun(true);
    const QPoint screen = HopListView()->viewport()->mapToGlobal(point);
    TrackPopupMenu(menu, TPM_LEFTALIGN, screen.x(), screen.y(), 0, HopMenuOwner(), nullptr);
}

int keyboardRow(const QTreeView &view)
{
    if (const QItemSelectionModel *selection = view.selectionModel()) {
        const QModelIndexList rows = selection->selectedRows();
        if (!rows.isEmpty())
            return rows.first().row();
    }
    return view.currentIndex().isValid() ? view.currentIndex().row() : -1;
}

} // namespace

void OnHopListRightButton(int x, int y)
{
    const int row = HopRowAt(x, y);
    if (row >= 0)
        showMenu(row, QPoint(x, y));
}

void OnHopListMenuKey()
{
    QTreeView *view = HopListView();
    const int row = view && view->model() ? keyboardRow(*view) : -1;
    if (row < 0 || !pingerOf(row))
        return;
    view->scrollTo(view->model()->index(row, 0));
    // Below the row's first visible pixels, where the mouse would have opened it.
    const QRect bounds = rowBounds(view, row);
    showMenu(row, QPoint(std::max(bounds.left(), 0) + MENU_KEY_INDENT, bounds.bottom()));
}

void OnHopWhoisAsCommand(HWND owner)
{
    const std::string &asText = CurrentHopTable().contextAs;
    if (asText.empty())
        return;
    SetWhoisDomain(asText.c_str());
    ShowWhoisDialog(owner);
}

void ToggleHopIgnored()
{
    const int row = CurrentHopTable().contextRow;
    CPinger *pinger = pingerOf(row);
    if (!pinger)
        return;
    if (pinger->IsIgnored()) {
        pinger->SetIgnored(false);
        SetRowImage(row, 1);
    } else {
        pinger->SetIgnored(true);
        SetRowImage(row, 0);
    }
}
