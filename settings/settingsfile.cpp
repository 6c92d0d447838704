#include "settingsfile.h"

#include "app/mainwindow.h"
#include "app/shell.h"
#include "hoptable/columns.h"
#include "hoptable/hoplist.h"
#include "options.h"
#include "platform/menu.h"
#include "platform/profile.h"
#include "platform/window.h"
#include "recentlist.h"
#include "trace/trace.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace {

struct OptionKey {
    const char *key;
    int Settings::*field;
    int defaultValue;
    bool flag; // only the lowest bit counts
};

const OptionKey optionKeys[] = {
    {"PingTimeout", &Settings::PingTimeout, DEFAULT_PING_TIMEOUT, false},
    {"TraceDelay", &Settings::TraceDelay, DEFAULT_TRACE_DELAY, false},
    {"PingDelay", &Settings::PingDelay, DEFAULT_PING_DELAY, false},
    {"TraceTTL", &Settings::TraceTTL, DEFAULT_TRACE_TTL, false},
    {"MaxHops", &Settings::MaxHops, DEFAULT_MAX_HOPS, false},
    {"Retries", &Settings::Retries, DEFAULT_RETRIES, false},
    {"IgnoreFirst", &Settings::IgnoreFirst, DEFAULT_IGNORE_FIRST, true},
    {"CopyHTML", &Settings::CopyHTML, DEFAULT_COPY_HTML, true},
};

void columnKey(char *key, size_t size, int index) { std::snprintf(key, size, "Column%d", index); }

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

void writeInt(const char *section, const char *key, int value)
{
    WritePrivateProfileStringA(section, key, DecimalText(value), SETTINGS_FILE);
}

} // namespace

void LoadSettings()
{
    Settings &options = AppSettings();
    for (const OptionKey &option : optionKeys) {
        const int value = int(GetPrivateProfileIntA("Setup", option.key, option.defaultValue, SETTINGS_FILE));
        options.*option.field = option.flag ? (value & 1) : value;
    }

    ColumnTable &table = Columns();
    for (int index = 0; index < COLUMN_COUNT; ++index) {
        ColumnDef &column = table.columns[index];
        char key[16];
        columnKey(key, sizeof key, index);
        const int value = int(GetPrivateProfileIntA("Columns", key, column.width, SETTINGS_FILE));
        CheckMenuItem(GetMenu(MainWindow()), IDM_FIRST_COLUMN + UINT(index),
                      MF_BYCOMMAND | (value > 0 ? MF_CHECKED : MF_UNCHECKED));
        column.width = value < 0 ? -value : value;
        SetColumnWidth(column.position, column.width);
        if (value <= 0 && column.visible)
            HideColumn(index);
    }

    const QRect centred = centredPlacement();
    QRect outer(int(GetPrivateProfileIntA("Window", "Xpos", centred.x(), SETTINGS_FILE)),
                int(GetPrivateProfileIntA("Window", "Ypos", centred.y(), SETTINGS_FILE)),
                int(GetPrivateProfileIntA("Window", "Width", centred.width(), SETTINGS_FILE)),
                int(GetPrivateProfileIntA("Window", "Height", centred.height(), SETTINGS_FILE)));
    // A rectangle saved on a screen that is gone, or with no size, would leave the window where nobody
    // can see it.
    if (outer.width() <= 0 || outer.height() <= 0 || !onSomeScreen(outer))
        outer = centred;
    if (QWidget *window = WindowWidget(MainWindow()))
        placeWindow(window, outer);

    ValidateSettings();
}

void SaveSettings()
{
    const Settings &options = AppSettings();
    for (const OptionKey &option : optionKeys)
        writeInt("Setup", option.key, options.*option.field);

    const ColumnTable &table = Columns();
    int displayed = 0;
    for (int index = 0; index < COLUMN_COUNT; ++index) {
        const ColumnDef &column = table.columns[index];
        char key[16];
        columnKey(key, sizeof key, index);
        if (column.visible)
            writeInt("Columns", key, GetColumnWidth(displayed++));
        else
            writeInt("Columns", key, -column.width);
    }

    if (const QWidget *window = WindowWidget(MainWindow())) {
        const QRect outer = normalOuterRect(window);
        writeInt("Window", "Xpos", outer.x());
        writeInt("Window", "Ypos", outer.y());
        writeInt("Window", "Width", outer.width());
        writeInt("Window", "Height", outer.height());
    }

    SaveRecentList(TargetBox(), "IPs", TargetText());
}
