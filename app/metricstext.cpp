/*
 * Counts ping outcomes per hop and turns the counts into exposition text. HopSeries::Count updates
 * the figures as results come in; FormatMetrics later reads them and appends to one string through
 * the small helpers above it. The format wants a family's samples together under its header, so
 * the targets are walked once per family rather than once in all.
 */
#include "metricstext.h"

#include "echo/ipstatus.h"
#include "trace/session.h"

#include <QString>

#include <cstdio>

namespace {

struct Family
{
    const char *name;
    const char *type;
    const char *help;
};

const Family targetHops = { "hopwarden_target_hops", "gauge", "Hops on the route to the target as last discovered." };
const Family targetUp = { "hopwarden_target_up", "gauge", "1 while the target's route is monitored, else 0." };
const Family hopSent = { "hopwarden_hop_sent_total", "counter", "Echo requests sent to the hop." };
const Family hopReceived = { "hopwarden_hop_received_total", "counter", "Echo replies received from the hop." };
// The samples carry this name with _bucket, _sum and _count added. AddHistogram spells those names
// out, so a rename has to be made there too.
const Family hopRtt = { "hopwarden_hop_rtt_seconds", "histogram", "Round-trip times of the hop's replies." };
const Family hopErrors
    = { "hopwarden_hop_errors_total", "counter", "Echo requests to the hop answered with an error status, by status." };

void AddHeader(std::string &text, const Family &family)
{
    text += "# HELP ";
    text += family.name;
    text += ' ';
    text += family.help;
    text += "\n# TYPE ";
    text += family.name;
    text += ' ';
    text += family.type;
    text += '\n';
}

// Only the value is escaped; the name has to be a valid label name already.
std::string Label(const char *name, std::string_view value)
{
    return std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
}

std::string TargetLabels(const TargetSeries &target)
{
    return Label("target", target.target);
}

// These labels are the hop's identity in every per-hop family. An empty address or name is still
// written, as address="", so the set of labels stays the same.
std::string HopLabels(const TargetSeries &target, const HopSeries &hop)
{
    return TargetLabels(target) + "," + Label("hop", hop.hop) + "," + Label("address", hop.address) + ","
        + Label("name", hop.name);
}

// Takes the labels without their braces, so callers can append further ones, and whole numbers
// only.
void AddSample(std::string &text, const char *name, const std::string &labels, std::uint64_t value)
{
    text += name;
    text += '{';
    text += labels;
    text += "} ";
    text += std::to_string(value);
    text += '\n';
}

// Seconds from microseconds, exactly: six decimals, trailing zeros dropped.
std::string Seconds(std::uint64_t microseconds)
{
    // 2500 gives "0", then ".002500", trimmed to "0.0025"; 1000000 has no fraction and gives "1".
    std::string text = std::to_string(microseconds / 1000000);
    if (const std::uint64_t fraction = microseconds % 1000000) {
        // Exactly fits the point, six digits and the terminator.
        char digits[8];
        std::snprintf(digits, sizeof digits, ".%06u", unsigned(fraction));
        std::string decimals = digits;
        // The fraction is not zero here, so a digit other than 0 remains and the text cannot end
        // in the point.
        decimals.erase(decimals.find_last_not_of('0') + 1);
        text += decimals;
    }
    return text;
}

// The stored buckets count each reply once, while the format wants running totals: stored counts
// of 3, 2 and 0 are written as 3, 5 and 5.
void AddHistogram(std::string &text, const std::string &labels, const HopSeries &hop)
{
    std::uint64_t cumulative = 0;
    for (int bucket = 0; bucket < RTT_BUCKET_COUNT; ++bucket) {
        cumulative += hop.bucketReplies[bucket];
        // The last bucket has no entry in the bounds array, so it must not be looked up there.
        const std::string bound = bucket + 1 < RTT_BUCKET_COUNT ? Seconds(RTT_BUCKET_BOUNDS_US[bucket]) : "+Inf";
        AddSample(text, "hopwarden_hop_rtt_seconds_bucket", labels + ",le=\"" + bound + "\"", cumulative);
    }
    // Written by hand because the sum is a decimal, which AddSample does not take.
    text += "hopwarden_hop_rtt_seconds_sum{" + labels + "} " + Seconds(hop.rttTotalUs) + "\n";
    // After the loop the running total covers every bucket, so the count equals the +Inf sample,
    // as the format requires.
    AddSample(text, "hopwarden_hop_rtt_seconds_count", labels, cumulative);
}

} // namespace

void HopSeries::Count(DWORD status, DWORD microseconds)
{
    ++sent;
    // An expired TTL is how a router along the route answers, so it is a reply with a time of its
    // own.
    if (status == IP_SUCCESS_STATUS || status == IP_TTL_EXPIRED) {
        ++received;
        int bucket = 0;
        // Bounds are inclusive: 500 stays in bucket 0 and 501 goes to bucket 1. Anything above
        // 2000000 ends in the last bucket, where the first test stops the loop before it reads
        // past the bounds.
        while (bucket + 1 < RTT_BUCKET_COUNT && microseconds > RTT_BUCKET_BOUNDS_US[bucket])
            ++bucket;
        ++bucketReplies[bucket];
        rttTotalUs += microseconds;
    } else if (status != IP_TIMED_OUT) {
        // A silence is loss, which sent and received show; only real error answers are errors.
        ++errors[IpStatusText(int(status))];
    }
}

std::string EscapeLabelValue(std::string_view value)
{
    // Decoding and encoding again puts the replacement character in place of malformed bytes, so
    // one bad name cannot spoil the whole text.
    const QByteArray valid = QString::fromUtf8(value.data(), qsizetype(value.size())).toUtf8();
    std::string escaped;
    escaped.reserve(size_t(valid.size()));
    // Going byte by byte is enough: in UTF-8 the bytes of a multi-byte character never equal one
    // of these ASCII characters.
    for (const char c : valid) {
        switch (c) {
        case '\\':
            escaped += "\\\\";
            break;
        case '"':
            escaped += "\\\"";
            break;
        case '\n':
            escaped += "\\n";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// Headers are written even when a family has no samples, as with an empty target list.
std::string FormatMetrics(const std::vector<TargetSeries> &targets)
{
    std::string text;
    AddHeader(text, targetUp);
    for (const TargetSeries &target : targets)
        AddSample(text, targetUp.name, TargetLabels(target), target.up ? 1 : 0);
    AddHeader(text, targetHops);
    for (const TargetSeries &target : targets)
        AddSample(text, targetHops.name, TargetLabels(target), target.hops.size());
    AddHeader(text, hopSent);
    for (const TargetSeries &target : targets)
        for (const HopSeries &hop : target.hops)
            AddSample(text, hopSent.name, HopLabels(target, hop), hop.sent);
    AddHeader(text, hopReceived);
    for (const TargetSeries &target : targets)
        for (const HopSeries &hop : target.hops)
            AddSample(text, hopReceived.name, HopLabels(target, hop), hop.received);
    AddHeader(text, hopRtt);
    for (const TargetSeries &target : targets)
        for (const HopSeries &hop : target.hops)
            AddHistogram(text, HopLabels(target, hop), hop);
    // A status appears only once it has occurred, so a hop without errors adds no line here. The
    // map keeps the statuses in sorted order.
    AddHeader(text, hopErrors);
    for (const TargetSeries &target : targets)
        for (const HopSeries &hop : target.hops)
            for (const auto &[status, count] : hop.errors)
                AddSample(text, hopErrors.name, HopLabels(target, hop) + "," + Label("status", status), count);
    return text;
}
