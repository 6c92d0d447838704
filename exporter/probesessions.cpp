/*
 * Serves metrics for targets that are named in the query of each scrape instead of being listed
 * beforehand. The first scrape of a target and probe enters a session in a map and queues the
 * start of its trace; later ones read that trace's figures. A timer ends sessions that no scrape
 * has asked for within the idle time. The map and the stopped flag are shared under one lock,
 * while traces are built, started and stopped outside it.
 */
#include "probesessions.h"

#include "trace/session.h"

#include <algorithm>
#include <vector>

namespace {

ProbeAnswer Refused(int status, const std::string &why)
{
    return { status, why + "\n" };
}

// What is wrong with the query's target and probe; empty when they can be traced.
std::string CheckQuery(const std::map<std::string, std::string> &query, std::string &target, ProbeOptions &probe)
{
    // An absent parameter and an empty one both come back as empty text, so `target=` is refused
    // like no target at all.
    const auto argument = [&](const char *name) {
        const auto found = query.find(name);
        return found == query.end() ? std::string() : found->second;
    };
    target = argument("target");
    if (target.empty())
        return "/probe takes target=TARGET: a name, an address or a URL";
    if (target.size() > size_t(TARGET_TEXT_LIMIT))
        return "the target is longer than " + std::to_string(TARGET_TEXT_LIMIT) + " characters";
    // Without the cast, a signed char would make UTF-8 bytes negative: 0xC3 would be -61, below
    // 0x20, and an accented name would be refused.
    if (std::any_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return "the target holds control characters";
    const std::string protocol = argument("probe");
    if (!protocol.empty() && protocol != "icmp" && protocol != "udp" && protocol != "tcp")
        return "probe= takes icmp, udp or tcp";
    if (!protocol.empty())
        ParseProbeProtocol(protocol.c_str(), probe.protocol);
    // Checked after the protocol is set, since isFlow() depends on it. Counting the key sends a
    // present but empty `port=` to the parser instead of treating it as absent.
    if (query.count("port")) {
        if (!probe.isFlow())
            return "port= applies to udp and tcp probes, not icmp";
        if (!ParseProbeArgument("--port", argument("port").c_str(), probe).empty())
            return "port= takes a number from 1 to 65535";
    }
    return {};
}

std::string Format(const TargetSeries &series)
{
    return FormatFamilies(MetricFamilies({ series }, false));
}

} // namespace

ProbeSessions::ProbeSessions(const Settings &options, MetricsPacing pacing, MetricsFleet::Prepare prepare, int idleMs,
    int maxProbes, int probeSize)
    : m_options(options)
    , m_pacing(pacing)
    , m_prepare(std::move(prepare))
    , m_idle(idleMs)
    , m_maxProbes(size_t(std::max(0, maxProbes)))
    , m_probeSize(probeSize)
{
    // Often enough that a session ends within a quarter of its idle time after it, never busily.
    m_idleCheck.setInterval(std::clamp(idleMs / 4, 100, 10000));
    // The check period is held between 100 ms and 10 s: an idle time of 20000 ms is checked every
    // 5000 ms, one of 120000 ms every 10000 ms rather than 30000.
    QObject::connect(&m_idleCheck, &QTimer::timeout, &m_context, [this] { EndIdleSessions(); });
    m_idleCheck.start();
}

ProbeSessions::Key ProbeSessions::KeyOf(const std::string &target, const ProbeOptions &probe)
{
    // The probe size is left out of the key because every session here uses the same one.
    return { target, int(probe.protocol), probe.destinationPort() };
}

ProbeSessions::~ProbeSessions()
{
    Stop();
}

ProbeAnswer ProbeSessions::Scrape(const std::map<std::string, std::string> &query)
{
    std::string target;
    ProbeOptions probe;
    probe.size = m_probeSize;
    if (const std::string error = CheckQuery(query, target, probe); !error.empty())
        return Refused(400, error);
    const Key key = KeyOf(target, probe);
    TargetSeries series;
    {
        std::lock_guard lock(m_lock);
        if (m_stopped)
            return Refused(503, "the exporter is stopping");
        auto found = m_sessions.find(key);
        if (found == m_sessions.end()) {
            // Only new targets meet this limit; those already in the map are still served when it
            // is full. Entries whose trace has not started yet count too.
            if (m_sessions.size() >= m_maxProbes)
                return Refused(
                    503, "the exporter probes " + std::to_string(m_maxProbes) + " targets already (--max-probes)");
            if (DescriptorsThatFit() < DescriptorsPerTarget(probe))
                return Refused(503, "no descriptors left under the open-file limit for another target");
            found = m_sessions.emplace(key, Session {}).first;
            // The entry goes in before its trace exists, so further scrapes find it and queue no
            // second start. Target and probe are captured by value because Scrape returns without
            // waiting for the queued call.
            QMetaObject::invokeMethod(
                &m_context, [this, target, probe] { StartSession(target, probe); }, Qt::QueuedConnection);
        }
        // Set under the same lock as the insertion, so that the idle check never sees a new entry
        // without its scrape time.
        found->second.lastScrape = std::chrono::steady_clock::now();
        // Until StartSession has run there is no trace, and the answer is a series with no hops
        // and up false. The lock held here keeps EndIdleSessions from taking the trace away during
        // the copy.
        if (found->second.trace) {
            series = found->second.trace->Snapshot();
        } else {
            series.target = target;
        }
    }
    return { 200, Format(series) };
}

void ProbeSessions::StartSession(const std::string &target, const ProbeOptions &probe)
{
    auto trace = std::make_unique<MetricsTrace>(target, m_options, ROUTE_RETRY_PAUSE_MS, m_pacing);
    trace->SetProbeOptions(probe);
    if (m_prepare)
        m_prepare(*trace);
    // Kept because the pointer is moved into the map before Start. The idle check runs in the same
    // thread as this method, so it cannot end the session in between.
    MetricsTrace *started = trace.get();
    {
        std::lock_guard lock(m_lock);
        const auto found = m_sessions.find(KeyOf(target, probe));
        // Ended meanwhile: the trace goes unstarted.
        if (m_stopped || found == m_sessions.end())
            return;
        found->second.trace = std::move(trace);
    }
    LogLine(target,
        probe.isFlow() ? "probed by " + ProbeDescription(probe) + ": traced while scraped"
                       : std::string("probed: traced while scraped"));
    started->Start();
}

void ProbeSessions::EndIdleSessions()
{
    std::vector<std::pair<std::string, std::unique_ptr<MetricsTrace>>> ended;
    {
        std::lock_guard lock(m_lock);
        const auto now = std::chrono::steady_clock::now();
        for (auto session = m_sessions.begin(); session != m_sessions.end();) {
            if (now - session->second.lastScrape < m_idle) {
                ++session;
                continue;
            }
            // The target's name is copied out before erase destroys the key. Erasing frees the
            // place under the limit at once, before the trace has stopped.
            ended.emplace_back(std::get<0>(session->first), std::move(session->second.trace));
            session = m_sessions.erase(session);
        }
    }
    // Stopped out of the lock: a scrape meanwhile starts the target anew.
    for (auto &[target, trace] : ended) {
        // Null when the session ended before its queued start ran.
        if (trace)
            trace->Stop();
        LogLine(target, "probe ended: not scraped for " + std::to_string(m_idle.count() / 1000) + " s");
    }
}

void ProbeSessions::Stop()
{
    std::map<Key, Session> sessions;
    {
        std::lock_guard lock(m_lock);
        // Flag and swap share one lock: a later scrape gets 503 and a start still queued gives up.
        // A second call, such as the destructor's, finds an empty map.
        m_stopped = true;
        sessions.swap(m_sessions);
    }
    m_idleCheck.stop();
    for (auto &[key, session] : sessions)
        if (session.trace)
            session.trace->Stop();
}

size_t ProbeSessions::Size() const
{
    std::lock_guard lock(m_lock);
    return m_sessions.size();
}
