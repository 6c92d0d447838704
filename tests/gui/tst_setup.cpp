// The Setup dialog as a user works it: the real program, in-process, the dialog opened with its command,
// values typed into its edits, and closed with Enter, Esc, Cancel or the close box.
#include "ownprocess.h"
#include "programrun.h"

#include "app/mainwindow.h"
#include "app/startup.h"
#include "platform/gui/dialog.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "resources/resourcedata.h"
#include "settings/options.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>

#include <functional>
#include <string>
#include <vector>

namespace {

// Collects what watchCommands sees, in order of arrival. init() empties it, so a test can compare
// the whole list and so also notices a command that should not have come.
std::vector<UINT> mainWindowCommands;

void watchCommands(HWND window, UINT message, WPARAM wParam, LPARAM)
{
    // The low word of wParam is the command id. The high word tells a menu from an accelerator
    // key, so dropping it gives the same id for both. The window test keeps out the WM_COMMAND
    // messages of other windows.
    if (message == WM_COMMAND && window == MainWindow())
        mainWindowCommands.push_back(LOWORD(wParam));
}

// The edits in the order of the dialog, with the option each shows: indexes into options().
struct Field
{
    // The control number. Written in decimal it is also the object name of the widget, which is
    // how edit() finds it.
    int id;
    int option;
};
// The numbers do not ascend: 1016 comes first. shownValues() follows this order, so the expected
// lists in the tests depend on it. Options 6 and 7 are missing here because they belong to the
// check boxes 1020 and 1021.
const Field fields[] = { { 1016, 0 }, { 1012, 1 }, { 1013, 2 }, { 1014, 3 }, { 1018, 4 }, { 1019, 5 } };

// A copy of the current settings as plain numbers, so that states before and after can be compared
// in one step. The order is a contract: 0 to 5 are the edits, 6 and 7 the check boxes, and
// Field::option, startOptions and the mid(6) in checkBoxesToggle rely on it.
QList<int> options()
{
    const Settings &s = AppSettings();
    return { s.PingTimeout, s.TraceDelay, s.PingDelay, s.TraceTTL, s.MaxHops, s.Retries, s.IgnoreFirst, s.CopyHTML };
}

// Options that differ from every default, so that a field read as 0 or replaced shows.
const QByteArray startFile = "[Setup]\nPingTimeout=500\nTraceDelay=250\nPingDelay=125\nTraceTTL=64\nMaxHops=20\n"
                             "Retries=3\nIgnoreFirst=1\nCopyHTML=0\n";
// The same values as in startFile, in the order of options(). The two must be changed together.
const QList<int> startOptions = { 500, 250, 125, 64, 20, 3, 1, 0 };

// The expected list after one option changed. startOptionsWith(4, 32) gives 500, 250, 125, 64, 32,
// 3, 1, 0, so a value that lands in a neighbouring option fails the comparison as well.
QList<int> startOptionsWith(int option, int value)
{
    QList<int> result = startOptions;
    result[option] = value;
    return result;
}

// The name is relative, so the file goes to the directory that init() entered. It has to be
// written before runProgram, because the tests expect its values as soon as the program runs. The
// destructor of `file` flushes and closes it on return.
void writeFile(const QByteArray &content)
{
    QFile file("hopwarden.ini");
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Gives null if the dialog has no edit of that number. typeInto checks for this, while shownValues
// and the tests that send keys use the result directly.
QLineEdit *edit(QDialog *dialog, int id)
{
    return dialog->findChild<QLineEdit *>(QString::number(id));
}

QCheckBox *checkBox(QDialog *dialog, int id)
{
    return dialog->findChild<QCheckBox *>(QString::number(id));
}

// Where the style draws the box, in the check box's own coordinates. initFrom takes over the
// rectangle, state and layout direction but not the text, which is therefore set separately.
QRect indicatorRect(QCheckBox *box)
{
    QStyleOptionButton option;
    option.initFrom(box);
    option.text = box->text();
    return box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
}

// On the box itself, where a user clicks.
void clickBox(QDialog *dialog, int id)
{
    QCheckBox *box = checkBox(dialog, id);
    QVERIFY(box);
    // Without a position, mouseClick would aim at the middle of the widget, which is much wider
    // than the box.
    QTest::mouseClick(box, Qt::LeftButton, {}, indicatorRect(box).center());
}

// Replaces the edit's text as a user does: click into it, select it with the keyboard, type over it.
void typeInto(QDialog *dialog, int id, const QString &text)
{
    QLineEdit *field = edit(dialog, id);
    QVERIFY(field);
    QTest::mouseClick(field, Qt::LeftButton);
    // The click leaves the cursor somewhere in the text. End and then Shift+Home select all of it
    // from any starting point, so the first key typed replaces the old value.
    QTest::keyClick(field, Qt::Key_End);
    QTest::keyClick(field, Qt::Key_Home, Qt::ShiftModifier);
    // keyClicks sends nothing for an empty string, so the selected text would stay. Backspace
    // deletes it.
    if (text.isEmpty())
        QTest::keyClick(field, Qt::Key_Backspace);
    else
        QTest::keyClicks(field, text);
    // Shows that the edit took every character. Otherwise a key lost on the way would only appear
    // later as a wrong option.
    QCOMPARE(field->text(), text);
}

// Eight strings in the order of options(): the six edits as they stand, then the two boxes as "1"
// or "0". It reads the widgets, not the settings, so it also shows input that has not been stored.
QStringList shownValues(QDialog *dialog)
{
    QStringList values;
    for (const Field &field : fields)
        values << edit(dialog, field.id)->text();
    values << QString::number(checkBox(dialog, 1020)->isChecked())
           << QString::number(checkBox(dialog, 1021)->isChecked());
    return values;
}

// Opens the dialog with the Setup command (or its key) and lets `use` work it; `use` ends it. A dialog
// that stays open is ended after a while, so a fault cannot hang the test.
void withSetupDialog(const std::function<void(QDialog *)> &use, bool byKey = false)
{
    // Both flags are set in the timer's callback and read after the command has returned. They
    // start as false, so a callback that never ran counts as a dialog that did not open.
    bool appeared = false;
    bool closed = false;
    QTimer timer;
    timer.setSingleShot(true);
    // The command that opens the dialog returns only when the dialog has ended, so the work on it
    // must be queued beforehand. The timer fires from the dialog's own event loop and finds the
    // dialog as the active modal widget.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        appeared = dialog && dialog->windowTitle() == "Hopwarden - Setup";
        if (!appeared)
            return;
        // QApplication::focusWidget() gives a widget only while one of the program's windows is
        // active, and several tests send their keys to it.
        QApplication::setActiveWindow(dialog);
        use(dialog);
        // A failed check inside `use` returns from `use` early and leaves the dialog open. The
        // wait then runs out after 3 seconds, EndDialog lets the command return, and `closed`
        // stays false for the check below.
        closed = QTest::qWaitFor([&] { return !dialog->isVisible(); }, 3000);
        if (!closed)
            EndDialog(WindowFromObject(dialog), 0);
    });
    timer.start(0);
    // The key goes to the widget that has the focus and must find its way to the command.
    // SendMessage skips that and delivers the command id directly, with a high word of 0 as from a
    // menu.
    if (byKey)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::ControlModifier);
    else
        SendMessage(MainWindow(), WM_COMMAND, IDM_SETUP, 0);
    // A failure here is recorded and leaves only this function. The calling test goes on with its
    // next statement.
    QVERIFY2(appeared, "the Setup dialog did not open");
    QVERIFY2(closed, "the Setup dialog stayed open");
    QVERIFY(QApplication::activeModalWidget() == nullptr);
}

} // namespace

// Each test returns at once if ownProcess() is false. Otherwise it prepares its settings file if
// it needs one, runs the program once through runProgram, and works the dialog inside the
// callback. Checks on what the program leaves behind come after runProgram.
class TestSetup : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The directory before the first test. cleanup() goes back to it after each test, so the
    // temporary directory is not the current one when m_dir removes it.
    QString m_oldDirectory;
    // Texts of the message boxes the program wanted to show. No test here expects one, so
    // cleanup() fails the test if there is an entry.
    std::vector<std::string> m_boxes;

    // Runs the program; `whileRunning` is called once the window is active, then the Exit command ends it.
private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_oldDirectory = QDir::currentPath();
        QVERIFY(useSimulatedRoute(m_dir, "hop 127.0.0.1 rtt=2\n"));
        // Answers OK without showing anything, since a real box would wait for a user. The text is
        // copied into a std::string, so it outlives the call.
        SetMessageBoxPresenter([this](HWND, const char *text, const char *, UINT) {
            m_boxes.push_back(text);
            return IDOK;
        });
        SetMessageSpy(watchCommands);
    }
    void cleanupTestCase() { SetMessageSpy(nullptr); }
    // Runs before each data row, not just once for each test function, so both records hold only
    // what the current row caused.
    void init()
    {
        m_boxes.clear();
        mainWindowCommands.clear();
        QVERIFY(enterTestDirectory(m_dir));
    }
    void cleanup()
    {
        QVERIFY(QDir::setCurrent(m_oldDirectory));
        // front() must not be called on an empty vector, hence the choice of "" when there was no
        // box.
        QVERIFY2(m_boxes.empty(), m_boxes.empty() ? "" : m_boxes.front().c_str());
    }

    void dialogAsAUserSeesIt()
    {
        if (!ownProcess())
            return;
        runProgram([] {
            withSetupDialog(
                [](QDialog *dialog) {
                    const DialogTemplate &setup = DialogResource(IDD_SETUP);
                    // The template gives its measures in dialog units, whose size in pixels
                    // depends on the dialog's font. Converting the expected numbers keeps the
                    // checks valid for any font.
                    const auto x = [&](int units) { return DialogUnitsToPixelsX(setup, units); };
                    const auto y = [&](int units) { return DialogUnitsToPixelsY(setup, units); };
                    QCOMPARE(dialog->size(), QSize(x(238), y(116)));
                    QVERIFY(dialog->isModal());
                    QVERIFY(dialog->windowFlags() & Qt::WindowCloseButtonHint);
                    const QPoint offCentre
                        = dialog->geometry().center() - QGuiApplication::primaryScreen()->availableGeometry().center();
                    // The sum of the horizontal and vertical distance, which leaves room for
                    // rounding: 2 pixels right and 2 down pass, 3 and 2 do not.
                    QVERIFY2(offCentre.manhattanLength() <= 4, "the dialog is not centred");

                    // What the first opening shows with no settings file.
                    QCOMPARE(shownValues(dialog), QStringList({ "1000", "0", "0", "32", "32", "1", "0", "0" }));

                    struct Control
                    {
                        const char *name; // the control number, or the label's text
                        const char *className;
                        const char *text;
                        int x, y, cx, cy;
                    };
                    // clang-format off
                    const Control controls[] = {
                        {"1016", "QLineEdit", "1000", 130, 5, 40, 12},
                        {"1012", "QLineEdit", "0", 130, 19, 40, 12},
                        {"1013", "QLineEdit", "0", 130, 33, 40, 12},
                        {"1014", "QLineEdit", "32", 130, 47, 40, 12},
                        {"1018", "QLineEdit", "32", 130, 61, 40, 12},
                        {"1019", "QLineEdit", "1", 130, 75, 40, 12},
                        {"1020", "QCheckBox", "Ignore first hop", 10, 88, 129, 10},
                        {"1021", "QCheckBox", "Copy to clipboard in HTML format", 10, 101, 129, 10},
                        {"1", "QPushButton", "OK", 181, 5, 50, 14},
                        {"2", "QPushButton", "Cancel", 181, 22, 50, 14},
                        {"Ping timeout value (ms)", "QLabel", "Ping timeout value (ms)", 10, 5, 115, 10},
                        {"Delay between traces (ms)", "QLabel", "Delay between traces (ms)", 10, 19, 115, 10},
                        {"Delay between pings (ms)", "QLabel", "Delay between pings (ms)", 10, 33, 115, 10},
                        {"Default TLL for trace (ms)", "QLabel", "Default TLL for trace (ms)", 10, 47, 115, 10},
                        {"Max hops", "QLabel", "Max hops", 10, 61, 115, 10},
                        {"Max retries per initial ping", "QLabel", "Max retries per initial ping", 10, 75, 115, 10},
                    };
                    // clang-format on
                    const QList<QWidget *> children = dialog->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
                    // Together with the search below, this catches a control too many as well as
                    // one that is absent. The cast is there because QCOMPARE wants the same type
                    // on both sides.
                    QCOMPARE(children.size(), qsizetype(std::size(controls)));
                    for (const Control &control : controls) {
                        QWidget *widget = nullptr;
                        for (QWidget *child : children) {
                            const auto *label = qobject_cast<QLabel *>(child);
                            // Labels have no object name, as checked below, so they are found by
                            // their text. The other controls are found by their number.
                            if (child->objectName() == control.name || (label && label->text() == control.name))
                                widget = child;
                        }
                        QVERIFY2(widget, control.name);
                        // Compares the exact class. qobject_cast would also accept a derived one.
                        QCOMPARE(widget->metaObject()->className(), control.className);
                        QCOMPARE(widget->geometry(), QRect(x(control.x), y(control.y), x(control.cx), y(control.cy)));
                        if (auto *label = qobject_cast<QLabel *>(widget)) {
                            QCOMPARE(label->text(), QString(control.text));
                            QVERIFY(label->objectName().isEmpty());
                            QCOMPARE(label->focusPolicy(), Qt::NoFocus);
                            QVERIFY(label->alignment() & Qt::AlignLeft);
                        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
                            QCOMPARE(button->text(), QString(control.text));
                        } else if (auto *field = qobject_cast<QLineEdit *>(widget)) {
                            QCOMPARE(field->text(), QString(control.text));
                            // Any characters, no limit of the dialog's own.
                            QVERIFY(!field->validator());
                            QVERIFY(field->inputMask().isEmpty());
                            QVERIFY(field->hasFrame());
                        }
                    }
                    QVERIFY(dialog->findChild<QPushButton *>("1")->isDefault());
                    QVERIFY(!dialog->findChild<QPushButton *>("2")->isDefault());

                    // The box is right of its text.
                    for (int id : { 1020, 1021 }) {
                        QCheckBox *box = checkBox(dialog, id);
                        QStyleOptionButton option;
                        option.initFrom(box);
                        option.text = box->text();
                        const QRect indicator
                            = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
                        const QRect text = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
                        // QRect::right() is the last column inside the rectangle: a text at 0 with
                        // a width of 100 ends at 99. With >= the box may begin right at the end of
                        // the text but not before it.
                        QVERIFY2(indicator.left() >= text.right(), qPrintable(box->text()));
                    }

                    // The focus starts in the first field and Tab walks the template's order.
                    QCOMPARE(QApplication::focusWidget(), edit(dialog, 1016));
                    QStringList order;
                    // The dialog has ten controls that take the focus, so the tenth Tab wraps from
                    // Cancel round to 1016. Backtab then has to wrap the other way, to Cancel.
                    for (int i = 0; i < 10; ++i) {
                        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                        order << QApplication::focusWidget()->objectName();
                    }
                    QCOMPARE(order,
                        QStringList({ "1012", "1013", "1014", "1018", "1019", "1020", "1021", "1", "2", "1016" }));
                    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
                    QCOMPARE(QApplication::focusWidget()->objectName(), QString("2"));

                    // The main window's keys do not act while the dialog is open.
                    QTest::keyClick(edit(dialog, 1012), Qt::Key_L, Qt::ControlModifier);
                    QTest::keyClick(edit(dialog, 1012), Qt::Key_Escape);
                },
                true);
            // Only the key that opened the dialog arrived. Had Ctrl+L reached the main window,
            // there would be a second entry.
            QCOMPARE(mainWindowCommands, std::vector<UINT>({ IDM_SETUP }));
        });
    }

    void okStoresTheTypedValues_data()
    {
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QList<int>>("expected");

        QTest::newRow("Ping timeout emptied") << 1016 << "" << startOptionsWith(0, 0);
        QTest::newRow("TLL emptied") << 1014 << "" << startOptionsWith(3, 0);
        QTest::newRow("Max hops emptied") << 1018 << "" << startOptionsWith(4, 0);
        // An empty edit counts as 0. The three options above accept 0, but the number of retries
        // starts at 1, so it becomes 1.
        QTest::newRow("Max retries emptied") << 1019 << "" << startOptionsWith(5, 1);
        QTest::newRow("letters") << 1012 << "abc" << startOptionsWith(1, 0);
        QTest::newRow("a minus sign") << 1013 << "-5" << startOptionsWith(2, 0);
        // The text must be a number as a whole. The leading 12 is not used.
        QTest::newRow("letters after the digits") << 1016 << "12ms" << startOptionsWith(0, 0);
        // A value over the limit is replaced by the default, not cut to the limit: 8001 gives
        // 1000, while 8000 is kept. The pairs for hops, TTL and retries test their limits in the
        // same way.
        QTest::newRow("Ping timeout 8001") << 1016 << "8001" << startOptionsWith(0, 1000);
        QTest::newRow("Ping timeout 8000") << 1016 << "8000" << startOptionsWith(0, 8000);
        QTest::newRow("Max hops 41") << 1018 << "41" << startOptionsWith(4, 32);
        QTest::newRow("Max hops 40") << 1018 << "40" << startOptionsWith(4, 40);
        QTest::newRow("TLL 129") << 1014 << "129" << startOptionsWith(3, 32);
        QTest::newRow("TLL 128") << 1014 << "128" << startOptionsWith(3, 128);
        QTest::newRow("Max retries 11") << 1019 << "11" << startOptionsWith(5, 1);
        QTest::newRow("Max retries 10") << 1019 << "10" << startOptionsWith(5, 10);
        QTest::newRow("a delay of ten minutes") << 1012 << "600000" << startOptionsWith(1, 600000);
        QTest::newRow("the largest signed delay") << 1013 << "2147483647" << startOptionsWith(2, 2147483647);
        // Stored as the negative number it is as a signed value, and so out of range.
        QTest::newRow("above 2^31 as delay between traces") << 1012 << "3000000000" << startOptionsWith(1, 0);
        // One more than the largest value accepted above. In 32 signed bits it is -2147483648.
        QTest::newRow("above 2^31 as delay between pings") << 1013 << "2147483648" << startOptionsWith(2, 0);
        // This is -1 as a signed value. The default of this option is 1000, so here a replaced
        // value can be told from one read as 0.
        QTest::newRow("above 2^31 as Ping timeout") << 1016 << "4294967295" << startOptionsWith(0, 1000);
        QTest::newRow("beyond 32 bits") << 1012 << "4294967296" << startOptionsWith(1, 0);
    }
    void okStoresTheTypedValues()
    {
        QFETCH(int, field);
        QFETCH(QString, typed);
        QFETCH(QList<int>, expected);
        if (!ownProcess())
            return;
        writeFile(startFile);
        runProgram([&] {
            // Makes sure the file was read. Without this, a wrong result below could come from the
            // start values instead of the dialog.
            QCOMPARE(options(), startOptions);
            withSetupDialog([&](QDialog *dialog) {
                typeInto(dialog, field, typed);
                QTest::keyClick(edit(dialog, field), Qt::Key_Return);
            });
            QCOMPARE(options(), expected);
        });
    }

    void checkBoxesToggle_data()
    {
        QTest::addColumn<QString>("how");
        // startFile sets the boxes to 1 and 0, so a single toggle turns one off and the other on,
        // and both directions are tested in each row.
        QTest::addColumn<QList<int>>("flags"); // IgnoreFirst, CopyHTML after OK
        QTest::newRow("clicked once") << "click" << QList<int> { 0, 1 };
        QTest::newRow("clicked twice") << "click twice" << QList<int> { 1, 0 };
        QTest::newRow("space bar") << "space" << QList<int> { 0, 1 };
        QTest::newRow("left alone") << "" << QList<int> { 1, 0 };
    }
    void checkBoxesToggle()
    {
        QFETCH(QString, how);
        QFETCH(QList<int>, flags);
        if (!ownProcess())
            return;
        writeFile(startFile);
        runProgram([&] {
            withSetupDialog([&](QDialog *dialog) {
                for (int id : { 1020, 1021 }) {
                    QCheckBox *box = checkBox(dialog, id);
                    // True for "click" and for "click twice". The next condition adds the second
                    // click.
                    if (how.startsWith("click"))
                        clickBox(dialog, id);
                    if (how == "click twice")
                        clickBox(dialog, id);
                    if (how == "space") {
                        box->setFocus();
                        QTest::keyClick(box, Qt::Key_Space);
                    }
                }
                dialog->findChild<QPushButton *>("1")->click();
            });
            QCOMPARE(options().mid(6), flags);
            // The boxes must not disturb the numbers, which pass through the same OK.
            QCOMPARE(options().mid(0, 6), startOptions.mid(0, 6));
        });
    }

    void cancelChangesNothing_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel button") << "cancel";
        QTest::newRow("Esc key") << "esc";
        QTest::newRow("close box") << "close";
    }
    void cancelChangesNothing()
    {
        QFETCH(QString, how);
        if (!ownProcess())
            return;
        writeFile(startFile);
        runProgram([&] {
            withSetupDialog([&](QDialog *dialog) {
                // 7 is within the range of every edit and differs from every start value, so if
                // one of these ways out did store the input, the comparison of the options would
                // show it.
                for (const Field &field : fields)
                    typeInto(dialog, field.id, "7");
                clickBox(dialog, 1020);
                clickBox(dialog, 1021);
                QCOMPARE(shownValues(dialog), QStringList({ "7", "7", "7", "7", "7", "7", "0", "1" }));
                if (how == "cancel")
                    QTest::mouseClick(dialog->findChild<QPushButton *>("2"), Qt::LeftButton);
                else if (how == "esc")
                    QTest::keyClick(edit(dialog, 1019), Qt::Key_Escape);
                else
                    dialog->close();
            });
            QCOMPARE(options(), startOptions);
            // Opened again, it shows the options, not what was typed before.
            withSetupDialog([](QDialog *dialog) {
                QCOMPARE(shownValues(dialog), QStringList({ "500", "250", "125", "64", "20", "3", "1", "0" }));
                QTest::keyClick(dialog, Qt::Key_Escape);
            });
        });
    }

    void okWithNothingChangedChangesNothing_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QList<int>>("expected");
        QTest::newRow("ordinary values") << startFile << startOptions;
        // Each number is the largest that is accepted, except PingDelay, which is at its lower
        // limit. The dialog must show and read them back without replacing any.
        QTest::newRow("every option at a limit")
            << QByteArray("[Setup]\nPingTimeout=8000\nTraceDelay=2147483647\nPingDelay=0\nTraceTTL=128\nMaxHops=40\n"
                          "Retries=10\nIgnoreFirst=1\nCopyHTML=1\n")
            << QList<int> { 8000, 2147483647, 0, 128, 40, 10, 1, 1 };
        // TraceDelay, PingDelay and the two flags are not in the file and so take their default,
        // 0.
        QTest::newRow("the lower limits") << QByteArray("[Setup]\nPingTimeout=0\nTraceTTL=0\nMaxHops=0\nRetries=1\n")
                                          << QList<int> { 0, 0, 0, 0, 0, 1, 0, 0 };
    }
    void okWithNothingChangedChangesNothing()
    {
        QFETCH(QByteArray, file);
        QFETCH(QList<int>, expected);
        if (!ownProcess())
            return;
        writeFile(file);
        runProgram([&] {
            // Compared before and after the dialog: first the file's values must survive loading,
            // then the way through the edits and back.
            QCOMPARE(options(), expected);
            withSetupDialog([](QDialog *dialog) { QTest::keyClick(edit(dialog, 1016), Qt::Key_Return); });
            QCOMPARE(options(), expected);
        });
    }

    void reopenedAfterOkShowsTheValidatedValues()
    {
        if (!ownProcess())
            return;
        runProgram([] {
            withSetupDialog([](QDialog *dialog) {
                typeInto(dialog, 1016, "8001");
                typeInto(dialog, 1012, "3000000000");
                typeInto(dialog, 1013, "45000");
                typeInto(dialog, 1014, "x");
                typeInto(dialog, 1018, "41");
                typeInto(dialog, 1019, "0");
                clickBox(dialog, 1021);
                QTest::mouseClick(dialog->findChild<QPushButton *>("1"), Qt::LeftButton);
            });
            withSetupDialog([](QDialog *dialog) {
                // What became of the input: 8001 the default 1000, 3000000000 a 0, 45000
                // unchanged, "x" a 0, 41 the default 32, and 0 retries 1. Only the second box was
                // clicked.
                QCOMPARE(shownValues(dialog), QStringList({ "1000", "0", "45000", "0", "32", "1", "0", "1" }));
                dialog->close();
            });
            // The options reach the file at exit only.
            QVERIFY(!QFile::exists("hopwarden.ini"));
        });
        QFile file("hopwarden.ini");
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        // The line end is part of the search, so the whole value must match: "Retries=1" alone
        // would also be found in "Retries=10".
        for (const char *line : { "PingTimeout=1000\r\n", "TraceDelay=0\r\n", "PingDelay=45000\r\n", "TraceTTL=0\r\n",
                 "MaxHops=32\r\n", "Retries=1\r\n", "IgnoreFirst=0\r\n", "CopyHTML=1\r\n" })
            QVERIFY2(text.contains(line), line);
    }

    void copyFollowsTheOptionAtOnce()
    {
        if (!ownProcess())
            return;
        runProgram([] {
            QClipboard *clipboard = QGuiApplication::clipboard();
            clipboard->setText("kept");
            // No hop yet: the Copy key leaves the clipboard alone.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
            // Proves that the key reached the main window. The unchanged clipboard then means that
            // the command did nothing, not that the key was lost.
            QCOMPARE(mainWindowCommands, std::vector<UINT>({ IDM_COPY }));
            QCOMPARE(clipboard->text(), QString("kept"));

            auto *toolbar = WindowWidget(MainWindow())->findChild<QToolBar *>("999");
            QVERIFY(toolbar);
            QWidget *copyButton = nullptr;
            // The actions carry their command id as data, and the toolbar knows which button
            // belongs to which action.
            for (QAction *action : toolbar->actions())
                if (action->data().toUInt() == IDM_COPY)
                    copyButton = toolbar->widgetForAction(action);
            QVERIFY(copyButton);
            // Asks for the tip as Qt does when the mouse rests on the button, but without the
            // wait. sendEvent returns after the event is handled, so the text can be read at once.
            const auto toolTip = [copyButton] {
                QToolTip::hideText();
                const QPoint point = copyButton->rect().center();
                QHelpEvent event(QEvent::ToolTip, point, copyButton->mapToGlobal(point));
                QApplication::sendEvent(copyButton, &event);
                return QToolTip::text();
            };
            QCOMPARE(toolTip(), QString("Copy trace to clipboard"));
            withSetupDialog([](QDialog *dialog) {
                clickBox(dialog, 1021);
                QTest::keyClick(edit(dialog, 1016), Qt::Key_Return);
            });
            QCOMPARE(toolTip(), QString("Copy trace to clipboard (HTML format)"));
            withSetupDialog([](QDialog *dialog) {
                clickBox(dialog, 1021);
                QTest::keyClick(edit(dialog, 1016), Qt::Key_Return);
            });
            QCOMPARE(toolTip(), QString("Copy trace to clipboard"));
            QToolTip::hideText();
        });
    }

    // The values apply from their next use, also to the trace that runs while the dialog is open.
    void okTakesEffectInARunningTrace()
    {
        if (!ownProcess())
            return;
        // A short delay makes pings come quickly. The other options keep their defaults, among
        // them the 1000 ms timeout and the 32 that the log is searched for.
        writeFile("[Setup]\nPingDelay=20\n");
        const QString log = QDir::current().absoluteFilePath("requests.log");
        // Set before runProgram so that it is in place when the program starts. A failed check in
        // the callback leaves only the callback, so the variable is still removed at the end.
        qputenv("HOPWARDEN_SIMNET_LOG", log.toLocal8Bit());
        // Reads the file anew on each call, because it grows while the trace runs. Until it exists
        // the list is empty.
        const auto requests = [&log] {
            QFile file(log);
            return file.open(QIODevice::ReadOnly) ? file.readAll().split('\n') : QByteArrayList();
        };
        // The log lines with a TTL of exactly 32, in the order of the log. The spaces keep longer
        // numbers such as 320 from matching.
        const auto pings = [&] {
            QByteArrayList result;
            for (const QByteArray &line : requests())
                if (line.contains(" ttl=32 "))
                    result << line;
            return result;
        };
        runProgram(
            [&] {
                // The macro runs the event loop while it waits, and the trace needs that to go on.
                // It also ensures that constLast() below has an element to return.
                QTRY_VERIFY_WITH_TIMEOUT(pings().size() >= 3, 10000);
                QVERIFY(pings().constLast().contains("timeout=1000"));
                withSetupDialog([&](QDialog *dialog) {
                    // The modal dialog's loop still runs the trace.
                    const qsizetype before = pings().size();
                    QTRY_VERIFY(pings().size() > before + 2);
                    typeInto(dialog, 1016, "500");
                    clickBox(dialog, 1020);
                    clickBox(dialog, 1021);
                    QTest::keyClick(edit(dialog, 1016), Qt::Key_Return);
                });
                QTRY_VERIFY(pings().constLast().contains("timeout=500"));
                // One snapshot for both loops, since the log may grow between two calls. The
                // search for the first new line must end, as the wait above has already seen one.
                const QByteArrayList all = pings();
                qsizetype first = 0;
                while (!all[first].contains("timeout=500"))
                    ++first;
                // Once the new timeout appears, no later ping may go back to the old one.
                for (qsizetype i = first; i < all.size(); ++i)
                    QVERIFY2(all[i].contains("timeout=500"), all[i].constData());

                // With the dialog gone, the main window must be active again before the key is
                // sent, or there may be no focus widget to receive it.
                QApplication::setActiveWindow(WindowWidget(MainWindow()));
                QVERIFY(QTest::qWaitForWindowActive(WindowWidget(MainWindow())));
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
                const QStringList lines = QGuiApplication::clipboard()->text().split("\r\n");
                // Guards the index 4 used below, where the row of the first hop is expected.
                QVERIFY(lines.size() >= 6);
                QCOMPARE(lines.mid(0, 2), QStringList({ "<FONT FACE=\"Courier\">", "<PRE>" }));
                // The first hop now counts as hop 2.
                QVERIFY2(lines[4].startsWith("2    127.0.0.1        "), qPrintable(lines[4]));
            },
            "127.0.0.1");
        qunsetenv("HOPWARDEN_SIMNET_LOG");
    }
};

QTEST_MAIN(TestSetup)
#include "tst_setup.moc"
