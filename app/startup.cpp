#include "startup.h"

#include "mainwindow.h"
#include "windowsettings.h"

#include "echo/echoservice.h"
#include "hoptable/hoplist.h"
#include "hoptable/hopmenu.h"
#include "hoptable/hopowners.h"
#include "hopwarden_version.h"
#include "platform/gui/accelerator.h"
#include "platform/gui/dialog.h"
#include "platform/gui/menu.h"
#include "platform/gui/widgetwindow.h"
#include "platform/msgbox.h"
#include "platform/profile.h"
#include "platform/winsock.h"
#include "resources/resourcedata.h"
#include "settings/options.h"
#include "trace/session.h"
#include "whois/whoisdialog.h"
#include "whois/whoisengine.h"

#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <string>

namespace {

struct ShellState
{
    HMENU popupMenu = nullptr;
    HACCEL accelerators = nullptr;
    bool saveSettings = true;
    bool shutDown = false;
};

// How often a close waits for menus, boxes and dialogs to return.
constexpr int CLOSE_RETRY_MS = 20;

ShellState shell;

// Key messages are offered here before the focused control sees them: first to the WhoIs window,
// whose own keyboard handling (Tab, Enter, Esc) then takes them, then to the main window's
// accelerators. What neither takes goes to its control.
bool PreTranslateMessage(MSG &message)
{
    if (HWND whois = WhoisDialogWindow(); whois && IsDialogMessage(whois, &message))
        return false;
    QWidget *window = WindowWidget(MainWindow());
    if (!window || !window->isActiveWindow())
        return false;
    return TranslateAccelerator(MainWindow(), shell.accelerators, &message) != 0;
}

} // namespace

HMENU PopupMenu()
{
    return shell.popupMenu;
}

void SetSaveSettingsAtExit(bool save)
{
    shell.saveSettings = save;
}

int ProgramEntry(const char *commandLine)
{
    shell.shutDown = false;
    wsock::WSADATA data;
    if (wsock::WSAStartup(0x101, &data) != 0) {
        MessageBox(nullptr, "Could not load Windows sockets DLL", APP_TITLE, MB_ICONERROR | MB_OK);
        return 0;
    }

    shell.popupMenu = LoadMenu(MenuResource(IDR_POPUP_MENU));
    const auto keys = AcceleratorResource(IDR_ACCELERATORS);
    shell.accelerators = CreateAcceleratorTable(keys.data(), keys.size());

    StartEchoService();
    InitWhois();
    // The settings file is read once for the whole start: the recent targets and then the rest.
    BeginProfileUpdate(SETTINGS_FILE);
    CreateMainWindow();
    SetMainWindowClosing(ShutdownApp);
    CreateTargetBox();
    CreateToolbar();
    CreateStatusBar();
    CreateHopList(qobject_cast<QMainWindow *>(WindowWidget(MainWindow())), MainWindow(), shell.popupMenu);
    SetListedHops(&WindowSession().Hops());
    SetHopListRightButton(OnHopListRightButton);
    SetHopListMenuKey(OnHopListMenuKey);
    AttachHopOwners(WindowSession().Hops());
    OrderTabStops();

    if (QWidget *window = WindowWidget(MainWindow())) {
        window->show();
        window->repaint();
    }
    LoadSettings();
    AbandonProfileUpdate(SETTINGS_FILE);

    while (commandLine && *commandLine == ' ')
        ++commandLine;
    if (commandLine && *commandLine) {
        SetWindowText(TargetBoxWindow(), commandLine);
        PostMessage(MainWindow(), WM_COMMAND, IDM_START, 0);
    }

    SetMessageFilter(PreTranslateMessage);
    MSG message;
    while (PumpOneMessage(&message)) { }
    SetMessageFilter(nullptr);
    DestroyAcceleratorTable(shell.accelerators);
    shell.accelerators = nullptr;
    SetListedHops(nullptr);
    EndWindowSession();
    return 0;
}

// Unlike a polling loop this blocks until there is something to do, so an idle program uses no
// processor time; key messages still meet the WhoIs window, the accelerators and their window in
// that order (PreTranslateMessage).
int PumpOneMessage(MSG *message)
{
    return GetMessage(message) ? 1 : 0;
}

void CloseMainWindow()
{
    if (!IsWindow(MainWindow()))
        return;
    if (QWidget *popup = QApplication::activePopupWidget()) {
        popup->close();
    } else if (QWidget *modal = QApplication::activeModalWidget()) {
        // Ended as cancelled, whatever its procedure would say to Esc: the About box takes OK alone.
        const HWND dialog = WindowFromObject(modal);
        if (!(dialog && EndDialog(dialog, IDCANCEL))) {
            if (auto *box = qobject_cast<QDialog *>(modal))
                box->done(QDialog::Rejected);
            else
                modal->close();
        }
    }
    // A menu's, box's or dialog's own event loop is running this: the window must outlive it, and its
    // caller must see its answer before the window goes.
    if (QThread::currentThread()->loopLevel() > 0) {
        QTimer::singleShot(CLOSE_RETRY_MS, QCoreApplication::instance(), CloseMainWindow);
        return;
    }
    SendMessage(MainWindow(), WM_COMMAND, IDM_EXIT, 0);
}

void EndWithoutDisplay()
{
    if (shell.shutDown || !IsWindow(MainWindow()))
        return;
    SetMessageBoxScreen({});
    ShutdownApp();
}

void ShutdownApp()
{
    if (shell.shutDown)
        return;
    shell.shutDown = true;
    WindowSession().StopTrace();
    WindowSession().FreeAllPingers();
    DestroyMenu(shell.popupMenu);
    shell.popupMenu = nullptr;
    DestroyHopImages();
    ShutdownWhois();
    // The session's worker goes before the module it calls into.
    WindowSession().StopWorker();
    StopEchoService();
    wsock::WSACleanup();
    // The window, the hop list and the target box still exist: their state is what gets saved.
    std::string error;
    if (shell.saveSettings && !SaveSettings(&error)) {
        const std::string text = "Unable to save the settings!\n\n" + error;
        MessageBox(MainWindow(), text.c_str(), APP_TITLE, MB_OK | MB_ICONERROR);
    }
}
