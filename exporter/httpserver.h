// The exporter's HTTP server: libmicrohttpd driven from one event loop on a thread of its own, so a slow
// or hostile client never holds anything but its own connection. Paths are routed to handlers that
// know nothing of HTTP; the server answers everything else (404, 405, 400, 401) itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

struct WebConfig;

// Where to listen, from ADDRESS:PORT: 127.0.0.1:9450, [::1]:9450, or :9450 (also [::]:9450) for every
// address of both families; 0.0.0.0:9450 is every IPv4 address alone.
struct ListenAddress
{
    std::string host; // a literal address without brackets; empty for every address of both families
    int port = 0;
    std::string error; // what is wrong with the text; empty when it is good
};
ListenAddress ParseListenAddress(const std::string &text);

struct HttpRequest
{
    std::string path;
    bool head = false; // HEAD: the answer's body is not sent
    bool acceptsGzip = false; // the client takes a gzip-encoded body
    std::map<std::string, std::string> query; // the query's arguments, decoded
};

struct HttpResponse
{
    int status = 200;
    std::string contentType;
    std::string body;
    std::string contentEncoding; // "gzip" when the body is (GzipText)
};

// The text in gzip's format; empty when zlib fails.
std::string GzipText(const std::string &text);

// Called on the server's thread, one request at a time.
using HttpHandler = std::function<HttpResponse(const HttpRequest &)>;

// The server's limits. The event loop serves every connection, so these bound what one client, or many,
// can keep: descriptors and memory, never the server's attention.
inline constexpr int HTTP_MAX_CONNECTIONS = 512;
inline constexpr int HTTP_MAX_CONNECTIONS_PER_ADDRESS = 128;
inline constexpr int HTTP_REQUEST_TIMEOUT_S = 5; // a request must arrive whole this long after it begins
inline constexpr int HTTP_IDLE_TIMEOUT_S = 5; // an open connection that sends nothing this long is closed
inline constexpr int HTTP_HEADER_LIMIT = 16384; // the request line and headers; beyond, 431 and the end
inline constexpr int HTTP_LISTEN_BACKLOG = 4096;

class HttpServer
{
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Answers GET and HEAD of exactly this path; before Start.
    void Route(const std::string &path, HttpHandler handler);
    // The body of the 404 for every other path.
    void SetNotFoundText(const std::string &text);

    // Listens and serves until Stop or the destructor; false with the reason in error when it cannot.
    // A web configuration (or none) gives TLS and the users allowed in.
    bool Start(const ListenAddress &address, const WebConfig *config, std::string &error);
    // Closes every connection and the listening socket at once.
    void Stop();

    // The port listened on (the one asked for, or the system's choice for 0).
    int Port() const;

    // The loop's state, for libmicrohttpd's callbacks.
    struct State;

private:
    std::unique_ptr<State> m_state;
};
