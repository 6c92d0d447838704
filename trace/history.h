// The latency history of a trace: per hop, what each second of the last hour and each minute before it
// brought (requests, replies, round-trip times). Fed from a view's calls, so any view can keep one; the
// counts add up to the Sent and Recv the hop table shows.
#pragma once

#include "platform/wintypes.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

class CPinger;
struct HopList;

// Bucket lengths in seconds, and how far back the one-second buckets reach before they roll into
// minutes. A minute rolls only as a whole, once all of it is older than the span, so the tiers never
// overlap in time.
inline constexpr std::int64_t HISTORY_SECOND_BUCKET = 1;
inline constexpr std::int64_t HISTORY_MINUTE_BUCKET = 60;
inline constexpr std::int64_t HISTORY_SECOND_SPAN = 3600;

struct HistoryBucket
{
    std::int64_t start = 0; // seconds since the epoch
    std::uint64_t sumUs = 0; // of the replies' round-trip times
    std::uint32_t minUs = UINT32_MAX;
    std::uint32_t maxUs = 0;
    std::uint32_t sent = 0;
    std::uint32_t received = 0;
    std::uint32_t lost = 0; // requests without a reply: time-outs and error statuses
    std::int32_t length = HISTORY_SECOND_BUCKET;

    std::int64_t end() const { return start + length; }
    // Round-trip average in microseconds; 0 without replies.
    double averageUs() const { return received ? double(sumUs) / received : 0.0; }
    // Adds the other bucket's counts and times; start and length stay.
    void merge(const HistoryBucket &other);
};

// One hop's buckets, oldest first: the minute tier, then the second tier.
class HopHistory
{
public:
    const std::vector<HistoryBucket> &minutes() const { return m_minutes; }
    const std::deque<HistoryBucket> &seconds() const { return m_seconds; }
    std::size_t bucketCount() const { return m_minutes.size() + m_seconds.size(); }
    // The bucket at index in time order, minutes first.
    const HistoryBucket &bucket(std::size_t index) const;
    // Every bucket merged into one (start and length of the whole).
    HistoryBucket totals() const;

    void record(std::int64_t second, std::uint32_t sent, std::uint32_t received, std::uint32_t lost, DWORD rttUs);
    // Moves every whole minute that ended at least HISTORY_SECOND_SPAN before now into the minute tier.
    void roll(std::int64_t now);

private:
    std::vector<HistoryBucket> m_minutes;
    std::deque<HistoryBucket> m_seconds;
};

class TraceHistory
{
public:
    // Milliseconds since the epoch; the system clock when none is given.
    using Clock = std::function<std::int64_t()>;
    explicit TraceHistory(Clock clock = {});
    void setClock(Clock clock);

    // The view's calls of the same names, with the pinger in the row's slot. A refresh of a row with
    // nothing recorded yet takes the counts it shows (the discovery reply); afterwards every outcome
    // comes through HopPinged. A hop that never answered shows no counts, and has no history.
    void InsertHopRow(int row);
    void RefreshHopRow(int row, const CPinger *hop);
    void HopPinged(int row, const CPinger *hop, DWORD status, DWORD microseconds);
    void ClearHopRows();
    // The view's call of that name: the trace stopped (idle) or went on (busy). Stopped time is kept from
    // the first stop after ClearHopRows, so the idle time before a trace is never shown as stopped.
    void ShowInputIdle(bool idle);

    int rowCount() const { return int(m_rows.size()); }
    // Null for a row that does not exist.
    const HopHistory *row(int row) const;
    // The clock's time in whole seconds.
    std::int64_t now() const;
    // The earliest bucket's start over all rows, or now() when there is none.
    std::int64_t firstSecond() const;
    // The times the trace stood stopped, oldest first, each [start, end) in seconds; one that goes on
    // ends at now() + 1.
    std::vector<std::pair<std::int64_t, std::int64_t>> stoppedSpans() const;
    // When the rows were last cleared (the trace's start), or NO_TRACE_START when they never were.
    std::int64_t traceStart() const { return m_traceStart; }
    // Seconds from traceStart() up to now() (up to the last stop while stopped), stopped time left out.
    std::int64_t runningSeconds() const;
    static constexpr std::int64_t NO_TRACE_START = std::numeric_limits<std::int64_t>::min();

    // Changes with every outcome recorded and every row inserted or cleared, so a display can tell
    // whether it has anything new to paint.
    std::uint64_t revision() const { return m_revision; }
    // Bytes held by the buckets and their containers.
    std::size_t memoryUsed() const;

private:
    static constexpr std::int64_t NO_SECOND_YET = std::numeric_limits<std::int64_t>::min();

    HopHistory *mutableRow(int row);
    // now(), remembered as the latest second an outcome was filed in.
    std::int64_t stamp();

    Clock m_clock;
    std::vector<HopHistory> m_rows;
    // A clock set back never files an outcome before an earlier one. Nothing is filed yet: the least
    // second there is, so that a clock before 1970 is taken as it reads.
    std::int64_t m_lastSecond = NO_SECOND_YET;
    std::uint64_t m_revision = 0;
    std::int64_t m_traceStart = NO_TRACE_START;
    bool m_idle = false;
    // Closed stops; m_stoppedSince is the start of the one going on, when the trace is stopped now.
    std::vector<std::pair<std::int64_t, std::int64_t>> m_stops;
    std::int64_t m_stoppedSince = NO_SECOND_YET;
};

// The header and one line per hop and bucket, hop by hop, oldest bucket first: the bucket's start as
// UTC in ISO 8601, the hop number and address as the table shows them, the counts and the round-trip
// times in milliseconds (empty without replies).
std::string HistoryCsv(const TraceHistory &history, const HopList &hops);
