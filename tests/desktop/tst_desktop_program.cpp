// The installed program as a person runs it: build/dev/bin/hopwarden on a desktop of the test's own
// (Xvfb with openbox), driven from outside with xdotool through the X server and the window manager,
// judged by what the window manager and the X tools report. Routes come from the simulated network.
#include "xdesktop.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

constexpr int EXIT_TIMEOUT_MS = 15000;
constexpr int TRACE_TIMEOUT_MS = 15000;
// The longest time-out the options allow, so that a program waiting for the reply is seen waiting; the
// answer never comes.
constexpr int IN_FLIGHT_TIMEOUT = 8000;
// Checked this long after the key: a program that goes on at once is there by then (its exit includes
// the sanitizers' leak check), one that waits out the request's time-out is not.
constexpr int WELL_UNDER_THE_TIME_OUT_MS = 4000;
constexpr int START_RESTARTS = 4;

const char PROGRAM_TITLE[] = "Hopwarden 1.01";
// No reverse lookups of the simulated routers: the Host Name column is hidden (its names would be
// asked of this machine's name servers).
const char NO_NAMES[] = "[Columns]\r\nColumn2=0\r\n";
const char THREE_HOPS[] = "hop 10.0.0.1 rtt=1\nhop 10.0.0.2 rtt=2\nhop 10.0.0.3 rtt=3\n";
// The hop list's background where no row is: what the pane sits below.
constexpr QRgb LIST_BACKGROUND = qRgb(0, 0, 128);
// Columns into the client area that the screen is read at: past the list's frame, left of any text.
constexpr int PANE_PROBE_X = 5;
// Less than the pane's least height, more than the status bar's.
constexpr int PANE_SHOWN_MIN_PIXELS = 100;
constexpr int MENU_SETTLE_MS = 300;
// The separator between the list and the pane, below the list's one-pixel frame.
constexpr int SEPARATOR_BELOW_THE_LIST = 4;
const char SILENT_SECOND_HOP[] = "hop 10.0.0.1 rtt=1\nhop 10.0.0.2 silent\nhop 10.0.0.3 rtt=2\n";

} // namespace

class TestDesktopProgram : public QObject
{
    Q_OBJECT

    std::unique_ptr<XDesktop> m_desktop;
    std::unique_ptr<QTemporaryDir> m_folder;

    QString path(const QString &name) const { return m_folder->filePath(name); }

    void write(const QString &name, const QByteArray &text)
    {
        QFile file(path(name));
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
        file.write(text);
    }

    QByteArray read(const QString &name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The simulated network with this route, and a log of every echo request.
    QProcessEnvironment network(const QByteArray &route)
    {
        write(QStringLiteral("route.txt"), route);
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("HOPWARDEN_ICMP_MODULE"), ProgramRun::binDir() + "/hopwarden-simnet.so");
        environment.insert(QStringLiteral("HOPWARDEN_SIMNET_SCENARIO"), path(QStringLiteral("route.txt")));
        environment.insert(QStringLiteral("HOPWARDEN_SIMNET_LOG"), path(QStringLiteral("requests.log")));
        return environment;
    }

    int logLines(const QByteArray &start) const
    {
        int count = 0;
        for (const QByteArray &line : read(QStringLiteral("requests.log")).split('\n'))
            count += line.startsWith(start);
        return count;
    }

    // The program's window once the window manager has framed it; 0 (and a failure that quotes the
    // program's standard error) when none came.
    qulonglong windowOf(ProgramRun &program)
    {
        const qulonglong window = m_desktop->waitForWindow(program.pid());
        if (!window)
            QTest::qFail(qPrintable("no window appeared; the program wrote:\n" + program.errors()), __FILE__, __LINE__);
        return window;
    }

    // Alt+F4 through the window manager, and the program ends cleanly: exit code 0 and nothing from
    // the leak checker beyond what the suppression file names.
    void closeWithAltF4(ProgramRun &program, qulonglong window)
    {
        QVERIFY2(m_desktop->closeWithAltF4(window), "the window stayed after Alt+F4");
        QVERIFY2(program.waitForExit(EXIT_TIMEOUT_MS), "the program did not end after Alt+F4");
        checkCleanExit(program);
    }

    void checkCleanExit(ProgramRun &program)
    {
        const QString errors = program.errors();
        QVERIFY2(!errors.contains(QStringLiteral("Sanitizer")), qPrintable(errors));
        QVERIFY(program.exitedNormally());
        QCOMPARE(program.exitCode(), 0);
    }

    // The screen row of the hop list's painted bottom edge in the client area; -1 without a picture.
    int listBottom(qulonglong window)
    {
        const QString file = path(QStringLiteral("screen.png"));
        if (!m_desktop->saveScreen(file))
            return -1;
        const QImage screen(file);
        const QRect client = m_desktop->clientGeometry(window);
        if (screen.isNull() || client.isEmpty())
            return -1;
        const int x = client.left() + PANE_PROBE_X;
        for (int y = client.bottom(); y >= client.top(); --y)
            if ((screen.pixel(x, y) & RGB_MASK) == (LIST_BACKGROUND & RGB_MASK))
                return y;
        return -1;
    }

    // Pixels from the bottom of the hop list to the bottom of the client area: the status bar alone
    // with the history pane hidden, the pane as well when it is shown.
    int heightBelowTheList(qulonglong window)
    {
        const int bottom = listBottom(window);
        return bottom < 0 ? -1 : m_desktop->clientGeometry(window).bottom() - bottom;
    }

    // View > Latency Chart by its key, as a person opens it.
    void toggleHistoryPane(qulonglong window)
    {
        QVERIFY(m_desktop->activate(window));
        QVERIFY(m_desktop->xdotool({ "key", "alt+v" }));
        QTest::qWait(MENU_SETTLE_MS);
        QVERIFY(m_desktop->xdotool({ "key", "c" }));
        QTest::qWait(MENU_SETTLE_MS);
    }

    // The History key of [Window]: -1 when there is none.
    int storedPaneHeight() const
    {
        const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("\\[Window\\][^\\[]*\\nHistory=(\\d+)"))
                                                  .match(QString::fromLatin1(read("hopwarden.ini")));
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    }

private slots:
    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
        m_desktop = std::make_unique<XDesktop>();
        QVERIFY2(m_desktop->start(), qPrintable(m_desktop->error()));
    }

    void cleanup()
    {
        m_desktop.reset();
        m_folder.reset();
    }

    // The window comes back where it was closed, frame and all, however often it is restarted.
    void windowComesBackWhereItWas()
    {
        QList<QRect> places;
        for (int start = 0; start < START_RESTARTS; ++start) {
            ProgramRun program(*m_desktop, m_folder->path());
            const qulonglong window = windowOf(program);
            if (!window)
                return;
            places << m_desktop->settledOuterGeometry(window);
            closeWithAltF4(program, window);
            if (QTest::currentTestFailed())
                return;
            QVERIFY(QFile::exists(path("hopwarden.ini")));
        }
        for (int start = 1; start < START_RESTARTS; ++start)
            QCOMPARE(places[start], places[0]);
    }

    void storedPlacementOffTheScreen_data()
    {
        QTest::addColumn<QByteArray>("window");
        QTest::newRow("far left, too wide")
            << QByteArray("Xpos=-2147483648\r\nYpos=0\r\nWidth=100000\r\nHeight=300\r\n");
        QTest::newRow("far right and down")
            << QByteArray("Xpos=2147483647\r\nYpos=2147483647\r\nWidth=700\r\nHeight=340\r\n");
        QTest::newRow("above, too tall") << QByteArray("Xpos=10\r\nYpos=-2147483648\r\nWidth=700\r\nHeight=100000\r\n");
        QTest::newRow("everything extreme")
            << QByteArray("Xpos=-2147483648\r\nYpos=-2147483648\r\nWidth=100000\r\nHeight=100000\r\n");
    }

    void menuEntryKeepsTheSettingsInTheConfigFolder_data()
    {
        QTest::addColumn<QString>("config"); // XDG_CONFIG_HOME below the test's folder, "" for empty
        QTest::addColumn<QString>("settingsFolder");
        QTest::newRow("XDG_CONFIG_HOME") << "config"
                                         << "config/hopwarden";
        QTest::newRow("XDG_CONFIG_HOME empty: below HOME") << ""
                                                           << "home/.config/hopwarden";
    }
    // Started as the menu entry starts it, in the home folder: the settings file goes to the user's
    // configuration folder, made for the user alone, and the home folder gets none.
    void menuEntryKeepsTheSettingsInTheConfigFolder()
    {
        QFETCH(QString, config);
        QFETCH(QString, settingsFolder);
        QSettings entry(HOPWARDEN_DESKTOP_FILE, QSettings::IniFormat);
        QStringList command = entry.value("Desktop Entry/Exec").toString().split(' ', Qt::SkipEmptyParts);
        QVERIFY(!command.isEmpty());
        QCOMPARE(command.takeFirst(), QStringLiteral("hopwarden"));
        command.removeIf([](const QString &word) { return word.startsWith('%'); }); // no file or URL given
        QVERIFY(QDir(m_folder->path()).mkpath("home"));
        QProcessEnvironment environment;
        environment.insert("HOME", path("home"));
        environment.insert("XDG_CONFIG_HOME", config.isEmpty() ? QString() : path(config));

        ProgramRun program(*m_desktop, path("home"), command, environment);
        const qulonglong window = windowOf(program);
        if (!window)
            return;
        closeWithAltF4(program, window);
        if (QTest::currentTestFailed())
            return;
        const QByteArray stored = read(settingsFolder + "/hopwarden.ini");
        QVERIFY2(stored.contains("[Setup]") && stored.contains("[Window]"), stored.constData());
        QCOMPARE(QFileInfo(path(settingsFolder)).permissions() & QFile::Permissions(0x7777),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser
                | QFile::ExeUser);
        QVERIFY(!QFile::exists(path("home/hopwarden.ini")));
        QVERIFY(!QFile::exists(path("hopwarden.ini")));
    }

    // Whatever the settings file says, the whole window lands on the screen and is no larger than it.
    void storedPlacementOffTheScreen()
    {
        QFETCH(QByteArray, window);
        write("hopwarden.ini", "[Window]\r\n" + window);
        ProgramRun program(*m_desktop, m_folder->path());
        const qulonglong id = windowOf(program);
        if (!id)
            return;
        const QRect outer = m_desktop->settledOuterGeometry(id);
        const QRect screen(QPoint(0, 0), m_desktop->screenSize());
        QVERIFY2(screen.contains(outer),
            qPrintable(QStringLiteral("window at %1,%2 %3x%4 on a %5x%6 screen")
                           .arg(outer.x())
                           .arg(outer.y())
                           .arg(outer.width())
                           .arg(outer.height())
                           .arg(screen.width())
                           .arg(screen.height())));
        closeWithAltF4(program, id);
    }

    void placementAtTwiceTheScale_data()
    {
        QTest::addColumn<QRect>("stored");
        QTest::addColumn<bool>("fits");
        // Placed at scale 1 on this screen; at scale 2 it is 512 x 384 pixels of Qt's.
        QTest::newRow("centred at scale 1") << QRect(162, 214, 700, 340) << false;
        QTest::newRow("small, low on the right") << QRect(300, 250, 300, 200) << false;
        QTest::newRow("fits at scale 2") << QRect(30, 40, 400, 250) << true;
    }

    // With QT_SCALE_FACTOR=2 a placement that would reach past the screen comes back whole on it, and
    // one that fits comes back, and is written again, exactly as stored.
    void placementAtTwiceTheScale()
    {
        QFETCH(QRect, stored);
        QFETCH(bool, fits);
        const QByteArray keys = "[Window]\r\nXpos=" + QByteArray::number(stored.x())
            + "\r\nYpos=" + QByteArray::number(stored.y()) + "\r\nWidth=" + QByteArray::number(stored.width())
            + "\r\nHeight=" + QByteArray::number(stored.height()) + "\r\n";
        write("hopwarden.ini", keys);
        QProcessEnvironment scale;
        scale.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
        ProgramRun program(*m_desktop, m_folder->path(), {}, scale);
        const qulonglong window = windowOf(program);
        if (!window)
            return;
        const QRect outer = m_desktop->settledOuterGeometry(window);
        const QRect screen(QPoint(0, 0), m_desktop->screenSize());
        QVERIFY2(screen.contains(outer),
            qPrintable(QStringLiteral("window at %1,%2 %3x%4 on a %5x%6 screen")
                           .arg(outer.x())
                           .arg(outer.y())
                           .arg(outer.width())
                           .arg(outer.height())
                           .arg(screen.width())
                           .arg(screen.height())));
        closeWithAltF4(program, window);
        if (fits)
            QVERIFY2(read("hopwarden.ini").contains(keys), read("hopwarden.ini").constData());
        else
            QVERIFY2(!read("hopwarden.ini").contains(keys), read("hopwarden.ini").constData());
    }

    // Desktops match a window to its launcher by the window class (StartupWMClass in hopwarden.desktop);
    // the window program's own name would match no entry.
    void windowClassIsTheDesktopEntry()
    {
        ProgramRun program(*m_desktop, m_folder->path());
        const qulonglong window = windowOf(program);
        if (!window)
            return;
        const QString property
            = m_desktop->run(QStringLiteral("xprop"), { "-id", QString::number(window), "WM_CLASS" });
        const QRegularExpressionMatch match
            = QRegularExpression(QStringLiteral("WM_CLASS\\(STRING\\) = \"([^\"]*)\", \"([^\"]*)\"")).match(property);
        QVERIFY2(match.hasMatch(), qPrintable(property));
        QCOMPARE(match.captured(2), QStringLiteral("hopwarden"));
        closeWithAltF4(program, window);
    }

    // A recent entry that starts with what was typed must not complete it: Enter traces the text typed.
    void typedTargetIsTracedAsTyped()
    {
        write("hopwarden.ini", QByteArray("[IPs]\r\nSelected=1\r\n1=10.0.0.22\r\n") + NO_NAMES);
        const QProcessEnvironment route = network("hop 10.0.0.1\nhop 10.0.0.2\nhop 10.0.0.22\n");
        ProgramRun program(*m_desktop, m_folder->path(), {}, route);
        const qulonglong window = windowOf(program);
        if (!window)
            return;
        QVERIFY(m_desktop->activate(window));
        // The target edit has the focus at start, holding the recent entry: empty it as a person would.
        QVERIFY(m_desktop->xdotool({ "key", "End" }));
        QVERIFY(m_desktop->xdotool({ "key", "--repeat", "12", "--delay", "20", "BackSpace" }));
        QVERIFY(m_desktop->xdotool({ "type", "--delay", "40", "10.0.0.2" }));
        QVERIFY(m_desktop->xdotool({ "key", "Return" }));
        QTRY_VERIFY_WITH_TIMEOUT(m_desktop->title(window) != PROGRAM_TITLE, TRACE_TIMEOUT_MS);
        QCOMPARE(m_desktop->title(window), QStringLiteral("%1 - 10.0.0.2 (10.0.0.2)").arg(PROGRAM_TITLE));
        closeWithAltF4(program, window);
    }

    // An IPv6 address typed as people write it is traced over IPv6, and the title shows it in its
    // canonical form.
    void typedIpv6LiteralIsTraced()
    {
        write("hopwarden.ini", NO_NAMES);
        const QProcessEnvironment route = network("hop 2001:db8:1::1\nhop 2001:db8:9::2\n");
        ProgramRun program(*m_desktop, m_folder->path(), {}, route);
        const qulonglong window = windowOf(program);
        if (!window)
            return;
        QVERIFY(m_desktop->activate(window));
        QVERIFY(m_desktop->xdotool({ "type", "--delay", "40", "[2001:DB8:9:0::2]" }));
        QVERIFY(m_desktop->xdotool({ "key", "Return" }));
        QTRY_VERIFY_WITH_TIMEOUT(m_desktop->title(window) != PROGRAM_TITLE, TRACE_TIMEOUT_MS);
        QCOMPARE(m_desktop->title(window), QStringLiteral("%1 - [2001:DB8:9:0::2] (2001:db8:9::2)").arg(PROGRAM_TITLE));
        // Both hops were found and are pinged over ICMPv6.
        QTRY_VERIFY_WITH_TIMEOUT(read("requests.log").contains("2001:db8:9::2 ttl=32"), TRACE_TIMEOUT_MS);
        QVERIFY(read("requests.log").contains("2001:db8:9::2 ttl=1 timeout=1000 status=11013 from=2001:db8:1::1"));
        closeWithAltF4(program, window);
    }

    // -6 on the command line chooses the family and is no part of the target that starts at once.
    void familyOptionBeforeTheTarget()
    {
        write("hopwarden.ini", NO_NAMES);
        const QProcessEnvironment route = network("hop 10.0.0.1 ipv6=2001:db8:1::1\nhop 2001:db8:9::2\n");
        ProgramRun program(*m_desktop, m_folder->path(), { "-6", "[2001:db8:9::2]" }, route);
        const qulonglong window = windowOf(program);
        if (!window)
            return;
        QTRY_VERIFY_WITH_TIMEOUT(m_desktop->title(window) != PROGRAM_TITLE, TRACE_TIMEOUT_MS);
        QCOMPARE(m_desktop->title(window), QStringLiteral("%1 - [2001:db8:9::2] (2001:db8:9::2)").arg(PROGRAM_TITLE));
        closeWithAltF4(program, window);
    }

    // Stop and Start while discovery waits for a hop that never answers: the new trace's first
    // request goes out at once, not after the old request's time-out.
    void restartWhileARequestIsInFlight()
    {
        write("hopwarden.ini", "[Setup]\r\nPingTimeout=" + QByteArray::number(IN_FLIGHT_TIMEOUT) + "\r\n" + NO_NAMES);
        ProgramRun program(*m_desktop, m_folder->path(), { "10.0.0.3" }, network(SILENT_SECOND_HOP));
        const qulonglong window = windowOf(program);
        if (!window)
            return;
        // Hop 1 has answered: the request for hop 2 is on its way and will wait out its time-out.
        QTRY_COMPARE_WITH_TIMEOUT(logLines("10.0.0.3 ttl=1 "), 1, TRACE_TIMEOUT_MS);
        QTest::qWait(200);
        QVERIFY(m_desktop->activate(window));
        QVERIFY(m_desktop->xdotool({ "key", "Escape" }));
        QVERIFY(m_desktop->xdotool({ "key", "Return" }));
        QTest::qWait(WELL_UNDER_THE_TIME_OUT_MS);
        QVERIFY2(logLines("10.0.0.3 ttl=1 ") == 2,
            "the second trace had not sent its first request 4 s after Stop and Start:\n" + read("requests.log"));
        closeWithAltF4(program, window);
    }

    // Closing the window while a request waits for an answer that never comes ends the program at once.
    void closeWhileARequestIsInFlight()
    {
        write("hopwarden.ini", "[Setup]\r\nPingTimeout=" + QByteArray::number(IN_FLIGHT_TIMEOUT) + "\r\n" + NO_NAMES);
        ProgramRun program(*m_desktop, m_folder->path(), { "10.0.0.3" }, network(SILENT_SECOND_HOP));
        const qulonglong window = windowOf(program);
        if (!window)
            return;
        QTRY_COMPARE_WITH_TIMEOUT(logLines("10.0.0.3 ttl=1 "), 1, TRACE_TIMEOUT_MS);
        QTest::qWait(200);
        // The window goes at once; the program ends well before the request's time-out.
        QVERIFY2(m_desktop->closeWithAltF4(window), "the window stayed after Alt+F4");
        QVERIFY2(program.waitForExit(WELL_UNDER_THE_TIME_OUT_MS), "the program still ran 4 s after Alt+F4");
        checkCleanExit(program);
    }

    void historyPaneComesBackAtItsHeight_data()
    {
        QTest::addColumn<QByteArray>("placement");
        QTest::addColumn<int>("drag");
        // The list is at its least height in the window of the first start: the pane can only shrink.
        QTest::newRow("lower, first window") << QByteArray() << 30;
        QTest::newRow("taller than the first window has room for")
            << QByteArray("[Window]\r\nXpos=20\r\nYpos=20\r\nWidth=700\r\nHeight=640\r\n") << -150;
    }

    // The history pane shown from the View menu and its separator dragged comes back at that height when
    // the program starts again after Alt+F4, and hidden it stays hidden.
    void historyPaneComesBackAtItsHeight()
    {
        QFETCH(QByteArray, placement);
        QFETCH(int, drag);
        write("hopwarden.ini", NO_NAMES + placement);
        const QProcessEnvironment route = network(THREE_HOPS);
        int hidden = -1;
        int shown = -1;
        {
            ProgramRun program(*m_desktop, m_folder->path(), { "10.0.0.3" }, route);
            const qulonglong window = windowOf(program);
            if (!window)
                return;
            m_desktop->settledOuterGeometry(window);
            QTRY_VERIFY_WITH_TIMEOUT(logLines("10.0.0.3 ttl=32 ") >= 3, TRACE_TIMEOUT_MS);
            hidden = heightBelowTheList(window);
            QVERIFY2(hidden > 0, "no hop list on the screen");
            toggleHistoryPane(window);
            if (QTest::currentTestFailed())
                return;
            QTRY_VERIFY(heightBelowTheList(window) > hidden + PANE_SHOWN_MIN_PIXELS);
            const int first = heightBelowTheList(window);
            const int separator = listBottom(window) + SEPARATOR_BELOW_THE_LIST;
            const QString x = QString::number(m_desktop->clientGeometry(window).center().x());
            QVERIFY(m_desktop->xdotool({ "mousemove", x, QString::number(separator), "mousedown", "1", "sleep", "0.2",
                "mousemove", x, QString::number(separator + drag / 2), "sleep", "0.2", "mousemove", x,
                QString::number(separator + drag), "sleep", "0.2", "mouseup", "1" }));
            QTRY_VERIFY2(qAbs(heightBelowTheList(window) - (first - drag)) < qAbs(drag) / 2,
                qPrintable(QStringLiteral("%1 pixels below the list before the drag by %2, %3 after")
                               .arg(first)
                               .arg(drag)
                               .arg(heightBelowTheList(window))));
            shown = heightBelowTheList(window);
            closeWithAltF4(program, window);
            if (QTest::currentTestFailed())
                return;
            QVERIFY2(storedPaneHeight() > 0, read("hopwarden.ini"));
        }
        {
            ProgramRun program(*m_desktop, m_folder->path(), { "10.0.0.3" }, route);
            const qulonglong window = windowOf(program);
            if (!window)
                return;
            m_desktop->settledOuterGeometry(window);
            QTRY_VERIFY_WITH_TIMEOUT(logLines("10.0.0.3 ttl=32 ") >= 3, TRACE_TIMEOUT_MS);
            QTRY_COMPARE(heightBelowTheList(window), shown);
            toggleHistoryPane(window);
            if (QTest::currentTestFailed())
                return;
            QTRY_COMPARE(heightBelowTheList(window), hidden);
            closeWithAltF4(program, window);
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(storedPaneHeight(), -1);
        }
        ProgramRun program(*m_desktop, m_folder->path(), {}, route);
        const qulonglong window = windowOf(program);
        if (!window)
            return;
        m_desktop->settledOuterGeometry(window);
        QCOMPARE(heightBelowTheList(window), hidden);
        closeWithAltF4(program, window);
    }

    // A run as a person leaves it: a trace of a target given on the command line (a recent target of this
    // run) and the latency chart shown (a changed View item); then the run ends as ending says. The
    // settings file it leaves; empty (and a failure) when the run went wrong.
    QByteArray settingsAfterARun(const QString &folder, const QString &ending)
    {
        QDir(m_folder->path()).mkpath(folder);
        write(folder + "/hopwarden.ini", NO_NAMES);
        ProgramRun program(*m_desktop, path(folder), { "10.0.0.3" }, network(THREE_HOPS));
        const qulonglong window = windowOf(program);
        if (!window)
            return {};
        m_desktop->settledOuterGeometry(window);
        const int before = logLines("10.0.0.3 ttl=32 ");
        [&] { QTRY_VERIFY_WITH_TIMEOUT(logLines("10.0.0.3 ttl=32 ") >= before + 3, TRACE_TIMEOUT_MS); }();
        toggleHistoryPane(window);
        if (QTest::currentTestFailed())
            return {};
        [&] { QTRY_VERIFY(heightBelowTheList(window) > PANE_SHOWN_MIN_PIXELS); }();
        if (ending == "Alt+F4") {
            closeWithAltF4(program, window);
        } else if (ending == "X server") {
            m_desktop->killServer();
            [&] { QVERIFY2(program.waitForExit(EXIT_TIMEOUT_MS), "the program outlived its display"); }();
            // What Qt's libraries hold when the display goes is theirs to leak; nothing else may show.
            [&] {
                const QString errors = program.errors();
                QVERIFY2(!errors.contains("ERROR: AddressSanitizer") && !errors.contains("runtime error"),
                    qPrintable(errors));
            }();
        } else {
            if (ending.endsWith("About box")) {
                [&] {
                    QVERIFY(m_desktop->activate(window));
                    QVERIFY(m_desktop->xdotool({ "key", "ctrl+a" }));
                }();
                QTest::qWait(MENU_SETTLE_MS);
            }
            const int number = ending.startsWith("SIGHUP") ? SIGHUP : ending.startsWith("SIGINT") ? SIGINT : SIGTERM;
            [&] { QVERIFY(program.signal(number)); }();
            [&] { QVERIFY2(program.waitForExit(EXIT_TIMEOUT_MS), "the program did not end at the signal"); }();
            checkCleanExit(program);
        }
        if (QTest::currentTestFailed())
            return {};
        return read(folder + "/hopwarden.ini");
    }

    // The session's end (a logout's SIGTERM, a closed terminal's SIGHUP, Ctrl+C, the X server gone) ends
    // the program as File > Exit does: the settings file is the one Alt+F4 leaves after the same run.
    void sessionEndSavesAsExitDoes_data()
    {
        QTest::addColumn<QString>("ending");
        for (const char *ending : { "SIGTERM", "SIGHUP", "SIGINT", "SIGTERM over the About box", "X server" })
            QTest::newRow(ending) << QString::fromLatin1(ending);
    }
    void sessionEndSavesAsExitDoes()
    {
        QFETCH(QString, ending);
        const QByteArray exited = settingsAfterARun("exit", "Alt+F4");
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(exited.contains("[IPs]\r\nSelected=1\r\n1=10.0.0.3\r\n") && exited.contains("\nHistory="), exited);
        const QByteArray ended = settingsAfterARun("ended", ending);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(ended, exited);
    }

    // A trace, a menu opened and the window closed: the leak checker reports nothing at exit. What Qt's
    // libraries leave behind (D-Bus, fontconfig, xcb) is named in tests/lsan.supp; the program's own
    // allocations never are, so any leak of its own fails here.
    void nothingLeaksAtExit()
    {
        write("hopwarden.ini", NO_NAMES);
        ProgramRun program(*m_desktop, m_folder->path(), { "10.0.0.3" },
            network("hop 10.0.0.1 rtt=1\nhop 10.0.0.2 rtt=2\nhop 10.0.0.3 rtt=3\n"));
        const qulonglong window = windowOf(program);
        if (!window)
            return;
        QTRY_VERIFY_WITH_TIMEOUT(logLines("10.0.0.3 ttl=32 ") >= 3, TRACE_TIMEOUT_MS);
        QVERIFY(m_desktop->activate(window));
        QVERIFY(m_desktop->xdotool({ "key", "alt+f" }));
        QTest::qWait(300);
        QVERIFY(m_desktop->xdotool({ "key", "Escape", "Escape" }));
        QTest::qWait(300);
        closeWithAltF4(program, window);
    }
};

QTEST_GUILESS_MAIN(TestDesktopProgram)
#include "tst_desktop_program.moc"
