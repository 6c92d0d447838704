// The exporter's figures as Prometheus metric families: what each hop of each target has counted
// since its series began, and what each target's discoveries found. The text format is prometheus-cpp's.
#pragma once

#include "platform/wintypes.h"

#include <prometheus/metric_family.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The text format's media type, for GET and HEAD /metrics.
inline constexpr char METRICS_CONTENT_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";

// Upper bounds of the round-trip histogram's buckets in microseconds by default: a factor of four apart
// from a LAN hop's 0.5 ms to a satellite link's 512 ms, so that with +Inf, the sum, the count, the info
// series and the two counters a hop costs 12 series. --buckets chooses others.
inline constexpr DWORD DEFAULT_RTT_BUCKET_BOUNDS_US[] = { 500, 2000, 8000, 32000, 128000, 512000 };
// At most this many bounds may be chosen.
inline constexpr int RTT_BUCKET_BOUNDS_LIMIT = 64;

using RttBucketBounds = std::vector<DWORD>;
RttBucketBounds DefaultRttBucketBounds();
// A --buckets LIST: seconds, comma-separated, each above the one before, from 1 µs to 60 s; an empty
// text when it is good, else what is wrong.
std::string ParseRttBucketBounds(const std::string &text, RttBucketBounds &bounds);

// One hop's series. Counters and the histogram are labelled by target and hop only; the address and
// name are on the hop's info series, so a new name or address makes no new counter series. A hop that
// never answered has its info series alone.
struct HopSeries
{
    std::string hop; // the hop number as shown
    std::string address; // dotted, empty for a hop that never answered
    std::string name;
    std::string asn; // the AS number ("64500") with --asn once answered, else empty and no label

    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    // Replies per bucket, each counted once in the first bucket whose bound it does not exceed; one
    // more than the bounds, for +Inf.
    std::vector<std::uint64_t> bucketReplies;
    std::uint64_t rttTotalUs = 0;
    std::map<std::string, std::uint64_t> errors; // by status label (StatusLabel)

    // One outcome of a monitoring ping: a reply (with its time), a silence, or an error status, as
    // ClassifyMonitoringOutcome tells them apart: a "TTL expired in transit" answer to a monitoring ping
    // means that the ping never reached the hop (a routing loop), so it is an error.
    void Count(DWORD status, DWORD microseconds, const RttBucketBounds &bounds);
};

struct TargetSeries
{
    std::string target; // as typed
    // Labels of the target's own (from a targets file), on every series of it after target.
    std::vector<std::pair<std::string, std::string>> labels;
    bool up = false; // monitoring a route that reaches the target
    std::vector<HopSeries> hops;

    std::uint64_t discoveries = 0; // started, the first one included
    std::uint64_t routeChanges = 0; // discoveries asked for because the route changed
    double lastDiscoverySeconds = 0; // Unix time of the last discovery's start, 0 before the first
    std::map<std::string, std::uint64_t> failedDiscoveries; // by status label
    // Times the monitored target stopped answering, by the status of its pings then.
    std::map<std::string, std::uint64_t> targetDown;
    RttBucketBounds bucketBounds = DefaultRttBucketBounds();
};

// The short, stable label of an IP status ("ttl_expired", "host_unreachable" ...), for the status
// label of errors and failed discoveries; every label's text is in the families' HELP.
std::string StatusLabel(DWORD status);
// Labels of discoveries that failed without an IP status.
inline constexpr char FAILURE_NAME_NOT_RESOLVED[] = "name_not_resolved";
inline constexpr char FAILURE_MAX_HOPS[] = "max_hops";
inline constexpr char FAILURE_NO_ICMP[] = "no_icmp";
inline constexpr char FAILURE_TARGET_NOT_REACHED[] = "target_not_reached";
// The label of a silence: a route that ends in it, a target that stopped answering.
inline constexpr char STATUS_TIMED_OUT[] = "timed_out";

// Bytes that are not UTF-8 replaced, since names come from reverse lookups, that is from anyone. The
// text format's own escapes (backslash, double quote, line feed) are the serializer's.
std::string ValidUtf8(std::string_view value);

// Every family of the targets, hops and the exporter itself; without the target label for a scrape
// that names its target (Prometheus adds its own).
std::vector<prometheus::MetricFamily> MetricFamilies(const std::vector<TargetSeries> &targets, bool targetLabel = true);

// hopwarden_build_info{version} 1.
prometheus::MetricFamily BuildInfoFamily(const char *version);

// The families in the Prometheus text format (version 0.0.4).
std::string FormatFamilies(const std::vector<prometheus::MetricFamily> &families);
std::string FormatMetrics(const std::vector<TargetSeries> &targets);
