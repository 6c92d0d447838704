#include "columns.h"

#include "hoplist.h"

#include "trace/columns.h"

namespace {

bool isKind(int kind)
{
    return kind >= 0 && kind < COLUMN_TABLE_SIZE;
}

// Walks the columns in their order with the running count n of visible columns: the changed column is
// shown or hidden at displayed column n, and every column then takes n as its position.
void changeVisibility(int kind, bool show)
{
    int n = 0;
    for (int index : COLUMN_ORDER) {
        ColumnDef &column = Columns().columns[index];
        if (index == kind) {
            if (show) {
                InsertListColumn(n, column.title, column.width);
                column.visible = 1;
            } else {
                // A list that reports no width leaves the stored one as it was.
                const int width = GetColumnWidth(n);
                if (width >= 0)
                    column.width = width;
                DeleteListColumn(n);
                column.visible = 0;
            }
        }
        column.position = n;
        n += column.visible;
    }
    RefreshAllRows();
}

} // namespace

void ShowColumn(int kind)
{
    if (isKind(kind) && !Columns().columns[kind].visible)
        changeVisibility(kind, true);
}

void HideColumn(int kind)
{
    if (isKind(kind) && Columns().columns[kind].visible)
        changeVisibility(kind, false);
}
