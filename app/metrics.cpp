/*
 * Runs the exporter from the parsed address to the orderly end. RunMetrics claims the port and the
 * stop signals first, then starts the socket layer and the echo service, and builds a MetricsTrace
 * for each target. One message loop then carries the run: an HTTP request calls Exposition, which
 * collects the traces' series at that moment and has them formatted, and a stop signal reaches the
 * loop through a pipe. Teardown runs in reverse: traces, echo service, socket layer.
 */
#include "metrics.h"

#include "metricstrace.h"

#include "echo/echoservice.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "platform/winsock.h"
#include "settings/options.h"
#include "settings/settingsfile.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QSocketNotifier>
#include <QTcpServer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

const char METRICS_PATH[] = "/metrics";

struct ListenAddress
{
    QHostAddress address;
    quint16 port = 0;
    std::string error;
};

// Splits at the last colon, so "[::1]:9450" gives the host "[::1]" and the port "9450". The
// address and port hold good only while error is empty, so callers look at error first.
ListenAddress ParseListenAddress(const std::string &text)
{
    ListenAddress result;
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        result.error = "--metrics takes ADDRESS:PORT, for example 127.0.0.1:9450";
        return result;
    }
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // Without brackets, a colon left in the host is ambiguous: "::1:9450" could be an address
        // alone or an address with a port.
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        result.error = "an IPv6 address goes in brackets: [::1]:9450";
        return result;
    }
    // ":9450" and "*:9450" both listen on every address.
    if (host.empty() || host == "*")
        result.address = QHostAddress::Any;
    else if (!result.address.setAddress(QString::fromStdString(host)))
        result.error = "'" + host + "' is not an IP address";
    // end stops at the first character that is not part of the number, so "94x" leaves it on the
    // x. An empty port leaves it on the terminator, as a good one does, hence the separate test
    // for empty. An error found in the address is kept rather than replaced.
    char *end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    if (result.error.empty() && (port.empty() || *end || number < 1 || number > 65535))
        result.error = "the port must be a number from 1 to 65535";
    // An out-of-range number wraps here (70000 becomes 4464), but error is set by then.
    result.port = quint16(number);
    return result;
}

// SIGINT and SIGTERM end the loop through a pipe, so that the traces stop in order.
int signalPipe[2] = { -1, -1 };

// Runs in signal context, where write() is permitted and most library calls are not. The byte's
// value carries nothing; its arrival makes the pipe readable. Should the pipe be full, the byte is
// dropped, but a wake-up is already waiting.
void OnSignal(int)
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
}

bool CatchStopSignals()
{
    // The pipe must exist before the handlers are installed, since OnSignal writes to it.
    // Non-blocking keeps the handler from hanging.
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

// Series() brings a trace's up flag up to date as it is called, so the state is that of the
// request. The series are copied before formatting.
std::string Exposition(const std::vector<std::unique_ptr<MetricsTrace>> &traces)
{
    std::vector<TargetSeries> series;
    series.reserve(traces.size());
    for (const auto &trace : traces)
        series.push_back(trace->Series());
    return FormatMetrics(series);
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
    // Listening comes first: a port in use is the likeliest mistake, and it ends the run at once.
    auto socket = std::make_unique<QTcpServer>();
    if (!socket->listen(listen.address, listen.port)) {
        std::fprintf(stderr, "hopwarden: cannot listen on %s: %s\n", options.listenAddress.c_str(),
            qPrintable(socket->errorString()));
        return 2;
    }
    // A signal that comes before the notifier below exists is not lost: its byte stays in the pipe
    // until the loop watches it.
    if (!CatchStopSignals()) {
        std::perror("hopwarden: signals");
        return 1;
    }

    // Boxes from outside the traces (the echo service's) go to standard error as well.
    SetMessageBoxPresenter([](HWND, const char *text, const char *caption, UINT type) {
        std::fprintf(stderr, "hopwarden: %s: %s\n", caption ? caption : "", text ? text : "");
        // Nobody is there to answer, so a yes/no box gets yes and any other gets OK.
        return (type & MB_TYPEMASK) == MB_YESNO ? IDYES : IDOK;
    });
    wsock::WSADATA data;
    if (wsock::WSAStartup(0x101, &data) != 0) {
        std::fprintf(stderr, "hopwarden: could not start the socket layer\n");
        return 1;
    }
    LoadTraceSettings();
    // Stays 1 unless the echo service starts; both outcomes share the cleanup at the end.
    int status = 1;
    if (StartEchoService()) {
        std::vector<std::unique_ptr<MetricsTrace>> traces;
        for (const std::string &target : options.targets) {
            traces.push_back(std::make_unique<MetricsTrace>(target, AppSettings()));
            traces.back()->SetFamilyChoice(TraceFamilyChoice(options.family));
        }

        QHttpServer server;
        // The handler holds a reference to traces, so traces must be declared before the server
        // and outlive it.
        server.route(METRICS_PATH, QHttpServerRequest::Method::Get, [&traces](const QHttpServerRequest &) {
            return QHttpServerResponse(METRICS_CONTENT_TYPE, QByteArray::fromStdString(Exposition(traces)));
        });
        // The server's child, so that it goes with the server whatever bind() does about ownership.
        QTcpServer *listening = socket.release();
        listening->setParent(&server);
        server.bind(listening);

        QSocketNotifier stop(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(&stop, &QSocketNotifier::activated, [] { PostQuitMessage(0); });

        for (auto &trace : traces)
            trace->Start();
        MSG message;
        while (GetMessage(&message)) { }
        // The traces are stopped and, at the end of this block, destroyed while the echo service
        // and the socket layer still run.
        for (auto &trace : traces)
            trace->Stop();
        status = 0;
    }
    StopEchoService();
    wsock::WSACleanup();
    SetMessageBoxPresenter({});
    return status;
}
