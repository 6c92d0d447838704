// The main window as a user sees and drives it: the real program, in-process, offscreen.
#include "app/historypane.h"
#include "app/mainwindow.h"
#include "app/startup.h"
#include "hoptable/hoplist.h"
#include "platform/gui/dialog.h"
#include "platform/gui/menu.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "programrun.h"
#include "settings/options.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSet>
#include <QStatusBar>
#include <QStyleOptionMenuItem>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>

#include <functional>
#include <vector>

namespace {

// Identifiers of the commands the main window received, in order. watchCommands appends to it,
// init() empties it before each test function and data row, and the key tests compare the whole
// vector, so a missing, extra or swapped command fails them.
std::vector<UINT> commands;

void watchCommands(HWND window, UINT message, WPARAM wParam, LPARAM)
{
    // Commands sent to other windows, such as a dialog's own Cancel, are left out. LOWORD keeps
    // the identifier, because the high word of a WM_COMMAND's wParam carries the notification
    // code.
    if (message == WM_COMMAND && window == MainWindow())
        commands.push_back(LOWORD(wParam));
}

// What one menu item should look like. The item is looked up by command, not by position, and its
// text is compared character by character, including the ampersand and the spaces before the
// shortcut.
struct MenuRow
{
    const char *text;
    UINT command;
    bool grayed;
    bool checked;
};

} // namespace

// The test functions share one process, one working folder, the settings and the command list, and
// each passes its body to runProgram. A function that changes something lasting, such as the ini
// file, a grayed item, CopyHTML or the history pane, therefore puts it back for the ones after it.
class TestMainWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The folder to return to in cleanupTestCase(). m_dir deletes its own folder when it is
    // destroyed, and the process should have left it by then.
    QString m_oldDirectory;

    // Null while there is no target box. Callers use the result unchecked, so call it inside a
    // runProgram body. Being static, it can be used from lambdas that capture nothing.
    static QLineEdit *targetEdit() { return TargetBox() ? TargetBox()->lineEdit() : nullptr; }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_oldDirectory = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir.path()));
        QVERIFY(useSimulatedRoute(m_dir, "hop 10.0.0.1\n"));
        // Answers a box with OK at once, so that no test waits for a user. The text of the box
        // goes to the test log.
        SetMessageBoxPresenter([](HWND, const char *text, const char *, UINT) {
            qWarning("unexpected box: %s", text);
            return IDOK;
        });
        // The spy stays installed for all test functions. cleanupTestCase() takes it out again.
        SetMessageSpy(watchCommands);
    }
    void cleanupTestCase()
    {
        SetMessageSpy(nullptr);
        QDir::setCurrent(m_oldDirectory);
    }
    void init() { commands.clear(); }

    void windowAsAUserSeesIt()
    {
        QFile ini("hopwarden.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[IPs]\r\nSelected=2\r\n1=router.example.net\r\n2=192.0.2.10\r\n3=mail.example.org\r\n");
        // Closing writes the buffered text to disk before the program starts and reads the file.
        ini.close();
        runProgram([&] {
            auto *window = qobject_cast<QMainWindow *>(WindowWidget(MainWindow()));
            QVERIFY(window);
            QCOMPARE(window->windowTitle(), QString("Hopwarden 1.01"));
            QCOMPARE(StatusText(255), QString("Ready"));
            // The single-text mode covers the three parts.
            for (int part = 0; part < 3; ++part)
                QVERIFY(!window->findChild<QWidget *>(QString("part%1").arg(part))->isVisible());

            // Comparing the whole list at once checks the number of menus, their order and their
            // mnemonics together.
            QStringList menus;
            for (QAction *action : window->menuBar()->actions())
                menus << action->text();
            QCOMPARE(menus, QStringList({ "&File", "&Edit", "&View", "&Trace", "&Options", "&Help" }));

            // The state of an idle program: Stop and Continue are grayed and Start is not. Hop and
            // IP Address are checked and grayed at once, so they show as switched on but cannot be
            // chosen.
            const MenuRow rows[] = {
                { "E&xit      Ctrl + X", 40015, false, false },
                { "&Copy     Ctrl + C", 40016, false, false },
                { "&Hop", 40024, true, true },
                { "&IP Address", 40025, true, true },
                { "H&ost Name", 40026, false, true },
                { "% &Loss", 40033, false, true },
                { "&Hostname List       Ctrl + L", 40034, false, false },
                { "&Start        Return", 40012, false, false },
                { "S&top        Esc", 40013, true, false },
                { "&Whois     Ctrl + W", 40022, false, false },
                { "&Continue     Ctrl + T", 40051, true, false },
                { "Save &Report...     Ctrl + R", 40052, false, false },
                { "&Setup     Ctrl + S", 40017, false, false },
                { "&Contents     Ctrl + H", 40018, false, false },
                { "&About          Ctrl + A", 40014, false, false },
            };
            HMENU menu = GetMenu(MainWindow());
            for (const MenuRow &row : rows) {
                // Ample for the longest text in the table, which has fewer than 40 characters.
                // GetMenuString cuts a text that does not fit, and the comparison would then fail.
                char text[80];
                // Looking up by command also finds items inside the submenus, so the handle of the
                // menu bar is enough for all rows.
                GetMenuString(menu, row.command, text, sizeof text, MF_BYCOMMAND);
                QCOMPARE(QString(text), QString(row.text));
                const UINT state = GetMenuState(menu, row.command, MF_BYCOMMAND);
                // The state is a set of bits. Masking leaves zero or the flag's own value, 8 for
                // MF_CHECKED, and the cast to bool makes that comparable with the table's true or
                // false.
                QCOMPARE(bool(state & MF_GRAYED), row.grayed);
                QCOMPARE(bool(state & MF_CHECKED), row.checked);
            }

            QComboBox *box = TargetBox();
            QVERIFY(box);
            QCOMPARE(box->count(), 3);
            QCOMPARE(box->currentText(), QString("192.0.2.10"));
            QCOMPARE(targetEdit()->maxLength(), 128);
            // The box holds the focus for its edit field and hands it the keys.
            QCOMPARE(QApplication::focusWidget(), box);

            auto *toolbar = window->findChild<QToolBar *>("999");
            QVERIFY(toolbar);
            // The parent is checked first because pos() is relative to it: (220, 4) is a place
            // within the toolbar, not within the window.
            QCOMPARE(box->parentWidget(), toolbar);
            QCOMPARE(box->pos(), QPoint(220, 4));
            int visibleButtons = 0;
            // Separators are actions of the toolbar too, so they must be left out. Each remaining
            // visible action adds one to the sum.
            for (QAction *action : toolbar->actions())
                visibleButtons += !action->isSeparator() && action->isVisible();
            QCOMPARE(visibleButtons, 6); // Stop is hidden while idle

            // The variable may name a folder that does not exist yet, and saving the picture would
            // not create it. If it is unset, the picture lands in the test's temporary folder and
            // goes away with it.
            QDir().mkpath(qEnvironmentVariable("HOPWARDEN_ARTIFACTS", QDir::currentPath()));
            window->grab().save(qEnvironmentVariable("HOPWARDEN_ARTIFACTS", QDir::currentPath()) + "/mainwindow.png");
        });
        // The later functions run in the same folder and would otherwise start with this list of
        // targets.
        QFile::remove("hopwarden.ini");
    }

    void statusBarPartsComeBackWithTheirTexts()
    {
        runProgram([] {
            SetStatusText(0, "Hop %d", 3);
            // Part 255 stands for the single text that replaces the three parts. The text just
            // written to part 0 has to survive underneath it.
            SetStatusText(255, "Stopped");
            QCOMPARE(StatusText(255), QString("Stopped"));
            // Writing to an ordinary part ends the single-text mode: the single text then reads as
            // empty, part 0 is visible again, and it still says "Hop 3" although it was not
            // written anew.
            SetStatusText(2, "Pinging...");
            QCOMPARE(StatusText(255), QString());
            QVERIFY(WindowWidget(MainWindow())->findChild<QWidget *>("part0")->isVisible());
            QCOMPARE(StatusText(0), QString("Hop 3"));
            QCOMPARE(StatusText(2), QString("Pinging..."));
            const std::string longText(400, 'x');
            // The text passes through a printf-style argument list, which needs the plain
            // character pointer. Of the 400 characters, 255 remain.
            SetStatusText(1, "%s", longText.c_str());
            QCOMPARE(StatusText(1).size(), 255);
        });
    }

    // Every item that takes a check mark looks alike, checked or not, ever checked or never: the View
    // items that start unchecked show their empty box as the Options items do. The style draws the box
    // for a checkable item outside any group, and no box for any other item.
    void checkableItemsShareOneLook()
    {
        runProgram([] {
            auto *window = qobject_cast<QMainWindow *>(WindowWidget(MainWindow()));
            QVERIFY(window);
            // Item texts: the toggles of View and Options, and items that toggle nothing.
            const QStringList toggles = { "H&ost Name", "% &Loss", "S&tDev", "&Jitter", "AS N&umber", "Latency &Chart",
                "Te&nths of milliseconds", "&Prefer IPv6", "&Keep monitoring after errors" };
            // The counter-check: these items must not be checkable, so making everything checkable
            // would fail too.
            const QStringList commandsOnly = { "&Hostname List       Ctrl + L", "&Setup     Ctrl + S" };
            int seen = 0;
            for (QAction *menuAction : window->menuBar()->actions()) {
                for (QAction *item : menuAction->menu()->actions()) {
                    if (!toggles.contains(item->text()) && !commandsOnly.contains(item->text()))
                        continue;
                    ++seen;
                    // An item must be checkable exactly when it is listed among the toggles. A
                    // group is ruled out for both kinds, because a style may draw a grouped item
                    // as a radio button.
                    QVERIFY2(item->isCheckable() == toggles.contains(item->text()) && !item->actionGroup(),
                        qPrintable(item->text()));
                }
            }
            // Items with other texts are skipped above, so a renamed toggle would go unnoticed
            // without this count: nine toggles and two commands make eleven.
            QCOMPARE(seen, toggles.size() + commandsOnly.size());
        });
    }

    // Hovering the menus' items leaves the single text where it is: the window shows no status tips,
    // here not even those the test gives the items.
    void menuHoverKeepsTheSingleText()
    {
        runProgram([] {
            SetStatusText(255, "Stopped");
            auto *window = qobject_cast<QMainWindow *>(WindowWidget(MainWindow()));
            QVERIFY(window);
            // A QStatusBar hides its ordinary widgets while it shows a temporary message, and a
            // status tip is such a message. Hence the checks below that this widget stays visible
            // and that currentMessage() stays empty.
            auto *message = window->findChild<QWidget *>("message");
            QVERIFY(message && message->isVisible());
            for (QAction *menuAction : window->menuBar()->actions()) {
                QMenu *menu = menuAction->menu();
                QVERIFY(menu);
                window->menuBar()->setActiveAction(menuAction);
                // The menu has to be on screen before its items can be hovered.
                QVERIFY(QTest::qWaitForWindowExposed(menu));
                for (QAction *item : menu->actions()) {
                    if (item->isSeparator())
                        continue;
                    // What a hover does: the item becomes the active one and its status tip is sent.
                    item->setStatusTip("tip of " + item->text());
                    menu->setActiveAction(item);
                    // Lets anything the hover has queued take effect before the status bar is
                    // examined.
                    QApplication::processEvents();
                    QVERIFY2(message->isVisible(), qPrintable(item->text()));
                    QCOMPARE(window->statusBar()->currentMessage(), QString());
                    QCOMPARE(StatusText(255), QString("Stopped"));
                }
                menu->close();
            }
        });
    }

    void acceleratorsActBeforeTheTargetEdit()
    {
        runProgram([] {
            QLineEdit *edit = targetEdit();
            edit->setFocus();
            // Keys go where a user's keys go: to the widget with the focus.
            QWidget *focus = QApplication::focusWidget();
            // With an empty target the Return below sends the Start command but begins no trace.
            edit->clear();
            QTest::keyClick(focus, Qt::Key_Return); // Start, with nothing to trace
            QTest::keyClick(focus, Qt::Key_Escape); // Stop is grayed while idle
            QTest::keyClicks(focus, "host");
            QTest::keyClick(focus, Qt::Key_C, Qt::ControlModifier);
            // Escape leaves no entry because Stop is grayed, and the letters of "host" leave none
            // either. Ctrl+C arrives as the program's Copy command although an edit field has a
            // copy key of its own.
            QCOMPARE(commands, std::vector<UINT>({ IDM_START, IDM_COPY }));
            QCOMPARE(edit->text(), QString("host"));

            commands.clear();
            HMENU menu = GetMenu(MainWindow());
            // Swaps the two items into the state they have during a trace. The same two keys must
            // now give the opposite result: Return does nothing and Escape sends Stop.
            EnableMenuItem(menu, IDM_START, MF_BYCOMMAND | MF_GRAYED);
            EnableMenuItem(menu, IDM_STOP, MF_BYCOMMAND | MF_ENABLED);
            QTest::keyClick(focus, Qt::Key_Return);
            QTest::keyClick(focus, Qt::Key_Escape);
            QCOMPARE(commands, std::vector<UINT>({ IDM_STOP }));
            // Back to the idle state before the program is left.
            EnableMenuItem(menu, IDM_START, MF_BYCOMMAND | MF_ENABLED);
            EnableMenuItem(menu, IDM_STOP, MF_BYCOMMAND | MF_GRAYED);
        });
    }

    // The keys of Continue and Save Report act as their items do: not at all while the item is grayed.
    void itemKeysFollowTheirItems_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<UINT>("command");
        QTest::newRow("Ctrl+T, Continue") << int(Qt::Key_T) << IDM_CONTINUE;
        QTest::newRow("Ctrl+R, Save Report") << int(Qt::Key_R) << IDM_SAVE_REPORT;
    }
    void itemKeysFollowTheirItems()
    {
        QFETCH(int, key);
        QFETCH(UINT, command);
        runProgram([&] {
            targetEdit()->setFocus();
            QWidget *focus = QApplication::focusWidget();
            HMENU menu = GetMenu(MainWindow());
            // Keeps just the gray bit. MF_ENABLED is 0, so passing this value to EnableMenuItem at
            // the end restores either state: 1 grays the item again, 0 leaves it enabled.
            const UINT state = GetMenuState(menu, command, MF_BYCOMMAND) & MF_GRAYED;
            EnableMenuItem(menu, command, MF_BYCOMMAND | MF_GRAYED);
            QTest::keyClick(focus, Qt::Key(key), Qt::ControlModifier);
            QCOMPARE(commands, std::vector<UINT>());
            EnableMenuItem(menu, command, MF_BYCOMMAND | MF_ENABLED);
            // Save Report's dialog is answered with Cancel.
            QTimer closer;
            // The key press that opens a modal dialog does not return until the dialog closes, so
            // the answer must come from a timer running in the dialog's event loop. It repeats,
            // and so finds the dialog whenever it appears.
            QObject::connect(&closer, &QTimer::timeout, [] {
                if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                    dialog->reject();
            });
            closer.start(50);
            QTest::keyClick(focus, Qt::Key(key), Qt::ControlModifier);
            // Exactly one entry: the Cancel goes to the dialog, and watchCommands records the main
            // window's commands alone.
            QCOMPARE(commands, std::vector<UINT>({ command }));
            EnableMenuItem(menu, command, MF_BYCOMMAND | state);
        });
    }

    // Tab walks the target box, the hop list and the history pane's span selector, and comes back; the
    // spans are one stop, as a group of radio buttons is, and the arrow keys move between them.
    void tabWalksTheWindow()
    {
        runProgram([] {
            // The span selector can take the focus only while the pane is shown.
            ShowHistoryPane(true);
            TargetBox()->setFocus();
            QStringList walked;
            // The third Tab must arrive back at the target box, which shows that the order is a
            // closed circle.
            for (int stop = 0; stop < 3; ++stop) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                QWidget *focus = QApplication::focusWidget();
                // The list and the box are recognised by pointer, another widget by its object
                // name. If nothing has the focus the entry is empty, and the comparison fails
                // instead of crashing.
                walked << (focus == HopListView() ? QString("list")
                        : focus == TargetBox()    ? QString("target")
                        : focus                   ? focus->objectName()
                                                  : QString());
            }
            QCOMPARE(walked, QStringList({ "list", "span0", "target" }));
            // From the target box, Shift+Tab goes back to the span selector. Right then moves
            // within the group, from span0 to span1.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
            QCOMPARE(QApplication::focusWidget()->objectName(), QString("span1"));
            ShowHistoryPane(false);
        });
    }

    void copyToolTipFollowsTheOption()
    {
        runProgram([] {
            // The settings outlive this function, so the value found here is put back after both
            // texts have been compared.
            const int old = AppSettings().CopyHTML;
            AppSettings().CopyHTML = 0;
            QCOMPARE(QString(ToolTipText(IDM_COPY)), QString("Copy trace to clipboard"));
            AppSettings().CopyHTML = 1;
            QCOMPARE(QString(ToolTipText(IDM_COPY)), QString("Copy trace to clipboard (HTML format)"));
            AppSettings().CopyHTML = old;
            QCOMPARE(QString(ToolTipText(IDM_START)), QString("Start trace"));
            QCOMPARE(QString(ToolTipText(IDM_WHOIS)), QString("WhoIs lookup"));
            QCOMPARE(QString(ToolTipText(40020)), QString("Dunno"));
        });
    }

    void aboutBoxIgnoresEscAndClosesWithOk()
    {
        runProgram([] {
            bool stayedOpen = false;
            bool closed = false;
            // SendMessage below returns only after the About box has closed, so the steps that
            // work the box are queued beforehand and run in its event loop.
            QTimer::singleShot(50, [&] {
                QWidget *box = QApplication::activeModalWidget();
                QVERIFY(box);
                QCOMPARE(box->windowTitle(), QString("Hopwarden"));
                QCOMPARE(box->findChild<QLabel *>("1036")->text(), QString("Hopwarden 1.01"));
                QTest::keyClick(box, Qt::Key_Escape);
                // Gives a box that did react to Escape the time to close before its visibility is
                // read.
                QTest::qWait(20);
                stayedOpen = box->isVisible();
                // Controls carry their identifier as object name, and 1 is IDOK.
                box->findChild<QPushButton *>("1")->click();
                QTRY_VERIFY(!box->isVisible());
                closed = true;
            });
            SendMessage(MainWindow(), WM_COMMAND, IDM_ABOUT, 0);
            // A failed check inside the timer's lambda leaves just that lambda. The two flags
            // start as false and show here whether its steps were reached.
            QVERIFY(stayedOpen);
            QVERIFY(closed);
        });
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
