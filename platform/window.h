// Windows, window procedures and the message queue, over Qt Core.
//
// A window is a Qt object registered with a window procedure. Messages posted to it, from any
// thread, are delivered on the UI thread in the order they were posted; a message whose window is
// gone by then is dropped. Everything but PostMessage must be called on the UI thread.
#pragma once

#include "wintypes.h"

class QObject;

struct MSG
{
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// Registers an existing Qt object as a window with the given procedure. For a widget (with the GUI
// half of the platform linked), closing it sends WM_CLOSE and a size change sends WM_SIZE with the
// client width and height in the low and high 16 bits of lParam. The window is gone when
// DestroyWindow is called for it or when the object is deleted, whichever comes first.
HWND CreateWindowFor(QObject *object, WNDPROC procedure);

// A window that is never shown and only receives messages; its object belongs to the window and is
// deleted by DestroyWindow.
HWND CreateMessageWindow(WNDPROC procedure);

// Sends WM_DESTROY to the window's procedure, kills its timers, forgets the handle and deletes the
// window's Qt object (later, from the event loop, so a procedure may destroy its own window).
BOOL DestroyWindow(HWND window);

BOOL IsWindow(HWND window);
QObject *WindowObject(HWND window);
HWND WindowFromObject(const QObject *object);

// One pointer of the window's own, for a procedure that serves several windows.
void SetWindowUserData(HWND window, void *data);
void *GetWindowUserData(HWND window);

// Called with true for every object that becomes a window and with false when DestroyWindow lets it
// go; the GUI half watches widgets through it.
using WindowObjectHook = void (*)(QObject *object, bool registered);
void SetWindowObjectHook(WindowObjectHook hook);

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
// Waits until something happens (a posted message, input, a timer, a socket), handles it and
// returns TRUE; returns FALSE once the quit message has been taken. It never spins while idle.
BOOL GetMessage(MSG *message);

// Asks the loop to end: the next GetMessage (or the running one) returns FALSE.
void PostQuitMessage(int exitCode);
