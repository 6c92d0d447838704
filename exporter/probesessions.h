// Scrape-driven probing, as Prometheus's own probers do it: /probe?target=X serves the series of X
// alone, without the target label (the scraper adds its own). The first scrape of X starts a trace of
// it, which goes on while X is scraped and ends once it has not been for the idle time; beyond a limit
// of traces at once, new targets are refused.
#pragma once

#include "fleet.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct ProbeAnswer
{
    int status = 200; // 400 for a query that names no usable target, 503 beyond the limit
    std::string body; // the series in the text format, or what is wrong
};

class ProbeSessions
{
public:
    ProbeSessions(
        const Settings &options, MetricsPacing pacing, MetricsFleet::Prepare prepare, int idleMs, int maxProbes);
    ~ProbeSessions();
    ProbeSessions(const ProbeSessions &) = delete;
    ProbeSessions &operator=(const ProbeSessions &) = delete;

    // For any thread (the HTTP server's): the answer to a scrape with these query arguments (target=,
    // probe=, port=). The first scrape of a target answers with its series at 0 and starts its trace on
    // the UI thread.
    ProbeAnswer Scrape(const std::map<std::string, std::string> &query);
    // Ends every trace, on the UI thread before the echo service goes; later scrapes are refused.
    void Stop();
    // Traces running or about to start.
    size_t Size() const;

private:
    struct Session
    {
        std::unique_ptr<MetricsTrace> trace; // null until the UI thread has started it
        std::chrono::steady_clock::time_point lastScrape;
    };

    void StartSession(const std::string &target);
    void EndIdleSessions();

    const Settings &m_options;
    const MetricsPacing m_pacing;
    const MetricsFleet::Prepare m_prepare;
    const std::chrono::milliseconds m_idle;
    const size_t m_maxProbes;
    mutable std::mutex m_lock; // the sessions and m_stopped; each trace locks its own series
    std::map<std::string, Session> m_sessions; // by target as scraped
    bool m_stopped = false;
    // The UI thread's: the starts asked for by scrapes are queued to it, and dropped with it.
    QObject m_context;
    QTimer m_idleCheck;
};
