/*
 * Holds what one echo target needs between requests: the buffers an echo call reads and writes,
 * the handle, the addresses and the round-trip figures. SendEcho fills a request with pointers
 * into those buffers and submits it to the worker, which later writes the statistics back into the
 * pinger and posts the window message. A handle has to be opened or shared before the first real
 * request, and the destructor withdraws from the worker before anything is freed.
 */
#include "pinger.h"

#include "echorequest.h"
#include "echoservice.h"
#include "platform/msgbox.h"
#include "platform/window.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Room for the reply record of either family.
constexpr DWORD REPLY_AREA_ROOM = std::max(ECHO_REPLY_AREA_SIZE, ECHO6_REPLY_AREA_SIZE);

} // namespace

CPinger::CPinger(DWORD targetAddress, EchoWorker *worker)
    : CPinger(IpAddress::FromIPv4(targetAddress), worker)
{ }

CPinger::CPinger(const IpAddress &target, EchoWorker *worker)
    : m_requestData(std::make_unique<BYTE[]>(ECHO_PAYLOAD_SIZE))
    , m_replyData(std::make_unique<BYTE[]>(ECHO_PAYLOAD_SIZE))
    , m_options(std::make_unique<IP_OPTION_INFORMATION>())
    , m_replyArea(std::make_unique<BYTE[]>(REPLY_AREA_ROOM))
    , m_worker(worker)
    , m_targetAddress(target.IPv4())
    , m_target(target)
{
    // IPv4 address 0 stands for no answer yet; FollowReply tests for it.
    m_replyIp = IpAddress::FromIPv4(0);
    FillPayload(ECHO_PAYLOAD_SIZE);

    *m_options = IP_OPTION_INFORMATION {};
    m_options->Ttl = 32;

    std::memset(m_replyArea.get(), 0, REPLY_AREA_ROOM);
    auto *reply = reinterpret_cast<ICMP_ECHO_REPLY *>(m_replyArea.get());
    reply->DataSize = ECHO_PAYLOAD_SIZE;
    reply->Data = m_replyData.get();
    reply->Options.Ttl = 32;
    reply->Options.OptionsData = reinterpret_cast<uint8_t *>(m_options.get());
    reply->Address = 0;
}

CPinger::~CPinger()
{
    // Must come first: until Withdraw returns, the worker may be using the handle closed below and
    // the buffers freed after this body.
    if (EchoWorker *worker = m_worker ? m_worker : DefaultEchoWorker())
        worker->Withdraw(this);
    if (m_icmpHandle && m_ownsHandle)
        EchoCloseHandle(m_icmpHandle);
}

namespace {

// The box cannot say what would allow ICMP; standard error can, once per process. EPERM is what the
// module's last try, the raw socket, gives a user without CAP_NET_RAW; EACCES a datagram socket refused
// by net.ipv4.ping_group_range. Other errors (EMFILE, ENOBUFS) have nothing to do with permissions.
void explainRefusedSocket(int error)
{
    static std::atomic_flag explained = ATOMIC_FLAG_INIT;
    // The flag is touched only for a permission error, so an earlier EMFILE does not use up the
    // one explanation.
    if ((error != EPERM && error != EACCES) || explained.test_and_set())
        return;
    std::fputs("hopwarden: this user may not send ICMP echo requests. Datagram ICMP sockets are allowed to the\n"
               "groups in net.ipv4.ping_group_range; as root, allow every group with\n"
               "    sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"\n"
               "(and keep it with that line in a file under /etc/sysctl.d/), or run hopwarden as root.\n",
        stderr);
}

} // namespace

bool CPinger::Open()
{
    // errno stays 0 when there is no module to ask.
    errno = 0;
    HANDLE handle = EchoCreateHandle(m_target.IsIPv6());
    if (!handle || handle == INVALID_HANDLE_VALUE)
        explainRefusedSocket(errno);
    return TakeHandle(handle);
}

bool CPinger::OpenFlow(bool tcp, WORD port)
{
    // A flow needs no privilege: its handle fails only for want of resources or of a module that has it.
    return TakeHandle(EchoCreateFlowHandle(m_target.IsIPv6(), tcp, port));
}

bool CPinger::TakeHandle(HANDLE handle)
{
    if (!handle || handle == INVALID_HANDLE_VALUE) {
        MessageBox(nullptr, "Unable to open PING service!", "Ping", MB_ICONWARNING);
        m_icmpHandle = nullptr;
        return false;
    }
    m_icmpHandle = handle;
    m_ownsHandle = true;
    return true;
}

void CPinger::SetPayloadSize(WORD size)
{
    if (size == m_payloadSize)
        return;
    // At least one byte is allocated, so size 0 still has a buffer. The old buffer is freed here,
    // which is why no request may be pointing at it.
    m_requestData = std::make_unique<BYTE[]>(std::max<WORD>(size, 1));
    FillPayload(size);
}

void CPinger::FillPayload(WORD size)
{
    // The letters run from a to w and start over: byte 22 is w and byte 23 is a again, so 56 bytes
    // end with j.
    for (int i = 0; i < size; ++i)
        m_requestData[i] = BYTE('a' + i % 23);
    m_payloadSize = size;
}

void CPinger::SendThroughFlow(const IpAddress &target, BYTE ttl)
{
    m_flowTarget = target;
    m_flowTtl = ttl;
}

bool CPinger::FollowReply()
{
    const IpAddress reply = GetReplyIp();
    if (reply == m_target || (reply.IsIPv4() && reply.IPv4() == 0))
        return false;
    m_target = reply;
    m_targetAddress = reply.IPv4();
    return true;
}

void CPinger::ShareHandle(const CPinger &owner)
{
    // Copies the handle as it is now, so owner must already be open; the destructor leaves it for
    // owner to close.
    m_icmpHandle = owner.m_icmpHandle;
    m_ownsHandle = false;
}

void CPinger::SendEcho(HWND window, UINT message, DWORD timeout, BYTE ttl)
{
    // An ignored or placeholder pinger sends and counts nothing, but the window still gets its
    // message, with status 0.
    if (m_ignored || m_noResponse) {
        PostMessage(window, message, 0, reinterpret_cast<LPARAM>(this));
        return;
    }
    m_options->Ttl = m_flowTtl ? m_flowTtl : ttl;
    const IpAddress &destination = m_flowTtl ? m_flowTarget : m_target;

    EchoRequest request;
    request.pinger = this;
    request.window = window;
    request.message = message;
    request.icmpHandle = m_icmpHandle;
    request.destination = destination.IPv4();
    // Set only for IPv6, because the worker picks the call and the reply layout by this field.
    if (destination.IsIPv6())
        request.destination6 = destination;
    request.payload = m_requestData.get();
    request.payloadSize = m_payloadSize;
    request.options = m_options.get();
    request.replyArea = m_replyArea.get();
    request.replyAreaSize = m_target.IsIPv6() ? ECHO6_REPLY_AREA_SIZE : ECHO_REPLY_AREA_SIZE;
    request.timeout = timeout;
    // With neither an own nor a default worker, nothing is sent and no message follows.
    if (EchoWorker *worker = m_worker ? m_worker : DefaultEchoWorker())
        worker->Submit(request);
}

void CPinger::SetReplyAddress(DWORD address)
{
    SetReplyAddress(IpAddress::FromIPv4(address));
}

void CPinger::SetReplyAddress(const IpAddress &address)
{
    std::lock_guard lock(m_replyLock);
    m_replyIp = address;
    m_replyAddress = address.IPv4();
}

IpAddress CPinger::GetReplyIp() const
{
    std::lock_guard lock(m_replyLock);
    return m_replyIp;
}

void CPinger::RecordRtt(DWORD rtt)
{
    // Widened before multiplying: 5000000 ms is 5000000000 microseconds, more than 32 bits hold.
    record(std::uint64_t(rtt) * 1000);
}

void CPinger::RecordRttMicroseconds(DWORD rtt)
{
    record(rtt);
}

void CPinger::record(std::uint64_t microseconds)
{
    // A separate read and write, not one atomic addition, so only one thread at a time may record.
    m_totalRttUs = m_totalRttUs + microseconds;
    m_lastRttUs = microseconds;
    // The minimum starts at the largest 64-bit value, so the first ordinary time replaces it.
    if (microseconds < m_minRttUs)
        m_minRttUs = microseconds;
    if (microseconds > m_maxRttUs)
        m_maxRttUs = microseconds;
    const std::lock_guard lock(m_spreadLock);
    m_spread.add(clamped(microseconds));
}

DWORD CPinger::GetMinRtt() const
{
    const std::uint64_t minimum = m_minRttUs;
    return minimum == NO_TIME ? 0xffffffffu : milliseconds(minimum);
}

DWORD CPinger::GetAverageRtt() const
{
    // Two times of 1500 and 1700 microseconds total 3200, cut to 3 ms, and 3 / 2 gives 1.
    const int received = m_received;
    // The total of whole milliseconds wraps as a 32-bit sum of them would.
    return received == 0 ? 0 : DWORD(m_totalRttUs / 1000) / DWORD(received);
}

DWORD CPinger::GetAverageRttMicroseconds() const
{
    // Copied once, so the zero test and the division use the same count even if the worker adds a
    // reply in between.
    const int received = m_received;
    return received <= 0 ? 0 : clamped(m_totalRttUs / std::uint64_t(received));
}

RttSpread CPinger::GetRttSpread() const
{
    const std::lock_guard lock(m_spreadLock);
    return m_spread;
}

void CPinger::MarkNoResponse()
{
    // SetIgnored(false) alone does not make the pinger send again, as SendEcho also tests the
    // second flag.
    m_ignored = true;
    m_noResponse = true;
}

void CPinger::SetName(const char *name)
{
    std::strncpy(m_name, name ? name : "", PINGER_NAME_LIMIT);
    // strncpy writes no terminator when the name fills the limit, so a longer name is cut to 1023
    // characters and ended here.
    m_name[PINGER_NAME_LIMIT] = '\0';
}
