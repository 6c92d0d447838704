/*
 * Keeps the process's one mutable column table beside a constant copy of its defaults. Columns()
 * hands out a reference to the live table, and a reset assigns the defaults into that same object,
 * so references held elsewhere stay valid while their contents change. Visibility is changed
 * through SetColumnVisible, which keeps the positions in step with it.
 */
#include "columns.h"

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
    {"StDev",           60,      8,      COLUMN_ALIGN_CENTER,    10,       0},
    {"Jitter",          60,      8,      COLUMN_ALIGN_CENTER,    10,       0},
    {"AS Number",       80,    -10,      COLUMN_ALIGN_LEFT,       3,       0},
}};
// clang-format on

ColumnTable columnTable = initialColumnTable;

} // namespace

void ResetColumnTable()
{
    columnTable = initialColumnTable;
}

const ColumnDef &DefaultColumn(int kind)
{
    // A kind outside the table gets the Hop column's defaults, so the reference is always valid.
    return initialColumnTable.columns[kind >= 0 && kind < COLUMN_TABLE_SIZE ? kind : 0];
}

ColumnTable &Columns()
{
    return columnTable;
}

void SetColumnVisible(ColumnTable &table, int kind, bool visible)
{
    if (kind < 0 || kind >= COLUMN_TABLE_SIZE)
        return;
    table.columns[kind].visible = visible ? 1 : 0;
    // A hidden column adds 0 and so shares the index of the next visible one. Showing kind 12 in
    // the default table keeps it at 3 and moves Sent from 3 to 4.
    int position = 0;
    for (int index : COLUMN_ORDER) {
        ColumnDef &column = table.columns[index];
        column.position = position;
        position += column.visible;
    }
}
