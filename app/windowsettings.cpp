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
#include <QTimer>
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

// A stored rectangle in wide integers: the file may hold any 32-bit values, and x + width of two of them
// does not fit in an int.
struct StoredRect
{
    long long x, y, width, height;
};

// The screen the rectangle overlaps, or null; computed without overflow for any stored values.
const QScreen *screenOverlapping(const StoredRect &rect)
{
    for (const QScreen *screen : QGuiApplication::screens()) {
        const QRect area = screen->geometry();
        if (rect.x < area.x() + area.width() && area.x() < rect.x + rect.width && rect.y < area.y() + area.height()
            && area.y() < rect.y + rect.height)
            return screen;
    }
    return nullptr;
}

// The window as stored, or centred when that would leave it where nobody can see it (a screen that is
// gone, no size); never larger than the screen it is on.
QRect placementFor(StoredRect stored, const QRect &centred)
{
    if (stored.width <= 0 || stored.height <= 0)
        return centred;
    if (const QScreen *primary = QGuiApplication::primaryScreen()) {
        stored.width = std::min<long long>(stored.width, primary->geometry().width());
        stored.height = std::min<long long>(stored.height, primary->geometry().height());
    }
    const QScreen *screen = screenOverlapping(stored);
    if (!screen)
        return centred;
    const QRect area = screen->geometry();
    stored.width = std::min<long long>(stored.width, area.width());
    stored.height = std::min<long long>(stored.height, area.height());
    return QRect(int(stored.x), int(stored.y), int(stored.width), int(stored.height));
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

// A window manager frames the window some time after it is shown; until then the frame measures
// nothing, and no event tells when it arrives. The outer rectangle is placed once more as soon as the
// frame is known, so the frame, not the window inside it, lands where it was. Without a window manager
// the frame never comes and the look ends after a second.
class FramedPlacement : public QObject
{
public:
    FramedPlacement(QWidget *window, const QRect &outer)
        : QObject(window)
        , m_window(window)
        , m_outer(outer)
    {
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, &FramedPlacement::look);
        m_timer.start();
    }

private:
    void look()
    {
        const QMargins margins = frameMargins(m_window);
        if (margins.isNull() && ++m_looks < 100)
            return;
        m_timer.stop();
        if (!margins.isNull()) {
            placedFrameMargins = margins;
            m_window->setGeometry(m_outer.marginsRemoved(margins));
        }
        deleteLater();
    }

    QWidget *m_window;
    QRect m_outer;
    QTimer m_timer;
    int m_looks = 0;
};

// Outer rectangle: the window's frame included.
void placeWindow(QWidget *window, const QRect &outer)
{
    placedFrameMargins = frameMargins(window);
    window->setGeometry(outer.marginsRemoved(placedFrameMargins));
    if (placedFrameMargins.isNull())
        new FramedPlacement(window, outer);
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
    ProfileBatch reading(SETTINGS_FILE);
    LoadOptions();
    SetPreferIPv6(ReadPreferIPv6());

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
    const QRect outer
        = placementFor({ ReadWindowSetting("Xpos", centred.x()), ReadWindowSetting("Ypos", centred.y()),
                           ReadWindowSetting("Width", centred.width()), ReadWindowSetting("Height", centred.height()) },
            centred);
    if (QWidget *window = WindowWidget(MainWindow()))
        placeWindow(window, outer);
    // The pane's height when it was shown at exit; hidden, the default, is no key at all.
    if (const int height = ReadWindowSetting(HISTORY_PANE_KEY, 0); height > 0)
        ShowHistoryPane(true, height);

    ValidateSettings();
}

bool SaveSettings(std::string *error)
{
    // Every key below lands in one replacement of the file, or in none.
    ProfileBatch batch(SETTINGS_FILE);
    SaveOptions();
    WritePreferIPv6(PreferIPv6());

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
    return batch.commit(error);
}
