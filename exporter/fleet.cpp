/*
 * Reads a YAML list of targets and keeps one running trace for each target that fits. A document
 * that cannot be used gives an error, while a bad entry is only skipped with its line number and
 * the others go on. Apply compares the new entries with the members it has: equal ones are moved
 * over with their traces, the others are stopped, and new ones start while descriptors last. The
 * member list is the state shared between threads, and traces are started and stopped with its
 * lock released, so Snapshot waits only for short moves.
 */
#include "fleet.h"

#include <yaml-cpp/yaml.h>

#include <QDir>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <regex>

namespace {

// Labels that the exporter's own series carry, which a target's labels may not replace.
const char *const OWN_LABELS[]
    = { "target", "hop", "probe", "port", "address", "name", "status", "le", "version", "instance", "job" };

// The whole name must match, and a leading "__" is refused because Prometheus reserves it: "_site"
// passes, "__site" and "2nd" do not.
bool GoodLabelName(const std::string &name)
{
    static const std::regex pattern("[a-zA-Z_][a-zA-Z0-9_]*");
    return std::regex_match(name, pattern) && name.rfind("__", 0) != 0;
}

std::string At(const YAML::Node &node)
{
    // yaml-cpp counts lines from 0, people from 1.
    return "line " + std::to_string(node.Mark().line + 1);
}

// One entry of the list; an empty text when it is good, else what is wrong with it.
std::string ReadEntry(const YAML::Node &node, TargetEntry &entry)
{
    if (!node.IsMap())
        return "an entry is a map with at least target:";
    entry.line = node.Mark().line + 1;
    // The first bad field ends the reading with entry half filled, so an entry may be used only
    // when the returned text is empty.
    for (const auto &field : node) {
        const std::string key = field.first.Scalar();
        const YAML::Node &value = field.second;
        if (key == "target") {
            if (!value.IsScalar() || value.Scalar().empty())
                return "target: takes a name, an address or a URL";
            entry.target = value.Scalar();
        } else if (key == "labels") {
            if (!value.IsMap())
                return "labels: takes a map of names and values, {site: ams}";
            for (const auto &label : value) {
                const std::string name = label.first.Scalar();
                if (!GoodLabelName(name)
                    || std::find(std::begin(OWN_LABELS), std::end(OWN_LABELS), name) != std::end(OWN_LABELS))
                    return "'" + name + "' cannot be a label's name";
                if (!label.second.IsScalar())
                    return "the label " + name + " takes one value";
                entry.labels.emplace_back(name, label.second.Scalar());
            }
        } else if (key == "probe") {
            const std::string probe = value.IsScalar() ? value.Scalar() : "";
            if (probe != "icmp" && probe != "udp" && probe != "tcp")
                return "probe: takes icmp, udp or tcp";
            ParseProbeProtocol(probe.c_str(), entry.probe.protocol);
        } else if (key == "port") {
            int port = 0;
            // A port of 0 is refused here because 0 means "not given", which the check after the
            // loop relies on.
            if (!value.IsScalar() || !YAML::convert<int>::decode(value, port) || port < 1 || port > 65535)
                return "port: takes a number from 1 to 65535";
            entry.probe.port = port;
        } else if (key == "interval") {
            double seconds = -1;
            // Written as a negated range so that YAML's .nan is refused too: every comparison with
            // NaN is false. A NaN would also make SameAs false for an unchanged entry.
            if (!value.IsScalar() || !YAML::convert<double>::decode(value, seconds)
                || !(seconds > 0 && seconds <= 3600))
                return "interval: takes seconds above 0, up to 3600";
            entry.intervalSeconds = seconds;
        } else {
            // A misspelt field skips the entry with a message instead of being silently ignored.
            return "unknown field '" + key + "'";
        }
    }
    if (entry.target.empty())
        return "the entry names no target";
    // Checked only after the loop, since port: may stand before the probe: that makes it valid.
    if (entry.probe.port != 0 && !entry.probe.isFlow())
        return "port: applies to udp and tcp probes, not icmp";
    return {};
}

TargetsFile ReadTargets(const YAML::Node &root)
{
    TargetsFile file;
    // A missing key gives an invalid node, on which IsSequence would throw, so !list is tested
    // first.
    const YAML::Node list = root.IsMap() ? root["targets"] : YAML::Node();
    if (!list || !list.IsSequence()) {
        file.error = "the file holds no list of targets (targets: - target: ...)";
        return file;
    }
    for (const YAML::Node &node : list) {
        TargetEntry entry;
        std::string error = ReadEntry(node, entry);
        // Labels and interval do not count: the same host twice with other labels is a duplicate,
        // and the first one wins. The same host over icmp and over tcp makes two targets.
        const bool twice = error.empty()
            && std::any_of(file.entries.begin(), file.entries.end(),
                [&](const TargetEntry &other) { return other.target == entry.target && other.probe == entry.probe; });
        if (twice)
            error = entry.target + " is listed before";
        if (error.empty())
            file.entries.push_back(std::move(entry));
        else
            file.skipped.push_back(At(node) + ": " + error);
    }
    return file;
}

// The loader is passed as a callable so that it runs inside the try, together with the reading of
// the nodes. On an exception a fresh result is returned, which keeps entries empty whenever error
// is set.
template<typename Load>
TargetsFile LoadTargets(Load load)
{
    try {
        return ReadTargets(load());
    } catch (const YAML::Exception &error) {
        TargetsFile file;
        file.error
            = error.mark.is_null() ? error.msg : "line " + std::to_string(error.mark.line + 1) + ": " + error.msg;
        return file;
    }
}

} // namespace

TargetsFile ParseTargetsText(const std::string &text)
{
    return LoadTargets([&] { return YAML::Load(text); });
}

TargetsFile ReadTargetsFile(const std::string &path)
{
    return LoadTargets([&] { return YAML::LoadFile(path); });
}

// With a soft limit of 1024 and a hard one of 4096 this gives 4096, or 1024 if the raise is
// refused. A result of -1 means that there is no number to give: the limit is infinite or could
// not be read.
long RaiseOpenFileLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // EPERM cannot happen below the hard limit; whatever it is, the old limit stays in force.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : long(limit.rlim_cur);
}

int DescriptorsThatFit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return INT32_MAX;
    // QDir::System is needed to count sockets, pipes and event descriptors, whose links here lead
    // to no regular file.
    const long open = long(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size());
    // With a limit of 1024 and 40 open, 1024 - 40 - 128 leaves 856; a negative rest becomes 0
    // below.
    const long left = long(limit.rlim_cur) - open - DESCRIPTORS_KEPT;
    return int(std::clamp<long>(left, 0, INT32_MAX));
}

// Only a reference to options is kept, so the settings must outlive the fleet.
MetricsFleet::MetricsFleet(const Settings &options, MetricsPacing pacing, Prepare prepare)
    : m_options(options)
    , m_pacing(pacing)
    , m_prepare(std::move(prepare))
{ }

MetricsFleet::~MetricsFleet()
{
    Stop();
}

// Here descriptors is the total for kept and new targets together, because held starts from what
// the kept traces use.
void MetricsFleet::Apply(const std::vector<TargetEntry> &entries, int descriptors)
{
    std::vector<std::unique_ptr<Member>> kept;
    std::vector<std::unique_ptr<Member>> gone;
    {
        std::lock_guard lock(m_lock);
        for (auto &member : m_members) {
            // SameAs compares every setting, so a changed label alone ends the old trace and
            // starts a new one with fresh counters.
            const bool stays = std::any_of(
                entries.begin(), entries.end(), [&](const TargetEntry &entry) { return entry.SameAs(member->entry); });
            (stays ? kept : gone).push_back(std::move(member));
        }
        // The moved-from pointers are null and Snapshot dereferences each member, so they must go
        // before the lock is released.
        m_members.clear();
    }
    // Stopped out of the lock: a scrape meanwhile no longer lists them.
    for (auto &member : gone) {
        if (member->trace)
            member->trace->Stop();
        LogLine(member->entry.target, "no longer traced");
    }
    gone.clear();

    // Kept traces are counted before any new target, so a newcomer earlier in the list cannot take
    // their place.
    int traced = 0;
    int held = 0;
    for (const auto &member : kept)
        if (member->trace) {
            ++traced;
            held += DescriptorsPerTarget(member->entry.probe);
        }
    std::vector<std::unique_ptr<Member>> members;
    for (const TargetEntry &entry : entries) {
        // A member moved out earlier leaves a null slot, hence the test before SameAs.
        const auto old = std::find_if(kept.begin(), kept.end(),
            [&](const std::unique_ptr<Member> &member) { return member && member->entry.SameAs(entry); });
        if (old != kept.end()) {
            members.push_back(std::move(*old));
            continue;
        }
        auto member = std::make_unique<Member>();
        member->entry = entry;
        const int needed = DescriptorsPerTarget(entry.probe);
        // With 7 descriptors and 5 held, a TCP target needs 3 and is refused (8 > 7), yet an ICMP
        // one after it needs 2 and still fits. The sum is taken as long so that it cannot
        // overflow.
        if (long(held) + needed > descriptors) {
            member->refused.target = entry.target;
            member->refused.labels = entry.labels;
            member->refused.failedDiscoveries[FAILURE_NO_ICMP] = 1;
            LogLine(entry.target,
                "not traced: no descriptors left under the open-file limit (" + std::to_string(traced)
                    + " targets fit); raise LimitNOFILE or ulimit -n");
        } else {
            held += needed;
            MetricsPacing pacing = m_pacing;
            // An interval of 2.5 s becomes 2500 ms in this target's copy of the pacing; -1 leaves
            // the common one.
            if (entry.intervalSeconds > 0)
                pacing.intervalMs = int(std::lround(entry.intervalSeconds * 1000));
            member->trace = std::make_unique<MetricsTrace>(entry.target, m_options, ROUTE_RETRY_PAUSE_MS, pacing);
            member->trace->SetLabels(entry.labels);
            member->trace->SetProbeOptions(entry.probe);
            // The last settings before Start. An empty std::function would throw when called,
            // hence the test.
            if (m_prepare)
                m_prepare(*member->trace);
            member->trace->Start();
            ++traced;
        }
        members.push_back(std::move(member));
    }
    std::lock_guard lock(m_lock);
    m_members = std::move(members);
}

// The list is swapped out under the lock and the traces are stopped after it, so a second call,
// such as the destructor's, finds nothing to do.
void MetricsFleet::Stop()
{
    std::vector<std::unique_ptr<Member>> members;
    {
        std::lock_guard lock(m_lock);
        members.swap(m_members);
    }
    for (auto &member : members)
        if (member->trace)
            member->trace->Stop();
}

// The list's lock is held while each trace takes its own, always in that order. A target that did
// not fit gives its stored refused series, so it still shows up in the result.
std::vector<TargetSeries> MetricsFleet::Snapshot() const
{
    std::lock_guard lock(m_lock);
    std::vector<TargetSeries> series;
    series.reserve(m_members.size());
    for (const auto &member : m_members)
        series.push_back(member->trace ? member->trace->Snapshot() : member->refused);
    return series;
}

size_t MetricsFleet::Size() const
{
    std::lock_guard lock(m_lock);
    return m_members.size();
}

int MetricsFleet::Traced() const
{
    std::lock_guard lock(m_lock);
    return int(
        std::count_if(m_members.begin(), m_members.end(), [](const auto &member) { return bool(member->trace); }));
}

// Uses the same cost function as Apply, so the sum agrees with what was charged there; refused
// targets count as 0.
int MetricsFleet::TracedDescriptors() const
{
    std::lock_guard lock(m_lock);
    int held = 0;
    for (const auto &member : m_members)
        if (member->trace)
            held += DescriptorsPerTarget(member->entry.probe);
    return held;
}
