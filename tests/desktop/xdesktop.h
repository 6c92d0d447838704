// A desktop of the test's own: an Xvfb server on a free display with openbox managing its windows,
// and the X tools a test drives it with (xdotool, xprop, xwininfo, xclip, import). The server and the
// window manager live as long as the object; its destructor ends both.
#pragma once

#include <QMargins>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <memory>

class XDesktop
{
public:
    XDesktop() = default;
    ~XDesktop();
    XDesktop(const XDesktop &) = delete;
    XDesktop &operator=(const XDesktop &) = delete;

    // Starts Xvfb (it picks the display number itself, -displayfd) and openbox, and returns once the
    // window manager has announced itself on the root window. False with error() on failure.
    bool start(QSize screen = DEFAULT_SCREEN);
    QString error() const { return m_error; }

    QString display() const { return m_display; }
    QSize screenSize() const { return m_screen; }
    // This process's environment with DISPLAY set to the desktop and Qt on its xcb platform.
    QProcessEnvironment environment() const;

    // Runs an X client on the desktop to its end and returns its standard output. The event loop runs
    // meanwhile, so a client may talk to windows of this process (xclip asking for the clipboard).
    QString run(const QString &program, const QStringList &arguments, int *exitCode = nullptr) const;
    // xdotool with these arguments; true when it succeeded.
    bool xdotool(const QStringList &arguments) const;

    // The window id of the first visible top-level window of process pid that the window manager
    // has framed; 0 when none appeared within timeoutMs.
    qulonglong waitForWindow(qint64 pid, int timeoutMs = WINDOW_TIMEOUT_MS) const;
    // Makes the window the active one through the window manager, so keys typed with xdotool reach it.
    bool activate(qulonglong window) const;
    // Alt+F4 for the window, through the window manager. A key that the window manager did not take (the
    // window is still shown a second later) is pressed again, twice at most; true once the window is gone
    // from the screen.
    bool closeWithAltF4(qulonglong window) const;
    QString title(qulonglong window) const;
    // The client area on the screen, as xwininfo reports it.
    QRect clientGeometry(qulonglong window) const;
    // _NET_FRAME_EXTENTS: the frame the window manager put round the window.
    QMargins frameExtents(qulonglong window) const;
    // The window with its frame, as a person sees it on the screen.
    QRect outerGeometry(qulonglong window) const;
    // Waits until the window's outer geometry has stayed the same for a moment (the window manager
    // may place and frame it in several steps).
    QRect settledOuterGeometry(qulonglong window) const;

    // The CLIPBOARD selection as plain text (xclip); empty when nobody owns it.
    QString clipboardText() const;
    // The whole screen as a PNG file (ImageMagick's import).
    bool saveScreen(const QString &path) const;
    // The X server dies under its clients (SIGKILL), as a crashed or killed server does.
    void killServer();

    static constexpr QSize DEFAULT_SCREEN { 1024, 768 };
    static constexpr int WINDOW_TIMEOUT_MS = 15000;

private:
    bool waitForWindowManager();
    void stop();

    std::unique_ptr<QProcess> m_server;
    std::unique_ptr<QProcess> m_windowManager;
    QString m_display;
    QSize m_screen;
    QString m_error;
};

// The program under test, started from outside as a person starts it: build/dev/bin/hopwarden in a
// working folder of the test's own (where it keeps hopwarden.ini), on the desktop.
class ProgramRun
{
public:
    ProgramRun(const XDesktop &desktop, const QString &folder, const QStringList &arguments = {},
        const QProcessEnvironment &extra = {});
    ~ProgramRun();

    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    // Waits (with the event loop running) for the program to end; false when it still runs.
    bool waitForExit(int timeoutMs);
    int exitCode() const { return m_process.exitCode(); }
    bool exitedNormally() const { return m_process.exitStatus() == QProcess::NormalExit; }
    // Sends the program a signal (SIGTERM, SIGHUP ...); false when it is not running.
    bool signal(int number) const;
    // Everything the program wrote to standard error (the sanitizers' reports among it).
    QString errors();

    // The directory of the program and its ICMP modules (HOPWARDEN_BIN_DIR).
    static QString binDir();

private:
    QProcess m_process;
    QByteArray m_errors;
};
