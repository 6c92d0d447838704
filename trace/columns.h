// The columns of the hop list: which of the statistics are shown, in which order and how wide.
// The table index of a column is its kind everywhere: in the cell texts, the View commands
// (IDM_FIRST_COLUMN + kind for the first ten) and the settings keys "Column%d". The columns show in
// COLUMN_ORDER, which is the table's but for a column that belongs beside another.
#pragma once

// The ten columns every start shows and every settings file lists, then those hidden until chosen, which
// the file holds only when they differ from their defaults.
inline constexpr int COLUMN_COUNT = 10;
inline constexpr int COLUMN_TABLE_SIZE = 13;
inline constexpr int COLUMN_TITLE_LIMIT = 31;

inline constexpr int COLUMN_HOP = 0;
inline constexpr int COLUMN_IP_ADDRESS = 1;
inline constexpr int COLUMN_HOST_NAME = 2;
inline constexpr int COLUMN_SENT = 3;
inline constexpr int COLUMN_RECV = 4;
inline constexpr int COLUMN_RTT = 5;
inline constexpr int COLUMN_AV_RTT = 6;
inline constexpr int COLUMN_MIN_RTT = 7;
inline constexpr int COLUMN_MAX_RTT = 8;
inline constexpr int COLUMN_LOSS = 9;
inline constexpr int COLUMN_STDEV = 10; // standard deviation of the round-trip times
inline constexpr int COLUMN_JITTER = 11; // mean distance between consecutive round-trip times
inline constexpr int COLUMN_ASN = 12; // the AS that announces the hop's address, shown after the host name

// Every kind once, in the order the list, the clipboard and the reports show them.
inline constexpr int COLUMN_ORDER[COLUMN_TABLE_SIZE]
    = { COLUMN_HOP, COLUMN_IP_ADDRESS, COLUMN_HOST_NAME, COLUMN_ASN, COLUMN_SENT, COLUMN_RECV, COLUMN_RTT,
          COLUMN_AV_RTT, COLUMN_MIN_RTT, COLUMN_MAX_RTT, COLUMN_LOSS, COLUMN_STDEV, COLUMN_JITTER };

inline constexpr int COLUMN_ALIGN_LEFT = 0;
inline constexpr int COLUMN_ALIGN_CENTER = 2;

struct ColumnDef
{
    char title[COLUMN_TITLE_LIMIT + 1];
    // Pixels. The width the column is inserted with; taken from the list when the column is hidden,
    // so a width the user dragged survives hiding and showing.
    int width;
    // Field width in the clipboard text, as a "%*s" field width: negative is left-justified.
    int textWidth;
    // COLUMN_ALIGN_LEFT or COLUMN_ALIGN_CENTER. Kept for the record only: the list's cells are all
    // left-aligned, as columns inserted with a title and a width are.
    int alignment;
    // Index among the displayed columns: the number of visible columns before this one in COLUMN_ORDER.
    // A hidden column holds the index that the next visible column has.
    int position;
    int visible;
};

// Invariant: the visible entries hold the positions 0, 1, 2 ... in COLUMN_ORDER, and the list has
// exactly that many columns.
struct ColumnTable
{
    ColumnDef columns[COLUMN_TABLE_SIZE];
};

// Back to the columns every start begins with: the first ten shown, all with their table widths.
void ResetColumnTable();
// A column as every start begins with it.
const ColumnDef &DefaultColumn(int kind);
// The columns of the process: those the hop list shows, the clipboard copies and the report prints.
ColumnTable &Columns();

// Shows or hides a column of the table alone (no list to follow it), numbering the positions anew.
void SetColumnVisible(ColumnTable &table, int kind, bool visible);
