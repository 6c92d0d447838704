// The metrics exporter: a trace per target, monitored without end, and prometheus-cpp's HTTP server
// (its Exposer over CivetWeb) answering GET /metrics with every target's series.
#pragma once

#include "metricstext.h"

#include <string>
#include <vector>

// The exporter's own defaults: one monitoring cycle per target a second, a new discovery every five
// minutes.
inline constexpr int DEFAULT_METRICS_INTERVAL_S = 1;
inline constexpr int DEFAULT_REDISCOVER_S = 300;

struct MetricsOptions
{
    std::string listenAddress; // ADDRESS:PORT as given
    std::vector<std::string> targets;
    double intervalSeconds = DEFAULT_METRICS_INTERVAL_S; // 0: the settings file's delays alone
    int rediscoverSeconds = DEFAULT_REDISCOVER_S; // 0: only when the route changes
    std::string configFile; // the settings file; empty for ./hopwarden.ini
    int family = 0; // 4 or 6 for -4 or -6
    std::string targetsFile; // --targets: more targets, read again on SIGHUP and when it changes
    RttBucketBounds bucketBounds = DefaultRttBucketBounds();
};

// Checks ADDRESS:PORT (a dotted IPv4 address, or nothing for every address; a port from 1 to 65535);
// an empty text when it is good, else what is wrong.
std::string CheckListenAddress(const std::string &text);

// Runs until SIGINT or SIGTERM; 0 then, 2 when the address cannot be listened on, 1 when the echo
// service cannot start or the targets file cannot be read. SIGHUP reads the settings file and the
// targets file again.
int RunMetrics(const MetricsOptions &options);
