// The hop context menu as a user meets it: the real program in-process, tracing a simulated route of
// four hops whose second never answers, with a right click on the rows of the hop list.
#include "app/mainwindow.h"
#include "app/startup.h"
#include "echo/pinger.h"
#include "hoptable/hoplist.h"
#include "hoptable/hopmenu.h"
#include "platform/gui/menu.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "programrun.h"
#include "whois/whoisdialog.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMenu>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int NO_RESPONSE_ROW = 1;
constexpr int UNKNOWN_ROW = 2;

struct MenuSeen
{
    QString toggleText;
    bool toggleEnabled = false;
    QString whoisText;
    bool whoisEnabled = false;
};

QAction *itemFor(QMenu *menu, UINT command)
{
    char text[256];
    GetMenuString(GetSubMenu(PopupMenu(), 0), command, text, sizeof text, MF_BYCOMMAND);
    for (QAction *action : menu->actions())
        if (!action->isSeparator() && action->text() == QString::fromUtf8(text))
            return action;
    return nullptr;
}

QTreeView *list()
{
    return HopListView();
}

QPoint rowPoint(int row)
{
    return list()->visualRect(list()->model()->index(row, 0)).center();
}

} // namespace

// The program runs once for the whole test (its hop list is made once per process); the test functions
// run inside its event loop, each on a fresh trace of the route.
class TestHopMenu : public QObject
{
    Q_OBJECT

public:
    std::vector<std::string> m_boxes;

private:
    // Traces the route afresh until every hop is being monitored, then names the hops.
    bool traceTheRoute()
    {
        SendMessage(MainWindow(), WM_COMMAND, IDM_STOP, 0);
        TargetBox()->lineEdit()->setText("10.0.0.4");
        SendMessage(MainWindow(), WM_COMMAND, IDM_START, 0);
        const bool monitoring = QTest::qWaitFor(
            [] { return Hops().count == 4 && Hops().pingers[3] && Hops().pingers[3]->GetSent() > 1; }, 10000);
        if (!monitoring)
            return false;
        Hops().pingers[0]->SetName("gw.lab.example.net");
        Hops().pingers[3]->SetName("srv.1and1.com");
        return true;
    }

    // Right-clicks a point of the rows; a menu that opens is read, handed to choose (which may pick an
    // item) and closed. Returns whether a menu opened.
    bool rightClick(QPoint point, MenuSeen *seen = nullptr, const std::function<void(QMenu *)> &choose = {})
    {
        bool shown = false;
        QTimer watcher;
        watcher.setInterval(10);
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            if (!menu)
                return;
            watcher.stop();
            shown = true;
            if (seen) {
                QAction *toggle = itemFor(menu, IDM_TOGGLE_HOP);
                QAction *whois = itemFor(menu, IDM_HOP_WHOIS);
                if (toggle && whois)
                    *seen = { toggle->text(), toggle->isEnabled(), whois->text(), whois->isEnabled() };
            }
            if (choose)
                choose(menu);
            if (menu->isVisible())
                menu->close();
        });
        watcher.start();
        QTest::mouseClick(list()->viewport(), Qt::RightButton, {}, point);
        watcher.stop();
        QCoreApplication::processEvents();
        return shown;
    }

    static void pick(QMenu *menu, UINT command)
    {
        QAction *action = itemFor(menu, command);
        QVERIFY(action);
        menu->setActiveAction(action);
        QTest::keyClick(menu, Qt::Key_Return);
    }

private slots:
    void init()
    {
        m_boxes.clear();
        QVERIFY2(traceTheRoute(), "the trace never reached its monitoring");
    }

    void cleanup() { QVERIFY2(m_boxes.empty(), m_boxes.empty() ? "" : m_boxes.front().c_str()); }

    void itemTextsOfEachRow_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("toggleText");
        QTest::addColumn<QString>("whoisText");
        QTest::addColumn<bool>("whoisEnabled");
        QTest::addColumn<QString>("domain");

        QTest::newRow("four labels") << 0 << "&Ignore hop 1"
                                     << "&WhoIs example.net" << true << "example.net";
        QTest::newRow("[Unknown] name") << UNKNOWN_ROW << "&Ignore hop 3"
                                        << "&WhoIs [Unknown]" << false << "[Unknown]";
        // Reduced to 1and1.com, which begins with a digit: the domain is emptied.
        QTest::newRow("domain beginning with a digit") << 3 << "&Ignore hop 4"
                                                       << "&WhoIs " << true << "";
    }

    void itemTextsOfEachRow()
    {
        QFETCH(int, row);
        QFETCH(QString, toggleText);
        QFETCH(QString, whoisText);
        QFETCH(bool, whoisEnabled);
        QFETCH(QString, domain);

        {
            SetWhoisAutoRun(false);
            MenuSeen seen;
            QVERIFY(rightClick(rowPoint(row), &seen));
            QCOMPARE(seen.toggleText, toggleText);
            QVERIFY(seen.toggleEnabled);
            QCOMPARE(seen.whoisText, whoisText);
            QCOMPARE(seen.whoisEnabled, whoisEnabled);
            QCOMPARE(HopContextRow(), row);
            QCOMPARE(QString(WhoisDomain()), domain);
            // Dismissed without a choice, the menu still leaves the next WhoIs window to start at once.
            QVERIFY(WhoisAutoRun());
            QVERIFY(!WhoisDialogWindow());
        }
    }

    void clicksThatShowNoMenu()
    {
        {
            QVERIFY(rightClick(rowPoint(0)));
            QCOMPARE(HopContextRow(), 0);

            // A "[No response]" row is hit, and so becomes the context row, but offers nothing.
            QVERIFY(!rightClick(rowPoint(NO_RESPONSE_ROW)));
            QCOMPARE(HopContextRow(), NO_RESPONSE_ROW);

            const QRect last = list()->visualRect(list()->model()->index(3, 0));
            QVERIFY(last.bottom() + 40 < list()->viewport()->height());
            QVERIFY(!rightClick(QPoint(last.center().x(), last.bottom() + 30)));
            QCOMPARE(HopContextRow(), NO_RESPONSE_ROW);
        }
    }

    void partlyVisibleRowCannotBeHit()
    {
        const int rowHeight = list()->visualRect(list()->model()->index(0, 0)).height();
        QWidget *window = WindowWidget(MainWindow());
        const QSize size = window->size();
        const auto restore = qScopeGuard([&] { window->resize(size); });
        // Room for two whole rows and part of the third, as near half of it as the window allows.
        window->resize(window->width(), window->height() - list()->viewport()->height() + rowHeight * 5 / 2);
        QTRY_VERIFY(list()->viewport()->height() < 3 * rowHeight);
        QVERIFY(list()->viewport()->height() > 2 * rowHeight + 2);

        const QPoint partlyShown(rowPoint(UNKNOWN_ROW).x(), 2 * rowHeight + 1);
        QVERIFY(!rightClick(partlyShown));
        QCOMPARE(HopRowAt(partlyShown.x(), partlyShown.y()), -1);
        QVERIFY(rightClick(rowPoint(0)));
    }

    void rightClickLeavesTheSelection()
    {
        {
            QTreeView *view = list();
            view->setCurrentIndex(view->model()->index(UNKNOWN_ROW, 0));
            QVERIFY(rightClick(rowPoint(0)));
            QCOMPARE(view->currentIndex().row(), UNKNOWN_ROW);
            const QModelIndexList selected = view->selectionModel()->selectedRows();
            QCOMPARE(selected.size(), 1);
            QCOMPARE(selected.front().row(), UNKNOWN_ROW);
        }
    }

    // Ignoring a hop turns its square red and takes it out of the monitoring; enabling it again brings
    // both back. Its statistics stay as they were meanwhile.
    void ignoreAndEnableAgain()
    {
        {
            CPinger *hop = Hops().pingers[0].get();
            CPinger *target = Hops().pingers[3].get();
            QCOMPARE(RowImage(0), HOP_IMAGE_ACTIVE);

            QVERIFY(rightClick(rowPoint(0), nullptr, [](QMenu *menu) { pick(menu, IDM_TOGGLE_HOP); }));
            QTRY_VERIFY(hop->IsIgnored());
            QCOMPARE(RowImage(0), HOP_IMAGE_IGNORED);
            QTest::qWait(50);
            const int sentWhileIgnored = hop->GetSent();
            const int targetSent = target->GetSent();
            QTRY_VERIFY(target->GetSent() >= targetSent + 3);
            QCOMPARE(hop->GetSent(), sentWhileIgnored);
            QCOMPARE(RowImage(0), HOP_IMAGE_IGNORED);

            MenuSeen seen;
            QVERIFY(rightClick(rowPoint(0), &seen, [](QMenu *menu) { pick(menu, IDM_TOGGLE_HOP); }));
            QCOMPARE(seen.toggleText, QString("&Enable hop 1"));
            QTRY_VERIFY(!hop->IsIgnored());
            QCOMPARE(RowImage(0), HOP_IMAGE_ACTIVE);
            QTRY_VERIFY(hop->GetSent() > sentWhileIgnored + 1);
        }
    }

    void toggleWithoutAPingerDoesNothing()
    {
        {
            QVERIFY(rightClick(rowPoint(0)));
            // As after a new Start that has freed the pingers of the rows still shown.
            std::unique_ptr<CPinger> taken = std::move(Hops().pingers[0]);
            SendMessage(MainWindow(), WM_COMMAND, IDM_TOGGLE_HOP, 0);
            QCOMPARE(RowImage(0), HOP_IMAGE_ACTIVE);
            QVERIFY(!rightClick(rowPoint(0)));
            Hops().pingers[0] = std::move(taken);
            QVERIFY(!Hops().pingers[0]->IsIgnored());
        }
    }
};

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QTemporaryDir directory;
    if (!directory.isValid() || !QDir::setCurrent(directory.path()))
        qFatal("no folder of the test's own to run in");
    if (!useSimulatedRoute(directory,
            "silence wait=0\nhop 10.0.0.1 rtt=1\nhop 10.0.0.2 silent\nhop 10.0.0.3 rtt=2\nhop 10.0.0.4 rtt=3\n"))
        qFatal("cannot write the route");
    QFile ini("hopwarden.ini");
    ini.open(QIODevice::WriteOnly);
    // Fast pinging, and no Host Name column, so that no address is looked up in reverse.
    ini.write("[Setup]\r\nPingTimeout=200\r\nTraceDelay=20\r\nPingDelay=5\r\nRetries=2\r\n"
              "[Columns]\r\nColumn2=-100\r\n");
    ini.close();

    TestHopMenu test;
    SetMessageBoxPresenter([&test](HWND, const char *text, const char *, UINT) {
        test.m_boxes.push_back(text);
        return IDOK;
    });
    int result = 1;
    QTimer::singleShot(0, [&] {
        QWidget *window = WindowWidget(MainWindow());
        QApplication::setActiveWindow(window);
        if (QTest::qWaitForWindowActive(window))
            result = QTest::qExec(&test, argc, argv);
        else
            qWarning("the main window never became active");
        PostMessage(MainWindow(), WM_COMMAND, IDM_EXIT, 0);
    });
    ProgramEntry("");
    SetMessageBoxPresenter({});
    return result;
}
#include "tst_hopmenu.moc"
