// The WhoIs engine against servers of the test's own: TCP port 43 of 127.0.0.1 inside a namespace that
// the test makes, with the test's UI thread (and so the engine's sockets and lookups) inside it too.
// Names come from the hosts file; the namespace has no route anywhere, so a name the file lacks fails
// without a packet leaving it.
#include "netlab.h"
#include "whoisserver.h"

#include "platform/msgbox.h"
#include "platform/window.h"
#include "platform/winsock.h"
#include "whois/whoisengine.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using whoislab::WhoisServer;

namespace {

constexpr int ANSWER_BOX = 1022;
constexpr int QUERY_TIMEOUT_MS = 10000;

struct Box
{
    std::string text;
    std::string caption;
};

std::vector<Box> boxes;
// The status as each engine message arrives, repeats left out.
std::vector<std::string> statuses;
std::vector<UINT> engineMessages;
std::function<void(UINT)> onEngineMessage;

void watchEngine(HWND window, UINT message, WPARAM, LPARAM)
{
    if (window != WhoisEngineWindow() || message < MSG_WHOIS_START || message > MSG_WHOIS_RECEIVE)
        return;
    engineMessages.push_back(message);
    if (statuses.empty() || statuses.back() != GetWhoisStatus())
        statuses.push_back(GetWhoisStatus());
    if (onEngineMessage)
        onEngineMessage(message);
}

bool inOrder(const std::vector<std::string> &seen, const std::vector<std::string> &expected)
{
    size_t next = 0;
    for (const std::string &status : seen)
        if (next < expected.size() && status == expected[next])
            ++next;
    return next == expected.size();
}

QString joined(const std::vector<std::string> &texts)
{
    QStringList list;
    for (const std::string &text : texts)
        list << QString::fromStdString(text);
    return list.join(" | ");
}

} // namespace

class TestWhoisLab : public QObject
{
    Q_OBJECT

    std::unique_ptr<netlab::Lab> m_lab;
    QString m_ns;
    std::unique_ptr<whoislab::NamespaceEntry> m_inside;
    QPointer<QWidget> m_window;
    QPointer<QPlainTextEdit> m_answer;
    HWND m_output = nullptr;

    WhoisServer::Script answer(const QByteArray &text, int pieceSize = 0, int pauseMs = 0)
    {
        return { WhoisServer::Mode::Answer, text, pieceSize, pauseMs };
    }

    QString shown() const { return m_answer ? m_answer->toPlainText() : QString(); }

    bool runQuery(const char *domain, const char *server)
    {
        StartWhoisQuery(domain, server, m_output, ANSWER_BOX);
        return QTest::qWaitFor([] { return IsWhoisIdle(); }, QUERY_TIMEOUT_MS);
    }

private slots:
    void initTestCase()
    {
        QString reason;
        if (!netlab::available(&reason))
            QSKIP(qPrintable(reason));
        m_lab = std::make_unique<netlab::Lab>("wh");
        m_ns = m_lab->addHost("whois");
        m_inside = std::make_unique<whoislab::NamespaceEntry>(m_ns);
        QVERIFY(m_inside->entered());

        wsock::WSADATA data;
        QCOMPARE(wsock::WSAStartup(0x101, &data), 0);
        QVERIFY(InitWhois());
        SetMessageBoxPresenter([](HWND, const char *text, const char *caption, UINT) {
            boxes.push_back({ text, caption });
            return IDOK;
        });
        SetMessageSpy(watchEngine);
    }

    void cleanupTestCase()
    {
        if (!m_lab)
            return;
        SetMessageSpy(nullptr);
        SetMessageBoxPresenter({});
        ShutdownWhois();
        if (!QTest::qWaitFor([] { return wsock::lookupThreadsRunning() == 0; }, QUERY_TIMEOUT_MS))
            qWarning("lookups still running at the end");
        wsock::WSACleanup();
        delete m_window;
        m_inside.reset();
        m_lab.reset();
    }

    void init()
    {
        boxes.clear();
        statuses.clear();
        engineMessages.clear();
        if (!m_window) {
            m_window = new QWidget;
            m_answer = new QPlainTextEdit(m_window);
            m_answer->setObjectName(QString::number(ANSWER_BOX));
            m_output = CreateWindowFor(m_window, DefWindowProc);
        }
        m_answer->clear();
    }

    void cleanup()
    {
        onEngineMessage = nullptr;
        StopWhoisQuery();
    }

    void plainAnswer()
    {
        WhoisServer server(*m_lab, m_ns, answer("domain: example.org\nstatus: active\n"));
        QVERIFY(server.listening());
        QVERIFY(runQuery("example.org", "localhost"));
        QCOMPARE(server.received(), QByteArray("example.org\r\n"));
        QCOMPARE(shown(), QString("domain: example.org\nstatus: active\n"));
        QVERIFY(boxes.empty());
        QCOMPARE(QByteArray(GetWhoisStatus()), QByteArray("Ready"));
        QVERIFY2(inOrder(statuses,
                     { "Starting", "Looking up server localhost", "Getting WhoIs service...",
                         "Connected - sending query...", "Receiving response..." }),
            qPrintable(joined(statuses)));
    }

    // A dotted server is looked up in reverse first, and connected to at that address.
    void dottedServer()
    {
        WhoisServer server(*m_lab, m_ns, answer("ok\n"));
        QVERIFY(runQuery("example.org", "127.0.0.1"));
        QCOMPARE(server.received(), QByteArray("example.org\r\n"));
        QCOMPARE(shown(), QString("ok\n"));
        QVERIFY(boxes.empty());
    }

    void answersOfEveryShape_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("pieceSize");
        QTest::addColumn<QString>("expected");

        QByteArray longAnswer;
        for (int line = 0; line < 120; ++line)
            longAnswer += "line " + QByteArray::number(line) + ": Z\xc3\xbcrich registrar data\n";
        const QString longText = QString::fromUtf8(longAnswer);

        QTest::newRow("many chunks at once") << longAnswer << 0 << longText;
        // Pieces of 7 bytes split lines, CR LF pairs and the two bytes of the u with umlaut.
        QTest::newRow("in small pieces") << longAnswer << 7 << longText;
        QTest::newRow("bare LF and CR LF, one line each")
            << QByteArray("first\nsecond\r\nthird\r\n") << 0 << QString("first\nsecond\nthird\n");
        QTest::newRow("CR LF split between pieces") << QByteArray("a\r\nb\r\n") << 2 << QString("a\nb\n");
        QTest::newRow("CR alone, one line each")
            << QByteArray("first\rsecond\rthird\r") << 0 << QString("first\nsecond\nthird\n");
        QTest::newRow("every kind of line end, byte by byte")
            << QByteArray("a\rb\r\nc\nd\r\re") << 1 << QString("a\nb\nc\nd\n\ne");
        QTest::newRow("a NUL is shown") << QByteArray("shown\nalso\0shown\n", 17) << 0
                                        << QString("shown\nalso\u2400shown\n");
        // The Latin-1 byte ends its chunk; the blank after it begins the next.
        QTest::newRow("Latin-1 between pieces")
            << QByteArray("Caf\xE9 la\n") << 4 << QString::fromLatin1("Caf\xE9 la\n");
    }

    void answersOfEveryShape()
    {
        QFETCH(QByteArray, sent);
        QFETCH(int, pieceSize);
        QFETCH(QString, expected);

        WhoisServer server(*m_lab, m_ns, answer(sent, pieceSize, pieceSize ? 1 : 0));
        QVERIFY(runQuery("example.org", "localhost"));
        QCOMPARE(shown(), expected);
        QVERIFY(boxes.empty());
    }

    void queryTexts_data()
    {
        QTest::addColumn<QByteArray>("domain");
        QTest::addColumn<QByteArray>("query");

        QTest::newRow("empty domain sends just CR LF") << QByteArray() << QByteArray("\r\n");
        QTest::newRow("domain cut to 4093 characters")
            << QByteArray(5000, 'x') << QByteArray(WHOIS_DOMAIN_LIMIT, 'x') + "\r\n";
        QTest::newRow("longest domain whole")
            << QByteArray(WHOIS_DOMAIN_LIMIT, 'y') << QByteArray(WHOIS_DOMAIN_LIMIT, 'y') + "\r\n";
    }

    void queryTexts()
    {
        QFETCH(QByteArray, domain);
        QFETCH(QByteArray, query);

        WhoisServer server(*m_lab, m_ns, answer("done\n"));
        QVERIFY(runQuery(domain.constData(), "localhost"));
        QCOMPARE(server.received(), query);
    }

    // Keys go to the server while the answer arrives; the next key before the next chunk is swallowed,
    // since the status then reads "Connected - sending query...".
    void forwardedKeys()
    {
        WhoisServer server(*m_lab, m_ns, { WhoisServer::Mode::Echo, "prompt>", 0, 0 });
        QVERIFY(!ForwardWhoisKey("a"));
        StartWhoisQuery("example.org", "localhost", m_output, ANSWER_BOX);
        QTRY_COMPARE_WITH_TIMEOUT(QByteArray(GetWhoisStatus()), QByteArray("Receiving response..."), QUERY_TIMEOUT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(shown(), QString("prompt>"), QUERY_TIMEOUT_MS);

        QVERIFY(ForwardWhoisKey("x"));
        QCOMPARE(QByteArray(GetWhoisStatus()), QByteArray("Connected - sending query..."));
        QVERIFY(!ForwardWhoisKey("y"));
        QTRY_COMPARE_WITH_TIMEOUT(server.received(), QByteArray("example.org\r\nx"), QUERY_TIMEOUT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(shown(), QString("prompt>x"), QUERY_TIMEOUT_MS);
        QCOMPARE(QByteArray(GetWhoisStatus()), QByteArray("Receiving response..."));

        QVERIFY(ForwardWhoisKey("\x03"));
        QTRY_COMPARE_WITH_TIMEOUT(server.received(), QByteArray("example.org\r\nx\x03"), QUERY_TIMEOUT_MS);

        server.closeConnection();
        QTRY_VERIFY_WITH_TIMEOUT(IsWhoisIdle(), QUERY_TIMEOUT_MS);
        QVERIFY(boxes.empty());
        QVERIFY(!ForwardWhoisKey("z"));
    }

    // Connecting to a port where nothing listens fails at the send, which reports it.
    void refusedConnection()
    {
        QVERIFY(runQuery("example.org", "localhost"));
        QCOMPARE(int(boxes.size()), 1);
        QCOMPARE(QByteArray(boxes[0].text.c_str()), QByteArray("Unable to send to address!"));
        QCOMPARE(QByteArray(boxes[0].caption.c_str()), QByteArray("localhost"));
        QCOMPARE(QByteArray(GetWhoisStatus()), QByteArray("Ready"));
    }

    void serverWithoutAddress_data()
    {
        QTest::addColumn<QByteArray>("server");
        QTest::newRow("name the hosts file lacks") << QByteArray("nowhere.whois.test");
    }

    void serverWithoutAddress()
    {
        QFETCH(QByteArray, server);
        QVERIFY(runQuery("example.org", server.constData()));
        QCOMPARE(int(boxes.size()), 1);
        QCOMPARE(QByteArray(boxes[0].text.c_str()), QByteArray("Unable to obtain IP address for this server!"));
        QCOMPARE(QByteArray(boxes[0].caption.c_str()), server);
        QVERIFY(
            std::find(engineMessages.begin(), engineMessages.end(), MSG_WHOIS_SERVICE_FOUND) == engineMessages.end());
    }

    // A dotted server that has no reverse name is asked at the address as typed.
    void dottedServerWithoutAName_data()
    {
        QTest::addColumn<QByteArray>("server");
        QTest::addColumn<QByteArray>("box");
        QTest::newRow("a loopback address of no name") << QByteArray("127.9.9.9") << QByteArray();
        QTest::newRow("an address without a route")
            << QByteArray("10.9.9.9") << QByteArray("Unable to connect!\n\nTry another server");
    }

    void dottedServerWithoutAName()
    {
        QFETCH(QByteArray, server);
        QFETCH(QByteArray, box);
        WhoisServer whois(*m_lab, m_ns, answer("ok\n"));
        QVERIFY(runQuery("example.org", server.constData()));
        if (box.isEmpty()) {
            QVERIFY2(boxes.empty(), boxes.empty() ? "" : boxes[0].text.c_str());
            QCOMPARE(whois.received(), QByteArray("example.org\r\n"));
            QCOMPARE(shown(), QString("ok\n"));
        } else {
            QCOMPARE(int(boxes.size()), 1);
            QCOMPARE(QByteArray(boxes[0].text.c_str()), box);
            QCOMPARE(QByteArray(boxes[0].caption.c_str()), server);
            QCOMPARE(whois.connections(), 0);
        }
    }

    // A reset in the middle of the answer is no end of it: the status says that it was cut off.
    void answerCutOffByAReset()
    {
        const QByteArray part = "domain: example.org\nstatus: ";
        WhoisServer server(*m_lab, m_ns, { WhoisServer::Mode::ResetMidAnswer, part, 0, 0 });
        QVERIFY(runQuery("example.org", "localhost"));
        QCOMPARE(server.connections(), 1);
        QVERIFY(boxes.empty());
        QVERIFY2(QString::fromUtf8(part).startsWith(shown()), qPrintable(shown()));
        QCOMPARE(QByteArray(GetWhoisStatus()), QByteArray("Connection lost - answer cut off"));
    }

    // A server that takes the query and never answers: Stop closes the connection, and nothing of the
    // query happens afterwards.
    void stopWhileTheServerIsSilent()
    {
        WhoisServer server(*m_lab, m_ns, { WhoisServer::Mode::Silent, {}, 0, 0 });
        StartWhoisQuery("example.org", "localhost", m_output, ANSWER_BOX);
        QTRY_COMPARE_WITH_TIMEOUT(server.received(), QByteArray("example.org\r\n"), QUERY_TIMEOUT_MS);
        QVERIFY(!IsWhoisIdle());
        StopWhoisQuery();
        QVERIFY(IsWhoisIdle());
        QCOMPARE(QByteArray(GetWhoisStatus()), QByteArray("Ready"));
        QTRY_VERIFY_WITH_TIMEOUT(server.peerClosed(), QUERY_TIMEOUT_MS);
        const size_t messagesAtStop = engineMessages.size();
        QTest::qWait(100);
        QCOMPARE(engineMessages.size(), messagesAtStop);
        QVERIFY(boxes.empty());
    }

    // The server's close can come before the query is even sent: the query still ends, quietly.
    void serverClosesAtOnce()
    {
        WhoisServer server(*m_lab, m_ns, { WhoisServer::Mode::CloseAtOnce, {}, 0, 0 });
        QVERIFY(runQuery("example.org", "localhost"));
        QCOMPARE(server.connections(), 1);
        QVERIFY(boxes.empty());
        QCOMPARE(shown(), QString());
        QCOMPARE(QByteArray(GetWhoisStatus()), QByteArray("Ready"));
    }

    // The worst moment for that close: it is reported while the connection is being made, before the
    // query is sent, so the socket has had its only FD_CLOSE by the time the answer is waited for.
    void serverClosesBeforeTheQueryIsSent()
    {
        WhoisServer server(*m_lab, m_ns, { WhoisServer::Mode::CloseAtOnce, {}, 0, 0 });
        bool held = false;
        onEngineMessage = [&](UINT message) {
            if (message != MSG_WHOIS_SEND || held)
                return;
            held = true;
            QVERIFY(QTest::qWaitFor([&] { return server.connections() == 1; }, QUERY_TIMEOUT_MS));
            ::usleep(50 * 1000);
            // The events of the socket as they stand now, the close among them, while the connect's
            // event is still being handled.
            QCoreApplication::processEvents();
        };
        QVERIFY(runQuery("example.org", "localhost"));
        QVERIFY(held);
        QVERIFY(boxes.empty());
        QCOMPARE(QByteArray(GetWhoisStatus()), QByteArray("Ready"));
    }

    // A new query while one is being answered: the old connection is closed at once and its answer
    // stops; the new one gets the box to itself.
    void newQueryTakesOver()
    {
        WhoisServer server(*m_lab, m_ns, { WhoisServer::Mode::Silent, {}, 0, 0 });
        StartWhoisQuery("old.example", "localhost", m_output, ANSWER_BOX);
        QTRY_COMPARE_WITH_TIMEOUT(server.received(), QByteArray("old.example\r\n"), QUERY_TIMEOUT_MS);
        QVERIFY(runQuery("new.example", "1bad"));
        QTRY_VERIFY_WITH_TIMEOUT(server.peerClosed(), QUERY_TIMEOUT_MS);
        QCOMPARE(int(boxes.size()), 1);
        QCOMPARE(QByteArray(boxes[0].text.c_str()), QByteArray("Invalid Whois server address!"));
    }

    // The window that shows the answer may close during the query: the rest is dropped.
    void outputWindowGoesAway()
    {
        QByteArray text;
        for (int line = 0; line < 40; ++line)
            text += "line " + QByteArray::number(line) + "\n";
        WhoisServer server(*m_lab, m_ns, answer(text, 16, 5));
        StartWhoisQuery("example.org", "localhost", m_output, ANSWER_BOX);
        QTRY_VERIFY_WITH_TIMEOUT(shown().contains("line 1"), QUERY_TIMEOUT_MS);
        DestroyWindow(m_output);
        QTRY_VERIFY(!m_window);
        QVERIFY(QTest::qWaitFor([] { return IsWhoisIdle(); }, QUERY_TIMEOUT_MS));
        QVERIFY(boxes.empty());
        QVERIFY(server.received() == "example.org\r\n");
    }
};

NETLAB_TEST_MAIN(QApplication, TestWhoisLab)
#include "tst_whois_lab.moc"
