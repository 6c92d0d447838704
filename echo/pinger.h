// One echo target: the route probe, a hop of the hop table, or the placeholder of a hop that never
// answered. The echo worker performs its requests and keeps its statistics.
#pragma once

#include "rttspread.h"

#include "platform/icmp/icmpapi.h"
#include "platform/ipaddress.h"
#include "platform/wintypes.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class EchoWorker;

inline constexpr int ECHO_PAYLOAD_SIZE = 56;
inline constexpr int PINGER_NAME_LIMIT = 1023;
inline constexpr DWORD ECHO_REPLY_AREA_SIZE = sizeof(ICMP_ECHO_REPLY) + ECHO_PAYLOAD_SIZE;
inline constexpr DWORD ECHO6_REPLY_AREA_SIZE = sizeof(ICMPV6_ECHO_REPLY) + ECHO_PAYLOAD_SIZE;

class CPinger
{
public:
    // targetAddress in network byte order; 0 for a placeholder. Requests go to worker, or to the
    // default worker of the echo service when there is none.
    explicit CPinger(DWORD targetAddress, EchoWorker *worker = nullptr);
    // A target of either family; an IPv6 pinger opens an ICMPv6 handle.
    explicit CPinger(const IpAddress &target, EchoWorker *worker = nullptr);
    ~CPinger();
    CPinger(const CPinger &) = delete;
    CPinger &operator=(const CPinger &) = delete;

    bool Open();
    // Opens a flow handle instead: UDP probes, or TCP ones with tcp, toward port, all of them with one
    // source port.
    bool OpenFlow(bool tcp, WORD port);
    // Bytes of data each request carries, ECHO_PAYLOAD_SIZE unless set; before the first request.
    void SetPayloadSize(WORD size);
    // A hop measured through a flow: its requests go toward target with this TTL, whatever SendEcho is
    // given, while the row shows the hop's own address.
    void SendThroughFlow(const IpAddress &target, BYTE ttl);
    bool SendsThroughFlow() const { return m_flowTtl != 0; }
    // The hop's shown address becomes that of its last answer (the route moved); true when it changed.
    // UI thread.
    bool FollowReply();
    // Sends over owner's handle instead of one of its own; owner is opened and outlives this pinger,
    // and both have the same worker, which performs one request at a time.
    void ShareHandle(const CPinger &owner);
    HANDLE GetIcmpHandle() const { return m_icmpHandle; }
    // The outcome arrives later as message posted to window: wParam the IP status, lParam this pinger.
    void SendEcho(HWND window, UINT message, DWORD timeout, BYTE ttl);

    // A round-trip time in whole milliseconds, recorded as its microseconds.
    void RecordRtt(DWORD rtt);
    // The one record of round-trip times: last, total, minimum, maximum and spread, in microseconds.
    void RecordRttMicroseconds(DWORD rtt);

    // The whole-millisecond figures the hop table shows, derived from the record: each time cut to its
    // milliseconds, the total in milliseconds modulo 2^32 divided by received and rounded down, and the
    // minimum 4294967295 before any time.
    DWORD GetLastRtt() const { return milliseconds(m_lastRttUs); }
    DWORD GetAverageRtt() const;
    DWORD GetMinRtt() const;
    DWORD GetMaxRtt() const { return milliseconds(m_maxRttUs); }

    // The same in microseconds, for displays finer than whole milliseconds; 4294967295 at most, and for
    // the minimum before any time.
    DWORD GetLastRttMicroseconds() const { return clamped(m_lastRttUs); }
    DWORD GetMinRttMicroseconds() const { return clamped(m_minRttUs); }
    DWORD GetMaxRttMicroseconds() const { return clamped(m_maxRttUs); }
    DWORD GetAverageRttMicroseconds() const;
    // The spread of the recorded times, as one consistent copy.
    RttSpread GetRttSpread() const;
    void MarkNoResponse();

    // The IPv4 addresses; 0 for those of an IPv6 pinger.
    DWORD GetTarget() const { return m_targetAddress; }
    DWORD GetReplyAddress() const { return m_replyAddress; }
    void SetReplyAddress(DWORD address);
    // Either family.
    const IpAddress &GetTargetIp() const { return m_target; }
    IpAddress GetReplyIp() const;
    void SetReplyAddress(const IpAddress &address);
    bool IsIgnored() const { return m_ignored; }
    void SetIgnored(bool ignored) { m_ignored = ignored; }
    bool IsNoResponse() const { return m_noResponse; }
    const char *GetName() const { return m_name; }
    void SetName(const char *name);
    int GetSent() const { return m_sent; }
    void SetSent(int count) { m_sent = count; }
    void IncrementSent() { ++m_sent; }
    int GetReceived() const { return m_received; }
    void SetReceived(int count) { m_received = count; }
    void IncrementReceived() { ++m_received; }

private:
    // Keeps a handle just opened, or says why there is none.
    bool TakeHandle(HANDLE handle);
    // The request's data: size bytes of the letters that echo requests carry.
    void FillPayload(WORD size);

    // The worker writes the statistics while the UI thread reads them for display: every field is
    // read and written whole.
    std::unique_ptr<BYTE[]> m_requestData;
    WORD m_payloadSize = ECHO_PAYLOAD_SIZE;
    IpAddress m_flowTarget;
    BYTE m_flowTtl = 0; // 0: requests go to the target with SendEcho's TTL
    std::unique_ptr<BYTE[]> m_replyData;
    std::unique_ptr<IP_OPTION_INFORMATION> m_options;
    std::unique_ptr<BYTE[]> m_replyArea;
    char m_name[PINGER_NAME_LIMIT + 1] = {};
    std::atomic<DWORD> m_replyAddress { 0 };
    HANDLE m_icmpHandle = nullptr;
    bool m_ownsHandle = false;
    EchoWorker *m_worker;
    DWORD m_targetAddress;
    IpAddress m_target;
    // The reply address of either family: too big to be read whole without the lock.
    mutable std::mutex m_replyLock;
    IpAddress m_replyIp;
    // Microseconds, wide enough for a whole-millisecond time of 32 bits.
    static constexpr std::uint64_t NO_TIME = UINT64_MAX;
    static DWORD milliseconds(std::uint64_t microseconds) { return DWORD(microseconds / 1000); }
    static DWORD clamped(std::uint64_t microseconds)
    {
        return DWORD(std::min<std::uint64_t>(microseconds, UINT32_MAX));
    }
    void record(std::uint64_t microseconds);
    std::atomic<std::uint64_t> m_lastRttUs { 0 };
    std::atomic<std::uint64_t> m_totalRttUs { 0 };
    std::atomic<std::uint64_t> m_minRttUs { NO_TIME };
    std::atomic<std::uint64_t> m_maxRttUs { 0 };
    // Several fields that only make sense together: the worker adds under the lock, readers copy under it.
    mutable std::mutex m_spreadLock;
    RttSpread m_spread;
    std::atomic<int> m_sent { 0 };
    std::atomic<int> m_received { 0 };
    std::atomic<bool> m_ignored { false };
    bool m_noResponse = false;
};
