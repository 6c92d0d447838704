// A WhoIs server of the test's own, on TCP port 43 of 127.0.0.1 inside a lab namespace, answering as the
// test scripts it; and a way for the test's UI thread into that namespace, so that the program's own
// sockets and lookups run there too. Port 43 and namespaces need root: see netlab::available().
#pragma once

#include "netlab.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <mutex>
#include <thread>

namespace whoislab {

// While it lives, the calling thread is in the namespace (setns), and so is every thread it starts
// meanwhile; afterwards it is back where it was. Make it on the UI thread, after the Lab and the server.
class NamespaceEntry
{
public:
    explicit NamespaceEntry(const QString &ns);
    ~NamespaceEntry();
    NamespaceEntry(const NamespaceEntry &) = delete;
    NamespaceEntry &operator=(const NamespaceEntry &) = delete;

    bool entered() const { return m_entered; }

private:
    int m_home = -1;
    bool m_entered = false;
};

class WhoisServer
{
public:
    enum class Mode
    {
        Answer, // reads the query line, sends the answer, closes
        Echo, // reads the query line, sends the answer, then sends back every byte it receives
        Silent, // reads the query line and never answers
        CloseAtOnce, // ends its side of each connection as soon as it is accepted, without a word
        ResetMidAnswer, // reads the query line, sends the answer, then resets the connection (RST)
    };

    struct Script
    {
        Mode mode = Mode::Answer;
        QByteArray answer;
        int pieceSize = 0; // the answer in pieces of this many bytes (0: in one send)
        int pauseMs = 0; // between pieces
    };

    // Listens on port 43 of every address of ns (127.0.0.1, and the rest of 127/8 that has no name),
    // serving script; connections are taken one at a time.
    WhoisServer(const netlab::Lab &lab, const QString &ns, const Script &script);
    ~WhoisServer();
    WhoisServer(const WhoisServer &) = delete;
    WhoisServer &operator=(const WhoisServer &) = delete;

    bool listening() const { return m_listener >= 0; }

    int connections() const;
    // All bytes of the latest connection, query line included.
    QByteArray received() const;
    // The client closed the latest connection.
    bool peerClosed() const;
    // Ends the latest connection from the server's side (Echo and Silent).
    void closeConnection();

private:
    void run();
    void serve(int connection);
    bool readQueryLine(int connection);
    // Reads what waits, up to waitMs; false once the client has closed.
    bool readSome(int connection, int waitMs, QByteArray *chunk);
    bool stopping() const { return m_stop.load() || m_closeRequested.load(); }

    Script m_script;
    int m_listener = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_closeRequested { false };
    mutable std::mutex m_mutex;
    int m_connections = 0;
    QByteArray m_received;
    bool m_peerClosed = false;
};

} // namespace whoislab
