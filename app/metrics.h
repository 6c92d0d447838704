// The metrics exporter: a trace per target, monitored without end, and an HTTP server that answers
// GET /metrics with every target's series in the Prometheus text format.
#pragma once

#include <string>
#include <vector>

struct MetricsOptions
{
    std::string listenAddress; // ADDRESS:PORT as given
    std::vector<std::string> targets;
    int family = 0; // 4 or 6 for -4 or -6
};

// Checks ADDRESS:PORT (a dotted IPv4 address, an IPv6 address in brackets, or nothing for every
// address; a port from 1 to 65535); an empty text when it is good, else what is wrong.
std::string CheckListenAddress(const std::string &text);

// Runs until SIGINT or SIGTERM; 0 then, 2 when the address cannot be listened on, 1 when the echo
// service cannot start.
int RunMetrics(const MetricsOptions &options);
