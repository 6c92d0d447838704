// The window's commands beyond the first release, on a real X server (Xvfb with openbox), driven with
// xdotool through the X server as a person's keys and clicks are: Keep monitoring after errors,
// Continue, Save Report, the clipboard's HTML and the Probe dialog. Each is tried on and off, and
// across a restart where it keeps a setting; a setting at its default leaves no key in the settings
// file.
//
// Each test function runs in a process of its own per phase (tests/gui/ownprocess.h), which makes its
// own desktop; the phases of a function share its folder and so its settings file.
#include "app/historypane.h"
#include "app/mainwindow.h"
#include "app/reportfile.h"
#include "app/startup.h"
#include "echo/pinger.h"
#include "hoptable/clipboard.h"
#include "hoptable/hoplist.h"
#include "platform/gui/menu.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "resources/resourcedata.h"
#include "tests/gui/ownprocess.h"
#include "trace/reportformat.h"
#include "trace/session.h"
#include "windowondesktop.h"
#include "xdesktop.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QTreeView>

#include <functional>

namespace {

constexpr int TRACE_TIMEOUT_MS = 15000;

// Names are not looked up (the Host Name column is hidden), so that nothing leaves the machine.
const char NO_NAMES[] = "[Columns]\r\nColumn2=0\r\n";
const char ROUTE[] = "hop 10.0.0.1 rtt=1\nhop 10.0.0.2 rtt=2\nhop 10.0.0.3 rtt=3\n";
// The second hop answers its probe, then reports the host unreachable to every ping.
const char SECOND_HOP_UNREACHABLE[]
    = "hop 10.0.0.1 rtt=1\nhop 10.0.0.2 rtt=2\nhop 10.0.0.3 rtt=3\nafter 1 hop 2 status=11003\n";
// The second hop answers its probe, fails its next pings (host unreachable), then answers again.
const char SECOND_HOP_FAILS_A_WHILE[] = "hop 10.0.0.1 rtt=1\nhop 10.0.0.2 rtt=2\nhop 10.0.0.3 rtt=3\n"
                                        "after 1 hop 2 status=11003\nafter 8 hop 2 status=0\n";
const char TARGET[] = "10.0.0.3";
const char KEEP_MONITORING_ITEM[] = "&Keep monitoring after errors";
const char CONTINUE_ITEM[] = "&Continue     Ctrl + T";
const char SAVE_REPORT_ITEM[] = "Save &Report...     Ctrl + R";

QStringList boxes;

QByteArray readFile(const QString &name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void useRoute(const QByteArray &route)
{
    writeFile("route.txt", route);
    qputenv("HOPWARDEN_SIMNET_SCENARIO", QDir::current().absoluteFilePath("route.txt").toLocal8Bit());
}

bool grayed(UINT command)
{
    return GetMenuState(GetMenu(MainWindow()), command, MF_BYCOMMAND) & MF_GRAYED;
}

bool checked(UINT command)
{
    return GetMenuState(GetMenu(MainWindow()), command, MF_BYCOMMAND) & MF_CHECKED;
}

// Opens a menu of the menu bar by its key (alt+o ...) and clicks the item with this text.
void clickMenuItem(const char *menuKey, const char *text)
{
    QVERIFY(xdotool({ "key", menuKey }));
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    QVERIFY2(menu, menuKey);
    QAction *item = nullptr;
    for (QAction *action : menu->actions())
        if (action->text() == QLatin1String(text))
            item = action;
    QVERIFY2(item, text);
    const QPoint centre = menu->mapToGlobal(menu->actionGeometry(item).center());
    QVERIFY(xdotool({ "mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "1" }));
}

// A count as the list shows it.
int shownCount(int row, const char *title)
{
    QAbstractItemModel *model = HopListView()->model();
    return model->data(model->index(row, columnTitled(title))).toString().toInt();
}

bool hopsListed()
{
    return Hops().count == 3 && HopListView()->model()->rowCount() == 3;
}

void stopTrace()
{
    QVERIFY(xdotool({ "key", "Escape" }));
    QTRY_COMPARE_WITH_TIMEOUT(StatusText(255), QStringLiteral("Stopped"), TRACE_TIMEOUT_MS);
    // A result on its way at Stop is counted, not shown: let it come.
    QTest::qWait(SETTLE_MS);
}

// The screen as a picture beside the other tests' pictures, for a person to look at.
void savePicture(const QString &name)
{
    const QString artifacts = qEnvironmentVariable("HOPWARDEN_ARTIFACTS", QDir::currentPath());
    QDir().mkpath(artifacts);
    desktop->saveScreen(artifacts + "/" + name);
}

// The lines of the settings file's [Setup] section.
QStringList setupSection(const QByteArray &file)
{
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("\\[Setup\\]\\r\\n([^\\[]*)")).match(QString::fromLatin1(file));
    return match.captured(1).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
}

QString withoutWindowSection(const QByteArray &file)
{
    return QString::fromLatin1(file).remove(QRegularExpression(QStringLiteral("\\[Window\\]\\r\\n[^\\[]*")));
}

// Opens Options > Probe... with its keys; `use` works the dialog on the desktop while it is up (its own
// event loop runs then) and closes it.
void withProbeDialog(const std::function<void(QDialog *)> &use)
{
    bool appeared = false;
    bool closed = false;
    QTimer::singleShot(SETTLE_MS, [&] {
        QDialog *dialog = nullptr;
        appeared = QTest::qWaitFor(
                       [&] { return (dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget())); }, 5000)
            && dialog->windowTitle() == "Hopwarden - Probe" && QTest::qWaitForWindowActive(dialog);
        if (!appeared)
            return;
        use(dialog);
        closed = QTest::qWaitFor([&] { return !dialog->isVisible(); }, 3000);
        if (!closed)
            dialog->reject();
    });
    QVERIFY(xdotool({ "key", "alt+o", "b" }));
    QTRY_VERIFY2(appeared, "Alt+O, B opened no Probe dialog");
    QTRY_VERIFY2(closed, "the Probe dialog stayed open");
}

// The dialog's protocol, port and size as it shows them.
QStringList probeFields(QDialog *dialog)
{
    auto *protocol = dialog->findChild<QComboBox *>(QString::number(IDC_PROBE_PROTOCOL));
    auto *port = dialog->findChild<QLineEdit *>(QString::number(IDC_PROBE_PORT));
    auto *size = dialog->findChild<QLineEdit *>(QString::number(IDC_PROBE_SIZE));
    if (!protocol || !port || !size)
        return {};
    return { protocol->currentText(), port->text(), size->text() };
}

// The lines of the settings file's [Probe] section.
QStringList probeSection(const QByteArray &file)
{
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("\\[Probe\\]\\r\\n([^\\[]*)")).match(QString::fromLatin1(file));
    return match.captured(1).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
}

// Every test function's phase starts where the one before it ended; the first starts afresh.
int phase()
{
    return qEnvironmentVariableIntValue("HOPWARDEN_TEST_PHASE");
}

} // namespace

class TestDesktopCommands : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;

private slots:
    void initTestCase()
    {
        if (!desktop) {
            // The launching process makes the folder that the children start in and work in.
            QVERIFY(m_folder.isValid());
            QVERIFY(QDir::setCurrent(m_folder.path()));
            return;
        }
        qputenv("HOPWARDEN_ICMP_MODULE", qgetenv("HOPWARDEN_BIN_DIR") + "/hopwarden-simnet.so");
        useRoute(ROUTE);
        if (phase() == 1)
            writeFile("hopwarden.ini", NO_NAMES);
        SetMessageBoxPresenter([](HWND, const char *text, const char *, UINT) {
            boxes << QString::fromUtf8(text);
            return IDOK;
        });
    }

    // Each new item is the last of its menu, behind a separator, and starts off: unchecked, grayed while
    // there is nothing to continue.
    void newItemsEndTheirMenus()
    {
        if (!ownProcess())
            return;
        runProgram("", [] {
            struct Item
            {
                const char *menu;
                const char *text;
                UINT command;
                bool grayed;
            };
            const Item items[] = {
                { "&File", SAVE_REPORT_ITEM, IDM_SAVE_REPORT, false },
                { "&Trace", CONTINUE_ITEM, IDM_CONTINUE, true },
                { "&Options", KEEP_MONITORING_ITEM, IDM_KEEP_MONITORING, false },
            };
            for (const Item &item : items) {
                QMenu *menu = nullptr;
                for (QAction *action : mainWindow()->menuBar()->actions())
                    if (action->text() == QLatin1String(item.menu))
                        menu = action->menu();
                QVERIFY2(menu, item.menu);
                const QList<QAction *> actions = menu->actions();
                QVERIFY(actions.size() >= 3);
                QCOMPARE(actions.last()->text(), QString::fromLatin1(item.text));
                QVERIFY(actions[actions.size() - 2]->isSeparator());
                QCOMPARE(grayed(item.command), item.grayed);
                QVERIFY(!checked(item.command));
            }
        });
    }

    void keepMonitoringAfterErrors_data()
    {
        QTest::addColumn<bool>("on");
        QTest::newRow("on") << true;
        QTest::newRow("off") << false;
    }
    // On: the second hop's errors are its lost requests, shown in the status bar and the history, and
    // the trace goes on without a box; the settings file keeps KeepMonitoring=1 and the next start has it
    // on. Off, and turned off again: the first error ends the trace with its box, and no key is left.
    void keepMonitoringAfterErrors()
    {
        QFETCH(bool, on);
        if (!ownProcess(2))
            return;
        useRoute(SECOND_HOP_UNREACHABLE);
        if (phase() == 1) {
            // Pauses between the hops, so that the status bar is seen as a person sees it, and room for
            // the history pane.
            writeFile("hopwarden.ini",
                QByteArray(NO_NAMES)
                    + "[Setup]\r\nPingDelay=100\r\n[Window]\r\nXpos=40\r\nYpos=40\r\nWidth=760\r\nHeight=600\r\n");
            runProgram("", [on] {
                QVERIFY(!checked(IDM_KEEP_MONITORING));
                if (on)
                    clickMenuItem("alt+o", KEEP_MONITORING_ITEM);
                QCOMPARE(checked(IDM_KEEP_MONITORING), on);
                QCOMPARE(WindowSession().KeepsMonitoringAfterErrors(), on);
                ShowHistoryPane(true);
                SetWindowText(TargetBoxWindow(), TARGET);
                QVERIFY(xdotool({ "key", "Return" }));
                if (!on) {
                    QTRY_COMPARE_WITH_TIMEOUT(StatusText(255), QStringLiteral("Stopped"), TRACE_TIMEOUT_MS);
                    QCOMPARE(boxes, QStringList { "Hop 2: Trace failed\nDestination host unreachable" });
                    QCOMPARE(Hops().at(1)->GetSent(), 2);
                    QCOMPARE(Hops().at(2)->GetSent(), 1);
                    return;
                }
                QTRY_VERIFY_WITH_TIMEOUT(hopsListed() && shownCount(1, "Sent") >= 6, TRACE_TIMEOUT_MS);
                QTRY_VERIFY(
                    StatusText(1).startsWith("Failed ") && StatusText(1).endsWith(": Destination host unreachable"));
                QVERIFY(!grayed(IDM_STOP));
                QCOMPARE(boxes, QStringList());
                // The second hop in the chart, its lost requests marked, the menu with the item checked.
                QTreeView *view = HopListView();
                const QPoint row = view->viewport()->mapToGlobal(view->visualRect(view->model()->index(1, 1)).center());
                QVERIFY(xdotool({ "mousemove", QString::number(row.x()), QString::number(row.y()), "click", "1" }));
                QTest::qWait(HISTORY_REPAINT_MS + SETTLE_MS);
                QVERIFY(xdotool({ "key", "alt+o" }));
                savePicture("keep-monitoring.png");
                QVERIFY(xdotool({ "key", "Escape", "Escape" }));
                stopTrace();
                // The other hops answer every time; the second hop's errors are lost requests, in the
                // table and in the history alike.
                QCOMPARE(shownCount(1, "Recv"), 1);
                QCOMPARE(shownCount(0, "Recv"), shownCount(0, "Sent"));
                QCOMPARE(shownCount(2, "Recv"), shownCount(2, "Sent"));
                const HistoryBucket totals = WindowHistory().row(1)->totals();
                QCOMPARE(int(totals.sent), shownCount(1, "Sent"));
                QCOMPARE(int(totals.lost), shownCount(1, "Sent") - 1);
                QCOMPARE(boxes, QStringList());
            });
            const QStringList setup = setupSection(readFile("hopwarden.ini"));
            QCOMPARE(setup.contains("KeepMonitoring=1"), on);
            QCOMPARE(setup.filter("KeepMonitoring").size(), on ? 1 : 0);
            QFile::copy("hopwarden.ini", "first.ini");
            return;
        }
        runProgram("", [on] {
            QCOMPARE(checked(IDM_KEEP_MONITORING), on);
            QCOMPARE(WindowSession().KeepsMonitoringAfterErrors(), on);
            if (on) {
                clickMenuItem("alt+o", KEEP_MONITORING_ITEM);
                QVERIFY(!checked(IDM_KEEP_MONITORING));
                QVERIFY(!WindowSession().KeepsMonitoringAfterErrors());
            }
        });
        // Back at its default the option leaves the file as a run that never had it writes it (but for the
        // window's place, which the window manager has the last word on).
        QByteArray first = readFile("first.ini");
        first.replace("KeepMonitoring=1\r\n", "");
        QCOMPARE(withoutWindowSection(readFile("hopwarden.ini")), withoutWindowSection(first));
    }

    // Continue goes on with the hops of the stopped trace and their counts, grayed while there is
    // nothing to continue; Start still begins afresh; a new start has nothing to continue.
    void continueAfterStop()
    {
        if (!ownProcess(2))
            return;
        if (phase() == 1) {
            writeFile("hopwarden.ini", QByteArray(NO_NAMES) + "[Setup]\r\nPingDelay=20\r\nTraceDelay=20\r\n");
            runProgram("", [] {
                QVERIFY(grayed(IDM_CONTINUE));
                SetWindowText(TargetBoxWindow(), TARGET);
                QVERIFY(xdotool({ "key", "Return" }));
                QTRY_VERIFY_WITH_TIMEOUT(hopsListed() && shownCount(2, "Sent") >= 3, TRACE_TIMEOUT_MS);
                QVERIFY(grayed(IDM_CONTINUE));
                stopTrace();
                QVERIFY(!grayed(IDM_CONTINUE));
                QVERIFY(TargetBox()->isEnabled());
                const QString title = mainWindow()->windowTitle();
                int before[3];
                for (int row = 0; row < 3; ++row)
                    before[row] = Hops().at(row)->GetSent();
                QVERIFY(xdotool({ "key", "alt+t" }));
                savePicture("continue.png");
                QVERIFY(xdotool({ "key", "Escape" }));
                clickMenuItem("alt+t", CONTINUE_ITEM);
                QVERIFY(!grayed(IDM_STOP));
                QVERIFY(grayed(IDM_START));
                QVERIFY(grayed(IDM_CONTINUE));
                QVERIFY(!TargetBox()->isEnabled());
                // The counts go on from where they were, for every hop of the same rows.
                QTRY_VERIFY_WITH_TIMEOUT(shownCount(2, "Sent") >= before[2] + 2, TRACE_TIMEOUT_MS);
                stopTrace();
                for (int row = 0; row < 3; ++row) {
                    QVERIFY2(shownCount(row, "Sent") > before[row],
                        qPrintable(QStringLiteral("row %1: %2 sent before Continue, %3 after")
                                       .arg(row)
                                       .arg(before[row])
                                       .arg(shownCount(row, "Sent"))));
                    QCOMPARE(shownCount(row, "Recv"), shownCount(row, "Sent"));
                }
                QCOMPARE(HopListView()->model()->rowCount(), 3);
                QCOMPARE(mainWindow()->windowTitle(), title);
                QCOMPARE(StatusText(255), QStringLiteral("Stopped"));
                // Start begins again with discovery: the first hop counts from its probe.
                const int last = Hops().at(0)->GetSent();
                QVERIFY(xdotool({ "key", "Return" }));
                QTRY_VERIFY_WITH_TIMEOUT(
                    hopsListed() && WindowSession().Phase() == TracePhase::Monitoring && Hops().at(0)->GetSent() < last,
                    TRACE_TIMEOUT_MS);
                stopTrace();
                QCOMPARE(boxes, QStringList());
            });
            return;
        }
        runProgram("", [] { QVERIFY(grayed(IDM_CONTINUE)); });
        QVERIFY(!readFile("hopwarden.ini").contains("Continue"));
    }

    // With Keep monitoring after errors on, a hop whose last request failed says so in its row (its image,
    // the error in its tool tip) until it answers again; the other rows stay as they were.
    void hopInErrorShowsInItsRow()
    {
        if (!ownProcess())
            return;
        useRoute(SECOND_HOP_FAILS_A_WHILE);
        writeFile("hopwarden.ini", QByteArray(NO_NAMES) + "[Setup]\r\nPingDelay=100\r\nKeepMonitoring=1\r\n");
        runProgram(TARGET, [] {
            QTRY_VERIFY_WITH_TIMEOUT(hopsListed() && RowImage(1) == HOP_IMAGE_ERROR, TRACE_TIMEOUT_MS);
            QCOMPARE(RowImage(0), HOP_IMAGE_ACTIVE);
            QCOMPARE(RowImage(2), HOP_IMAGE_ACTIVE);
            const QString error = QStringLiteral("Last request failed: Destination host unreachable");
            QCOMPARE(RowErrorText(1), error);
            QTreeView *view = HopListView();
            const QPoint row = view->viewport()->mapToGlobal(view->visualRect(view->model()->index(1, 2)).center());
            QVERIFY(xdotool({ "mousemove", QString::number(row.x()), QString::number(row.y()) }));
            QTRY_COMPARE(QToolTip::text(), error);
            savePicture("hop-in-error.png");
            // It answers again: the row is as any other.
            QTRY_VERIFY_WITH_TIMEOUT(RowImage(1) == HOP_IMAGE_ACTIVE, TRACE_TIMEOUT_MS);
            QVERIFY(shownCount(1, "Recv") > 1);
            QCOMPARE(RowErrorText(1), QString());
            QVERIFY(xdotool({ "mousemove", "2", "2" }));
            QVERIFY(xdotool({ "mousemove", QString::number(row.x()), QString::number(row.y() + 1) }));
            QTest::qWait(1000);
            QVERIFY(!QToolTip::isVisible());
            stopTrace();
            QCOMPARE(boxes, QStringList());
        });
    }

    void menuKeysOpenTheHopMenu_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("Shift+F10") << "shift+F10";
        QTest::newRow("Menu") << "Menu";
    }
    // The hop menu from the keyboard: Tab from the target box to the list, a row chosen with the arrow keys,
    // and the key opens that row's menu at the row, wherever the mouse is; its items work by their keys.
    void menuKeysOpenTheHopMenu()
    {
        QFETCH(QString, key);
        if (!ownProcess())
            return;
        runProgram(TARGET, [key] {
            QTRY_VERIFY_WITH_TIMEOUT(hopsListed(), TRACE_TIMEOUT_MS);
            stopTrace();
            QVERIFY(xdotool({ "mousemove", "2", "2" }));
            QVERIFY(xdotool({ "key", "Tab", "Home", "Down" }));
            QTreeView *view = HopListView();
            QCOMPARE(QApplication::focusWidget(), view);
            QCOMPARE(view->selectionModel()->selectedRows().value(0).row(), 1);
            const QRect row(view->viewport()->mapToGlobal(view->visualRect(view->model()->index(1, 0)).topLeft()),
                view->visualRect(view->model()->index(1, 0)).size());
            // The menu runs its own loop until it closes: what is done with it is done from there.
            const auto withMenu = [&](const std::function<void(QMenu *)> &inMenu) {
                bool seen = false;
                QTimer poll;
                QObject::connect(&poll, &QTimer::timeout, [&] {
                    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
                    if (!menu || seen)
                        return;
                    seen = true;
                    poll.stop();
                    inMenu(menu);
                    if (QApplication::activePopupWidget() == menu)
                        menu->close();
                });
                poll.start(20);
                QVERIFY(xdotool({ "key", key }));
                QTRY_VERIFY(seen && !QApplication::activePopupWidget());
            };
            withMenu([&](QMenu *menu) {
                QCOMPARE(menu->actions().value(0)->text(), QStringLiteral("&Ignore hop 2"));
                // At the row: its top edge within a row's height below the row's, its left edge over the row.
                const QRect shown = menu->geometry();
                QVERIFY2(shown.top() >= row.top() && shown.top() <= row.bottom() + row.height()
                        && shown.left() >= row.left() && shown.left() < row.right(),
                    qPrintable(QStringLiteral("menu at %1,%2; row at %3,%4")
                                   .arg(shown.left())
                                   .arg(shown.top())
                                   .arg(row.left())
                                   .arg(row.top())));
                QVERIFY(xdotool({ "key", "i" }));
            });
            QVERIFY(Hops().at(1)->IsIgnored());
            QCOMPARE(RowImage(1), HOP_IMAGE_IGNORED);
            withMenu([&](QMenu *menu) {
                QCOMPARE(menu->actions().value(0)->text(), QStringLiteral("&Enable hop 2"));
                QVERIFY(xdotool({ "key", "Down", "Return" }));
            });
            QVERIFY(!Hops().at(1)->IsIgnored());
            QCOMPARE(RowImage(1), HOP_IMAGE_ACTIVE);
            QCOMPARE(boxes, QStringList());
        });
    }

    void saveReport_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("filter");
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("format");
        QTest::newRow("text") << "report.txt" << -1 << "report.txt" << int(ReportFormat::Text);
        QTest::newRow("csv") << "report.csv" << -1 << "report.csv" << int(ReportFormat::Csv);
        QTest::newRow("json") << "report.json" << -1 << "report.json" << int(ReportFormat::Json);
        QTest::newRow("html") << "report.html" << -1 << "report.html" << int(ReportFormat::Html);
        // The last choice of the dialog is the HTML page: a name without an extension takes its own.
        QTest::newRow("no extension, HTML chosen") << "chosen" << 3 << "chosen.html" << int(ReportFormat::Html);
    }
    // File > Save Report...: the file named in the dialog holds the table in the format of its
    // extension, as report mode formats it; nothing of it goes to the settings file.
    void saveReport()
    {
        QFETCH(QString, typed);
        QFETCH(int, filter);
        QFETCH(QString, file);
        QFETCH(int, format);
        if (!ownProcess())
            return;
        const QString path = QDir::current().absoluteFilePath(file);
        QFile::remove(path);
        runProgram(TARGET, [&] {
            QTRY_VERIFY_WITH_TIMEOUT(hopsListed(), TRACE_TIMEOUT_MS);
            stopTrace();
            // The dialog runs its own loop until it closes: it is filled in from a timer of that loop.
            QTimer driver;
            bool filledIn = false;
            QObject::connect(&driver, &QTimer::timeout, [&] {
                auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
                if (!dialog || !dialog->isVisible() || filledIn)
                    return;
                filledIn = true;
                driver.stop();
                auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
                QVERIFY(name);
                QCOMPARE(name->text(), QStringLiteral("hopwarden-report.txt"));
                if (filter >= 0) {
                    auto *types = dialog->findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
                    QVERIFY(types);
                    QCOMPARE(types->count(), 4);
                    QTest::keyClick(types, Qt::Key_End);
                    QCOMPARE(types->currentIndex(), filter);
                    QTest::qWait(SETTLE_MS);
                    savePicture("save-report.png");
                }
                QVERIFY(xdotool({ "key", "ctrl+a" }));
                QVERIFY(xdotool({ "type", "--delay", "20", QDir::current().absoluteFilePath(typed) }));
                QVERIFY(xdotool({ "key", "Return" }));
            });
            driver.start(50);
            clickMenuItem("alt+f", SAVE_REPORT_ITEM);
            QTRY_VERIFY_WITH_TIMEOUT(filledIn && !QApplication::activeModalWidget(), TRACE_TIMEOUT_MS);
            QTRY_VERIFY(QFile::exists(path));
            const QByteArray saved = readFile(path);
            ReportHeading heading = WindowReportHeading(WindowSession());
            heading.time = "TIME";
            const QByteArray expected
                = QByteArray::fromStdString(FormatReport(Hops(), Columns(), ReportFormat(format), heading));
            // The page says when it was saved; everything else is the table's.
            const QString shown = QString::fromUtf8(saved).replace(
                QRegularExpression("<dt>Time</dt><dd>[^<]*</dd>"), "<dt>Time</dt><dd>TIME</dd>");
            QCOMPARE(shown, QString::fromUtf8(expected));
            QVERIFY(saved.contains("10.0.0.3"));
            if (format == int(ReportFormat::Html)) {
                QVERIFY(saved.contains("<dt>Target</dt><dd>10.0.0.3</dd>"));
                QVERIFY(saved.contains("<dt>Address</dt><dd>10.0.0.3</dd>"));
                QVERIFY(saved.contains("<dt>Probe</dt><dd>ICMP echo</dd>"));
                QVERIFY(saved.contains(("<dt>From host</dt><dd>" + QSysInfo::machineHostName() + "</dd>").toUtf8()));
                QVERIFY(saved.contains("<dt>Started</dt>") && heading.runningSeconds >= 0);
            }
            QCOMPARE(boxes, QStringList());
            // A folder that is not there: no file, and the reason for the box.
            QString error;
            QVERIFY(!SaveReportFile(QDir::current().filePath("missing/" + file), WindowSession(), &error));
            QVERIFY(!error.isEmpty());
            QVERIFY(!QFile::exists(QDir::current().filePath("missing/" + file)));
        });
        QCOMPARE(setupSection(readFile("hopwarden.ini")).size(), 8);
    }

    void saveReportDialogComesBack_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("type"); // the key's value, "" for none
        QTest::addColumn<bool>("folderGone");
        QTest::newRow("an HTML page") << "reports/trace.html"
                                      << "html" << false;
        QTest::newRow("text, the default type") << "reports/trace.txt"
                                                << "" << false;
        QTest::newRow("CSV in a folder removed since") << "reports/trace.csv"
                                                       << "csv" << true;
    }
    // Save Report's dialog opens at the next start where the last report went, with its type chosen;
    // the settings file holds the type only while it is not text. A folder that has gone is no place to
    // open in: the dialog opens in the current folder then, the type still the last one.
    void saveReportDialogComesBack()
    {
        QFETCH(QString, file);
        QFETCH(QString, type);
        QFETCH(bool, folderGone);
        const int phase = ownProcess(2);
        if (phase == 0)
            return;
        const QString folder = QDir::current().absoluteFilePath("reports");
        const QString suffix = type.isEmpty() ? QStringLiteral("txt") : type;
        // The dialog runs its own loop until it closes: it is looked at from a timer of that loop.
        bool handled = false;
        QTimer driver;
        auto whenDialogShows = [&](const std::function<void(QFileDialog *)> &action) {
            QObject::connect(&driver, &QTimer::timeout, [&, action] {
                auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
                if (!dialog || !dialog->isVisible() || handled)
                    return;
                handled = true;
                driver.stop();
                action(dialog);
            });
            driver.start(50);
        };
        if (phase == 1) {
            QVERIFY(QDir().mkpath(folder));
            runProgram(TARGET, [&] {
                QTRY_VERIFY_WITH_TIMEOUT(hopsListed(), TRACE_TIMEOUT_MS);
                stopTrace();
                whenDialogShows([&](QFileDialog *) {
                    QVERIFY(xdotool({ "key", "ctrl+a" }));
                    QVERIFY(xdotool({ "type", "--delay", "20", QDir::current().absoluteFilePath(file) }));
                    QVERIFY(xdotool({ "key", "Return" }));
                });
                clickMenuItem("alt+f", SAVE_REPORT_ITEM);
                QTRY_VERIFY_WITH_TIMEOUT(handled && !QApplication::activeModalWidget(), TRACE_TIMEOUT_MS);
                QTRY_VERIFY(QFile::exists(file));
            });
            const QByteArray settings = readFile("hopwarden.ini");
            QVERIFY2(settings.contains("ReportFolder=" + folder.toUtf8() + "\r\n"), settings.constData());
            QCOMPARE(settings.contains("ReportType="), !type.isEmpty());
            if (!type.isEmpty())
                QVERIFY(settings.contains("ReportType=" + type.toUtf8() + "\r\n"));
            return;
        }
        if (folderGone)
            QVERIFY(QDir(folder).removeRecursively());
        runProgram("", [&] {
            whenDialogShows([&](QFileDialog *dialog) {
                QCOMPARE(dialog->directory().absolutePath(), folderGone ? QDir::currentPath() : folder);
                QVERIFY2(
                    dialog->selectedNameFilter().contains("*." + suffix), qPrintable(dialog->selectedNameFilter()));
                auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
                QVERIFY(name);
                QCOMPARE(name->text(), "hopwarden-report." + suffix);
                dialog->reject();
            });
            clickMenuItem("alt+f", SAVE_REPORT_ITEM);
            QTRY_VERIFY_WITH_TIMEOUT(handled && !QApplication::activeModalWidget(), TRACE_TIMEOUT_MS);
        });
    }

    // Options > Probe... worked with the keys: TCP to port 443 chosen while an echo trace runs leaves that
    // trace as it is and acts from the next Start, which the title shows; the file keeps [Probe] while
    // the choice is not echo; after a restart the dialog shows it and the start-up trace uses it; echo
    // chosen again takes the section away, and the file is the first exit's again.
    void probeDialogOnOffAndAfterARestart()
    {
        if (ownProcess(4) == 0)
            return;
        const QString flowTitle = QStringLiteral(" [TCP SYN to port 443]");
        auto shownTitle = [] { return desktop->title(mainWindow()->winId()); };
        auto traceListed = [] {
            QTRY_VERIFY_WITH_TIMEOUT(
                hopsListed() && WindowSession().Phase() == TracePhase::Monitoring && Hops().at(2)->GetReceived() > 1,
                TRACE_TIMEOUT_MS);
        };
        // Start from the target box; the session takes the probe only then.
        auto start = [&](ProbeProtocol protocol) {
            QVERIFY(xdotool({ "key", "Return" }));
            QTRY_COMPARE_WITH_TIMEOUT(WindowSession().TraceProbe().protocol, protocol, TRACE_TIMEOUT_MS);
            traceListed();
        };
        if (phase() == 1) {
            runProgram(TARGET, [&] {
                traceListed();
                QVERIFY(!shownTitle().contains('['));
                stopTrace();
            });
            QFile::remove("first.ini");
            QVERIFY(QFile::copy("hopwarden.ini", "first.ini"));
        } else if (phase() == 2) {
            runProgram(TARGET, [&] {
                traceListed();
                const QString echoTitle = shownTitle();
                withProbeDialog([](QDialog *dialog) {
                    QCOMPARE(probeFields(dialog), (QStringList { "ICMP echo", "", "56" }));
                    QVERIFY(QRect(QPoint(0, 0), desktop->screenSize()).contains(dialog->frameGeometry()));
                    // Each control in a place of its own: a box whose dropped list took room would cover
                    // the fields below it.
                    QList<QWidget *> controls;
                    for (QWidget *child : dialog->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
                        if (child->isVisible() && !child->isWindow())
                            controls << child;
                    QCOMPARE(controls.size(), 8);
                    for (int i = 0; i < controls.size(); ++i)
                        for (int j = i + 1; j < controls.size(); ++j)
                            QVERIFY2(!controls[i]->geometry().intersects(controls[j]->geometry()),
                                qPrintable(controls[i]->metaObject()->className() + QStringLiteral(" ")
                                    + controls[i]->objectName() + " covers " + controls[j]->metaObject()->className()
                                    + " " + controls[j]->objectName()));
                    // The protocol first, then the port; Enter is OK.
                    QVERIFY(xdotool({ "type", "T" }));
                    QVERIFY(xdotool({ "key", "Tab" }));
                    QVERIFY(xdotool({ "type", "443" }));
                    QCOMPARE(probeFields(dialog), (QStringList { "TCP", "443", "56" }));
                    savePicture("probe-dialog.png");
                    QVERIFY(xdotool({ "key", "Return" }));
                });
                QCOMPARE(shownTitle(), echoTitle);
                QCOMPARE(WindowSession().TraceProbe().protocol, ProbeProtocol::Icmp);
                stopTrace();
                start(ProbeProtocol::Tcp);
                QCOMPARE(shownTitle(), echoTitle + flowTitle);
                savePicture("probe-tcp-trace.png");
                stopTrace();
            });
            QCOMPARE(probeSection(readFile("hopwarden.ini")), (QStringList { "Protocol=tcp", "Port=443", "Size=56" }));
        } else if (phase() == 3) {
            runProgram(TARGET, [&] {
                traceListed();
                QCOMPARE(WindowSession().TraceProbe().protocol, ProbeProtocol::Tcp);
                QVERIFY2(shownTitle().endsWith(flowTitle), qPrintable(shownTitle()));
                stopTrace();
                withProbeDialog([](QDialog *dialog) {
                    QCOMPARE(probeFields(dialog), (QStringList { "TCP", "443", "56" }));
                    QVERIFY(xdotool({ "type", "I" }));
                    QCOMPARE(probeFields(dialog).value(0), QStringLiteral("ICMP echo"));
                    QVERIFY(xdotool({ "key", "Return" }));
                });
                start(ProbeProtocol::Icmp);
                QVERIFY2(!shownTitle().contains('['), qPrintable(shownTitle()));
                stopTrace();
            });
            QCOMPARE(probeSection(readFile("hopwarden.ini")), QStringList());
        } else {
            QCOMPARE(withoutWindowSection(readFile("hopwarden.ini")), withoutWindowSection(readFile("first.ini")));
        }
        QCOMPARE(boxes, QStringList());
    }

    void copyOffersHtml_data()
    {
        QTest::addColumn<int>("copyHtml");
        QTest::newRow("CopyHTML on") << 1;
        QTest::newRow("CopyHTML off") << 0;
    }
    // Ctrl+C with CopyHTML on offers the text as text/html to other X clients as well; the plain text is
    // the same in both cases.
    void copyOffersHtml()
    {
        QFETCH(int, copyHtml);
        if (!ownProcess())
            return;
        writeFile(
            "hopwarden.ini", QByteArray(NO_NAMES) + "[Setup]\r\nCopyHTML=" + QByteArray::number(copyHtml) + "\r\n");
        runProgram(TARGET, [copyHtml] {
            QTRY_VERIFY_WITH_TIMEOUT(hopsListed(), TRACE_TIMEOUT_MS);
            stopTrace();
            QVERIFY(xdotool({ "key", "ctrl+c" }));
            const QString text = QString::fromStdString(FormatTraceText());
            QCOMPARE(text.startsWith("<FONT FACE=\"Courier\">\r\n<PRE>\r\n"), copyHtml == 1);
            const QStringList targets = desktop->run("xclip", { "-o", "-selection", "clipboard", "-t", "TARGETS" })
                                            .split('\n', Qt::SkipEmptyParts);
            QVERIFY2(targets.contains("text/plain") || targets.contains("UTF8_STRING"), qPrintable(targets.join(' ')));
            QCOMPARE(targets.contains("text/html"), copyHtml == 1);
            QCOMPARE(desktop->clipboardText(), text);
            if (copyHtml)
                QCOMPARE(desktop->run("xclip", { "-o", "-selection", "clipboard", "-t", "text/html" }), text);
        });
    }
};

HOPWARDEN_DESKTOP_MAIN(TestDesktopCommands)

#include "tst_desktop_commands.moc"
