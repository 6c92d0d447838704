// The window program, started by hopwarden when it shows its window.
#include "startup.h"

#include "settings/settingsfolder.h"

#include <QApplication>

#include <cstring>
#include <string>

int main(int argc, char *argv[])
{
    ApplyXdgSettingsOption(argc, argv);
    QApplication application(argc, argv);
    // The command line as one text after the program's name, as the program has always received it;
    // where the settings are kept is no part of it.
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], XDG_SETTINGS_OPTION) == 0)
            continue;
        if (!commandLine.empty())
            commandLine += ' ';
        commandLine += argv[i];
    }
    return ProgramEntry(commandLine.c_str());
}
