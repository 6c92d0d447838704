/*
 * Files ping outcomes into time buckets per hop and reads them back as totals, stopped spans and
 * CSV lines. The view's calls reach TraceHistory, which stamps each outcome with a second that
 * does not run backwards within a trace and hands it to the row's HopHistory. That first rolls
 * aged seconds into minutes, then adds to the newest second. The time order of both tiers rests on
 * those non-decreasing stamps.
 */
#include "history.h"

#include "columns.h"
#include "hopdata.h"
#include "session.h"

#include "echo/outcome.h"
#include "echo/pinger.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

std::int64_t systemMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t minuteOf(std::int64_t second)
{
    // Floor division: a clock before the epoch still files whole minutes.
    const std::int64_t minute = second / HISTORY_MINUTE_BUCKET * HISTORY_MINUTE_BUCKET;
    // Division truncates toward zero, so second -61 first gives -60, which lies after it; one step
    // back files it under -120.
    return minute > second ? minute - HISTORY_MINUTE_BUCKET : minute;
}

std::string utcText(std::int64_t second)
{
    const std::time_t time = std::time_t(second);
    std::tm parts {};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

} // namespace

void HistoryBucket::merge(const HistoryBucket &other)
{
    sent += other.sent;
    received += other.received;
    lost += other.lost;
    sumUs += other.sumUs;
    // An empty bucket holds UINT32_MAX as its minimum and 0 as its maximum, so merging one leaves
    // the extremes as they were.
    minUs = std::min(minUs, other.minUs);
    maxUs = std::max(maxUs, other.maxUs);
}

const HistoryBucket &HopHistory::bucket(std::size_t index) const
{
    // The index must be below bucketCount(); nothing checks it here. With 2 minutes held, index 3
    // is the second tier's entry 1.
    return index < m_minutes.size() ? m_minutes[index] : m_seconds[index - m_minutes.size()];
}

HistoryBucket HopHistory::totals() const
{
    HistoryBucket all;
    if (bucketCount() == 0)
        return all;
    all.start = bucket(0).start;
    // Measured from the first start to the last end, so stretches without a bucket count toward
    // the length.
    all.length = std::int32_t(bucket(bucketCount() - 1).end() - all.start);
    for (const HistoryBucket &minute : m_minutes)
        all.merge(minute);
    for (const HistoryBucket &second : m_seconds)
        all.merge(second);
    return all;
}

void HopHistory::record(
    std::int64_t second, std::uint32_t sent, std::uint32_t received, std::uint32_t lost, DWORD rttUs)
{
    // Rolling comes first and may empty the second tier, which is why the next test asks for that
    // before looking at the back.
    roll(second);
    if (m_seconds.empty() || m_seconds.back().start != second) {
        HistoryBucket fresh;
        fresh.start = second;
        m_seconds.push_back(fresh);
    }
    HistoryBucket &bucket = m_seconds.back();
    bucket.sent += sent;
    bucket.received += received;
    bucket.lost += lost;
    if (received) {
        // The one time given stands for all the replies counted, so it is weighted by their number
        // to keep sum / received a true average. It is widened first, as the product may exceed 32
        // bits.
        bucket.sumUs += std::uint64_t(rttUs) * received;
        bucket.minUs = std::min(bucket.minUs, std::uint32_t(rttUs));
        bucket.maxUs = std::max(bucket.maxUs, std::uint32_t(rttUs));
    }
}

void HopHistory::roll(std::int64_t now)
{
    while (!m_seconds.empty()) {
        const HistoryBucket &oldest = m_seconds.front();
        const std::int64_t minute = minuteOf(oldest.start);
        // The buckets are in time order, so the first minute that is too young ends the loop. At
        // now = 7300 the limit is 3700: the minute from 3600 ends at 3660 and rolls, the one from
        // 3660 ends at 3720 and stays.
        if (minute + HISTORY_MINUTE_BUCKET > now - HISTORY_SECOND_SPAN)
            break;
        if (m_minutes.empty() || m_minutes.back().start != minute) {
            HistoryBucket fresh;
            fresh.start = minute;
            fresh.length = HISTORY_MINUTE_BUCKET;
            m_minutes.push_back(fresh);
        }
        // Merge before the pop: oldest refers to the front element, which pop_front destroys.
        m_minutes.back().merge(oldest);
        m_seconds.pop_front();
    }
}

// An empty function is replaced by the system clock, so m_clock can be called without a check.
TraceHistory::TraceHistory(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock(systemMilliseconds))
{ }

void TraceHistory::setClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : Clock(systemMilliseconds);
}

void TraceHistory::InsertHopRow(int row)
{
    if (row < 0)
        return;
    // Inserting past the end first fills the gap with empty histories, so that the new one lands
    // at index row.
    if (row > rowCount())
        m_rows.resize(std::size_t(row));
    m_rows.insert(m_rows.begin() + row, HopHistory());
    ++m_revision;
}

void TraceHistory::RefreshHopRow(int row, const CPinger *hop)
{
    HopHistory *history = mutableRow(row);
    // Only a row without buckets is seeded from the pinger's counters; doing it again would count
    // outcomes twice that HopPinged has filed.
    if (!history || !hop || hop->IsNoResponse() || history->bucketCount() != 0 || hop->GetSent() <= 0)
        return;
    const auto sent = std::uint32_t(hop->GetSent());
    // Held within 0 and sent, so that the unsigned sent - received cannot wrap: 1 sent with 2
    // received files 1 reply and 0 lost.
    const auto received = std::uint32_t(std::clamp(hop->GetReceived(), 0, hop->GetSent()));
    history->record(stamp(), sent, received, sent - received, hop->GetLastRttMicroseconds());
    ++m_revision;
}

void TraceHistory::HopPinged(int row, const CPinger *hop, DWORD status, DWORD microseconds)
{
    HopHistory *history = mutableRow(row);
    // A placeholder's "ping" is answered at once without a request: the table counts nothing for it.
    if (!history || !hop || hop->IsNoResponse())
        return;
    const bool replied = ClassifyOutcome(status) == EchoOutcome::Answered;
    // With 0 replies record() ignores the time, so a failed request does not touch the sum or the
    // extremes.
    history->record(stamp(), 1, replied ? 1 : 0, replied ? 0 : 1, microseconds);
    ++m_revision;
}

void TraceHistory::ClearHopRows()
{
    m_rows.clear();
    // Must be reset before now() is called below, which would otherwise hold the new start at the
    // old trace's latest second.
    m_lastSecond = NO_SECOND_YET;
    m_stops.clear();
    // m_idle keeps its value. If the view is idle here, its next change to busy finds no open stop
    // and records none.
    m_stoppedSince = NO_SECOND_YET;
    m_traceStart = now();
    ++m_revision;
}

void TraceHistory::ShowInputIdle(bool idle)
{
    if (idle == m_idle)
        return;
    // Remembered even before the first trace, so that later calls are compared with the view's
    // real state.
    m_idle = idle;
    if (m_traceStart == NO_TRACE_START)
        return;
    if (idle) {
        m_stoppedSince = now();
    } else if (m_stoppedSince != NO_SECOND_YET) {
        // A stop and a continue within one second leave nothing to show.
        if (const std::int64_t end = now(); end > m_stoppedSince)
            m_stops.emplace_back(m_stoppedSince, end);
        m_stoppedSince = NO_SECOND_YET;
    }
    ++m_revision;
}

std::vector<std::pair<std::int64_t, std::int64_t>> TraceHistory::stoppedSpans() const
{
    std::vector<std::pair<std::int64_t, std::int64_t>> spans = m_stops;
    // now() is held back only by the last filed outcome, so a clock set back can read earlier than
    // the stop's start; the span still covers at least one second.
    if (m_stoppedSince != NO_SECOND_YET)
        spans.emplace_back(m_stoppedSince, std::max(now() + 1, m_stoppedSince + 1));
    return spans;
}

std::int64_t TraceHistory::runningSeconds() const
{
    if (m_traceStart == NO_TRACE_START)
        return 0;
    // Started at 100, now 200, with a closed stop from 120 to 150: 100 - 30 = 70 seconds. While
    // stopped, the count freezes at the open stop's start.
    std::int64_t seconds = (m_stoppedSince != NO_SECOND_YET ? m_stoppedSince : now()) - m_traceStart;
    for (const auto &[start, end] : m_stops)
        seconds -= end - start;
    return std::max<std::int64_t>(seconds, 0);
}

const HopHistory *TraceHistory::row(int row) const
{
    return row >= 0 && row < rowCount() ? &m_rows[std::size_t(row)] : nullptr;
}

HopHistory *TraceHistory::mutableRow(int row)
{
    return row >= 0 && row < rowCount() ? &m_rows[std::size_t(row)] : nullptr;
}

std::int64_t TraceHistory::now() const
{
    const std::int64_t milliseconds = m_clock();
    // Rounds down for negative times too: -1500 ms gives -1 by division, then -2.
    const std::int64_t second = milliseconds / 1000 - (milliseconds % 1000 < 0 ? 1 : 0);
    return std::max(second, m_lastSecond);
}

std::int64_t TraceHistory::stamp()
{
    // Only filing an outcome raises the floor that now() keeps to; merely reading the time does
    // not.
    m_lastSecond = now();
    return m_lastSecond;
}

std::int64_t TraceHistory::firstSecond() const
{
    std::int64_t first = now();
    for (const HopHistory &history : m_rows)
        if (history.bucketCount() != 0)
            first = std::min(first, history.bucket(0).start);
    return first;
}

std::size_t TraceHistory::memoryUsed() const
{
    // A deque keeps its buckets in blocks and a map of block pointers; one spare block is counted.
    constexpr std::size_t dequeBlock = 512 > sizeof(HistoryBucket) ? 512 : sizeof(HistoryBucket);
    constexpr std::size_t perBlock = dequeBlock / sizeof(HistoryBucket);
    std::size_t bytes = m_rows.capacity() * sizeof(HopHistory);
    // sizeof does not evaluate front(), so an empty vector is fine here.
    bytes += m_stops.capacity() * sizeof(m_stops.front());
    for (const HopHistory &history : m_rows) {
        bytes += history.minutes().capacity() * sizeof(HistoryBucket);
        const std::size_t blocks = history.seconds().size() / perBlock + 1;
        bytes += (blocks + 1) * dequeBlock + blocks * sizeof(void *);
    }
    return bytes;
}

std::string HistoryCsv(const TraceHistory &history, const HopList &hops)
{
    std::string text = "time,hop,address,sent,received,min_ms,avg_ms,max_ms\n";
    // Bounded by both counts, as either side may hold more rows; within them row() is not null.
    for (int row = 0; row < history.rowCount() && row < hops.count; ++row) {
        const HopHistory &hop = *history.row(row);
        // The hop number and address are the same on every line of the hop.
        std::string fields = ",";
        fields.append(hops.CellText(row, COLUMN_HOP)).append(",").append(hops.CellText(row, COLUMN_IP_ADDRESS));
        for (std::size_t index = 0; index < hop.bucketCount(); ++index) {
            const HistoryBucket &bucket = hop.bucket(index);
            char counts[64];
            std::snprintf(counts, sizeof counts, ",%u,%u", unsigned(bucket.sent), unsigned(bucket.received));
            text.append(utcText(bucket.start)).append(fields).append(counts);
            if (bucket.received) {
                char times[96];
                std::snprintf(times, sizeof times, ",%.3f,%.3f,%.3f", bucket.minUs / 1000.0,
                    bucket.averageUs() / 1000.0, bucket.maxUs / 1000.0);
                text.append(times);
            } else {
                // Three commas keep the line at the header's eight fields.
                text.append(",,,");
            }
            text.append("\n");
        }
    }
    return text;
}
