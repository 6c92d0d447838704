// The least a Qt Widgets window spends to show what a paced trace shows: a main window with a table of
// hops and a status bar, which rewrites a status text and two cells of one row at a given rate, for a
// given time, and then ends. bench/paced.sh runs it beside the program as the floor of any such window.
//
//   hopwarden_bench_qtwindow ROWS UPDATES_PER_SECOND SECONDS
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ROWS UPDATES_PER_SECOND SECONDS\n", argv[0]);
        return 2;
    }
    const int rows = std::max(1, std::atoi(argv[1]));
    const double rate = std::atof(argv[2]);
    const double seconds = std::atof(argv[3]);

    QMainWindow window;
    auto *table = new QTableWidget(rows, 10);
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < 10; ++column)
            table->setItem(row, column, new QTableWidgetItem(QString::number(column)));
    window.setCentralWidget(table);
    auto *hop = new QLabel("Hop 1");
    window.statusBar()->addWidget(hop);
    window.resize(760, 320);
    window.show();

    long updates = 0;
    QTimer pace;
    pace.setTimerType(Qt::PreciseTimer);
    QObject::connect(&pace, &QTimer::timeout, [&] {
        ++updates;
        const int row = int(updates % rows);
        hop->setText(QString("Hop %1").arg(row + 1));
        table->item(row, 3)->setText(QString::number(updates));
        table->item(row, 4)->setText(QString::number(updates));
    });
    if (rate > 0)
        pace.start(int(1000 / rate));
    QTimer::singleShot(int(seconds * 1000), &application, &QApplication::quit);
    const int code = application.exec();
    std::printf("updates=%ld\n", updates);
    return code;
}
