/*
 * Turns what the kernel reports about this process into metric families, in two steps.
 * ReadProcessFigures does the system access and keeps raw texts and numbers; ProcessFamilies
 * parses them without touching the system. A source that fails travels between the two as an empty
 * text or -1, and the second step then omits the families that depend on it instead of reporting a
 * false zero.
 */
#include "processmetrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <sstream>

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

std::string ReadText(const char *path)
{
    std::ifstream file(path);
    std::stringstream text;
    // A file that did not open inserts nothing, so the result is an empty string, which the
    // parsers below treat as "not found".
    text << file.rdbuf();
    return text.str();
}

long CountOpenFds()
{
    DIR *folder = opendir("/proc/self/fd");
    if (!folder)
        return -1;
    // With descriptors 0, 1 and 2 open, the folder lists "." and "..", which the dot test skips,
    // then 0, 1, 2 and the one opendir took: 4 counted, 3 returned.
    long count = 0;
    while (const dirent *entry = readdir(folder))
        count += entry->d_name[0] != '.';
    closedir(folder);
    return count - 1; // the folder's own descriptor
}

MetricFamily Single(const char *name, MetricType type, const char *help, double value)
{
    MetricFamily family;
    family.name = name;
    family.type = type;
    family.help = help;
    ClientMetric metric;
    if (type == MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
    family.metric.push_back(metric);
    return family;
}

// The fields of /proc/self/stat after the command's closing parenthesis; field 3 (state) is the first.
std::vector<std::string> StatFields(const std::string &stat)
{
    std::vector<std::string> fields;
    // The command may itself contain spaces and parentheses, so the last ")" is searched: "7 (a)
    // b) S 1" gives "S", "1".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(stat.substr(close + 1));
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

// The value of "Key:" in /proc/self/status in kB, or -1.
double StatusKilobytes(const std::string &status, const std::string &key)
{
    const size_t at = status.find("\n" + key + ":");
    if (at == std::string::npos)
        return -1;
    // The 2 covers the newline and the colon around the key; strtod skips the blanks after them
    // and stops before "kB".
    return std::strtod(status.c_str() + at + key.size() + 2, nullptr);
}

double BootTime(const std::string &systemStat)
{
    const size_t at = systemStat.find("\nbtime ");
    // 7 is the length of "\nbtime "; the newline ties the match to the start of a line.
    return at == std::string::npos ? -1 : std::strtod(systemStat.c_str() + at + 7, nullptr);
}

} // namespace

ProcessFigures ReadProcessFigures()
{
    ProcessFigures figures;
    figures.stat = ReadText("/proc/self/stat");
    figures.status = ReadText("/proc/self/status");
    figures.systemStat = ReadText("/proc/stat");
    figures.openFds = CountOpenFds();
    rlimit limit = {};
    // No limit and a failed call both end as -1, for which no process_max_fds is written.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        figures.maxFds = limit.rlim_cur == RLIM_INFINITY ? -1 : long(limit.rlim_cur);
    figures.ticksPerSecond = sysconf(_SC_CLK_TCK);
    figures.pageSize = sysconf(_SC_PAGESIZE);
    return figures;
}

std::vector<MetricFamily> ProcessFamilies(const ProcessFigures &figures)
{
    std::vector<MetricFamily> families;
    // Fields 14 and 15 (utime, stime), 20 (num_threads), 22 (starttime), 23 (vsize), 24 (rss): index
    // field - 3 here.
    const std::vector<std::string> fields = StatFields(figures.stat);
    // Keeps the divisions below away from zero when sysconf gave -1.
    const double ticks = figures.ticksPerSecond > 0 ? double(figures.ticksPerSecond) : 100.0;
    // Index 21 (rss) is the highest one read below, so one check covers them all.
    if (fields.size() > 21) {
        // 250 user and 50 system ticks at 100 per second give 3 seconds.
        const double cpu
            = (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / ticks;
        families.push_back(Single(
            "process_cpu_seconds_total", MetricType::Counter, "Total user and system CPU time spent in seconds.", cpu));
        families.push_back(Single("process_virtual_memory_bytes", MetricType::Gauge, "Virtual memory size in bytes.",
            std::strtod(fields[20].c_str(), nullptr)));
        // The kernel counts rss in pages, unlike vsize, which is in bytes already.
        families.push_back(Single("process_resident_memory_bytes", MetricType::Gauge, "Resident memory size in bytes.",
            std::strtod(fields[21].c_str(), nullptr) * double(figures.pageSize)));
        // The start is counted in ticks since boot: 12345 ticks at 100 per second are 123.45
        // seconds after btime. Without btime this family alone is dropped.
        if (const double boot = BootTime(figures.systemStat); boot >= 0)
            families.push_back(Single("process_start_time_seconds", MetricType::Gauge,
                "Start time of the process since unix epoch in seconds.",
                boot + std::strtod(fields[19].c_str(), nullptr) / ticks));
    } else if (const double rss = StatusKilobytes(figures.status, "VmRSS"); rss >= 0) {
        families.push_back(
            Single("process_resident_memory_bytes", MetricType::Gauge, "Resident memory size in bytes.", rss * 1024));
    }
    if (figures.openFds >= 0)
        families.push_back(
            Single("process_open_fds", MetricType::Gauge, "Number of open file descriptors.", double(figures.openFds)));
    if (figures.maxFds >= 0)
        families.push_back(Single(
            "process_max_fds", MetricType::Gauge, "Maximum number of open file descriptors.", double(figures.maxFds)));
    return families;
}
