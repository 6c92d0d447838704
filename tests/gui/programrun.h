// What the tests that run the whole program in their own process share: the simulated network it pings,
// a fresh current directory per test (where it keeps its settings file) and one run of it.
#pragma once

#include "app/mainwindow.h"
#include "app/startup.h"
#include "platform/gui/widgetwindow.h"
#include "platform/window.h"
#include "resources/resourcedata.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

// The program pings the route `scenario` describes, through the simulated ICMP module; the scenario is
// written into `dir`. False when the file cannot be written.
inline bool useSimulatedRoute(const QTemporaryDir &dir, const QByteArray &scenario)
{
    qputenv("HOPWARDEN_ICMP_MODULE", qgetenv("HOPWARDEN_BIN_DIR") + "/hopwarden-simnet.so");
    const QString path = dir.filePath("route.txt");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(scenario) != scenario.size())
        return false;
    file.close();
    qputenv("HOPWARDEN_SIMNET_SCENARIO", QFile::encodeName(path));
    return true;
}

// Makes the current directory an empty folder of the current test function's own under `dir`, or the
// folder an own process of the test was started in (ownprocess.h). False when it cannot be entered.
inline bool enterTestDirectory(const QTemporaryDir &dir)
{
    QString directory = qEnvironmentVariable("HOPWARDEN_TEST_DIR");
    if (directory.isEmpty()) {
        directory = dir.filePath(QTest::currentTestFunction());
        QDir(directory).removeRecursively();
        if (!QDir().mkpath(directory))
            return false;
    }
    return QDir::setCurrent(directory);
}

// Runs the program; `whileRunning` is called once the event loop runs and the main window is active,
// then the program is ended with the Exit command and must return 0.
inline void runProgram(const std::function<void()> &whileRunning = {}, const char *commandLine = "")
{
    QTimer::singleShot(0, [&] {
        QWidget *window = WindowWidget(MainWindow());
        QApplication::setActiveWindow(window);
        if (!QTest::qWaitForWindowActive(window))
            QFAIL("the main window never became active");
        else if (whileRunning)
            whileRunning();
        PostMessage(MainWindow(), WM_COMMAND, IDM_EXIT, 0);
    });
    QCOMPARE(ProgramEntry(commandLine), 0);
}
