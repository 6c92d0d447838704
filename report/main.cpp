// The program's entry: report mode runs here on Qt Core alone; the window is a program of its own,
// started in this process's place, so that no GUI library is ever loaded for a report.
#include "platform/nodisplay.h"
#include "report.h"

#include "hopwarden_version.h"
#include "platform/library.h"
#include "settings/settingsfolder.h"

#include <QCoreApplication>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One text serves both ways of showing it: main() writes it to standard output for --help, and
// fail() puts it after an error on standard error. The defaults in it are written by hand, so the
// "default 10" of --cycles has to change together with ReportOptions::cycles. Both users pass it
// as data, not as a format string, so a percent sign in it would print as it stands.
const char usage[] = "Usage: hopwarden [-4|-6] [--xdg-settings] [TARGET]\n"
                     "       hopwarden --report [-4|-6] [--cycles N] [--format text|csv|json|html]\n"
                     "                 [--history FILE.csv] [--asn] [--xdg-settings] TARGET\n"
                     "       hopwarden --metrics ADDRESS:PORT [-4|-6] [--interval S] [--rediscover S]\n"
                     "                 [--buckets LIST] [--targets FILE] [--config FILE] [--web-config FILE]\n"
                     "                 [--probe-idle S] [--max-probes N] [--asn] [--xdg-settings] [TARGET...]\n"
                     "\n"
                     "Traces the route to TARGET (a host name, a dotted IPv4 or an IPv6 address, or a URL) and\n"
                     "pings every hop on it. Without --report the window opens; a TARGET starts the trace at once.\n"
                     "\n"
                     "  -4, -6           trace over IPv4 only or IPv6 only (a name with both is traced over\n"
                     "                   IPv4 unless Prefer IPv6 is on in the Options menu)\n"
                     "  --report         no window: run the trace for N monitoring cycles, then print the table\n"
                     "  --cycles N       monitoring cycles before the report (default 10)\n"
                     "  --format F       text (default), csv, json or html (a page of its own)\n"
                     "  --history FILE   also write the latency history per hop and second as CSV to FILE\n"
                     "  --asn            report, metrics: also ask each hop's AS number (and prefix) of a DNS\n"
                     "                   zone, Team Cymru's unless [AS] Zone= and Zone6= name another\n"
                     "  --metrics A:P    no window: monitor every TARGET without end and serve the figures\n"
                     "                   for Prometheus at http://A:P/metrics (A a literal IPv4 address, an\n"
                     "                   IPv6 one in brackets, or none for every address of both families)\n"
                     "  --interval S     metrics: at most one monitoring cycle per target every S seconds\n"
                     "                   (default 1: each hop once a second, the route checked meanwhile; 0: the\n"
                     "                   settings file's delays alone)\n"
                     "  --rediscover S   metrics: trace each route again every S seconds (default 300, 0: never)\n"
                     "  --buckets LIST   metrics: the round-trip histogram's bounds in seconds, comma-separated\n"
                     "                   (default 0.0005,0.002,0.008,0.032,0.128,0.512)\n"
                     "  --targets FILE   metrics: more targets, with labels of their own, from a YAML file that\n"
                     "                   is read again on SIGHUP and when it changes\n"
                     "  --probe-idle S   metrics: a target of /probe?target=X is traced while scraped and for S\n"
                     "                   seconds after (default 600)\n"
                     "  --max-probes N   metrics: at most N targets of /probe at once; beyond, 503 (default 1000)\n"
                     "  --config FILE    metrics: read the settings from FILE\n"
                     "  --web-config FILE\n"
                     "                   metrics: HTTPS and passwords from the web configuration file of\n"
                     "                   Prometheus exporters (tls_server_config, basic_auth_users)\n"
                     "  --xdg-settings   keep the settings in $XDG_CONFIG_HOME/hopwarden/ (by default\n"
                     "                   ~/.config/hopwarden/, made when missing), not in the current folder;\n"
                     "                   the desktop's menu entry starts the window with it\n"
                     "  -h, --help       show this help\n"
                     "  --version        show the version\n"
                     "\n"
                     "Settings are kept in hopwarden.ini in the current folder, or with --xdg-settings in\n"
                     "~/.config/hopwarden/hopwarden.ini; the exporter reads the file that --config names.\n";

// Hands back the exit status as well as printing, so that a parser can leave with "return
// fail(...)". The 2 sets a wrong command line apart from the 1 that startProgram() gives when a
// program cannot be run.
int fail(const char *message)
{
    std::fprintf(stderr, "hopwarden: %s\n%s", message, usage);
    return 2;
}

// Report-mode arguments; 0 when they were read, else the exit status of the error.
int parseReport(int argc, char *argv[], ReportOptions &options)
{
    // Options and the target may come in any order, so one pass sorts them; an option with a value
    // moves i on past it, which keeps the value from being read as the target.
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        // Neither needs anything done here: main() has already acted on --report and hands the
        // same arguments to ApplyXdgSettingsOption() afterwards. They still have to be let
        // through, or they would end below as unknown options.
        if (std::strcmp(argument, "--report") == 0 || std::strcmp(argument, XDG_SETTINGS_OPTION) == 0)
            continue;
        if (std::strcmp(argument, "-4") == 0 || std::strcmp(argument, "-6") == 0) {
            // The digit after the dash is the family: for "-6", '6' - '0' gives 6. Zero still
            // means no choice was made, so giving the same option twice is accepted and only a mix
            // of the two is refused.
            const int family = argument[1] - '0';
            if (options.family != 0 && options.family != family)
                return fail("-4 and -6 cannot go together");
            options.family = family;
            continue;
        }
        if (std::strcmp(argument, "--asn") == 0) {
            options.asn = true;
            continue;
        }
        if (std::strcmp(argument, "--history") == 0) {
            // An empty name is refused because RunReport() takes an empty historyFile to mean that
            // no history was asked for, and would then write none without a word.
            if (i + 1 >= argc || !*argv[i + 1])
                return fail("--history needs a file name");
            options.historyFile = argv[++i];
        } else if (std::strcmp(argument, "--cycles") == 0 || std::strcmp(argument, "--format") == 0) {
            if (i + 1 >= argc)
                return fail("an option needs a value");
            const char *value = argv[++i];
            // Only "--cycles" and "--format" reach this point, so the third character, 'c' or 'f',
            // is enough to tell them apart. Another option added to this branch needs a test of
            // its own.
            if (argument[2] == 'c') {
                char *end = nullptr;
                const long cycles = std::strtol(value, &end, 10);
                // *end catches trailing characters, as in "10x", and the range catches the rest: a
                // word without digits reads as 0, and a number too large for long comes back as
                // LONG_MAX or LONG_MIN. The upper bound also makes the cast to int below lossless.
                if (!*value || *end || cycles < 1 || cycles > 1000000)
                    return fail("--cycles takes a number from 1 to 1000000");
                options.cycles = int(cycles);
            } else if (std::strcmp(value, "text") == 0) {
                options.format = ReportFormat::Text;
            } else if (std::strcmp(value, "csv") == 0) {
                options.format = ReportFormat::Csv;
            } else if (std::strcmp(value, "json") == 0) {
                options.format = ReportFormat::Json;
            } else if (std::strcmp(value, "html") == 0) {
                options.format = ReportFormat::Html;
            } else {
                return fail("--format takes text, csv, json or html");
            }
        } else if (argument[0] == '-' && argument[1] == '-') {
            return fail("unknown option");
        } else if (!options.target.empty()) {
            return fail("only one target");
        } else {
            options.target = argument;
        }
    }
    // Can be judged only after the loop, since the target may be the last argument.
    return options.target.empty() ? fail("--report needs a target") : 0;
}

// The window takes one target and where to keep its settings, nothing else.
int checkWindowArguments(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-4") == 0 || std::strcmp(argv[i], "-6") == 0)
            continue;
        // A lone "-" is not taken for an option here; the second character has to exist before the
        // word counts as one.
        if (argv[i][0] == '-' && argv[i][1] != '\0' && std::strcmp(argv[i], XDG_SETTINGS_OPTION) != 0) {
            std::fprintf(stderr, "hopwarden: unknown option %s (see hopwarden --help)\n", argv[i]);
            return 2;
        }
    }
    return 0;
}

// One variable that is set and not empty is enough; an empty one counts as missing.
// QT_QPA_PLATFORM is among them because a Qt platform chosen by name, such as offscreen, may need
// no display server. Nothing is connected to, so a stale DISPLAY still passes.
bool hasDisplay()
{
    for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        if (const char *value = std::getenv(name); value && *value)
            return true;
    return false;
}

// Runs one of the program's own executables in this process's place, with the same arguments.
int startProgram(const char *name, char *argv[])
{
    const std::string program = FindProgramFile(name);
    if (program.empty()) {
        std::fprintf(stderr, "hopwarden: %s is not installed\n", name);
        return 1;
    }
    // On success execv() does not return, so what follows is the failure path alone. The new
    // program keeps the process id and the open standard streams, and gets argv unchanged, its
    // first entry included.
    execv(program.c_str(), argv);
    std::fprintf(stderr, "hopwarden: %s: %s\n", program.c_str(), std::strerror(errno));
    return 1;
}

// Nothing in a run without a window needs GLib's main loop; Qt's own dispatcher costs less per event,
// and a monitoring cycle without pauses is thousands of events a second.
void useLeanEventLoop()
{
    // A value the user has set stays. Qt reads the variable when it creates the event dispatcher,
    // so this has to run before the QCoreApplication is constructed.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
}

// Compares whole words at any position after the program's name, so "--report=x" does not count as
// "--report".
bool hasArgument(int argc, char *argv[], const char *wanted)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], wanted) == 0)
            return true;
    return false;
}

// Report mode needs no display, and the platform's chatter is no part of a report.
void quietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Debug, info and warning messages are dropped; the two kinds let through go to standard
    // error, which keeps standard output for the report alone.
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "hopwarden: %s\n", qPrintable(message));
}

} // namespace

// The first mode that matches wins: help, version, report, metrics, then the window. Only a report
// does its work in this process; metrics and the window replace it through startProgram(), which
// comes back only with an error status.
int main(int argc, char *argv[])
{
    // Asked before anything is parsed, so help and version also work beside arguments that would
    // be refused, and without a display.
    if (hasArgument(argc, argv, "--help") || hasArgument(argc, argv, "-h")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (hasArgument(argc, argv, "--version")) {
        std::printf("%s\n", APP_TITLE);
        return 0;
    }
    if (hasArgument(argc, argv, "--report")) {
        ReportOptions options;
        // Parsed before settings or Qt are touched, so a wrong command line ends with status 2 and
        // no side effects.
        if (const int status = parseReport(argc, argv, options))
            return status;
        // Has to come before RunReport(), which loads the trace settings.
        ApplyXdgSettingsOption(argc, argv);
        // Installed ahead of the application object, so that messages from its construction are
        // filtered too.
        qInstallMessageHandler(quietMessages);
        useLeanEventLoop();
        // Qt may take arguments it knows out of argc and argv here, which is one more reason for
        // parseReport() to have read them first. The object has to live until RunReport() returns.
        QCoreApplication application(argc, argv);
        return RunReport(options);
    }
    // The exporter is a program of its own, so that no report maps its HTTP server's libraries.
    if (hasArgument(argc, argv, "--metrics"))
        return startProgram("hopwarden-metrics", argv);
    // Checked ahead of the display, so a mistyped option is reported as such even where no window
    // could open.
    if (const int status = checkWindowArguments(argc, argv))
        return status;
    // Tested here so that the user gets a plain message and a status of its own, before the window
    // program is started at all.
    if (!hasDisplay()) {
        std::fputs(NO_DISPLAY_MESSAGE, stderr);
        return NO_DISPLAY_STATUS;
    }
    return startProgram("hopwarden-window", argv);
}
