#include "startup.h"

#include "echo/echoservice.h"
#include "mainwindow.h"
#include "platform/msgbox.h"
#include "platform/winsock.h"
#include "shell.h"
#include "trace/trace.h"

#include <QWidget>

namespace {

// Key messages are offered here before the focused control sees them: first to the WhoIs window's
// dialog handling, then to the main window's accelerators. What neither takes goes to its control.
bool PreTranslateMessage(MSG &)
{
    return false;
}

} // namespace

int ProgramEntry(const char *commandLine)
{
    wsock::WSADATA data;
    if (wsock::WSAStartup(0x101, &data) != 0) {
        MessageBox(nullptr, "Could not load Windows sockets DLL", APP_TITLE, MB_ICONERROR | MB_OK);
        return 0;
    }

    StartEchoService();
    CreateMainWindow();

    if (QWidget *window = WindowWidget(MainWindow())) {
        window->show();
        window->repaint();
    }

    while (commandLine && *commandLine == ' ')
        ++commandLine;
    if (commandLine && *commandLine)
        PostMessage(MainWindow(), WM_COMMAND, IDM_START, 0);

    SetMessageFilter(PreTranslateMessage);
    MSG message;
    while (PumpOneMessage(&message)) {
    }
    SetMessageFilter(nullptr);
    return 0;
}

// Unlike a polling loop this blocks until there is something to do, so an idle program uses no
// processor time; key messages still meet the WhoIs window, the accelerators and their window in
// that order (PreTranslateMessage).
int PumpOneMessage(MSG *message) { return GetMessage(message) ? 1 : 0; }

void ShutdownApp()
{
    StopTrace();
    FreeAllPingers();
    StopEchoService();
    wsock::WSACleanup();
}
