#include "columns.h"

#include "hoplist.h"

#include "app/mainwindow.h"
#include "platform/menu.h"
#include "platform/window.h"

namespace {

// clang-format off
const ColumnTable initialColumnTable = {{
    // title          width  text width  alignment            position  visible
    {"Hop",             44,     -5,      COLUMN_ALIGN_LEFT,       0,       1},
    {"IP Address",     110,    -17,      COLUMN_ALIGN_LEFT,       1,       1},
    {"Host Name",      240,    -28,      COLUMN_ALIGN_LEFT,       2,       1},
    {"Sent",            50,      6,      COLUMN_ALIGN_CENTER,     3,       1},
    {"Recv",            50,      6,      COLUMN_ALIGN_CENTER,     4,       1},
    {"RTT",             60,      8,      COLUMN_ALIGN_CENTER,     5,       1},
    {"Av RTT",          70,      8,      COLUMN_ALIGN_CENTER,     6,       1},
    {"Min RTT",         70,      9,      COLUMN_ALIGN_CENTER,     7,       1},
    {"Max RTT",         70,      9,      COLUMN_ALIGN_CENTER,     8,       1},
    {"% Loss",          60,      7,      COLUMN_ALIGN_CENTER,     9,       1},
}};
// clang-format on

ColumnTable columnTable = initialColumnTable;

bool isKind(int kind)
{
    return kind >= 0 && kind < COLUMN_COUNT;
}

// Walks the table with the running count n of visible columns: the changed column is shown or hidden
// at displayed column n, and every column then takes n as its position.
void changeVisibility(int kind, bool show)
{
    int n = 0;
    for (int index = 0; index < COLUMN_COUNT; ++index) {
        ColumnDef &column = columnTable.columns[index];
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

void ResetColumnTable() { columnTable = initialColumnTable; }

ColumnTable &Columns()
{
    return columnTable;
}

void ShowColumn(int kind)
{
    if (isKind(kind) && !columnTable.columns[kind].visible)
        changeVisibility(kind, true);
}

void HideColumn(int kind)
{
    if (isKind(kind) && columnTable.columns[kind].visible)
        changeVisibility(kind, false);
}

void ToggleColumn(int kind)
{
    if (!isKind(kind))
        return;
    if (columnTable.columns[kind].visible)
        HideColumn(kind);
    else
        ShowColumn(kind);
    const UINT mark = columnTable.columns[kind].visible ? MF_CHECKED : MF_UNCHECKED;
    CheckMenuItem(GetMenu(MainWindow()), IDM_FIRST_COLUMN + UINT(kind), MF_BYCOMMAND | mark);
}
