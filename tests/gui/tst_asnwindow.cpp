// The AS Number column as a user meets it: the real program in-process, tracing a simulated route whose
// hops answer from public, unanswered, private and public addresses; the zone's answers come from a
// table of the test's own, which counts every question (no query leaves the process).
#include "app/mainwindow.h"
#include "app/startup.h"
#include "app/windowsettings.h"
#include "echo/pinger.h"
#include "hoptable/hoplist.h"
#include "platform/gui/menu.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "programrun.h"
#include "trace/asn.h"
#include "whois/whoisdialog.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QTreeView>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int OWNED_ROW = 0; // 11.0.0.1: AS64500, whose name the zone knows
constexpr int UNANSWERED_ROW = 1; // 11.0.0.2: no record
constexpr int PRIVATE_ROW = 2; // 10.0.0.3: never asked
constexpr int TARGET_ROW = 3; // 11.0.0.4: AS64501, a name record without a name

const std::map<std::string, std::vector<std::string>> zone = {
    { "1.0.0.11.origin.asn.cymru.com", { "64500 | 11.0.0.0/24 | ZZ | lab | 2020-01-01" } },
    { "4.0.0.11.origin.asn.cymru.com", { "64501 | 11.0.0.4/30 | ZZ | lab | 2020-01-02" } },
    { "AS64500.asn.cymru.com", { "64500 | ZZ | lab | 2020-01-01 | EXAMPLE-NET - Example, ZZ" } },
    { "AS64501.asn.cymru.com", { "64501 | ZZ | lab | 2020-01-02" } },
};

QMutex askedLock;
std::map<std::string, int> asked;

std::map<std::string, int> questions()
{
    QMutexLocker lock(&askedLock);
    return asked;
}

QTreeView *list()
{
    return HopListView();
}

QStringList headings()
{
    QStringList titles;
    for (int position = 0; position < list()->model()->columnCount(); ++position)
        titles << list()->model()->headerData(position, Qt::Horizontal).toString();
    return titles;
}

int asnPosition()
{
    return int(headings().indexOf("AS Number"));
}

QString cell(int row, int position)
{
    return list()->model()->index(row, position).data().toString();
}

bool columnChecked()
{
    return GetMenuState(GetMenu(MainWindow()), IDM_ASN_COLUMN, MF_BYCOMMAND) & MF_CHECKED;
}

void showColumn(bool shown)
{
    if (columnChecked() != shown)
        SendMessage(MainWindow(), WM_COMMAND, IDM_ASN_COLUMN, 0);
}

QAction *itemNamed(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

QByteArray savedFile()
{
    std::string error;
    if (!SaveSettings(&error))
        qWarning("%s", error.c_str());
    QFile file("hopwarden.ini");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestAsnWindow : public QObject
{
    Q_OBJECT

public:
    std::vector<std::string> m_boxes;

private:
    bool traceTheRoute()
    {
        SendMessage(MainWindow(), WM_COMMAND, IDM_STOP, 0);
        TargetBox()->lineEdit()->setText("11.0.0.4");
        SendMessage(MainWindow(), WM_COMMAND, IDM_START, 0);
        return QTest::qWaitFor(
            [] { return Hops().count == 4 && Hops().pingers[3] && Hops().pingers[3]->GetSent() > 2; }, 10000);
    }

    // Right-clicks the row; the menu that opens is handed to choose and closed.
    bool rightClick(int row, const std::function<void(QMenu *)> &choose)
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
            choose(menu);
            if (menu->isVisible())
                menu->close();
        });
        watcher.start();
        QTest::mouseClick(
            list()->viewport(), Qt::RightButton, {}, list()->visualRect(list()->model()->index(row, 0)).center());
        watcher.stop();
        QCoreApplication::processEvents();
        return shown;
    }

    // The tool tip the AS Number cell of the row shows when the pointer rests on it; empty for none.
    QString toolTipOf(int row)
    {
        // A tool tip hides after a moment: the one of the last cell must be gone first.
        QToolTip::hideText();
        if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }))
            return "the last tool tip stayed";
        const QPoint point = list()->visualRect(list()->model()->index(row, asnPosition())).center();
        QHelpEvent help(QEvent::ToolTip, point, list()->viewport()->mapToGlobal(point));
        QCoreApplication::sendEvent(list()->viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    }

private slots:
    void init()
    {
        m_boxes.clear();
        QVERIFY2(traceTheRoute(), "the trace never reached its monitoring");
    }
    void cleanup()
    {
        QToolTip::hideText();
        showColumn(false);
        QVERIFY2(m_boxes.empty(), m_boxes.empty() ? "" : m_boxes.front().c_str());
    }

    void offUntilChosen()
    {
        QVERIFY(!columnChecked());
        QCOMPARE(asnPosition(), -1);
        QVERIFY(questions().empty());
        QVERIFY(!savedFile().contains("Column12"));
    }

    // Shown, each hop's cell fills as its answer arrives, one question per address however many
    // pings; hidden again, the column goes and the file holds it only while it is shown.
    void columnOnAndOff()
    {
        const QByteArray hiddenFile = savedFile();
        showColumn(true);
        QVERIFY(columnChecked());
        QCOMPARE(headings().mid(0, 4), (QStringList { "Hop", "IP Address", "AS Number", "Sent" }));
        const int position = asnPosition();
        QTRY_COMPARE(cell(OWNED_ROW, position), QString("AS64500"));
        QTRY_COMPARE(cell(UNANSWERED_ROW, position), QString("AS???"));
        QTRY_COMPARE(cell(TARGET_ROW, position), QString("AS64501"));
        QCOMPARE(cell(PRIVATE_ROW, position), QString());
        const int sent = Hops().pingers[TARGET_ROW]->GetSent();
        QTRY_VERIFY(Hops().pingers[TARGET_ROW]->GetSent() > sent + 3);
        const std::map<std::string, int> once = { { "1.0.0.11.origin.asn.cymru.com", 1 },
            { "2.0.0.11.origin.asn.cymru.com", 1 }, { "4.0.0.11.origin.asn.cymru.com", 1 } };
        QCOMPARE(questions(), once);
        QVERIFY(savedFile().contains("Column12=80"));
        // The clipboard's copy takes the column where the list shows it.
        SendMessage(MainWindow(), WM_COMMAND, IDM_COPY, 0);
        const QStringList copied = QGuiApplication::clipboard()->text().split("\r\n");
        QVERIFY2(copied.size() > 2 && copied[0].contains(QRegularExpression("^Hop +IP Address +AS Number +Sent")),
            qPrintable(copied.join('\n')));
        QVERIFY2(copied[2].contains(QRegularExpression("^1 +11\\.0\\.0\\.1 +AS64500 +\\d")), qPrintable(copied[2]));

        // A new Start asks afresh.
        QVERIFY(traceTheRoute());
        QTRY_COMPARE(cell(OWNED_ROW, position), QString("AS64500"));
        QTRY_COMPARE(questions().at("2.0.0.11.origin.asn.cymru.com"), 2);

        showColumn(false);
        QVERIFY(!columnChecked());
        QCOMPARE(asnPosition(), -1);
        QCOMPARE(savedFile(), hiddenFile);
    }

    void toolTipShowsPrefixAndName()
    {
        showColumn(true);
        QTRY_COMPARE(cell(OWNED_ROW, asnPosition()), QString("AS64500"));
        QTRY_COMPARE(cell(TARGET_ROW, asnPosition()), QString("AS64501"));
        QCOMPARE(questions().count("AS64500.asn.cymru.com"), 0u);

        QCOMPARE(toolTipOf(OWNED_ROW), QString("11.0.0.0/24 (ZZ, lab)"));
        // The name, asked now, shows in the tool tip still up.
        QTRY_COMPARE(QToolTip::text(), QString("11.0.0.0/24 (ZZ, lab)\nEXAMPLE-NET - Example, ZZ"));
        QCOMPARE(toolTipOf(OWNED_ROW), QString("11.0.0.0/24 (ZZ, lab)\nEXAMPLE-NET - Example, ZZ"));
        QCOMPARE(questions().at("AS64500.asn.cymru.com"), 1);

        toolTipOf(TARGET_ROW);
        QTRY_COMPARE(questions().count("AS64501.asn.cymru.com"), 1u);
        QCOMPARE(toolTipOf(TARGET_ROW), QString("11.0.0.4/30 (ZZ, lab)"));
        QCOMPARE(toolTipOf(UNANSWERED_ROW), QString());
        QCOMPARE(toolTipOf(PRIVATE_ROW), QString());
    }

    void whoisItemOfTheHopsAs()
    {
        // Hidden, no hop offers its AS.
        bool offered = true;
        QVERIFY(rightClick(OWNED_ROW, [&](QMenu *menu) { offered = itemNamed(menu, "WhoIs AS64500"); }));
        QVERIFY(!offered);

        showColumn(true);
        QTRY_COMPARE(cell(UNANSWERED_ROW, asnPosition()), QString("AS???"));
        QTRY_COMPARE(cell(OWNED_ROW, asnPosition()), QString("AS64500"));
        QVERIFY(rightClick(UNANSWERED_ROW, [&](QMenu *menu) {
            offered = false;
            for (QAction *action : menu->actions())
                offered = offered || action->text().startsWith("WhoIs AS");
        }));
        QVERIFY(!offered);

        QVERIFY(rightClick(OWNED_ROW, [](QMenu *menu) {
            QAction *action = itemNamed(menu, "WhoIs AS64500");
            QVERIFY(action);
            // The window opens without running its query: no server is asked by a test.
            SetWhoisAutoRun(false);
            menu->setActiveAction(action);
            QTest::keyClick(menu, Qt::Key_Return);
        }));
        QTRY_VERIFY(WhoisDialogWindow());
        auto *dialog = qobject_cast<QDialog *>(WindowWidget(WhoisDialogWindow()));
        QVERIFY(dialog);
        auto *domain = dialog->findChild<QLineEdit *>(QString::number(IDC_WHOIS_DOMAIN));
        QVERIFY(domain);
        QCOMPARE(domain->text(), QString("AS64500"));
        SendMessage(WhoisDialogWindow(), WM_CLOSE, 0, 0);
        QTRY_VERIFY(!WhoisDialogWindow());
    }
};

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QTemporaryDir directory;
    if (!directory.isValid() || !QDir::setCurrent(directory.path()))
        qFatal("no folder of the test's own to run in");
    if (!useSimulatedRoute(directory,
            "silence wait=0\nhop 11.0.0.1 rtt=1\nhop 11.0.0.2 rtt=2\nhop 10.0.0.3 rtt=2\nhop 11.0.0.4 rtt=3\n"))
        qFatal("cannot write the route");
    QFile ini("hopwarden.ini");
    ini.open(QIODevice::WriteOnly);
    // Fast pinging, and no Host Name column, so that no address is looked up in reverse.
    ini.write("[Setup]\r\nPingTimeout=200\r\nTraceDelay=20\r\nPingDelay=5\r\nRetries=2\r\n"
              "[Columns]\r\nColumn2=-100\r\n");
    ini.close();
    SetTxtQuery([](const std::string &name) {
        QMutexLocker lock(&askedLock);
        ++asked[name];
        const auto found = zone.find(name);
        return found != zone.end() ? found->second : std::vector<std::string>();
    });

    TestAsnWindow test;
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
#include "tst_asnwindow.moc"
