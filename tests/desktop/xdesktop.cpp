/*
 * Gives a test an X screen of its own: an Xvfb server with openbox on it, command-line tools that
 * query and drive windows there, and the program under test as a child process. start() has to
 * succeed first, because environment() passes the display name it obtained to the window manager,
 * the tools and the program. Queries go through run(), which starts one tool, handles this
 * process's events while it waits, and returns the output for parsing. Changes on the screen are
 * awaited by repeating such queries until a deadline.
 */
#include "xdesktop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <csignal>
#include <sys/types.h>

namespace {

constexpr int SERVER_START_MS = 10000;
constexpr int WINDOW_MANAGER_START_MS = 10000;
constexpr int TOOL_TIMEOUT_MS = 10000;
constexpr int POLL_MS = 20;
// How long a window's geometry must stay unchanged before it counts as placed.
constexpr int SETTLE_MS = 300;
// Applied to each step of ending a process, so endProcess() can take twice this long.
constexpr int STOP_MS = 3000;

// Asks first and kills only if the process is still there after STOP_MS. Null and already ended
// processes are accepted, so it can be called after a start that failed halfway.
void endProcess(QProcess *process)
{
    if (!process || process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    if (!process->waitForFinished(STOP_MS)) {
        process->kill();
        process->waitForFinished(STOP_MS);
    }
}

// Waits for a process while this one's events are handled, so this process can answer what the other
// asks of it (xclip asking a window of this process for the clipboard). Works before an application
// object exists as well: the wait itself does not need an event loop.
bool waitRunning(QProcess &process, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        // Blocks for at most POLL_MS, so events are handled between slices however long the whole
        // timeout is.
        if (process.waitForFinished(POLL_MS))
            break;
        QCoreApplication::processEvents();
    }
    // The state decides, not the deadline: a process that ends during the last round still counts
    // as finished.
    return process.state() == QProcess::NotRunning;
}

// Reads the first integer after the label: "Width: 640" with the label "Width:" gives 640. A
// missing label gives 0, which the caller can't tell from a real 0.
int number(const QString &text, const char *label)
{
    const QRegularExpression pattern(QStringLiteral("%1\\s*(-?\\d+)").arg(QRegularExpression::escape(label)));
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

} // namespace

XDesktop::~XDesktop()
{
    stop();
}

bool XDesktop::start(QSize screen)
{
    m_screen = screen;
    m_server = std::make_unique<QProcess>();
    // Standard output must carry nothing but the display number; standard error is kept apart for
    // the message below.
    m_server->setProcessChannelMode(QProcess::SeparateChannels);
    // -displayfd 1: the server takes the first free display number and writes it to standard output once
    // it accepts clients. No TCP, and no reset when the last client goes.
    m_server->start(QStringLiteral("Xvfb"),
        { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
            QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height()), QStringLiteral("-nolisten"),
            QStringLiteral("tcp"), QStringLiteral("-noreset") });
    if (!m_server->waitForStarted(SERVER_START_MS)) {
        m_error = QStringLiteral("cannot start Xvfb: ") + m_server->errorString();
        return false;
    }
    const QDeadlineTimer deadline(SERVER_START_MS);
    QByteArray announced;
    // The number may arrive in pieces, so only the newline completes it: "1" could be the start of
    // "12". The loop also ends early if the server exits.
    while (!announced.contains('\n') && !deadline.hasExpired() && m_server->state() == QProcess::Running) {
        m_server->waitForReadyRead(POLL_MS);
        announced += m_server->readAllStandardOutput();
    }
    bool ok = false;
    const int displayNumber = announced.trimmed().toInt(&ok);
    if (!announced.contains('\n') || !ok) {
        m_error
            = QStringLiteral("Xvfb announced no display: ") + QString::fromLocal8Bit(m_server->readAllStandardError());
        return false;
    }
    // An announced "99" becomes ":99". This must be set before environment() is called for the
    // window manager.
    m_display = QStringLiteral(":%1").arg(displayNumber);

    m_windowManager = std::make_unique<QProcess>();
    m_windowManager->setProcessEnvironment(environment());
    m_windowManager->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_windowManager->setStandardOutputFile(QProcess::nullDevice());
    m_windowManager->start(QStringLiteral("openbox"), { QStringLiteral("--sm-disable") });
    if (!m_windowManager->waitForStarted(WINDOW_MANAGER_START_MS)) {
        m_error = QStringLiteral("cannot start openbox: ") + m_windowManager->errorString();
        return false;
    }
    return waitForWindowManager();
}

bool XDesktop::waitForWindowManager()
{
    // An EWMH window manager names its check window on the root window once it manages the screen.
    const QDeadlineTimer deadline(WINDOW_MANAGER_START_MS);
    while (!deadline.hasExpired()) {
        const QString check
            = run(QStringLiteral("xprop"), { QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK") });
        if (check.contains(QStringLiteral("window id")))
            return true;
        // Without a running window manager the property can't appear, so the rest of the timeout
        // is not waited out.
        if (m_windowManager->state() == QProcess::NotRunning)
            break;
        QTest::qWait(POLL_MS);
    }
    m_error = QStringLiteral("openbox did not take the screen of %1").arg(m_display);
    return false;
}

void XDesktop::stop()
{
    // The window manager goes first, while its server still exists to serve it.
    endProcess(m_windowManager.get());
    endProcess(m_server.get());
}

// Ends the server without asking, so its clients lose their connection abruptly. m_display keeps
// its value, and a later stop() finds the server already ended.
void XDesktop::killServer()
{
    if (!m_server || m_server->state() == QProcess::NotRunning)
        return;
    m_server->kill();
    m_server->waitForFinished(STOP_MS);
}

QProcessEnvironment XDesktop::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Keeps toolkits that prefer Wayland from opening their windows in the session the tests were
    // started from.
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return environment;
}

// The exit code is -1 if the tool didn't start, ran out of time or crashed. Output is returned
// even when the tool exits with an error, so a caller that needs success must look at the code.
// Slots of this process may run during the call.
QString XDesktop::run(const QString &program, const QStringList &arguments, int *exitCode) const
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForStarted(TOOL_TIMEOUT_MS)) {
        if (exitCode)
            *exitCode = -1;
        return {};
    }
    if (!waitRunning(process, TOOL_TIMEOUT_MS)) {
        process.kill();
        process.waitForFinished(STOP_MS);
        if (exitCode)
            *exitCode = -1;
        return {};
    }
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

bool XDesktop::xdotool(const QStringList &arguments) const
{
    int exitCode = -1;
    run(QStringLiteral("xdotool"), arguments, &exitCode);
    return exitCode == 0;
}

// Returns the first visible window of the process that has a frame, or 0 when time runs out. The
// deadline is checked between rounds only, so a slow tool can stretch the wait.
qulonglong XDesktop::waitForWindow(qint64 pid, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const QStringList windows = run(QStringLiteral("xdotool"),
            { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                QString::number(pid) })
                                        .split('\n', Qt::SkipEmptyParts);
        for (const QString &window : windows) {
            const qulonglong id = window.trimmed().toULongLong();
            // Framed: the window manager has taken the window on and told it the size of its frame.
            if (id
                && !run(QStringLiteral("xprop"),
                    { QStringLiteral("-id"), QString::number(id), QStringLiteral("_NET_FRAME_EXTENTS") })
                        .contains(QStringLiteral("not found")))
                return id;
        }
        QTest::qWait(POLL_MS * 5);
    }
    return 0;
}

// With --sync xdotool returns only once the window is active; the time limit in run() bounds that
// wait.
bool XDesktop::activate(qulonglong window) const
{
    return xdotool({ QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window) });
}

bool XDesktop::closeWithAltF4(qulonglong window) const
{
    constexpr int attempts = 3;
    constexpr int shownLimitMs = 1000;
    // A destroyed window gives no such line and an unmapped one gives another state, so both count
    // as closed.
    const auto shown = [&] {
        return run(QStringLiteral("xwininfo"), { QStringLiteral("-id"), QString::number(window) })
            .contains(QStringLiteral("IsViewable"));
    };
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // The key goes to the active window, hence the activation before each press. Either step
        // can fail because an earlier press closed the window late, so the answer then depends on
        // whether it is still shown.
        if (!activate(window) || !xdotool({ QStringLiteral("key"), QStringLiteral("alt+F4") }))
            return !shown();
        const QDeadlineTimer deadline(shownLimitMs);
        while (!deadline.hasExpired()) {
            if (!shown())
                return true;
            QTest::qWait(POLL_MS);
        }
    }
    return false;
}

QString XDesktop::title(qulonglong window) const
{
    return run(QStringLiteral("xdotool"), { QStringLiteral("getwindowname"), QString::number(window) }).trimmed();
}

QRect XDesktop::clientGeometry(qulonglong window) const
{
    const QString info = run(QStringLiteral("xwininfo"), { QStringLiteral("-id"), QString::number(window) });
    return QRect(number(info, "Absolute upper-left X:"), number(info, "Absolute upper-left Y:"), number(info, "Width:"),
        number(info, "Height:"));
}

QMargins XDesktop::frameExtents(qulonglong window) const
{
    // _NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom
    const QString text = run(QStringLiteral("xprop"),
        { QStringLiteral("-id"), QString::number(window), QStringLiteral("_NET_FRAME_EXTENTS") });
    const QStringList values = text.section('=', 1).split(',', Qt::SkipEmptyParts);
    if (values.size() != 4)
        return {};
    // QMargins takes left, top, right, bottom, so the middle values swap: "1, 1, 20, 5" becomes
    // left 1, top 20, right 1, bottom 5.
    return QMargins(values[0].trimmed().toInt(), values[2].trimmed().toInt(), values[1].trimmed().toInt(),
        values[3].trimmed().toInt());
}

QRect XDesktop::outerGeometry(qulonglong window) const
{
    // A client area of 640x480 at (101, 120) with those margins gives 642x505 at (100, 100).
    return clientGeometry(window).marginsAdded(frameExtents(window));
}

// Each change restarts the steady timer: one seen after 200 ms means a return no earlier than 500
// ms. A window that never rests yields its last reading at the deadline. Position and frame come
// from separate queries, so a single reading can mix two moments.
QRect XDesktop::settledOuterGeometry(qulonglong window) const
{
    QRect last = outerGeometry(window);
    QDeadlineTimer steady(SETTLE_MS);
    const QDeadlineTimer deadline(WINDOW_TIMEOUT_MS);
    while (!steady.hasExpired() && !deadline.hasExpired()) {
        QTest::qWait(POLL_MS * 2);
        const QRect now = outerGeometry(window);
        if (now != last) {
            last = now;
            steady.setRemainingTime(SETTLE_MS);
        }
    }
    return last;
}

QString XDesktop::clipboardText() const
{
    return run(
        QStringLiteral("xclip"), { QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard") });
}

bool XDesktop::saveScreen(const QString &path) const
{
    int exitCode = -1;
    run(QStringLiteral("import"), { QStringLiteral("-window"), QStringLiteral("root"), path }, &exitCode);
    return exitCode == 0;
}

ProgramRun::ProgramRun(
    const XDesktop &desktop, const QString &folder, const QStringList &arguments, const QProcessEnvironment &extra)
{
    QProcessEnvironment environment = desktop.environment();
    // Laid over the desktop's environment, so a test can replace any of its values.
    for (const QString &key : extra.keys())
        environment.insert(key, extra.value(key));
    m_process.setProcessEnvironment(environment);
    m_process.setWorkingDirectory(folder);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    // Connected before the start so that early output is collected too.
    QObject::connect(
        &m_process, &QProcess::readyReadStandardError, [this] { m_errors += m_process.readAllStandardError(); });
    m_process.start(binDir() + QStringLiteral("/hopwarden"), arguments);
    m_process.waitForStarted(TOOL_TIMEOUT_MS);
}

ProgramRun::~ProgramRun()
{
    endProcess(&m_process);
}

bool ProgramRun::signal(int number) const
{
    // The running() check must come first: processId() is 0 without a process, and kill() with 0
    // would signal this test's own process group.
    return running() && ::kill(pid_t(m_process.processId()), number) == 0;
}

// Also true at once for a program that never started. On false the program is left running.
bool ProgramRun::waitForExit(int timeoutMs)
{
    return waitRunning(m_process, timeoutMs);
}

QString ProgramRun::errors()
{
    // Fetches what no signal has delivered yet. The bytes are decoded together, so a character
    // split between two reads stays whole, and repeated calls return everything so far.
    m_errors += m_process.readAllStandardError();
    return QString::fromLocal8Bit(m_errors);
}

QString ProgramRun::binDir()
{
    return qEnvironmentVariable("HOPWARDEN_BIN_DIR");
}
