#include "whoisengine.h"

#include "platform/format.h"
#include "platform/gui/dialog.h"
#include "platform/gui/widgetwindow.h"
#include "platform/msgbox.h"
#include "platform/showntext.h"
#include "platform/window.h"
#include "platform/winsock.h"

#include <QLineEdit>
#include <QObject>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>

#include <cstring>
#include <memory>

namespace {

using wsock::SOCKET;

constexpr char STATUS_READY[] = "Ready";
constexpr char STATUS_RECEIVING[] = "Receiving response...";
// The connection failed (a reset, most often) before the server ended the answer.
constexpr char STATUS_CUT_OFF[] = "Connection lost - answer cut off";

constexpr char ERROR_INVALID_SERVER[] = "Invalid Whois server address!";
constexpr char ERROR_NO_ADDRESS[] = "Unable to obtain IP address for this server!";
constexpr char ERROR_NO_SOCKET[] = "Unable to create socket!";
constexpr char ERROR_NO_BIND[] = "Unable to bind to address!";
constexpr char ERROR_NO_SERVICE[] = "Unable to get \"whois\" protocol!";
constexpr char ERROR_NO_CONNECT[] = "Unable to connect!\n\nTry another server";
constexpr char ERROR_NO_SEND[] = "Unable to send to address!";

// What the query waits for. A message that does not fit belongs to a query that has ended (a socket
// event posted just before its socket was closed) and is dropped.
enum class WhoisStep
{
    None,
    ServerLookup,
    ServiceLookup,
    Connecting,
    Sending,
    Receiving
};

struct WhoisEngine
{
    HWND window = nullptr;
    char serverName[WHOIS_SERVER_LIMIT + 1] = {};
    SOCKET socket = wsock::INVALID_SOCKET;
    bool idle = true;
    // The text to send, and how much of it the server has already taken: a send may take only part.
    std::unique_ptr<char[]> queryText;
    int queryLength = 0;
    int querySent = 0;
    char statusText[WHOIS_STATUS_LIMIT + 1] = "Ready";
    char lastPolledStatus[WHOIS_STATUS_LIMIT + 1] = {};
    HWND outputWindow = nullptr;
    int outputControl = 0;
    DWORD serverAddress = 0;
    // A server typed as a dotted address, in network byte order: asked for by that address when it has
    // no name to be found by.
    bool dottedServer = false;
    DWORD typedAddress = 0;
    HANDLE pendingLookup = nullptr;
    WhoisStep step = WhoisStep::None;
    // The socket's current WSAAsyncSelect, so that it is asked again only when it changes.
    UINT selectedMessage = 0;
    long selectedEvents = 0;
    // Counts queries, so that an error box's modal loop can tell whether a new query began meanwhile.
    unsigned serial = 0;
    // Chunks end anywhere, also inside a character that takes several bytes.
    WhoisAnswerDecoder decoder;
    WhoisLineEnds lineEnds;
    alignas(wsock::HOSTENT) char hostResult[wsock::MAXGETHOSTSTRUCT] = {};
    alignas(wsock::SERVENT) char serviceResult[wsock::MAXGETHOSTSTRUCT] = {};
};

WhoisEngine engine;

void setStatus(const char *text)
{
    CopyText(engine.statusText, text, WHOIS_STATUS_LIMIT);
}

// Ends what the query has under way: nothing it asked for arrives or acts afterwards.
void abandonQuery()
{
    if (engine.pendingLookup) {
        wsock::WSACancelAsyncRequest(engine.pendingLookup);
        engine.pendingLookup = nullptr;
    }
    if (engine.socket != wsock::INVALID_SOCKET) {
        wsock::closesocket(engine.socket);
        engine.socket = wsock::INVALID_SOCKET;
    }
    engine.step = WhoisStep::None;
    engine.selectedMessage = 0;
    engine.selectedEvents = 0;
}

void finishWhoisQuery(const char *error)
{
    const unsigned serial = engine.serial;
    StopWhoisQuery();
    if (error) {
        char caption[WHOIS_SERVER_LIMIT + 1];
        CopyText(caption, engine.serverName, WHOIS_SERVER_LIMIT);
        MessageBox(nullptr, error, caption, MB_OK | MB_ICONERROR);
    }
    // The box's modal loop may have let the user start another query, whose status is not ours.
    if (engine.serial == serial)
        setStatus(STATUS_READY);
}

bool selectEvents(UINT message, long events)
{
    if (engine.selectedMessage == message && engine.selectedEvents == events)
        return true;
    if (wsock::WSAAsyncSelect(engine.socket, engine.window, message, events) == wsock::SOCKET_ERROR)
        return false;
    engine.selectedMessage = message;
    engine.selectedEvents = events;
    return true;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

void insertAnswerText(QString shown)
{
    if (!IsWindow(engine.outputWindow) || shown.isEmpty())
        return;
    QWidget *control = WindowWidget(GetDlgItem(engine.outputWindow, engine.outputControl));
    if (auto *box = qobject_cast<QPlainTextEdit *>(control)) {
        // Not undoable: an undo must not take the answer away piece by piece.
        QTextDocument *document = box->document();
        const bool undo = document->isUndoRedoEnabled();
        document->setUndoRedoEnabled(false);
        // The answer goes at its end, whatever the user has selected meanwhile; a caret at the end
        // stays there, so what is typed next follows the answer.
        QTextCursor end(document);
        end.movePosition(QTextCursor::End);
        QTextCursor user = box->textCursor();
        const bool followsEnd = !user.hasSelection() && user.position() == end.position();
        end.insertText(shown);
        if (followsEnd) {
            user.movePosition(QTextCursor::End);
            box->setTextCursor(user);
        }
        document->setUndoRedoEnabled(undo);
    } else if (auto *edit = qobject_cast<QLineEdit *>(control)) {
        edit->end(false);
        edit->insert(shown);
    }
}

void onStart()
{
    if (engine.idle || engine.step != WhoisStep::None)
        return;
    HANDLE task;
    engine.dottedServer = false;
    if (isDigit(engine.serverName[0])) {
        const unsigned long address = wsock::inet_addr(engine.serverName);
        if (address == wsock::INADDR_NONE) {
            finishWhoisQuery(ERROR_INVALID_SERVER);
            return;
        }
        const DWORD networkOrder = DWORD(address);
        engine.dottedServer = true;
        engine.typedAddress = networkOrder;
        task = wsock::WSAAsyncGetHostByAddr(engine.window, MSG_WHOIS_SERVER_FOUND,
            reinterpret_cast<const char *>(&networkOrder), 4, wsock::AF_INET, engine.hostResult,
            sizeof engine.hostResult);
    } else {
        task = wsock::WSAAsyncGetHostByName(
            engine.window, MSG_WHOIS_SERVER_FOUND, engine.serverName, engine.hostResult, sizeof engine.hostResult);
    }
    // A lookup that cannot even start (an empty or overlong name) would never answer.
    if (!task) {
        finishWhoisQuery(ERROR_NO_ADDRESS);
        return;
    }
    engine.pendingLookup = task;
    engine.step = WhoisStep::ServerLookup;
    constexpr char lookingUp[] = "Looking up server ";
    char status[sizeof lookingUp + WHOIS_SERVER_LIMIT];
    std::memcpy(status, lookingUp, sizeof lookingUp);
    std::strcat(status, engine.serverName);
    setStatus(status);
}

void onServerFound(WPARAM task, LPARAM reply)
{
    if (engine.step != WhoisStep::ServerLookup || reinterpret_cast<HANDLE>(task) != engine.pendingLookup)
        return;
    engine.pendingLookup = nullptr;
    const auto *host = reinterpret_cast<const wsock::HOSTENT *>(engine.hostResult);
    if (wsock::WSAGETASYNCERROR(reply) == 0 && host->h_addr_list && host->h_addr_list[0]) {
        std::memcpy(&engine.serverAddress, host->h_addr_list[0], sizeof engine.serverAddress);
    } else if (engine.dottedServer) {
        // An address without a reverse name is still the address the user gave.
        engine.serverAddress = engine.typedAddress;
    } else {
        finishWhoisQuery(ERROR_NO_ADDRESS);
        return;
    }

    setStatus("Creating socket...");
    engine.socket = wsock::socket(wsock::AF_INET, wsock::SOCK_STREAM, 0);
    if (engine.socket == wsock::INVALID_SOCKET) {
        finishWhoisQuery(ERROR_NO_SOCKET);
        return;
    }
    unsigned long nonBlocking = 1;
    wsock::ioctlsocket(engine.socket, wsock::FIONBIO, &nonBlocking);

    setStatus("Binding socket...");
    wsock::SOCKADDR_IN local {};
    local.sin_family = wsock::AF_INET;
    if (wsock::bind(engine.socket, reinterpret_cast<const wsock::SOCKADDR *>(&local), sizeof local)
        == wsock::SOCKET_ERROR) {
        finishWhoisQuery(ERROR_NO_BIND);
        return;
    }

    setStatus("Getting WhoIs service...");
    HANDLE serviceTask = wsock::WSAAsyncGetServByName(
        engine.window, MSG_WHOIS_SERVICE_FOUND, "whois", "tcp", engine.serviceResult, sizeof engine.serviceResult);
    if (!serviceTask) {
        finishWhoisQuery(ERROR_NO_SERVICE);
        return;
    }
    engine.pendingLookup = serviceTask;
    engine.step = WhoisStep::ServiceLookup;
}

void sendQuery();

void onServiceFound(WPARAM task, LPARAM reply)
{
    if (engine.step != WhoisStep::ServiceLookup || reinterpret_cast<HANDLE>(task) != engine.pendingLookup)
        return;
    engine.pendingLookup = nullptr;
    if (wsock::WSAGETASYNCERROR(reply) != 0) {
        finishWhoisQuery(ERROR_NO_SERVICE);
        return;
    }

    setStatus("Connecting to WhoIs server...");
    const auto *service = reinterpret_cast<const wsock::SERVENT *>(engine.serviceResult);
    wsock::SOCKADDR_IN remote {};
    remote.sin_family = wsock::AF_INET;
    remote.sin_port = static_cast<unsigned short>(service->s_port);
    remote.sin_addr.s_addr = engine.serverAddress;
    engine.step = WhoisStep::Connecting;
    if (wsock::connect(engine.socket, reinterpret_cast<const wsock::SOCKADDR *>(&remote), sizeof remote)
        == wsock::SOCKET_ERROR) {
        if (wsock::WSAGetLastError() != wsock::WSAEWOULDBLOCK
            || !selectEvents(MSG_WHOIS_SEND, wsock::FD_CONNECT | wsock::FD_CLOSE))
            finishWhoisQuery(ERROR_NO_CONNECT);
        return;
    }
    sendQuery();
}

// Sends what the server has not taken yet. A connection the server refused shows up here, as a send
// that fails: the socket event's own error code is not looked at.
void sendQuery()
{
    setStatus("Connected - sending query...");
    while (engine.querySent < engine.queryLength) {
        const int sent = wsock::send(
            engine.socket, engine.queryText.get() + engine.querySent, engine.queryLength - engine.querySent, 0);
        if (sent == wsock::SOCKET_ERROR) {
            if (wsock::WSAGetLastError() != wsock::WSAEWOULDBLOCK
                || !selectEvents(MSG_WHOIS_SEND, wsock::FD_WRITE | wsock::FD_CLOSE)) {
                finishWhoisQuery(ERROR_NO_SEND);
                return;
            }
            engine.step = WhoisStep::Sending;
            return;
        }
        engine.querySent += sent;
    }
    engine.step = WhoisStep::Receiving;
    const bool reselected = engine.selectedMessage != MSG_WHOIS_RECEIVE;
    if (!selectEvents(MSG_WHOIS_RECEIVE, wsock::FD_READ | wsock::FD_CLOSE)) {
        finishWhoisQuery(ERROR_NO_SEND);
        return;
    }
    // A server that closed while the query was on its way has had its one FD_CLOSE already, under the
    // events asked for before; a first look of our own finds the end of the answer then.
    if (reselected)
        PostMessage(engine.window, MSG_WHOIS_RECEIVE, WPARAM(engine.socket), 0);
}

void onSend(WPARAM socket)
{
    if (engine.socket == wsock::INVALID_SOCKET || SOCKET(socket) != engine.socket)
        return;
    switch (engine.step) {
    case WhoisStep::Connecting:
    case WhoisStep::Sending:
        sendQuery();
        break;
    case WhoisStep::Receiving:
        // A forwarded key; a late socket event of the sending finds nothing left to send.
        if (engine.querySent < engine.queryLength)
            sendQuery();
        break;
    default:
        break;
    }
}

void onReceive(WPARAM socket, LPARAM event)
{
    if (engine.socket == wsock::INVALID_SOCKET || SOCKET(socket) != engine.socket
        || engine.step != WhoisStep::Receiving)
        return;
    char chunk[WHOIS_CHUNK_SIZE];
    const int received = wsock::recv(engine.socket, chunk, sizeof chunk, 0);
    // Nothing waiting is no end: an FD_READ whose data an earlier receive already took.
    if (received == wsock::SOCKET_ERROR && wsock::WSAGetLastError() == wsock::WSAEWOULDBLOCK)
        return;
    if (received <= 0) {
        insertAnswerText(engine.lineEnds.lines(engine.decoder.finish()) + engine.lineEnds.finish());
        // The server ends an answer by closing; a failure (a reset) means that more was to come. The
        // socket layer found it first, while telling a close from data, and it came with the FD_CLOSE.
        const bool failedClose = LOWORD(DWORD(event)) == wsock::FD_CLOSE && HIWORD(DWORD(event)) != 0;
        const bool cutOff = received == wsock::SOCKET_ERROR || failedClose;
        finishWhoisQuery(nullptr);
        if (cutOff)
            setStatus(STATUS_CUT_OFF);
        return;
    }
    setStatus(STATUS_RECEIVING);
    char converted[WHOIS_CONVERTED_SIZE];
    const int length = ConvertWhoisChunk(chunk, received, converted);
    insertAnswerText(engine.lineEnds.lines(engine.decoder.decode(converted, length)));
}

LRESULT WhoisEngineProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case MSG_WHOIS_START:
        onStart();
        return 0;
    case MSG_WHOIS_SERVER_FOUND:
        onServerFound(wParam, lParam);
        return 0;
    case MSG_WHOIS_SERVICE_FOUND:
        onServiceFound(wParam, lParam);
        return 0;
    case MSG_WHOIS_SEND:
        onSend(wParam);
        return 0;
    case MSG_WHOIS_RECEIVE:
        onReceive(wParam, lParam);
        return 0;
    default:
        return DefWindowProc(window, message, wParam, lParam);
    }
}

} // namespace

bool InitWhois()
{
    if (engine.window)
        return true;
    engine.window = CreateMessageWindow(WhoisEngineProc);
    if (QObject *object = WindowObject(engine.window))
        object->setObjectName(QStringLiteral("Whois"));
    engine.queryText = std::make_unique<char[]>(WHOIS_QUERY_LIMIT + 1);
    engine.queryText[0] = '\0';
    engine.queryLength = 0;
    engine.querySent = 0;
    setStatus(STATUS_READY);
    engine.idle = true;
    engine.serverAddress = 0;
    return true;
}

bool StartWhoisQuery(const char *domain, const char *server, HWND outputWindow, int outputControl)
{
    if (!engine.window || !engine.queryText)
        return false;
    // One socket, one status and one output: a query still running gives them up first.
    abandonQuery();
    ++engine.serial;
    CopyText(engine.serverName, server ? server : DEFAULT_WHOIS_SERVER, WHOIS_SERVER_LIMIT);
    engine.outputControl = outputControl;
    engine.outputWindow = outputWindow;
    CopyText(engine.lastPolledStatus, STATUS_READY, WHOIS_STATUS_LIMIT);
    setStatus("Starting");
    engine.idle = false;

    char *query = engine.queryText.get();
    CopyText(query, domain, WHOIS_DOMAIN_LIMIT);
    std::strcat(query, "\r\n");
    engine.queryLength = int(std::strlen(query));
    engine.querySent = 0;
    engine.decoder.reset();
    engine.lineEnds.reset();

    SendMessage(engine.window, MSG_WHOIS_START, 0, 0);
    return true;
}

void StopWhoisQuery()
{
    abandonQuery();
    setStatus(STATUS_READY);
    engine.idle = true;
}

void ShutdownWhois()
{
    StopWhoisQuery();
    engine.queryText.reset();
    engine.queryLength = 0;
    engine.querySent = 0;
    if (engine.window) {
        HWND window = engine.window;
        engine.window = nullptr;
        DestroyWindow(window);
    }
}

bool ForwardWhoisKey(const char *character)
{
    if (engine.socket == wsock::INVALID_SOCKET || std::strcmp(engine.statusText, STATUS_RECEIVING) != 0 || !character
        || !*character || !engine.queryText)
        return false;
    CopyText(engine.queryText.get(), character, WHOIS_QUERY_LIMIT);
    engine.queryLength = int(std::strlen(engine.queryText.get()));
    engine.querySent = 0;
    SendMessage(engine.window, MSG_WHOIS_SEND, WPARAM(engine.socket), 0);
    return true;
}

bool PollWhoisStatus()
{
    const bool changed = std::strcmp(engine.statusText, engine.lastPolledStatus) != 0;
    CopyText(engine.lastPolledStatus, engine.statusText, WHOIS_STATUS_LIMIT);
    return changed;
}

const char *GetWhoisStatus()
{
    return engine.statusText;
}

bool IsWhoisIdle()
{
    return engine.idle;
}

int ConvertWhoisChunk(const char *chunk, int length, char *converted)
{
    int out = 0;
    for (int i = 0; i < length; ++i) {
        if (chunk[i] == '\n')
            converted[out++] = '\r';
        converted[out++] = chunk[i];
    }
    converted[out] = '\0';
    return out;
}

namespace {

// The length of the UTF-8 sequence that lead begins, 0 when no sequence begins with it. Overlong forms
// (C0, C1, E0 80-9F, F0 80-8F), surrogates (ED A0-BF) and code points past U+10FFFF (F4 90-BF, F5-FF)
// are no UTF-8: the second byte's range rules them out.
struct SequenceRule
{
    int length;
    unsigned char secondLow, secondHigh;
};

SequenceRule sequenceRule(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return { 2, 0x80, 0xBF };
    if (lead == 0xE0)
        return { 3, 0xA0, 0xBF };
    if (lead == 0xED)
        return { 3, 0x80, 0x9F };
    if (lead >= 0xE1 && lead <= 0xEF)
        return { 3, 0x80, 0xBF };
    if (lead == 0xF0)
        return { 4, 0x90, 0xBF };
    if (lead >= 0xF1 && lead <= 0xF3)
        return { 4, 0x80, 0xBF };
    if (lead == 0xF4)
        return { 4, 0x80, 0x8F };
    return { 0, 0, 0 };
}

bool fits(const SequenceRule &rule, int index, unsigned char byte)
{
    return index == 1 ? byte >= rule.secondLow && byte <= rule.secondHigh : byte >= 0x80 && byte <= 0xBF;
}

void appendShown(QString &text, char32_t character)
{
    if (character < 0x20 && character != '\t' && character != '\n' && character != '\r')
        character = ControlPicture(character);
    AppendCodePoint(text, character);
}

} // namespace

QString WhoisAnswerDecoder::decode(const char *bytes, int length)
{
    QByteArray data(m_pending, m_pendingLength);
    data.append(bytes, length);
    m_pendingLength = 0;
    QString text;
    text.reserve(data.size());
    const auto byteAt = [&](qsizetype i) { return static_cast<unsigned char>(data[i]); };
    qsizetype i = 0;
    while (i < data.size()) {
        const unsigned char lead = byteAt(i);
        const SequenceRule rule = sequenceRule(lead);
        if (rule.length == 0) {
            // ASCII, or a byte no UTF-8 sequence begins with: its Latin-1 character either way.
            appendShown(text, lead);
            ++i;
            continue;
        }
        int valid = 1;
        while (valid < rule.length && i + valid < data.size() && fits(rule, valid, byteAt(i + valid)))
            ++valid;
        if (valid == rule.length) {
            char32_t character = lead & (0x7F >> rule.length);
            for (int k = 1; k < rule.length; ++k)
                character = character << 6 | (byteAt(i + k) & 0x3F);
            appendShown(text, character);
            i += rule.length;
        } else if (i + valid == data.size()) {
            // The rest of the character is in the next chunk.
            m_pendingLength = int(data.size() - i);
            std::memcpy(m_pending, data.constData() + i, size_t(m_pendingLength));
            break;
        } else {
            // Only the lead byte is taken as Latin-1: what follows may begin a sequence of its own.
            appendShown(text, lead);
            ++i;
        }
    }
    return text;
}

QString WhoisAnswerDecoder::finish()
{
    QString text;
    for (int i = 0; i < m_pendingLength; ++i)
        appendShown(text, static_cast<unsigned char>(m_pending[i]));
    m_pendingLength = 0;
    return text;
}

QString WhoisLineEnds::lines(const QString &converted)
{
    QString text;
    text.reserve(converted.size());
    for (const QChar character : converted) {
        if (character == QLatin1Char('\r')) {
            ++m_heldReturns;
            continue;
        }
        if (character == QLatin1Char('\n')) {
            // The last CR is the one put before this LF; one before it made a CR LF of the answer.
            text += QString(qMax(1, m_heldReturns - 1), QLatin1Char('\n'));
        } else {
            text += QString(m_heldReturns, QLatin1Char('\n'));
            text += character;
        }
        m_heldReturns = 0;
    }
    return text;
}

QString WhoisLineEnds::finish()
{
    const QString text(m_heldReturns, QLatin1Char('\n'));
    m_heldReturns = 0;
    return text;
}

HWND WhoisEngineWindow()
{
    return engine.window;
}
