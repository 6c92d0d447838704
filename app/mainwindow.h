// The main window: the program's only top-level window, and its procedure.
#pragma once

#include "platform/wintypes.h"
#include "resources/resourcedata.h"
#include "trace/traceoptions.h"

#include <memory>

class HistoryPane;
class HopTable;
class QComboBox;
class QString;
class TraceSession;
struct ReportDialogMemory;

// The main window with what it owns: its trace session, its hop list and its history pane. The functions
// below are the program's entry points; they act on the current window, which is the program's one
// (instance()) unless another was made current.
class AppWindow
{
public:
    AppWindow();
    AppWindow(const AppWindow &) = delete;
    AppWindow &operator=(const AppWindow &) = delete;
    ~AppWindow();

    static AppWindow &instance();
    static AppWindow &current();
    // This window, its hop list and its history pane become the ones the entry points act on.
    void makeCurrent();

    // The session is made at its first use; endSession lets it go.
    TraceSession &session();
    void endSession();
    HopTable &hopTable();
    HistoryPane &historyPane();

    struct State;
    State &state() { return *m_state; }

private:
    std::unique_ptr<State> m_state;
};

bool CreateMainWindow();
bool CreateTargetBox();
bool CreateToolbar();
bool CreateStatusBar();
LRESULT MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// What runs when the main window is destroyed, before the quit message is posted (the program's
// shutdown); none until it is set.
void SetMainWindowClosing(void (*closing)());

HWND MainWindow();
HWND TargetBoxWindow();
HWND TargetEditWindow();
QComboBox *TargetBox();
void ShowToolbarButton(UINT command, bool visible);
// Tab walks the target box, the hop list and the history pane's span buttons, in that order.
void OrderTabStops();

// The tool tip of a toolbar command.
const char *ToolTipText(UINT command);

// The text formatted as vsprintf formats it, cut to 255 characters. Part 255 is the status bar's
// single-text mode; parts 0, 1 and 2 bring back its three parts, which keep the texts they held.
void SetStatusText(int part, const char *format, ...) __attribute__((format(printf, 2, 3)));
QString StatusText(int part);

// The window's one trace session, made at its first use; EndWindowSession lets it go.
TraceSession &WindowSession();
// -4 or -6 on the command line: the family every trace of this run uses, whatever the Options menu says.
void SetCommandLineFamily(FamilyChoice choice);
// The Options menu's "Prefer IPv6", as the settings file keeps it.
bool PreferIPv6();
void SetPreferIPv6(bool on);
void EndWindowSession();
// Where the window's Save Report dialog opens.
ReportDialogMemory &WindowReportDialog();
// Options > Keep monitoring after errors: the session's option and the item's check mark.
void SetKeepMonitoring(bool on);

// The View menu's column commands: shows or hides the column and sets its item's check mark.
void ToggleColumn(int kind);
// The View item of a column kind.
UINT ColumnCommand(int kind);

// The View item "Tenths of milliseconds": round-trip cells, and the clipboard's copy of them, as "0.4ms".
bool RttTenthsShown();
void ShowRttTenths(bool shown);
// Its key of [Window]: 1 while it is on; no key while it is off, the default.
inline constexpr char RTT_TENTHS_KEY[] = "RttTenths";
