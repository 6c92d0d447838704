// The settings file as a user meets it: the real program, in-process, started in a directory of the
// test's own with a file written by hand (or none), and ended with the Exit command.
#include "ownprocess.h"
#include "programrun.h"

#include "app/mainwindow.h"
#include "app/startup.h"
#include "hoptable/hoplist.h"
#include "platform/gui/menu.h"
#include "platform/msgbox.h"
#include "platform/profile.h"
#include "platform/window.h"
#include "settings/options.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QRandomGenerator>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// What the program showed while it ran.
struct Seen
{
    QList<int> options; // the eight of Settings, in file order
    // Filled side by side with `widths`: entry i of both is the list's column i. A hidden column
    // has no entry, so the ones behind it move up.
    QStringList titles; // of the displayed list columns
    QList<int> widths;
    // A kind is the N of a ColumnN key, 0 to 9 here. Unlike a position in the list it does not
    // change when other columns are hidden.
    QList<int> checkedColumns; // kinds whose View item is checked
    QList<int> grayedColumns;
    // Includes the window's decoration, as the Width and Height keys do.
    QRect frame;
};

// The order is a contract with `defaultOptions` and with each row of options in the tables below;
// damagedFile also picks out index 0 (PingTimeout) and index 5 (Retries) by number.
QList<int> currentOptions()
{
    const Settings &s = AppSettings();
    return { s.PingTimeout, s.TraceDelay, s.PingDelay, s.TraceTTL, s.MaxHops, s.Retries, s.IgnoreFirst, s.CopyHTML };
}

// Must be called while the program runs, as the list, the menu and the window are asked directly.
// It returns a copy, so the result can be compared after the program has ended.
Seen look()
{
    Seen seen;
    seen.options = currentOptions();
    const QTreeView *list = HopListView();
    // The model has columns for the displayed kinds only. With Host Name hidden the loop runs nine
    // times and index 2 is "Sent"; with every column hidden it does not run at all.
    for (int column = 0; column < list->model()->columnCount(); ++column) {
        seen.titles << list->model()->headerData(column, Qt::Horizontal).toString();
        seen.widths << list->header()->sectionSize(column);
    }
    HMENU menu = GetMenu(MainWindow());
    // Covers the ten original kinds, whose commands follow each other from IDM_FIRST_COLUMN. StDev
    // and Jitter have commands of their own, which viewChoicesInTheFile asks for itself.
    for (int kind = 0; kind < 10; ++kind) {
        const UINT state = GetMenuState(menu, IDM_FIRST_COLUMN + UINT(kind), MF_BYCOMMAND);
        if (state & MF_CHECKED)
            seen.checkedColumns << kind;
        if (state & MF_GRAYED)
            seen.grayedColumns << kind;
    }
    seen.frame = WindowWidget(MainWindow())->frameGeometry();
    return seen;
}

// The index is the kind: entry 2, "Host Name", belongs to Column2. The same holds for `allWidths`,
// so both lists have to stay in step.
const QStringList allTitles
    = { "Hop", "IP Address", "Host Name", "Sent", "Recv", "RTT", "Av RTT", "Min RTT", "Max RTT", "% Loss" };
const QList<int> allWidths = { 44, 110, 240, 50, 50, 60, 70, 70, 70, 60 };
const QList<int> allKinds = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
// In the order of currentOptions(): PingTimeout 1000, TraceTTL and MaxHops 32, Retries 1, the rest
// 0.
const QList<int> defaultOptions = { 1000, 0, 0, 32, 32, 1, 0, 0 };

// The frame of a window without a usable placement: 700 by 340 in the middle of the whole screen,
// not of its available part. On 1920 by 1080 that is x = (1920 - 700) / 2 = 610 and y = (1080 -
// 340) / 2 = 370.
QRect centred()
{
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    return QRect((screen.width() - 700) / 2, (screen.height() - 340) / 2, 700, 340);
}

// The four lines in the order in which the program writes them. firstStartWritesTheDocumentedFile
// compares that order too; the other callers only look for each line.
QByteArrayList windowLines(const QRect &rect)
{
    return { "Xpos=" + QByteArray::number(rect.x()), "Ypos=" + QByteArray::number(rect.y()),
        "Width=" + QByteArray::number(rect.width()), "Height=" + QByteArray::number(rect.height()) };
}

// Writes into the current directory, which init() has set to the test's own. The file is closed
// when the function returns, so the content is on disk before the program starts. A failed open
// marks the test as failed but returns from this helper only.
void writeFile(const QByteArray &content)
{
    QFile file("hopwarden.ini");
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Gives an empty array for a file that cannot be opened as well as for an empty one.
QByteArray readFile()
{
    QFile file("hopwarden.ini");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file's lines without their ends.
QByteArrayList fileLines()
{
    // "a\r\nb\r\n" splits into "a\r", "b\r" and "". The loop takes off the \r, and the empty piece
    // behind the last line end is dropped below. An empty file gives one empty piece and so ends
    // as an empty list.
    QByteArrayList lines = readFile().split('\n');
    for (QByteArray &line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    // Removes one empty piece at most, so a blank line at the end of the file still shows up in a
    // comparison.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The value a next run reads for the key.
int fileValue(const char *section, const char *key)
{
    return int(GetPrivateProfileIntA(section, key, -999999, ".\\hopwarden.ini"));
}

} // namespace

// A test body goes on only where ownProcess() returns non-zero. With ownProcess(n) the result is
// the phase, and each phase is one step of a story told over several program runs. Local variables
// do not live from one phase to the next, so phases hand over their results in files:
// hopwarden.ini itself and the copy first.ini.
class TestSettingsFile : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Tests leave the current directory changed, some of them to a place such as /proc; cleanup()
    // returns here even when a test stopped half way.
    QString m_oldDirectory;
    // Texts of the message boxes shown since init(), in order. cleanup() fails the test if one is
    // left, so a test that expects a box must check it and then clear the list.
    std::vector<std::string> m_boxes;

    // Runs the program; `whileRunning` is called once the window is active, then the Exit command ends it.
    Seen runAndLook(const std::function<void()> &whileRunning = {})
    {
        // Taken before `whileRunning` is called: the result is the state the file produced, not
        // what the callback changed. A test that wants the state after its own commands calls
        // look() itself, as hiddenColumnShownAgain does.
        Seen seen;
        runProgram([&] {
            seen = look();
            if (whileRunning)
                whileRunning();
        });
        return seen;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_oldDirectory = QDir::currentPath();
        QVERIFY(useSimulatedRoute(m_dir, "hop 127.0.0.1\n"));
        // Records the text and answers OK at once. A real box would wait for a click and the run
        // would never reach its end.
        SetMessageBoxPresenter([this](HWND, const char *text, const char *, UINT) {
            m_boxes.push_back(text);
            return IDOK;
        });
    }
    // Runs before each data row too, so a box left over from a failed row does not count against
    // the next one.
    void init()
    {
        m_boxes.clear();
        QVERIFY(enterTestDirectory(m_dir));
    }
    void cleanup()
    {
        QVERIFY(QDir::setCurrent(m_oldDirectory));
        // A box nobody expected fails the test, with its text as the message. The condition keeps
        // front() from being called on an empty list.
        QVERIFY2(m_boxes.empty(), m_boxes.empty() ? "" : m_boxes.front().c_str());
    }

    // The one test here that compares the whole file, line by line and in order, after a start
    // without any file. It therefore also proves what is not written by default: PreferIPv6,
    // Column10, Column11 and RttTenths.
    void firstStartWritesTheDocumentedFile()
    {
        if (!ownProcess())
            return;
        // The window lines expected in the file are built from the frame measured during the run;
        // that this frame is also the centred default is a check of its own, below.
        QRect atExit;
        const Seen seen = runAndLook([&] { atExit = WindowWidget(MainWindow())->frameGeometry(); });
        QCOMPARE(seen.options, defaultOptions);
        QCOMPARE(seen.titles, allTitles);
        QCOMPARE(seen.widths, allWidths);
        QCOMPARE(seen.checkedColumns, allKinds);
        QCOMPARE(seen.frame, centred());

        // clang-format off
        QByteArrayList expected = {
            "[Setup]", "PingTimeout=1000", "TraceDelay=0", "PingDelay=0", "TraceTTL=32", "MaxHops=32", "Retries=1",
            "IgnoreFirst=0", "CopyHTML=0",
            "[Columns]", "Column0=44", "Column1=110", "Column2=240", "Column3=50", "Column4=50", "Column5=60",
            "Column6=70", "Column7=70", "Column8=70", "Column9=60",
            "[Window]",
        };
        // clang-format on
        expected << windowLines(atExit) << "[IPs]"
                 << "Selected=1";
        // Comparing complete lists catches an extra line or a changed order, which the contains()
        // checks of the other tests would let pass.
        QCOMPARE(fileLines(), expected);
        // A new file takes the platform's line ends.
        QVERIFY(readFile().endsWith("Selected=1\r\n"));
    }

    // Phase 1 starts from a partly filled file, so the program adds the keys it lacks. Phase 2
    // starts from that result and must write it again byte for byte, which shows that reading and
    // writing are exact opposites.
    void fileOfOneRunIsReadAndWrittenAgainUnchanged()
    {
        const int phase = ownProcess(2);
        if (phase == 1) {
            // The values differ from the defaults, so a value that is ignored cannot go unnoticed.
            // Column2=-200 is a hidden column with a width of its own, which must keep its sign
            // through both runs.
            writeFile("[Setup]\r\nPingTimeout=2500\r\nTraceDelay=60000\r\nIgnoreFirst=1\r\n[Columns]\r\n"
                      "Column2=-200\r\nColumn5=90\r\n[Window]\r\nXpos=30\r\nYpos=40\r\nWidth=600\r\nHeight=300\r\n");
            runProgram();
            // QFile::copy does not overwrite, so this also fails if first.ini is already there.
            QVERIFY(QFile::copy("hopwarden.ini", "first.ini"));
        }
        if (phase != 2)
            return;
        QFile firstFile("first.ini");
        QVERIFY(firstFile.open(QIODevice::ReadOnly));
        const QByteArray first = firstFile.readAll();
        // The second run rewrites hopwarden.ini at its exit; `first` holds the bytes from before,
        // taken from the copy.
        const Seen seen = runAndLook();
        // PingTimeout, TraceDelay and IgnoreFirst come from the hand-written file; the five others
        // are the defaults that phase 1 filled in.
        QCOMPARE(seen.options, QList<int>({ 2500, 60000, 0, 32, 32, 1, 1, 0 }));
        QCOMPARE(seen.frame, QRect(30, 40, 600, 300));
        QCOMPARE(readFile(), first);
    }

    // Each row is a file, the state the program must show after reading it, and lines that must be
    // in the file after exit. `hidden` lists kinds in ascending order, which editedFiles relies
    // on; `widths` lists displayed columns only. Lines not named in `written` are not checked.
    void editedFiles_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QList<int>>("options");
        QTest::addColumn<QList<int>>("hidden");
        QTest::addColumn<QList<int>>("widths");
        QTest::addColumn<QByteArrayList>("written");

        // `allWidths` without entry 2, the 240 of Host Name.
        const QList<int> noHostName = { 44, 110, 50, 50, 60, 70, 70, 70, 60 };
        // The sign says hidden and the number is the width to come back to, so the value must
        // leave the program as it came.
        QTest::newRow("Column2=-240") << QByteArray("[Columns]\nColumn2=-240\n") << defaultOptions << QList<int> { 2 }
                                      << noHostName << QByteArrayList { "Column2=-240" };
        // Zero has no sign to carry, yet it hides the column just as a negative value does.
        QTest::newRow("Column2=0") << QByteArray("[Columns]\nColumn2=0\n") << defaultOptions << QList<int> { 2 }
                                   << noHostName << QByteArrayList { "Column2=0" };
        QTest::newRow("Column1=-110") << QByteArray("[Columns]\nColumn1=-110\n") << defaultOptions << QList<int> { 1 }
                                      << QList<int> { 44, 240, 50, 50, 60, 70, 70, 70, 60 }
                                      << QByteArrayList { "Column1=-110" };
        // Column3 keeps its own width although Sent now stands at position 2: widths go by kind,
        // not by position.
        QTest::newRow("Column2=-240 and Column3=80")
            << QByteArray("[Columns]\nColumn2=-240\nColumn3=80\n") << defaultOptions << QList<int> { 2 }
            << QList<int> { 44, 110, 80, 50, 60, 70, 70, 70, 60 } << QByteArrayList { "Column2=-240", "Column3=80" };
        // Kinds 0 and 4 are gone, so the 33 of Column5 is found at index 3 and the 99 of Column9
        // at index 7.
        QTest::newRow("two hidden, widths behind them their own")
            << QByteArray("[Columns]\nColumn0=-44\nColumn4=-1\nColumn5=33\nColumn9=99\n") << defaultOptions
            << QList<int> { 0, 4 } << QList<int> { 110, 240, 50, 33, 70, 70, 70, 99 }
            << QByteArrayList { "Column0=-44", "Column4=-1", "Column5=33", "Column9=99" };
        // The list has no columns at all here, so look() returns empty titles and widths.
        QTest::newRow("every column hidden")
            << QByteArray("[Columns]\nColumn0=-1\nColumn1=-2\nColumn2=-3\nColumn3=-4\nColumn4=-5\nColumn5=-6\n"
                          "Column6=-7\nColumn7=-8\nColumn8=-9\nColumn9=-10\n")
            << defaultOptions << allKinds << QList<int> {}
            << QByteArrayList { "Column0=-1", "Column5=-6", "Column9=-10" };
        // Only the lowest bit of a switch counts: 2 is binary 10 and reads as off, 3 is binary 11
        // and reads as on, and -1 has all bits set and reads as on. What is written back is a
        // plain 0 or 1.
        QTest::newRow("IgnoreFirst=2") << QByteArray("[Setup]\nIgnoreFirst=2\n") << defaultOptions << QList<int> {}
                                       << allWidths << QByteArrayList { "IgnoreFirst=0" };
        QTest::newRow("IgnoreFirst=3") << QByteArray("[Setup]\nIgnoreFirst=3\n")
                                       << QList<int> { 1000, 0, 0, 32, 32, 1, 1, 0 } << QList<int> {} << allWidths
                                       << QByteArrayList { "IgnoreFirst=1" };
        QTest::newRow("CopyHTML=-1") << QByteArray("[Setup]\nCopyHTML=-1\n")
                                     << QList<int> { 1000, 0, 0, 32, 32, 1, 0, 1 } << QList<int> {} << allWidths
                                     << QByteArrayList { "CopyHTML=1" };
        // One above the limit of 8000. The value is replaced by the default 1000, not cut down to
        // 8000.
        QTest::newRow("PingTimeout=8001") << QByteArray("[Setup]\nPingTimeout=8001\n") << defaultOptions
                                          << QList<int> {} << allWidths << QByteArrayList { "PingTimeout=1000" };
        // Each value is judged alone and falls back to its own default. TraceTTL, MaxHops and
        // Retries are one above their limits of 128, 40 and 10; PingDelay is the smallest 32-bit
        // number.
        QTest::newRow("every option out of range")
            << QByteArray("[Setup]\nPingTimeout=-1\nTraceDelay=-5\nPingDelay=-2147483648\nTraceTTL=129\n"
                          "MaxHops=41\nRetries=11\n")
            << defaultOptions << QList<int> {} << allWidths
            << QByteArrayList { "PingTimeout=1000", "TraceDelay=0", "PingDelay=0", "TraceTTL=32", "MaxHops=32",
                   "Retries=1" };
        // The limits themselves are still valid. Together with the row above this fixes the exact
        // border, for example 40 accepted and 41 refused for MaxHops. PingDelay stays at 0 here.
        QTest::newRow("every option at a limit")
            << QByteArray("[Setup]\nPingTimeout=8000\nTraceDelay=600000\nPingDelay=0\nTraceTTL=128\nMaxHops=40\n"
                          "Retries=10\nIgnoreFirst=1\nCopyHTML=1\n")
            << QList<int> { 8000, 600000, 0, 128, 40, 10, 1, 1 } << QList<int> {} << allWidths
            << QByteArrayList { "PingTimeout=8000", "TraceDelay=600000", "TraceTTL=128", "MaxHops=40", "Retries=10" };
        // Zero is a valid PingTimeout, TraceTTL and MaxHops and must not be mistaken for "not
        // set". For Retries the row uses 1.
        QTest::newRow("the lower limits") << QByteArray("[Setup]\nPingTimeout=0\nTraceTTL=0\nMaxHops=0\nRetries=1\n")
                                          << QList<int> { 0, 0, 0, 0, 0, 1, 0, 0 } << QList<int> {} << allWidths
                                          << QByteArrayList { "PingTimeout=0", "TraceTTL=0", "MaxHops=0", "Retries=1" };
        // A width is kept where its negative, the hidden column's key, is a number too; the list takes
        // its low 16 bits, and a hidden column the width the list had.
        QTest::newRow("widths at the ends of 32 bits")
            << QByteArray("[Columns]\nColumn1=-2147483648\nColumn2=-2147483647\nColumn3=2147483647\n") << defaultOptions
            << QList<int> { 1, 2 } << QList<int> { 44, 65535, 50, 60, 70, 70, 70, 60 }
            << QByteArrayList { "Column1=-65535", "Column2=-65535", "Column3=65535" };
        // Ypos and Height add up to more than 32 bits can hold, so computing the lower edge in an
        // int would overflow. The row checks that the program starts with its defaults and that
        // Selected goes back to 1; where the window lands is not compared.
        QTest::newRow("window keys at the ends of 32 bits")
            << QByteArray("[Window]\nXpos=-2147483648\nYpos=2147483647\nWidth=2147483647\nHeight=2147483647\n"
                          "History=2147483647\n[IPs]\nSelected=-2147483648\n")
            << defaultOptions << QList<int> {} << allWidths << QByteArrayList { "Selected=1" };
        // Names are matched without regard to letter case, and the spelling found in the file
        // stays: the value is updated under [SETUP], not under a second section named [Setup].
        QTest::newRow("names in other letter case")
            << QByteArray("[SETUP]\npingtimeout=1500\n[columns]\ncolumn2=-240\n")
            << QList<int> { 1500, 0, 0, 32, 32, 1, 0, 0 } << QList<int> { 2 } << noHostName
            << QByteArrayList { "[SETUP]", "pingtimeout=1500", "column2=-240" };
    }
    void editedFiles()
    {
        if (!ownProcess())
            return;
        QFETCH(QByteArray, file);
        QFETCH(QList<int>, options);
        QFETCH(QList<int>, hidden);
        QFETCH(QList<int>, widths);
        QFETCH(QByteArrayList, written);
        writeFile(file);
        const Seen seen = runAndLook();
        QCOMPARE(seen.options, options);
        QCOMPARE(seen.widths, widths);
        QStringList titles = allTitles;
        QList<int> checked = allKinds;
        // Goes from the back because each removal moves the later entries up. For { 0, 4 }, kind 4
        // goes first and then 0; the other way round index 4 would already be kind 5. An empty
        // `hidden` starts at -1 and skips the loop.
        for (int i = int(hidden.size()) - 1; i >= 0; --i) {
            titles.removeAt(hidden[i]);
            checked.removeAt(hidden[i]);
        }
        QCOMPARE(seen.titles, titles);
        QCOMPARE(seen.checkedColumns, checked);
        // Read after the program has ended, as the file gets its values at exit.
        const QByteArrayList lines = fileLines();
        for (const QByteArray &line : written)
            QVERIFY2(lines.contains(line), line.constData());
    }

    // A hidden column shown again from the View menu gets back the width its key held.
    // Prefer IPv6 sits after Setup behind a separator; the file holds it only while it is on.
    void preferIPv6_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("checkedAtStart");
        // How often the menu command is sent during the run; each one flips the option.
        QTest::addColumn<int>("toggles");
        QTest::addColumn<int>("written"); // -999999: no key

        // An empty array means that no file is made at all, so these rows begin as a first start
        // does.
        QTest::newRow("never chosen: no key") << QByteArray() << false << 0 << -999999;
        QTest::newRow("turned on") << QByteArray() << false << 1 << 1;
        QTest::newRow("on and off again: no key") << QByteArray() << false << 2 << -999999;
        QTest::newRow("on from the file") << QByteArray("[Setup]\nPreferIPv6=1\n") << true << 0 << 1;
        QTest::newRow("on from the file, turned off: the key goes")
            << QByteArray("[Setup]\nPreferIPv6=1\n") << true << 1 << -999999;
        QTest::newRow("0 by hand is the default: the key goes")
            << QByteArray("[Setup]\nPreferIPv6=0\n") << false << 0 << -999999;
    }
    void preferIPv6()
    {
        if (!ownProcess())
            return;
        QFETCH(QByteArray, file);
        QFETCH(bool, checkedAtStart);
        QFETCH(int, toggles);
        // Skipping the write is not the same as writing an empty file: without it there is no
        // hopwarden.ini when the program starts.
        if (!file.isEmpty())
            writeFile(file);
        bool checked = false;
        QStringList optionsMenu;
        runProgram([&] {
            HMENU menu = GetMenu(MainWindow());
            // Read before any command is sent, so it shows what came from the file alone.
            checked = GetMenuState(menu, IDM_PREFER_IPV6, MF_BYCOMMAND) & MF_CHECKED;
            // Notes the texts of the Options menu as the user sees them, with "-" for a separator,
            // so that the order can be compared after the menu is gone.
            for (QAction *action : WindowWidget(MainWindow())->findChild<QMenuBar *>()->actions())
                if (action->text() == "&Options")
                    for (QAction *item : action->menu()->actions())
                        optionsMenu << (item->isSeparator() ? QString("-") : item->text());
            for (int i = 0; i < toggles; ++i)
                SendMessage(MainWindow(), WM_COMMAND, IDM_PREFER_IPV6, 0);
            // An odd number of toggles flips the starting state and an even one restores it.
            // Started on with one toggle: true != 1 is false, so the item must be unchecked.
            QCOMPARE(
                bool(GetMenuState(menu, IDM_PREFER_IPV6, MF_BYCOMMAND) & MF_CHECKED), checkedAtStart != (toggles % 2));
        });
        QCOMPARE(checked, checkedAtStart);
        // After Setup and a separator, with the other items beyond the menu's own.
        QCOMPARE(optionsMenu.size(), 6);
        // The size was compared first, so the indexes up to 3 exist. Items 4 and 5 are counted but
        // not looked at.
        QVERIFY(optionsMenu[0].startsWith("&Setup"));
        QCOMPARE(optionsMenu[1], QString("-"));
        // The & marks the shortcut letter; it is taken out so that the test does not depend on
        // which letter has it.
        QCOMPARE(optionsMenu[2].remove('&'), QString("Prefer IPv6"));
        QCOMPARE(optionsMenu[3].remove('&'), QString("Probe..."));
        // QTEST compares with the `written` column of the current row, where -999999 stands for a
        // key that is not in the file.
        QTEST(fileValue("Setup", "PreferIPv6"), "written");
    }

    // The first row follows the number through a whole run: -240 is read as hidden, the command
    // shows the column 240 wide, and 240 is written.
    void hiddenColumnShownAgain_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("shownWidth");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("Column2=-240") << QByteArray("[Columns]\nColumn2=-240\n") << 240 << QByteArray("Column2=240");
        // Shown 0 pixels wide, it is written as 0 and starts hidden next time.
        QTest::newRow("Column2=0") << QByteArray("[Columns]\nColumn2=0\n") << 0 << QByteArray("Column2=0");
    }
    void hiddenColumnShownAgain()
    {
        if (!ownProcess())
            return;
        QFETCH(QByteArray, file);
        QFETCH(int, shownWidth);
        QFETCH(QByteArray, written);
        writeFile(file);
        Seen shown;
        runProgram([&] {
            // The View command of kind 2, Host Name. SendMessage returns after the command has
            // been handled, so look() on the next line sees the column. runAndLook() would not do,
            // as it looks before its callback.
            SendMessage(MainWindow(), WM_COMMAND, IDM_FIRST_COLUMN + 2, 0);
            shown = look();
        });
        QCOMPARE(shown.titles, allTitles);
        // All ten columns are displayed again, so position 2 and kind 2 are the same.
        QCOMPARE(shown.widths[2], shownWidth);
        QVERIFY(shown.checkedColumns.contains(2));
        QVERIFY(fileLines().contains(written));
    }

    // The spread columns and the tenths of a millisecond: in the file only while they differ from their
    // defaults (hidden at 60 pixels; off), read back as written, and gone again once back at the default.
    void viewChoicesInTheFile_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("extraTitles"); // shown after the ten
        QTest::addColumn<QList<int>>("extraWidths");
        QTest::addColumn<bool>("tenths");
        QTest::addColumn<QByteArrayList>("written");
        QTest::addColumn<QByteArrayList>("absent"); // prefixes of lines the file no longer holds

        // Column10 is StDev and Column11 is Jitter. The default of both keys is -60, hidden at 60
        // pixels.
        QTest::newRow("StDev shown") << QByteArray("[Columns]\nColumn10=80\n") << QStringList { "StDev" }
                                     << QList<int> { 80 } << false << QByteArrayList { "Column10=80" }
                                     << QByteArrayList { "Column11", "RttTenths" };
        // The list orders the two by kind; the order of the keys in the file makes no difference.
        QTest::newRow("both shown, Jitter first in the file")
            << QByteArray("[Columns]\nColumn11=75\nColumn10=70\n") << QStringList { "StDev", "Jitter" }
            << QList<int> { 70, 75 } << false << QByteArrayList { "Column10=70", "Column11=75" } << QByteArrayList {};
        // Hidden like the default but 90 wide instead of 60, so the key has something to remember
        // and stays.
        QTest::newRow("Jitter hidden at a width of its own")
            << QByteArray("[Columns]\nColumn11=-90\n") << QStringList {} << QList<int> {} << false
            << QByteArrayList { "Column11=-90" } << QByteArrayList { "Column10" };
        // -60 says the same as no key, so both lines are taken out at exit.
        QTest::newRow("hidden at the default width is the default")
            << QByteArray("[Columns]\nColumn10=-60\nColumn11=-60\n") << QStringList {} << QList<int> {} << false
            << QByteArrayList {} << QByteArrayList { "Column10", "Column11" };
        // Also hidden, but 0 differs from the default -60, so the key is kept.
        QTest::newRow("Column10=0 stays hidden")
            << QByteArray("[Columns]\nColumn10=0\n") << QStringList {} << QList<int> {} << false
            << QByteArrayList { "Column10=0" } << QByteArrayList {};
        QTest::newRow("tenths on") << QByteArray("[Window]\nRttTenths=1\n") << QStringList {} << QList<int> {} << true
                                   << QByteArrayList { "RttTenths=1" } << QByteArrayList { "Column10" };
        QTest::newRow("tenths off is the default")
            << QByteArray("[Window]\nRttTenths=0\n") << QStringList {} << QList<int> {} << false << QByteArrayList {}
            << QByteArrayList { "RttTenths" };
        // 3 is binary 11: its lowest bit turns the tenths on, and the file gets a clean 1.
        QTest::newRow("tenths: only the lowest bit counts")
            << QByteArray("[Window]\nRttTenths=3\n") << QStringList {} << QList<int> {} << true
            << QByteArrayList { "RttTenths=1" } << QByteArrayList {};
    }
    void viewChoicesInTheFile()
    {
        if (!ownProcess())
            return;
        QFETCH(QByteArray, file);
        QFETCH(QStringList, extraTitles);
        QFETCH(QList<int>, extraWidths);
        QFETCH(bool, tenths);
        QFETCH(QByteArrayList, written);
        QFETCH(QByteArrayList, absent);
        writeFile(file);
        // Seen covers only the ten original kinds, so the states of the three newer menu items are
        // collected here while the menu exists.
        bool tenthsShown = false;
        UINT stdevState = 0;
        UINT jitterState = 0;
        UINT tenthsState = 0;
        const Seen seen = runAndLook([&] {
            tenthsShown = RttTenthsShown();
            stdevState = GetMenuState(GetMenu(MainWindow()), IDM_STDEV_COLUMN, MF_BYCOMMAND);
            jitterState = GetMenuState(GetMenu(MainWindow()), IDM_JITTER_COLUMN, MF_BYCOMMAND);
            tenthsState = GetMenuState(GetMenu(MainWindow()), IDM_RTT_TENTHS, MF_BYCOMMAND);
        });
        // The extra columns stand behind the ten, whose titles and widths must not change because
        // of them.
        QCOMPARE(seen.titles, allTitles + extraTitles);
        QCOMPARE(seen.widths, allWidths + extraWidths);
        QCOMPARE(seen.checkedColumns, allKinds);
        QCOMPARE(bool(stdevState & MF_CHECKED), extraTitles.contains("StDev"));
        QCOMPARE(bool(jitterState & MF_CHECKED), extraTitles.contains("Jitter"));
        QCOMPARE(tenthsShown, tenths);
        QCOMPARE(bool(tenthsState & MF_CHECKED), tenths);
        const QByteArrayList lines = fileLines();
        for (const QByteArray &line : written)
            QVERIFY2(lines.contains(line), line.constData());
        // The match is on the start of a line, so that a key is found whatever its value. A prefix
        // must be long enough to be unique: Column1 would also hit Column10 and Column11.
        for (const QByteArray &prefix : absent)
            for (const QByteArray &line : lines)
                QVERIFY2(!line.startsWith(prefix), line.constData());
        // The ten columns are written as ever.
        QVERIFY(lines.contains("Column9=60"));
    }

    // Turned on from the View menu, the choices are kept; turned off again, the file is the first exit's.
    void viewChoicesOnAndOffAgain()
    {
        // Phase 1 makes the reference file, phase 2 turns the three choices on, phase 3 turns them
        // off again, and phase 4 only compares. Each relies on the file the one before it left
        // behind.
        const int phase = ownProcess(4);
        if (phase == 0)
            return;
        if (phase == 1) {
            // The reference has to come from a start without a file. The result is not checked, as
            // there may be nothing to remove.
            QFile::remove("hopwarden.ini");
            runProgram();
            QVERIFY(QFile::copy("hopwarden.ini", "first.ini"));
        } else if (phase == 2) {
            runProgram([] {
                for (const UINT command : { IDM_STDEV_COLUMN, IDM_JITTER_COLUMN, IDM_RTT_TENTHS })
                    SendMessage(MainWindow(), WM_COMMAND, command, 0);
            });
            const QByteArrayList lines = fileLines();
            // Positive now, where the default is -60: shown at the default width is a difference
            // worth a key.
            QVERIFY(lines.contains("Column10=60"));
            QVERIFY(lines.contains("Column11=60"));
            QVERIFY(lines.contains("RttTenths=1"));
        } else if (phase == 3) {
            // The look is taken before the commands, so `seen` proves that phase 2's choices were
            // read from the file, while the callback turns them off for phase 4.
            const Seen seen = runAndLook([] {
                QVERIFY(RttTenthsShown());
                for (const UINT command : { IDM_STDEV_COLUMN, IDM_JITTER_COLUMN, IDM_RTT_TENTHS })
                    SendMessage(MainWindow(), WM_COMMAND, command, 0);
                QVERIFY(!RttTenthsShown());
            });
            QCOMPARE(seen.titles, allTitles + QStringList({ "StDev", "Jitter" }));
        } else {
            // Compares bytes, so a leftover key, an empty line or a changed line end would each be
            // noticed.
            QFile first("first.ini");
            QVERIFY(first.open(QIODevice::ReadOnly));
            QCOMPARE(readFile(), first.readAll());
        }
    }

    // Only the file can bring the IP Address column back.
    void hiddenIpAddressColumnIsGrayedInTheViewMenu()
    {
        if (!ownProcess())
            return;
        writeFile("[Columns]\nColumn1=-110\n");
        const Seen seen = runAndLook();
        // Hidden from the start, the item must be both unchecked and gray.
        QVERIFY(seen.grayedColumns.contains(1));
        QVERIFY(!seen.checkedColumns.contains(1));
    }

    void draggedToNothingStartsHidden()
    {
        const int phase = ownProcess(2);
        if (phase == 1) {
            // Section 3 is Sent, as nothing is hidden in this run and positions equal kinds. The
            // drag leaves the column in the list at width 0; only the next start treats the 0 as
            // hidden.
            runProgram([] { HopListView()->header()->resizeSection(3, 0); });
            QVERIFY(fileLines().contains("Column3=0"));
        }
        if (phase != 2)
            return;
        const Seen seen = runAndLook();
        QVERIFY(!seen.titles.contains("Sent"));
        QVERIFY(!seen.checkedColumns.contains(3));
        // Nine titles: only Sent is gone.
        QCOMPARE(seen.titles.size(), 9);
    }

    void draggedWidthIsWritten()
    {
        const int phase = ownProcess(2);
        if (phase == 1) {
            // A plain positive width must survive to the next start, which phase 2 checks on the
            // list itself.
            runProgram([] { HopListView()->header()->resizeSection(2, 321); });
            QVERIFY(fileLines().contains("Column2=321"));
        } else if (phase == 2) {
            QCOMPARE(runAndLook().widths[2], 321);
        }
    }

    void windowPlacement_data()
    {
        QTest::addColumn<QByteArray>("window");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("on the screen") << QByteArray("Xpos=40\nYpos=50\nWidth=500\nHeight=300\n")
                                       << QRect(40, 50, 500, 300);
        // The available size is used here, because a stored window is fitted to it. The rows are
        // computed from it and so hold on any screen size.
        const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
        const int width = screen.width();
        const int height = screen.height();
        const auto stored = [](const QRect &rect) { return windowLines(rect).join('\n') + '\n'; };
        QTest::newRow("the whole screen") << stored(QRect(0, 0, width, height)) << QRect(0, 0, width, height);
        // Keys that are not there fall back one by one: the position is taken from the file and
        // the size is the default 700 by 340.
        QTest::newRow("only the position") << QByteArray("Xpos=10\nYpos=20\n") << QRect(10, 20, 700, 340);
        // Mended: the whole window on the screen it overlaps, moved in and, if need be, made smaller (a
        // placement stored at a smaller scale).
        QTest::newRow("partly off the screen")
            << stored(QRect(width - 200, height - 100, 500, 300)) << QRect(width - 500, height - 300, 500, 300);
        // Moved just far enough to be inside, with the size kept: -100 and -50 both become 0.
        QTest::newRow("partly left of and above the screen")
            << stored(QRect(-100, -50, 500, 300)) << QRect(0, 0, 500, 300);
        // Only the horizontal values change. On a screen 1920 wide the stored 2120 becomes 1920
        // and x goes from 40 to 0, while y stays 50 and the height 300.
        QTest::newRow("wider than the screen") << stored(QRect(40, 50, width + 200, 300)) << QRect(0, 50, width, 300);
        // On a screen 1080 high the stored y is 980 and the height 1380: the height is cut to
        // 1080, which leaves 0 as the only possible y. The horizontal values stay.
        QTest::newRow("taller than the screen and low")
            << stored(QRect(40, height - 100, 500, height + 300)) << QRect(40, 0, 500, height);
        // Mended: such a window would come back where nobody can see it.
        QTest::newRow("no width") << QByteArray("Xpos=40\nYpos=50\nWidth=0\nHeight=300\n") << centred();
        // A size that is not positive discards the whole placement, the valid position included.
        QTest::newRow("negative height") << QByteArray("Xpos=40\nYpos=50\nWidth=500\nHeight=-300\n") << centred();
        // No part of this window touches a screen, so there is nothing to move it in from, and the
        // default placement is used instead.
        QTest::newRow("right of every screen") << QByteArray("Xpos=30000\nYpos=50\n") << centred();
        // The lower edge is at -5000 + 300 = -4700, still above the screen. The stored 500 by 300
        // is given up together with the position.
        QTest::newRow("above every screen") << QByteArray("Xpos=0\nYpos=-5000\nWidth=500\nHeight=300\n") << centred();
        // Windows parks minimized windows at -32000, -32000; a file may hold that as if it were a
        // real position.
        QTest::newRow("minimized position of old")
            << QByteArray("Xpos=-32000\nYpos=-32000\nWidth=160\nHeight=24\n") << centred();
    }
    void windowPlacement()
    {
        if (!ownProcess())
            return;
        QFETCH(QByteArray, window);
        QFETCH(QRect, expected);
        writeFile("[Window]\n" + window);
        const Seen seen = runAndLook();
        QCOMPARE(seen.frame, expected);
        // The mended rectangle must also be the one written, so that the next start has nothing
        // left to mend.
        const QByteArrayList lines = fileLines();
        for (const QByteArray &line : windowLines(expected))
            QVERIFY2(lines.contains(line), line.constData());
    }

    // Mended: the rectangle the window comes back to, not the one it has minimized or maximized.
    void windowStateAtExit_data()
    {
        QTest::addColumn<int>("state");
        // Whether the test has to wait until the window fills the screen. Without that wait the
        // program could exit before the new size arrived, and the row would prove nothing.
        QTest::addColumn<bool>("coversScreen");
        QTest::newRow("maximized") << int(Qt::WindowMaximized) << true;
        QTest::newRow("minimized") << int(Qt::WindowMinimized) << false;
        QTest::newRow("full screen") << int(Qt::WindowFullScreen) << true;
    }
    void windowStateAtExit()
    {
        if (!ownProcess())
            return;
        QFETCH(int, state);
        QFETCH(bool, coversScreen);
        // A placement that needs no mending, so the lines after exit must be exactly these four
        // values.
        writeFile("[Window]\nXpos=40\nYpos=50\nWidth=500\nHeight=300\n");
        runProgram([&] {
            QWidget *window = WindowWidget(MainWindow());
            window->setWindowState(Qt::WindowStates(state));
            // Polls, as a change of window state can take effect later than the call.
            QTRY_VERIFY(window->windowState() & Qt::WindowStates(state));
            // The window manager's answer comes later; a minimized window keeps its rectangle here.
            if (coversScreen)
                QTRY_COMPARE(window->frameGeometry(), window->screen()->geometry());
        });
        const QByteArrayList lines = fileLines();
        for (const QByteArray &line : windowLines(QRect(40, 50, 500, 300)))
            QVERIFY2(lines.contains(line), line.constData());
    }

    void movedAndResizedWindowIsWritten()
    {
        const int phase = ownProcess(2);
        if (phase == 1) {
            QRect atExit;
            runProgram([&] {
                QWidget *window = WindowWidget(MainWindow());
                window->move(77, 88);
                window->resize(640, 400);
                // resize() sets the size without the decoration while the file holds the frame, so
                // the expected lines come from the measured frame and not from 640 and 400.
                atExit = window->frameGeometry();
            });
            QCOMPARE(atExit.topLeft(), QPoint(77, 88));
            const QByteArrayList lines = fileLines();
            for (const QByteArray &line : windowLines(atExit))
                QVERIFY2(lines.contains(line), line.constData());
        } else if (phase == 2) {
            // Taken from the file because phase 1's variables are gone, and before the run,
            // because the run writes these keys anew.
            const QRect saved(fileValue("Window", "Xpos"), fileValue("Window", "Ypos"), fileValue("Window", "Width"),
                fileValue("Window", "Height"));
            QCOMPARE(runAndLook().frame, saved);
        }
    }

    void unknownSectionsAndKeysSurvive()
    {
        if (!ownProcess())
            return;
        // Mixes known keys, unknown keys, comments and unknown sections. PingTimeout=1500 is not
        // the default, so the first check after the run shows that the program did read this file.
        const QByteArrayList handWritten = {
            "; written by hand",
            "[Setup]",
            "PingTimeout=1500",
            "Colour=blue",
            "# another comment",
            "[Extra]",
            "Anything=kept as written",
            "spaces around = the value  ",
            "[Window]",
            "Maximised=1",
            "[WhoIs]",
            "Selected=1",
            "1=whois.example.net",
        };
        writeFile(handWritten.join("\r\n") + "\r\n");
        const Seen seen = runAndLook();
        QCOMPARE(seen.options[0], 1500);
        const QByteArrayList lines = fileLines();
        // Each line must come back unchanged, including the two spaces at the end of the value in
        // [Extra].
        for (const QByteArray &line : handWritten)
            QVERIFY2(lines.contains(line), line.constData());
        // Keys of the program go into their sections, after what stood there.
        const qsizetype setup = lines.indexOf("[Setup]");
        // indexOf() gives -1 for a line that is not there. This check fails on -1, which the next
        // one would accept, so both are needed.
        QVERIFY(lines.indexOf("TraceDelay=0") > lines.indexOf("Colour=blue"));
        QVERIFY(lines.indexOf("TraceDelay=0") < lines.indexOf("[Extra]"));
        // A key that was already there is updated where it stands, directly under its section's
        // name.
        QCOMPARE(lines.indexOf("PingTimeout=1500"), setup + 1);
        // New keys must join the section that exists; a second one of the same name would be the
        // sign that they were appended blindly.
        QCOMPARE(lines.count("[Setup]"), 1);
        QCOMPARE(lines.count("[Window]"), 1);
    }

    // The values are lost, and the user hears of it once, at exit, with the file and the reason.
    void fileThatCannotBeWrittenIsSaidOnce_data()
    {
        // Selects the branch in the test. A value without a branch of its own is taken as a
        // directory to change to, as with "/proc".
        QTest::addColumn<QString>("obstacle");
        // A piece of text the message box must contain.
        QTest::addColumn<QString>("reason");
        QTest::newRow("hopwarden.ini is a directory") << "directory"
                                                      << "not a regular file";
        QTest::newRow("the current directory is removed during the run") << "removed"
                                                                         << "No such file";
        QTest::newRow("a directory where no file can be made") << "/proc"
                                                               << "";
        // File permissions do not stop root from writing, so here the program itself has to
        // respect the read-only mark.
        QTest::newRow("a read-only file, whoever runs the program") << "read-only"
                                                                    << "read-only";
        QTest::newRow("a link that another user planted") << "planted link"
                                                          << "symbolic link of another user";
    }
    void fileThatCannotBeWrittenIsSaidOnce()
    {
        if (!ownProcess())
            return;
        QFETCH(QString, obstacle);
        QFETCH(QString, reason);
        // Two of the obstacles change the current directory, so the way back is kept as an
        // absolute path.
        const QString here = QDir::currentPath();
        const QByteArray readOnly = "[Setup]\r\nPingTimeout=1000\r\n";
        const QByteArray shadowText = "root:$6$salt$hash:19000:0:99999:7:::\n";
        if (obstacle == "directory") {
            QVERIFY(QDir().mkdir("hopwarden.ini"));
        } else if (obstacle == "removed") {
            // The program runs inside "gone", and the callback below removes that directory under
            // it before the exit.
            QVERIFY(QDir().mkdir("gone") && QDir::setCurrent("gone"));
        } else if (obstacle == "read-only") {
            writeFile(readOnly);
            QVERIFY(QFile::setPermissions("hopwarden.ini", QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        } else if (obstacle == "planted link") {
            // hopwarden.ini -> a file of root's such as /etc/shadow, the link made by another user.
            if (::geteuid() != 0)
                QSKIP("only root can give a link to another user");
            QFile secret("secret");
            QVERIFY(secret.open(QIODevice::WriteOnly));
            secret.write(shadowText);
            secret.close();
            // A mode that is unlikely to arise by itself, so that a file replaced or given a new
            // mode would be noticed at the end.
            QVERIFY(::chmod("secret", 0640) == 0);
            QVERIFY(::symlink(QFileInfo(secret).absoluteFilePath().toLocal8Bit().constData(), "hopwarden.ini") == 0);
            // lchown changes the owner of the link itself; chown would follow it and change
            // `secret` instead.
            QVERIFY(::lchown("hopwarden.ini", 65534, 65534) == 0); // nobody
        } else {
            QVERIFY(QDir::setCurrent(obstacle));
        }

        // Changes a column and an option first, so that there is something to lose at exit. The
        // returned look was taken before that, which is why the options are still the defaults.
        const Seen seen = runAndLook([&] {
            SendMessage(MainWindow(), WM_COMMAND, IDM_FIRST_COLUMN + 2, 0);
            AppSettings().PingTimeout = 2000;
            // Uses the absolute path of the parent. Linux lets a directory be removed while it is
            // a process's current one; files can no longer be made in it.
            if (obstacle == "removed")
                QVERIFY(QDir(here).rmdir("gone"));
        });
        QCOMPARE(seen.options, defaultOptions);
        if (obstacle == "directory")
            QVERIFY(QFileInfo("hopwarden.ini").isDir());
        else if (obstacle == "/proc")
            QVERIFY(!QFile::exists("/proc/hopwarden.ini"));
        else if (obstacle == "read-only")
            QCOMPARE(readFile(), readOnly);
        if (obstacle == "planted link") {
            QVERIFY(QFileInfo("hopwarden.ini").isSymLink());
            QFile secret("secret");
            QVERIFY(secret.open(QIODevice::ReadOnly));
            // Neither the text nor the mode of the link's target may have changed.
            QCOMPARE(secret.readAll(), shadowText);
            struct stat status = {};
            QVERIFY(::stat("secret", &status) == 0);
            // The mask drops the file type from st_mode and leaves the permission bits.
            QCOMPARE(status.st_mode & 07777, 0640u);
            // Also shows that the refused save left no temporary file behind; hidden files are
            // listed for that reason.
            QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden | QDir::System),
                QStringList({ "hopwarden.ini", "secret" }));
        }
        // Before the checks of the box, so that a failure there does not leave the process in a
        // removed directory.
        QVERIFY(QDir::setCurrent(here));
        QVERIFY(!QFile::exists(here + "/gone"));
        // One box for the whole run, although several values could not be saved.
        QCOMPARE(m_boxes.size(), size_t(1));
        const QString box = QString::fromStdString(m_boxes.front());
        QVERIFY2(
            box.startsWith("Unable to save the settings!\n\n") && box.contains("hopwarden.ini") && box.contains(reason),
            qPrintable(QString(box).replace(QLatin1Char('\n'), QStringLiteral(" | "))));
        // The expected box has been dealt with; left in the list, it would make cleanup() fail the
        // test.
        m_boxes.clear();
    }

    // Entries that are no UTF-8 (a Latin-1 name, a lone lead byte) go back to the file as they came.
    void recentEntriesKeepTheirBytes()
    {
        const int phase = ownProcess(2);
        if (phase == 1) {
            // This run supplies a complete file. Only [IPs] is then replaced by hand, so all the
            // rest is already as the program writes it and any difference after phase 2 comes from
            // the entries.
            runProgram();
            const QByteArray written = readFile();
            // A \x escape takes in all hex digits that follow it. Here a dot and a \r end it; a
            // letter from a to f would become part of the byte.
            writeFile(written.left(written.indexOf("[IPs]"))
                + "[IPs]\r\nSelected=1\r\n1=caf\xe9.example\r\n2=10.0.0.1\r\n3=\xc3\r\n");
            // Copied after the hand edit, since the edited file is what phase 2 has to reproduce.
            QVERIFY(QFile::copy("hopwarden.ini", "first.ini"));
        }
        if (phase != 2)
            return;
        QFile firstFile("first.ini");
        QVERIFY(firstFile.open(QIODevice::ReadOnly));
        const QByteArray first = firstFile.readAll();
        runAndLook();
        QCOMPARE(readFile(), first);
    }

    void damagedFile_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QList<int>>("options");
        QTest::addColumn<QList<int>>("widths");

        // The fixed seed gives the same junk in each run, so a failing row can be repeated.
        QRandomGenerator random(5);
        QByteArray junk(4096, '\0');
        for (char &byte : junk)
            byte = char(random.bounded(256));
        // With its line ends replaced, the junk is one long line. The other junk row keeps them
        // and so has lines of random length.
        QByteArray junkWithoutLines = junk;
        junkWithoutLines.replace('\n', 'x').replace('\r', 'x');

        // The last line has no equals sign and is no known key, so MaxHops keeps its default 32
        // while PingTimeout before it counts.
        QTest::newRow("cut short in a key") << QByteArray("[Setup]\r\nPingTimeout=2500\r\nMaxHo")
                                            << QList<int> { 2500, 0, 0, 32, 32, 1, 0, 0 } << allWidths;
        // A last line without a line end is still read. The program cannot tell that digits were
        // lost: 1 is a valid MaxHops and is taken.
        QTest::newRow("cut short in a value") << QByteArray("[Setup]\r\nRetries=4\r\nMaxHops=1")
                                              << QList<int> { 1000, 0, 0, 32, 1, 4, 0, 0 } << allWidths;
        // The unfinished section name does no harm to the values in front of it.
        QTest::newRow("cut short in a section name") << QByteArray("[Setup]\r\nPingTimeout=300\r\n[Colu")
                                                     << QList<int> { 300, 0, 0, 32, 32, 1, 0, 0 } << allWidths;
        // A key with nothing after the equals sign reads as 0 and not as absent: Sent is hidden,
        // where the default would have shown it 50 wide.
        QTest::newRow("cut short after the equals sign") << QByteArray("[Columns]\nColumn3=") << defaultOptions
                                                         << QList<int> { 44, 110, 240, 50, 60, 70, 70, 70, 60 };
        QTest::newRow("binary junk without line ends") << junkWithoutLines << defaultOptions << allWidths;
        QTest::newRow("binary junk") << junk << defaultOptions << allWidths;
        // The line end in front of [Setup] lets the section begin on a line of its own, and the
        // one after the value keeps the second junk out of the 3000.
        QTest::newRow("junk around a readable section")
            << junkWithoutLines + "\n[Setup]\nPingTimeout=3000\n" + junkWithoutLines
            << QList<int> { 3000, 0, 0, 32, 32, 1, 0, 0 } << allWidths;
        // A NUL in a name makes it a different name: the first PingTimeout=7 is not in Setup and
        // Max\0Hops is not MaxHops, so both keep their defaults. A NUL in a value ends it: Retries
        // is 7, not 70. The literal is split before the last 0 because \00 would be read as a
        // single octal escape.
        static const char withNul[] = "[Se\0tup]\nPingTimeout=7\n[Setup]\nMax\0Hops=3\nRetries=7\0"
                                      "0\n";
        // The length is passed because a QByteArray made from the pointer alone would stop at the
        // first NUL, after "[Se". The 1 taken off is the literal's own terminator.
        QTest::newRow("NUL bytes in names and values")
            << QByteArray(withNul, sizeof withNul - 1) << QList<int> { 1000, 0, 0, 32, 32, 7, 0, 0 } << allWidths;
    }
    void damagedFile()
    {
        if (!ownProcess())
            return;
        QFETCH(QByteArray, file);
        QFETCH(QList<int>, options);
        QFETCH(QList<int>, widths);
        writeFile(file);
        const Seen seen = runAndLook();
        QCOMPARE(seen.options, options);
        QCOMPARE(seen.widths, widths);
        // The next run reads what this one kept.
        QCOMPARE(fileValue("Setup", "PingTimeout"), options[0]);
        // Index 5 is Retries in the order of currentOptions().
        QCOMPARE(fileValue("Setup", "Retries"), options[5]);
        // None of the rows sets Column9, so after exit it must be there with its default, however
        // damaged the file was.
        QCOMPARE(fileValue("Columns", "Column9"), 60);
        QCOMPARE(fileValue("Window", "Width"), seen.frame.width());
    }
};

// Supplies main() with a QApplication. The class has Q_OBJECT inside a .cpp file, so the moc
// output must be included after it or the test will not link.
QTEST_MAIN(TestSettingsFile)
#include "tst_settingsfile.moc"
