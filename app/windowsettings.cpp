#include "windowsettings.h"

#include "historypane.h"
#include "mainwindow.h"

#include "hoptable/columns.h"
#include "hoptable/hoplist.h"
#include "platform/gui/menu.h"
#include "platform/gui/recentlist.h"
#include "platform/gui/widgetwindow.h"
#include "platform/profile.h"
#include "settings/options.h"
#include "settings/settingsfile.h"
#include "trace/session.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

QRect centredPlacement()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QSize size = screen ? screen->geometry().size() : QSize(700, 340);
    return QRect((size.width() - 700) / 2, (size.height() - 340) / 2, 700, 340);
}

bool onSomeScreen(const QRect &rect)
{
    for (const QScreen *screen : QGuiApplication::screens())
        if (screen->geometry().intersects(rect))
            return true;
    return false;
}

QMargins frameMargins(const QWidget *window)
{
    const QRect frame = window->frameGeometry();
    const QRect client = window->geometry();
    return QMargins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                    frame.bottom() - client.bottom());
}

// The frame of the window in its normal state, measured when it was placed: a full-screen window has
// none to measure, and its normal rectangle still needs it.
QMargins placedFrameMargins;

// Outer rectangle: the window's frame included.
void placeWindow(QWidget *window, const QRect &outer)
{
    placedFrameMargins = frameMargins(window);
    window->move(outer.topLeft());
    window->resize(outer.marginsRemoved(placedFrameMargins).size());
    window->raise();
    window->show();
}

// The rectangle the window has when neither minimized nor maximized, frame included.
QRect normalOuterRect(const QWidget *window)
{
    if (!(window->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)))
        return window->frameGeometry();
    const QMargins margins = frameMargins(window);
    return window->normalGeometry().marginsAdded(margins.isNull() ? placedFrameMargins : margins);
}

} // namespace

void LoadSettings()
{
    LoadOptions();

    ColumnTable &table = Columns();
    for (int index = 0; index < COLUMN_COUNT; ++index) {
        ColumnDef &column = table.columns[index];
        const int value = ReadColumnSetting(index, column.width);
        CheckMenuItem(GetMenu(MainWindow()), IDM_FIRST_COLUMN + UINT(index),
                      MF_BYCOMMAND | (value > 0 ? MF_CHECKED : MF_UNCHECKED));
        column.width = value < 0 ? -value : value;
        SetColumnWidth(column.position, column.width);
        if (value <= 0 && column.visible)
            HideColumn(index);
    }

    const QRect centred = centredPlacement();
    QRect outer(ReadWindowSetting("Xpos", centred.x()), ReadWindowSetting("Ypos", centred.y()),
                ReadWindowSetting("Width", centred.width()), ReadWindowSetting("Height", centred.height()));
    // A rectangle saved on a screen that is gone, or with no size, would leave the window where nobody
    // can see it.
    if (outer.width() <= 0 || outer.height() <= 0 || !onSomeScreen(outer))
        outer = centred;
    if (QWidget *window = WindowWidget(MainWindow()))
        placeWindow(window, outer);
    // The pane's height when it was shown at exit; hidden, the default, is no key at all.
    if (const int height = ReadWindowSetting(HISTORY_PANE_KEY, 0); height > 0)
        ShowHistoryPane(true, height);

    ValidateSettings();
}

void SaveSettings()
{
    SaveOptions();

    const ColumnTable &table = Columns();
    int displayed = 0;
    for (int index = 0; index < COLUMN_COUNT; ++index) {
        const ColumnDef &column = table.columns[index];
        if (column.visible)
            WriteColumnSetting(index, GetColumnWidth(displayed++));
        else
            WriteColumnSetting(index, -column.width);
    }

    if (const QWidget *window = WindowWidget(MainWindow())) {
        const QRect outer = normalOuterRect(window);
        WriteWindowSetting("Xpos", outer.x());
        WriteWindowSetting("Ypos", outer.y());
        WriteWindowSetting("Width", outer.width());
        WriteWindowSetting("Height", outer.height());
    }
    if (HistoryPaneShown())
        WriteWindowSetting(HISTORY_PANE_KEY, std::max(HistoryPaneHeight(), 1));
    else if (ReadWindowSetting(HISTORY_PANE_KEY, 1) == ReadWindowSetting(HISTORY_PANE_KEY, 2)) // the key is there
        WritePrivateProfileStringA("Window", HISTORY_PANE_KEY, nullptr, SETTINGS_FILE);

    SaveRecentList(TargetBox(), "IPs", WindowSession().TargetText(), SETTINGS_FILE);
}
