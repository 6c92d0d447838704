// The main window from inside, on a real X server: the program runs in this process on the xcb platform,
// on a desktop of its own (Xvfb with openbox), and is driven with xdotool through the X server, so
// keys, clicks and menus take the way a person's do. Asserts the widgets' geometry as laid out and
// painted, the focus, and the clipboard as another X client reads it.
//
// Each test function runs in a process of its own (tests/gui/ownprocess.h), which makes its own desktop.
#include "app/historypane.h"
#include "app/mainwindow.h"
#include "app/startup.h"
#include "echo/pinger.h"
#include "hoptable/clipboard.h"
#include "hoptable/hoplist.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "resources/resourcedata.h"
#include "tests/gui/ownprocess.h"
#include "windowondesktop.h"
#include "xdesktop.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDockWidget>
#include <QFile>
#include <QHash>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSizeGrip>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>

namespace {

constexpr int TRACE_TIMEOUT_MS = 15000;
// Right edges of the first two status bar parts, in pixels from the bar's left edge, at the 8-point font
// they are measured in.
constexpr int STATUS_PART_RIGHT_EDGES[2] = { 48, 240 };
constexpr int COUNT_COLUMN_WIDTH = 50;

// Three hops that answer at once; names are not looked up (the Host Name column is hidden) so that
// nothing leaves the machine.
const char ROUTE[] = "hop 10.0.0.1 rtt=1\nhop 10.0.0.2 rtt=2\nhop 10.0.0.3 rtt=3\n";
const char TARGET[] = "10.0.0.3";
const char NO_NAMES[] = "[Columns]\r\nColumn2=0\r\n";
// The hop list's background, as it paints where no row is.
constexpr QRgb LIST_BACKGROUND = qRgb(0, 0, 128);
const char LATENCY_CHART_ITEM[] = "Latency &Chart";
// Seconds of history each hop gathers before a test looks at the pane.
constexpr int HISTORY_SECONDS = 3;

QString describe(const QRect &rect)
{
    return QStringLiteral("%1..%2").arg(rect.left()).arg(rect.right() + 1);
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

// The whole screen as the X server shows it.
QImage screenImage()
{
    const QString path = QDir::current().absoluteFilePath(QStringLiteral("screen.png"));
    return desktop->saveScreen(path) ? QImage(path) : QImage();
}

// The main window's area of a widget.
QRect inWindow(const QWidget *widget)
{
    return QRect(widget->mapTo(mainWindow(), QPoint(0, 0)), widget->size());
}

QRect onScreen(const QWidget *widget, const QRect &rect)
{
    return QRect(widget->mapToGlobal(rect.topLeft()), rect.size());
}

QString describeRect(const QRect &rect)
{
    return QStringLiteral("(%1,%2 %3x%4)").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

// How many pixels of the screen's rectangle have this colour.
int pixelsOf(const QImage &screen, const QRect &rect, QRgb colour)
{
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            count += (screen.pixel(x, y) & RGB_MASK) == (colour & RGB_MASK);
    return count;
}

// The runs of rows of a screen column, between top and bottom, whose colour is not the background.
QList<QPair<int, int>> paintedRuns(const QImage &screen, int x, int top, int bottom, QRgb background)
{
    QList<QPair<int, int>> runs;
    for (int y = top; y <= bottom; ++y) {
        if ((screen.pixel(x, y) & RGB_MASK) == (background & RGB_MASK))
            continue;
        if (!runs.isEmpty() && runs.last().second == y - 1)
            runs.last().second = y;
        else
            runs.append({ y, y });
    }
    return runs;
}

bool clickAt(const QPoint &point)
{
    return xdotool({ "mousemove", QString::number(point.x()), QString::number(point.y()), "click", "1" });
}

// The history clock: the system's until the test freezes it, so what the pane shows stays put.
std::atomic<qint64> frozenClockMs { 0 };

void useFreezableClock()
{
    WindowHistory().setClock([] {
        const qint64 frozen = frozenClockMs.load();
        return frozen ? frozen : QDateTime::currentMSecsSinceEpoch();
    });
}

// Every hop has answered for a few seconds of history.
bool historyGathered()
{
    if (WindowHistory().rowCount() != 3)
        return false;
    for (int row = 0; row < 3; ++row)
        if (WindowHistory().row(row)->bucketCount() < std::size_t(HISTORY_SECONDS))
            return false;
    return true;
}

// WCAG's relative luminance of an sRGB colour, and the contrast ratio of two colours (1 to 21).
double luminance(QRgb colour)
{
    const auto linear = [](int channel) {
        const double value = channel / 255.0;
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(colour)) + 0.7152 * linear(qGreen(colour)) + 0.0722 * linear(qBlue(colour));
}

double contrast(QRgb first, QRgb second)
{
    const double a = luminance(first);
    const double b = luminance(second);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// A text as the screen shows it: the colour that covers most of its rectangle is what it is drawn on,
// and the pixel that stands out most from that is the core of a glyph's stroke.
struct TextContrast
{
    QString name;
    QRgb background = 0;
    QRgb text = 0;
    double ratio = 1;
};

TextContrast textContrast(const QImage &screen, const QString &name, const QRect &rect)
{
    TextContrast seen { name };
    QHash<QRgb, int> counts;
    const QRect inside = rect & screen.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[screen.pixel(x, y) & RGB_MASK];
    int most = 0;
    for (auto count = counts.cbegin(); count != counts.cend(); ++count)
        if (count.value() > most) {
            most = count.value();
            seen.background = count.key();
        }
    for (auto count = counts.cbegin(); count != counts.cend(); ++count)
        if (const double ratio = contrast(count.key(), seen.background); ratio > seen.ratio) {
            seen.ratio = ratio;
            seen.text = count.key();
        }
    return seen;
}

QString describeContrasts(const QList<TextContrast> &seen)
{
    QString text;
    for (const TextContrast &area : seen)
        text += QStringLiteral("%1: #%2 on #%3, %4:1\n")
                    .arg(area.name)
                    .arg(area.text, 6, 16, QLatin1Char('0'))
                    .arg(area.background, 6, 16, QLatin1Char('0'))
                    .arg(area.ratio, 0, 'f', 1);
    return text;
}

// A widget's rectangle on the screen, less a margin that leaves its frame out.
QRect inner(const QWidget *widget, int margin = 3)
{
    return onScreen(widget, widget->rect().adjusted(margin, margin, -margin, -margin));
}

// Fusion with a dark colour set, as a desktop's dark theme gives it to Qt programs.
QPalette darkPalette()
{
    const QColor window(53, 53, 53);
    const QColor base(35, 35, 35);
    const QColor disabledText(127, 127, 127);
    QPalette palette(Qt::white, window, QColor(80, 80, 80), QColor(30, 30, 30), QColor(40, 40, 40), Qt::white,
        Qt::white, base, window);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::Midlight, QColor(66, 66, 66));
    palette.setColor(QPalette::Shadow, QColor(20, 20, 20));
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, QColor(25, 25, 25));
    palette.setColor(QPalette::ToolTipText, Qt::white);
    palette.setColor(QPalette::Highlight, QColor(42, 130, 218));
    palette.setColor(QPalette::HighlightedText, base);
    palette.setColor(QPalette::Link, QColor(42, 130, 218));
    palette.setColor(QPalette::PlaceholderText, disabledText);
    for (const QPalette::ColorRole role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText })
        palette.setColor(QPalette::Disabled, role, disabledText);
    return palette;
}

// WCAG's least contrast for text of a normal size.
constexpr double LEAST_TEXT_CONTRAST = 4.5;

} // namespace

class TestDesktopWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;

    // The texts that the menu bar, the status bar, the target box and the history pane show now, each
    // with the contrast it has on the screen.
    static void measureTexts(QList<TextContrast> &seen, const QString &when)
    {
        // Nothing under the mouse is highlighted, and the pane has repainted since.
        QVERIFY(xdotool({ "mousemove", "0", "0" }));
        QTest::qWait(HISTORY_REPAINT_MS + SETTLE_MS);
        QList<QPair<QString, QRect>> areas;
        QMenuBar *menuBar = mainWindow()->menuBar();
        for (QAction *menu : menuBar->actions())
            areas.append({ "menu " + menu->text(), onScreen(menuBar, menuBar->actionGeometry(menu)) });
        QStatusBar *bar = mainWindow()->statusBar();
        if (!StatusText(255).isEmpty()) {
            const int width = bar->fontMetrics().horizontalAdvance(StatusText(255));
            areas.append({ "status message", onScreen(bar, QRect(3, 3, width + 6, bar->height() - 6)) });
        } else {
            for (int part = 0; part < 3; ++part)
                if (!StatusText(part).isEmpty())
                    areas.append({ QStringLiteral("status part %1").arg(part),
                        inner(bar->findChild<QWidget *>(QStringLiteral("part%1").arg(part)), 2) });
        }
        if (TargetBox()->isEnabled() && !TargetBox()->currentText().isEmpty())
            areas.append({ "target box", inner(TargetBox()->lineEdit(), 2) });
        QDockWidget *dock = HistoryDock();
        for (QToolButton *span : dock->findChildren<QToolButton *>())
            areas.append({ "span " + span->text(), inner(span) });
        auto *chart = dock->findChild<HistoryChart *>();
        const QRect plot = chart->plotArea();
        areas.append(
            { "chart title", onScreen(chart, QRect(plot.left(), 0, plot.width(), chart->fontMetrics().height() + 2)) });
        areas.append({ "chart axis", onScreen(chart, QRect(0, plot.top() - 8, plot.left() - 4, plot.height() + 16)) });
        if (WindowHistory().rowCount() == 0) {
            areas.append({ "empty chart", onScreen(chart, plot.adjusted(2, 2, -2, -2)) });
        } else {
            auto *strips = dock->findChild<HistoryStrips *>();
            areas.append({ "strip labels", onScreen(strips, QRect(0, 0, plot.left() - 4, strips->height())) });
        }
        const QImage screen = screenImage();
        QVERIFY(!screen.isNull());
        for (const auto &[name, rect] : std::as_const(areas))
            seen.append(textContrast(screen, when + name, rect));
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
        // A later phase of a test starts with the file the one before it left.
        if (qEnvironmentVariableIntValue("HOPWARDEN_TEST_PHASE") <= 1)
            writeFile("hopwarden.ini", NO_NAMES);
        SetMessageBoxPresenter([](HWND, const char *text, const char *, UINT) {
            qWarning("unexpected box: %s", text);
            return IDOK;
        });
    }

    void statusBarPartsSideBySide_data()
    {
        QTest::addColumn<int>("pointSize");
        QTest::newRow("the 8-point font of the widths") << 8;
        QTest::newRow("a large font") << 16;
    }
    // During a trace the three parts stand side by side at their widths, each showing its own text whole:
    // at the 8-point font the right edges are 48 and 240; a larger font widens them alike.
    void statusBarPartsSideBySide()
    {
        QFETCH(int, pointSize);
        if (!ownProcess())
            return;
        QFont font(QStringLiteral("MS Sans Serif"), pointSize);
        font.setStyleHint(QFont::SansSerif);
        QApplication::setFont(font);
        runProgram(TARGET, [pointSize] {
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
                // The first part holds the hop's number up to that of a full list, whatever the trace shows now.
                if (part == 0)
                    QVERIFY2(widget->fontMetrics().horizontalAdvance("Hop 40") <= widget->contentsRect().width(),
                        qPrintable(describe(parts[0])));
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
                if (pointSize == 8)
                    QCOMPARE(parts[part].right() + 1, STATUS_PART_RIGHT_EDGES[part]);
                else
                    QVERIFY(parts[part].right() + 1 > STATUS_PART_RIGHT_EDGES[part] * 3 / 2);
            }
            // The second edge stays five times the first, as at the 8-point font.
            QVERIFY2(std::abs((parts[1].right() + 1) - 5 * (parts[0].right() + 1)) <= 5,
                qPrintable(describe(parts[0]) + " " + describe(parts[1])));
            // The last part runs to the end of the bar, where the size grip sits over its corner.
            const QSizeGrip *grip = bar->findChild<QSizeGrip *>();
            const int end = grip && grip->isVisible() ? grip->geometry().left() : bar->width();
            QVERIFY2(parts[2].right() + 1 >= end,
                qPrintable(QStringLiteral("part 2 is %1, the bar ends at %2").arg(describe(parts[2])).arg(end)));
        });
    }

    void helpWindowWholeOnTheScreen_data()
    {
        QTest::addColumn<QByteArray>("placement");
        QTest::newRow("main window at the foot of the screen") << QByteArray("Xpos=150\r\nYpos=420\r\n");
        QTest::newRow("at the right edge") << QByteArray("Xpos=324\r\nYpos=150\r\n");
        QTest::newRow("in the top left corner") << QByteArray("Xpos=0\r\nYpos=0\r\n");
    }
    // Help > Contents opens its window over the middle of the main window and whole on the screen's free
    // area, frame included, wherever the main window stands.
    void helpWindowWholeOnTheScreen()
    {
        QFETCH(QByteArray, placement);
        if (!ownProcess())
            return;
        writeFile("hopwarden.ini", QByteArray(NO_NAMES) + "[Window]\r\n" + placement + "Width=700\r\nHeight=340\r\n");
        runProgram("", [] {
            PostMessage(MainWindow(), WM_COMMAND, IDM_HELP, 0);
            QWidget *help = nullptr;
            QTRY_VERIFY((help = qApp->findChild<QWidget *>(QStringLiteral("helpWindow")))
                || (help = mainWindow()->findChild<QWidget *>(QStringLiteral("helpWindow"))));
            QVERIFY(QTest::qWaitForWindowExposed(help));
            const QRect outer = desktop->settledOuterGeometry(help->winId());
            const QRect owner = desktop->settledOuterGeometry(mainWindow()->winId());
            const QRect area = mainWindow()->screen()->availableGeometry();
            const QString where = QStringLiteral("help at %1, main window at %2, the screen's free area %3")
                                      .arg(describeRect(outer), describeRect(owner), describeRect(area));
            QVERIFY2(area.contains(outer), qPrintable(where));
            // Over the middle of the main window, as far as the screen lets it be.
            QVERIFY2(std::abs(outer.center().x() - owner.center().x()) <= 2, qPrintable(where));
        });
    }

    void paneGivesWayToTheList_data()
    {
        QTest::addColumn<QByteArray>("scale");
        QTest::addColumn<QByteArray>("placement");
        QTest::addColumn<int>("height");
        QTest::newRow("the first size, a tall pane") << QByteArray("1") << QByteArray() << 200;
        QTest::newRow("the first size at scale 2, a tall pane") << QByteArray("2") << QByteArray() << 200;
        QTest::newRow("a tall window, made small and tall again")
            << QByteArray("1") << QByteArray("Xpos=20\r\nYpos=20\r\nWidth=700\r\nHeight=700\r\n") << 160;
    }
    // The history pane at the height it was left at leaves the list more than three and a half rows: in a
    // small window it gives way, down to its own least height; where the window has room it keeps its
    // height, and gets it back when the window grows again.
    void paneGivesWayToTheList()
    {
        QFETCH(QByteArray, scale);
        QFETCH(QByteArray, placement);
        QFETCH(int, height);
        if (!qEnvironmentVariableIsSet("HOPWARDEN_TEST_PHASE")) {
            qputenv("QT_SCALE_FACTOR", scale);
            ownProcess();
            qunsetenv("QT_SCALE_FACTOR");
            return;
        }
        writeFile("hopwarden.ini",
            QByteArray(NO_NAMES) + "[Window]\r\n" + placement + "History=" + QByteArray::number(height) + "\r\n");
        const bool tall = !placement.isEmpty();
        runProgram(TARGET, [tall, height] {
            QTRY_VERIFY_WITH_TIMEOUT(hopsListed(), TRACE_TIMEOUT_MS);
            QDockWidget *dock = HistoryDock();
            QTreeView *view = HopListView();
            auto check = [&](bool roomy) {
                QTest::qWait(SETTLE_MS);
                const double rows
                    = double(view->viewport()->height()) / view->visualRect(view->model()->index(0, 0)).height();
                const QString layout = QStringLiteral("list %1, %2 rows; pane %3; window %4")
                                           .arg(describeRect(inWindow(view)))
                                           .arg(rows, 0, 'f', 2)
                                           .arg(describeRect(inWindow(dock)), describeRect(mainWindow()->geometry()));
                QVERIFY2(dock->isVisible() && dock->height() >= dock->minimumSizeHint().height(), qPrintable(layout));
                QVERIFY2(rows > 3.5, qPrintable(layout));
                QVERIFY2(roomy == (dock->height() == height), qPrintable(layout));
            };
            check(tall);
            if (!tall)
                return;
            mainWindow()->resize(mainWindow()->width(), 300);
            QTRY_VERIFY(mainWindow()->height() <= 300);
            check(false);
            mainWindow()->resize(mainWindow()->width(), 700);
            QTRY_VERIFY(mainWindow()->height() >= 650);
            check(true);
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

    // View > Latency Chart shows the pane between the hop list and the status bar, as wide as the window,
    // and painted there on the screen; the item again (by its key) hides it and gives the list the room.
    void historyPaneFromTheViewMenu()
    {
        if (!ownProcess())
            return;
        runProgram(TARGET, [] {
            QTRY_VERIFY_WITH_TIMEOUT(hopsListed(), TRACE_TIMEOUT_MS);
            QVERIFY(!HistoryPaneShown());
            QVERIFY(xdotool({ "key", "alt+v" }));
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            QVERIFY2(menu, "Alt+V opened no menu");
            QAction *item = nullptr;
            for (QAction *action : menu->actions())
                if (action->text() == QLatin1String(LATENCY_CHART_ITEM))
                    item = action;
            QVERIFY2(item, "the View menu has no Latency Chart item");
            QVERIFY(!item->isChecked());
            QVERIFY(clickAt(menu->mapToGlobal(menu->actionGeometry(item).center())));
            QVERIFY(!QApplication::activePopupWidget());

            QMainWindow *window = mainWindow();
            QDockWidget *dock = HistoryDock();
            QVERIFY(dock);
            QTRY_VERIFY(HistoryPaneShown() && dock->isVisible());
            QVERIFY(item->isChecked());
            QTest::qWait(SETTLE_MS);
            QTreeView *view = HopListView();
            const QRect list = inWindow(view);
            const QRect pane = inWindow(dock);
            const QRect bar = inWindow(window->statusBar());
            const QString layout = QStringLiteral("list %1, pane %2, status bar %3, window %4 wide")
                                       .arg(describeRect(list), describeRect(pane), describeRect(bar))
                                       .arg(window->width());
            QVERIFY2(pane.top() > list.bottom() && pane.bottom() < bar.top(), qPrintable(layout));
            QVERIFY2(pane.left() == 0 && pane.width() == window->width(), qPrintable(layout));
            QVERIFY2(list.width() == pane.width(), qPrintable(layout));
            QVERIFY2(pane.height() >= HISTORY_PANE_DEFAULT_HEIGHT / 2, qPrintable(layout));

            // On the screen: the chart's white plot where the widgets say it is, the list's blue just above.
            auto *chart = dock->findChild<HistoryChart *>();
            QVERIFY(chart && chart->isVisible());
            const QRect plot = onScreen(chart, chart->plotArea()).adjusted(1, 1, -1, -1);
            QImage screen = screenImage();
            QVERIFY(!screen.isNull());
            const int white = pixelsOf(screen, plot, qRgb(255, 255, 255));
            QVERIFY2(white > plot.width() * plot.height() / 2,
                qPrintable(QStringLiteral("%1 of the plot's %2 pixels are white")
                               .arg(white)
                               .arg(plot.width() * plot.height())));
            const QPoint listBottom = view->viewport()->mapToGlobal(QPoint(5, view->viewport()->height() - 2));
            QCOMPARE(screen.pixel(listBottom) & RGB_MASK, LIST_BACKGROUND & RGB_MASK);

            QVERIFY(xdotool({ "key", "alt+v" }));
            QVERIFY(QApplication::activePopupWidget());
            QVERIFY(xdotool({ "key", "c" }));
            QTRY_VERIFY(!HistoryPaneShown() && !dock->isVisible());
            QVERIFY(!item->isChecked());
            QTest::qWait(SETTLE_MS);
            QCOMPARE(inWindow(view).bottom() + 1, inWindow(window->statusBar()).top());
            screen = screenImage();
            QCOMPARE(screen.pixel(plot.center()) & RGB_MASK, LIST_BACKGROUND & RGB_MASK);
        });
    }

    void textStandsOutFromItsBackground_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("default palette") << false;
        QTest::newRow("dark palette") << true;
    }

    // Every text of the menu bar, the toolbar, the status bar and the history pane, as painted on the
    // screen, has a contrast of at least 4.5:1 with what it is drawn on, under the default palette and
    // under a dark one.
    void textStandsOutFromItsBackground()
    {
        QFETCH(bool, dark);
        if (!ownProcess())
            return;
        if (dark) {
            QApplication::setStyle(QStringLiteral("Fusion"));
            QApplication::setPalette(darkPalette());
        }
        runProgram("", [&] {
            QList<TextContrast> seen;
            // Idle, the pane shown with nothing in it, then during a trace, then stopped with the target
            // box enabled again.
            PostMessage(MainWindow(), WM_COMMAND, IDM_HISTORY_PANE, 0);
            QTRY_VERIFY(HistoryPaneShown());
            measureTexts(seen, "idle, ");
            TargetBox()->setEditText(TARGET);
            PostMessage(MainWindow(), WM_COMMAND, IDM_START, 0);
            QTRY_VERIFY_WITH_TIMEOUT(historyGathered(), TRACE_TIMEOUT_MS);
            QTRY_VERIFY(!StatusText(0).isEmpty() && !StatusText(1).isEmpty());
            measureTexts(seen, "tracing, ");
            stopTrace();
            measureTexts(seen, "stopped, ");
            if (qEnvironmentVariableIsSet("HOPWARDEN_ARTIFACTS")) {
                QDir().mkpath(qEnvironmentVariable("HOPWARDEN_ARTIFACTS"));
                screenImage()
                    .copy(mainWindow()->frameGeometry())
                    .save(qEnvironmentVariable("HOPWARDEN_ARTIFACTS")
                        + (dark ? "/contrast-dark.png" : "/contrast-default.png"));
            }
            const QString figures = describeContrasts(seen);
            std::fputs(qPrintable(figures), stdout);
            for (const TextContrast &area : std::as_const(seen))
                QVERIFY2(
                    area.ratio >= LEAST_TEXT_CONTRAST, qPrintable(area.name + " stands out too little:\n" + figures));
        });
    }

    void viewItemsOnOffAndAfterARestart_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("title"); // the column it shows, or none
        QTest::newRow("StDev") << "S&tDev"
                               << "StDev";
        QTest::newRow("Jitter") << "&Jitter"
                                << "Jitter";
        QTest::newRow("Tenths of milliseconds") << "Te&nths of milliseconds" << QString();
    }
    // Each View item clicked on: its column or its tenths on the screen and on the clipboard; after a
    // restart still on, then clicked off; and the file the program leaves is again the first exit's.
    void viewItemsOnOffAndAfterARestart()
    {
        QFETCH(QString, item);
        QFETCH(QString, title);
        const int phase = ownProcess(4);
        if (phase == 0)
            return;
        if (phase == 1) {
            // The first exit after a trace of the same target, which the recent list keeps.
            runProgram(TARGET, [] {
                QTRY_VERIFY_WITH_TIMEOUT(hopsListed(), TRACE_TIMEOUT_MS);
                stopTrace();
            });
            QFile::remove("first.ini");
            QVERIFY(QFile::copy("hopwarden.ini", "first.ini"));
            return;
        }
        if (phase == 4) {
            QFile first("first.ini");
            QVERIFY(first.open(QIODevice::ReadOnly));
            QFile last("hopwarden.ini");
            QVERIFY(last.open(QIODevice::ReadOnly));
            QCOMPARE(last.readAll(), first.readAll());
            return;
        }
        runProgram(TARGET, [&] {
            QTRY_VERIFY_WITH_TIMEOUT(hopsListed() && Hops().at(2)->GetReceived() > 2, TRACE_TIMEOUT_MS);
            stopTrace();
            // Shown as the settings file left it: off at first, on after the restart.
            auto shown = [&] {
                if (!title.isEmpty())
                    return columnTitled(title) >= 0;
                return HopListView()->model()->index(2, columnTitled("RTT")).data().toString().contains('.');
            };
            QCOMPARE(shown(), phase == 3);
            QVERIFY(xdotool({ "key", "alt+v" }));
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            QVERIFY2(menu, "Alt+V opened no menu");
            QAction *action = nullptr;
            for (QAction *candidate : menu->actions())
                if (candidate->text() == item)
                    action = candidate;
            QVERIFY2(action, qPrintable(item));
            QCOMPARE(action->isChecked(), phase == 3);
            QVERIFY(clickAt(menu->mapToGlobal(menu->actionGeometry(action).center())));
            QVERIFY(!QApplication::activePopupWidget());
            QCOMPARE(action->isChecked(), phase == 2);
            QCOMPARE(shown(), phase == 2);

            // On the screen the cells read as the model holds them; the clipboard as the cells.
            QTreeView *view = HopListView();
            if (phase == 2 && !title.isEmpty()) {
                const int column = columnTitled(title);
                QVERIFY(view->header()->sectionSize(column) > 0);
                QVERIFY(paintedWhole(view, view->model()->index(2, column)));
                QVERIFY(view->model()->index(2, column).data().toString().endsWith("ms"));
            }
            QVERIFY(xdotool({ "key", "ctrl+c" }));
            const QString copied = desktop->clipboardText();
            QCOMPARE(copied, QString::fromStdString(FormatTraceText()));
            const QString rtt = view->model()->index(2, columnTitled("RTT")).data().toString();
            QVERIFY2(copied.split("\r\n").value(4).contains(" " + rtt + " "), qPrintable(copied));
            if (!title.isEmpty())
                QCOMPARE(copied.startsWith("Hop") && copied.section("\r\n", 0, 0).contains(title), phase == 2);
        });
    }

    // On the painted strips a hop that loses one ping in ten is a sliver of red along its foot, never
    // red from top to foot.
    void historyStripsShowLossAtItsShare()
    {
        if (!ownProcess())
            return;
        writeFile("route.txt", "hop 10.0.0.1 rtt=1\nhop 10.0.0.2 rtt=2 loss=.........x\nhop 10.0.0.3 rtt=3\n");
        // A lost ping costs its time-out: a short one keeps every second busy.
        writeFile("hopwarden.ini", QByteArray(NO_NAMES) + "[Setup]\r\nPingTimeout=20\r\n");
        useFreezableClock();
        runProgram(TARGET, [] {
            PostMessage(MainWindow(), WM_COMMAND, IDM_HISTORY_PANE, 0);
            QTRY_VERIFY_WITH_TIMEOUT(historyGathered(), TRACE_TIMEOUT_MS);
            stopTrace();
            frozenClockMs = QDateTime::currentMSecsSinceEpoch();
            auto *minute = HistoryDock()->findChild<QToolButton *>(QStringLiteral("span0"));
            QVERIFY(minute);
            QVERIFY(clickAt(minute->mapToGlobal(minute->rect().center())));
            auto *strips = HistoryDock()->findChild<HistoryStrips *>();
            QVERIFY(strips && strips->isVisible());
            QTest::qWait(HISTORY_REPAINT_MS + SETTLE_MS);
            auto *legend = HistoryDock()->findChild<QWidget *>(QStringLiteral("historyLegend"));
            QVERIFY(legend && legend->isVisible() && legend->width() > 0);

            const QRect area = onScreen(strips, strips->rect());
            const QImage screen = screenImage();
            QVERIFY(!screen.isNull());
            const QRgb background = screen.pixel(area.bottomRight());
            // A second of the lossy hop well inside the shown buckets.
            auto *chart = HistoryDock()->findChild<HistoryChart *>();
            const std::vector<HistoryBin> bins = HistoryBins(*WindowHistory().row(1), chart->shownStart(),
                chart->shownEnd(), chart->plotArea().left(), strips->width() - chart->plotArea().left() - 8);
            QVERIFY(bins.size() >= std::size_t(HISTORY_SECONDS));
            // A whole second inside the trace, with losses and more replies.
            const auto busy = std::find_if(bins.begin() + 1, bins.end() - 1, [](const HistoryBin &candidate) {
                return candidate.bucket.lost > 0 && candidate.bucket.received > 4 * candidate.bucket.lost;
            });
            QVERIFY(busy != bins.end() - 1);
            const HistoryBin &bin = *busy;
            const int x = strips->mapToGlobal(QPoint(int((bin.x0 + bin.x1) / 2), 0)).x();
            const QList<QPair<int, int>> runs = paintedRuns(screen, x, area.top(), area.bottom(), background);
            QCOMPARE(runs.size(), 3);
            const QRect strip(x, runs[1].first, 1, runs[1].second - runs[1].first + 1);
            const int red = pixelsOf(screen, strip, qRgb(220, 0, 0));
            QVERIFY2(red >= 1 && red * 3 <= strip.height(),
                qPrintable(QStringLiteral("%1 of the strip's %2 pixels are red").arg(red).arg(strip.height())));
            // The foot is red, the top is the latency's colour.
            QCOMPARE(screen.pixel(x, runs[1].second) & RGB_MASK, qRgb(220, 0, 0) & RGB_MASK);
            QVERIFY(screen.pixel(x, runs[1].first) != screen.pixel(x, runs[1].second));
        });
    }

    // Hovering over a bucket of the chart under the window manager brings up a tooltip with the pane's
    // text of that bucket.
    void historyTooltipOverABucket()
    {
        if (!ownProcess())
            return;
        useFreezableClock();
        runProgram(TARGET, [] {
            PostMessage(MainWindow(), WM_COMMAND, IDM_HISTORY_PANE, 0);
            QTRY_VERIFY_WITH_TIMEOUT(historyGathered(), TRACE_TIMEOUT_MS);
            stopTrace();
            frozenClockMs = QDateTime::currentMSecsSinceEpoch();
            // One minute across the chart: each second's bucket is several pixels wide.
            auto *minute = HistoryDock()->findChild<QToolButton *>(QStringLiteral("span0"));
            QVERIFY(minute);
            QVERIFY(clickAt(minute->mapToGlobal(minute->rect().center())));
            QVERIFY(minute->isChecked());

            auto *chart = HistoryDock()->findChild<HistoryChart *>();
            QVERIFY(chart && chart->isVisible());
            const QRect plot = chart->plotArea();
            const int row = chart->shownRow();
            QCOMPARE(row, 2);
            const std::vector<HistoryBin> bins = HistoryBins(
                *WindowHistory().row(row), chart->shownStart(), chart->shownEnd(), plot.left(), plot.width());
            QVERIFY(bins.size() >= std::size_t(HISTORY_SECONDS));
            // A bucket with buckets on either side, so the nearest one is not a matter of a pixel.
            const HistoryBin &bin = bins[bins.size() / 2];
            QVERIFY2(
                bin.x1 - bin.x0 >= 4, qPrintable(QStringLiteral("a bucket is %1 pixels wide").arg(bin.x1 - bin.x0)));
            const QPoint centre = chart->mapToGlobal(QPoint(int((bin.x0 + bin.x1) / 2), plot.center().y()));
            QVERIFY(xdotool({ "mousemove", QString::number(centre.x()), QString::number(centre.y()) }));
            QTRY_VERIFY2(QToolTip::isVisible(), "no tooltip over the bucket");
            QCOMPARE(QToolTip::text(), HistoryBinText(bin.bucket));
            QCOMPARE(QToolTip::text(), chart->hoverText());
            QVERIFY(QToolTip::text().startsWith(QDateTime::fromSecsSinceEpoch(bin.bucket.start).toString("HH:mm:ss")));

            // The tip is a window of its own that the X server shows, beside the mouse.
            QWidget *tip = nullptr;
            for (QWidget *widget : QApplication::topLevelWidgets())
                if (widget->inherits("QTipLabel") && widget->isVisible())
                    tip = widget;
            QVERIFY(tip);
            QVERIFY(QTest::qWaitForWindowExposed(tip));
            const QRect near = tip->frameGeometry().adjusted(-40, -40, 40, 40);
            QVERIFY2(near.contains(centre),
                qPrintable(QStringLiteral("tip at %1, mouse at %2,%3")
                               .arg(describeRect(tip->frameGeometry()))
                               .arg(centre.x())
                               .arg(centre.y())));
            QVERIFY(xdotool({ "mousemove", "0", "0" }));
            QTRY_VERIFY(!QToolTip::isVisible());
        });
    }

    // A click on a hop's strip, as painted on the screen, selects that hop's row in the list, and the
    // chart shows that hop.
    void historyStripClickSelectsTheHop()
    {
        if (!ownProcess())
            return;
        runProgram(TARGET, [] {
            PostMessage(MainWindow(), WM_COMMAND, IDM_HISTORY_PANE, 0);
            QTRY_VERIFY_WITH_TIMEOUT(historyGathered(), TRACE_TIMEOUT_MS);
            auto *strips = HistoryDock()->findChild<HistoryStrips *>();
            QVERIFY(strips && strips->isVisible());
            auto *chart = HistoryDock()->findChild<HistoryChart *>();
            QTest::qWait(HISTORY_REPAINT_MS + SETTLE_MS);

            // The strips one below the other, told apart by the background between them.
            const QRect area = onScreen(strips, strips->rect());
            const QImage screen = screenImage();
            QVERIFY(!screen.isNull());
            const QRgb background = screen.pixel(area.bottomRight());
            const QList<QPair<int, int>> runs
                = paintedRuns(screen, area.center().x(), area.top(), area.bottom(), background);
            QCOMPARE(runs.size(), 3);

            QTreeView *view = HopListView();
            QVERIFY(view->selectionModel()->selectedRows().isEmpty());
            QCOMPARE(chart->shownRow(), 2);
            for (const int row : { 1, 0, 2 }) {
                QVERIFY(clickAt(QPoint(area.center().x(), (runs[row].first + runs[row].second) / 2)));
                const QModelIndexList selected = view->selectionModel()->selectedRows();
                QVERIFY2(selected.size() == 1 && selected.first().row() == row,
                    qPrintable(QStringLiteral("the click on strip %1 selected %2 rows, the first %3")
                                   .arg(row)
                                   .arg(selected.size())
                                   .arg(selected.isEmpty() ? -1 : selected.first().row())));
                QCOMPARE(view->currentIndex().row(), row);
                QCOMPARE(chart->shownRow(), row);
            }
        });
    }
};

HOPWARDEN_DESKTOP_MAIN(TestDesktopWindow)

#include "tst_desktop_window.moc"
