// The hop list: one row per hop of the trace, the pingers behind the rows and the text of every cell.
//
// The list is a QTreeView over a QStandardItemModel. Its model columns are the displayed columns in
// order (displayed column n is model column n), and its cells hold the texts last set with
// SetCellText: nothing in the list recomputes them. UI thread only.
#pragma once

#include "platform/gui/menu.h"
#include "platform/wintypes.h"
#include "trace/hopdata.h"

#include <QIcon>
#include <QPointer>

#include <string>

class CPinger;
class QMainWindow;
class QStandardItemModel;
class QTreeView;

// Resource numbers of the row images and their indexes in the list's image list.
inline constexpr int IDB_HOP_ACTIVE = 133;
inline constexpr int IDB_HOP_IGNORED = 134;
inline constexpr int IDB_HOP_ERROR = 136;
inline constexpr int HOP_IMAGE_ACTIVE = 0;
inline constexpr int HOP_IMAGE_IGNORED = 1;
// An active row whose hop's last request ended in an error (SetRowError).
inline constexpr int HOP_IMAGE_ERROR = 2;
inline constexpr int HOP_IMAGE_COUNT = 3;

// One hop list's state: its widgets, the hop data it shows and its context menu. A window owns one and
// makes it current; the functions below act on the current one (until a window makes one current, a
// list of the process's own).
class HopTable
{
public:
    HopTable() = default;
    HopTable(const HopTable &) = delete;
    HopTable &operator=(const HopTable &) = delete;
    ~HopTable();

    struct Widgets
    {
        QPointer<QTreeView> view;
        QPointer<QStandardItemModel> model;
        HWND window = nullptr;
        QIcon images[HOP_IMAGE_COUNT];
        bool imagesLoaded = false;
    };
    Widgets widgets;
    // Without a session the list shows an empty hop table numbered by the program's options.
    HopList noHops;
    HopList *listedHops = &noHops;
    HWND menuOwner = nullptr;
    HMENU contextMenu = nullptr;
    void (*rightButtonHandler)(int x, int y) = nullptr;
    void (*menuKeyHandler)() = nullptr;
    // The row last hit by a right click (or chosen from the keyboard); -1 before the first.
    int contextRow = -1;
    // "AS64500" of the context row while its menu offers the AS's WhoIs; empty otherwise.
    std::string contextAs;
};

HopTable &CurrentHopTable();
// Null gives the process's own list back.
void SetCurrentHopTable(HopTable *table);

// The hop data the list shows: the window's trace session's. Until one is set, an empty list.
HopList &Hops();
void SetListedHops(HopList *hops);

// Creates the list as the central widget of window (or as a window of its own without one), with its
// colours, row images and the visible columns of the column table; its context menu is the first
// submenu of popupMenu, owned by owner. Once only; later calls return whether the list still exists.
bool CreateHopList(QMainWindow *window, HWND owner, HMENU popupMenu);

// The owner of the hop context menu, and the menu resource it is the first submenu of.
HWND HopMenuOwner();
HMENU HopPopupMenu();

// The list's window and its widget; null before CreateHopList and after the list is destroyed.
HWND HopListWindow();
QTreeView *HopListView();

LRESULT HopListProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// What a right button going down at (x, y) of the rows area does (the hop context menu's
// OnHopListRightButton); nothing until it is set.
void SetHopListRightButton(void (*onRightButton)(int x, int y));
// What Shift+F10 or the Menu key in the list does (the hop context menu's OnHopListMenuKey); nothing
// until it is set.
void SetHopListMenuKey(void (*onMenuKey)());

// Releases the row images at shutdown; rows keep the images they show, later SetRowImage calls fail.
void DestroyHopImages();

// Inserts a row at index row (past the end: appended) with text in its first cell, image 0 and the
// row index as its item data. The index of the new row, or -1.
int InsertHopRow(int row, const char *text);

// Position is the displayed column; 0 is the row's own text. False for a cell that does not exist.
bool SetCellText(int row, int position, const char *text);
// The image of the row's first displayed cell: HOP_IMAGE_ACTIVE when active is non-zero, else
// HOP_IMAGE_IGNORED.
bool SetRowImage(int row, int active);
// The image the row shows: HOP_IMAGE_ACTIVE, HOP_IMAGE_IGNORED or HOP_IMAGE_ERROR; -1 for a row that does
// not exist.
int RowImage(int row);
// The error the row's hop last met, shown by an active row's image and in the row's tool tip until it is
// cleared (null or empty text). False for a row that does not exist.
bool SetRowError(int row, const char *text);
QString RowErrorText(int row);
// The row's item data as InsertHopRow stored it; -1 for a row that does not exist.
int RowItemData(int row);

// Rewrites the row's image from pinger and the cells of the visible kinds firstKind to endKind - 1
// from HopCellText, which reads the row's slot: pass the pinger that is in that slot.
void RefreshHopRow(CPinger *pinger, int row, int firstKind, int endKind);
// Every row 0 to count - 1 in full, then repaints the list.
void RefreshAllRows();
// Removes every row of the list and repaints it; the slots are not touched.
void ClearHopRows();

// The text of one cell of the listed hop data (HopList::CellText).
const char *HopCellText(int row, int kind);

// The list's own column operations, by displayed column.
bool InsertListColumn(int position, const char *title, int width);
bool DeleteListColumn(int position);
// Width in pixels; -1 when there is no such column.
int GetColumnWidth(int position);
// Only the low 16 bits of width reach the list, as an unsigned number of pixels.
bool SetColumnWidth(int position, int width);
