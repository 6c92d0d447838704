// The window program, started by hopwarden when it shows its window.
#include "mainwindow.h"
#include "platform/nodisplay.h"
#include "sessionend.h"
#include "startup.h"

#include "settings/settingsfolder.h"

#include <QApplication>
#include <QList>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace {

// The desktop entry's name: the Wayland app id and the X11 window class, by which desktops match the
// window to its launcher (the entry starts hopwarden, which runs this program in its place).
const char DESKTOP_ENTRY[] = "hopwarden";

// Qt ends the process with abort() when no platform plugin can open a display (no DISPLAY, a
// WAYLAND_DISPLAY whose compositor is gone, or no Qt Wayland plugin for it). While the application is
// made, its messages are held here: a fatal one is that failure, told in the program's own words with
// the status hopwarden ends with when it sees no display; the others are passed on once it is made.
struct HeldMessage
{
    QtMsgType type;
    const char *category;
    QString text;
};

// Qt's own threads (D-Bus) may report while the application is made.
std::mutex heldMessagesLock;
QList<HeldMessage> heldMessages;

void holdMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg) {
        std::fputs(NO_DISPLAY_MESSAGE, stderr);
        std::fflush(stderr);
        // Nothing of the half-made application can be taken down in order.
        std::_Exit(NO_DISPLAY_STATUS);
    }
    // Category names are Qt's static strings.
    const std::lock_guard lock(heldMessagesLock);
    heldMessages.append({ type, context.category, text });
}

void passHeldMessages(QtMessageHandler handler)
{
    const std::lock_guard lock(heldMessagesLock);
    for (const HeldMessage &message : std::as_const(heldMessages))
        handler(message.type, QMessageLogContext(nullptr, 0, nullptr, message.category), message.text);
    heldMessages.clear();
}

} // namespace

int main(int argc, char *argv[])
{
    ApplyXdgSettingsOption(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(DESKTOP_ENTRY));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(DESKTOP_ENTRY));
    const QtMessageHandler handler = qInstallMessageHandler(holdMessage);
    QApplication application(argc, argv);
    qInstallMessageHandler(handler);
    passHeldMessages(handler);
    WatchForDisplayEnd(handler);
    CloseOnSessionSignals();
    // The command line as one text after the program's name, as the program has always received it;
    // where the settings are kept is no part of it.
    std::string commandLine;
    // -4 and -6 are the run's, not the target's.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], XDG_SETTINGS_OPTION) == 0)
            continue;
        if (std::strcmp(argv[i], "-4") == 0 || std::strcmp(argv[i], "-6") == 0) {
            SetCommandLineFamily(argv[i][1] == '4' ? FamilyChoice::IPv4Only : FamilyChoice::IPv6Only);
            continue;
        }
        if (!commandLine.empty())
            commandLine += ' ';
        commandLine += argv[i];
    }
    return ProgramEntry(commandLine.c_str());
}
