/*
 * Turns the counts kept for each target and hop into Prometheus metric families and then into the
 * text a scrape returns. HopSeries::Count sorts each ping's outcome into plain counters and
 * per-bucket reply counts; MetricFamilies later reads those figures, without changing them, and
 * builds labelled gauges, counters and histograms. Times are held in whole microseconds, and
 * become seconds only when a histogram is built. Label values go through one helper that repairs
 * their UTF-8, and status codes become label text through one table, which also supplies the help
 * texts.
 */
#include "metricstext.h"

#include "echo/ipstatus.h"
#include "echo/outcome.h"
#include "trace/session.h"

#include <prometheus/text_serializer.h>

#include <QString>
#include <QStringList>

#include <cmath>
#include <iterator>
#include <limits>
#include <sstream>

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Ties a numeric echo status to the label text its series carry.
struct StatusName
{
    DWORD status;
    const char *label;
};

// StatusLabel and StatusHelp both read this table, so a status added here gets its label and its
// help entry together. The label is part of a series' identity: rewording one ends the old series
// and starts a new one in Prometheus.
const StatusName statusNames[] = {
    { 11001, "buffer_too_small" },
    { 11002, "net_unreachable" },
    { 11003, "host_unreachable" },
    { 11004, "protocol_unreachable" },
    { 11005, "port_unreachable" },
    { 11006, "no_resources" },
    { 11007, "bad_option" },
    { 11008, "hardware_error" },
    { 11009, "packet_too_big" },
    { IP_TIMED_OUT, "timed_out" },
    { 11011, "bad_request" },
    { 11012, "bad_route" },
    { IP_TTL_EXPIRED, "ttl_expired" },
    { 11014, "ttl_expired_reassembly" },
    { 11015, "parameter_problem" },
    { 11016, "source_quench" },
    { 11017, "option_too_big" },
    { 11018, "bad_destination" },
};

// One shared label for every status outside the table, so unexpected codes add at most one series
// per hop and family instead of one per code.
const char UNKNOWN_STATUS[] = "unknown";

// "ttl_expired (TTL expired in transit), ..." for the HELP of the families with a status label.
std::string StatusHelp()
{
    std::string text;
    for (const StatusName &name : statusNames) {
        // A timeout is no error answer, so the shared list leaves it out; the help texts of the
        // families that do count timeouts explain it in their own words.
        if (name.status == IP_TIMED_OUT)
            continue;
        text += text.empty() ? "" : ", ";
        text += std::string(name.label) + " (" + IpStatusText(int(name.status)) + ")";
    }
    return text + ", " + UNKNOWN_STATUS + " (any other status)";
}

// Label values such as targets and reverse names can hold arbitrary bytes, so each is made valid
// UTF-8 here. The label's name is passed on unchecked.
ClientMetric::Label Label(const char *name, std::string_view value)
{
    return { name, ValidUtf8(value) };
}

ClientMetric Gauge(std::vector<ClientMetric::Label> labels, double value)
{
    ClientMetric metric;
    metric.label = std::move(labels);
    metric.gauge.value = value;
    return metric;
}

// Counts arrive as doubles, which hold whole numbers exactly up to 2^53.
ClientMetric Counter(std::vector<ClientMetric::Label> labels, double value)
{
    ClientMetric metric;
    metric.label = std::move(labels);
    metric.counter.value = value;
    return metric;
}

// The labels of every series of a target: target (unless left out) and the target's own.
std::vector<ClientMetric::Label> TargetLabels(const TargetSeries &target, bool targetLabel)
{
    std::vector<ClientMetric::Label> labels;
    if (targetLabel)
        labels.push_back(Label("target", target.target));
    for (const auto &[name, value] : target.labels)
        labels.push_back(Label(name.c_str(), value));
    return labels;
}

// Takes the labels by value, so the caller's list stays as it was and can be extended again for
// the next status or hop.
std::vector<ClientMetric::Label> With(std::vector<ClientMetric::Label> labels, const char *name, std::string_view value)
{
    labels.push_back(Label(name, value));
    return labels;
}

// Prometheus buckets are cumulative while HopSeries keeps each bucket's own replies, so a running
// sum is built. With bounds of 1000 and 5000 us and replies 2, 3, 1, the buckets are 0.001 s: 2,
// 0.005 s: 5, +Inf: 6, and the sample count is 6.
ClientMetric Histogram(const TargetSeries &target, std::vector<ClientMetric::Label> labels, const HopSeries &hop)
{
    ClientMetric metric;
    metric.label = std::move(labels);
    std::uint64_t cumulative = 0;
    const RttBucketBounds &bounds = target.bucketBounds;
    for (size_t bucket = 0; bucket <= bounds.size(); ++bucket) {
        // Count sizes the vector only when a reply arrives, so a missing entry reads as zero and a
        // hop without replies still gets a full set of buckets.
        cumulative += bucket < hop.bucketReplies.size() ? hop.bucketReplies[bucket] : 0;
        const double bound = bucket < bounds.size() ? bounds[bucket] / 1e6 : std::numeric_limits<double>::infinity();
        metric.histogram.bucket.push_back({ cumulative, bound });
    }
    // After the last round the sum covers the +Inf bucket too, so the count and that bucket agree,
    // as the format requires.
    metric.histogram.sample_count = cumulative;
    metric.histogram.sample_sum = double(hop.rttTotalUs) / 1e6;
    return metric;
}

// The counts of counter, with every label of known at 0 where nothing was counted yet, so that the
// first failure is an increase.
std::map<std::string, std::uint64_t> WithKnownAtZero(
    std::map<std::string, std::uint64_t> counter, std::initializer_list<const char *> known)
{
    // try_emplace leaves a label that already has a count untouched and only adds the absent ones.
    for (const char *label : known)
        counter.try_emplace(label, 0);
    return counter;
}

MetricFamily Family(const char *name, MetricType type, std::string help)
{
    MetricFamily family;
    family.name = name;
    family.type = type;
    family.help = std::move(help);
    return family;
}

} // namespace

// Every call counts as one request sent, whatever its outcome. A reply goes into the first bucket
// whose bound is not below its time: with bounds 1000 and 5000, 1000 us lands in bucket 0, 1001 in
// bucket 1 and 6000 in bucket 2, the one past the last bound.
void HopSeries::Count(DWORD status, DWORD microseconds, const RttBucketBounds &bounds)
{
    ++sent;
    const EchoOutcome outcome = ClassifyMonitoringOutcome(status);
    if (outcome == EchoOutcome::Answered) {
        ++received;
        // One slot more than there are bounds, for replies slower than them all. Bounds must stay
        // the same through a series' life: a shorter list would cut counts off here, and a changed
        // one would mix replies sorted by different limits.
        bucketReplies.resize(bounds.size() + 1);
        size_t bucket = 0;
        while (bucket < bounds.size() && microseconds > bounds[bucket])
            ++bucket;
        ++bucketReplies[bucket];
        rttTotalUs += microseconds;
    } else if (outcome == EchoOutcome::Error) {
        // A silence is loss, which sent and received show; only real error answers are errors.
        ++errors[StatusLabel(status)];
    }
}

RttBucketBounds DefaultRttBucketBounds()
{
    return RttBucketBounds(std::begin(DEFAULT_RTT_BUCKET_BOUNDS_US), std::end(DEFAULT_RTT_BUCKET_BOUNDS_US));
}

// Parses into a local list and assigns it only at the end, so bounds keeps its old value on any
// error. "0.001, 0.005" gives 1000 and 5000. An empty text splits into one empty part, which is no
// number and is refused.
std::string ParseRttBucketBounds(const std::string &text, RttBucketBounds &bounds)
{
    RttBucketBounds parsed;
    const QStringList parts = QString::fromStdString(text).split(',');
    for (const QString &part : parts) {
        bool ok = false;
        const double seconds = part.trimmed().toDouble(&ok);
        // The range is tested in negated form so that NaN, for which every comparison is false, is
        // refused as well.
        if (!ok || !(seconds >= 1e-6 && seconds <= 60))
            return "--buckets takes seconds from 0.000001 to 60, separated by commas: '" + part.toStdString() + "'";
        // Rounded before the order check, so bounds that differ by less than a microsecond are
        // caught: 0.0000011 and 0.0000014 both become 1, and the second is refused.
        const DWORD microseconds = DWORD(std::llround(seconds * 1e6));
        if (!parsed.empty() && microseconds <= parsed.back())
            return "--buckets takes each bound above the one before it";
        parsed.push_back(microseconds);
    }
    if (int(parsed.size()) > RTT_BUCKET_BOUNDS_LIMIT)
        return "--buckets takes at most " + std::to_string(RTT_BUCKET_BOUNDS_LIMIT) + " bounds";
    bounds = std::move(parsed);
    return {};
}

std::string StatusLabel(DWORD status)
{
    for (const StatusName &name : statusNames)
        if (name.status == status)
            return name.label;
    return UNKNOWN_STATUS;
}

// Decoding and encoding again replaces malformed bytes with U+FFFD, while valid text comes back
// unchanged. The size is passed because a string_view need not end in a null.
std::string ValidUtf8(std::string_view value)
{
    return QString::fromUtf8(value.data(), qsizetype(value.size())).toUtf8().toStdString();
}

// Sets up every family first, then makes one pass over the targets, adding each one's series to
// the families, since the text format wants a family's series together. Without targetLabel, only
// the targets' own labels tell them apart, so several targets lacking distinct ones would yield
// duplicate series.
std::vector<MetricFamily> MetricFamilies(const std::vector<TargetSeries> &targets, bool targetLabel)
{
    MetricFamily up = Family("hopwarden_target_up", MetricType::Gauge,
        "1 while a route that reaches the target is monitored and the target answers, else 0 (see "
        "hopwarden_discovery_failures_total and hopwarden_target_down_total).");
    MetricFamily hopCount
        = Family("hopwarden_target_hops", MetricType::Gauge, "Hops on the route to the target as last discovered.");
    MetricFamily info = Family("hopwarden_hop_info", MetricType::Gauge,
        "The address and reverse name of each hop as last discovered (with --asn its AS number once known), always 1; "
        "empty for a hop that never answered.");
    MetricFamily sent = Family("hopwarden_hop_sent_total", MetricType::Counter, "Echo requests sent to the hop.");
    MetricFamily received
        = Family("hopwarden_hop_received_total", MetricType::Counter, "Echo replies received from the hop.");
    MetricFamily rtt
        = Family("hopwarden_hop_rtt_seconds", MetricType::Histogram, "Round-trip times of the hop's echo replies.");
    MetricFamily errors = Family("hopwarden_hop_errors_total", MetricType::Counter,
        "Echo requests to the hop answered with an error instead of a reply, by status: " + StatusHelp()
            + ". Silences are loss, not errors.");
    MetricFamily discoveries = Family(
        "hopwarden_discoveries_total", MetricType::Counter, "Discoveries of the route to the target, started.");
    MetricFamily changes = Family("hopwarden_route_changes_total", MetricType::Counter,
        "Changes of the route to the target: a discovery that found another route than the last one that reached "
        "the target.");
    MetricFamily last = Family("hopwarden_last_discovery_timestamp_seconds", MetricType::Gauge,
        "Unix time at which the last discovery of the route started.");
    MetricFamily failed = Family("hopwarden_discovery_failures_total", MetricType::Counter,
        std::string("Discoveries that ended without reaching the target, by status: ") + FAILURE_NAME_NOT_RESOLVED
            + " (the name did not resolve), " + FAILURE_MAX_HOPS + " (the hop limit was reached), " + FAILURE_NO_ICMP
            + " (no ICMP socket), " + FAILURE_TARGET_NOT_REACHED + " (the route ended short of the target), "
            + StatusHelp() + "; timed_out is a route that ends in silence.");
    MetricFamily down = Family("hopwarden_target_down_total", MetricType::Counter,
        std::string("Times the monitored target stopped answering, by the status of its pings then: ")
            + STATUS_TIMED_OUT + " (no reply), or an error status as in hopwarden_hop_errors_total.");

    for (const TargetSeries &target : targets) {
        const std::vector<ClientMetric::Label> labels = TargetLabels(target, targetLabel);
        up.metric.push_back(Gauge(labels, target.up ? 1 : 0));
        hopCount.metric.push_back(Gauge(labels, double(target.hops.size())));
        discoveries.metric.push_back(Counter(labels, double(target.discoveries)));
        changes.metric.push_back(Counter(labels, double(target.routeChanges)));
        // Before the first discovery there is no series at all, rather than a timestamp in 1970.
        if (target.lastDiscoverySeconds > 0)
            last.metric.push_back(Gauge(labels, target.lastDiscoverySeconds));
        // Only these expected reasons are shown at zero; any other status gains its series once it
        // has been counted.
        for (const auto &[status, count] : WithKnownAtZero(target.failedDiscoveries,
                 { FAILURE_NAME_NOT_RESOLVED, FAILURE_MAX_HOPS, FAILURE_NO_ICMP, FAILURE_TARGET_NOT_REACHED,
                     STATUS_TIMED_OUT }))
            failed.metric.push_back(Counter(With(labels, "status", status), double(count)));
        for (const auto &[status, count] : WithKnownAtZero(target.targetDown, { STATUS_TIMED_OUT }))
            down.metric.push_back(Counter(With(labels, "status", status), double(count)));
        for (const HopSeries &hop : target.hops) {
            const std::vector<ClientMetric::Label> hopLabels = With(labels, "hop", hop.hop);
            std::vector<ClientMetric::Label> infoLabels
                = With(With(hopLabels, "address", hop.address), "name", hop.name);
            // The label is added only once there is a value, so learning it starts a new info
            // series in place of the one without it.
            if (!hop.asn.empty())
                infoLabels.push_back(Label("asn", hop.asn));
            info.metric.push_back(Gauge(std::move(infoLabels), 1));
            // A hop that never answered is never pinged: its info series alone lists it.
            if (hop.address.empty())
                continue;
            sent.metric.push_back(Counter(hopLabels, double(hop.sent)));
            received.metric.push_back(Counter(hopLabels, double(hop.received)));
            rtt.metric.push_back(Histogram(target, hopLabels, hop));
            // No zeros are filled in here: a hop has an error series only for the statuses it has
            // actually returned.
            for (const auto &[status, count] : hop.errors)
                errors.metric.push_back(Counter(With(hopLabels, "status", status), double(count)));
        }
    }
    return { up, hopCount, info, sent, received, rtt, errors, discoveries, changes, last, failed, down };
}

MetricFamily BuildInfoFamily(const char *version)
{
    MetricFamily family = Family("hopwarden_build_info", MetricType::Gauge, "The exporter's version, always 1.");
    family.metric.push_back(Gauge({ Label("version", version) }, 1));
    return family;
}

std::string FormatFamilies(const std::vector<MetricFamily> &families)
{
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, families);
    return text.str();
}

// Leaves out the build and process families, which a caller that wants them adds before calling
// FormatFamilies.
std::string FormatMetrics(const std::vector<TargetSeries> &targets)
{
    return FormatFamilies(MetricFamilies(targets));
}
