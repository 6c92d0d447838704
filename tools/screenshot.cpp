// Makes the README's picture: runs the real program in-process against the simulated network named by
// HOPWARDEN_ICMP_MODULE and HOPWARDEN_SIMNET_SCENARIO, waits until every hop of the scenario has been
// pinged a number of times, and saves the main window as it is then.
//
//   hopwarden_screenshot OUTPUT.png TARGET
//
// scripts/screenshot sets up the environment, the host names and a private network namespace.
#include "app/mainwindow.h"
#include "app/startup.h"
#include "hoptable/columns.h"
#include "hoptable/hoplist.h"
#include "platform/msgbox.h"
#include "platform/window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <climits>
#include <cstdio>

namespace {

// Enough cycles for the averages and the losses to look like a trace that has run for a while.
constexpr int PINGS_BEFORE_PICTURE = 24;
constexpr int POLL_INTERVAL_MS = 20;
constexpr int GIVE_UP_MS = 60000;

struct ScreenshotRun
{
    QString output;
    int hops = 0;
    bool saved = false;
    QString problem;
    QElapsedTimer clock;
};

ScreenshotRun run;

int scenarioHops(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    int hops = 0;
    while (!file.atEnd()) {
        if (file.readLine().trimmed().startsWith("hop "))
            ++hops;
    }
    return hops;
}

// The least number of requests any hop with an address has had; -1 while discovery still runs.
int leastSent()
{
    if (Hops().count < run.hops)
        return -1;
    int least = INT_MAX;
    for (int row = 0; row < Hops().count; ++row) {
        bool ok = false;
        const int sent = QString(HopCellText(row, COLUMN_SENT)).toInt(&ok);
        if (ok)
            least = qMin(least, sent);
    }
    return least == INT_MAX ? -1 : least;
}

void endProgram(const QString &problem = {})
{
    run.problem = problem;
    PostMessage(MainWindow(), WM_COMMAND, IDM_EXIT, 0);
}

void watch()
{
    if (run.clock.elapsed() > GIVE_UP_MS) {
        endProgram(QStringLiteral("the trace did not reach %1 pings per hop within %2 s")
                       .arg(PINGS_BEFORE_PICTURE)
                       .arg(GIVE_UP_MS / 1000));
        return;
    }
    if (leastSent() < PINGS_BEFORE_PICTURE) {
        QTimer::singleShot(POLL_INTERVAL_MS, watch);
        return;
    }
    QWidget *window = WindowWidget(MainWindow());
    run.saved = window && window->grab().save(run.output, "PNG");
    endProgram(run.saved ? QString() : QStringLiteral("cannot write %1").arg(run.output));
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.png TARGET\n", argv[0]);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    run.output = QDir::current().absoluteFilePath(QString::fromLocal8Bit(argv[1]));
    run.hops = scenarioHops(qEnvironmentVariable("HOPWARDEN_SIMNET_SCENARIO"));
    if (run.hops == 0) {
        std::fprintf(stderr, "hopwarden_screenshot: HOPWARDEN_SIMNET_SCENARIO names no scenario with hops\n");
        return 1;
    }

    // The program reads and writes its settings file in the current folder: a folder of its own, with
    // the window wide enough for every column.
    QTemporaryDir folder;
    QFile settings(folder.filePath("hopwarden.ini"));
    if (!folder.isValid() || !settings.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "hopwarden_screenshot: cannot make a settings file\n");
        return 1;
    }
    settings.write("[Window]\r\nXpos=0\r\nYpos=0\r\nWidth=880\r\nHeight=310\r\n");
    settings.close();
    QDir::setCurrent(folder.path());

    // A box would wait for a click that never comes.
    SetMessageBoxPresenter([](HWND, const char *text, const char *caption, UINT) {
        endProgram(QStringLiteral("the program showed a box: %1: %2").arg(caption, text));
        return IDOK;
    });
    run.clock.start();
    QTimer::singleShot(0, watch);
    ProgramEntry(argv[2]);

    if (!run.problem.isEmpty()) {
        std::fprintf(stderr, "hopwarden_screenshot: %s\n", qPrintable(run.problem));
        return 1;
    }
    std::printf("%s\n", qPrintable(run.output));
    return 0;
}
