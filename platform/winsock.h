// Windows Sockets 1.1 over the system's BSD sockets and resolver.
//
// The program talks to the network as a Windows Sockets program does: asynchronous name and service
// lookups whose results arrive as window messages, and non-blocking TCP sockets whose events arrive
// as window messages too. Everything here lives in namespace wsock, because the BSD names (socket,
// connect, send, recv...) would clash with the C library's.
//
// Threads: lookups, WSAAsyncSelect and WSACancelAsyncRequest belong to the UI thread (the thread of
// the QCoreApplication), which is where their messages are delivered. WSAGetLastError is per thread.
// Sockets that are not under WSAAsyncSelect may be used from any thread.
#pragma once

#include "wintypes.h"

#include <cstdint>

// The C library's socket headers define some of the names below as macros (AF_INET, INADDR_NONE,
// FIONBIO...). Any of them defined by an earlier include would rewrite the declarations below, so they
// are removed here. A file that needs both sets of names includes the system headers first and then
// this one; the C library's enumerators (::SOCK_STREAM...) stay usable, and PF_INET still names the
// system's address family.
#undef AF_INET
#undef AF_INET6
#undef SOCK_STREAM
#undef INADDR_NONE
#undef FIONBIO

namespace wsock {

// Error codes, as WSAGetLastError and the high word of a reply's lParam give them.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSASYSCALLFAILURE = 10107;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// Start-up.

// The version that WSAStartup agreed on, and the highest it offers.
struct WSADATA
{
    WORD wVersion;
    WORD wHighVersion;
};

// Version 1.1 is all there is: a request for 1.1 or later succeeds with wVersion 1.1 (the caller
// checks whether that is enough), one below 1.1 gives WSAVERNOTSUPPORTED. A null data gives WSAEFAULT.
// While the environment variable HOPWARDEN_WINSOCK_FAIL is set to anything but "" or "0", every
// WSAStartup fails with WSASYSNOTREADY, so that the program's start-up failure can be tested.
// Start-ups are counted; each successful one is matched by a WSACleanup.
int WSAStartup(WORD versionRequested, WSADATA *data);

// Undoes one WSAStartup. The last one cancels every outstanding lookup (no message arrives for them
// afterwards); sockets stay open. SOCKET_ERROR with WSANOTINITIALISED when there is nothing to undo.
int WSACleanup();

int WSAGetLastError();

// Addresses.

// A plain s_addr rather than the S_un union: the program only ever uses the whole address.
struct IN_ADDR
{
    std::uint32_t s_addr; // network byte order
};

struct SOCKADDR
{
    unsigned short sa_family;
    char sa_data[14];
};

struct SOCKADDR_IN
{
    short sin_family;
    unsigned short sin_port; // network byte order
    IN_ADDR sin_addr;
    char sin_zero[8];
};

static_assert(sizeof(SOCKADDR) == 16 && sizeof(SOCKADDR_IN) == 16);

inline constexpr int AF_INET = 2;
inline constexpr int AF_INET6 = 23; // the Windows Sockets number, not the system's
inline constexpr int SOCK_STREAM = 1;

// INADDR_NONE is also the address 255.255.255.255, which callers know.
inline constexpr unsigned long INADDR_NONE = 0xffffffffUL;

// The address in dotted form, in network byte order; INADDR_NONE for a text that is none. The text
// has one to four parts a[.b[.c[.d]]], the last of which fills the rest of the 32 bits (a.b: b is 24
// bits; a.b.c: c is 16 bits). Each part is decimal, octal with a leading 0, or hexadecimal with 0x or
// 0X; a part too big for its place makes the text invalid. Trailing whitespace is allowed, anything
// else after the address (or whitespace before it) is not. A null or empty text is invalid.
unsigned long inet_addr(const char *text);

// Lookups.
//
// Each request starts a lookup with the system resolver (so /etc/hosts and the name services apply)
// and returns a non-zero task handle, or 0 when it could not start:
//  - WSANOTINITIALISED before WSAStartup;
//  - WSASYSNOTREADY without a QCoreApplication, or off its thread;
//  - WSAEFAULT for a null pointer, or an area not aligned for the record (alignas(HOSTENT) it);
//  - WSAENOBUFS for an area too small for even the fixed part of the record;
//  - WSAEINVAL for a window that does not exist, a name (or protocol) that is empty or longer than
//    255 characters, or an AF_INET address length other than 4;
//  - WSAEAFNOSUPPORT for an address type other than AF_INET and AF_INET6, or an AF_INET6 address whose
//    length is not 16.
//
// When the lookup finishes, on the UI thread, the record is laid out at the start of the caller's area
// with every pointer pointing inside the area, and the window procedure is called with message:
// wParam = the task handle, lParam = the length in the low word and the error in the high word. On
// success length is the number of bytes used; with WSAENOBUFS it is the number the area would need,
// and nothing has been written. A host record with more addresses than fit keeps as many as do, the
// first ones in the resolver's order; WSAENOBUFS only when not even the first fits. On any other error
// nothing has been written either. No message arrives, and the area is not
// written, once the task was cancelled or when the window is gone by then.

inline constexpr int MAXGETHOSTSTRUCT = 1024;

struct HOSTENT
{
    char *h_name;
    char **h_aliases;
    short h_addrtype;
    short h_length;
    char **h_addr_list;
};

struct SERVENT
{
    char *s_name;
    char **s_aliases;
    short s_port; // network byte order
    char *s_proto;
};

inline constexpr WORD WSAGETASYNCERROR(LPARAM lParam)
{
    return HIWORD(std::uintptr_t(lParam));
}

// The addresses of a name (IPv4 only): h_name is the canonical name, h_aliases holds the name asked
// for when that differs from it.
HANDLE WSAAsyncGetHostByName(HWND window, UINT message, const char *name, char *buffer, int bufferLength);

// Which of a name's addresses a lookup gives: those of one family only, or those of the first family
// that the name has. A record holds addresses of one family (h_addrtype, h_length).
enum class HostFamilies
{
    IPv4Only,
    IPv4First,
    IPv6First,
    IPv6Only
};

// WSAAsyncGetHostByName with the families to give: the same record, h_addrtype AF_INET6 and h_length 16
// for IPv6 addresses. A name without addresses of the families asked for gives WSANO_DATA.
HANDLE WSAAsyncGetHostByNameFamilies(
    HWND window, UINT message, const char *name, HostFamilies families, char *buffer, int bufferLength);

// The name of an address: address is len bytes in network byte order, 4 of type AF_INET or 16 of type
// AF_INET6 (the name of an IPv6 address is looked up under ip6.arpa). h_name is the name, h_aliases is
// empty and h_addr_list holds the address. An address without a name gives WSAHOST_NOT_FOUND.
HANDLE WSAAsyncGetHostByAddr(
    HWND window, UINT message, const char *address, int len, int type, char *buffer, int bufferLength);

// A service by name and protocol ("tcp", "udp", or null for any). A service that is not known gives
// WSANO_DATA.
HANDLE WSAAsyncGetServByName(
    HWND window, UINT message, const char *name, const char *proto, char *buffer, int bufferLength);

// 0 when the task was outstanding; from then on no message arrives for it and the caller's area is
// never written. SOCKET_ERROR with WSAEINVAL for a task that is unknown or already finished.
int WSACancelAsyncRequest(HANDLE task);

// How many lookups are still waiting for a lookup thread or running on one, cancelled ones included.
// Lookup threads never delay the program's exit; this is for tests that wait until nothing can arrive
// any more.
int lookupThreadsRunning();

// Sockets.
//
// Only sockets made by socket() are sockets here; any other value gives WSAENOTSOCK. Once WSACleanup
// has undone the last start-up, open sockets still work but no new ones can be made.

using SOCKET = std::uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);
inline constexpr int SOCKET_ERROR = -1;

inline constexpr long FIONBIO = long(0x8004667EUL); // *arg non-zero: non-blocking

// A TCP socket: AF_INET, SOCK_STREAM and protocol 0. It is not inherited by programs the process
// starts.
SOCKET socket(int af, int type, int protocol);

// FIONBIO switches between blocking and non-blocking; going back to blocking while WSAAsyncSelect is
// active gives WSAEINVAL. Other commands give WSAEINVAL.
int ioctlsocket(SOCKET s, long command, unsigned long *argument);

// The address is a SOCKADDR_IN with sin_family AF_INET; a shorter length gives WSAEFAULT.
int bind(SOCKET s, const SOCKADDR *address, int addressLength);

// On a non-blocking socket: SOCKET_ERROR with WSAEWOULDBLOCK while the connection is being made; under
// WSAAsyncSelect the outcome arrives as FD_CONNECT.
int connect(SOCKET s, const SOCKADDR *address, int addressLength);

// Flags other than 0 give WSAEINVAL. Never raises SIGPIPE; sending on a connection the peer has reset
// gives an error instead.
int send(SOCKET s, const char *buffer, int length, int flags);

// Flags other than 0 give WSAEINVAL. 0 once the peer has closed the connection and everything has been
// read.
int recv(SOCKET s, char *buffer, int length, int flags);

// Closes the socket and ends its WSAAsyncSelect. Nothing is posted for it afterwards, but a message
// posted just before may still be in the window's queue when closesocket returns.
int closesocket(SOCKET s);

// Socket events.

inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;

// Makes the socket non-blocking and posts message to the window, with wParam = the socket and
// lParam = the event in the low word and the error in the high word, for the events of the mask. Each
// event is posted once and then waits for what re-enables it:
//  - FD_READ when data is waiting; again only after the next recv (and then only if data is waiting).
//  - FD_CONNECT when a connect finishes, with the connection's error; on success it is followed by
//    FD_WRITE when FD_WRITE is in the mask.
//  - FD_WRITE after a successful connect (or at once for a connected socket when this is called), and
//    again only when the socket is writable after a send that failed with WSAEWOULDBLOCK.
//  - FD_CLOSE once, after everything has been read, when the peer has closed the connection (error 0)
//    or reset it (WSAECONNRESET and the like).
// A new call replaces the previous one; events 0 ends it (the socket stays non-blocking).
int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events);

} // namespace wsock
