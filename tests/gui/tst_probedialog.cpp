// The Options menu's "Probe..." dialog as a user meets it: the real program, in a process of its own per
// row, in a folder of the test's own. The choice shows in the title while a trace runs, acts from the
// next Start, is kept in [Probe] only while it is not ICMP echo with 56 bytes, and comes back after a
// restart.
#include "ownprocess.h"
#include "programrun.h"

#include "app/mainwindow.h"
#include "platform/gui/dialog.h"
#include "platform/msgbox.h"
#include "trace/session.h"

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// Opens the dialog with the Options item; `use` works it and presses OK or Cancel.
void withProbeDialog(const std::function<void(QDialog *)> &use)
{
    // Both flags are set by the lambda while SendMessage below is still waiting for the dialog to
    // close. They are judged after it returns.
    bool appeared = false;
    bool closed = false;
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        // A missing dialog and a modal window with another title both count as not appeared, so
        // `use` never receives a null pointer or a foreign dialog.
        appeared = dialog && dialog->windowTitle() == "Hopwarden - Probe";
        if (!appeared)
            return;
        use(dialog);
        // `use` has sent OK or Cancel by now, or returned early without an answer. The wait of up
        // to 3 seconds tells the two apart.
        closed = QTest::qWaitFor([&] { return !dialog->isVisible(); }, 3000);
        // A dialog left open would keep SendMessage from returning. Ending it here lets the test
        // report the failure instead of hanging.
        if (!closed)
            EndDialog(WindowFromObject(dialog), 0);
    });
    SendMessage(MainWindow(), WM_COMMAND, IDM_PROBE, 0);
    QVERIFY2(appeared, "the Probe dialog did not open");
    QVERIFY2(closed, "the Probe dialog stayed open");
}

// A file that is missing or cannot be opened reads as empty, so probeLines() gives the same result
// for it as for a file without a [Probe] section.
QByteArray readFile()
{
    QFile file("hopwarden.ini");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The [Probe] section's lines, without their ends.
QByteArrayList probeLines()
{
    QByteArrayList lines;
    bool inSection = false;
    for (QByteArray line : readFile().split('\n')) {
        // The split at the line feed leaves the carriage return of each "\r\n" behind. Trimming
        // removes it, without which the comparison with "[Probe]" would fail.
        line = line.trimmed();
        // A header line switches the collecting on or off: "[Probe]" starts it and any other
        // section ends it. The lines keep the order of the file, so the expected lists depend on
        // that order too.
        if (line.startsWith('['))
            inSection = line == "[Probe]";
        else if (inSection && !line.isEmpty())
            lines << line;
    }
    return lines;
}

} // namespace

// Each row starts from its own ini content, takes its readings while the program runs, and
// compares them after the program has ended.
class TestProbeDialog : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(useSimulatedRoute(m_dir, "silence wait=0\nhop 10.0.0.1\nhop 127.0.0.1 wait=5\n"));
        // No box is expected; one would say what went wrong instead of waiting for an answer.
        SetMessageBoxPresenter([](HWND, const char *text, const char *, UINT) {
            qWarning("box: %s", text);
            return IDOK;
        });
    }
    void init() { QVERIFY(enterTestDirectory(m_dir)); }

    void choice_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("shown"); // protocol, port, size as the dialog opens
        QTest::addColumn<QStringList>("entered"); // the same entered, then OK; empty: Cancel
        QTest::addColumn<QByteArrayList>("stored");
        QTest::addColumn<QString>("title"); // while the trace runs

        // The common start of the expected titles. A protocol other than ICMP echo adds a part in
        // brackets, which mentions the size only when it is not 56: TCP with 56 bytes shows just
        // the port, UDP with 65000 shows both.
        const QString echoTitle = QStringLiteral("Hopwarden 1.01 - 127.0.0.1 (localhost - 127.0.0.1)");
        QTest::newRow("opened and cancelled: echo, nothing stored")
            << QByteArray() << QStringList { "ICMP echo", "", "56" } << QStringList() << QByteArrayList() << echoTitle;
        QTest::newRow("echo chosen as it was: nothing stored")
            << QByteArray() << QStringList { "ICMP echo", "", "56" } << QStringList { "ICMP echo", "", "56" }
            << QByteArrayList() << echoTitle;
        QTest::newRow("TCP to 443") << QByteArray() << QStringList { "ICMP echo", "", "56" }
                                    << QStringList { "TCP", "443", "56" }
                                    << QByteArrayList { "Protocol=tcp", "Port=443", "Size=56" }
                                    << echoTitle + " [TCP SYN to port 443]";
        // The empty port becomes 33434 and the size 99999 is brought down to 65000, in the file as
        // well as in the title.
        QTest::newRow("UDP with the default port and a size out of range")
            << QByteArray() << QStringList { "ICMP echo", "", "56" } << QStringList { "UDP", "", "99999" }
            << QByteArrayList { "Protocol=udp", "Port=33434", "Size=65000" }
            << echoTitle + " [UDP to port 33434, 65000 bytes]";
        // For ICMP echo no Port line is stored.
        QTest::newRow("echo with another size is stored, the title stays")
            << QByteArray() << QStringList { "ICMP echo", "", "56" } << QStringList { "ICMP echo", "", "100" }
            << QByteArrayList { "Protocol=icmp", "Size=100" } << echoTitle;
        QTest::newRow("restored after a restart")
            << QByteArray("[Probe]\r\nProtocol=tcp\r\nPort=8443\r\nSize=56\r\n") << QStringList { "TCP", "8443", "56" }
            << QStringList() << QByteArrayList { "Protocol=tcp", "Port=8443", "Size=56" }
            << echoTitle + " [TCP SYN to port 8443]";
        QTest::newRow("back to echo: the section goes")
            << QByteArray("[Probe]\r\nProtocol=udp\r\nPort=53\r\nSize=56\r\n") << QStringList { "UDP", "53", "56" }
            << QStringList { "ICMP echo", "", "56" } << QByteArrayList() << echoTitle;
        // None of the three values is usable, so the dialog opens with the defaults. It is
        // cancelled, yet the damaged lines are expected to be gone from the file after the run.
        QTest::newRow("a damaged section reads as echo")
            << QByteArray("[Probe]\r\nProtocol=sctp\r\nPort=-4\r\nSize=x\r\n") << QStringList { "ICMP echo", "", "56" }
            << QStringList() << QByteArrayList() << echoTitle;
    }
    void choice()
    {
        // Where ownProcess() returns false, the row's body is not run in this process.
        if (!ownProcess())
            return;
        QFETCH(QByteArray, file);
        QFETCH(QStringList, entered);
        // An empty value means a start without any file. Otherwise the QFile is closed at the end
        // of this block, so the text is on disk before the program starts.
        if (!file.isEmpty()) {
            QFile ini("hopwarden.ini");
            QVERIFY(ini.open(QIODevice::WriteOnly));
            ini.write(file);
        }
        QStringList shown;
        QString title;
        runProgram([&] {
            withProbeDialog([&](QDialog *dialog) {
                auto *protocol = dialog->findChild<QComboBox *>(QString::number(IDC_PROBE_PROTOCOL));
                auto *port = dialog->findChild<QLineEdit *>(QString::number(IDC_PROBE_PORT));
                auto *size = dialog->findChild<QLineEdit *>(QString::number(IDC_PROBE_SIZE));
                // Returning without an answer leaves the dialog open, which withProbeDialog() then
                // reports and ends.
                if (!protocol || !port || !size)
                    return;
                // Read before anything is entered, so these are the values the dialog opened with.
                shown = QStringList { protocol->currentText(), port->text(), size->text() };
                if (entered.isEmpty()) {
                    SendMessage(WindowFromObject(dialog), WM_COMMAND, IDCANCEL, 0);
                    return;
                }
                protocol->setCurrentText(entered[0]);
                port->setText(entered[1]);
                size->setText(entered[2]);
                SendMessage(WindowFromObject(dialog), WM_COMMAND, IDOK, 0);
            });
            QWidget *window = WindowWidget(MainWindow());
            // The trace starts after the dialog has closed, so it is the next Start, from which a
            // new choice takes effect.
            WindowSession().StartTrace("127.0.0.1");
            // Any change from the idle title ends the wait. The full title is compared later,
            // where a wrong one is shown against the expected text.
            QTRY_VERIFY(window->windowTitle() != "Hopwarden 1.01");
            title = window->windowTitle();
            // Reaching the monitoring shows that the trace also works with the chosen probe,
            // beyond naming it in the title.
            QTRY_VERIFY(WindowSession().Phase() == TracePhase::Monitoring);
            WindowSession().StopTrace();
        });
        // QTEST compares with the row's column of that name. The comparisons come after runProgram
        // so that probeLines() reads the file as the ended program left it.
        QTEST(shown, "shown");
        QTEST(title, "title");
        QTEST(probeLines(), "stored");
    }
};

QTEST_MAIN(TestProbeDialog)
#include "tst_probedialog.moc"
