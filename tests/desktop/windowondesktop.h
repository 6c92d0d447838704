// What the desktop tests that run the window in this process share: main(), which gives each test
// function's child (tests/gui/ownprocess.h) a desktop of its own and puts Qt on it before the application
// starts (the launching process needs none), and the ways a test drives the window there.
#pragma once

#include "app/mainwindow.h"
#include "app/startup.h"
#include "hoptable/hoplist.h"
#include "platform/gui/widgetwindow.h"
#include "platform/window.h"
#include "resources/resourcedata.h"
#include "xdesktop.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QFile>
#include <QMainWindow>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

// The desktop of this child; null in the launching process.
inline XDesktop *desktop = nullptr;

// Time for the X server, the window manager and the program to deal with what xdotool sent.
inline constexpr int SETTLE_MS = 300;

inline QMainWindow *mainWindow()
{
    return qobject_cast<QMainWindow *>(WindowWidget(MainWindow()));
}

// xdotool on the desktop, and a moment for what it sent to take effect.
inline bool xdotool(const QStringList &arguments)
{
    const bool done = desktop->xdotool(arguments);
    QTest::qWait(SETTLE_MS);
    return done;
}

inline void writeFile(const QString &name, const QByteArray &text)
{
    QFile file(name);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    file.write(text);
}

// The displayed column of the hop list with this title, or -1.
inline int columnTitled(const QString &title)
{
    QAbstractItemModel *model = HopListView()->model();
    for (int column = 0; column < model->columnCount(); ++column)
        if (model->headerData(column, Qt::Horizontal).toString() == title)
            return column;
    return -1;
}

// Runs the program with this command line; `whileRunning` is called once its window is active on the
// desktop, then the program is ended with the Exit command.
inline void runProgram(const char *commandLine, const std::function<void()> &whileRunning)
{
    QTimer::singleShot(0, [&] {
        QWidget *window = mainWindow();
        if (window && QTest::qWaitForWindowExposed(window) && desktop->activate(window->winId())
            && QTest::qWaitForWindowActive(window))
            whileRunning();
        else
            QFAIL("the main window never became active on the desktop");
        PostMessage(MainWindow(), WM_COMMAND, IDM_EXIT, 0);
    });
    QCOMPARE(ProgramEntry(commandLine), 0);
}

template<class TestObject>
int runOnOwnDesktop(int argc, char **argv)
{
    std::unique_ptr<XDesktop> own;
    if (qEnvironmentVariableIsSet("HOPWARDEN_TEST_PHASE")) {
        own = std::make_unique<XDesktop>();
        if (!own->start()) {
            const char *slash = std::strrchr(argv[0], '/');
            std::fprintf(stderr, "%s: %s\n", slash ? slash + 1 : argv[0], qPrintable(own->error()));
            return 1;
        }
        desktop = own.get();
        qputenv("DISPLAY", desktop->display().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication application(argc, argv);
    TestObject test;
    return QTest::qExec(&test, argc, argv);
}

// main() of such a test.
#define HOPWARDEN_DESKTOP_MAIN(TestObject)                                                                             \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        return runOnOwnDesktop<TestObject>(argc, argv);                                                                \
    }
