#include "mainwindow.h"

#include "shell.h"
#include "startup.h"
#include "trace/trace.h"
#include "tracegate.h"
#include "platform/window.h"

#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>

namespace {

HWND mainWindow = nullptr;

void OnCommand(UINT command)
{
    switch (command) {
    case IDM_START:
        StartTrace();
        break;
    case IDM_STOP:
        StopTrace();
        break;
    case IDM_EXIT:
        DestroyWindow(mainWindow);
        break;
    default:
        break;
    }
}

} // namespace

bool CreateMainWindow()
{
    auto *window = new QMainWindow;
    window->setWindowTitle(QString::fromUtf8(APP_TITLE));
    window->setObjectName(QString::fromUtf8(APP_TITLE));
    // Centred for a 700 x 340 window; a screen smaller than that gives a negative edge.
    const QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect();
    window->setGeometry((screen.width() - 700) / 2, (screen.height() - 340) / 2, 700, 340);
    mainWindow = CreateWindowFor(window, MainWndProc);
    return mainWindow != nullptr;
}

HWND MainWindow() { return mainWindow; }

LRESULT MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message >= FIRST_TRACE_EVENT && message <= LAST_TRACE_EVENT) {
        DispatchTraceEvent(message, wParam, lParam);
        return 0;
    }
    switch (message) {
    case WM_TIMER:
        KillTimer(window, PING_TIMER_ID);
        SendMessage(window, MSG_PING_NEXT, wParam, lParam);
        return 0;
    case WM_COMMAND:
        OnCommand(LOWORD(wParam));
        return 0;
    case WM_DESTROY:
        ShutdownApp();
        mainWindow = nullptr;
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProc(window, message, wParam, lParam);
    }
}
