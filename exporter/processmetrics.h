// The standard process_* families of a Prometheus exporter, read from /proc/self at each scrape:
// processor time, memory, descriptors and the start time.
#pragma once

#include <prometheus/metric_family.h>

#include <string>
#include <vector>

// The families from the texts of /proc/self/stat, /proc/self/status and /proc/stat, and the number of
// open descriptors; a family whose source cannot be read is left out. Split from the reading so that
// tests give texts of their own.
struct ProcessFigures
{
    std::string stat; // /proc/self/stat
    std::string status; // /proc/self/status
    std::string systemStat; // /proc/stat
    long openFds = -1;
    long maxFds = -1;
    long ticksPerSecond = 100;
    long pageSize = 4096;
};

ProcessFigures ReadProcessFigures();
std::vector<prometheus::MetricFamily> ProcessFamilies(const ProcessFigures &figures);
