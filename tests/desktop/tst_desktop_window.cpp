// The main window from inside, on a real X server: the program runs in this process on the xcb platform,
// on a desktop of its own (Xvfb with openbox), and is driven with xdotool through the X server, so
// keys, clicks and menus take the way a person's do. Asserts the widgets' geometry as laid out and
// painted, the focus, and the clipboard as another X client reads it.
//
// Each test function runs in a process of its own (tests/gui/ownprocess.h), which makes its own desktop.
#include "app/mainwindow.h"
#include "app/startup.h"
#include "hoptable/clipboard.h"
#include "hoptable/hoplist.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "tests/gui/ownprocess.h"
#include "xdesktop.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSizeGrip>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

XDesktop *desktop = nullptr;

constexpr int TRACE_TIMEOUT_MS = 15000;
// Time for the X server, the window manager and the program to deal with what xdotool sent.
constexpr int SETTLE_MS = 300;
// Right edges of the first two status bar parts, in pixels from the bar's left edge.
constexpr int STATUS_PART_RIGHT_EDGES[2] = { 48, 240 };
constexpr int COUNT_COLUMN_WIDTH = 50;

// Three hops that answer at once; names are not looked up (the Host Name column is hidden) so that
// nothing leaves the machine.
const char ROUTE[] = "hop 10.0.0.1 rtt=1\nhop 10.0.0.2 rtt=2\nhop 10.0.0.3 rtt=3\n";
const char TARGET[] = "10.0.0.3";
const char NO_NAMES[] = "[Columns]\r\nColumn2=0\r\n";

QMainWindow *mainWindow()
{
    return qobject_cast<QMainWindow *>(WindowWidget(MainWindow()));
}

bool xdotool(const QStringList &arguments)
{
    const bool done = desktop->xdotool(arguments);
    QTest::qWait(SETTLE_MS);
    return done;
}

QString describe(const QRect &rect)
{
    return QStringLiteral("%1..%2").arg(rect.left()).arg(rect.right() + 1);
}

// The displayed column with this title, or -1.
int columnTitled(const QString &title)
{
    QAbstractItemModel *model = HopListView()->model();
    for (int column = 0; column < model->columnCount(); ++column)
        if (model->headerData(column, Qt::Horizontal).toString() == title)
            return column;
    return -1;
}

// Exposes the option a view's delegate paints a cell with.
class CellOption : public QStyledItemDelegate
{
public:
    QStyleOptionViewItem of(QTreeView *view, const QModelIndex &index) const
    {
        QStyleOptionViewItem option;
        option.initFrom(view->viewport());
        option.widget = view;
        option.rect = view->visualRect(index);
        initStyleOption(&option, index);
        return option;
    }
};

// Whether the cell's text is painted whole: the style elides a text wider than its text rectangle
// less the text margin on either side (QCommonStyle's view item text).
bool paintedWhole(QTreeView *view, const QModelIndex &index)
{
    const QStyleOptionViewItem option = CellOption().of(view, index);
    QStyle *style = view->style();
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &option, view);
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    return option.fontMetrics.horizontalAdvance(option.text) <= textRect.width() - 2 * margin;
}

} // namespace

class TestDesktopWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;

    static void writeFile(const QString &name, const QByteArray &text)
    {
        QFile file(name);
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
        file.write(text);
    }

    // Runs the program with this command line; `whileRunning` is called once its window is active on the
    // desktop, then the program is ended with the Exit command.
    static void runProgram(const char *commandLine, const std::function<void()> &whileRunning)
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

    static bool hopsListed() { return Hops().count == 3 && HopListView()->model()->rowCount() == 3; }

    static void stopTrace()
    {
        QVERIFY(xdotool({ "key", "Escape" }));
        QTRY_COMPARE_WITH_TIMEOUT(StatusText(255), QStringLiteral("Stopped"), TRACE_TIMEOUT_MS);
    }

private slots:
    void initTestCase()
    {
        if (!desktop) {
            // The launching process makes the folder that the children start in and work in.
            QVERIFY(m_folder.isValid());
            QVERIFY(QDir::setCurrent(m_folder.path()));
            return;
        }
        writeFile("route.txt", ROUTE);
        qputenv("HOPWARDEN_ICMP_MODULE", qgetenv("HOPWARDEN_BIN_DIR") + "/hopwarden-simnet.so");
        qputenv("HOPWARDEN_SIMNET_SCENARIO", QDir::current().absoluteFilePath("route.txt").toLocal8Bit());
        writeFile("hopwarden.ini", NO_NAMES);
        SetMessageBoxPresenter([](HWND, const char *text, const char *, UINT) {
            qWarning("unexpected box: %s", text);
            return IDOK;
        });
    }

    // During a trace the three parts stand side by side at their widths, each showing its own text whole.
    void statusBarPartsSideBySide()
    {
        if (!ownProcess())
            return;
        runProgram(TARGET, [] {
            QTRY_VERIFY_WITH_TIMEOUT(hopsListed() && StatusText(255).isEmpty(), TRACE_TIMEOUT_MS);
            QStatusBar *bar = mainWindow()->statusBar();
            QTRY_VERIFY(!StatusText(0).isEmpty() && !StatusText(2).isEmpty());
            SetStatusText(1, "%s", "10.0.0.2");
            QTest::qWait(SETTLE_MS);
            QRect parts[3];
            for (int part = 0; part < 3; ++part) {
                auto *widget = bar->findChild<QWidget *>(QStringLiteral("part%1").arg(part));
                QVERIFY(widget);
                QVERIFY2(widget->isVisible(), qPrintable(QStringLiteral("part %1 is hidden").arg(part)));
                parts[part] = widget->geometry();
                const int textWidth = widget->fontMetrics().horizontalAdvance(StatusText(part));
                QVERIFY2(textWidth <= widget->contentsRect().width(),
                    qPrintable(QStringLiteral("part %1 (%2) cannot show \"%3\"")
                                   .arg(part)
                                   .arg(describe(parts[part]), StatusText(part))));
            }
            for (int part = 0; part < 2; ++part) {
                QVERIFY2(parts[part].right() < parts[part + 1].left(),
                    qPrintable(QStringLiteral("part %1 (%2) overlaps part %3 (%4)")
                                   .arg(part)
                                   .arg(describe(parts[part]))
                                   .arg(part + 1)
                                   .arg(describe(parts[part + 1]))));
                QCOMPARE(parts[part].right() + 1, STATUS_PART_RIGHT_EDGES[part]);
            }
            // The last part runs to the end of the bar, where the size grip sits over its corner.
            const QSizeGrip *grip = bar->findChild<QSizeGrip *>();
            const int end = grip && grip->isVisible() ? grip->geometry().left() : bar->width();
            QVERIFY2(parts[2].right() + 1 >= end,
                qPrintable(QStringLiteral("part 2 is %1, the bar ends at %2").arg(describe(parts[2])).arg(end)));
        });
    }

    void menusLeaveTheStatusText_data()
    {
        QTest::addColumn<bool>("traceFirst");
        QTest::addColumn<QString>("status");
        QTest::newRow("idle") << false << "Ready";
        QTest::newRow("after a trace") << true << "Stopped";
    }

    // Opening the menus and moving over their items shows no texts of their own: the status bar keeps
    // what the program put there.
    void menusLeaveTheStatusText()
    {
        QFETCH(bool, traceFirst);
        QFETCH(QString, status);
        if (!ownProcess())
            return;
        runProgram(traceFirst ? TARGET : "", [&] {
            if (traceFirst) {
                QTRY_VERIFY_WITH_TIMEOUT(hopsListed(), TRACE_TIMEOUT_MS);
                stopTrace();
            }
            QCOMPARE(StatusText(255), status);
            QVERIFY(xdotool({ "key", "alt+f" }));
            QMenu *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            QVERIFY2(menu, "Alt+F opened no menu");
            QCOMPARE(StatusText(255), status);
            QVERIFY(xdotool({ "key", "Right" }));
            QVERIFY(xdotool({ "key", "Down" }));
            QCOMPARE(StatusText(255), status);
            menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            QVERIFY(menu);
            for (QAction *action : menu->actions()) {
                if (action->isSeparator())
                    continue;
                const QPoint centre = menu->mapToGlobal(menu->actionGeometry(action).center());
                QVERIFY(xdotool({ "mousemove", QString::number(centre.x()), QString::number(centre.y()) }));
                QCOMPARE(StatusText(255), status);
            }
            QVERIFY(xdotool({ "key", "Escape", "Escape" }));
            QVERIFY(!QApplication::activePopupWidget());
            QCOMPARE(StatusText(255), status);
        });
    }

    // Ctrl+L drops the target list down; during a trace the box is disabled, and Esc must not leave a
    // list on the screen that nothing can close.
    void hostnameListDuringATrace()
    {
        if (!ownProcess())
            return;
        runProgram(TARGET, [] {
            QTRY_VERIFY_WITH_TIMEOUT(hopsListed(), TRACE_TIMEOUT_MS);
            QComboBox *box = TargetBox();
            QVERIFY(!box->isEnabled());
            QVERIFY(xdotool({ "key", "ctrl+l" }));
            QWidget *list = box->view()->window();
            if (list->isVisible())
                QVERIFY(xdotool({ "key", "Escape" }));
            QVERIFY2(!list->isVisible(), "the disabled box's list is still dropped down after Esc");
        });
    }

    // A right click on the hop list opens the hop menu and nothing else: the keyboard focus stays where
    // it was and no row is highlighted.
    void rightClickLeavesFocusAndSelection()
    {
        if (!ownProcess())
            return;
        runProgram(TARGET, [] {
            QTRY_VERIFY_WITH_TIMEOUT(hopsListed(), TRACE_TIMEOUT_MS);
            stopTrace();
            // The focus where a person puts it: a click into the target edit (the box holds the focus
            // for its edit).
            QWidget *box = TargetBox();
            const QWidget *edit = TargetBox()->lineEdit();
            const QPoint inEdit = edit->mapToGlobal(edit->rect().center());
            QVERIFY(xdotool({ "mousemove", QString::number(inEdit.x()), QString::number(inEdit.y()), "click", "1" }));
            QCOMPARE(QApplication::focusWidget(), box);

            QTreeView *view = HopListView();
            const QPoint row = view->viewport()->mapToGlobal(view->visualRect(view->model()->index(0, 1)).center());
            // The hop menu runs its own loop until it closes, so the Esc that closes it goes with the
            // click, in one xdotool call.
            QVERIFY(xdotool({ "mousemove", QString::number(row.x()), QString::number(row.y()), "click", "3", "sleep",
                "0.5", "key", "Escape" }));
            QVERIFY(!QApplication::activePopupWidget());
            QCOMPARE(QApplication::focusWidget(), box);
            QVERIFY2(view->selectionModel()->selectedIndexes().isEmpty(), "a row is highlighted");
        });
    }

    // With the default widths the Sent and Recv columns show counts up to 999999 whole.
    void countsShowWhole()
    {
        if (!ownProcess())
            return;
        runProgram(TARGET, [] {
            QTRY_VERIFY_WITH_TIMEOUT(hopsListed(), TRACE_TIMEOUT_MS);
            stopTrace();
            QTreeView *view = HopListView();
            for (const QString &title : { QStringLiteral("Sent"), QStringLiteral("Recv") }) {
                const int column = columnTitled(title);
                QVERIFY2(column >= 0, qPrintable(title));
                QCOMPARE(view->header()->sectionSize(column), COUNT_COLUMN_WIDTH);
                for (const char *count : { "9", "99999", "999999" }) {
                    QVERIFY(SetCellText(0, column, count));
                    QVERIFY2(paintedWhole(view, view->model()->index(0, column)),
                        qPrintable(QStringLiteral("%1 is elided in %2").arg(count, title)));
                }
            }
        });
    }

    // Ctrl+C after a trace puts the program's text of the table on the clipboard, as any other X
    // client reads it.
    void copyPutsTheTableOnTheClipboard()
    {
        if (!ownProcess())
            return;
        runProgram(TARGET, [] {
            QTRY_VERIFY_WITH_TIMEOUT(hopsListed(), TRACE_TIMEOUT_MS);
            stopTrace();
            QVERIFY(xdotool({ "key", "ctrl+c" }));
            const QString text = desktop->clipboardText();
            QVERIFY(text.contains("10.0.0.1") && text.contains("10.0.0.3"));
            QCOMPARE(text, QString::fromStdString(FormatTraceText()));
        });
    }
};

int main(int argc, char *argv[])
{
    // The children that run the tests make the desktop; the launching process needs none.
    std::unique_ptr<XDesktop> own;
    if (qEnvironmentVariableIsSet("HOPWARDEN_TEST_PHASE")) {
        own = std::make_unique<XDesktop>();
        if (!own->start()) {
            std::fprintf(stderr, "tst_desktop_window: %s\n", qPrintable(own->error()));
            return 1;
        }
        desktop = own.get();
        qputenv("DISPLAY", desktop->display().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication application(argc, argv);
    TestDesktopWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktop_window.moc"
