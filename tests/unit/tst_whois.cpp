// The WhoIs engine's text handling and the steps that need no server: the answer's line ends, the domain
// reduction, the errors of a query that ends at once, and what Stop and a new query do to replies that
// are still on their way. Names are looked up only as "localhost" and 127.0.0.1 (the hosts file); no
// connection is ever made.
#include "platform/msgbox.h"
#include "platform/window.h"
#include "platform/winsock.h"
#include "whois/whoisdialog.h"
#include "whois/whoisengine.h"

#include <QApplication>
#include <QTest>

#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Holds copies of the strings, because the pointers the presenter receives need not outlive its
// call.
struct Box
{
    std::string text;
    std::string caption;
    UINT type;
};

std::vector<Box> boxes;
std::vector<UINT> engineMessages;
// A test's hook into message delivery. It usually captures the test's locals by reference, so it
// must be cleared before they go out of use by a later message.
std::function<void(UINT)> onEngineMessage;

// The spy sees traffic for other windows too, so it keeps only the engine's own messages from
// MSG_WHOIS_START to MSG_WHOIS_RECEIVE. It records a message before calling the hook, so a hook
// that stops the query still leaves the message that triggered it in the list.
void watchEngine(HWND window, UINT message, WPARAM, LPARAM)
{
    if (window != WhoisEngineWindow() || message < MSG_WHOIS_START || message > MSG_WHOIS_RECEIVE)
        return;
    engineMessages.push_back(message);
    if (onEngineMessage)
        onEngineMessage(message);
}

// Until no lookup can deliver anything any more.
void settleLookups()
{
    // Two stages are needed: first the threads end, then the event loop runs a little longer,
    // because a thread's last act may be to post a result that is still queued when the count
    // reaches 0.
    QTRY_COMPARE_WITH_TIMEOUT(wsock::lookupThreadsRunning(), 0, 10000);
    QTest::qWait(20);
}

int count(UINT message)
{
    return int(std::count(engineMessages.begin(), engineMessages.end(), message));
}

} // namespace

// Qt Test runs init() and cleanup() around each data row, not just around each test function. The
// rows share one engine, the box list and the message list, so both functions together bring these
// back to a known state.
class TestWhois : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        wsock::WSADATA data;
        QCOMPARE(wsock::WSAStartup(0x101, &data), 0);
        // Answering IDOK at once keeps an error box from waiting for a user, and the stored copy
        // lets the tests check its text, caption and icon.
        SetMessageBoxPresenter([](HWND, const char *text, const char *caption, UINT type) {
            boxes.push_back({ text, caption, type });
            return IDOK;
        });
        SetMessageSpy(watchEngine);
    }

    void cleanupTestCase()
    {
        // The engine goes first, while the spy, the presenter and the socket layer are still in
        // place for whatever its shutdown does.
        ShutdownWhois();
        SetMessageSpy(nullptr);
        SetMessageBoxPresenter({});
        wsock::WSACleanup();
    }

    void init()
    {
        // This runs before every row although the engine is normally still up from the previous
        // one, so InitWhois has to succeed on an engine that already exists.
        QVERIFY(InitWhois());
        boxes.clear();
        engineMessages.clear();
        onEngineMessage = nullptr;
    }

    void cleanup()
    {
        // The hook goes first: the test function has returned, its captured locals are gone, and
        // settleLookups() below runs the event loop, which could still deliver a message.
        onEngineMessage = nullptr;
        StopWhoisQuery();
        settleLookups();
    }

    void lineEndsOfTheAnswer_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<QByteArray>("shown");

        QTest::newRow("plain text") << QByteArray("domain: example.org") << QByteArray("domain: example.org");
        QTest::newRow("bare LF gains a CR") << QByteArray("a\nb\n") << QByteArray("a\r\nb\r\n");
        // The conversion puts a CR before each LF without looking at what precedes it, so an
        // existing CR LF becomes CR CR LF. WhoisLineEnds has to undo exactly this.
        QTest::newRow("CR LF keeps its CR and gains one") << QByteArray("a\nb\r\n") << QByteArray("a\r\nb\r\r\n");
        QTest::newRow("lone CR stays") << QByteArray("a\rb") << QByteArray("a\rb");
        QTest::newRow("LF first") << QByteArray("\nx") << QByteArray("\r\nx");
        // The explicit lengths, 13 and 14, are needed because a QByteArray built from the bare
        // literal would stop at the NUL.
        QTest::newRow("NUL kept") << QByteArray("before\0after\n", 13) << QByteArray("before\0after\r\n", 14);
        QTest::newRow("NUL first") << QByteArray("\0x", 2) << QByteArray("\0x", 2);
        QTest::newRow("empty") << QByteArray() << QByteArray();
        // The worst case for space: every byte doubles, and the closing NUL comes on top, so the
        // engine's buffer needs at least 2 * WHOIS_CHUNK_SIZE + 1 bytes.
        QTest::newRow("a full chunk of LFs")
            << QByteArray(WHOIS_CHUNK_SIZE, '\n') << QByteArray("\r\n").repeated(WHOIS_CHUNK_SIZE);
    }

    void lineEndsOfTheAnswer()
    {
        QFETCH(QByteArray, chunk);
        QFETCH(QByteArray, shown);
        // A guard byte past the room the engine gives a chunk catches a conversion that overruns it.
        QByteArray room(WHOIS_CONVERTED_SIZE + 1, '#');
        const int length = ConvertWhoisChunk(chunk.constData(), int(chunk.size()), room.data());
        QCOMPARE(QByteArray(room.constData(), length), shown);
        // The returned length leaves out the terminating NUL, which must still be written. It
        // cannot be used to find the end, since the answer may hold NULs of its own.
        QCOMPARE(room.at(length), '\0');
        QCOMPARE(room.back(), '#');
    }

    void answerText_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("shown");

        QTest::newRow("ASCII") << QByteArray("domain: example.org\r\n") << QString("domain: example.org\r\n");
        QTest::newRow("UTF-8 of every length") << QByteArray("Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80")
                                               << QString::fromUtf8("Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80");
        // E9 would open a three-byte UTF-8 sequence, but a blank cannot continue it, so the byte
        // is shown as the Latin-1 letter and the blank survives.
        QTest::newRow("Latin-1 before a blank") << QByteArray("Caf\xE9 la") << QString::fromLatin1("Caf\xE9 la");
        // Here nothing follows E9, so whether it is a cut sequence or a letter stays open until
        // finish() is called.
        QTest::newRow("Latin-1 at the end") << QByteArray("Caf\xE9") << QString::fromLatin1("Caf\xE9");
        QTest::newRow("Latin-1 before UTF-8")
            << QByteArray("\xE9\xC3\xA9") << QString::fromLatin1("\xE9") + QString::fromUtf8("\xC3\xA9");
        QTest::newRow("stray continuation bytes") << QByteArray("a\x80\xBF") << QString::fromLatin1("a\x80\xBF");
        // This row and the next three have the shape of UTF-8 sequences but are not valid ones:
        // overlong forms, a surrogate and a value past the last code point. Each byte then appears
        // as its own Latin-1 character.
        QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << QString::fromLatin1("\xC0\xAF");
        QTest::newRow("overlong three bytes") << QByteArray("\xE0\x80\xAF") << QString::fromLatin1("\xE0\x80\xAF");
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << QString::fromLatin1("\xED\xA0\x80");
        QTest::newRow("past U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << QString::fromLatin1("\xF4\x90\x80\x80");
        QTest::newRow("sequence cut by the end") << QByteArray("x\xF0\x9F\x98") << QString::fromLatin1("x\xF0\x9F\x98");
        QTest::newRow("FF and FE") << QByteArray("\xFF\xFE") << QString::fromLatin1("\xFF\xFE");
        QTest::newRow("NUL and text behind it") << QByteArray("a\0b", 3) << QString("a\u2400b");
        // A control code is shown as the character at U+2400 plus its value, so 0x1B becomes
        // U+241B and 0x07 becomes U+2407. TAB, LF and CR are exempt, as the next row shows.
        QTest::newRow("controls as pictures")
            << QByteArray("\x1B[1m\x07\x08\x01\x1F") << QString("\u241B[1m\u2407\u2408\u2401\u241F");
        QTest::newRow("TAB, LF and CR stay") << QByteArray("a\tb\r\nc\rd\ne") << QString("a\tb\r\nc\rd\ne");
    }

    // Split anywhere, into two pieces or byte by byte, the answer reads the same.
    void answerText()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, shown);
        // Feeds the answer to a fresh decoder in pieces that end at the given cuts, then adds the
        // rest and whatever finish() releases. For the cuts { 2 } and five bytes the pieces are
        // bytes 0 to 1 and bytes 2 to 4.
        const auto decoded = [&](const QList<int> &cuts) {
            WhoisAnswerDecoder decoder;
            QString text;
            int from = 0;
            for (int cut : cuts) {
                text += decoder.decode(answer.constData() + from, cut - from);
                from = cut;
            }
            text += decoder.decode(answer.constData() + from, int(answer.size()) - from);
            return text + decoder.finish();
        };
        QCOMPARE(decoded({}), shown);
        // Cuts at 0 and at the full size give an empty piece at one end, so the decoder must also
        // take a length of 0 without losing its state.
        for (int cut = 0; cut <= answer.size(); ++cut)
            QCOMPARE(decoded({ cut }), shown);
        QList<int> everyByte;
        // n - 1 cuts are enough for n single bytes, since decoded() adds the last piece itself. In
        // lines() further down the cuts must include the end.
        for (int cut = 1; cut < answer.size(); ++cut)
            everyByte << cut;
        QCOMPARE(decoded(everyByte), shown);
    }

    // The answer box's lines from the converted chunks: LF, CR LF and a CR alone end one line each,
    // wherever the chunks are cut.
    void lineEnds_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("shown");
        QTest::newRow("LF") << QByteArray("a\nb\n") << QString("a\nb\n");
        QTest::newRow("CR LF") << QByteArray("a\r\nb\r\n") << QString("a\nb\n");
        QTest::newRow("CR alone") << QByteArray("a\rb\r") << QString("a\nb\n");
        // The converter turns this input into CR CR CR LF. The last three characters are one
        // converted CR LF, so the first CR is a line end of its own and two line ends result.
        QTest::newRow("CR alone, then CR LF") << QByteArray("a\r\r\nb") << QString("a\n\nb");
        QTest::newRow("empty lines of each kind") << QByteArray("\n\r\n\r\r") << QString("\n\n\n\n");
        QTest::newRow("LF CR is two line ends") << QByteArray("a\n\rb") << QString("a\n\nb");
    }

    void lineEnds()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, shown);
        // Runs the same path as an answer: each piece is converted by itself, then passed to one
        // WhoisLineEnds that carries its state across pieces. A cut between CR and LF must
        // therefore not produce an extra line.
        const auto lines = [&](const QList<int> &cuts) {
            WhoisLineEnds lineEnds;
            QString text;
            int from = 0;
            for (int cut : cuts) {
                // Room for the worst case, a piece made of LFs alone: two bytes for each one and
                // the terminating NUL. An empty piece still gets one byte.
                QByteArray converted(2 * (cut - from) + 1, '\0');
                const int length = ConvertWhoisChunk(answer.constData() + from, cut - from, converted.data());
                text += lineEnds.lines(QString::fromLatin1(converted.constData(), length));
                from = cut;
            }
            return text + lineEnds.finish();
        };
        QCOMPARE(lines({ int(answer.size()) }), shown);
        for (int cut = 0; cut <= answer.size(); ++cut)
            QCOMPARE(lines({ cut, int(answer.size()) }), shown);
        QList<int> everyByte;
        for (int cut = 1; cut <= answer.size(); ++cut)
            everyByte << cut;
        QCOMPARE(lines(everyByte), shown);
    }

    void reduceToDomain_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("domain");
        QTest::addColumn<bool>("autoRunKept");

        QTest::newRow("three labels") << QByteArray("a.b.c") << QByteArray("b.c") << true;
        // A last label of two letters is taken for a country code, so three labels are kept
        // instead of two: a.b.c.de becomes b.c.de, while a.b.c becomes b.c.
        QTest::newRow("four labels, two-letter last") << QByteArray("a.b.c.de") << QByteArray("b.c.de") << true;
        QTest::newRow("three labels, two-letter last") << QByteArray("b.c.de") << QByteArray("b.c.de") << true;
        QTest::newRow("two labels") << QByteArray("b.c") << QByteArray("b.c") << true;
        // The final dot makes an empty last label. It counts as one of the two that are kept, so
        // only "c." remains.
        QTest::newRow("final dot") << QByteArray("a.b.c.") << QByteArray("c.") << true;
        QTest::newRow("no dot") << QByteArray("localhost") << QByteArray("localhost") << true;
        QTest::newRow("empty") << QByteArray() << QByteArray() << true;
        QTest::newRow("host of a country domain")
            << QByteArray("www.news.bbc.co.uk") << QByteArray("bbc.co.uk") << true;
        // The last two labels would be 0.1. A reduced name that begins with a digit is discarded,
        // and the automatic run is switched off with it so that no query starts for an empty
        // domain.
        QTest::newRow("dotted address") << QByteArray("10.0.0.1") << QByteArray() << false;
        QTest::newRow("reduced name begins with a digit") << QByteArray("host.1and1.com") << QByteArray() << false;
        QTest::newRow("digit inside") << QByteArray("r1.example.net") << QByteArray("example.net") << true;
    }

    void reduceToDomain()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, domain);
        QFETCH(bool, autoRunKept);

        SetWhoisDomain(name.constData());
        SetWhoisAutoRun(true);
        ReduceToDomain();
        QCOMPARE(QByteArray(WhoisDomain()), domain);
        QCOMPARE(WhoisAutoRun(), autoRunKept);

        // A second reduction must change nothing. For b.c.de this means that the three kept labels
        // are not cut again to two.
        ReduceToDomain();
        QCOMPARE(QByteArray(WhoisDomain()), domain);
    }

    void domainIsCutTo127Characters()
    {
        // The 126 letters fill bytes 0 to 125 and the accented character needs bytes 126 and 127.
        // With a limit of 127 bytes its second half would be lost, which would leave invalid
        // UTF-8.
        const QByteArray longName = QByteArray(126, 'x') + "\xc3\xa9" + ".example.org";
        SetWhoisDomain(longName.constData());
        // The two-byte character at 126 would not fit whole: the cut goes before it.
        QCOMPARE(QByteArray(WhoisDomain()), QByteArray(126, 'x'));
        // With one-byte characters the cut can use the full limit, so 127 of the 200 letters
        // remain.
        SetWhoisDomain(QByteArray(200, 'y').constData());
        QCOMPARE(QByteArray(WhoisDomain()).size(), WHOIS_DOMAIN_TEXT_LIMIT);
    }

    void queriesThatEndAtOnce_data()
    {
        QTest::addColumn<QByteArray>("server");
        QTest::addColumn<QByteArray>("error");

        // A first digit marks the server as an address, so text that then fails to parse as one is
        // an error at once and is not tried as a name.
        QTest::newRow("digit first, no dotted address")
            << QByteArray("1abc") << QByteArray("Invalid Whois server address!");
        QTest::newRow("dotted address and more")
            << QByteArray("10.0.0.1.example") << QByteArray("Invalid Whois server address!");
        // The platform will not even start a lookup of an empty or overlong name.
        QTest::newRow("empty server") << QByteArray("") << QByteArray("Unable to obtain IP address for this server!");
        QTest::newRow("overlong server") << QByteArray(300, 'w')
                                         << QByteArray("Unable to obtain IP address for this server!");
    }

    void queriesThatEndAtOnce()
    {
        QFETCH(QByteArray, server);
        QFETCH(QByteArray, error);

        std::vector<std::string> statuses;
        // The status is read while the message is being delivered, because by the time
        // StartWhoisQuery returns it is already back to "Ready".
        onEngineMessage = [&](UINT) { statuses.push_back(GetWhoisStatus()); };
        // The call reports success even though the query fails inside it: the result tells that
        // the engine took the query, and the error travels by message box.
        QVERIFY(StartWhoisQuery("example.org", server.constData(), nullptr, 0));
        QCOMPARE(int(boxes.size()), 1);
        QCOMPARE(QByteArray(boxes[0].text.c_str()), error);
        // The caption is the server as the engine stored it, so the name of 300 letters appears
        // cut to WHOIS_SERVER_LIMIT.
        QCOMPARE(QByteArray(boxes[0].caption.c_str()), server.left(WHOIS_SERVER_LIMIT));
        QCOMPARE(boxes[0].type & MB_ICONMASK, MB_ICONERROR);
        QVERIFY(IsWhoisIdle());
        QCOMPARE(QByteArray(GetWhoisStatus()), QByteArray("Ready"));
        // Only the start ran: no lookup went out.
        QCOMPARE(engineMessages, std::vector<UINT>({ MSG_WHOIS_START }));
        QCOMPARE(statuses, std::vector<std::string>({ "Starting" }));
        // Waiting here gives a stray lookup the time to deliver its reply, which would then raise
        // the count above 1.
        settleLookups();
        QCOMPARE(int(engineMessages.size()), 1);
    }

    // The poll reports changes only; a query stores "Ready" as the last polled text, so one that fails
    // at once shows no change.
    void pollReportsChangesOnly()
    {
        // The first poll brings the last polled text up to date with whatever earlier tests left,
        // so its own result means nothing and is not checked.
        PollWhoisStatus();
        QVERIFY(!PollWhoisStatus());
        StartWhoisQuery("example.org", "1abc", nullptr, 0);
        QVERIFY(!PollWhoisStatus());

        StartWhoisQuery("example.org", "localhost", nullptr, 0);
        QVERIFY(PollWhoisStatus());
        QCOMPARE(QByteArray(GetWhoisStatus()), QByteArray("Looking up server localhost"));
        QVERIFY(!PollWhoisStatus());
        StopWhoisQuery();
        // Stop puts the status back to "Ready", which differs from the polled "Looking up server
        // localhost", so this counts as a change.
        QVERIFY(PollWhoisStatus());
        QVERIFY(!PollWhoisStatus());
    }

    void keysAreSwallowedWithoutAnAnswer()
    {
        QVERIFY(!ForwardWhoisKey("x"));
        QVERIFY(!ForwardWhoisKey("\r"));
        // The second half repeats the check with a query under way but not yet connected. The key
        // is refused there too, and no send message is produced.
        StartWhoisQuery("example.org", "localhost", nullptr, 0);
        QVERIFY(!ForwardWhoisKey("x"));
        QCOMPARE(count(MSG_WHOIS_SEND), 0);
    }

    // Stop while the server lookup runs: its reply never comes, nothing of the query goes on.
    void stopCancelsTheServerLookup()
    {
        StartWhoisQuery("example.org", "localhost", nullptr, 0);
        StopWhoisQuery();
        settleLookups();
        QCOMPARE(engineMessages, std::vector<UINT>({ MSG_WHOIS_START }));
        QVERIFY(boxes.empty());
        QVERIFY(IsWhoisIdle());
        QCOMPARE(QByteArray(GetWhoisStatus()), QByteArray("Ready"));
    }

    // A reply that is already being delivered when Stop runs finds the query gone and is dropped: no
    // socket, no service lookup, no error box.
    void replyAfterStopIsDropped_data()
    {
        QTest::addColumn<QByteArray>("server");
        QTest::addColumn<UINT>("stopAt");
        QTest::addColumn<std::vector<UINT>>("seen");

        // Each row stops the query at one message, and the expected list ends with that same
        // message, so any further step of the query makes the comparison fail.
        QTest::newRow("server found, by name") << QByteArray("localhost") << MSG_WHOIS_SERVER_FOUND
                                               << std::vector<UINT>({ MSG_WHOIS_START, MSG_WHOIS_SERVER_FOUND });
        QTest::newRow("server found, dotted") << QByteArray("127.0.0.1") << MSG_WHOIS_SERVER_FOUND
                                              << std::vector<UINT>({ MSG_WHOIS_START, MSG_WHOIS_SERVER_FOUND });
        QTest::newRow("service found") << QByteArray("localhost") << MSG_WHOIS_SERVICE_FOUND
                                       << std::vector<UINT>(
                                              { MSG_WHOIS_START, MSG_WHOIS_SERVER_FOUND, MSG_WHOIS_SERVICE_FOUND });
    }

    void replyAfterStopIsDropped()
    {
        QFETCH(QByteArray, server);
        QFETCH(UINT, stopAt);
        QFETCH(std::vector<UINT>, seen);

        bool stopped = false;
        onEngineMessage = [&](UINT message) {
            if (message == stopAt) {
                StopWhoisQuery();
                stopped = true;
            }
        };
        StartWhoisQuery("example.org", server.constData(), nullptr, 0);
        // The wait is on the flag and not on the idle state, since an engine that failed early
        // would be idle as well without ever having reached the wanted message.
        QTRY_VERIFY_WITH_TIMEOUT(stopped, 10000);
        settleLookups();
        QCOMPARE(engineMessages, seen);
        QVERIFY(boxes.empty());
        QVERIFY(IsWhoisIdle());
        QCOMPARE(QByteArray(GetWhoisStatus()), QByteArray("Ready"));
    }

    // A new query takes the engine over: the first one's lookup is cancelled, one reply arrives.
    void newQueryCancelsTheOldOne()
    {
        // Stopping at the first reply keeps the second query from going on to a connection. A
        // reply for the first query would still be counted and give 2.
        onEngineMessage = [&](UINT message) {
            if (message == MSG_WHOIS_SERVER_FOUND)
                StopWhoisQuery();
        };
        StartWhoisQuery("first.example", "localhost", nullptr, 0);
        StartWhoisQuery("second.example", "localhost", nullptr, 0);
        settleLookups();
        QCOMPARE(count(MSG_WHOIS_START), 2);
        QCOMPARE(count(MSG_WHOIS_SERVER_FOUND), 1);
        QVERIFY(boxes.empty());
    }

    // The second Stop must not close the socket again: by then its descriptor may belong to another.
    void stopTwiceClosesTheSocketOnce()
    {
        bool stopped = false;
        onEngineMessage = [&](UINT message) {
            if (message == MSG_WHOIS_SERVICE_FOUND) {
                StopWhoisQuery();
                stopped = true;
            }
        };
        StartWhoisQuery("example.org", "localhost", nullptr, 0);
        // By this message the query has got past the server lookup and holds a socket, which the
        // Stop in the hook closes.
        QTRY_VERIFY_WITH_TIMEOUT(stopped, 10000);
        // The system gives out the lowest free descriptor, so this new socket is likely to receive
        // the number that the engine has just released.
        const wsock::SOCKET other = wsock::socket(wsock::AF_INET, wsock::SOCK_STREAM, 0);
        QVERIFY(other != wsock::INVALID_SOCKET);
        StopWhoisQuery();
        unsigned long blocking = 0;
        // The socket layer must still know the socket, and the fcntl below asks the system itself,
        // so a close on either level is noticed.
        QCOMPARE(wsock::ioctlsocket(other, wsock::FIONBIO, &blocking), 0);
        QVERIFY(fcntl(int(other), F_GETFD) != -1);
        QCOMPARE(wsock::closesocket(other), 0);
    }

    void startNeedsTheEngine()
    {
        ShutdownWhois();
        QVERIFY(!WhoisEngineWindow());
        QVERIFY(!StartWhoisQuery("example.org", "localhost", nullptr, 0));
        QVERIFY(IsWhoisIdle());
        // The engine is started again here, so that this also proves a restart after a shutdown
        // and leaves cleanup() with an engine to work on.
        QVERIFY(InitWhois());
        QVERIFY(IsWindow(WhoisEngineWindow()));
        QCOMPARE(QByteArray(GetWhoisStatus()), QByteArray("Ready"));
    }
};

// The class carries Q_OBJECT inside a .cpp file, so the generated .moc must be included after it
// for the slots to be found.
QTEST_MAIN(TestWhois)
#include "tst_whois.moc"
