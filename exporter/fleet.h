// The exporter's targets as a fleet: those of the command line and of a targets file, each with labels
// and probe settings of its own; the file read again on demand, so that a target that stays keeps its
// counters, one that goes leaves its series and one that comes starts at 0. Every target costs
// descriptors: those that do not fit under the process's limit are named and reported down.
#pragma once

#include "metricstrace.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct TargetEntry
{
    std::string target; // a name, an address or a URL, as on the command line
    std::vector<std::pair<std::string, std::string>> labels; // in the file's order
    ProbeOptions probe; // ICMP echo unless probe: and port: say otherwise; port 0: the probe's own
    double intervalSeconds = -1; // below 0: the command line's
    int line = 0; // where the file has it; 0 for the command line

    // The same target with the same settings: it keeps its trace and counters.
    bool SameAs(const TargetEntry &other) const
    {
        return target == other.target && labels == other.labels && probe == other.probe
            && intervalSeconds == other.intervalSeconds;
    }
};

// What a targets file holds: its good entries, and a line on each that was skipped ("line 7: ...").
// error is set, and entries empty, when the file cannot be read or is no YAML of that shape at all.
struct TargetsFile
{
    std::vector<TargetEntry> entries;
    std::vector<std::string> skipped;
    std::string error;
};
TargetsFile ReadTargetsFile(const std::string &path);
// The same from a text, for tests.
TargetsFile ParseTargetsText(const std::string &text);

// Descriptors kept for everything but the targets (the HTTP server's connections, lookups, the
// settings file).
inline constexpr int DESCRIPTORS_KEPT = 128;

// Descriptors that one target holds while traced: its echo or UDP socket and its cancel event; a TCP
// target also the socket that keeps its flow's source port.
constexpr int DescriptorsPerTarget(const ProbeOptions &probe)
{
    return probe.protocol == ProbeProtocol::Tcp ? 3 : 2;
}

// Raises the soft limit of open files to the hard one; the limit now in force.
long RaiseOpenFileLimit();
// The descriptors left for targets under the open-file limit, with what is open now.
int DescriptorsThatFit();

class MetricsFleet
{
public:
    // prepare is called for each new trace before it starts (family, buckets, AS numbers ...).
    using Prepare = std::function<void(MetricsTrace &)>;
    MetricsFleet(const Settings &options, MetricsPacing pacing, Prepare prepare);
    ~MetricsFleet();
    MetricsFleet(const MetricsFleet &) = delete;
    MetricsFleet &operator=(const MetricsFleet &) = delete;

    // The targets to trace from now on, on the UI thread: those that stay keep their trace, others stop,
    // new ones start. A target whose descriptors the traced ones leave no room for in descriptors is
    // named in the log and down with no_icmp.
    void Apply(const std::vector<TargetEntry> &entries, int descriptors);
    // Ends every trace, before the echo service goes.
    void Stop();

    // The series of every target, for any thread.
    std::vector<TargetSeries> Snapshot() const;
    size_t Size() const;
    // Targets traced, that is holding descriptors, and the descriptors they hold.
    int Traced() const;
    int TracedDescriptors() const;

private:
    struct Member
    {
        TargetEntry entry;
        std::unique_ptr<MetricsTrace> trace; // null for a target that did not fit
        TargetSeries refused; // the series of one that did not
    };

    const Settings &m_options;
    const MetricsPacing m_pacing;
    const Prepare m_prepare;
    mutable std::mutex m_lock; // the list; each trace locks its own series
    std::vector<std::unique_ptr<Member>> m_members;
};
