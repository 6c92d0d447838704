// The window program, started by hopwarden when it shows its window.
#include "startup.h"

#include <QApplication>

#include <string>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // The command line as one text after the program's name, as the program has always received it.
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            commandLine += ' ';
        commandLine += argv[i];
    }
    return ProgramEntry(commandLine.c_str());
}
