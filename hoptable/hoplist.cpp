#include "hoplist.h"

#include "echo/pinger.h"
#include "platform/format.h"
#include "platform/gui/widgetwindow.h"
#include "platform/showntext.h"
#include "settings/options.h"
#include "trace/columns.h"

#include <QContextMenuEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QHelpEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QStyle>
#include <QToolTip>
#include <QTreeView>

#include <algorithm>
#include <cstdint>
#include <cstdio>

// Q_INIT_RESOURCE must be used outside any namespace. Calling it keeps the images' resource object
// in the link, which a static library would otherwise drop as unreferenced.
static void initHopImageResources()
{
    Q_INIT_RESOURCE(hopimages);
}

namespace {

constexpr QRgb listBackground = qRgb(0, 0, 128);
constexpr QRgb listText = qRgb(255, 255, 255);
// The classic selection colour is the list's own navy; a lighter blue keeps the selected row visible.
constexpr QRgb selectionBackground = qRgb(0, 120, 215);

const int rowImageSize = 12;

// The mouse-key state of WM_RBUTTONDOWN: the right button is down.
constexpr WPARAM MK_RBUTTON = 0x0002;

// Attributes of a whole row, kept on the model's vertical header so that they stay with the row when
// the column that shows them is removed or another is inserted before it.
const int itemDataRole = Qt::UserRole;
const int imageIndexRole = Qt::UserRole + 1;
const int errorTextRole = Qt::UserRole + 2;

HopTable *currentTable = nullptr;

HopTable &processTable()
{
    static HopTable table;
    return table;
}

// The table whose list a window procedure or an event filter serves.
constexpr char TABLE_PROPERTY[] = "hopTable";

HopTable *tableOf(const QObject *view)
{
    return view ? static_cast<HopTable *>(view->property(TABLE_PROPERTY).value<void *>()) : nullptr;
}

QStandardItemModel *listModel()
{
    const HopTable::Widgets &widgets = CurrentHopTable().widgets;
    return widgets.view ? widgets.model.data() : nullptr;
}

bool isRow(const QStandardItemModel *model, int row)
{
    return model && row >= 0 && row < model->rowCount();
}

QStandardItem *cellItem(QStandardItemModel *model, int row, int column)
{
    QStandardItem *item = model->item(row, column);
    if (!item) {
        item = new QStandardItem;
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        model->setItem(row, column, item);
    }
    return item;
}

// The image belongs to the row but shows in its first displayed cell, whichever column that is.
void showRowImage(QStandardItemModel *model, int row)
{
    if (model->columnCount() == 0)
        return;
    int index = model->headerData(row, Qt::Vertical, imageIndexRole).toInt();
    if (index == HOP_IMAGE_ACTIVE && !model->headerData(row, Qt::Vertical, errorTextRole).toString().isEmpty())
        index = HOP_IMAGE_ERROR;
    const HopTable::Widgets &widgets = CurrentHopTable().widgets;
    const QVariant image = widgets.imagesLoaded ? QVariant(widgets.images[index]) : QVariant();
    cellItem(model, row, 0)->setData(image, Qt::DecorationRole);
}

// Selected rows keep the image's own colours instead of a tint of the selection colour.
QIcon loadImage(int resourceNumber)
{
    const QPixmap pixmap(QStringLiteral(":/hopimages/%1.png").arg(resourceNumber));
    QIcon icon;
    icon.addPixmap(pixmap, QIcon::Normal);
    icon.addPixmap(pixmap, QIcon::Selected);
    return icon;
}

void loadImages()
{
    initHopImageResources();
    HopTable::Widgets &widgets = CurrentHopTable().widgets;
    widgets.images[HOP_IMAGE_ACTIVE] = loadImage(IDB_HOP_ACTIVE);
    widgets.images[HOP_IMAGE_IGNORED] = loadImage(IDB_HOP_IGNORED);
    widgets.images[HOP_IMAGE_ERROR] = loadImage(IDB_HOP_ERROR);
    widgets.imagesLoaded = true;
}

void setColours(QTreeView *view)
{
    QPalette palette = view->palette();
    palette.setColor(QPalette::Base, QColor(listBackground));
    palette.setColor(QPalette::Text, QColor(listText));
    palette.setColor(QPalette::Highlight, QColor(selectionBackground));
    palette.setColor(QPalette::HighlightedText, QColor(listText));
    view->setPalette(palette);
}

// Every row has the same height, so a changed cell needs a repaint of its rectangle and nothing more.
// QTreeView would also measure the whole row again for every change of a cell in the first row, which
// a monitoring cycle does thousands of times a second.
class HopTreeView : public QTreeView
{
public:
    using QTreeView::QTreeView;

protected:
    void dataChanged(
        const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles = QList<int>()) override
    {
        QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
    }
};

// The column widths were made for an 8-point dialog font, in which a 50-pixel column holds six digits.
// The list takes the largest size of its font at which it still does, so the widths hold what they held.
void fitFontToColumns(QTreeView *view)
{
    constexpr int countColumnWidth = 50;
    const QString widestCount = QStringLiteral("999999");
    const int margin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    const int room = countColumnWidth - 2 * margin;
    QFont font = view->font();
    int size = QFontInfo(font).pixelSize();
    for (; size > 8; --size) {
        font.setPixelSize(size);
        if (QFontMetrics(font).horizontalAdvance(widestCount) <= room)
            break;
    }
    font.setPixelSize(size);
    view->setFont(font);
}

QTreeView *makeView(QWidget *parent)
{
    auto *view = new HopTreeView(parent);
    fitFontToColumns(view);
    // The list takes the focus from a left click (below) and the Tab key, never from a right click.
    view->setFocusPolicy(Qt::TabFocus);
    view->setRootIsDecorated(false);
    view->setItemsExpandable(false);
    view->setUniformRowHeights(true);
    view->setAllColumnsShowFocus(true);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setSortingEnabled(false);
    view->setIconSize(QSize(rowImageSize, rowImageSize));
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    // The header's section sizes are the column widths: the last one must not stretch, and a column
    // may be dragged down to nothing, as the settings file allows.
    QHeaderView *header = view->header();
    header->setSectionsClickable(false);
    header->setSectionsMovable(false);
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(0);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setSectionResizeMode(QHeaderView::Interactive);
    return view;
}

// The right button over the rows reaches the list's procedure as WM_RBUTTONDOWN, with the point in
// the rows area in lParam, and goes no further: the view neither selects the row under it nor starts a
// context menu of its own.
class RightButtonFilter : public QObject
{
public:
    RightButtonFilter(QObject *parent, HopTable &table)
        : QObject(parent)
        , m_table(table)
    { }

    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            auto *mouse = static_cast<QMouseEvent *>(event);
            if (mouse->button() == Qt::LeftButton && m_table.widgets.view)
                m_table.widgets.view->setFocus(Qt::MouseFocusReason);
            if (mouse->button() != Qt::RightButton)
                return false;
            const QPoint point = mouse->position().toPoint();
            SendMessage(m_table.widgets.window, WM_RBUTTONDOWN, MK_RBUTTON,
                MAKELPARAM(WORD(std::max(point.x(), 0)), WORD(std::max(point.y(), 0))));
            return true;
        }
        case QEvent::MouseButtonRelease:
            return static_cast<QMouseEvent *>(event)->button() == Qt::RightButton;
        case QEvent::ContextMenu:
            return true;
        default:
            return false;
        }
    }

private:
    HopTable &m_table;
};

// Shift+F10 and the Menu key (which Qt turns into a keyboard context menu event) ask the list's owner
// for the hop menu; the view's own handling would hand the event on to the main window.
class MenuKeyFilter : public QObject
{
public:
    MenuKeyFilter(QObject *parent, HopTable &table)
        : QObject(parent)
        , m_table(table)
    { }

    bool eventFilter(QObject *, QEvent *event) override
    {
        bool menuKey = false;
        if (event->type() == QEvent::ContextMenu)
            menuKey = static_cast<QContextMenuEvent *>(event)->reason() == QContextMenuEvent::Keyboard;
        else if (event->type() == QEvent::KeyPress) {
            const auto *key = static_cast<QKeyEvent *>(event);
            menuKey = key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier;
        }
        if (!menuKey)
            return false;
        if (m_table.menuKeyHandler)
            m_table.menuKeyHandler();
        return true;
    }

private:
    HopTable &m_table;
};

// A row's tool tip is the error its hop last met; rows without one show none.
class RowTipFilter : public QObject
{
public:
    RowTipFilter(QObject *parent, HopTable &table)
        : QObject(parent)
        , m_table(table)
    { }

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() != QEvent::ToolTip || !m_table.widgets.view)
            return false;
        const auto *help = static_cast<QHelpEvent *>(event);
        QTreeView *view = m_table.widgets.view;
        const QModelIndex index = view->indexAt(help->pos());
        const QAbstractItemModel *model = view->model();
        const QString text
            = index.isValid() ? model->headerData(index.row(), Qt::Vertical, errorTextRole).toString() : QString();
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), text, view->viewport(), view->visualRect(index));
        return true;
    }

private:
    HopTable &m_table;
};

void repaintList()
{
    if (QTreeView *view = CurrentHopTable().widgets.view)
        view->viewport()->repaint();
}

} // namespace

HopTable::~HopTable()
{
    if (currentTable == this)
        currentTable = nullptr;
}

HopTable &CurrentHopTable()
{
    return currentTable ? *currentTable : processTable();
}

void SetCurrentHopTable(HopTable *table)
{
    currentTable = table;
}

HopList &Hops()
{
    HopTable &table = CurrentHopTable();
    table.noHops.options = &AppSettings();
    return *table.listedHops;
}

void SetListedHops(HopList *hops)
{
    HopTable &table = CurrentHopTable();
    table.listedHops = hops ? hops : &table.noHops;
}

HWND HopMenuOwner()
{
    return CurrentHopTable().menuOwner;
}
HMENU HopPopupMenu()
{
    return CurrentHopTable().contextMenu;
}

bool CreateHopList(QMainWindow *mainWindow, HWND owner, HMENU popupMenu)
{
    HopTable &table = CurrentHopTable();
    table.menuOwner = owner;
    table.contextMenu = popupMenu;
    if (table.widgets.window) {
        if (IsWindow(table.widgets.window))
            return true;
        // The list went with the main window of an earlier run in this process: this is a new start.
        ResetColumnTable();
        table.widgets = HopTable::Widgets {};
    }

    QTreeView *view = makeView(mainWindow);
    auto *model = new QStandardItemModel(view);
    view->setModel(model);
    setColours(view);
    view->setProperty(TABLE_PROPERTY, QVariant::fromValue(static_cast<void *>(&table)));
    table.widgets.view = view;
    table.widgets.model = model;
    table.widgets.window = CreateWindowFor(view, HopListProc);
    view->viewport()->installEventFilter(new RightButtonFilter(view, table));
    view->installEventFilter(new MenuKeyFilter(view, table));
    view->viewport()->installEventFilter(new RowTipFilter(view, table));

    loadImages();

    for (int kind : COLUMN_ORDER)
        if (const ColumnDef &column = Columns().columns[kind]; column.visible)
            InsertListColumn(column.position, column.title, column.width);

    if (mainWindow)
        mainWindow->setCentralWidget(view);
    else
        view->show();
    return table.widgets.window != nullptr;
}

HWND HopListWindow()
{
    const HWND window = CurrentHopTable().widgets.window;
    return IsWindow(window) ? window : nullptr;
}

QTreeView *HopListView()
{
    return CurrentHopTable().widgets.view;
}

void SetHopListRightButton(void (*onRightButton)(int x, int y))
{
    CurrentHopTable().rightButtonHandler = onRightButton;
}

void SetHopListMenuKey(void (*onMenuKey)())
{
    CurrentHopTable().menuKeyHandler = onMenuKey;
}

// The list never receives a close of its own, so DefWindowProc's destroying on WM_CLOSE never applies.
LRESULT HopListProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_RBUTTONDOWN) {
        const HopTable *table = tableOf(WindowWidget(window));
        if (table && table->rightButtonHandler)
            table->rightButtonHandler(LOWORD(std::uintptr_t(lParam)), HIWORD(std::uintptr_t(lParam)));
        return 0;
    }
    return DefWindowProc(window, message, wParam, lParam);
}

void DestroyHopImages()
{
    HopTable::Widgets &widgets = CurrentHopTable().widgets;
    for (QIcon &image : widgets.images)
        image = QIcon();
    widgets.imagesLoaded = false;
}

int InsertHopRow(int row, const char *text)
{
    QStandardItemModel *model = listModel();
    if (!model || row < 0)
        return -1;
    row = std::min(row, model->rowCount());
    if (!model->insertRow(row))
        return -1;
    model->setHeaderData(row, Qt::Vertical, row, itemDataRole);
    model->setHeaderData(row, Qt::Vertical, HOP_IMAGE_ACTIVE, imageIndexRole);
    for (int column = 0; column < model->columnCount(); ++column)
        cellItem(model, row, column);
    SetCellText(row, 0, text);
    showRowImage(model, row);
    return row;
}

namespace {

// Sets the cell's text; true when it changed.
bool changeCellText(QStandardItemModel *model, int row, int position, const char *text)
{
    // The same text as the copy of the table shows: a host name's controls as their pictures.
    const QString value = QString::fromStdString(ShownName(text));
    QStandardItem *item = cellItem(model, row, position);
    if (item->text() == value)
        return false;
    item->setText(value);
    return true;
}

} // namespace

bool SetCellText(int row, int position, const char *text)
{
    QStandardItemModel *model = listModel();
    if (!isRow(model, row) || position < 0 || position >= model->columnCount())
        return false;
    changeCellText(model, row, position, text);
    return true;
}

bool SetRowImage(int row, int active)
{
    QStandardItemModel *model = listModel();
    if (!isRow(model, row) || !CurrentHopTable().widgets.imagesLoaded)
        return false;
    const int image = active ? HOP_IMAGE_ACTIVE : HOP_IMAGE_IGNORED;
    // Most refreshes leave the image as it is; only a change is worth telling the list about.
    const QVariant current = model->headerData(row, Qt::Vertical, imageIndexRole);
    const bool shown = model->columnCount() == 0 || !cellItem(model, row, 0)->data(Qt::DecorationRole).isNull();
    if (current.isValid() && current.toInt() == image && shown)
        return true;
    model->setHeaderData(row, Qt::Vertical, image, imageIndexRole);
    showRowImage(model, row);
    return true;
}

int RowImage(int row)
{
    QStandardItemModel *model = listModel();
    if (!isRow(model, row))
        return -1;
    const int image = model->headerData(row, Qt::Vertical, imageIndexRole).toInt();
    return image == HOP_IMAGE_ACTIVE && !RowErrorText(row).isEmpty() ? HOP_IMAGE_ERROR : image;
}

bool SetRowError(int row, const char *text)
{
    QStandardItemModel *model = listModel();
    if (!isRow(model, row))
        return false;
    const QString error = QString::fromUtf8(text ? text : "");
    if (model->headerData(row, Qt::Vertical, errorTextRole).toString() == error)
        return true;
    model->setHeaderData(row, Qt::Vertical, error.isEmpty() ? QVariant() : QVariant(error), errorTextRole);
    showRowImage(model, row);
    return true;
}

QString RowErrorText(int row)
{
    QStandardItemModel *model = listModel();
    return isRow(model, row) ? model->headerData(row, Qt::Vertical, errorTextRole).toString() : QString();
}

int RowItemData(int row)
{
    QStandardItemModel *model = listModel();
    return isRow(model, row) ? model->headerData(row, Qt::Vertical, itemDataRole).toInt() : -1;
}

void RefreshHopRow(CPinger *pinger, int row, int firstKind, int endKind)
{
    if (!pinger)
        return;
    SetRowImage(row, !pinger->IsIgnored());
    QStandardItemModel *model = listModel();
    if (!isRow(model, row))
        return;
    // The cells change quietly and the list hears of the row once: a monitoring cycle without pauses
    // refreshes rows thousands of times a second.
    const ColumnTable &table = Columns();
    // A range that runs to the end of the first ten columns takes the spread columns behind them along:
    // they change with every ping as the statistics before them do.
    const int end = endKind >= COLUMN_COUNT ? COLUMN_TABLE_SIZE : endKind;
    int firstChanged = -1;
    int lastChanged = -1;
    {
        const QSignalBlocker quiet(model);
        for (int kind = std::max(firstKind, 0); kind < end; ++kind) {
            const ColumnDef &column = table.columns[kind];
            if (!column.visible || column.position >= model->columnCount())
                continue;
            if (changeCellText(model, row, column.position, HopCellText(row, kind))) {
                firstChanged = firstChanged < 0 ? column.position : firstChanged;
                lastChanged = column.position;
            }
        }
    }
    if (firstChanged >= 0)
        emit model->dataChanged(model->index(row, firstChanged), model->index(row, lastChanged));
}

void RefreshAllRows()
{
    const int count = std::clamp(Hops().count, 0, HOP_LIST_CAPACITY);
    for (int row = 0; row < count; ++row)
        RefreshHopRow(Hops().at(row), row, 0, COLUMN_TABLE_SIZE);
    repaintList();
}

void ClearHopRows()
{
    if (QStandardItemModel *model = listModel())
        model->removeRows(0, model->rowCount());
    repaintList();
}

const char *HopCellText(int row, int kind)
{
    return Hops().CellText(row, kind);
}

bool InsertListColumn(int position, const char *title, int width)
{
    QStandardItemModel *model = listModel();
    if (!model || position < 0 || position > model->columnCount())
        return false;
    if (!model->insertColumn(position))
        return false;
    model->setHeaderData(position, Qt::Horizontal, QString::fromUtf8(title ? title : ""));
    CurrentHopTable().widgets.view->header()->resizeSection(position, std::max(width, 0));
    for (int row = 0; row < model->rowCount(); ++row)
        cellItem(model, row, position);
    if (position == 0) {
        for (int row = 0; row < model->rowCount(); ++row) {
            if (QStandardItem *previousFirst = model->item(row, 1))
                previousFirst->setData(QVariant(), Qt::DecorationRole);
            showRowImage(model, row);
        }
    }
    return true;
}

bool DeleteListColumn(int position)
{
    QStandardItemModel *model = listModel();
    if (!model || position < 0 || position >= model->columnCount())
        return false;
    if (!model->removeColumn(position))
        return false;
    if (position == 0)
        for (int row = 0; row < model->rowCount(); ++row)
            showRowImage(model, row);
    return true;
}

int GetColumnWidth(int position)
{
    QStandardItemModel *model = listModel();
    if (!model || position < 0 || position >= model->columnCount())
        return -1;
    return CurrentHopTable().widgets.view->header()->sectionSize(position);
}

bool SetColumnWidth(int position, int width)
{
    QStandardItemModel *model = listModel();
    if (!model || position < 0 || position >= model->columnCount())
        return false;
    CurrentHopTable().widgets.view->header()->resizeSection(position, int(LOWORD(std::uintptr_t(unsigned(width)))));
    return true;
}
