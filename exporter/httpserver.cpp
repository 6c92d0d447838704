/*
 * Answers GET and HEAD requests through libmicrohttpd (MHD) on a single thread, over TLS when a
 * certificate is configured. Start opens the listening socket, hands it to MHD and starts the
 * thread, which polls MHD's epoll descriptor beside an eventfd used to wake it. MHD's callbacks
 * run inside MHD_run on that thread and lead to Answer, which checks the request and calls the
 * route's handler, so a slow handler holds up every connection. Routes and the not-found text are
 * read there without a lock and must be set before Start. Stop joins the thread before it takes
 * the daemon down.
 */
#include "httpserver.h"

#include "webconfig.h"

#include <microhttpd.h>
#include <zlib.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

const char ALLOWED_METHODS[] = "GET, HEAD";
const char TEXT_TYPE[] = "text/plain; charset=utf-8";
const char AUTH_REALM[] = "hopwarden";
// From the connection's start, or its last answer, the next request must be in whole within this long,
// however slowly it trickles in; an idle connection goes sooner (HTTP_IDLE_TIMEOUT_S).
const auto REQUEST_DEADLINE = std::chrono::seconds(HTTP_IDLE_TIMEOUT_S + HTTP_REQUEST_TIMEOUT_S);
// A connection that has sent nothing is kept by the kernel (TCP_DEFER_ACCEPT) and costs the server
// nothing until its first byte; one that stays silent this long is handed over and then times out.
const int DEFER_ACCEPT_S = 3600;
// The longest single wait in poll, so the loop looks at its stop flag at least once in this time
// even if no wake-up arrives.
const int LOOP_WAIT_MS = 1000;

// One open connection, as the event loop's deadlines see it.
struct Connection
{
    int fd = -1;
    Clock::time_point begun; // of the request being received
    bool answering = false; // its answer is queued: only the idle time-out applies now
    // Set once the socket has been shut down. Without it a late connection would be shut down
    // again on each round, and WaitMs would return 0 for it until MHD drops it.
    bool cut = false;
};

bool isUnspecified(const std::string &host)
{
    return host.empty() || host == "::";
}

} // namespace

// Splits at the last colon, so "[::1]:9450" gives the host "[::1]" and the port "9450". An empty
// host, as in ":9450", means every address. On an error host and port keep their defaults.
ListenAddress ParseListenAddress(const std::string &text)
{
    ListenAddress result;
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        result.error = "--metrics takes ADDRESS:PORT, for example 127.0.0.1:9450, [::1]:9450 or :9450";
        return result;
    }
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    // The size test keeps front() and back() off an empty host.
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos) {
        // "::1:9450" would split into "::1" and "9450", but it could also be one whole address, so
        // it is refused.
        result.error = "an IPv6 address goes in brackets: [::1]:9450";
        return result;
    }
    if (host == "*")
        host.clear();
    addrinfo hints = {};
    // No name lookup takes place, so "localhost" is refused. The address is only checked here;
    // openListener resolves it again.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = bracketed ? AF_INET6 : AF_INET;
    addrinfo *found = nullptr;
    if (!host.empty() && getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        result.error = "'" + host + "' is not an " + (bracketed ? "IPv6 address" : "IP address");
        return result;
    }
    // Still null for an empty host, which skipped the check above.
    if (found)
        freeaddrinfo(found);
    char *end = nullptr;
    // strtol stops at the first character that is no digit, so "80x" leaves *end set and is
    // refused. A number too large for long comes back as LONG_MAX and fails the range test.
    const long number = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end || number < 1 || number > 65535) {
        result.error = "the port must be a number from 1 to 65535";
        return result;
    }
    result.host = host;
    result.port = int(number);
    return result;
}

// An empty result means failure and nothing else: even an empty text compresses to a gzip header
// and trailer. The caller can therefore test for empty and send the plain text.
std::string GzipText(const std::string &text)
{
    z_stream stream = {};
    // 15 + 16: a gzip header and trailer around deflate's stream.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound gives the worst case for this stream's settings, so it comes after
    // deflateInit2. With that much room a single deflate call with Z_FINISH can complete the
    // stream.
    std::string out(deflateBound(&stream, uLong(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return status == Z_STREAM_END ? out : std::string();
}

// What the loop and MHD's callbacks work on. Both hold a plain pointer or reference to it, so it
// must stay in place until Stop has ended them.
struct HttpServer::State
{
    std::map<std::string, HttpHandler> routes;
    std::string notFoundText = "Not found\n";
    WebConfig config;
    MHD_Daemon *daemon = nullptr;
    int wakeFd = -1;
    int port = 0;
    std::thread loop;
    // Atomic because Stop sets it on the caller's thread while the loop reads it.
    std::atomic<bool> stopping { false };
    // Touched only on the loop's thread, in MHD's callbacks and between its runs.
    std::unordered_map<MHD_Connection *, Connection> connections;

    void Run();
    void CutLateRequests();
    int WaitMs() const;
    MHD_Result Answer(MHD_Connection *connection, const char *url, const char *method);
    bool Allowed(MHD_Connection *connection) const;
};

namespace {

// Returns MHD_NO when no response could be made or queued, and MHD then ends the connection.
MHD_Result queue(MHD_Connection *connection, const HttpResponse &answer, const char *allow = nullptr,
    bool close = false, bool authenticate = false)
{
    // The body is copied because answer is often a temporary that is gone before MHD has sent it.
    MHD_Response *response = MHD_create_response_from_buffer(
        answer.body.size(), const_cast<char *>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    if (!answer.contentType.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
    if (!answer.contentEncoding.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, answer.contentEncoding.c_str());
    if (allow)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    if (close)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    // The basic-auth call sets status 401 and the WWW-Authenticate header itself, so answer.status
    // is not used on that path.
    const MHD_Result queued = authenticate ? MHD_queue_basic_auth_fail_response(connection, AUTH_REALM, response)
                                           : MHD_queue_response(connection, unsigned(answer.status), response);
    // Gives up only this function's reference; MHD holds its own while the response is queued. It
    // is needed on failure too, or the response would leak.
    MHD_destroy_response(response);
    return queued;
}

const char *header(MHD_Connection *connection, const char *name)
{
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// emplace keeps the first of a repeated argument: "?a=1&a=2" gives a = 1. An argument without a
// value arrives as null and is stored as an empty text. MHD_YES asks for the next one.
MHD_Result addArgument(void *cls, MHD_ValueKind, const char *key, const char *value)
{
    static_cast<std::map<std::string, std::string> *>(cls)->emplace(key ? key : "", value ? value : "");
    return MHD_YES;
}

bool acceptsGzip(MHD_Connection *connection)
{
    const char *encodings = header(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    return encodings && std::strstr(encodings, "gzip");
}

// "Content-Length: 0" counts as no body, so such a request keeps its connection; any
// Transfer-Encoding counts as one.
bool hasBody(MHD_Connection *connection)
{
    const char *length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING) || (length && std::strcmp(length, "0") != 0);
}

// MHD calls once when the headers are in, then with each piece of a body, then once more. A request
// without a body is answered on the last call, which keeps the connection for the next; one with a body
// at once, and the connection ends after the answer, so no byte of that body is read or taken for a
// request.
MHD_Result onRequest(void *cls, MHD_Connection *connection, const char *url, const char *method, const char *,
    const char *, size_t *uploadSize, void **context)
{
    // Only the addresses of these two matter, as marks for how far a request has come. They hold
    // no data of a request, so all connections can share them.
    static int headersSeen, answered;
    // A call after the answer marks its bytes as used and does nothing more, so a request is not
    // answered twice.
    if (*context == &answered) {
        *uploadSize = 0;
        return MHD_YES;
    }
    // A plain GET returns here on its first call and is answered on the second. With a body the
    // first call falls through to the answer.
    if (!*context) {
        *context = &headersSeen;
        if (!hasBody(connection))
            return MHD_YES;
    }
    *context = &answered;
    return static_cast<HttpServer::State *>(cls)->Answer(connection, url ? url : "", method ? method : "");
}

// The entry must go when the connection closes, since MHD may give a later connection the same
// pointer.
void onConnection(void *cls, MHD_Connection *connection, void **, MHD_ConnectionNotificationCode code)
{
    auto &connections = static_cast<HttpServer::State *>(cls)->connections;
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        connections.erase(connection);
        return;
    }
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    connections[connection] = Connection { info ? info->connect_fd : -1, Clock::now(), false, false };
}

// The deadline starts afresh once a request is over, so a kept connection gets the full time for
// its next one. find is used so that no entry is made for a connection that has none.
void onCompleted(void *cls, MHD_Connection *connection, void **, MHD_RequestTerminationCode)
{
    auto &connections = static_cast<HttpServer::State *>(cls)->connections;
    if (const auto found = connections.find(connection); found != connections.end()) {
        found->second.begun = Clock::now();
        found->second.answering = false;
    }
}

// The listening socket for address: SO_REUSEADDR so that the next start has the port at once, and for
// every address an IPv6 socket that takes IPv4 too, or IPv4 alone where the system has no IPv6.
int openListener(const ListenAddress &address, int &family, std::string &error)
{
    const std::string port = std::to_string(address.port);
    addrinfo hints = {};
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    const bool everywhere = isUnspecified(address.host);
    // "::" with IPV6_V6ONLY off takes IPv4 peers as well; for one given IPv6 address the option is
    // on.
    const char *host = everywhere ? "::" : address.host.c_str();
    for (int attempt = 0; attempt < 2; ++attempt) {
        addrinfo *found = nullptr;
        if (const int status = getaddrinfo(host, port.c_str(), &hints, &found); status != 0) {
            error = gai_strerror(status);
            return -1;
        }
        const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        const int v6only = everywhere ? 0 : 1;
        // The chain stops at the first step that fails, so errno tells of that step.
        bool good = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0
            && (found->ai_family != AF_INET6 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0)
            && bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, HTTP_LISTEN_BACKLOG) == 0;
        // Saved at once, because freeaddrinfo and close may change errno.
        const int reason = errno;
        family = found->ai_family;
        freeaddrinfo(found);
        if (good) {
            // The result is not checked: without this option the server works the same and only
            // holds silent connections itself.
            setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &DEFER_ACCEPT_S, sizeof DEFER_ACCEPT_S);
            return fd;
        }
        if (fd >= 0)
            close(fd);
        // EAFNOSUPPORT: a kernel without IPv6; EADDRNOTAVAIL: IPv6 switched off. Every IPv4 address then.
        if (everywhere && attempt == 0 && (reason == EAFNOSUPPORT || reason == EADDRNOTAVAIL)) {
            // Only the first attempt gets here, so a failure of the IPv4 socket is reported and
            // not tried again.
            host = "0.0.0.0";
            continue;
        }
        error = std::strerror(reason);
        return -1;
    }
    return -1;
}

} // namespace

// With no users configured everyone is let in. Otherwise both a name and a password must be
// present and pass CheckUser, which has to run before the two strings are freed.
bool HttpServer::State::Allowed(MHD_Connection *connection) const
{
    if (config.users.empty())
        return true;
    char *password = nullptr;
    char *user = MHD_basic_auth_get_username_password(connection, &password);
    const bool allowed = user && password && CheckUser(config, user, password);
    if (password) {
        std::memset(password, 0, std::strlen(password));
        MHD_free(password);
    }
    if (user)
        MHD_free(user);
    return allowed;
}

// The order of checks matters: framing first, then the user, then the path and the method. A
// caller without a valid password gets 401 for every path and cannot learn which ones exist.
MHD_Result HttpServer::State::Answer(MHD_Connection *connection, const char *url, const char *method)
{
    // From here the request is in, so its deadline no longer applies, however long the answer
    // takes to send.
    if (const auto found = connections.find(connection); found != connections.end())
        found->second.answering = true;
    const bool hasLength = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    const bool hasEncoding = header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    // Both framings at once is how requests are smuggled past a proxy: one answer, then the end.
    if (hasLength && hasEncoding)
        return queue(connection, { 400, TEXT_TYPE, "Bad request: both Content-Length and Transfer-Encoding\n", {} },
            nullptr, true);
    // The body is left unread, so the connection has to end; its bytes would otherwise be taken
    // for the next request.
    const bool close = hasBody(connection);
    if (!Allowed(connection))
        return queue(connection, { 401, TEXT_TYPE, "Unauthorized\n", {} }, nullptr, close, true);
    // The match is exact, so "/metrics/" does not find a route "/metrics". MHD has already split
    // off the query.
    const auto route = routes.find(url);
    if (route == routes.end())
        return queue(connection, { 404, TEXT_TYPE, notFoundText, {} }, nullptr, close);
    const std::string verb = method;
    if (verb != "GET" && verb != "HEAD")
        return queue(connection, { 405, TEXT_TYPE, "Method not allowed\n", {} }, ALLOWED_METHODS, close);
    HttpRequest request;
    request.path = url;
    request.head = verb == "HEAD";
    request.acceptsGzip = acceptsGzip(connection);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, addArgument, &request.query);
    return queue(connection, route->second(request), nullptr, close);
}

// MHD's own time-out starts again with every byte received, so a slow sender could stay for ever
// without this fixed limit. It runs between MHD's runs, when no callback can change the map under
// the loop.
void HttpServer::State::CutLateRequests()
{
    const Clock::time_point now = Clock::now();
    for (auto &[handle, connection] : connections) {
        if (connection.answering || connection.cut || now - connection.begun < REQUEST_DEADLINE)
            continue;
        // The socket stays MHD's: shut down, never closed here, it ends as any connection the peer
        // ended, and its descriptor cannot be reused under MHD meanwhile.
        if (connection.fd >= 0)
            shutdown(connection.fd, SHUT_RDWR);
        connection.cut = true;
    }
}

// The shortest of the loop's longest wait, MHD's own timeout and the time left to each deadline.
// If MHD asks for 5000 ms the wait stays 1000; a connection with 300.2 ms left brings it down to
// 301.
int HttpServer::State::WaitMs() const
{
    int wait = LOOP_WAIT_MS;
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    // The minimum is taken in the wide type, so a huge timeout cannot wrap when turned into an
    // int.
    if (MHD_get_timeout(daemon, &timeout) == MHD_YES)
        wait = int(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, static_cast<MHD_UNSIGNED_LONG_LONG>(wait)));
    const Clock::time_point now = Clock::now();
    for (const auto &[handle, connection] : connections) {
        if (connection.answering || connection.cut)
            continue;
        // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until
        // the deadline. One already past is negative and becomes 0 below.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(connection.begun + REQUEST_DEADLINE - now);
        wait = std::clamp(int(left.count()), 0, wait);
    }
    return wait;
}

// The event loop: MHD's epoll set and the wake-up, MHD's work, the deadlines; nothing here blocks
// beyond the poll.
void HttpServer::State::Run()
{
    // An epoll descriptor can itself be polled and is readable when one of its sockets has an
    // event. poll ignores an entry of -1.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    pollfd fds[2] = { { info ? info->epoll_fd : -1, POLLIN, 0 }, { wakeFd, POLLIN, 0 } };
    while (!stopping.load()) {
        // A signal counts as an ordinary wake-up; any other failure of poll ends the loop.
        if (poll(fds, 2, WaitMs()) < 0 && errno != EINTR)
            break;
        // Run after a mere timeout too, since MHD drops its idle connections here.
        MHD_run(daemon);
        CutLateRequests();
    }
}

HttpServer::HttpServer()
    : m_state(std::make_unique<State>())
{ }

// Stop joins the thread; destroying a std::thread that is still joinable would end the program.
HttpServer::~HttpServer()
{
    Stop();
}

void HttpServer::Route(const std::string &path, HttpHandler handler)
{
    m_state->routes[path] = std::move(handler);
}

void HttpServer::SetNotFoundText(const std::string &text)
{
    m_state->notFoundText = text;
}

// Returns false with error set when anything fails, leaving daemon null, so Stop does nothing and
// Start can be tried again. A null config keeps the one already held, at first the default.
bool HttpServer::Start(const ListenAddress &address, const WebConfig *config, std::string &error)
{
    State &state = *m_state;
    if (config)
        state.config = *config;
    const bool tls = !state.config.certificate.empty();
    if (tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
        error = "this libmicrohttpd has no TLS";
        return false;
    }
    int family = AF_INET;
    const int listener = openListener(address, family, error);
    if (listener < 0)
        return false;
    sockaddr_storage bound = {};
    socklen_t length = sizeof bound;
    // Asks for the port really bound, which differs from the given one when that is 0 and the
    // system picks.
    getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &length);
    state.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    state.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // No flag for a thread of MHD's own: Run drives the daemon. The IPv6 flag has to match the
    // family of the socket handed over.
    unsigned flags = MHD_USE_EPOLL | (family == AF_INET6 ? MHD_USE_IPv6 : 0) | (tls ? MHD_USE_TLS : 0);
    // Without TLS the certificate's item becomes MHD_OPTION_END, so the array ends there. The
    // certificate and key pointers lead into state.config, the server's own copy, not the
    // caller's.
    MHD_OptionItem options[] = {
        { MHD_OPTION_LISTEN_SOCKET, listener, nullptr },
        { MHD_OPTION_CONNECTION_TIMEOUT, HTTP_IDLE_TIMEOUT_S, nullptr },
        { MHD_OPTION_CONNECTION_LIMIT, HTTP_MAX_CONNECTIONS, nullptr },
        { MHD_OPTION_PER_IP_CONNECTION_LIMIT, HTTP_MAX_CONNECTIONS_PER_ADDRESS, nullptr },
        { MHD_OPTION_CONNECTION_MEMORY_LIMIT, HTTP_HEADER_LIMIT, nullptr },
        { MHD_OPTION_NOTIFY_CONNECTION, intptr_t(onConnection), &state },
        { MHD_OPTION_NOTIFY_COMPLETED, intptr_t(onCompleted), &state },
        { tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, const_cast<char *>(state.config.certificate.c_str()) },
        { tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0, const_cast<char *>(state.config.key.c_str()) },
        { MHD_OPTION_END, 0, nullptr },
    };
    state.daemon = state.wakeFd < 0
        ? nullptr
        : MHD_start_daemon(flags, 0, nullptr, nullptr, onRequest, &state, MHD_OPTION_ARRAY, options, MHD_OPTION_END);
    if (!state.daemon) {
        close(listener);
        if (state.wakeFd >= 0)
            close(state.wakeFd);
        state.wakeFd = -1;
        error = tls ? "the TLS certificate or key cannot be used" : "the HTTP server cannot start";
        return false;
    }
    // Reset before the thread starts, or a server started again after Stop would leave its loop at
    // once.
    state.stopping = false;
    state.loop = std::thread([&state] { state.Run(); });
    return true;
}

// Does nothing when the server is not running, so it may be called twice. It must not be called
// from a handler, which runs on the very thread that is joined here.
void HttpServer::Stop()
{
    State &state = *m_state;
    if (!state.daemon)
        return;
    // Set before the wake-up, so that the loop sees it as soon as poll returns. The eventfd is
    // never read, so it stays readable and the write cannot be missed.
    state.stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(state.wakeFd, &one, sizeof one);
    // MHD_run must have ended before the daemon is stopped, and from here on this thread alone
    // touches connections.
    state.loop.join();
    // Closes every connection and the listening socket.
    MHD_stop_daemon(state.daemon);
    state.daemon = nullptr;
    state.connections.clear();
    close(state.wakeFd);
    state.wakeFd = -1;
}

// 0 until a listener has been opened; after Stop it still gives the last port.
int HttpServer::Port() const
{
    return m_state->port;
}
