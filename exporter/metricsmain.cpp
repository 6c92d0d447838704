// The metrics exporter, started by hopwarden for --metrics: no window, no display, Qt Core and
// its own HTTP server.
#include "metrics.h"

#include "settings/settingsfolder.h"

#include <QCoreApplication>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Every target has an echo worker thread, and glibc gives threads that allocate arenas of their own,
// whose pages stay resident: with hundreds of targets they would double the exporter's memory. The
// allocations are the UI thread's and the HTTP server's, few and small: one arena serves them.
const int MALLOC_ARENAS = 1;

int fail(const char *message)
{
    std::fprintf(stderr, "hopwarden: %s (see hopwarden --help)\n", message);
    return 2;
}

// A number of seconds from low to high; false when text is not one.
bool readSeconds(const char *text, double low, double high, double &seconds)
{
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    if (!*text || *end || !(value >= low && value <= high))
        return false;
    seconds = value;
    return true;
}

// Metrics arguments: the address, and targets each once (none for an exporter probed through
// /probe alone); 0 when they were read.
int parseMetrics(int argc, char *argv[], MetricsOptions &options)
{
    bool addressGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == XDG_SETTINGS_OPTION)
            continue;
        const bool valued = argument == "--metrics" || argument == "--interval" || argument == "--rediscover"
            || argument == "--config" || argument == "--web-config" || argument == "--targets"
            || argument == "--buckets" || argument == "--probe-idle" || argument == "--max-probes";
        if (valued && i + 1 >= argc)
            return fail(
                argument == "--metrics" ? "--metrics takes one ADDRESS:PORT" : (argument + " needs a value").c_str());
        if (argument == "--metrics") {
            if (addressGiven)
                return fail("--metrics takes one ADDRESS:PORT");
            options.listenAddress = argv[++i];
            addressGiven = true;
        } else if (argument == "--interval") {
            if (!readSeconds(argv[++i], 0, 3600, options.intervalSeconds))
                return fail("--interval takes seconds from 0 to 3600");
        } else if (argument == "--rediscover") {
            double seconds = 0;
            if (!readSeconds(argv[++i], 0, 86400, seconds) || seconds != int(seconds))
                return fail("--rediscover takes whole seconds from 0 to 86400");
            options.rediscoverSeconds = int(seconds);
        } else if (argument == "--config") {
            options.configFile = argv[++i];
            if (options.configFile.empty())
                return fail("--config needs a file name");
        } else if (argument == "--targets") {
            options.targetsFile = argv[++i];
            if (options.targetsFile.empty())
                return fail("--targets needs a file name");
        } else if (argument == "--probe-idle") {
            double seconds = 0;
            if (!readSeconds(argv[++i], 1, 86400, seconds) || seconds != int(seconds))
                return fail("--probe-idle takes whole seconds from 1 to 86400");
            options.probeIdleSeconds = int(seconds);
        } else if (argument == "--max-probes") {
            double count = 0;
            if (!readSeconds(argv[++i], 0, 100000, count) || count != int(count))
                return fail("--max-probes takes a whole number from 0 to 100000");
            options.maxProbes = int(count);
        } else if (argument == "--buckets") {
            if (const std::string error = ParseRttBucketBounds(argv[++i], options.bucketBounds); !error.empty())
                return fail(error.c_str());
        } else if (argument == "--web-config") {
            options.webConfigFile = argv[++i];
            if (options.webConfigFile.empty())
                return fail("--web-config needs a file name");
        } else if (argument == "-4" || argument == "-6") {
            const int family = argument[1] - '0';
            if (options.family != 0 && options.family != family)
                return fail("-4 and -6 cannot go together");
            options.family = family;
        } else if (argument == "--asn") {
            options.asn = true;
        } else if (argument.size() > 1 && argument[0] == '-') {
            return fail("unknown option");
        } else if (std::find(options.targets.begin(), options.targets.end(), argument) != options.targets.end()) {
            return fail("each target once");
        } else {
            options.targets.push_back(argument);
        }
    }
    if (!addressGiven)
        return fail("--metrics takes one ADDRESS:PORT");
    if (const std::string error = CheckListenAddress(options.listenAddress); !error.empty())
        return fail(error.c_str());
    return 0;
}

// The platform's chatter is no part of the exporter's output.
void quietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "hopwarden: %s\n", qPrintable(message));
}

} // namespace

int main(int argc, char *argv[])
{
    MetricsOptions options;
    if (const int status = parseMetrics(argc, argv, options))
        return status;
    if (!std::getenv("MALLOC_ARENA_MAX"))
        mallopt(M_ARENA_MAX, MALLOC_ARENAS);
    ApplyXdgSettingsOption(argc, argv);
    qInstallMessageHandler(quietMessages);
    // Nothing here needs GLib's main loop; Qt's own dispatcher costs less per event.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication application(argc, argv);
    return RunMetrics(options);
}
