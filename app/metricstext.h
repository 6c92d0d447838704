// The exporter's figures and their text in the Prometheus exposition format (version 0.0.4): what
// each hop of each target has counted since its series began.
#pragma once

#include "platform/wintypes.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char METRICS_CONTENT_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";

// Upper bounds of the round-trip histogram's buckets in microseconds; +Inf follows the last.
inline constexpr DWORD RTT_BUCKET_BOUNDS_US[]
    = { 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2000000 };
inline constexpr int RTT_BUCKET_COUNT = int(sizeof RTT_BUCKET_BOUNDS_US / sizeof RTT_BUCKET_BOUNDS_US[0]) + 1;

// One hop's series. The labels name it; a hop whose labels stay the same across a new discovery of the
// route keeps counting in the same series.
struct HopSeries
{
    std::string hop; // the hop number as shown
    std::string address; // dotted, empty for a hop that never answered
    std::string name;

    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    // Replies per bucket, each counted once in the first bucket whose bound it does not exceed.
    std::uint64_t bucketReplies[RTT_BUCKET_COUNT] = {};
    std::uint64_t rttTotalUs = 0;
    std::map<std::string, std::uint64_t> errors; // by IP status text

    // One outcome of a ping: a reply (with its time), a silence, or an error status.
    void Count(DWORD status, DWORD microseconds);
};

struct TargetSeries
{
    std::string target; // as typed
    bool up = false; // monitoring
    std::vector<HopSeries> hops;
};

// A label value between double quotes: backslash, double quote and line feed escaped, and bytes that
// are not UTF-8 replaced, since names come from reverse lookups, that is from anyone.
std::string EscapeLabelValue(std::string_view value);

// Every family with its HELP and TYPE lines, the series of all targets grouped under their family.
std::string FormatMetrics(const std::vector<TargetSeries> &targets);
