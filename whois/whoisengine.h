// The WhoIs client: one query at a time over a non-blocking TCP connection, driven step by step by
// messages to a hidden window of its own, so that the UI thread never waits for the network.
//
// A query resolves its server (a dotted address that has no name is asked at that address), opens and
// binds a socket, finds the "whois" service's port, connects, sends the domain and CR LF and streams
// the answer into a text control, a CR put before every LF. Progress is a status text that the WhoIs
// window polls; an answer that a failed connection cut short ends with "Connection lost - answer cut
// off" instead of "Ready". UI thread only.
#pragma once

#include "platform/wintypes.h"

#include <QString>

// The engine window's messages, one for each step.
inline constexpr UINT MSG_WHOIS_START = WM_USER + 1000; // 2024: look the server up
inline constexpr UINT MSG_WHOIS_SERVER_FOUND = WM_USER + 1001; // 2025: socket, bind, look the service up
inline constexpr UINT MSG_WHOIS_SERVICE_FOUND = WM_USER + 1002; // 2026: connect
inline constexpr UINT MSG_WHOIS_SEND = WM_USER + 1003; // 2027: send the query text
inline constexpr UINT MSG_WHOIS_RECEIVE = WM_USER + 1004; // 2028: receive a chunk of the answer

// The server asked when a query names none.
inline constexpr char DEFAULT_WHOIS_SERVER[] = "whois.iana.org";

inline constexpr int WHOIS_DOMAIN_LIMIT = 4093; // the query text holds the domain and CR LF
inline constexpr int WHOIS_QUERY_LIMIT = WHOIS_DOMAIN_LIMIT + 2;
inline constexpr int WHOIS_SERVER_LIMIT = 1023;
inline constexpr int WHOIS_STATUS_LIMIT = 1023;
inline constexpr int WHOIS_CHUNK_SIZE = 256;
// Every byte of a chunk may be an LF that gains a CR, and the text ends with a NUL.
inline constexpr int WHOIS_CONVERTED_SIZE = 2 * WHOIS_CHUNK_SIZE + 1;

// Creates the hidden window of class "Whois"; status "Ready", idle. Once; later calls return true.
bool InitWhois();

// Ends any query still running (its lookup cancelled, its socket closed), then starts a query of
// domain (cut to WHOIS_DOMAIN_LIMIT) at server, or at DEFAULT_WHOIS_SERVER when server is null; an
// empty server text is asked as it is. The answer goes to control outputControl of outputWindow. The
// first step runs before this returns and may already have ended the query with an error box. False
// only when the engine is not initialised.
bool StartWhoisQuery(const char *domain, const char *server, HWND outputWindow, int outputControl);

// Ends the query: its outstanding lookup is cancelled and its socket closed, so nothing of it runs on;
// status "Ready", idle. Harmless when no query runs.
void StopWhoisQuery();

// Stops a running query and destroys the hidden window.
void ShutdownWhois();

// While the answer is being received ("Receiving response..."), sends the one-character text to the
// server and returns true: the character is to be shown as well. Otherwise returns false: swallow it.
bool ForwardWhoisKey(const char *character);

// True when the status text differs from what it was at the previous poll.
bool PollWhoisStatus();
const char *GetWhoisStatus();
bool IsWhoisIdle();

// The chunk with a CR before every LF, CRs already there kept, NULs and all; converted has room for
// WHOIS_CONVERTED_SIZE bytes when length is at most WHOIS_CHUNK_SIZE (in general 2 * length + 1) and
// ends with a NUL after the text. Returns the length of the converted text.
int ConvertWhoisChunk(const char *chunk, int length, char *converted);

// The answer's bytes as the answer box shows them, chunk by chunk, with the same result as for the
// whole answer at once: valid UTF-8 as UTF-8, every other byte as its Latin-1 character (registries
// that answer in Latin-1 read right), never U+FFFD. A character split between chunks waits for the
// rest. Control characters other than TAB, LF and CR become their visible pictures (U+2400 + code:
// NUL is U+2400, ESC U+241B), so a NUL hides nothing behind it.
class WhoisAnswerDecoder
{
public:
    QString decode(const char *bytes, int length);
    // The end of the answer: a character still incomplete is shown byte by byte.
    QString finish();
    void reset() { m_pendingLength = 0; }

private:
    static constexpr int LONGEST_SEQUENCE = 4;
    char m_pending[LONGEST_SEQUENCE - 1] = {};
    int m_pendingLength = 0;
};

// The converted answer's line ends as the answer box's line feeds, chunk by chunk: an LF of the answer
// (CR LF once converted), a CR LF (CR CR LF) and a CR alone are one line end each. CRs at the end of a
// chunk wait for what follows them.
class WhoisLineEnds
{
public:
    QString lines(const QString &converted);
    // The end of the answer: a CR still held is a line end.
    QString finish();
    void reset() { m_heldReturns = 0; }

private:
    int m_heldReturns = 0;
};

// The hidden window, or nullptr before InitWhois and after ShutdownWhois.
HWND WhoisEngineWindow();
