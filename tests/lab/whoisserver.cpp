/*
 * Moves a test's thread into a network namespace and back, and runs a scripted TCP server there on
 * a thread of its own. The server's constructor binds and listens before it starts run(), which
 * accepts one connection at a time and hands it to serve(); that reads the query through
 * readSome() and plays the script. The byte record, the connection count and the peer-closed flag
 * are shared with the test under m_mutex. Stop and close requests are atomics that the loops look
 * at between short polls.
 */
#include "whoisserver.h"

#include <QFile>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace whoislab {

namespace {

constexpr int WHOIS_PORT = 43;
constexpr int POLL_STEP_MS = 20;

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into an error return instead of a SIGPIPE that would end the test program.
bool sendAll(int connection, const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t sent = ::send(connection, data, size_t(size), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += sent;
        size -= sent;
    }
    return true;
}

} // namespace

NamespaceEntry::NamespaceEntry(const QString &ns)
{
    m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(QFile::encodeName("/run/netns/" + ns).constData(), O_RDONLY | O_CLOEXEC);
    // The namespace is entered only once a descriptor for the way back is held, so the destructor
    // can return whenever m_entered is true.
    m_entered = m_home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0)
        ::close(target);
    if (!m_entered)
        QTest::qFail(qPrintable("cannot enter the namespace " + ns), __FILE__, __LINE__);
}

NamespaceEntry::~NamespaceEntry()
{
    if (m_entered && ::setns(m_home, CLONE_NEWNET) != 0)
        qFatal("cannot leave the lab namespace: the rest of the test would run inside it");
    if (m_home >= 0)
        ::close(m_home);
}

WhoisServer::WhoisServer(const netlab::Lab &lab, const QString &ns, const Script &script)
    : m_script(script)
{
    const int listener = lab.openSocket(ns, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        QTest::qFail("cannot open the WhoIs server's socket", __FILE__, __LINE__);
        return;
    }
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(WHOIS_PORT);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
        QTest::qFail(qPrintable(QStringLiteral("cannot listen on port 43 in %1: %2").arg(ns, strerror(errno))),
            __FILE__, __LINE__);
        ::close(listener);
        return;
    }
    // Set before the thread starts, because run() reads it without a lock.
    m_listener = listener;
    m_thread = std::thread([this] { run(); });
}

WhoisServer::~WhoisServer()
{
    // The thread must have ended before the listener is closed, since run() still polls that
    // descriptor.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

int WhoisServer::connections() const
{
    std::lock_guard lock(m_mutex);
    return m_connections;
}

QByteArray WhoisServer::received() const
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

bool WhoisServer::peerClosed() const
{
    std::lock_guard lock(m_mutex);
    return m_peerClosed;
}

void WhoisServer::closeConnection()
{
    m_closeRequested = true;
}

void WhoisServer::run()
{
    while (!m_stop) {
        pollfd ready { m_listener, POLLIN, 0 };
        if (::poll(&ready, 1, POLL_STEP_MS) <= 0)
            continue;
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        {
            // Count and record change under one lock, so a test that sees the new count no longer
            // reads the previous connection's bytes.
            std::lock_guard lock(m_mutex);
            ++m_connections;
            m_received.clear();
            m_peerClosed = false;
        }
        m_closeRequested = false;
        serve(connection);
        ::close(connection);
    }
}

void WhoisServer::serve(int connection)
{
    // Closing for good at once would reset the connection as soon as the query arrives unread; ending
    // only the sending side is a close without an answer that leaves the client's query intact.
    if (m_script.mode == Mode::CloseAtOnce)
        ::shutdown(connection, SHUT_WR);
    if (m_script.mode == Mode::CloseAtOnce || !readQueryLine(connection) || m_script.mode == Mode::Silent) {
        QByteArray ignored;
        while (!stopping() && readSome(connection, POLL_STEP_MS, &ignored)) { }
        return;
    }
    const QByteArray &answer = m_script.answer;
    // An answer of 10 bytes with pieceSize 4 goes out as 4, 4 and 2; pieceSize 0 makes the whole
    // answer one piece.
    const qsizetype piece = m_script.pieceSize > 0 ? m_script.pieceSize : qMax<qsizetype>(answer.size(), 1);
    for (qsizetype at = 0; at < answer.size() && !stopping(); at += piece) {
        if (!sendAll(connection, answer.constData() + at, qMin(piece, answer.size() - at)))
            return;
        if (m_script.pauseMs > 0)
            ::usleep(useconds_t(m_script.pauseMs) * 1000);
    }
    if (m_script.mode == Mode::ResetMidAnswer) {
        // Closed with a zero linger time, the connection ends in a reset instead of the answer's end.
        const linger abort { 1, 0 };
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
    }
    if (m_script.mode != Mode::Echo)
        return;
    QByteArray chunk;
    // A chunk is empty when the poll ran out without data; the loop then just looks at stopping()
    // again.
    while (!stopping() && readSome(connection, POLL_STEP_MS, &chunk))
        if (!chunk.isEmpty() && !sendAll(connection, chunk.constData(), chunk.size()))
            return;
}

bool WhoisServer::readQueryLine(int connection)
{
    QByteArray chunk;
    while (!stopping()) {
        if (!readSome(connection, POLL_STEP_MS, &chunk))
            return false;
        std::lock_guard lock(m_mutex);
        // Looks in the whole record, not the last chunk, because the line end may arrive split
        // over two reads.
        if (m_received.contains("\r\n"))
            return true;
    }
    return false;
}

bool WhoisServer::readSome(int connection, int waitMs, QByteArray *chunk)
{
    chunk->clear();
    pollfd ready { connection, POLLIN, 0 };
    // A timeout counts as success with an empty chunk, so callers can check stopping() and try
    // again.
    if (::poll(&ready, 1, waitMs) <= 0)
        return true;
    char buffer[4096];
    const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
    std::lock_guard lock(m_mutex);
    if (count <= 0) {
        // A failed recv() lands here too, so a connection reset by the client also counts as
        // closed.
        m_peerClosed = true;
        return false;
    }
    chunk->append(buffer, count);
    m_received.append(buffer, count);
    return true;
}

} // namespace whoislab
