// The peer ends of the test connections are plain system sockets, so the system headers come first:
// winsock.h then removes their macros and its own names stay usable.
#include <QCoreApplication>
#include <QTest>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/window.h"
#include "platform/winsock.h"

using namespace wsock;

namespace {

constexpr UINT WM_LOOKUP = WM_USER + 1;
constexpr UINT WM_SOCKET = WM_USER + 2;
// An upper bound for each wait. The waits end as soon as their condition holds, so it costs time
// only when something fails.
constexpr int replyTimeoutMs = 10000;
// Fill pattern for the result areas. A byte that no longer has this value has been written to.
constexpr unsigned char untouched = 0xA5;

std::vector<MSG> received;

// Keeps messages from WM_USER upwards, so the window's own system messages do not disturb tests
// that count entries or expect none.
LRESULT recordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message >= WM_USER)
        received.push_back(MSG { window, message, wParam, lParam });
    return 0;
}

// Returns the first match or null. A lookup's reply carries its task handle in wParam, a select
// event its socket. The pointer goes stale when another message is recorded, so callers read from
// it at once.
const MSG *findMessage(UINT message, WPARAM wParam)
{
    for (const MSG &m : received)
        if (m.message == message && m.wParam == wParam)
            return &m;
    return nullptr;
}

// The select events posted for a socket, in order, as (event, error) pairs.
std::vector<std::pair<int, int>> socketEvents(SOCKET s)
{
    std::vector<std::pair<int, int>> events;
    for (const MSG &m : received)
        if (m.message == WM_SOCKET && m.wParam == s)
            events.emplace_back(LOWORD(std::uintptr_t(m.lParam)), HIWORD(std::uintptr_t(m.lParam)));
    return events;
}

// Counts an event whatever its error code is.
int countEvents(SOCKET s, int event)
{
    int count = 0;
    for (const auto &[e, error] : socketEvents(s))
        count += e == event;
    return count;
}

// Lets the event loop run long enough for a notifier that would fire again to do so.
void settle()
{
    QTest::qWait(50);
}

// Delivers whatever has been posted, without waiting for more.
void deliverPosted()
{
    // Posted events are sent first and pending events processed once after that. Neither call
    // blocks, so an empty list afterwards means that nothing had been queued.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// Waits for every lookup thread to end without running the event loop, so that their results stay
// queued and undelivered.
bool lookupThreadsEnded()
{
    // The steady clock keeps the deadline right when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(replyTimeoutMs);
    while (lookupThreadsRunning() > 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Sleeping instead of running the event loop is the point: tests that cancel a finished
        // lookup need its result to be still undelivered.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A result buffer that shows how far it has been written. Its 64 extra bytes lie beyond the
// largest length the tests pass, so a write past the permitted end lands in memory that can be
// checked.
struct Area
{
    // The lookups refuse a misaligned area with WSAEFAULT, so a plain char array needs the
    // alignment of the record placed in it.
    alignas(HOSTENT) char bytes[MAXGETHOSTSTRUCT + 64];
    Area() { std::memset(bytes, untouched, sizeof bytes); }
    // True when no byte from offset to the end has changed. Offset 0 asks whether the area was
    // left alone altogether, and the reported length asks whether anything was written beyond it.
    bool untouchedFrom(std::size_t offset) const
    {
        for (std::size_t i = offset; i < sizeof bytes; ++i)
            if ((unsigned char)bytes[i] != untouched)
                return false;
        return true;
    }
};

// Checks against the length reported for the result, not against the size of the array. The end
// may touch the limit: for a length of 100, a four-byte item at offset 96 still fits.
bool inside(const void *pointer, std::size_t size, const Area &area, int length)
{
    const char *p = static_cast<const char *>(pointer);
    return p >= area.bytes && p + size <= area.bytes + length;
}

bool stringInside(const char *text, const Area &area, int length)
{
    // The first test must come first, since it makes sure that at least one byte remains to be
    // searched. The search for the terminator then stays within the reported length.
    return inside(text, 1, area, length) && std::memchr(text, 0, std::size_t(area.bytes + length - text));
}

// A null-terminated pointer list inside the area whose entries satisfy check.
bool listInside(char **list, const Area &area, int length, const std::function<bool(char *)> &check)
{
    // Each slot is checked before it is read, including the one that holds the closing null. A
    // list that never ends therefore stops at the end of the area and counts as wrong.
    for (char **entry = list;; ++entry) {
        if (!inside(entry, sizeof *entry, area, length))
            return false;
        if (!*entry)
            return true;
        if (!check(*entry))
            return false;
    }
}

// The name, both lists and everything they point to must lie in the caller's area, so that the
// record needs no other memory to stay valid. The address size of 4 makes this a check for IPv4
// results.
bool hostentInside(const HOSTENT *host, const Area &area, int length)
{
    return stringInside(host->h_name, area, length)
        && listInside(host->h_aliases, area, length, [&](char *alias) { return stringInside(alias, area, length); })
        && listInside(host->h_addr_list, area, length, [&](char *address) { return inside(address, 4, area, length); });
}

std::uint32_t firstAddress(const HOSTENT *host)
{
    std::uint32_t address;
    // The list entry is a char pointer without any promise of alignment, so the bytes are copied
    // out. The result is in host byte order, 0x7f000001 for 127.0.0.1.
    std::memcpy(&address, host->h_addr_list[0], sizeof address);
    return ::ntohl(address);
}

// The port goes in as it comes, already in network byte order, which is how LocalPort::port()
// reports it.
SOCKADDR_IN loopbackAddress(unsigned short portInNetworkOrder)
{
    SOCKADDR_IN address {};
    address.sin_family = AF_INET;
    address.sin_port = portInNetworkOrder;
    address.sin_addr.s_addr = std::uint32_t(::htonl(INADDR_LOOPBACK));
    return address;
}

const SOCKADDR *asSockaddr(const SOCKADDR_IN &address)
{
    return reinterpret_cast<const SOCKADDR *>(&address);
}

// Sole owner of a system descriptor, closed with it. Copying is ruled out, as two owners would
// close the same number twice, the second time perhaps after it was given to something else.
struct Descriptor
{
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int value)
        : fd(value)
    { }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(); }
    // Tests call this to close the peer's end at a chosen moment. Setting fd to -1 afterwards
    // makes a second reset, or the destructor, do nothing.
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// A TCP port on 127.0.0.1 of the test's own: listening, or only bound, so that a connect to it is
// refused and nobody else can take the port meanwhile.
class LocalPort
{
public:
    // The system names are spelled out with :: because SOCK_STREAM exists in wsock too. PF_INET
    // serves for the system side, since AF_INET here means wsock's constant.
    explicit LocalPort(bool listening)
        : m_socket(::socket(PF_INET, ::SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        // The zeroed address leaves the port at 0, which lets the system choose a free one.
        // getsockname below then reads back which it was.
        sockaddr_in address {};
        address.sin_family = PF_INET;
        address.sin_addr.s_addr = std::uint32_t(::htonl(INADDR_LOOPBACK));
        socklen_t length = sizeof address;
        // The && chain stops at the first step that fails, so ok() tells whether all of them
        // worked. It has to be checked before port() is used.
        m_ok = m_socket.fd >= 0 && ::bind(m_socket.fd, reinterpret_cast<sockaddr *>(&address), length) == 0
            && (!listening || ::listen(m_socket.fd, 4) == 0)
            && ::getsockname(m_socket.fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
        m_port = address.sin_port;
    }

    bool ok() const { return m_ok; }
    unsigned short port() const { return m_port; }

    // The next incoming connection, non-blocking; -1 when none came in time.
    int accept()
    {
        pollfd ready { m_socket.fd, POLLIN, 0 };
        // Waiting with a limit turns a connection that never arrives into -1, where a bare accept
        // would hang the test.
        if (::poll(&ready, 1, replyTimeoutMs) != 1)
            return -1;
        return ::accept4(m_socket.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    }

private:
    Descriptor m_socket;
    bool m_ok = false;
    unsigned short m_port = 0;
};

// Reads until nothing is left. This relies on the non-blocking descriptor from
// LocalPort::accept(); a blocking one would hang once the data runs out. An empty result can mean
// no data yet, the peer's close or an error.
QByteArray readAvailable(int fd)
{
    QByteArray data;
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
        data.append(chunk, int(n));
    return data;
}

// Collects at least size bytes, in as many rounds as they take to arrive. The result is shorter
// after a timeout or a close, and longer if more was waiting, so callers compare the whole
// content.
QByteArray readExactly(int fd, int size)
{
    QByteArray data;
    while (data.size() < size) {
        pollfd ready { fd, POLLIN, 0 };
        if (::poll(&ready, 1, replyTimeoutMs) != 1)
            break;
        const QByteArray more = readAvailable(fd);
        if (more.isEmpty())
            break;
        data += more;
    }
    return data;
}

bool writeAll(int fd, const QByteArray &data)
{
    // One write is enough for the few bytes the tests send. A partial write is treated as a
    // failure and not continued.
    return ::write(fd, data.constData(), data.size()) == data.size();
}

enum class LookupKind
{
    HostByName,
    HostByAddr,
    ServByName
};

// Starts a lookup that is expected to succeed, one for each kind, so that tests of cancelling and
// of the area's size can run the same steps for all three.
HANDLE startLookup(LookupKind kind, HWND window, Area &area, int length)
{
    // Static, so the address that the reverse lookup points to stays valid after this function has
    // returned.
    static const std::uint32_t loopback = std::uint32_t(::htonl(INADDR_LOOPBACK));
    switch (kind) {
    case LookupKind::HostByName:
        return WSAAsyncGetHostByName(window, WM_LOOKUP, "localhost", area.bytes, length);
    case LookupKind::HostByAddr:
        return WSAAsyncGetHostByAddr(
            window, WM_LOOKUP, reinterpret_cast<const char *>(&loopback), 4, AF_INET, area.bytes, length);
    case LookupKind::ServByName:
        return WSAAsyncGetServByName(window, WM_LOOKUP, "whois", "tcp", area.bytes, length);
    }
    return nullptr;
}

void addLookupKindRows()
{
    QTest::addColumn<LookupKind>("kind");
    QTest::newRow("host by name") << LookupKind::HostByName;
    QTest::newRow("host by address") << LookupKind::HostByAddr;
    QTest::newRow("service by name") << LookupKind::ServByName;
}

using Request = std::function<HANDLE(HWND window, char *area)>;

} // namespace

// Lets the test tables hold these types in their columns. The macro has to stand at global scope,
// which is why it comes after the unnamed namespace.
Q_DECLARE_METATYPE(LookupKind)
Q_DECLARE_METATYPE(Request)

class TstWinsock : public QObject
{
    Q_OBJECT

private:
    // Receives the replies and events of nearly all tests. It lives from initTestCase() to
    // cleanupTestCase(), so a late message from one test could reach the next.
    HWND m_window = nullptr;

    enum class Connect
    {
        Selected, // under WSAAsyncSelect for every event, once FD_CONNECT and FD_WRITE have arrived
        Blocking, // a plain blocking connect
        NonBlocking, // a connect after FIONBIO, which may still be under way
    };

    // A stream socket of ours connected to a listening port of the test's own on 127.0.0.1, and the
    // accepted peer end of the connection; s is the test's to close.
    struct ConnectedPair
    {
        // Port and peer close themselves with the pair, but s does not: a wsock socket has to go
        // through closesocket, which each test calls as part of its checks.
        LocalPort port { true };
        Descriptor peer;
        SOCKET s = INVALID_SOCKET;
        // Set on the non-blocking path alone, where a test has to know whether the connect had
        // finished at once.
        int connectResult = SOCKET_ERROR; // what connect returned
        QByteArray problem; // what failed; empty once the pair is connected
    };

    // Reports failures through pair.problem, because a QVERIFY in a helper would merely leave the
    // helper and let the test go on. Callers check that problem is empty before they use s or
    // peer.
    void connectPair(ConnectedPair &pair, Connect how)
    {
        // Closes the socket if there is one already, so that a failed setup leaves nothing for the
        // caller to close.
        const auto fail = [&](const char *what) {
            pair.problem = what;
            if (pair.s != INVALID_SOCKET)
                closesocket(pair.s);
            pair.s = INVALID_SOCKET;
        };
        if (!pair.port.ok())
            return fail("no listening port");
        pair.s = wsock::socket(AF_INET, wsock::SOCK_STREAM, 0);
        if (pair.s == INVALID_SOCKET)
            return fail("no socket");
        const SOCKADDR_IN address = loopbackAddress(pair.port.port());
        if (how == Connect::Selected) {
            // The select comes before the connect and makes the socket non-blocking, so
            // WSAEWOULDBLOCK is the normal answer here. A connection that fails posts FD_CONNECT
            // with an error and no FD_WRITE, so the wait for two events then runs out.
            if (WSAAsyncSelect(pair.s, m_window, WM_SOCKET, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0
                || (wsock::connect(pair.s, asSockaddr(address), sizeof address) != 0
                    && WSAGetLastError() != WSAEWOULDBLOCK)
                || !QTest::qWaitFor([&] { return socketEvents(pair.s).size() >= 2; }, replyTimeoutMs))
                return fail("no FD_CONNECT and FD_WRITE");
        } else if (how == Connect::Blocking) {
            // This returns without anyone having accepted yet: the system completes the connection
            // into the listening port's backlog. That is why a single thread can connect first and
            // accept afterwards.
            if (wsock::connect(pair.s, asSockaddr(address), sizeof address) != 0)
                return fail("the connect failed");
        } else {
            unsigned long on = 1;
            if (ioctlsocket(pair.s, FIONBIO, &on) != 0)
                return fail("FIONBIO failed");
            pair.connectResult = wsock::connect(pair.s, asSockaddr(address), sizeof address);
            if (pair.connectResult != 0 && WSAGetLastError() != WSAEWOULDBLOCK)
                return fail("the connect failed");
        }
        pair.peer.fd = pair.port.accept();
        if (pair.peer.fd < 0)
            return fail("nothing to accept");
    }

private slots:
    void initTestCase()
    {
        WSADATA data;
        // The startup held here keeps the layer usable for the whole run. Tests that start it
        // again must balance that with a cleanup, and tests that end it must start it again.
        QCOMPARE(WSAStartup(0x101, &data), 0);
        m_window = CreateMessageWindow(recordingProcedure);
        QVERIFY(m_window);
    }

    void cleanupTestCase()
    {
        DestroyWindow(m_window);
        QCOMPARE(WSACleanup(), 0);
    }

    void init() { received.clear(); }

    void startupVersions_data()
    {
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("result");
        QTest::newRow("1.1") << 0x0101 << 0;
        // The low byte of the request is the major version and the high byte the minor one, so
        // 0x0201 asks for 1.2 and 0x0100 for 0.1.
        QTest::newRow("1.2") << 0x0201 << 0;
        QTest::newRow("2.2") << 0x0202 << 0;
        QTest::newRow("1.0") << 0x0001 << WSAVERNOTSUPPORTED;
        QTest::newRow("0.1 (low byte is the major version)") << 0x0100 << WSAVERNOTSUPPORTED;
        QTest::newRow("0.0") << 0x0000 << WSAVERNOTSUPPORTED;
    }

    void startupVersions()
    {
        QFETCH(int, requested);
        QFETCH(int, result);
        WSADATA data;
        QCOMPARE(WSAStartup(WORD(requested), &data), result);
        // Both fields say 1.1 whatever was asked for, even when the request was refused.
        QCOMPARE(data.wVersion, WORD(0x0101));
        QCOMPARE(data.wHighVersion, WORD(0x0101));
        // Only a successful startup is given back. A cleanup after a refused one would take away
        // the startup that initTestCase() holds.
        if (result == 0)
            QCOMPARE(WSACleanup(), 0);
    }

    void startupFailureSwitch()
    {
        WSADATA data;
        QCOMPARE(WSAStartup(0x101, nullptr), WSAEFAULT);
        // The variable switches the failure on with "1", while "0" has to count as off. Both calls
        // run and the variable is removed before anything is compared, since a failed check leaves
        // the function at once and would let the setting reach later tests.
        qputenv("HOPWARDEN_WINSOCK_FAIL", "1");
        const int failed = WSAStartup(0x101, &data);
        qputenv("HOPWARDEN_WINSOCK_FAIL", "0");
        const int notFailed = WSAStartup(0x101, &data);
        qunsetenv("HOPWARDEN_WINSOCK_FAIL");
        QCOMPARE(failed, WSASYSNOTREADY);
        QCOMPARE(notFailed, 0);
        QCOMPARE(WSACleanup(), 0);
    }

    void callsBeforeStartupFail()
    {
        // Gives back the startup of initTestCase(), which leaves the layer uninitialised for the
        // calls below.
        QCOMPARE(WSACleanup(), 0);
        Area area;
        const HANDLE task = WSAAsyncGetHostByName(m_window, WM_LOOKUP, "localhost", area.bytes, MAXGETHOSTSTRUCT);
        // The error is stored right after each call, before the next one can replace it. The
        // checks wait until WSAStartup has succeeded again, so a failing check cannot leave the
        // other tests without the layer.
        const int lookupError = WSAGetLastError();
        const SOCKET s = wsock::socket(AF_INET, wsock::SOCK_STREAM, 0);
        const int socketError = WSAGetLastError();
        const int cleanup = WSACleanup();
        const int cleanupError = WSAGetLastError();
        WSADATA data;
        QCOMPARE(WSAStartup(0x101, &data), 0);

        QVERIFY(!task);
        QCOMPARE(lookupError, WSANOTINITIALISED);
        QCOMPARE(s, INVALID_SOCKET);
        QCOMPARE(socketError, WSANOTINITIALISED);
        QCOMPARE(cleanup, SOCKET_ERROR);
        QCOMPARE(cleanupError, WSANOTINITIALISED);
        QVERIFY(area.untouchedFrom(0));
    }

    void cleanupCancelsLookupsAndKeepsSockets()
    {
        Area area;
        const SOCKET s = wsock::socket(AF_INET, wsock::SOCK_STREAM, 0);
        QVERIFY(s != INVALID_SOCKET);
        const HANDLE task = startLookup(LookupKind::HostByName, m_window, area, MAXGETHOSTSTRUCT);
        QVERIFY(task);
        // This is the last cleanup, as no other startup is held. It must end the lookup that is
        // under way, yet leave the open socket alone.
        QCOMPARE(WSACleanup(), 0);
        WSADATA data;
        QCOMPARE(WSAStartup(0x101, &data), 0);

        // Threads may still finish their work after the cleanup. Waiting for them and then
        // delivering what is queued shows that no late reply or write into the area follows.
        QVERIFY(lookupThreadsEnded());
        deliverPosted();
        QVERIFY(!findMessage(WM_LOOKUP, WPARAM(task)));
        QVERIFY(area.untouchedFrom(0));
        // A cancelled task is forgotten, so its handle is no longer valid. The socket below, by
        // contrast, can still be closed normally.
        QCOMPARE(WSACancelAsyncRequest(task), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAEINVAL);
        QCOMPARE(closesocket(s), 0);
    }

    void inetAddr_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<quint32>("address"); // host byte order; 0xffffffff for INADDR_NONE

        const quint32 none = 0xffffffffU;
        // The columns hold host byte order, where the first part is the highest byte: 127 is 0x7f.
        QTest::newRow("four parts") << QByteArray("127.0.0.1") << 0x7f000001U;
        QTest::newRow("four parts, all bytes") << QByteArray("1.2.3.4") << 0x01020304U;
        QTest::newRow("zero") << QByteArray("0.0.0.0") << 0x00000000U;
        QTest::newRow("one part") << QByteArray("1") << 0x00000001U;
        QTest::newRow("one part, largest") << QByteArray("4294967294") << 0xfffffffeU;
        QTest::newRow("one part, too big") << QByteArray("4294967296") << none;
        QTest::newRow("one part, far too big") << QByteArray("99999999999999999999999") << none;
        // With fewer than four parts the last one fills all bytes that remain. In 1.2 it covers 24
        // bits, giving 0x01000002, so its largest value is 16777215.
        QTest::newRow("two parts") << QByteArray("1.2") << 0x01000002U;
        QTest::newRow("two parts, largest") << QByteArray("1.16777215") << 0x01ffffffU;
        QTest::newRow("two parts, too big") << QByteArray("1.16777216") << none;
        // With three parts the last one covers 16 bits: 3 becomes 0x0003, and 65536 no longer
        // fits.
        QTest::newRow("three parts") << QByteArray("1.2.3") << 0x01020003U;
        QTest::newRow("three parts, largest") << QByteArray("1.2.65535") << 0x0102ffffU;
        QTest::newRow("three parts, too big") << QByteArray("1.2.65536") << none;
        QTest::newRow("hexadecimal") << QByteArray("0x7f.1") << 0x7f000001U;
        QTest::newRow("hexadecimal, capital X and digits") << QByteArray("0XaB.0xCd.0.1") << 0xabcd0001U;
        // A valid address with the same value as the error result. The caller cannot tell them
        // apart by the return value, and the broadcast row at the end has the same property.
        QTest::newRow("hexadecimal, one part") << QByteArray("0xffffffff") << 0xffffffffU;
        QTest::newRow("hexadecimal, too big") << QByteArray("0x100000000") << none;
        QTest::newRow("hexadecimal without digits") << QByteArray("0x.1.1.1") << none;
        QTest::newRow("octal") << QByteArray("0177.0.0.1") << 0x7f000001U;
        // A leading 0 means octal, so 010 is 8. The digit 8 in the next row does not exist in
        // octal and makes the text invalid.
        QTest::newRow("octal 010") << QByteArray("010") << 8U;
        QTest::newRow("octal with 8") << QByteArray("08") << none;
        QTest::newRow("octal part too big") << QByteArray("0400.0.0.1") << none;
        QTest::newRow("first part too big") << QByteArray("256.1.1.1") << none;
        QTest::newRow("middle part too big") << QByteArray("1.256.1.1") << none;
        QTest::newRow("last part too big") << QByteArray("1.1.1.256") << none;
        QTest::newRow("five parts") << QByteArray("1.2.3.4.5") << none;
        QTest::newRow("trailing letter") << QByteArray("1.2.3.4x") << none;
        QTest::newRow("trailing dot") << QByteArray("1.2.3.") << none;
        QTest::newRow("empty part") << QByteArray("1..3.4") << none;
        QTest::newRow("leading dot") << QByteArray(".1.2.3") << none;
        // Whitespace may end the text, but nothing may follow it, and it is not accepted at the
        // front or between the parts.
        QTest::newRow("trailing whitespace") << QByteArray("1.2.3.4 \t\n") << 0x01020304U;
        QTest::newRow("text after whitespace") << QByteArray("1.2.3.4 5") << none;
        QTest::newRow("leading space") << QByteArray(" 1.2.3.4") << none;
        QTest::newRow("space inside") << QByteArray("1.2. 3.4") << none;
        QTest::newRow("sign") << QByteArray("-1.2.3.4") << none;
        QTest::newRow("high byte") << QByteArray("1.2.3.\xff") << none;
        QTest::newRow("empty") << QByteArray("") << none;
        QTest::newRow("dot") << QByteArray(".") << none;
        QTest::newRow("name") << QByteArray("localhost") << none;
        QTest::newRow("broadcast, which equals INADDR_NONE") << QByteArray("255.255.255.255") << 0xffffffffU;
    }

    void inetAddr()
    {
        QFETCH(QByteArray, text);
        QFETCH(quint32, address);
        QCOMPARE(quint32(::ntohl(inet_addr(text.constData()))), address);
    }

    void inetAddrOfNull() { QCOMPARE(inet_addr(nullptr), INADDR_NONE); }

    void inetAddrIsInNetworkByteOrder()
    {
        // Compares the bytes in memory, which holds on any machine. inetAddr() converts with ntohl
        // and so checks the value instead.
        const std::uint32_t address = std::uint32_t(inet_addr("1.2.3.4"));
        const unsigned char expectedAddress[] = { 1, 2, 3, 4 };
        QCOMPARE(std::memcmp(&address, expectedAddress, 4), 0);
    }

    void forwardLookup_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<quint32>("address");
        QTest::newRow("localhost") << QByteArray("localhost") << 0x7f000001U;
        QTest::newRow("dotted address") << QByteArray("127.0.0.1") << 0x7f000001U;
    }

    void forwardLookup()
    {
        QFETCH(QByteArray, name);
        QFETCH(quint32, address);
        Area area;
        const HANDLE task = WSAAsyncGetHostByName(m_window, WM_LOOKUP, name.constData(), area.bytes, MAXGETHOSTSTRUCT);
        QVERIFY(task);
        QVERIFY(QTest::qWaitFor([&] { return findMessage(WM_LOOKUP, WPARAM(task)); }, replyTimeoutMs));
        const LPARAM reply = findMessage(WM_LOOKUP, WPARAM(task))->lParam;
        // A reply's lParam has the error in its high word and a length in its low word. On success
        // that is the number of bytes used in the area.
        QCOMPARE(WSAGETASYNCERROR(reply), WORD(0));
        const int used = LOWORD(std::uintptr_t(reply));
        // The name and the lists follow the fixed record, so a correct length is larger than the
        // record alone.
        QVERIFY(used > int(sizeof(HOSTENT)) && used <= MAXGETHOSTSTRUCT);

        const auto *host = reinterpret_cast<const HOSTENT *>(area.bytes);
        QVERIFY(hostentInside(host, area, used));
        QCOMPARE(host->h_addrtype, short(AF_INET));
        QCOMPARE(host->h_length, short(4));
        QVERIFY(host->h_addr_list[0]);
        QCOMPARE(firstAddress(host), address);
        QVERIFY(*host->h_name);
        // The length reported is all that was written.
        QVERIFY(area.untouchedFrom(std::size_t(used)));
        // One lookup must bring exactly one message.
        QCOMPARE(received.size(), std::size_t(1));
    }

    // Lookups that choose a family: the record holds the addresses of the first family asked for that the
    // name has, IPv6 ones under AF_INET6 and 16 bytes long; a name without any of the families fails.
    void familyLookups_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("families");
        QTest::addColumn<QByteArray>("address"); // in hexadecimal; empty: the lookup fails

        const QByteArray loopback6 = "00000000000000000000000000000001";
        // Literal addresses keep these rows independent of the machine's name service, and each of
        // them belongs to one family only.
        QTest::newRow("IPv6 only, IPv6 literal") << QByteArray("::1") << int(HostFamilies::IPv6Only) << loopback6;
        QTest::newRow("IPv4 first, IPv6 is all there is") << QByteArray("2001:db8::7") << int(HostFamilies::IPv4First)
                                                          << QByteArray("20010db8000000000000000000000007");
        QTest::newRow("IPv6 first, IPv4 is all there is")
            << QByteArray("127.0.0.1") << int(HostFamilies::IPv6First) << QByteArray("7f000001");
        QTest::newRow("IPv4 first, IPv4 there")
            << QByteArray("localhost") << int(HostFamilies::IPv4First) << QByteArray("7f000001");
        // The address has the wrong family for the request, so the lookup must fail and not fall
        // back to the family that is there.
        QTest::newRow("IPv6 only, IPv4 literal")
            << QByteArray("127.0.0.1") << int(HostFamilies::IPv6Only) << QByteArray();
        QTest::newRow("IPv4 only, IPv6 literal") << QByteArray("::1") << int(HostFamilies::IPv4Only) << QByteArray();
    }
    void familyLookups()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, families);
        QFETCH(QByteArray, address);
        Area area;
        const HANDLE task = WSAAsyncGetHostByNameFamilies(
            m_window, WM_LOOKUP, name.constData(), HostFamilies(families), area.bytes, MAXGETHOSTSTRUCT);
        QVERIFY(task);
        QVERIFY(QTest::qWaitFor([&] { return findMessage(WM_LOOKUP, WPARAM(task)); }, replyTimeoutMs));
        const LPARAM reply = findMessage(WM_LOOKUP, WPARAM(task))->lParam;
        if (address.isEmpty()) {
            const WORD error = WSAGETASYNCERROR(reply);
            // Both codes are accepted because resolvers differ in how they report a name that
            // exists without an address of the wanted family.
            QVERIFY2(error == WSANO_DATA || error == WSAHOST_NOT_FOUND, qPrintable(QString::number(error)));
            return;
        }
        QCOMPARE(WSAGETASYNCERROR(reply), WORD(0));
        const int used = LOWORD(std::uintptr_t(reply));
        const auto *host = reinterpret_cast<const HOSTENT *>(area.bytes);
        // The expected text has two hexadecimal digits for each byte, so 32 digits mean the 16
        // bytes of an IPv6 address and 8 digits an IPv4 one.
        const bool ipv6 = address.size() == 32;
        QCOMPARE(host->h_addrtype, short(ipv6 ? AF_INET6 : AF_INET));
        QCOMPARE(host->h_length, short(ipv6 ? 16 : 4));
        QVERIFY(inside(host->h_addr_list[0], size_t(host->h_length), area, used));
        QCOMPARE(QByteArray(host->h_addr_list[0], host->h_length).toHex(), address);
        QVERIFY(area.untouchedFrom(std::size_t(used)));
    }

    // The name of an IPv6 address; one of the wrong length is refused.
    void reverseLookupOfIpv6()
    {
        Area area;
        const unsigned char loopback[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
        // A length of 4 does not fit AF_INET6. The request fails at once with a null handle, so no
        // message needs to be awaited.
        QVERIFY(!WSAAsyncGetHostByAddr(
            m_window, WM_LOOKUP, reinterpret_cast<const char *>(loopback), 4, AF_INET6, area.bytes, MAXGETHOSTSTRUCT));
        QCOMPARE(WSAGetLastError(), WSAEAFNOSUPPORT);
        const HANDLE task = WSAAsyncGetHostByAddr(
            m_window, WM_LOOKUP, reinterpret_cast<const char *>(loopback), 16, AF_INET6, area.bytes, MAXGETHOSTSTRUCT);
        QVERIFY(task);
        QVERIFY(QTest::qWaitFor([&] { return findMessage(WM_LOOKUP, WPARAM(task)); }, replyTimeoutMs));
        const LPARAM reply = findMessage(WM_LOOKUP, WPARAM(task))->lParam;
        // ::1 has a name only where the hosts file gives it one.
        if (WSAGETASYNCERROR(reply) != 0) {
            QCOMPARE(WSAGETASYNCERROR(reply), WORD(WSAHOST_NOT_FOUND));
            return;
        }
        const auto *host = reinterpret_cast<const HOSTENT *>(area.bytes);
        QCOMPARE(host->h_addrtype, short(AF_INET6));
        QCOMPARE(host->h_length, short(16));
        QVERIFY(std::memcmp(host->h_addr_list[0], loopback, 16) == 0);
        QVERIFY(*host->h_name);
    }

    void reverseLookup()
    {
        Area area;
        const HANDLE task = startLookup(LookupKind::HostByAddr, m_window, area, MAXGETHOSTSTRUCT);
        QVERIFY(task);
        QVERIFY(QTest::qWaitFor([&] { return findMessage(WM_LOOKUP, WPARAM(task)); }, replyTimeoutMs));
        const LPARAM reply = findMessage(WM_LOOKUP, WPARAM(task))->lParam;
        QCOMPARE(WSAGETASYNCERROR(reply), WORD(0));
        const int used = LOWORD(std::uintptr_t(reply));

        const auto *host = reinterpret_cast<const HOSTENT *>(area.bytes);
        QVERIFY(hostentInside(host, area, used));
        QVERIFY(*host->h_name);
        // A name is required: the address in dotted form is no answer.
        QVERIFY(inet_addr(host->h_name) == INADDR_NONE);
        QVERIFY(!host->h_aliases[0]);
        QVERIFY(host->h_addr_list[0]);
        QCOMPARE(firstAddress(host), 0x7f000001U);
        QVERIFY(!host->h_addr_list[1]);
        QVERIFY(area.untouchedFrom(std::size_t(used)));
    }

    void serviceLookup_data()
    {
        QTest::addColumn<QByteArray>("name");
        // A null byte array stands for no protocol given and is passed on as a null pointer. An
        // empty string would be a different request.
        QTest::addColumn<QByteArray>("proto"); // null for any
        QTest::addColumn<int>("error");
        QTest::newRow("whois/tcp") << QByteArray("whois") << QByteArray("tcp") << 0;
        QTest::newRow("whois, any protocol") << QByteArray("whois") << QByteArray() << 0;
        // The alias finds the entry, but the record then carries the official name, which is why
        // the checks expect "whois" in this row too.
        QTest::newRow("by its alias") << QByteArray("nicname") << QByteArray("tcp") << 0;
        QTest::newRow("unknown service") << QByteArray("no-such-service-here") << QByteArray("tcp") << WSANO_DATA;
    }

    void serviceLookup()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, proto);
        QFETCH(int, error);
        Area area;
        const HANDLE task = WSAAsyncGetServByName(m_window, WM_LOOKUP, name.constData(),
            proto.isNull() ? nullptr : proto.constData(), area.bytes, MAXGETHOSTSTRUCT);
        QVERIFY(task);
        QVERIFY(QTest::qWaitFor([&] { return findMessage(WM_LOOKUP, WPARAM(task)); }, replyTimeoutMs));
        const LPARAM reply = findMessage(WM_LOOKUP, WPARAM(task))->lParam;
        QCOMPARE(int(WSAGETASYNCERROR(reply)), error);
        if (error) {
            // A failed lookup must leave the area as it was, so the test ends before anything is
            // read from it.
            QVERIFY(area.untouchedFrom(0));
            return;
        }
        const int used = LOWORD(std::uintptr_t(reply));
        const auto *service = reinterpret_cast<const SERVENT *>(area.bytes);
        QVERIFY(stringInside(service->s_name, area, used));
        QVERIFY(stringInside(service->s_proto, area, used));
        QVERIFY(
            listInside(service->s_aliases, area, used, [&](char *alias) { return stringInside(alias, area, used); }));
        QCOMPARE(service->s_name, "whois");
        QCOMPARE(service->s_proto, "tcp");
        // The port field is in network byte order, so 43 has to be converted before the
        // comparison.
        QCOMPARE((unsigned short)service->s_port, ::htons(43));
        QVERIFY(area.untouchedFrom(std::size_t(used)));
    }

    void cancelledLookup_data()
    {
        QTest::addColumn<LookupKind>("kind");
        QTest::addColumn<bool>("afterWorkerFinished");
        QTest::newRow("host by name, at once") << LookupKind::HostByName << false;
        QTest::newRow("host by address, at once") << LookupKind::HostByAddr << false;
        QTest::newRow("service, at once") << LookupKind::ServByName << false;
        // The result is already waiting in the queue: the cancel still wins.
        QTest::newRow("host by name, result queued") << LookupKind::HostByName << true;
        QTest::newRow("service, result queued") << LookupKind::ServByName << true;
    }

    void cancelledLookup()
    {
        QFETCH(LookupKind, kind);
        QFETCH(bool, afterWorkerFinished);
        Area area;
        const HANDLE task = startLookup(kind, m_window, area, MAXGETHOSTSTRUCT);
        QVERIFY(task);
        // The event loop is not run here, so the finished result waits in the queue when the
        // cancel comes.
        if (afterWorkerFinished)
            QVERIFY(lookupThreadsEnded());
        QCOMPARE(WSACancelAsyncRequest(task), 0);
        // The first cancel succeeds and uses up the handle. The second finds no such task.
        QCOMPARE(WSACancelAsyncRequest(task), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAEINVAL);

        QVERIFY(lookupThreadsEnded());
        deliverPosted();
        QVERIFY(received.empty());
        // This holds in the rows with a queued result as well, so the area must be filled on
        // delivery and not by the lookup thread. Otherwise a caller could not free it right after
        // cancelling.
        QVERIFY(area.untouchedFrom(0));
    }

    void cancelUnknownTask()
    {
        Area area;
        const HANDLE task = startLookup(LookupKind::ServByName, m_window, area, MAXGETHOSTSTRUCT);
        QVERIFY(task);
        QVERIFY(QTest::qWaitFor([&] { return findMessage(WM_LOOKUP, WPARAM(task)); }, replyTimeoutMs));
        // The reply has been delivered, which ends the task, so its handle is as unknown as the
        // null one below.
        QCOMPARE(WSACancelAsyncRequest(task), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAEINVAL);
        QCOMPARE(WSACancelAsyncRequest(nullptr), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAEINVAL);
    }

    void areaTooSmall_data() { addLookupKindRows(); }

    void areaTooSmall()
    {
        QFETCH(LookupKind, kind);
        // Room for the fixed record, not for what it points to.
        const int small = kind == LookupKind::ServByName ? int(sizeof(SERVENT)) : int(sizeof(HOSTENT));
        Area area;
        const HANDLE task = startLookup(kind, m_window, area, small);
        QVERIFY(task);
        QVERIFY(QTest::qWaitFor([&] { return findMessage(WM_LOOKUP, WPARAM(task)); }, replyTimeoutMs));
        const LPARAM reply = findMessage(WM_LOOKUP, WPARAM(task))->lParam;
        // With this error the low word of the reply gives the length that would have been enough,
        // so a caller knows how much to offer next time.
        QCOMPARE(int(WSAGETASYNCERROR(reply)), WSAENOBUFS);
        const int needed = LOWORD(std::uintptr_t(reply));
        QVERIFY(needed > small);
        QVERIFY(area.untouchedFrom(0));

        // One byte less than needed must fail, which proves that the reported length is exact and
        // not just generous.
        const HANDLE shortByOne = startLookup(kind, m_window, area, needed - 1);
        QVERIFY(shortByOne);
        // Earlier replies stay in the list and the search goes by handle, so a handle used twice
        // would find the older reply here.
        QVERIFY(QTest::qWaitFor([&] { return findMessage(WM_LOOKUP, WPARAM(shortByOne)); }, replyTimeoutMs));
        QCOMPARE(int(WSAGETASYNCERROR(findMessage(WM_LOOKUP, WPARAM(shortByOne))->lParam)), WSAENOBUFS);
        QVERIFY(area.untouchedFrom(0));

        // Exactly the length asked for is enough.
        const HANDLE retry = startLookup(kind, m_window, area, needed);
        QVERIFY(retry);
        QVERIFY(QTest::qWaitFor([&] { return findMessage(WM_LOOKUP, WPARAM(retry)); }, replyTimeoutMs));
        const LPARAM retryReply = findMessage(WM_LOOKUP, WPARAM(retry))->lParam;
        QCOMPARE(WSAGETASYNCERROR(retryReply), WORD(0));
        QCOMPARE(int(LOWORD(std::uintptr_t(retryReply))), needed);
        QVERIFY(area.untouchedFrom(std::size_t(needed)));
    }

    void lookupsToAWindowThatIsGone()
    {
        HWND window = CreateMessageWindow(recordingProcedure);
        Area area;
        const HANDLE task = startLookup(LookupKind::HostByName, window, area, MAXGETHOSTSTRUCT);
        QVERIFY(task);
        // The lookup is already running when its window goes. The result then has nobody to go to
        // and must be dropped without touching the area, which the caller may have released
        // together with the window.
        DestroyWindow(window);
        QVERIFY(lookupThreadsEnded());
        deliverPosted();
        QVERIFY(received.empty());
        QVERIFY(area.untouchedFrom(0));
    }

    void badLookupRequests_data()
    {
        QTest::addColumn<Request>("request");
        QTest::addColumn<int>("error");
        // Static, because the lambdas keep a pointer to it and run in badLookupRequests(), after
        // this function has returned.
        static const std::uint32_t loopback = std::uint32_t(::htonl(INADDR_LOOPBACK));
        const auto address = reinterpret_cast<const char *>(&loopback);
        // A handle value with all bits set, used as a window that does not exist.
        const HWND noWindow = reinterpret_cast<HWND>(~std::uintptr_t(0));
        // One character above the limit of 255. The lambda captures it by value for the same
        // reason that the address is static.
        const QByteArray longName(256, 'a');

        QTest::newRow("name: null") << Request([](HWND w, char *area) {
            return WSAAsyncGetHostByName(w, WM_LOOKUP, nullptr, area, MAXGETHOSTSTRUCT);
        }) << WSAEFAULT;
        QTest::newRow("name: empty") << Request([](HWND w, char *area) {
            return WSAAsyncGetHostByName(w, WM_LOOKUP, "", area, MAXGETHOSTSTRUCT);
        }) << WSAEINVAL;
        QTest::newRow("name: longer than 255") << Request([longName](HWND w, char *area) {
            return WSAAsyncGetHostByName(w, WM_LOOKUP, longName.constData(), area, MAXGETHOSTSTRUCT);
        }) << WSAEINVAL;
        QTest::newRow("name: no area") << Request([](HWND w, char *) {
            return WSAAsyncGetHostByName(w, WM_LOOKUP, "localhost", nullptr, MAXGETHOSTSTRUCT);
        }) << WSAEFAULT;
        // The length shrinks by one along with the shifted start, so the end stays in place and
        // the alignment is the sole fault.
        QTest::newRow("name: misaligned area") << Request([](HWND w, char *area) {
            return WSAAsyncGetHostByName(w, WM_LOOKUP, "localhost", area + 1, MAXGETHOSTSTRUCT - 1);
        }) << WSAEFAULT;
        QTest::newRow("name: area below the record") << Request([](HWND w, char *area) {
            return WSAAsyncGetHostByName(w, WM_LOOKUP, "localhost", area, int(sizeof(HOSTENT)) - 1);
        }) << WSAENOBUFS;
        // A negative length must count as too small. Taken as an unsigned number it would look
        // like a huge area.
        QTest::newRow("name: negative length")
            << Request([](HWND w, char *area) { return WSAAsyncGetHostByName(w, WM_LOOKUP, "localhost", area, -1); })
            << WSAENOBUFS;
        QTest::newRow("name: no window") << Request([noWindow](HWND, char *area) {
            return WSAAsyncGetHostByName(noWindow, WM_LOOKUP, "localhost", area, MAXGETHOSTSTRUCT);
        }) << WSAEINVAL;
        QTest::newRow("address: null") << Request([](HWND w, char *area) {
            return WSAAsyncGetHostByAddr(w, WM_LOOKUP, nullptr, 4, AF_INET, area, MAXGETHOSTSTRUCT);
        }) << WSAEFAULT;
        QTest::newRow("address: length 3") << Request([address](HWND w, char *area) {
            return WSAAsyncGetHostByAddr(w, WM_LOOKUP, address, 3, AF_INET, area, MAXGETHOSTSTRUCT);
        }) << WSAEINVAL;
        QTest::newRow("address: not AF_INET") << Request([address](HWND w, char *area) {
            return WSAAsyncGetHostByAddr(w, WM_LOOKUP, address, 4, 23, area, MAXGETHOSTSTRUCT);
        }) << WSAEAFNOSUPPORT;
        QTest::newRow("service: null name") << Request([](HWND w, char *area) {
            return WSAAsyncGetServByName(w, WM_LOOKUP, nullptr, "tcp", area, MAXGETHOSTSTRUCT);
        }) << WSAEFAULT;
        QTest::newRow("service: area below the record") << Request([](HWND w, char *area) {
            return WSAAsyncGetServByName(w, WM_LOOKUP, "whois", "tcp", area, int(sizeof(SERVENT)) - 1);
        }) << WSAENOBUFS;
    }

    void badLookupRequests()
    {
        QFETCH(Request, request);
        QFETCH(int, error);
        Area area;
        // Another error first, so that the request is seen to set its own.
        QCOMPARE(closesocket(INVALID_SOCKET), SOCKET_ERROR);
        // Faults in the arguments are reported by the call itself: a null handle and the error
        // code, with no message to wait for.
        QVERIFY(!request(m_window, area.bytes));
        QCOMPARE(WSAGetLastError(), error);
        QVERIFY(area.untouchedFrom(0));
    }

    void selectConnectReadWriteClose()
    {
        ConnectedPair pair;
        connectPair(pair, Connect::Selected);
        QVERIFY2(pair.problem.isEmpty(), pair.problem.constData());
        const SOCKET s = pair.s;
        Descriptor &peer = pair.peer;
        using Events = std::vector<std::pair<int, int>>;
        // The order matters as well: the socket is announced as connected before it is announced
        // as writable.
        QCOMPARE(socketEvents(s), (Events { { FD_CONNECT, 0 }, { FD_WRITE, 0 } }));

        char buffer[16];
        // Nothing has been sent yet, so this receive fails. It may arm FD_READ again but must not
        // produce an event, which the unchanged count of 2 confirms.
        QCOMPARE(wsock::recv(s, buffer, sizeof buffer, 0), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAEWOULDBLOCK);
        settle();
        QCOMPARE(socketEvents(s).size(), std::size_t(2));

        // FD_READ once while the data waits; again after a recv that leaves some.
        QVERIFY(writeAll(peer.fd, "abc"));
        QVERIFY(QTest::qWaitFor([&] { return countEvents(s, FD_READ) == 1; }, replyTimeoutMs));
        settle();
        QCOMPARE(countEvents(s, FD_READ), 1);
        // Takes one of three bytes. Because "bc" is still waiting, the receive brings a second
        // FD_READ; the next one empties the socket, and no third follows.
        QCOMPARE(wsock::recv(s, buffer, 1, 0), 1);
        QCOMPARE(buffer[0], 'a');
        QVERIFY(QTest::qWaitFor([&] { return countEvents(s, FD_READ) == 2; }, replyTimeoutMs));
        QCOMPARE(wsock::recv(s, buffer, sizeof buffer, 0), 2);
        QCOMPARE(QByteArray(buffer, 2), QByteArray("bc"));
        settle();
        QCOMPARE(countEvents(s, FD_READ), 2);

        QCOMPARE(wsock::send(s, "hello", 5, 0), 5);
        QCOMPARE(readExactly(peer.fd, 5), QByteArray("hello"));

        peer.reset();
        QVERIFY(QTest::qWaitFor([&] { return countEvents(s, FD_CLOSE) == 1; }, replyTimeoutMs));
        settle();
        QCOMPARE(socketEvents(s).back(), (std::pair<int, int> { FD_CLOSE, 0 }));
        QCOMPARE(countEvents(s, FD_CLOSE), 1);
        // FD_WRITE is not repeated after a send that went through. It comes again only after one
        // that would have blocked, which writeAgainAfterWouldBlock() tests.
        QCOMPARE(countEvents(s, FD_WRITE), 1);
        // A receive after the close returns 0, and must not cause FD_CLOSE to be posted a second
        // time.
        QCOMPARE(wsock::recv(s, buffer, sizeof buffer, 0), 0);
        settle();
        QCOMPARE(countEvents(s, FD_CLOSE), 1);
        QCOMPARE(closesocket(s), 0);
    }

    void closeComesAfterTheData()
    {
        ConnectedPair pair;
        connectPair(pair, Connect::Selected);
        QVERIFY2(pair.problem.isEmpty(), pair.problem.constData());
        const SOCKET s = pair.s;
        Descriptor &peer = pair.peer;
        QVERIFY(writeAll(peer.fd, "xyz"));
        // The close reaches the socket while "xyz" is still unread. FD_CLOSE has to wait until the
        // data has been taken, or a reader that stops at FD_CLOSE would lose the end.
        peer.reset();
        QVERIFY(QTest::qWaitFor([&] { return countEvents(s, FD_READ) == 1; }, replyTimeoutMs));
        settle();
        QCOMPARE(countEvents(s, FD_CLOSE), 0);

        char buffer[16];
        QCOMPARE(wsock::recv(s, buffer, sizeof buffer, 0), 3);
        QVERIFY(QTest::qWaitFor([&] { return countEvents(s, FD_CLOSE) == 1; }, replyTimeoutMs));
        settle();
        QCOMPARE(countEvents(s, FD_READ), 1);
        QCOMPARE(countEvents(s, FD_CLOSE), 1);
        QCOMPARE(closesocket(s), 0);
    }

    void refusedConnect()
    {
        // Bound but not listening: the system refuses connections to the port, and no other
        // program can start to listen on it during the test.
        LocalPort port(false);
        QVERIFY(port.ok());
        const SOCKET s = wsock::socket(AF_INET, wsock::SOCK_STREAM, 0);
        QVERIFY(s != INVALID_SOCKET);
        QCOMPARE(WSAAsyncSelect(s, m_window, WM_SOCKET, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE), 0);
        const SOCKADDR_IN address = loopbackAddress(port.port());
        const int result = wsock::connect(s, asSockaddr(address), sizeof address);
        // The refusal must not show up as the result of connect, even if it is known at once. It
        // belongs in the FD_CONNECT message.
        QVERIFY(result == 0 || WSAGetLastError() == WSAEWOULDBLOCK);
        QVERIFY(QTest::qWaitFor([&] { return !socketEvents(s).empty(); }, replyTimeoutMs));
        settle();
        using Events = std::vector<std::pair<int, int>>;
        // The failed connect brings this one event, with neither FD_WRITE nor FD_CLOSE after it.
        QCOMPARE(socketEvents(s), (Events { { FD_CONNECT, WSAECONNREFUSED } }));
        QCOMPARE(closesocket(s), 0);
    }

    void selectAfterNonBlockingConnect()
    {
        ConnectedPair pair;
        connectPair(pair, Connect::NonBlocking);
        QVERIFY2(pair.problem.isEmpty(), pair.problem.constData());
        const SOCKET s = pair.s;
        const int result = pair.connectResult;

        // The socket may be connected already when the events are selected, so the state it has by
        // then must be reported, not just later changes.
        QCOMPARE(WSAAsyncSelect(s, m_window, WM_SOCKET, FD_CONNECT | FD_WRITE), 0);
        QVERIFY(QTest::qWaitFor([&] { return socketEvents(s).size() >= 1; }, replyTimeoutMs));
        settle();
        QVERIFY(!socketEvents(s).empty());
        // FD_CONNECT is required only if the connect was still under way when it returned.
        // FD_WRITE must come once in either case.
        if (result != 0)
            QCOMPARE(socketEvents(s).front(), (std::pair<int, int> { FD_CONNECT, 0 }));
        QCOMPARE(countEvents(s, FD_WRITE), 1);
        QCOMPARE(closesocket(s), 0);
    }

    void writeAgainAfterWouldBlock()
    {
        ConnectedPair pair;
        connectPair(pair, Connect::Selected);
        QVERIFY2(pair.problem.isEmpty(), pair.problem.constData());
        const SOCKET s = pair.s;
        Descriptor &peer = pair.peer;
        QCOMPARE(countEvents(s, FD_WRITE), 1);

        const QByteArray chunk(65536, 'w');
        long long sent = 0;
        int result;
        // Fills the buffers of both ends, since the peer does not read. The limit of 1 GiB stops
        // the loop if sending never blocks; result is then positive and the check below fails.
        while ((result = wsock::send(s, chunk.constData(), int(chunk.size()), 0)) > 0 && sent < (1LL << 30))
            sent += result;
        QCOMPARE(result, SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAEWOULDBLOCK);
        settle();
        QCOMPARE(countEvents(s, FD_WRITE), 1);

        long long drained = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Reading inside the wait condition frees space a bit at a time, until the socket
                // becomes writable and the second FD_WRITE arrives.
                drained += readAvailable(peer.fd).size();
                return countEvents(s, FD_WRITE) == 2;
            },
            replyTimeoutMs));
        settle();
        // Takes what is left in transit. Even more free space must not bring a third FD_WRITE,
        // because no send has failed since the second.
        readAvailable(peer.fd);
        settle();
        QCOMPARE(countEvents(s, FD_WRITE), 2);
        QVERIFY(drained > 0);
        QCOMPARE(closesocket(s), 0);
    }

    void closesocketEndsEvents()
    {
        ConnectedPair pair;
        connectPair(pair, Connect::Selected);
        QVERIFY2(pair.problem.isEmpty(), pair.problem.constData());
        const SOCKET s = pair.s;
        Descriptor &peer = pair.peer;
        // Counts the events of the connect, so the comparison afterwards shows that data and close
        // from the peer added none.
        const std::size_t before = socketEvents(s).size();
        QCOMPARE(closesocket(s), 0);
        QVERIFY(writeAll(peer.fd, "late"));
        peer.reset();
        settle();
        QCOMPARE(socketEvents(s).size(), before);
        // The socket layer has dropped the number, so a second close is an error and does not
        // reach a descriptor that may have been given out again.
        QCOMPARE(closesocket(s), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAENOTSOCK);
    }

    void zeroEventsEndsSelect()
    {
        ConnectedPair pair;
        connectPair(pair, Connect::Selected);
        QVERIFY2(pair.problem.isEmpty(), pair.problem.constData());
        const SOCKET s = pair.s;
        Descriptor &peer = pair.peer;
        const std::size_t before = socketEvents(s).size();
        // An event mask of 0 ends the notifications but leaves the socket open and connected.
        QCOMPARE(WSAAsyncSelect(s, m_window, WM_SOCKET, 0), 0);
        QVERIFY(writeAll(peer.fd, "q"));
        peer.reset();
        settle();
        QCOMPARE(socketEvents(s).size(), before);
        // Still non-blocking, and the data is there.
        char buffer[4];
        // Until the byte arrives the receive fails at once instead of blocking, so the condition
        // can be tried again and again.
        QVERIFY(QTest::qWaitFor([&] { return wsock::recv(s, buffer, sizeof buffer, 0) == 1; }, replyTimeoutMs));
        QCOMPARE(closesocket(s), 0);
    }

    void blockingConnectAndReceive()
    {
        ConnectedPair pair;
        connectPair(pair, Connect::Blocking);
        QVERIFY2(pair.problem.isEmpty(), pair.problem.constData());
        const SOCKET s = pair.s;
        Descriptor &peer = pair.peer;
        QVERIFY(writeAll(peer.fd, "12345"));
        peer.reset();
        // Blocking: each receive waits for data, and the last one for the peer's close.
        QByteArray data;
        char buffer[8];
        int count;
        // A receive may return fewer bytes than were written, so the pieces are joined. The result
        // 0 marks the peer's close, and a negative one would fail the check below.
        while ((count = wsock::recv(s, buffer, sizeof buffer, 0)) > 0)
            data.append(buffer, count);
        QCOMPARE(count, 0);
        QCOMPARE(data, QByteArray("12345"));
        QCOMPARE(closesocket(s), 0);
    }

    void sendToResetPeerDoesNotRaiseSigpipe()
    {
        ConnectedPair pair;
        connectPair(pair, Connect::Blocking);
        QVERIFY2(pair.problem.isEmpty(), pair.problem.constData());
        const SOCKET s = pair.s;
        Descriptor &peer = pair.peer;
        // Lingering switched on with a time of 0 makes the close send a reset instead of an
        // orderly end of the connection.
        const linger abort { 1, 0 };
        QCOMPARE(::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        peer.reset();

        // The first failure reports the reset; sends after it are the ones that would raise SIGPIPE and
        // end the test program.
        int failures = 0;
        // Sends can still succeed until the reset has arrived, so those are repeated after a short
        // wait. Three failures are wanted because the first merely reports the reset.
        for (int attempt = 0; attempt < 1000 && failures < 3; ++attempt) {
            if (wsock::send(s, "x", 1, 0) == SOCKET_ERROR) {
                ++failures;
                // The two codes cover both stages: the reset itself, then sending on a connection
                // that is already known to be gone.
                QVERIFY2(WSAGetLastError() == WSAECONNRESET || WSAGetLastError() == WSAESHUTDOWN,
                    QByteArray::number(WSAGetLastError()));
            } else {
                QTest::qWait(1);
            }
        }
        QCOMPARE(failures, 3);
        QCOMPARE(closesocket(s), 0);
    }

    void badSocketCalls()
    {
        QCOMPARE(wsock::socket(23, wsock::SOCK_STREAM, 0), INVALID_SOCKET);
        QCOMPARE(WSAGetLastError(), WSAEAFNOSUPPORT);
        QCOMPARE(wsock::socket(AF_INET, 99, 0), INVALID_SOCKET);
        QCOMPARE(WSAGetLastError(), WSAESOCKTNOSUPPORT);
        QCOMPARE(wsock::socket(AF_INET, wsock::SOCK_STREAM, IPPROTO_UDP), INVALID_SOCKET);
        QCOMPARE(WSAGetLastError(), WSAEPROTONOSUPPORT);

        // Descriptor 0 is open but no socket of ours: nothing may touch it.
        const SOCKET stranger = 0;
        // Descriptor 0 may be closed in some environments, so its state is noted here and compared
        // at the end instead of being assumed open.
        const bool strangerOpen = ::fcntl(0, F_GETFD) != -1;
        char byte = 0;
        unsigned long argument = 1;
        const SOCKADDR_IN address = loopbackAddress(::htons(9));
        // Each call must recognise the number as foreign and fail with WSAENOTSOCK before it gets
        // to the system, or it would act on the program's standard input.
        QCOMPARE(wsock::recv(stranger, &byte, 1, 0), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAENOTSOCK);
        QCOMPARE(wsock::send(stranger, &byte, 1, 0), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAENOTSOCK);
        QCOMPARE(wsock::connect(stranger, asSockaddr(address), sizeof address), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAENOTSOCK);
        QCOMPARE(ioctlsocket(stranger, FIONBIO, &argument), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAENOTSOCK);
        QCOMPARE(WSAAsyncSelect(stranger, m_window, WM_SOCKET, FD_READ), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAENOTSOCK);
        QCOMPARE(closesocket(stranger), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAENOTSOCK);

        const SOCKET s = wsock::socket(AF_INET, wsock::SOCK_STREAM, 0);
        QVERIFY(s != INVALID_SOCKET);
        QCOMPARE(wsock::connect(s, nullptr, sizeof address), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAEFAULT);
        // The length is one byte short of a full address, which must be refused before the address
        // is read.
        QCOMPARE(wsock::connect(s, asSockaddr(address), sizeof address - 1), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAEFAULT);
        SOCKADDR_IN otherFamily = address;
        otherFamily.sin_family = 23;
        QCOMPARE(wsock::bind(s, asSockaddr(otherFamily), sizeof otherFamily), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAEAFNOSUPPORT);
        QCOMPARE(ioctlsocket(s, 0x1234, &argument), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAEINVAL);
        QCOMPARE(ioctlsocket(s, FIONBIO, nullptr), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAEFAULT);
        QCOMPARE(wsock::recv(s, &byte, 1, 0x100), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAEINVAL);
        QCOMPARE(WSAAsyncSelect(s, reinterpret_cast<HWND>(~std::uintptr_t(0)), WM_SOCKET, FD_READ), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAEINVAL);

        // Blocking again is refused while events are selected.
        QCOMPARE(WSAAsyncSelect(s, m_window, WM_SOCKET, FD_READ), 0);
        argument = 0;
        // Events depend on a non-blocking socket, so an argument of 0, which asks for blocking
        // mode, is turned down as long as a selection is active.
        QCOMPARE(ioctlsocket(s, FIONBIO, &argument), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAEINVAL);
        QCOMPARE(closesocket(s), 0);
        QCOMPARE(::fcntl(0, F_GETFD) != -1, strangerOpen);
    }
};

// The message windows and timers of the waits need an event loop but no widgets, so this main
// creates a QCoreApplication and runs without a display.
QTEST_GUILESS_MAIN(TstWinsock)
#include "tst_winsock.moc"
