// The system headers come first: winsock.h removes the socket macros they define (AF_INET, FIONBIO...)
// so that its own names can be declared, and the system values needed here are captured
// in namespace sys before that happens.
#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QThread>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sys {
constexpr int afInet = AF_INET;
constexpr int afInet6 = AF_INET6;
constexpr int afUnspec = AF_UNSPEC;
constexpr int sockStream = SOCK_STREAM;
} // namespace sys

#include "window.h"
#include "winsock.h"

namespace wsock {

namespace {

// Each thread has its own value, so WSAGetLastError reports the last failure on the calling thread
// only. A successful call leaves it as it was, so it means something only right after a call has
// returned its error value.
thread_local int lastError = 0;

// Version 1.1: the major version in the low byte, the minor one in the high byte.
constexpr WORD VERSION_1_1 = 0x0101;

// The low word carries the event code or the record size and the high word carries the error, so a
// reply whose high word is 0 means success.
LPARAM makeReply(WORD low, WORD error)
{
    return MAKELPARAM(low, error);
}

// For functions that report failure as SOCKET_ERROR. Functions returning a handle or a SOCKET set
// lastError themselves, because their failure value is a different one.
int fail(int error)
{
    lastError = error;
    return SOCKET_ERROR;
}

// Start-ups are counted, not flagged: after two WSAStartup calls the first WSACleanup leaves 1 and
// the sockets layer stays usable.
std::atomic<int> startCount { 0 };

bool started()
{
    return startCount.load() > 0;
}

// An unset variable, an empty one and exactly "0" all mean no; any other text makes WSAStartup
// report WSASYSNOTREADY without raising the start count.
bool startupFailureRequested()
{
    // Tests only; a process with raised privileges takes no orders from its environment.
    const char *value = secure_getenv("HOPWARDEN_WINSOCK_FAIL");
    return value && *value && std::strcmp(value, "0") != 0;
}

// The Windows Sockets code for an errno value; WSASYSCALLFAILURE for one without a counterpart.
int errorFromErrno(int errnoValue)
{
    struct Mapping
    {
        int errnoValue;
        int error;
    };
    // A table rather than a switch: several errno names share a value on Linux (EAGAIN and EWOULDBLOCK).
    static constexpr Mapping mappings[] = {
        { EWOULDBLOCK, WSAEWOULDBLOCK },
        { EAGAIN, WSAEWOULDBLOCK },
        { EINPROGRESS, WSAEWOULDBLOCK },
        { EALREADY, WSAEALREADY },
        { ECONNREFUSED, WSAECONNREFUSED },
        { ETIMEDOUT, WSAETIMEDOUT },
        { ENETUNREACH, WSAENETUNREACH },
        { EHOSTUNREACH, WSAEHOSTUNREACH },
        { ENETDOWN, WSAENETDOWN },
        { ENETRESET, WSAENETRESET },
        { EHOSTDOWN, WSAEHOSTDOWN },
        { ECONNRESET, WSAECONNRESET },
        { ECONNABORTED, WSAECONNABORTED },
        { EPIPE, WSAESHUTDOWN },
        { EADDRINUSE, WSAEADDRINUSE },
        { EADDRNOTAVAIL, WSAEADDRNOTAVAIL },
        { EBADF, WSAENOTSOCK },
        { ENOTSOCK, WSAENOTSOCK },
        { EINVAL, WSAEINVAL },
        { ENOTCONN, WSAENOTCONN },
        { EISCONN, WSAEISCONN },
        { EINTR, WSAEINTR },
        { EACCES, WSAEACCES },
        { EPERM, WSAEACCES },
        { EFAULT, WSAEFAULT },
        { EMFILE, WSAEMFILE },
        { ENFILE, WSAEMFILE },
        { ENOBUFS, WSAENOBUFS },
        { ENOMEM, WSAENOBUFS },
        { EMSGSIZE, WSAEMSGSIZE },
        { EDESTADDRREQ, WSAEDESTADDRREQ },
        { EPROTOTYPE, WSAEPROTOTYPE },
        { ENOPROTOOPT, WSAENOPROTOOPT },
        { EPROTONOSUPPORT, WSAEPROTONOSUPPORT },
        { ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT },
        { EOPNOTSUPP, WSAEOPNOTSUPP },
        { EPFNOSUPPORT, WSAEPFNOSUPPORT },
        { EAFNOSUPPORT, WSAEAFNOSUPPORT },
        { ENAMETOOLONG, WSAENAMETOOLONG },
    };
    for (const Mapping &mapping : mappings)
        if (mapping.errnoValue == errnoValue)
            return mapping.error;
    return WSASYSCALLFAILURE;
}

// ---------------------------------------------------------------------------------------------------
// Lookups

enum class LookupKind
{
    HostByName,
    HostByAddr,
    ServByName
};

// Filled by the worker. When error is not 0 the other fields carry nothing to deliver, and deliver
// skips the layout altogether.
struct LookupResult
{
    int error = 0;
    std::string name;
    std::vector<std::string> aliases;
    std::vector<std::uint32_t> addresses; // network byte order
    bool ipv6 = false; // the addresses are addresses6
    std::vector<std::array<std::uint8_t, 16>> addresses6;
    std::uint16_t port = 0; // network byte order
    std::string proto;
};

// Shared by the worker thread and the UI thread. The worker writes only result; the UI thread reads
// it after the hand-over event, which orders the two.
struct LookupJob
{
    // The kind decides which of the fields below are read: name and families for HostByName, the
    // address fields for HostByAddr, name, proto and anyProto for ServByName.
    LookupKind kind = LookupKind::HostByName;
    // Set by startLookup before the job reaches the pool and not changed afterwards. It is the key
    // into the task table and the wParam of the reply.
    std::uintptr_t handle = 0;
    std::string name;
    std::string proto;
    bool anyProto = false;
    std::uint32_t address = 0;
    HostFamilies families = HostFamilies::IPv4Only;
    bool addressIsIPv6 = false;
    std::array<std::uint8_t, 16> address6 {};
    // Spares a worker needless effort, no more. What really stops a reply is the removal of the
    // task from the hub's table, which deliver checks.
    std::atomic<bool> cancelled { false };
    LookupResult result;
};

// What only the UI thread knows about a task: where its result goes.
struct PendingLookup
{
    std::shared_ptr<LookupJob> job;
    HWND window = nullptr;
    UINT message = 0;
    // The caller's memory, not owned here. It has to stay valid until the reply arrives, the task
    // is cancelled or the window is gone; only deliver writes to it.
    char *buffer = nullptr;
    int bufferLength = 0;
};

class LookupReceiver;

struct LookupHub
{
    // Guards tasks and nextHandle. It is released before any message is sent, since a window
    // procedure may start or cancel another lookup and would then need it.
    std::mutex tasksMutex;
    std::unordered_map<std::uintptr_t, PendingLookup> tasks;
    // Starts at 1 because a null handle is how the lookup functions report failure.
    std::uintptr_t nextHandle = 1;

    // Held while a worker posts, and by the receiver's destructor, so that nothing is ever posted to a
    // receiver that is gone.
    std::mutex receiverMutex;
    LookupReceiver *receiver = nullptr;

    // Counts lookups accepted and not yet finished, including those still queued, so it can exceed
    // the number of threads in the pool: six lookups at once on four threads give 6.
    std::atomic<int> threadsRunning { 0 };
};

// Never destroyed: a detached lookup thread may still reach it while the process exits.
LookupHub &lookupHub()
{
    static auto *hub = new LookupHub;
    return *hub;
}

// The type is registered once, on first use. lookupsUnavailable calls this on the UI thread before
// a job can be queued, so workers find the number already fixed.
QEvent::Type completionEventType()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// Carries a finished job to the UI thread. The shared pointer keeps the job alive until Qt deletes
// the event, even if its task has been cancelled meanwhile.
class CompletionEvent : public QEvent
{
public:
    explicit CompletionEvent(std::shared_ptr<LookupJob> job)
        : QEvent(completionEventType())
        , m_job(std::move(job))
    { }
    std::shared_ptr<LookupJob> m_job;
};

// Lays a record out in an area: each part is reserved at its alignment, then written with memcpy.
// Without an area it only measures, so that the size asked for and the layout written cannot disagree.
class AreaWriter
{
public:
    explicit AreaWriter(char *area)
        : m_area(area)
    { }

    // Rounds the current offset up to the alignment: with 13 bytes used and an alignment of 8, (13
    // + 7) / 8 * 8 gives 16. Offsets count from the start of the area, so the pointers come out
    // aligned only if the area itself is; areaUnusable checks that beforehand.
    std::size_t reserve(std::size_t size, std::size_t alignment)
    {
        m_used = (m_used + alignment - 1) / alignment * alignment;
        const std::size_t offset = m_used;
        m_used += size;
        return offset;
    }

    // Null while measuring. The layout functions may store these nulls in their local record,
    // because nothing is written in that mode.
    char *address(std::size_t offset) const { return m_area ? m_area + offset : nullptr; }

    // Does no bounds check. The caller has to measure the same result first and compare the size
    // with the buffer, as deliver does.
    void put(std::size_t offset, const void *data, std::size_t size)
    {
        if (m_area)
            std::memcpy(m_area + offset, data, size);
    }

    void putPointer(std::size_t offset, const void *pointer) { put(offset, &pointer, sizeof pointer); }

    char *putString(const std::string &text)
    {
        const std::size_t offset = reserve(text.size() + 1, 1);
        put(offset, text.c_str(), text.size() + 1);
        return address(offset);
    }

    // The pointer array and its strings; returns the array.
    char **putStringList(const std::vector<std::string> &texts)
    {
        // The array is reserved whole before its strings, so its slots stay contiguous. One extra
        // slot holds the terminating null pointer, which means an empty list still yields a valid
        // array of one null.
        const std::size_t list = reserve((texts.size() + 1) * sizeof(char *), alignof(char *));
        for (std::size_t i = 0; i < texts.size(); ++i)
            putPointer(list + i * sizeof(char *), putString(texts[i]));
        putPointer(list + texts.size() * sizeof(char *), nullptr);
        return reinterpret_cast<char **>(address(list));
    }

    std::size_t used() const { return m_used; }

private:
    char *m_area;
    std::size_t m_used = 0;
};

// Places the record first, then the address pointers, the raw addresses, the aliases and the name.
// Returns the total size, which is the same with a null area, so one function serves for both
// measuring and writing.
std::size_t layOutHostent(const LookupResult &result, char *area)
{
    AreaWriter writer(area);
    const std::size_t record = writer.reserve(sizeof(HOSTENT), alignof(HOSTENT));
    const std::size_t count = result.ipv6 ? result.addresses6.size() : result.addresses.size();
    const std::size_t length = result.ipv6 ? 16 : sizeof(std::uint32_t);
    const std::size_t addressList = writer.reserve((count + 1) * sizeof(char *), alignof(char *));
    const std::size_t addresses = writer.reserve(count * length, alignof(std::uint32_t));
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = addresses + i * length;
        if (result.ipv6)
            writer.put(at, result.addresses6[i].data(), length);
        else
            writer.put(at, &result.addresses[i], length);
        // The list holds pointers into the same area, so the finished record must not be moved or
        // copied to another buffer as plain bytes.
        writer.putPointer(addressList + i * sizeof(char *), writer.address(at));
    }
    writer.putPointer(addressList + count * sizeof(char *), nullptr);

    HOSTENT entry {};
    entry.h_aliases = writer.putStringList(result.aliases);
    entry.h_name = writer.putString(result.name);
    // These are the constants winsock.h declares, the ones a program compares with, not the system
    // values kept in sys.
    entry.h_addrtype = short(result.ipv6 ? AF_INET6 : AF_INET);
    entry.h_length = short(length);
    entry.h_addr_list = reinterpret_cast<char **>(writer.address(addressList));
    // The record lies at the front but is written last, because its pointers are known only once
    // everything behind it has been placed.
    writer.put(record, &entry, sizeof entry);
    return writer.used();
}

// A name with more addresses than the area has room for keeps those that fit, in the resolver's order,
// the first always: at about 80 IPv4 addresses a 1024-byte area is full, and a name of a large pool
// (a content network's, a round-robin) is traced to its first address like any other.
void keepAddressesThatFit(LookupResult &result, std::size_t room)
{
    auto dropLast = [&result] {
        if (result.ipv6)
            result.addresses6.pop_back();
        else
            result.addresses.pop_back();
    };
    auto count = [&result] { return result.ipv6 ? result.addresses6.size() : result.addresses.size(); };
    // Each round measures the full layout again without writing, so alignment and the pointer slot
    // are counted too. It stops at one address even if that does not fit; deliver then reports
    // WSAENOBUFS.
    while (count() > 1 && layOutHostent(result, nullptr) > room)
        dropLast();
}

std::size_t layOutServent(const LookupResult &result, char *area)
{
    AreaWriter writer(area);
    const std::size_t record = writer.reserve(sizeof(SERVENT), alignof(SERVENT));
    SERVENT entry {};
    entry.s_aliases = writer.putStringList(result.aliases);
    entry.s_name = writer.putString(result.name);
    // The conversion keeps the 16 bits in network order. A value may look negative as a short, so
    // a reader has to treat it as an unsigned 16-bit number.
    entry.s_port = short(result.port);
    entry.s_proto = writer.putString(result.proto);
    writer.put(record, &entry, sizeof entry);
    return writer.used();
}

// UI thread: the end of a task that was not cancelled.
void deliver(const std::shared_ptr<LookupJob> &job)
{
    PendingLookup pending;
    {
        auto &hub = lookupHub();
        std::lock_guard lock(hub.tasksMutex);
        auto it = hub.tasks.find(job->handle);
        // A task that was cancelled, or swept away by the last WSACleanup, is no longer in the
        // table. Its result ends here, without a message and without touching the buffer.
        if (it == hub.tasks.end() || it->second.job != job)
            return;
        // The entry is removed before the reply goes out, so a procedure that tries to cancel this
        // handle from within the reply gets WSAEINVAL.
        pending = std::move(it->second);
        hub.tasks.erase(it);
    }
    // The area usually belongs to the window; with the window gone it may be gone too.
    if (!IsWindow(pending.window))
        return;

    int error = job->result.error;
    std::size_t needed = 0;
    if (error == 0) {
        const bool service = job->kind == LookupKind::ServByName;
        if (!service)
            keepAddressesThatFit(job->result, std::size_t(pending.bufferLength));
        needed = service ? layOutServent(job->result, nullptr) : layOutHostent(job->result, nullptr);
        // Nothing is written when the record does not fit. The reply then carries WSAENOBUFS
        // together with the size needed, so the program can retry with a larger buffer.
        if (needed > std::size_t(pending.bufferLength))
            error = WSAENOBUFS;
        else if (service)
            layOutServent(job->result, pending.buffer);
        else
            layOutHostent(job->result, pending.buffer);
    }
    // The size has only 16 bits in the reply, so a need of 70000 bytes is reported as 65535
    // instead of wrapping round to 4464. After a failed lookup it is 0.
    const WORD length = WORD(std::min<std::size_t>(needed, 0xffff));
    SendMessage(pending.window, pending.message, WPARAM(job->handle), makeReply(length, WORD(error)));
}

class LookupReceiver : public QObject
{
public:
    using QObject::QObject;

    // Once this has run, handOver finds a null receiver and drops its result. A worker in the
    // middle of posting holds the mutex, so destruction waits for it to finish.
    ~LookupReceiver() override
    {
        auto &hub = lookupHub();
        std::lock_guard lock(hub.receiverMutex);
        hub.receiver = nullptr;
    }

    bool event(QEvent *event) override
    {
        if (event->type() != completionEventType())
            return QObject::event(event);
        deliver(static_cast<CompletionEvent *>(event)->m_job);
        return true;
    }
};

// 0, or why a lookup cannot start on this thread.
int lookupsUnavailable()
{
    if (!started())
        return WSANOTINITIALISED;
    QCoreApplication *application = QCoreApplication::instance();
    if (!application || QThread::currentThread() != application->thread())
        return WSASYSNOTREADY;
    completionEventType();
    auto &hub = lookupHub();
    std::lock_guard lock(hub.receiverMutex);
    // A child of the application, so that it goes, and takes undelivered results with it, when the
    // application does.
    if (!hub.receiver)
        hub.receiver = new LookupReceiver(application);
    return 0;
}

// The buffer must be aligned for the record and hold at least the bare record. Whether the names
// and addresses fit as well is known only when the result is in, and deliver checks that.
int areaUnusable(const char *buffer, int bufferLength, std::size_t recordSize, std::size_t alignment)
{
    if (!buffer || reinterpret_cast<std::uintptr_t>(buffer) % alignment != 0)
        return WSAEFAULT;
    if (bufferLength < 0 || std::size_t(bufferLength) < recordSize)
        return WSAENOBUFS;
    return 0;
}

// Separates a name that does not exist, one that exists without the data wanted, and a passing
// failure worth a retry. Statuses not listed count as unrecoverable.
int errorFromResolver(int status)
{
    switch (status) {
    case EAI_NONAME:
        return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA:
        return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
        return WSANO_DATA;
#endif
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_MEMORY:
        return WSAENOBUFS;
    default:
        return WSANO_RECOVERY;
    }
}

// The addresses of one family that the resolver gives for the job's name, into result; the resolver's
// status.
int resolveNameIn(const LookupJob &job, int family, LookupResult &result)
{
    addrinfo hints {};
    hints.ai_family = family;
    // One socket type, or every address would come once for each type.
    hints.ai_socktype = sys::sockStream;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *list = nullptr;
    const int status = getaddrinfo(job.name.c_str(), nullptr, &hints, &list);
    if (status != 0)
        return status;
    const char *canonicalName = nullptr;
    for (const addrinfo *entry = list; entry; entry = entry->ai_next) {
        // Taken from the first entry that has one. The pointer belongs to the list, so it is
        // copied into the result before freeaddrinfo.
        if (!canonicalName && entry->ai_canonname && *entry->ai_canonname)
            canonicalName = entry->ai_canonname;
        if (entry->ai_family == sys::afInet6 && family == sys::afInet6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 address;
            std::memcpy(&address, entry->ai_addr, sizeof address);
            std::array<std::uint8_t, 16> bytes;
            std::memcpy(bytes.data(), &address.sin6_addr, bytes.size());
            auto &addresses = result.addresses6;
            // Duplicates are dropped while the resolver's order is kept, because the first address
            // is the one that survives when the buffer is short.
            if (std::find(addresses.begin(), addresses.end(), bytes) == addresses.end())
                addresses.push_back(bytes);
            continue;
        }
        if (entry->ai_family != sys::afInet || family != sys::afInet || entry->ai_addrlen < sizeof(sockaddr_in))
            continue;
        sockaddr_in address;
        std::memcpy(&address, entry->ai_addr, sizeof address);
        auto &addresses = result.addresses;
        if (std::find(addresses.begin(), addresses.end(), address.sin_addr.s_addr) == addresses.end())
            addresses.push_back(address.sin_addr.s_addr);
    }
    result.name = canonicalName ? canonicalName : job.name;
    result.ipv6 = family == sys::afInet6;
    freeaddrinfo(list);
    return 0;
}

// Each family on its own query, so that the record of an IPv4 lookup (its canonical name above all) is
// what an IPv4-only lookup gives, whatever the name's IPv6 entries say.
void resolveName(LookupJob &job)
{
    const bool v6First = job.families == HostFamilies::IPv6First || job.families == HostFamilies::IPv6Only;
    const bool both = job.families == HostFamilies::IPv4First || job.families == HostFamilies::IPv6First;
    int status = resolveNameIn(job, v6First ? sys::afInet6 : sys::afInet, job.result);
    const bool found = status == 0 && !(job.result.addresses.empty() && job.result.addresses6.empty());
    if (!found && both) {
        LookupResult other;
        const int otherStatus = resolveNameIn(job, v6First ? sys::afInet : sys::afInet6, other);
        if (otherStatus == 0 && !(other.addresses.empty() && other.addresses6.empty())) {
            job.result = std::move(other);
            // When both queries fail, the second status replaces the first only if the first was
            // success without addresses or EAI_NONAME. So EAI_NONAME followed by EAI_AGAIN reports
            // "try again", while EAI_AGAIN followed by EAI_NONAME stays EAI_AGAIN and does not
            // claim the name is unknown.
            status = 0;
        } else if (status == 0 || status == EAI_NONAME) {
            // A name that the first family does not know may still be known to the second.
            status = otherStatus != 0 ? otherStatus : status;
        }
    }
    if (status != 0) {
        // Starts from an empty result so that nothing gathered by an earlier query goes along with
        // the error.
        job.result = LookupResult {};
        job.result.error = errorFromResolver(status);
        return;
    }
    if (job.result.addresses.empty() && job.result.addresses6.empty()) {
        job.result.error = WSANO_DATA;
        return;
    }
    // When the resolver's canonical name differs from the one asked for, the asked name becomes an
    // alias. Case is ignored, so "Gate" answered as "gate" adds none.
    if (strcasecmp(job.result.name.c_str(), job.name.c_str()) != 0)
        job.result.aliases.push_back(job.name);
}

void resolveAddress(LookupJob &job)
{
    // Both structures are filled and one is picked below; the unused one simply holds zeros.
    sockaddr_in address {};
    address.sin_family = sys::afInet;
    address.sin_addr.s_addr = job.address;
    sockaddr_in6 address6 {};
    address6.sin6_family = sys::afInet6;
    std::memcpy(&address6.sin6_addr, job.address6.data(), job.address6.size());
    const sockaddr *name = job.addressIsIPv6 ? reinterpret_cast<const sockaddr *>(&address6)
                                             : reinterpret_cast<const sockaddr *>(&address);
    const socklen_t nameLength = job.addressIsIPv6 ? sizeof address6 : sizeof address;
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail. Without it the numeric text would come
    // back and pass for a host name.
    const int status = getnameinfo(name, nameLength, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (status != 0) {
        job.result.error = errorFromResolver(status);
        return;
    }
    // The answer repeats the address asked about as its only address, so the record has the same
    // shape as that of a lookup by name.
    job.result.name = host;
    if (job.addressIsIPv6) {
        job.result.ipv6 = true;
        job.result.addresses6.push_back(job.address6);
    } else {
        job.result.addresses.push_back(job.address);
    }
}

void resolveService(LookupJob &job)
{
    servent entry {};
    servent *found = nullptr;
    std::vector<char> scratch(1024);
    int status;
    // ERANGE means the scratch space was too small, so it doubles from 1024 bytes up to 1 MiB,
    // which is ten doublings. If that is still not enough the loop ends with nothing found and the
    // error becomes WSANO_RECOVERY.
    while ((status = getservbyname_r(job.name.c_str(), job.anyProto ? nullptr : job.proto.c_str(), &entry,
                scratch.data(), scratch.size(), &found))
            == ERANGE
        && scratch.size() < (1U << 20))
        scratch.resize(scratch.size() * 2);
    if (!found) {
        // A status of 0 or ENOENT without an entry means the service is simply not listed, as
        // opposed to a lookup that went wrong.
        job.result.error = status == 0 || status == ENOENT ? WSANO_DATA : WSANO_RECOVERY;
        return;
    }
    // The entry's strings point into the scratch buffer, which ends with this function, so each of
    // them is copied.
    job.result.name = entry.s_name;
    for (char **alias = entry.s_aliases; alias && *alias; ++alias)
        job.result.aliases.emplace_back(*alias);
    // The resolver keeps the port in network byte order in the low 16 bits.
    job.result.port = std::uint16_t(entry.s_port);
    job.result.proto = entry.s_proto ? entry.s_proto : "";
}

void handOver(const std::shared_ptr<LookupJob> &job)
{
    // Saves an event when the task is already cancelled. A cancellation after this point is caught
    // in deliver.
    if (job->cancelled.load())
        return;
    auto &hub = lookupHub();
    // The lock covers both the test and the post. Released in between, it would let the receiver
    // be destroyed before postEvent reaches it.
    std::lock_guard lock(hub.receiverMutex);
    if (hub.receiver)
        QCoreApplication::postEvent(hub.receiver, new CompletionEvent(job));
}

void performLookup(const std::shared_ptr<LookupJob> &job)
{
    // A lookup cancelled while it waited for a thread is not worth the resolver's time.
    if (!job->cancelled.load()) {
        switch (job->kind) {
        case LookupKind::HostByName:
            resolveName(*job);
            break;
        case LookupKind::HostByAddr:
            resolveAddress(*job);
            break;
        case LookupKind::ServByName:
            resolveService(*job);
            break;
        }
        handOver(job);
    }
    // Runs for cancelled jobs too and pairs with the increment in startLookup. It comes after the
    // hand-over, so a count of 0 means that no worker has anything left to post.
    --lookupHub().threadsRunning;
}

// A few lookup threads, started as lookups come and kept: a trace names one hop after another, and a
// thread started for each would cost more than the lookup answered from the hosts file. An idle thread
// sleeps on the condition variable. The threads are detached and the pool is never destroyed, so that
// a lookup still waiting for the resolver never holds up the exit.
class LookupPool
{
public:
    // False when no thread could be started to perform it.
    bool submit(const std::shared_ptr<LookupJob> &job)
    {
        std::unique_lock lock(m_mutex);
        m_queue.push_back(job);
        // A sleeping thread is free for this job only if there are more of them than jobs queued
        // before it. One idle thread and an empty queue give 1 > 0, so it is woken. If that thread
        // has already been called for a queued job, 1 > 1 fails and another thread is started.
        if (m_idle > int(m_queue.size()) - 1 || m_threads >= LOOKUP_THREAD_LIMIT) {
            lock.unlock();
            m_wanted.notify_one();
            return true;
        }
        try {
            std::thread([this] { serve(); }).detach();
            ++m_threads;
            return true;
        } catch (const std::system_error &) {
            // If a thread cannot be started but others exist, the job stays queued and one of them
            // takes it when it is free. Only with no thread at all is it withdrawn; the lock is
            // still held, so the last entry is this job.
            if (m_threads > 0)
                return true;
            m_queue.pop_back();
            return false;
        }
    }

private:
    // The loop each pool thread runs without end. The lock is held except while the thread sleeps
    // and while the lookup runs, so a slow resolver does not block submit.
    void serve()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            ++m_idle;
            // The predicate is tested before sleeping, so a job queued while every thread was busy
            // is picked up without a further notification. It also covers spurious wake-ups.
            m_wanted.wait(lock, [this] { return !m_queue.empty(); });
            --m_idle;
            const std::shared_ptr<LookupJob> job = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            performLookup(job);
            lock.lock();
        }
    }

    static constexpr int LOOKUP_THREAD_LIMIT = 4;
    std::mutex m_mutex; // guards what follows
    std::condition_variable m_wanted;
    std::deque<std::shared_ptr<LookupJob>> m_queue;
    // Threads started so far. It never goes down, because serve does not return.
    int m_threads = 0;
    int m_idle = 0;
};

LookupPool &lookupPool()
{
    static auto *pool = new LookupPool;
    return *pool;
}

// Registers the task, then submits the job. The reply comes through the event loop of the thread
// this runs on, so the caller has its handle before the message can arrive.
HANDLE startLookup(const std::shared_ptr<LookupJob> &job, HWND window, UINT message, char *buffer, int bufferLength)
{
    auto &hub = lookupHub();
    {
        std::lock_guard lock(hub.tasksMutex);
        job->handle = hub.nextHandle++;
        // The task is in the table before any worker sees the job; otherwise a fast result could
        // reach deliver and find nothing.
        hub.tasks.emplace(job->handle, PendingLookup { job, window, message, buffer, bufferLength });
    }
    // Raised before submit, because a worker may finish and lower the count before submit returns.
    // The failure path takes it back.
    ++hub.threadsRunning;
    if (!lookupPool().submit(job)) {
        --hub.threadsRunning;
        std::lock_guard lock(hub.tasksMutex);
        hub.tasks.erase(job->handle);
        lastError = WSAENOBUFS;
        return nullptr;
    }
    return reinterpret_cast<HANDLE>(job->handle);
}

// Accepts 1 to 255 characters and is used for service and protocol names as well. The pointer must
// not be null.
bool validHostName(const char *name)
{
    return *name && std::strlen(name) <= 255;
}

// ---------------------------------------------------------------------------------------------------
// Sockets

struct SocketRecord
{
    // Both flags are false for a new socket and after a failed attempt; connecting gives way to
    // connected when the connection is known to stand.
    bool connecting = false;
    bool connected = false;

    // WSAAsyncSelect, UI thread only; the notifiers exist while it is active.
    HWND window = nullptr;
    UINT message = 0;
    long events = 0;
    // The two notifiers are created and removed together, so a test of readNotifier alone tells
    // whether asynchronous selection is active.
    std::unique_ptr<QSocketNotifier> readNotifier;
    std::unique_ptr<QSocketNotifier> writeNotifier;
    bool readArmed = false; // FD_READ may be posted; a recv re-arms it
    bool writeArmed = false; // FD_WRITE may be posted; a send that would block arms it
    bool closeReported = false; // or nothing more can happen on the connection
};

// The mutex guards the map and the contents of each record. It is not held across the program's
// own connect, send and recv calls, since a blocking one would stall every other socket.
struct SocketTable
{
    std::mutex mutex;
    std::unordered_map<SOCKET, std::unique_ptr<SocketRecord>> records;
};

// Never destroyed, like the lookup hub: a socket may be closed from a static destructor.
SocketTable &socketTable()
{
    static auto *table = new SocketTable;
    return *table;
}

// With the table locked.
SocketRecord *findSocket(SOCKET s)
{
    auto &records = socketTable().records;
    auto it = records.find(s);
    return it == records.end() ? nullptr : it->second.get();
}

// The answer holds only for the moment of the call. That is why connect, send and recv look the
// record up again after the system call and cope with its absence.
bool knownSocket(SOCKET s)
{
    std::lock_guard lock(socketTable().mutex);
    return findSocket(s) != nullptr;
}

int descriptor(SOCKET s)
{
    return int(s);
}

// The notifiers are level-triggered; each is enabled only while the event it stands for may be posted,
// so that a socket that stays readable or writable never floods the queue.
void updateNotifiers(SocketRecord &record)
{
    if (!record.readNotifier)
        return;
    // FD_CLOSE counts here as well, because the end of a connection shows up as a readable socket.
    const bool read
        = record.connected && !record.closeReported && record.readArmed && (record.events & (FD_READ | FD_CLOSE)) != 0;
    // While connecting, the write notifier is on whatever events were asked for, because
    // onWritable is what moves the record on to connected.
    const bool write = record.connecting || (record.connected && record.writeArmed && (record.events & FD_WRITE) != 0);
    record.readNotifier->setEnabled(read);
    record.writeNotifier->setEnabled(write);
}

// Decides between data and the end of the connection, records it and posts the matching event. The
// message is posted after the lock is released.
void onReadable(SOCKET s)
{
    long event = 0;
    int error = 0;
    HWND window = nullptr;
    UINT message = 0;
    {
        std::lock_guard lock(socketTable().mutex);
        SocketRecord *record = findSocket(s);
        if (!record || !record->readNotifier)
            return;
        char byte;
        // Peeking leaves the byte for the program's own recv. One or more bytes mean data, 0 means
        // the peer has closed, and a would-block or interrupted result means a false alarm that
        // leaves the state unchanged.
        const ssize_t peeked = ::recv(descriptor(s), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        const int peekError = errno;
        if (peeked > 0) {
            // Disarmed until the program calls recv, so one FD_READ stands for all the data
            // waiting. If some is left after that recv, the notifier fires again and a further
            // FD_READ follows.
            record->readArmed = false;
            event = FD_READ;
        } else if (peeked == 0) {
            record->closeReported = true;
            event = FD_CLOSE;
        } else if (peekError != EAGAIN && peekError != EWOULDBLOCK && peekError != EINTR) {
            record->closeReported = true;
            event = FD_CLOSE;
            error = errorFromErrno(peekError);
        }
        updateNotifiers(*record);
        // The record has already been updated, so an event the program did not ask for changes the
        // state all the same but sends no message.
        if (!(record->events & event))
            event = 0;
        window = record->window;
        message = record->message;
    }
    if (event)
        PostMessage(window, message, WPARAM(s), makeReply(WORD(event), WORD(error)));
}

void onWritable(SOCKET s)
{
    // Two slots are enough: a completed connection posts at most FD_CONNECT and FD_WRITE, in that
    // order, and the other paths post at most one.
    LPARAM replies[2];
    int count = 0;
    HWND window = nullptr;
    UINT message = 0;
    {
        std::lock_guard lock(socketTable().mutex);
        SocketRecord *record = findSocket(s);
        if (!record || !record->writeNotifier)
            return;
        if (record->connecting) {
            pollfd ready { descriptor(s), POLLOUT, 0 };
            // Checks without waiting that the attempt is really over. A failed attempt also counts
            // as ready, since poll reports error conditions without being asked, so both outcomes
            // go on to the SO_ERROR query.
            if (::poll(&ready, 1, 0) <= 0)
                return;
            int connectError = 0;
            socklen_t length = sizeof connectError;
            // SO_ERROR tells how the attempt ended: 0 for a connection, otherwise the errno value
            // of the failure.
            if (::getsockopt(descriptor(s), SOL_SOCKET, SO_ERROR, &connectError, &length) != 0)
                connectError = errno;
            record->connecting = false;
            if (connectError == 0) {
                record->connected = true;
                record->readArmed = true;
                // FD_WRITE is posted right here together with FD_CONNECT, so the write side stays
                // disarmed until a send would block.
                record->writeArmed = false;
                if (record->events & FD_CONNECT)
                    replies[count++] = makeReply(WORD(FD_CONNECT), 0);
                if (record->events & FD_WRITE)
                    replies[count++] = makeReply(WORD(FD_WRITE), 0);
            } else {
                record->closeReported = true;
                if (record->events & FD_CONNECT)
                    replies[count++] = makeReply(WORD(FD_CONNECT), WORD(errorFromErrno(connectError)));
            }
        } else if (record->writeArmed) {
            record->writeArmed = false;
            if (record->events & FD_WRITE)
                replies[count++] = makeReply(WORD(FD_WRITE), 0);
        }
        updateNotifiers(*record);
        window = record->window;
        message = record->message;
    }
    for (int i = 0; i < count; ++i)
        PostMessage(window, message, WPARAM(s), replies[i]);
}

// The second fcntl is skipped when the flag is already as wanted, as on a repeated WSAAsyncSelect.
bool setNonBlocking(int fd, bool nonBlocking)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    const int wanted = nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

// 0, or the error for an address that is no usable SOCKADDR_IN.
int toSystemAddress(const SOCKADDR *address, int addressLength, sockaddr_in &systemAddress)
{
    if (!address || addressLength < int(sizeof(SOCKADDR_IN)))
        return WSAEFAULT;
    SOCKADDR_IN in;
    // Copied out because the caller's pointer need not be aligned for the structure. Port and
    // address are in network order on both sides and pass unchanged; only the family value is
    // translated.
    std::memcpy(&in, address, sizeof in);
    if (in.sin_family != AF_INET)
        return WSAEAFNOSUPPORT;
    systemAddress = sockaddr_in {};
    systemAddress.sin_family = sys::afInet;
    systemAddress.sin_port = in.sin_port;
    systemAddress.sin_addr.s_addr = in.sin_addr.s_addr;
    return 0;
}

} // namespace

// -------------------------------------------------------------------------------------------------------
// Start-up and errors

int WSAStartup(WORD versionRequested, WSADATA *data)
{
    if (!data)
        return WSAEFAULT;
    // Filled in before the version check, so a refused caller can still read which version is
    // offered.
    data->wVersion = VERSION_1_1;
    data->wHighVersion = VERSION_1_1;

    const BYTE major = BYTE(versionRequested & 0xff);
    const BYTE minor = BYTE(versionRequested >> 8);
    // Requests below 1.1 are refused: 0x0001 is major 1, minor 0 and fails. 0x0002, version 2.0,
    // is accepted and answered with 1.1 in data.
    if (major < 1 || (major == 1 && minor < 1))
        return WSAVERNOTSUPPORTED;
    if (startupFailureRequested())
        return WSASYSNOTREADY;
    ++startCount;
    return 0;
}

int WSACleanup()
{
    int count = startCount.load();
    // The exchange succeeds only if the count is still the one read; otherwise count is reloaded
    // and the zero test runs again. So the count cannot go below 0, and exactly one caller sees
    // the step from 1 to 0.
    do {
        if (count == 0)
            return fail(WSANOTINITIALISED);
    } while (!startCount.compare_exchange_weak(count, count - 1));
    // The last clean-up drops every pending lookup, and no replies are sent for them. Sockets
    // still open are not touched.
    if (count == 1) {
        std::unordered_map<std::uintptr_t, PendingLookup> cancelled;
        {
            auto &hub = lookupHub();
            std::lock_guard lock(hub.tasksMutex);
            cancelled.swap(hub.tasks);
        }
        for (auto &[handle, pending] : cancelled)
            pending.job->cancelled = true;
    }
    return 0;
}

int WSAGetLastError()
{
    return lastError;
}

// -------------------------------------------------------------------------------------------------------
// Addresses

unsigned long inet_addr(const char *text)
{
    if (!text)
        return INADDR_NONE;
    std::uint32_t parts[4];
    int count = 0;
    const char *at = text;
    for (;;) {
        // Each part must start with a digit, which rejects an empty text, a leading blank, a sign
        // and a dot at the end.
        if (*at < '0' || *at > '9')
            return INADDR_NONE;
        unsigned base = 10;
        bool digits = false;
        if (*at == '0') {
            ++at;
            if (*at == 'x' || *at == 'X') {
                base = 16;
                ++at;
            } else {
                base = 8;
                // The leading 0 is itself a digit, so "0" alone is a valid part. After 0x at least
                // one more digit is required.
                digits = true;
            }
        }
        std::uint64_t value = 0;
        for (;; ++at) {
            unsigned digit;
            if (*at >= '0' && *at <= '9')
                digit = unsigned(*at - '0');
            else if (base == 16 && *at >= 'a' && *at <= 'f')
                digit = unsigned(*at - 'a' + 10);
            else if (base == 16 && *at >= 'A' && *at <= 'F')
                digit = unsigned(*at - 'A' + 10);
            else
                break;
            // An 8 or 9 in an octal part ends it, and is then rejected as trailing garbage.
            if (digit >= base)
                break;
            value = value * base + digit;
            digits = true;
            // Checked after every digit, so the 64-bit value stays small enough that the next
            // multiplication cannot overflow.
            if (value > 0xffffffffU)
                return INADDR_NONE;
        }
        if (!digits || count == 4)
            return INADDR_NONE;
        parts[count++] = std::uint32_t(value);
        if (*at != '.')
            break;
        ++at;
    }
    // Trailing white space is allowed, but only if nothing follows it.
    while (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r' || *at == '\f' || *at == '\v')
        ++at;
    if (*at)
        return INADDR_NONE;

    // The last part fills what the others leave of the 32 bits.
    static constexpr std::uint32_t lastPartLimit[] = { 0xffffffffU, 0xffffffU, 0xffffU, 0xffU };
    if (parts[count - 1] > lastPartLimit[count - 1])
        return INADDR_NONE;
    std::uint32_t address = parts[count - 1];
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 0xff)
            return INADDR_NONE;
        address |= parts[i] << (24 - 8 * i);
    }
    return ::htonl(address);
}

// -------------------------------------------------------------------------------------------------------
// Lookups

HANDLE WSAAsyncGetHostByName(HWND window, UINT message, const char *name, char *buffer, int bufferLength)
{
    return WSAAsyncGetHostByNameFamilies(window, message, name, HostFamilies::IPv4Only, buffer, bufferLength);
}

// Checks the arguments in a fixed order in which the first error wins and stops later checks from
// running. That order matters: validHostName reads through name, so the null test has to come
// before it.
HANDLE WSAAsyncGetHostByNameFamilies(
    HWND window, UINT message, const char *name, HostFamilies families, char *buffer, int bufferLength)
{
    int error = lookupsUnavailable();
    if (!error && !name)
        error = WSAEFAULT;
    if (!error)
        error = areaUnusable(buffer, bufferLength, sizeof(HOSTENT), alignof(HOSTENT));
    if (!error && (!IsWindow(window) || !validHostName(name)))
        error = WSAEINVAL;
    if (error) {
        lastError = error;
        return nullptr;
    }
    auto job = std::make_shared<LookupJob>();
    job->kind = LookupKind::HostByName;
    job->name = name;
    job->families = families;
    return startLookup(job, window, message, buffer, bufferLength);
}

HANDLE WSAAsyncGetHostByAddr(
    HWND window, UINT message, const char *address, int len, int type, char *buffer, int bufferLength)
{
    int error = lookupsUnavailable();
    if (!error && !address)
        error = WSAEFAULT;
    if (!error)
        error = areaUnusable(buffer, bufferLength, sizeof(HOSTENT), alignof(HOSTENT));
    // An IPv6 address of the wrong length is reported here as an unsupported family, while an IPv4
    // one of the wrong length gets WSAEINVAL below.
    if (!error && type != AF_INET && !(type == AF_INET6 && len == 16))
        error = WSAEAFNOSUPPORT;
    if (!error && (!IsWindow(window) || (type == AF_INET && len != int(sizeof(std::uint32_t)))))
        error = WSAEINVAL;
    if (error) {
        lastError = error;
        return nullptr;
    }
    auto job = std::make_shared<LookupJob>();
    job->kind = LookupKind::HostByAddr;
    if (type == AF_INET6) {
        job->addressIsIPv6 = true;
        // The address is copied into the job, so the caller's memory is not needed once this
        // function returns.
        std::memcpy(job->address6.data(), address, job->address6.size());
    } else {
        std::memcpy(&job->address, address, sizeof job->address);
    }
    return startLookup(job, window, message, buffer, bufferLength);
}

HANDLE WSAAsyncGetServByName(
    HWND window, UINT message, const char *name, const char *proto, char *buffer, int bufferLength)
{
    int error = lookupsUnavailable();
    if (!error && !name)
        error = WSAEFAULT;
    if (!error)
        error = areaUnusable(buffer, bufferLength, sizeof(SERVENT), alignof(SERVENT));
    if (!error && (!IsWindow(window) || !validHostName(name) || (proto && !validHostName(proto))))
        error = WSAEINVAL;
    if (error) {
        lastError = error;
        return nullptr;
    }
    auto job = std::make_shared<LookupJob>();
    job->kind = LookupKind::ServByName;
    job->name = name;
    // A null proto means any protocol; resolveService then passes null to the resolver and takes
    // the protocol from the entry found.
    job->anyProto = !proto;
    job->proto = proto ? proto : "";
    return startLookup(job, window, message, buffer, bufferLength);
}

// Once the entry is out of the table, a result already on its way finds no task in deliver and is
// dropped. A worker waiting in the resolver is not interrupted. A handle already answered or
// cancelled gives WSAEINVAL.
int WSACancelAsyncRequest(HANDLE task)
{
    std::shared_ptr<LookupJob> job;
    {
        auto &hub = lookupHub();
        std::lock_guard lock(hub.tasksMutex);
        auto it = hub.tasks.find(reinterpret_cast<std::uintptr_t>(task));
        if (it == hub.tasks.end())
            return fail(WSAEINVAL);
        job = std::move(it->second.job);
        hub.tasks.erase(it);
    }
    job->cancelled = true;
    return 0;
}

int lookupThreadsRunning()
{
    return lookupHub().threadsRunning.load();
}

// -------------------------------------------------------------------------------------------------------
// Sockets

SOCKET socket(int af, int type, int protocol)
{
    if (!started()) {
        lastError = WSANOTINITIALISED;
        return INVALID_SOCKET;
    }
    int error = 0;
    if (af != AF_INET)
        error = WSAEAFNOSUPPORT;
    else if (type != SOCK_STREAM)
        error = WSAESOCKTNOSUPPORT;
    else if (protocol != 0)
        error = WSAEPROTONOSUPPORT;
    if (error) {
        lastError = error;
        return INVALID_SOCKET;
    }
    // Close-on-exec keeps the descriptor from being inherited by programs this process starts.
    const int fd = ::socket(sys::afInet, sys::sockStream | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        lastError = errorFromErrno(errno);
        return INVALID_SOCKET;
    }
    auto record = std::make_unique<SocketRecord>();
    std::lock_guard lock(socketTable().mutex);
    socketTable().records[SOCKET(fd)] = std::move(record);
    return SOCKET(fd);
}

int ioctlsocket(SOCKET s, long command, unsigned long *argument)
{
    std::lock_guard lock(socketTable().mutex);
    SocketRecord *record = findSocket(s);
    if (!record)
        return fail(WSAENOTSOCK);
    if (!argument)
        return fail(WSAEFAULT);
    // While asynchronous selection is active the socket cannot be made blocking again.
    // WSAAsyncSelect with no events has to end the selection first.
    if (command != FIONBIO || (*argument == 0 && record->readNotifier))
        return fail(WSAEINVAL);
    if (!setNonBlocking(descriptor(s), *argument != 0))
        return fail(errorFromErrno(errno));
    return 0;
}

int bind(SOCKET s, const SOCKADDR *address, int addressLength)
{
    if (!knownSocket(s))
        return fail(WSAENOTSOCK);
    sockaddr_in systemAddress;
    if (const int error = toSystemAddress(address, addressLength, systemAddress))
        return fail(error);
    if (::bind(descriptor(s), reinterpret_cast<const sockaddr *>(&systemAddress), sizeof systemAddress) != 0)
        return fail(errorFromErrno(errno));
    return 0;
}

int connect(SOCKET s, const SOCKADDR *address, int addressLength)
{
    if (!knownSocket(s))
        return fail(WSAENOTSOCK);
    sockaddr_in systemAddress;
    if (const int error = toSystemAddress(address, addressLength, systemAddress))
        return fail(error);
    const int result
        = ::connect(descriptor(s), reinterpret_cast<const sockaddr *>(&systemAddress), sizeof systemAddress);
    // Saved at once, because taking the lock and other calls may change errno.
    const int connectError = errno;
    if (result != 0 && connectError != EINPROGRESS)
        return fail(errorFromErrno(connectError));

    std::lock_guard lock(socketTable().mutex);
    SocketRecord *record = findSocket(s);
    if (record) {
        // A connection made at once still ends in FD_CONNECT for a program that waits for it.
        const bool viaNotifier = result != 0 || record->readNotifier;
        // Without notifiers, a connect that succeeds at once is connected straight away, and a
        // pending one stays connecting until a send or recv succeeds or WSAAsyncSelect installs
        // notifiers. With notifiers, onWritable always completes it.
        record->connecting = viaNotifier;
        record->connected = !viaNotifier;
        updateNotifiers(*record);
    }
    return result == 0 ? 0 : fail(WSAEWOULDBLOCK);
}

int send(SOCKET s, const char *buffer, int length, int flags)
{
    if (!knownSocket(s))
        return fail(WSAENOTSOCK);
    if (length < 0 || flags != 0)
        return fail(WSAEINVAL);
    if (!buffer && length > 0)
        return fail(WSAEFAULT);
    ssize_t sent;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error in place of a signal
    // that would end the process. An interrupted call is repeated, so EINTR does not reach the
    // program.
    do
        sent = ::send(descriptor(s), buffer, std::size_t(length), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    const int sendError = errno;

    std::lock_guard lock(socketTable().mutex);
    if (SocketRecord *record = findSocket(s)) {
        if (sent < 0 && (sendError == EAGAIN || sendError == EWOULDBLOCK))
            record->writeArmed = true;
        // Without notifiers nothing else reports the end of a pending connect; a send that
        // succeeds proves that the connection stands.
        if (sent >= 0 && record->connecting && !record->readNotifier) {
            record->connecting = false;
            record->connected = true;
        }
        updateNotifiers(*record);
    }
    // May be less than length on a non-blocking socket. FD_WRITE is armed only by a send that
    // would block, so the program has to go on sending the rest until it gets WSAEWOULDBLOCK.
    return sent < 0 ? fail(errorFromErrno(sendError)) : int(sent);
}

int recv(SOCKET s, char *buffer, int length, int flags)
{
    if (!knownSocket(s))
        return fail(WSAENOTSOCK);
    if (length < 0 || flags != 0)
        return fail(WSAEINVAL);
    if (!buffer && length > 0)
        return fail(WSAEFAULT);
    ssize_t received;
    do
        received = ::recv(descriptor(s), buffer, std::size_t(length), 0);
    while (received < 0 && errno == EINTR);
    const int receiveError = errno;

    std::lock_guard lock(socketTable().mutex);
    if (SocketRecord *record = findSocket(s)) {
        // Re-armed whatever the outcome, so the end of the stream or an error seen here still
        // leads to FD_CLOSE through onReadable.
        record->readArmed = true;
        if (received >= 0 && record->connecting && !record->readNotifier) {
            record->connecting = false;
            record->connected = true;
        }
        updateNotifiers(*record);
    }
    return received < 0 ? fail(errorFromErrno(receiveError)) : int(received);
}

int closesocket(SOCKET s)
{
    std::unique_ptr<SocketRecord> gone;
    {
        std::lock_guard lock(socketTable().mutex);
        auto &records = socketTable().records;
        auto it = records.find(s);
        if (it == records.end())
            return fail(WSAENOTSOCK);
        // The record leaves the table under the lock, so a notifier callback or another call that
        // comes later finds no socket. Messages already posted for it are not withdrawn.
        gone = std::move(it->second);
        records.erase(it);
    }
    // The notifiers go before the descriptor, which the next socket may get again.
    gone.reset();
    ::close(descriptor(s));
    return 0;
}

// Replaces any earlier selection for the socket as a whole; events are not added to the previous
// ones. With events 0 it ends the selection, but the socket stays non-blocking.
int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events)
{
    if (!started())
        return fail(WSANOTINITIALISED);
    QCoreApplication *application = QCoreApplication::instance();
    if (!application || QThread::currentThread() != application->thread())
        return fail(WSASYSNOTREADY);
    events &= FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;
    if (events != 0 && !IsWindow(window))
        return fail(WSAEINVAL);

    // Declared outside the locked block, so the previous notifiers are destroyed only after the
    // mutex has been released.
    std::unique_ptr<QSocketNotifier> oldRead, oldWrite;
    {
        std::lock_guard lock(socketTable().mutex);
        SocketRecord *record = findSocket(s);
        if (!record)
            return fail(WSAENOTSOCK);
        if (!setNonBlocking(descriptor(s), true))
            return fail(errorFromErrno(errno));
        oldRead = std::move(record->readNotifier);
        oldWrite = std::move(record->writeNotifier);
        record->events = events;
        record->window = events ? window : nullptr;
        record->message = events ? message : 0;
        if (events) {
            record->readNotifier = std::make_unique<QSocketNotifier>(descriptor(s), QSocketNotifier::Read);
            record->writeNotifier = std::make_unique<QSocketNotifier>(descriptor(s), QSocketNotifier::Write);
            // The callback holds the socket number, not the record, and looks the record up each
            // time. With the notifier as its context object, the connection ends when the notifier
            // does.
            QObject::connect(record->readNotifier.get(), &QSocketNotifier::activated, record->readNotifier.get(),
                [s] { onReadable(s); });
            QObject::connect(record->writeNotifier.get(), &QSocketNotifier::activated, record->writeNotifier.get(),
                [s] { onWritable(s); });
            // Data that arrived before this call is therefore reported too, once the socket is
            // connected.
            record->readArmed = true;
            // A socket that is connected already gets its FD_WRITE as soon as it is writable.
            record->writeArmed = record->connected;
            updateNotifiers(*record);
        }
    }
    return 0;
}

} // namespace wsock
