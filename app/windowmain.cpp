// The window program, started by hopwarden when it shows its window.
#include "mainwindow.h"
#include "startup.h"

#include <QApplication>

#include <cstring>
#include <string>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // The command line as one text after the program's name, as the program has always received it.
    // -4 and -6 are the run's, not the target's.
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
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
