// main() of a desktop test that runs the window in this process: each test function's child (see
// tests/gui/ownprocess.h) makes a desktop of its own and puts Qt on it before the application starts;
// the launching process needs none.
#pragma once

#include "xdesktop.h"

#include <QApplication>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <memory>

template<class TestObject>
int runOnOwnDesktop(int argc, char **argv, XDesktop *&desktop)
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

// The test object run on the desktop that desktopPointer (an XDesktop *) is set to in each child.
#define HOPWARDEN_DESKTOP_MAIN(TestObject, desktopPointer)                                                             \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        return runOnOwnDesktop<TestObject>(argc, argv, desktopPointer);                                                \
    }
