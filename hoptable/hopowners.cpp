/*
 * Connects the AS lookup to the hop list's AS Number column, from request to cell text and tool
 * tip. AttachHopOwners configures the lookup, hands it to the hop data and sets its callbacks.
 * AskHopOwner then requests a row's address, an origin that arrives redraws the matching cells
 * through refreshRowsOf, and an arriving name renews a visible tool tip. The lookup and the tool
 * tip filter sit in one function-local static that all of these share.
 */
#include "hopowners.h"

#include "hoplist.h"

#include "echo/pinger.h"
#include "settings/settingsfile.h"
#include "trace/asn.h"
#include "trace/columns.h"

#include <QEvent>
#include <QHelpEvent>
#include <QPointer>
#include <QToolTip>
#include <QTreeView>

#include <algorithm>

namespace {

// Shows the tool tip of an AS Number cell, and shows it anew when the AS's name arrives while it is up.
class OwnerToolTips : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::ToolTip)
            return false;
        QTreeView *view = HopListView();
        const ColumnDef &column = Columns().columns[COLUMN_ASN];
        if (!view || watched != view->viewport() || !column.visible)
            return false;
        const auto *help = static_cast<QHelpEvent *>(event);
        const QModelIndex index = view->indexAt(help->pos());
        // The model column can be compared with the displayed position because the list keeps the
        // two equal.
        if (!index.isValid() || index.column() != column.position)
            return false;
        // Row and point outlive the event, so that nameArrived can show the tip again without a
        // new mouse event.
        m_row = index.row();
        m_point = help->globalPos();
        show();
        return true;
    }

    // The name of asn arrived: the tool tip up for a row of that AS reads it now.
    void nameArrived(const std::string &asn)
    {
        // The AS is read anew from the row, so a name for another AS leaves the tip alone.
        if (QToolTip::isVisible() && m_row >= 0 && HopOwnerAsn(m_row) == asn)
            show();
    }

private:
    void show()
    {
        const QString text = HopOwnerToolTip(m_row);
        if (text.isEmpty())
            QToolTip::hideText();
        else if (QTreeView *view = HopListView())
            QToolTip::showText(m_point, text, view->viewport());
    }

    int m_row = -1;
    QPoint m_point;
};

struct HopOwnersState
{
    AsnLookup lookup;
    // The view owns the filter as its parent and deletes it; the QPointer then turns null while
    // this static state lives on.
    QPointer<OwnerToolTips> toolTips;
};

HopOwnersState &owners()
{
    static HopOwnersState state;
    return state;
}

const CPinger *answeredHop(int row)
{
    const CPinger *hop = Hops().at(row);
    return hop && !hop->IsNoResponse() ? hop : nullptr;
}

// Every listed row of the address shows its answer.
void refreshRowsOf(const IpAddress &address)
{
    // One row more than Hops().count is scanned: a count of 4 covers rows 0 to 4. The scan runs
    // through all of them, as several rows may hold the same address.
    const int count = std::clamp(Hops().count + 1, 0, HOP_LIST_CAPACITY);
    for (int row = 0; row < count; ++row)
        if (const CPinger *hop = answeredHop(row); hop && hop->GetTargetIp() == address)
            RefreshHopRow(Hops().at(row), row, COLUMN_ASN, COLUMN_ASN + 1);
}

} // namespace

AsnLookup &HopOwners()
{
    return owners().lookup;
}

void AttachHopOwners(HopList &hops)
{
    HopOwnersState &state = owners();
    const AsnZones zones = ReadAsnZones();
    state.lookup.SetZones(zones.zone, zones.zone6);
    state.lookup.SetEnabled(Columns().columns[COLUMN_ASN].visible);
    state.lookup.onOrigin = refreshRowsOf;
    hops.asn = &state.lookup;
    QTreeView *view = HopListView();
    // A repeated call still renews zones and callbacks above, but a living filter is not installed
    // twice.
    if (!view || state.toolTips)
        return;
    state.toolTips = new OwnerToolTips;
    state.toolTips->setParent(view);
    view->viewport()->installEventFilter(state.toolTips);
    state.lookup.onName = [](const std::string &asn) {
        if (owners().toolTips)
            owners().toolTips->nameArrived(asn);
    };
}

void ShowHopOwners(bool shown)
{
    HopOwners().SetEnabled(shown);
    if (!shown)
        return;
    const int count = std::clamp(Hops().count + 1, 0, HOP_LIST_CAPACITY);
    for (int row = 0; row < count; ++row)
        AskHopOwner(row);
}

void AskHopOwner(int row)
{
    if (const CPinger *hop = answeredHop(row))
        HopOwners().Request(hop->GetTargetIp());
}

void ClearHopOwners()
{
    HopOwners().Clear();
}

std::string HopOwnerAsn(int row)
{
    const CPinger *hop = answeredHop(row);
    // While the lookup is off the row counts as having no AS, which also drops the AS item from
    // the hop menu.
    const AsnOrigin *origin = hop && HopOwners().Enabled() ? HopOwners().Origin(hop->GetTargetIp()) : nullptr;
    return origin ? origin->asn : std::string();
}

QString HopOwnerToolTip(int row)
{
    const CPinger *hop = answeredHop(row);
    const AsnOrigin *origin = hop && HopOwners().Enabled() ? HopOwners().Origin(hop->GetTargetIp()) : nullptr;
    if (!origin)
        return {};
    QString text = QString::fromStdString(origin->prefix);
    QStringList details;
    // Empty parts are skipped: country "C" and registry "R" give " (C, R)", the registry alone "
    // (R)", neither no brackets.
    for (const std::string *detail : { &origin->country, &origin->registry })
        if (!detail->empty())
            details << QString::fromStdString(*detail);
    if (!details.isEmpty())
        text += " (" + details.join(", ") + ")";
    // Asked once; until it is answered the tool tip is the prefix alone.
    HopOwners().RequestName(origin->asn);
    if (const std::string *name = HopOwners().Name(origin->asn); name && !name->empty())
        text += "\n" + QString::fromStdString(*name);
    return text;
}
