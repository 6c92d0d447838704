// Windows, window procedures and the message queue, over Qt.
//
// A window is a Qt object registered with a window procedure. Messages posted to it, from any
// thread, are delivered on the UI thread in the order they were posted; a message whose window is
// gone by then is dropped. Everything but PostMessage must be called on the UI thread.
#pragma once

#include "wintypes.h"

class QObject;
class QWidget;

struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// Registers an existing Qt object as a window with the given procedure. For a widget, closing it
// (the close box) sends WM_CLOSE and a size change sends WM_SIZE with the client width and height in
// the low and high 16 bits of lParam. The window is gone when DestroyWindow is called for it or when
// the object is deleted, whichever comes first.
HWND CreateWindowFor(QObject *object, WNDPROC procedure);

// A window that is never shown and only receives messages; its object belongs to the window and is
// deleted by DestroyWindow.
HWND CreateMessageWindow(WNDPROC procedure);

// Sends WM_DESTROY to the window's procedure, kills its timers, forgets the handle and deletes the
// window's Qt object (later, from the event loop, so a procedure may destroy its own window).
BOOL DestroyWindow(HWND window);

BOOL IsWindow(HWND window);
QObject *WindowObject(HWND window);
QWidget *WindowWidget(HWND window);
HWND WindowFromObject(const QObject *object);

// The default handling of messages a procedure passes on: WM_CLOSE destroys the window.
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Callable from any thread. FALSE when the window is gone.
BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Calls the window's procedure at once (UI thread only). 0 when the window is gone.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Sees every message just before its window's procedure gets it (sent, posted, timer); for tests
// that watch what reaches a window. nullptr removes it.
using MessageSpy = void (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void SetMessageSpy(MessageSpy spy);

// Timers: each expiry sends WM_TIMER with the timer's id as wParam and lParam 0, until KillTimer.
// Setting a timer that exists restarts it with the new interval. Returns the id, or 0.
std::uintptr_t SetTimer(HWND window, std::uintptr_t id, UINT milliseconds);
BOOL KillTimer(HWND window, std::uintptr_t id);

// The event loop.
//
// Key messages are offered to the message filter before the focused control sees them, in the
// order the program's own loop would offer them; when the filter returns true the key is consumed.
// The filter sees WM_KEYDOWN with the virtual key in wParam and the window of the focused control.
using MessageFilter = bool (*)(MSG &message);
void SetMessageFilter(MessageFilter filter);

// Waits until something happens (a posted message, input, a timer, a socket), handles it and
// returns TRUE; returns FALSE once the quit message has been taken. It never spins while idle.
BOOL GetMessage(MSG *message);

// Asks the loop to end: the next GetMessage (or the running one) returns FALSE.
void PostQuitMessage(int exitCode);
int QuitExitCode();

// Virtual keys as the key messages carry them, and the modifier state at the time of the message.
inline constexpr WPARAM VK_RETURN = 0x0D;
inline constexpr WPARAM VK_ESCAPE = 0x1B;
inline constexpr WPARAM VK_TAB = 0x09;
inline constexpr WPARAM VK_CONTROL = 0x11;
inline constexpr WPARAM VK_SHIFT = 0x10;
inline constexpr WPARAM VK_MENU = 0x12;
bool IsKeyDown(WPARAM virtualKey);
