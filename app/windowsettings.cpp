#include "windowsettings.h"

#include "historypane.h"
#include "mainwindow.h"
#include "reportfile.h"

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

// Key of [Setup]: 1 while Options > Keep monitoring after errors is on; no key while it is off.
constexpr char KEEP_MONITORING_KEY[] = "KeepMonitoring";

bool hasSetupKey(const char *key)
{
    return GetPrivateProfileIntA("Setup", key, 1, SETTINGS_FILE)
        == GetPrivateProfileIntA("Setup", key, 2, SETTINGS_FILE);
}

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

// The screen the rectangle overlaps most, or null; computed without overflow for any stored values.
const QScreen *screenOverlapping(const StoredRect &rect)
{
    const QScreen *most = nullptr;
    long long mostArea = 0;
    for (const QScreen *screen : QGuiApplication::screens()) {
        const QRect area = screen->geometry();
        const long long width
            = std::min<long long>(rect.x + rect.width, area.x() + area.width()) - std::max<long long>(rect.x, area.x());
        const long long height = std::min<long long>(rect.y + rect.height, area.y() + area.height())
            - std::max<long long>(rect.y, area.y());
        if (width > 0 && height > 0 && width * height > mostArea) {
            most = screen;
            mostArea = width * height;
        }
    }
    return most;
}

// The whole rectangle on the screen's free area (its panels left out): no larger than that area, then
// moved inside it. A rectangle that fits already stays exactly as it is. A placement stored at one scale
// and read at a larger one would otherwise reach past the screen.
QRect fittedOnto(const QScreen *screen, QRect outer)
{
    if (!screen)
        return outer;
    const QRect area = screen->availableGeometry();
    outer.setSize(outer.size().boundedTo(area.size()));
    outer.moveLeft(std::clamp(outer.left(), area.left(), area.left() + area.width() - outer.width()));
    outer.moveTop(std::clamp(outer.top(), area.top(), area.top() + area.height() - outer.height()));
    return outer;
}

// The window as stored, or centred when that would leave it where nobody can see it (a screen that is
// gone, no size); either way whole on the screen it lands on.
QRect placementFor(StoredRect stored, const QRect &centred)
{
    const QRect centredOnScreen = fittedOnto(QGuiApplication::primaryScreen(), centred);
    if (stored.width <= 0 || stored.height <= 0)
        return centredOnScreen;
    if (const QScreen *primary = QGuiApplication::primaryScreen()) {
        stored.width = std::min<long long>(stored.width, primary->geometry().width());
        stored.height = std::min<long long>(stored.height, primary->geometry().height());
    }
    const QScreen *screen = screenOverlapping(stored);
    if (!screen)
        return centredOnScreen;
    const QRect area = screen->geometry();
    stored.width = std::min<long long>(stored.width, area.width());
    stored.height = std::min<long long>(stored.height, area.height());
    return fittedOnto(screen, QRect(int(stored.x), int(stored.y), int(stored.width), int(stored.height)));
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
    SetKeepMonitoring(GetPrivateProfileIntA("Setup", KEEP_MONITORING_KEY, 0, SETTINGS_FILE) & 1);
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
    // The columns hidden by default come after the ten; they are not in the list until shown.
    for (int index = COLUMN_COUNT; index < COLUMN_TABLE_SIZE; ++index) {
        const int value = ReadColumnSetting(index, DefaultColumnSetting(index));
        table.columns[index].width = value < 0 ? -value : value;
        if (value > 0 && !table.columns[index].visible)
            ToggleColumn(index);
    }
    if (ReadWindowSetting(RTT_TENTHS_KEY, 0) & 1)
        ShowRttTenths(true);
    LoadReportDialogSettings();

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
    if (WindowSession().KeepsMonitoringAfterErrors())
        WritePrivateProfileStringA("Setup", KEEP_MONITORING_KEY, "1", SETTINGS_FILE);
    else if (hasSetupKey(KEEP_MONITORING_KEY))
        WritePrivateProfileStringA("Setup", KEEP_MONITORING_KEY, nullptr, SETTINGS_FILE);
    WritePreferIPv6(PreferIPv6());

    const ColumnTable &table = Columns();
    for (int index = 0; index < COLUMN_COUNT; ++index) {
        const ColumnDef &column = table.columns[index];
        if (column.visible)
            WriteColumnSetting(index, GetColumnWidth(column.position));
        else
            WriteColumnSetting(index, -column.width);
    }
    for (int index = COLUMN_COUNT; index < COLUMN_TABLE_SIZE; ++index) {
        const ColumnDef &column = table.columns[index];
        WriteColumnSettingUnlessDefault(index, column.visible ? GetColumnWidth(column.position) : -column.width);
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

    if (RttTenthsShown())
        WriteWindowSetting(RTT_TENTHS_KEY, 1);
    else
        RemoveWindowSetting(RTT_TENTHS_KEY);
    SaveReportDialogSettings();

    SaveRecentList(TargetBox(), "IPs", WindowSession().TargetText(), SETTINGS_FILE);
    return batch.commit(error);
}
