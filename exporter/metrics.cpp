#include "metrics.h"

#include "fleet.h"
#include "metricstrace.h"
#include "processmetrics.h"

#include "echo/echoservice.h"
#include "hopwarden_version.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "platform/winsock.h"
#include "settings/options.h"
#include "settings/settingsfile.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

const char METRICS_PATH[] = "/metrics";
const char ALLOWED_METHODS[] = "GET, HEAD";
// How long the targets file must stay unchanged before it is read again.
const int TARGETS_FILE_SETTLE_MS = 300;

// The HTTP server's limits. CivetWeb gives every connection a worker thread from first byte to last;
// what makes this pool hard to starve is below.
const char SERVER_THREADS[] = "8";
const char REQUEST_TIMEOUT_MS[] = "5000"; // the whole request, from its first byte: slow senders go
const char KEEP_ALIVE_TIMEOUT_MS[] = "5000";
const char MAX_REQUEST_SIZE[] = "16384"; // the request line and headers; beyond, 400 and the end
const char LISTEN_BACKLOG[] = "4096";
// A connection that has sent nothing is kept by the kernel (TCP_DEFER_ACCEPT) and takes no worker until
// its request comes; one that stays silent this long is handed over and then times out as any other.
const int DEFER_ACCEPT_S = 3600;

struct ListenAddress
{
    std::string civetPort; // CivetWeb's listening_ports
    std::string error;
};

ListenAddress ParseListenAddress(const std::string &text)
{
    ListenAddress result;
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        result.error = "--metrics takes ADDRESS:PORT, for example 127.0.0.1:9450";
        return result;
    }
    const std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // The system's CivetWeb (Debian's libcivetweb1) is built without IPv6.
        result.error = "the HTTP server listens on IPv4 addresses only: 127.0.0.1:9450, or :9450 for all";
        return result;
    }
    if (host.find(':') != std::string::npos) {
        result.error = "an IPv6 address goes in brackets: [::1]:9450";
        return result;
    }
    in_addr address = {};
    if (!host.empty() && host != "*" && inet_pton(AF_INET, host.c_str(), &address) != 1)
        result.error = "'" + host + "' is not an IP address";
    char *end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    if (result.error.empty() && (port.empty() || *end || number < 1 || number > 65535))
        result.error = "the port must be a number from 1 to 65535";
    const std::string portText = std::to_string(number);
    result.civetPort = host.empty() || host == "*" ? portText : host + ":" + portText;
    return result;
}

// SIGINT and SIGTERM end the loop, SIGHUP rereads the settings, through a pipe, so that the traces
// stop in order and the settings change on the UI thread.
int signalPipe[2] = { -1, -1 };

void OnSignal(int signal)
{
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
}

bool CatchSignals()
{
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0
        && sigaction(SIGHUP, &action, nullptr) == 0;
}

// The families of every target, the exporter's build and its process, gathered on a server thread.
class MetricsCollector : public prometheus::Collectable
{
public:
    explicit MetricsCollector(const MetricsFleet &fleet)
        : m_fleet(fleet)
    { }

    std::vector<prometheus::MetricFamily> Collect() const override
    {
        std::vector<prometheus::MetricFamily> families = MetricFamilies(m_fleet.Snapshot());
        families.push_back(BuildInfoFamily(HOPWARDEN_VERSION));
        for (prometheus::MetricFamily &family : ProcessFamilies(ReadProcessFigures()))
            families.push_back(std::move(family));
        return families;
    }

private:
    // Lives until the server has stopped; it locks its list, each trace its own series.
    const MetricsFleet &m_fleet;
};

// The one collector of the process, for the server's request callback.
const MetricsCollector *activeCollector = nullptr;

void Respond(
    mg_connection *connection, int status, const char *type, const std::string &body, const char *allow = nullptr)
{
    const bool head = std::strcmp(mg_get_request_info(connection)->request_method, "HEAD") == 0;
    mg_response_header_start(connection, status);
    mg_response_header_add(connection, "Content-Type", type, -1);
    mg_response_header_add(connection, "Content-Length", std::to_string(body.size()).c_str(), -1);
    if (allow)
        mg_response_header_add(connection, "Allow", allow, -1);
    mg_response_header_send(connection);
    if (!head)
        mg_write(connection, body.data(), body.size());
}

const char LANDING_PAGE[] = "<!DOCTYPE html>\n<html><head><title>Hopwarden exporter</title></head>\n"
                            "<body><h1>Hopwarden exporter</h1>\n"
                            "<p>Route and per-hop figures for Prometheus: <a href=\"/metrics\">/metrics</a></p>\n"
                            "</body></html>\n";

// Before prometheus-cpp's handler: GET /metrics goes on to it (0); HEAD /metrics, the landing page,
// other methods (405 with Allow) and other paths (404) are answered here (1).
int BeginRequest(mg_connection *connection)
{
    const mg_request_info *request = mg_get_request_info(connection);
    const std::string method = request->request_method ? request->request_method : "";
    const std::string path = request->local_uri ? request->local_uri : "";
    const bool readOnly = method == "GET" || method == "HEAD";
    if (path != METRICS_PATH && path != "/") {
        Respond(connection, 404, "text/plain; charset=utf-8", "Not found: see /metrics\n");
        return 1;
    }
    if (!readOnly) {
        Respond(connection, 405, "text/plain; charset=utf-8", "Method not allowed\n", ALLOWED_METHODS);
        return 1;
    }
    if (path == "/") {
        Respond(connection, 200, "text/html; charset=utf-8", LANDING_PAGE);
        return 1;
    }
    if (method == "HEAD") {
        // The headers of the GET, without its body.
        Respond(connection, 200, METRICS_CONTENT_TYPE,
            activeCollector ? FormatFamilies(activeCollector->Collect()) : std::string());
        return 1;
    }
    return 0;
}

// Lets the kernel keep connections that have sent nothing away from the server's workers.
void DeferSilentConnections(const std::vector<int> &ports)
{
    DIR *folder = opendir("/proc/self/fd");
    if (!folder)
        return;
    while (const dirent *entry = readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        int listening = 0;
        socklen_t length = sizeof listening;
        sockaddr_in address = {};
        socklen_t addressLength = sizeof address;
        if (fd <= 2 || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening
            || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &addressLength) != 0
            || address.sin_family != AF_INET)
            continue;
        for (const int port : ports)
            if (ntohs(address.sin_port) == port)
                setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &DEFER_ACCEPT_S, sizeof DEFER_ACCEPT_S);
    }
    closedir(folder);
}

std::unique_ptr<prometheus::Exposer> Listen(const std::string &port, std::string &error)
{
    static CivetCallbacks callbacks;
    callbacks.begin_request = BeginRequest;
    // Errors go to no log: a scrape that goes wrong is the scraper's to report.
    callbacks.log_message = [](const mg_connection *, const char *) { return 1; };
    const std::vector<std::string> options = { "listening_ports", port, "num_threads", SERVER_THREADS,
        "request_timeout_ms", REQUEST_TIMEOUT_MS, "enable_keep_alive", "yes", "keep_alive_timeout_ms",
        KEEP_ALIVE_TIMEOUT_MS, "max_request_size", MAX_REQUEST_SIZE, "listen_backlog", LISTEN_BACKLOG };
    try {
        auto exposer = std::make_unique<prometheus::Exposer>(options, &callbacks);
        DeferSilentConnections(exposer->GetListeningPorts());
        return exposer;
    } catch (const std::exception &) {
        error = std::strerror(EADDRINUSE);
        // CivetWeb says only that it could not start; a bind of our own tells why.
        const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        const size_t colon = port.rfind(':');
        address.sin_port = htons(uint16_t(std::atoi(port.c_str() + (colon == std::string::npos ? 0 : colon + 1))));
        if (colon != std::string::npos)
            inet_pton(AF_INET, port.substr(0, colon).c_str(), &address.sin_addr);
        if (probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            error = std::strerror(errno);
        if (probe >= 0)
            close(probe);
        return nullptr;
    }
}

// The targets of the command line, then the file's; a target of both is traced once, as the command
// line has it.
std::vector<TargetEntry> AllTargets(const MetricsOptions &options, const TargetsFile &file)
{
    std::vector<TargetEntry> entries;
    for (const std::string &target : options.targets) {
        TargetEntry entry;
        entry.target = target;
        entries.push_back(entry);
    }
    for (const TargetEntry &entry : file.entries) {
        if (std::find(options.targets.begin(), options.targets.end(), entry.target) != options.targets.end())
            LogLine("",
                options.targetsFile + ": line " + std::to_string(entry.line) + ": " + entry.target
                    + " is on the command line already");
        else
            entries.push_back(entry);
    }
    return entries;
}

// The targets file as it is now; its skipped entries are logged.
TargetsFile ReadTargets(const std::string &path)
{
    if (path.empty())
        return {};
    TargetsFile file = ReadTargetsFile(path);
    for (const std::string &skipped : file.skipped)
        LogLine("", path + ": " + skipped + "; skipped");
    return file;
}

// Applies the targets file again; a file that cannot be read leaves the targets as they are.
void ReloadTargets(const MetricsOptions &options, MetricsFleet &fleet)
{
    const TargetsFile file = ReadTargets(options.targetsFile);
    if (!file.error.empty()) {
        LogLine("", options.targetsFile + ": " + file.error + "; the targets stay as they were");
        return;
    }
    fleet.Apply(AllTargets(options, file), fleet.Traced() + TargetsThatFit());
}

} // namespace

std::string CheckListenAddress(const std::string &text)
{
    return ParseListenAddress(text).error;
}

int RunMetrics(const MetricsOptions &options)
{
    const ListenAddress listen = ParseListenAddress(options.listenAddress);
    if (!listen.error.empty()) {
        std::fprintf(stderr, "hopwarden: %s\n", listen.error.c_str());
        return 2;
    }
    if (!CatchSignals()) {
        std::perror("hopwarden: signals");
        return 1;
    }
    RaiseOpenFileLimit();
    const TargetsFile targetsFile = ReadTargets(options.targetsFile);
    if (!targetsFile.error.empty()) {
        std::fprintf(stderr, "hopwarden: %s: %s\n", options.targetsFile.c_str(), targetsFile.error.c_str());
        return 2;
    }
    const std::string settingsFile = options.configFile.empty() ? SETTINGS_FILE : options.configFile;
    if (!options.configFile.empty() && access(settingsFile.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "hopwarden: cannot read %s: %s\n", settingsFile.c_str(), std::strerror(errno));
        return 2;
    }
    // Boxes from outside the traces (the echo service's) go to standard error as well.
    SetMessageBoxPresenter([](HWND, const char *text, const char *caption, UINT type) {
        LogLine("", std::string(caption ? caption : "") + ": " + (text ? text : ""));
        return (type & MB_TYPEMASK) == MB_YESNO ? IDYES : IDOK;
    });
    wsock::WSADATA data;
    if (wsock::WSAStartup(0x101, &data) != 0) {
        std::fprintf(stderr, "hopwarden: could not start the socket layer\n");
        return 1;
    }
    LoadTraceSettings(settingsFile.c_str());
    int status = 1;
    if (StartEchoService()) {
        const MetricsPacing pacing = PacingOf(options.intervalSeconds, options.rediscoverSeconds);
        MetricsFleet fleet(AppSettings(), pacing, TraceFamilyChoice(options.family), options.bucketBounds);

        auto collector = std::make_shared<MetricsCollector>(fleet);
        activeCollector = collector.get();
        std::string error;
        std::unique_ptr<prometheus::Exposer> server = Listen(listen.civetPort, error);
        if (!server) {
            std::fprintf(stderr, "hopwarden: cannot listen on %s: %s\n", options.listenAddress.c_str(), error.c_str());
            status = 2;
        } else {
            server->RegisterCollectable(collector, METRICS_PATH);
            QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
            QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
                char signal = 0;
                while (read(signalPipe[0], &signal, 1) == 1) {
                    if (signal != SIGHUP) {
                        PostQuitMessage(0);
                        continue;
                    }
                    LogLine("", "SIGHUP: reading " + settingsFile + " again");
                    LoadTraceSettings(settingsFile.c_str());
                    if (!options.targetsFile.empty())
                        ReloadTargets(options, fleet);
                }
            });
            // The targets file is read again once it has stayed unchanged for a moment: an editor writes
            // in steps, and may replace the file, which the watch on its folder sees.
            QFileSystemWatcher watcher;
            QTimer settle;
            settle.setSingleShot(true);
            settle.setInterval(TARGETS_FILE_SETTLE_MS);
            QObject::connect(&settle, &QTimer::timeout, [&] { ReloadTargets(options, fleet); });
            if (!options.targetsFile.empty()) {
                const QFileInfo file(QString::fromStdString(options.targetsFile));
                watcher.addPath(file.absoluteFilePath());
                watcher.addPath(file.absolutePath());
                const auto changed = [&watcher, &settle, path = file.absoluteFilePath()] {
                    if (!watcher.files().contains(path) && QFileInfo::exists(path))
                        watcher.addPath(path);
                    settle.start();
                };
                QObject::connect(&watcher, &QFileSystemWatcher::fileChanged, changed);
                QObject::connect(&watcher, &QFileSystemWatcher::directoryChanged, changed);
            }
            fleet.Apply(AllTargets(options, targetsFile), TargetsThatFit());
            MSG message;
            while (GetMessage(&message)) { }
            // The server goes first: no scrape reads a trace that is stopping.
            server.reset();
            fleet.Stop();
            status = 0;
        }
        activeCollector = nullptr;
        server.reset();
        fleet.Stop();
    }
    StopEchoService();
    wsock::WSACleanup();
    SetMessageBoxPresenter({});
    return status;
}
