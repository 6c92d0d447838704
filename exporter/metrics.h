// The metrics exporter: a trace per target, monitored without end, and an HTTP server answering
// GET /metrics with every target's series in prometheus-cpp's text format.
#pragma once

#include "metricstext.h"

#include <string>
#include <vector>

// The exporter's own defaults: one monitoring cycle per target a second, a new discovery every five
// minutes.
inline constexpr int DEFAULT_METRICS_INTERVAL_S = 1;
inline constexpr int DEFAULT_REDISCOVER_S = 300;
// A /probe target not scraped this long is no longer traced; at most this many are traced at once.
inline constexpr int DEFAULT_PROBE_IDLE_S = 600;
inline constexpr int DEFAULT_MAX_PROBES = 1000;

struct MetricsOptions
{
    std::string listenAddress; // ADDRESS:PORT as given
    std::string webConfigFile; // TLS and users; empty for plain HTTP open to all
    std::vector<std::string> targets;
    double intervalSeconds = DEFAULT_METRICS_INTERVAL_S; // 0: the settings file's delays alone
    int rediscoverSeconds = DEFAULT_REDISCOVER_S; // 0: only when the route changes
    std::string configFile; // the settings file; empty for ./hopwarden.ini
    int family = 0; // 4 or 6 for -4 or -6
    std::string targetsFile; // --targets: more targets, read again on SIGHUP and when it changes
    RttBucketBounds bucketBounds = DefaultRttBucketBounds();
    int probeIdleSeconds = DEFAULT_PROBE_IDLE_S;
    int maxProbes = DEFAULT_MAX_PROBES; // beyond, /probe answers 503
    bool asn = false; // each hop's AS number on its info series
};

// Checks ADDRESS:PORT (a literal IPv4 address, an IPv6 one in brackets, or nothing for every address of
// both families; a port from 1 to 65535); an empty text when it is good, else what is wrong.
std::string CheckListenAddress(const std::string &text);

// The largest settings file --config takes: one of hand-written keys is a few hundred bytes.
inline constexpr long long CONFIG_FILE_SIZE_LIMIT = 1 << 20;

// Whether the file that --config names can be read as a settings file: a regular file of at most
// CONFIG_FILE_SIZE_LIMIT bytes that this process may read. An empty text when it can, else
// "cannot read PATH: REASON". A FIFO in its place does not hold the caller up.
std::string CheckConfigFile(const std::string &path);

// Runs until SIGINT or SIGTERM; 0 then, 2 when the address cannot be listened on, the web
// configuration is bad or the targets file cannot be read, 1 when the echo service cannot start.
// SIGHUP reads the settings file and the targets file again.
int RunMetrics(const MetricsOptions &options);
