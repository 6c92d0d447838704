#include "sessionend.h"

#include "startup.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QSocketNotifier>
#include <QString>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int SESSION_SIGNALS[] = { SIGTERM, SIGHUP, SIGINT };
// The status of a process ended by a signal it did not wait out, as shells report one.
constexpr int SIGNAL_STATUS_BASE = 128;
// How long a plugin thread that saw the display go waits for the UI thread's shutdown before it ends.
constexpr int DISPLAY_END_WAIT_MS = 5000;

// The self-pipe: the handler writes the signal's number, a notifier on the UI thread reads it.
int signalPipe[2] = { -1, -1 };
std::atomic<int> signalsTaken { 0 };
static_assert(std::atomic<int>::is_always_lock_free);

QtMessageHandler nextHandler = nullptr;

// Only async-signal-safe calls here: write and _exit.
void onSessionSignal(int number)
{
    if (signalsTaken.fetch_add(1) > 0)
        _exit(SIGNAL_STATUS_BASE + number);
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds a wake-up; the close it asks for is the same.
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
    errno = saved;
}

void takeSignals()
{
    unsigned char bytes[16];
    while (read(signalPipe[0], bytes, sizeof bytes) > 0) { }
    CloseMainWindow();
}

// The texts Qt's xcb and wayland plugins warn with before they end the process (exit(1) or _exit(1)).
bool tellsDisplayEnd(const QString &text)
{
    return text.startsWith(QLatin1String("The X11 connection broke"))
        || text.startsWith(QLatin1String("The Wayland connection broke"))
        || text.startsWith(QLatin1String("The Wayland connection experienced a fatal error"));
}

// The shutdown belongs to the UI thread; a plugin's own event thread hands it over and waits, a while.
void endOnTheUiThread()
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application || QThread::currentThread() == application->thread()) {
        EndWithoutDisplay();
        return;
    }
    auto ended = std::make_shared<QSemaphore>();
    QMetaObject::invokeMethod(
        application,
        [ended] {
            EndWithoutDisplay();
            ended->release();
        },
        Qt::QueuedConnection);
    ended->tryAcquire(1, DISPLAY_END_WAIT_MS);
}

void watchMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (nextHandler)
        nextHandler(type, context, text);
    if ((type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) && tellsDisplayEnd(text)) {
        endOnTheUiThread();
        // A fatal message would go on to abort(): the end is the plugin's exit status instead.
        if (type == QtFatalMsg)
            std::_Exit(1);
    }
}

} // namespace

bool CloseOnSessionSignals()
{
    if (signalPipe[0] >= 0)
        return true;
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("hopwarden: signal pipe");
        return false;
    }
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, takeSignals);
    struct sigaction action = {};
    action.sa_handler = onSessionSignal;
    sigemptyset(&action.sa_mask);
    // Restarted system calls: the lookups' and the echo worker's waits must not see EINTR for this.
    action.sa_flags = SA_RESTART;
    for (const int number : SESSION_SIGNALS)
        sigaction(number, &action, nullptr);
    return true;
}

void WatchForDisplayEnd(QtMessageHandler next)
{
    nextHandler = next;
    qInstallMessageHandler(watchMessage);
}
