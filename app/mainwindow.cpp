#include "mainwindow.h"

#include "aboutbox.h"
#include "helpviewer.h"
#include "historypane.h"
#include "probedialog.h"
#include "reportfile.h"
#include "setupdialog.h"

#include "echo/ipstatus.h"
#include "echo/outcome.h"
#include "hoptable/clipboard.h"
#include "hoptable/columns.h"
#include "hoptable/hoplist.h"
#include "hoptable/hopmenu.h"
#include "hoptable/hopowners.h"
#include "hopwarden_version.h"
#include "platform/format.h"
#include "platform/gui/dialog.h"
#include "platform/gui/menu.h"
#include "platform/gui/paintpace.h"
#include "platform/gui/recentlist.h"
#include "platform/gui/widgetwindow.h"
#include "platform/msgbox.h"
#include "platform/showntext.h"
#include "resources/resourcedata.h"
#include "settings/options.h"
#include "trace/session.h"
#include "trace/traceview.h"
#include "whois/whoisdialog.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPainter>
#include <QScreen>
#include <QSizeGrip>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>

namespace {

constexpr int TARGET_BOX_ID = 998;
constexpr int TOOLBAR_ID = 999;
constexpr int STATUS_BAR_ID = 997;
constexpr int TARGET_BOX_LIMIT = 128;
constexpr QSize TOOLBAR_PICTURE_SIZE(24, 22);
// Widths of the status bar's three parts: their right edges are 48, 240 and the window's end, in pixels
// of the 8-point font they were measured in (STATUS_PART_FONT); the bar's own font scales them.
constexpr int STATUS_PART_WIDTHS[2] = { 48, 192 };
constexpr char STATUS_PART_FONT[] = "MS Sans Serif";
constexpr int STATUS_PART_FONT_POINTS = 8;

// The average character width of a font, measured as dialog units are.
int averageCharacterWidth(const QFont &font)
{
    const QFontMetrics metrics(font);
    return (metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1)
        / 2;
}

// A part's width at the font, so that what fits in it at the 8-point font fits at any other.
int statusPartWidth(int part, const QFont &font)
{
    QFont measured(QString::fromLatin1(STATUS_PART_FONT), STATUS_PART_FONT_POINTS);
    measured.setStyleHint(QFont::SansSerif);
    const int reference = std::max(averageCharacterWidth(measured), 1);
    return (STATUS_PART_WIDTHS[part] * averageCharacterWidth(font) + reference / 2) / reference;
}

// The light-grey stock brush behind the window's bars and panes.
constexpr QColor WINDOW_BACKGROUND(192, 192, 192);
// A button face to go with it where the style's own palette has none that is light.
constexpr QColor LIGHT_BUTTON(239, 239, 239);

// The window's background is fixed, so what is drawn on it (the menu bar's, the status bar's and the
// history pane's texts) and the buttons and headers it holds take their colours from the style's own
// light palette, not from the desktop's colour theme: a dark theme's white text on this grey would
// hardly show. Fields (the target edit), selections and tool tips keep the theme's colours, each a
// pair of its own.
QPalette windowPalette(const QPalette &theme, QPalette light)
{
    if (light.color(QPalette::Button).lightness() < 128 || light.color(QPalette::WindowText).lightness() >= 128)
        light = QPalette(LIGHT_BUTTON, WINDOW_BACKGROUND);
    QPalette palette = theme;
    for (const QPalette::ColorGroup group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled })
        for (const QPalette::ColorRole role :
            { QPalette::WindowText, QPalette::Button, QPalette::ButtonText, QPalette::Light, QPalette::Midlight,
                QPalette::Mid, QPalette::Dark, QPalette::Shadow, QPalette::BrightText })
            palette.setBrush(group, role, light.brush(group, role));
    palette.setColor(QPalette::Window, WINDOW_BACKGROUND);
    return palette;
}

// One part of the status bar. Its size never follows its text, so a text that changes with every ping
// costs a repaint of the part, not a new layout of the window.
class StatusPart : public QFrame
{
public:
    StatusPart(QWidget *parent, bool framed)
        : QFrame(parent)
    {
        setFrameStyle(framed ? QFrame::Panel | QFrame::Sunken : QFrame::NoFrame);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }
    const QString &text() const { return m_text; }
    void setText(const QString &text)
    {
        if (text == m_text)
            return;
        m_text = text;
        update();
    }
    QSize sizeHint() const override { return QSize(0, fontMetrics().height() + 2 * frameWidth() + 2); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QFrame::paintEvent(event);
        QPainter painter(this);
        const QRect area = contentsRect().adjusted(2, 0, -2, 0);
        painter.drawText(
            area, Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(m_text, Qt::ElideRight, area.width()));
    }

private:
    QString m_text;
};

struct MainWindowState
{
    HWND window = nullptr;
    QComboBox *targetBox = nullptr;
    QLineEdit *targetEdit = nullptr;
    HWND targetBoxWindow = nullptr;
    HWND targetEditWindow = nullptr;
    QToolBar *toolbar = nullptr;
    QStatusBar *statusBar = nullptr;
    StatusPart *statusParts[3] = {};
    // The single-text mode: one text across the bar, over the three parts.
    StatusPart *statusMessage = nullptr;
    bool singleText = false;
};

struct ToolbarEntry
{
    int picture; // -1 for a separator
    UINT command;
};

const ToolbarEntry toolbarEntries[] = {
    { 0, IDM_START },
    { 1, IDM_STOP },
    { -1, 0 },
    { 2, IDM_COPY },
    { 3, IDM_WHOIS },
    { 4, IDM_SETUP },
    { 5, IDM_HELP },
    { -1, 0 },
    { 6, IDM_EXIT },
    { -1, 0 },
};

struct ToolTip
{
    UINT command;
    const char *text;
};

const ToolTip toolTips[] = {
    { IDM_START, "Start trace" },
    { IDM_STOP, "Stop trace" },
    { IDM_EXIT, "Exit" },
    { IDM_COPY, "Copy trace to clipboard" },
    { IDM_SETUP, "Setup" },
    { IDM_HELP, "Help" },
    { IDM_WHOIS, "WhoIs lookup" },
};

QMainWindow *mainWidget(const MainWindowState &ui)
{
    return qobject_cast<QMainWindow *>(WindowWidget(ui.window));
}

QAction *toolbarAction(const MainWindowState &ui, UINT command)
{
    if (!ui.toolbar)
        return nullptr;
    for (QAction *action : ui.toolbar->actions())
        if (!action->isSeparator() && action->data().toUInt() == command)
            return action;
    return nullptr;
}

// The tool tip is asked for each time it is shown, so an option changed meanwhile shows at once.
class ToolTipFilter : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::ToolTip)
            return false;
        auto *button = qobject_cast<QToolButton *>(watched);
        if (!button || !button->defaultAction())
            return false;
        const auto *help = static_cast<QHelpEvent *>(event);
        QToolTip::showText(
            help->globalPos(), QString::fromUtf8(ToolTipText(button->defaultAction()->data().toUInt())), button);
        return true;
    }
};

// Only -4 or -6 choose a family for the run; without them the menu item decides at each Start.
struct FamilyState
{
    bool forced = false;
    FamilyChoice commandLine = FamilyChoice::IPv4First;
    bool preferIPv6 = false;
};

// The window's procedure, its commands and its view find the window they serve by this property.
constexpr char STATE_PROPERTY[] = "appWindow";

AppWindow *currentWindow = nullptr;

} // namespace

struct AppWindow::State
{
    explicit State(AppWindow &window)
        : owner(window)
    { }
    AppWindow &owner;
    MainWindowState ui;
    std::unique_ptr<TraceView> view;
    // After the view, which it reports to: it goes first.
    std::unique_ptr<TraceSession> session;
    void (*closing)() = nullptr;
    FamilyState family;
    ReportDialogMemory reportDialog;
    HopTable hopTable;
    HistoryPane history;
};

namespace {

AppWindow::State &windowState()
{
    return AppWindow::current().state();
}

AppWindow::State *stateOf(HWND window)
{
    const QObject *widget = WindowWidget(window);
    return widget ? static_cast<AppWindow::State *>(widget->property(STATE_PROPERTY).value<void *>()) : nullptr;
}

// What a window does on its own behalf (its procedure, its view, its toolbar's buttons) it does as the
// current window, so the hop list's and the pane's functions act on its own; the one before comes back after.
class AsCurrent
{
public:
    explicit AsCurrent(AppWindow::State &w)
        : m_previous(&AppWindow::current())
    {
        if (m_previous != &w.owner)
            w.owner.makeCurrent();
    }
    ~AsCurrent()
    {
        if (&AppWindow::current() != m_previous)
            m_previous->makeCurrent();
    }
    AsCurrent(const AsCurrent &) = delete;
    AsCurrent &operator=(const AsCurrent &) = delete;

private:
    AppWindow *m_previous;
};

void ShowInputIdle(MainWindowState &ui, bool idle)
{
    HMENU menu = GetMenu(ui.window);
    if (QAction *action = toolbarAction(ui, IDM_STOP))
        action->setVisible(!idle);
    if (QAction *action = toolbarAction(ui, IDM_START))
        action->setVisible(idle);
    EnableMenuItem(menu, IDM_STOP, MF_BYCOMMAND | (idle ? MF_GRAYED : MF_ENABLED));
    EnableMenuItem(menu, IDM_START, MF_BYCOMMAND | (idle ? MF_ENABLED : MF_GRAYED));
}

// The window shows the one trace session of the program.
class MainWindowView : public TraceView
{
public:
    explicit MainWindowView(AppWindow::State &w)
        : w(w)
        , ui(w.ui)
    { }
    void TargetTaken(const char *target) override
    {
        AddRecentEntry(ui.targetBox, target);
        if (ui.targetBox)
            ui.targetBox->lineEdit()->selectAll();
        EnableWindow(ui.targetBoxWindow, FALSE);
    }
    void ShowInputIdle(bool idle) override
    {
        ::ShowInputIdle(ui, idle);
        // Continue is offered while idle with hops to go on with; a continued trace keeps the target box
        // closed as a started one does.
        const bool canContinue = idle && w.owner.session().CanContinue();
        EnableMenuItem(GetMenu(ui.window), IDM_CONTINUE, MF_BYCOMMAND | (canContinue ? MF_ENABLED : MF_GRAYED));
        EnableWindow(ui.targetBoxWindow, idle ? TRUE : FALSE);
        w.history.history.ShowInputIdle(idle);
    }
    void SetStatusText(int part, const char *text) override
    {
        const AsCurrent scope(w);
        ::SetStatusText(part, "%s", text);
    }
    int ShowMessage(const char *caption, UINT type, const char *text) override
    {
        // The caption may be the target as typed: shown as a name is.
        return MessageBox(ui.window, text, caption ? ShownName(caption).c_str() : nullptr, type);
    }
    // The title holds the target's name, which the window manager would show raw and reordered.
    void SetTitle(const char *title) override { SetWindowText(ui.window, ShownName(title).c_str()); }
    void InsertHopRow(int row) override
    {
        const AsCurrent scope(w);
        ::InsertHopRow(row, DecimalText(row + 1));
        w.history.history.InsertHopRow(row);
    }
    void RefreshHopRow(int row, int firstKind, int endKind) override
    {
        const AsCurrent scope(w);
        CPinger *hop = w.owner.session().Hops().at(row);
        ::RefreshHopRow(hop, row, firstKind, endKind);
        w.history.history.RefreshHopRow(row, hop);
        AskHopOwner(row);
    }
    void ClearHopRows() override
    {
        const AsCurrent scope(w);
        ::ClearHopRows();
        w.history.history.ClearHopRows();
        ClearHopOwners();
    }
    void HopPinged(int row, DWORD status, DWORD microseconds) override
    {
        w.history.history.HopPinged(row, w.owner.session().Hops().at(row), status, microseconds);
        showRowError(row, status);
    }
    bool HostNamesShown() const override { return Columns().columns[COLUMN_HOST_NAME].visible; }
    void TraceStopped() override { SetFocus(ui.targetEditWindow); }

private:
    // While the trace keeps monitoring after errors, a hop's row shows the error its last request met
    // until the hop answers again; a time-out is no answer and leaves it.
    void showRowError(int row, DWORD status)
    {
        const EchoOutcome outcome = ClassifyOutcome(status);
        if (outcome == EchoOutcome::TimedOut)
            return;
        const AsCurrent scope(w);
        if (outcome == EchoOutcome::Answered) {
            SetRowError(row, nullptr);
        } else if (w.owner.session().KeepsMonitoringAfterErrors()) {
            const std::string text = std::string("Last request failed: ") + IpStatusText(int(status));
            SetRowError(row, text.c_str());
        }
    }

    AppWindow::State &w;
    MainWindowState &ui;
};

void StartCommand(AppWindow::State &w)
{
    char target[TARGET_TEXT_LIMIT + 1];
    GetWindowText(w.ui.targetBoxWindow, target, sizeof target);
    const FamilyState &family = w.family;
    const FamilyChoice menuChoice = family.preferIPv6 ? FamilyChoice::IPv6First : FamilyChoice::IPv4First;
    w.owner.session().SetFamilyChoice(family.forced ? family.commandLine : menuChoice);
    w.owner.session().StartTrace(target);
}

// Command 40022: the target box's text becomes the trace's target text and the domain, then as 40019.
void WhoisCommand(AppWindow::State &w)
{
    char text[WHOIS_DOMAIN_TEXT_LIMIT + 1];
    GetWindowText(w.ui.targetBoxWindow, text, sizeof text);
    w.owner.session().SetTargetText(text);
    SetWhoisDomain(text);
    OnHopWhoisCommand(w.ui.window);
}

void OnCommand(AppWindow::State &w, UINT command)
{
    const MainWindowState &ui = w.ui;
    TraceSession &session = w.owner.session();
    switch (command) {
    case IDM_START:
        StartCommand(w);
        break;
    case IDM_STOP:
        session.StopTrace();
        break;
    case IDM_ABOUT:
        ShowAboutBox(ui.window);
        break;
    case IDM_EXIT:
        DestroyWindow(ui.window);
        break;
    case IDM_COPY:
        if (Hops().count > 0)
            CopyTraceToClipboard(WindowSession().TraceProbe());
        break;
    case IDM_SETUP:
        ShowSetupDialog(ui.window);
        break;
    case IDM_HELP:
        ShowHelpContents(ui.window);
        break;
    case IDM_HOP_WHOIS:
        OnHopWhoisCommand(ui.window);
        break;
    case IDM_HOP_WHOIS_AS:
        OnHopWhoisAsCommand(ui.window);
        break;
    case IDM_TOGGLE_HOP:
        ToggleHopIgnored();
        break;
    case IDM_WHOIS:
        WhoisCommand(w);
        break;
    case IDM_HISTORY_PANE:
        ToggleHistoryPane();
        break;
    case IDM_SAVE_HISTORY:
        SaveHistoryCommand(ui.window);
        break;
    case IDM_KEEP_MONITORING:
        SetKeepMonitoring(!session.KeepsMonitoringAfterErrors());
        break;
    case IDM_CONTINUE:
        session.ContinueTrace();
        break;
    case IDM_SAVE_REPORT:
        SaveReportCommand(ui.window, session, w.reportDialog);
        break;
    case IDM_STDEV_COLUMN:
        ToggleColumn(COLUMN_STDEV);
        break;
    case IDM_JITTER_COLUMN:
        ToggleColumn(COLUMN_JITTER);
        break;
    case IDM_ASN_COLUMN:
        ToggleColumn(COLUMN_ASN);
        break;
    case IDM_RTT_TENTHS:
        ShowRttTenths(!RttTenthsShown());
        break;
    case IDM_PREFER_IPV6:
        SetPreferIPv6(!w.family.preferIPv6);
        break;
    case IDM_PROBE:
        ShowProbeDialog(ui.window);
        break;
    case IDM_HOSTNAME_LIST:
        // A disabled box (during a trace) takes no input: its list would open and never close.
        if (ui.targetBox && ui.targetBox->isEnabled()) {
            ui.targetEdit->setFocus();
            ui.targetBox->showPopup();
        }
        break;
    default:
        if (command >= IDM_FIRST_COLUMN && command <= IDM_LAST_COLUMN)
            ToggleColumn(int(command - IDM_FIRST_COLUMN));
        break;
    }
}

} // namespace

const char *ToolTipText(UINT command)
{
    if (command == IDM_COPY && (AppSettings().CopyHTML & 1))
        return "Copy trace to clipboard (HTML format)";
    for (const ToolTip &tip : toolTips)
        if (tip.command == command)
            return tip.text;
    return "Dunno";
}

AppWindow::AppWindow()
    : m_state(std::make_unique<State>(*this))
{
    m_state->view = std::make_unique<MainWindowView>(*m_state);
    m_state->history.table = &m_state->hopTable;
    makeCurrent();
}

AppWindow::~AppWindow()
{
    m_state->session.reset();
    if (currentWindow == this) {
        currentWindow = nullptr;
        SetCurrentHopTable(nullptr);
        SetCurrentHistoryPane(nullptr);
    }
}

AppWindow &AppWindow::instance()
{
    static AppWindow window;
    return window;
}

AppWindow &AppWindow::current()
{
    return currentWindow ? *currentWindow : instance();
}

void AppWindow::makeCurrent()
{
    currentWindow = this;
    SetCurrentHopTable(&m_state->hopTable);
    SetCurrentHistoryPane(&m_state->history);
}

TraceSession &AppWindow::session()
{
    if (!m_state->session)
        m_state->session = std::make_unique<TraceSession>(*m_state->view, AppSettings());
    return *m_state->session;
}

void AppWindow::endSession()
{
    m_state->session.reset();
}

HopTable &AppWindow::hopTable()
{
    return m_state->hopTable;
}

HistoryPane &AppWindow::historyPane()
{
    return m_state->history;
}

namespace {

// The program's window is there before anything asks for its hop list or its history: they are its own.
[[maybe_unused]] AppWindow &programWindow = AppWindow::instance();

} // namespace

bool CreateMainWindow()
{
    AppWindow::State &w = windowState();
    MainWindowState &ui = w.ui;
    auto *window = new QMainWindow;
    window->setProperty(STATE_PROPERTY, QVariant::fromValue(static_cast<void *>(&w)));
    window->setWindowTitle(QString::fromUtf8(APP_TITLE));
    window->setObjectName(QString::fromUtf8(APP_TITLE));
    window->setWindowIcon(QIcon(QStringLiteral(":/icon/hopwarden.svg")));
    window->setPalette(windowPalette(window->palette(), window->style()->standardPalette()));
    window->setAutoFillBackground(true);
    // Centred for a 700 x 340 window; a screen smaller than that gives a negative edge.
    const QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect();
    window->setGeometry((screen.width() - 700) / 2, (screen.height() - 340) / 2, 700, 340);
    PacePainting(window);
    ui = MainWindowState {};
    ui.window = CreateWindowFor(window, MainWndProc);
    SetMenu(ui.window, LoadMenu(MenuResource(IDR_MAIN_MENU)));
    CreateHistoryPane(window, ui.window);
    return ui.window != nullptr;
}

bool CreateTargetBox()
{
    MainWindowState &ui = windowState().ui;
    QMainWindow *window = mainWidget(ui);
    if (!window)
        return false;
    ui.targetBox = new QComboBox(window);
    ui.targetBox->setObjectName(QString::number(TARGET_BOX_ID));
    ui.targetBox->setEditable(true);
    ui.targetBox->setInsertPolicy(QComboBox::NoInsert);
    ui.targetBox->setMaxVisibleItems(16);
    ui.targetBox->setGeometry(220, 4, 300, ui.targetBox->sizeHint().height());
    ui.targetEdit = ui.targetBox->lineEdit();
    ui.targetEdit->setMaxLength(TARGET_BOX_LIMIT);

    ui.targetBoxWindow = CreateWindowFor(ui.targetBox, DefWindowProc);
    ui.targetEditWindow = CreateWindowFor(ui.targetEdit, DefWindowProc);
    LoadRecentList(ui.targetBox, "IPs", SETTINGS_FILE);
    ui.targetEdit->setFocus();
    return true;
}

bool CreateToolbar()
{
    AppWindow::State &w = windowState();
    MainWindowState &ui = w.ui;
    QMainWindow *window = mainWidget(ui);
    if (!window)
        return false;
    ui.toolbar = new QToolBar(window);
    ui.toolbar->setObjectName(QString::number(TOOLBAR_ID));
    ui.toolbar->setMovable(false);
    ui.toolbar->setFloatable(false);
    ui.toolbar->setIconSize(TOOLBAR_PICTURE_SIZE);
    ui.toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    ui.toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    auto *tipFilter = new ToolTipFilter;
    tipFilter->setParent(ui.toolbar);
    for (const ToolbarEntry &entry : toolbarEntries) {
        if (entry.picture < 0) {
            ui.toolbar->addSeparator();
            continue;
        }
        QAction *action
            = ui.toolbar->addAction(QIcon(QStringLiteral(":/toolbar/%1.svg").arg(entry.picture)), QString());
        action->setData(entry.command);
        const UINT command = entry.command;
        QObject::connect(action, &QAction::triggered, action, [&w, command] {
            const AsCurrent scope(w);
            SendMessage(w.ui.window, WM_COMMAND, command, 0);
        });
        if (QWidget *button = ui.toolbar->widgetForAction(action))
            button->installEventFilter(tipFilter);
    }
    window->addToolBar(Qt::TopToolBarArea, ui.toolbar);

    toolbarAction(ui, IDM_STOP)->setVisible(false);
    EnableMenuItem(GetMenu(ui.window), IDM_STOP, MF_BYCOMMAND | MF_GRAYED);
    EnableMenuItem(GetMenu(ui.window), IDM_START, MF_BYCOMMAND | MF_ENABLED);

    // The target box sits in the toolbar right of the buttons, at the place it was created at.
    if (ui.targetBox) {
        ui.targetBox->setParent(ui.toolbar);
        ui.targetBox->move(220, 4);
        ui.targetBox->show();
        ui.toolbar->setMinimumHeight(ui.targetBox->height() + 8);
    }
    return true;
}

// The parts sit at fixed places whatever the bar's own layout does: right edges 48, 240 (at the 8-point
// font) and the end.
// They are not in that layout, so QStatusBar never hides, shows or moves them on its own.
class StatusPartsPlacement : public QObject
{
public:
    StatusPartsPlacement(QObject *parent, MainWindowState &ui)
        : QObject(parent)
        , ui(ui)
    { }

    void place()
    {
        if (!ui.statusBar)
            return;
        const int height = ui.statusBar->height();
        int left = 0;
        for (int part = 0; part < 3; ++part) {
            const int width = part < 2 ? statusPartWidth(part, ui.statusParts[part]->font())
                                       : std::max(ui.statusBar->width() - left, 0);
            ui.statusParts[part]->setGeometry(left, 0, width, height);
            left += width;
        }
        ui.statusMessage->setGeometry(0, 0, ui.statusBar->width(), height);
        // The size grip stays above the last part's corner.
        if (QWidget *grip = ui.statusBar->findChild<QSizeGrip *>())
            grip->raise();
    }

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show || event->type() == QEvent::FontChange)
            place();
        return false;
    }

private:
    MainWindowState &ui;
};

// Menu items have no status tips here; the empty tip a menu sends on every hover would otherwise wipe
// the status bar's single text.
class StatusTipFilter : public QObject
{
public:
    using QObject::QObject;

    bool eventFilter(QObject *, QEvent *event) override { return event->type() == QEvent::StatusTip; }
};

bool CreateStatusBar()
{
    MainWindowState &ui = windowState().ui;
    QMainWindow *window = mainWidget(ui);
    if (!window)
        return false;
    ui.statusBar = new QStatusBar(window);
    ui.statusBar->setObjectName(QString::number(STATUS_BAR_ID));
    ui.statusBar->setSizeGripEnabled(true);
    for (int part = 0; part < 3; ++part) {
        ui.statusParts[part] = new StatusPart(ui.statusBar, true);
        ui.statusParts[part]->setObjectName(QStringLiteral("part%1").arg(part));
    }
    ui.statusMessage = new StatusPart(ui.statusBar, false);
    ui.statusMessage->setObjectName(QStringLiteral("message"));
    ui.statusMessage->hide();
    ui.statusBar->setMinimumHeight(ui.statusParts[0]->sizeHint().height());
    auto *placement = new StatusPartsPlacement(ui.statusBar, ui);
    ui.statusBar->installEventFilter(placement);
    window->installEventFilter(new StatusTipFilter(window));
    window->setStatusBar(ui.statusBar);
    placement->place();
    SetStatusText(255, "Ready");
    return true;
}

HWND MainWindow()
{
    return windowState().ui.window;
}
HWND TargetBoxWindow()
{
    return windowState().ui.targetBoxWindow;
}
HWND TargetEditWindow()
{
    return windowState().ui.targetEditWindow;
}
QComboBox *TargetBox()
{
    return windowState().ui.targetBox;
}

void ShowToolbarButton(UINT command, bool visible)
{
    if (QAction *action = toolbarAction(windowState().ui, command))
        action->setVisible(visible);
}

void OrderTabStops()
{
    std::vector<QWidget *> stops = { windowState().ui.targetBox, static_cast<QWidget *>(HopListView()) };
    for (QWidget *button : HistorySpanButtons())
        stops.push_back(button);
    stops.erase(std::remove(stops.begin(), stops.end(), nullptr), stops.end());
    for (std::size_t stop = 1; stop < stops.size(); ++stop)
        QWidget::setTabOrder(stops[stop - 1], stops[stop]);
}

void SetStatusText(int part, const char *format, ...)
{
    MainWindowState &ui = windowState().ui;
    if (!ui.statusBar)
        return;
    char text[MESSAGE_TEXT_LIMIT + 1];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // The single text covers the parts; any part's text brings them back with the texts they held.
    const bool singleText = part == 255;
    if (ui.singleText != singleText) {
        ui.singleText = singleText;
        for (StatusPart *label : ui.statusParts)
            label->setVisible(!singleText);
        ui.statusMessage->setVisible(singleText);
    }
    if (singleText)
        ui.statusMessage->setText(QString::fromUtf8(text));
    else if (part >= 0 && part < 3)
        ui.statusParts[part]->setText(QString::fromUtf8(text));
}

QString StatusText(int part)
{
    const MainWindowState &ui = windowState().ui;
    if (!ui.statusBar)
        return {};
    if (part == 255)
        return ui.singleText ? ui.statusMessage->text() : QString();
    return part >= 0 && part < 3 ? ui.statusParts[part]->text() : QString();
}

TraceSession &WindowSession()
{
    return AppWindow::current().session();
}

void SetCommandLineFamily(FamilyChoice choice)
{
    FamilyState &family = windowState().family;
    family.forced = true;
    family.commandLine = choice;
}

bool PreferIPv6()
{
    return windowState().family.preferIPv6;
}

void SetPreferIPv6(bool on)
{
    windowState().family.preferIPv6 = on;
    CheckMenuItem(GetMenu(MainWindow()), IDM_PREFER_IPV6, MF_BYCOMMAND | (on ? MF_CHECKED : MF_UNCHECKED));
}

void EndWindowSession()
{
    AppWindow::current().endSession();
}

ReportDialogMemory &WindowReportDialog()
{
    return windowState().reportDialog;
}

void SetKeepMonitoring(bool on)
{
    WindowSession().SetKeepMonitoringAfterErrors(on);
    CheckMenuItem(GetMenu(MainWindow()), IDM_KEEP_MONITORING, MF_BYCOMMAND | (on ? MF_CHECKED : MF_UNCHECKED));
}

UINT ColumnCommand(int kind)
{
    switch (kind) {
    case COLUMN_STDEV:
        return IDM_STDEV_COLUMN;
    case COLUMN_JITTER:
        return IDM_JITTER_COLUMN;
    case COLUMN_ASN:
        return IDM_ASN_COLUMN;
    default:
        return IDM_FIRST_COLUMN + UINT(kind);
    }
}

void ToggleColumn(int kind)
{
    if (kind < 0 || kind >= COLUMN_TABLE_SIZE)
        return;
    if (Columns().columns[kind].visible)
        HideColumn(kind);
    else
        ShowColumn(kind);
    const UINT mark = Columns().columns[kind].visible ? MF_CHECKED : MF_UNCHECKED;
    CheckMenuItem(GetMenu(MainWindow()), ColumnCommand(kind), MF_BYCOMMAND | mark);
    if (kind == COLUMN_ASN)
        ShowHopOwners(Columns().columns[kind].visible);
}

bool RttTenthsShown()
{
    return WindowSession().Hops().rttTenths;
}

void ShowRttTenths(bool shown)
{
    WindowSession().Hops().rttTenths = shown;
    RefreshAllRows();
    CheckMenuItem(GetMenu(MainWindow()), IDM_RTT_TENTHS, MF_BYCOMMAND | (shown ? MF_CHECKED : MF_UNCHECKED));
}

void SetMainWindowClosing(void (*closing)())
{
    windowState().closing = closing;
}

LRESULT MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    AppWindow::State *w = stateOf(window);
    if (!w)
        return DefWindowProc(window, message, wParam, lParam);
    const AsCurrent scope(*w);
    switch (message) {
    case WM_COMMAND:
        OnCommand(*w, LOWORD(wParam));
        return 0;
    case WM_SIZE:
        // The window's own layout keeps the toolbar at the top, the status bar at the bottom and the
        // hop list between them, all as wide as the window.
        return 0;
    case WM_DESTROY:
        if (w->closing)
            w->closing();
        w->ui = MainWindowState {};
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProc(window, message, wParam, lParam);
    }
}
