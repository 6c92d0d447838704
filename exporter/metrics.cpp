#include "metrics.h"

#include "fleet.h"
#include "httpserver.h"
#include "metricstrace.h"
#include "probesessions.h"
#include "processmetrics.h"
#include "webconfig.h"

#include "echo/echoservice.h"
#include "hopwarden_version.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "platform/winsock.h"
#include "settings/options.h"
#include "settings/settingsfile.h"

#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

const char METRICS_PATH[] = "/metrics";
const char PROBE_PATH[] = "/probe";
// How long the targets file must stay unchanged before it is read again.
const int TARGETS_FILE_SETTLE_MS = 300;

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
class MetricsCollector
{
public:
    explicit MetricsCollector(const MetricsFleet &fleet)
        : m_fleet(fleet)
    { }

    std::vector<prometheus::MetricFamily> Collect() const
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

const char LANDING_PAGE[] = "<!DOCTYPE html>\n<html><head><title>Hopwarden exporter</title></head>\n"
                            "<body><h1>Hopwarden exporter</h1>\n"
                            "<p>Route and per-hop figures for Prometheus: <a href=\"/metrics\">/metrics</a>; one "
                            "target's alone: /probe?target=TARGET</p>\n"
                            "</body></html>\n";

// What the exporter counts of its own scrapes, as prometheus-cpp's Exposer did: scrapes, bytes sent and
// how long each took to gather and format.
class ScrapeFigures
{
public:
    ScrapeFigures()
        : m_transferred(prometheus::BuildCounter()
                            .Name("exposer_transferred_bytes_total")
                            .Help("Transferred bytes to metrics services")
                            .Register(m_registry)
                            .Add({}))
        , m_scrapes(prometheus::BuildCounter()
                        .Name("exposer_scrapes_total")
                        .Help("Number of times metrics were scraped")
                        .Register(m_registry)
                        .Add({}))
        , m_latencies(prometheus::BuildSummary()
                          .Name("exposer_request_latencies")
                          .Help("Latencies of serving scrape requests, in microseconds")
                          .Register(m_registry)
                          .Add({}, prometheus::Summary::Quantiles { { 0.5, 0.05 }, { 0.9, 0.01 }, { 0.99, 0.001 } }))
    { }

    std::vector<prometheus::MetricFamily> Collect() const { return m_registry.Collect(); }
    void Count(std::size_t bytes, double microseconds)
    {
        m_transferred.Increment(double(bytes));
        m_scrapes.Increment();
        m_latencies.Observe(microseconds);
    }

private:
    prometheus::Registry m_registry;
    prometheus::Counter &m_transferred;
    prometheus::Counter &m_scrapes;
    prometheus::Summary &m_latencies;
};

// GET /metrics: the scrape figures, then every other family, gzipped for a client that takes it. HEAD
// has the GET's headers and is no scrape.
HttpResponse ServeMetrics(const HttpRequest &request, const MetricsCollector &collector, ScrapeFigures &scrapes)
{
    const auto begun = std::chrono::steady_clock::now();
    std::vector<prometheus::MetricFamily> families = scrapes.Collect();
    for (prometheus::MetricFamily &family : collector.Collect())
        families.push_back(std::move(family));
    HttpResponse response { 200, METRICS_CONTENT_TYPE, FormatFamilies(families), {} };
    if (request.head)
        return response;
    if (request.acceptsGzip) {
        if (std::string packed = GzipText(response.body); !packed.empty()) {
            response.body = std::move(packed);
            response.contentEncoding = "gzip";
        }
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - begun;
    scrapes.Count(response.body.size(), took.count());
    return response;
}

// The server for options, with its routes; null with the reason in error when it cannot listen.
std::unique_ptr<HttpServer> Listen(const ListenAddress &address, const WebConfig &config,
    const MetricsCollector &collector, ScrapeFigures &scrapes, ProbeSessions &probes, std::string &error)
{
    auto server = std::make_unique<HttpServer>();
    server->SetNotFoundText("Not found: see /metrics\n");
    server->Route("/", [](const HttpRequest &) {
        return HttpResponse { 200, "text/html; charset=utf-8", LANDING_PAGE, {} };
    });
    server->Route(METRICS_PATH,
        [&collector, &scrapes](const HttpRequest &request) { return ServeMetrics(request, collector, scrapes); });
    server->Route(PROBE_PATH, [&probes](const HttpRequest &request) {
        const ProbeAnswer answer = probes.Scrape(request.query);
        return HttpResponse { answer.status, answer.status == 200 ? METRICS_CONTENT_TYPE : "text/plain; charset=utf-8",
            answer.body, {} };
    });
    if (!server->Start(address, &config, error))
        return nullptr;
    return server;
}

// The targets of the command line, then the file's; a target of both is traced once, as the command
// line has it.
std::vector<TargetEntry> AllTargets(const MetricsOptions &options, const TargetsFile &file)
{
    std::vector<TargetEntry> entries;
    for (const std::string &target : options.targets) {
        TargetEntry entry;
        entry.target = target;
        entry.probe = options.probe;
        entries.push_back(entry);
    }
    for (TargetEntry entry : file.entries) {
        if (std::find(options.targets.begin(), options.targets.end(), entry.target) != options.targets.end()) {
            LogLine("",
                options.targetsFile + ": line " + std::to_string(entry.line) + ": " + entry.target
                    + " is on the command line already");
            continue;
        }
        // The file names each entry's probe and port; the data size is the command line's.
        entry.probe.size = options.probe.size;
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
    fleet.Apply(AllTargets(options, file), fleet.TracedDescriptors() + DescriptorsThatFit());
}

} // namespace

std::string CheckListenAddress(const std::string &text)
{
    return ParseListenAddress(text).error;
}

std::string CheckConfigFile(const std::string &path)
{
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer. What is judged is the
    // descriptor opened, not the name, which could be replaced in between.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "cannot read " + path + ": " + std::strerror(errno);
    struct stat status = {};
    std::string reason;
    if (fstat(fd, &status) != 0)
        reason = std::strerror(errno);
    else if (!S_ISREG(status.st_mode))
        reason = "not a regular file";
    else if (status.st_size > CONFIG_FILE_SIZE_LIMIT)
        reason = "larger than 1 MiB, which no settings file is";
    close(fd);
    return reason.empty() ? reason : "cannot read " + path + ": " + reason;
}

namespace {

// Reads the options and columns, and says once which options the file holds out of range.
void loadSettings(const std::string &file)
{
    if (const std::string corrected = LoadTraceSettings(file.c_str()); !corrected.empty())
        LogLine("", file + ": out of range, corrected: " + corrected);
}

} // namespace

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
    if (!options.configFile.empty()) {
        if (const std::string error = CheckConfigFile(settingsFile); !error.empty()) {
            std::fprintf(stderr, "hopwarden: %s\n", error.c_str());
            return 2;
        }
    }
    WebConfig webConfig;
    std::string webError;
    if (!options.webConfigFile.empty() && !LoadWebConfig(options.webConfigFile, webConfig, webError)) {
        std::fprintf(stderr, "hopwarden: %s\n", webError.c_str());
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
    loadSettings(settingsFile);
    int status = 1;
    if (StartEchoService()) {
        const MetricsPacing pacing = PacingOf(options.intervalSeconds, options.rediscoverSeconds);
        // Every trace, of the fleet or of a probe, as the options ask before it starts.
        const auto prepare = [&options, &settingsFile](MetricsTrace &trace) {
            trace.SetFamilyChoice(TraceFamilyChoice(options.family));
            trace.SetBucketBounds(options.bucketBounds);
            if (options.asn) {
                const AsnZones zones = ReadAsnZones(settingsFile.c_str());
                trace.ShowHopOwners(zones.zone, zones.zone6);
            }
        };
        MetricsFleet fleet(AppSettings(), pacing, prepare);
        ProbeSessions probes(
            AppSettings(), pacing, prepare, options.probeIdleSeconds * 1000, options.maxProbes, options.probe.size);

        const MetricsCollector collector(fleet);
        ScrapeFigures scrapes;
        std::string error;
        std::unique_ptr<HttpServer> server = Listen(listen, webConfig, collector, scrapes, probes, error);
        if (!server) {
            std::fprintf(stderr, "hopwarden: cannot listen on %s: %s\n", options.listenAddress.c_str(), error.c_str());
            status = 2;
        } else {
            QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
            QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&settingsFile, &options, &fleet] {
                char signal = 0;
                while (read(signalPipe[0], &signal, 1) == 1) {
                    if (signal != SIGHUP) {
                        PostQuitMessage(0);
                        continue;
                    }
                    const std::string error
                        = options.configFile.empty() ? std::string() : CheckConfigFile(settingsFile);
                    if (!error.empty()) {
                        LogLine("", "SIGHUP: " + error + "; the settings stay as they were");
                        continue;
                    }
                    LogLine("", "SIGHUP: reading " + settingsFile + " again");
                    loadSettings(settingsFile);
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
            fleet.Apply(AllTargets(options, targetsFile), DescriptorsThatFit());
            MSG message;
            while (GetMessage(&message)) { }
            // The server goes first: no scrape reads a trace that is stopping.
            server.reset();
            fleet.Stop();
            probes.Stop();
            status = 0;
        }
        server.reset();
        fleet.Stop();
        probes.Stop();
    }
    StopEchoService();
    wsock::WSACleanup();
    SetMessageBoxPresenter({});
    return status;
}
