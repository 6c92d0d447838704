/*
 * Finds which autonomous system announces an address, and that system's name, by asking DNS for
 * TXT records without blocking the caller. Request and RequestName enter a placeholder in their
 * map, then Ask runs the blocking query on a detached thread. That thread posts the records
 * through the shared Mailbox to a QObject, whose event loop runs the callback that parses them,
 * fills the placeholder, notifies the owner and counts the lookup off. The maps and the pending
 * count are left to the methods and those callbacks and have no lock; the mutex guards just the
 * mailbox's receiver.
 */
#include "asn.h"

#include <QCoreApplication>
#include <QObject>

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

std::string trimmed(const std::string &text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    // Blank text has no first character to cut from: substr would throw on npos.
    if (first == std::string::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Empty fields are kept so that positions hold: "a||b" gives "a", "" and "b", and an empty record
// gives one empty field.
std::vector<std::string> fields(const std::string &record)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = record.find('|', start);
        parts.push_back(trimmed(record.substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
        if (bar == std::string::npos)
            return parts;
        start = bar + 1;
    }
}

// The digit limit keeps the callers' std::stoull and std::stoi from overflowing. Signs and inner
// blanks fail the test, and the check for empty text is needed because all_of is true of nothing.
bool isNumber(const std::string &text, std::size_t maxDigits)
{
    return !text.empty() && text.size() <= maxDigits
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first AS of a field that may list several origins ("64500 64501"): up to 32 bits.
std::string firstAsn(const std::string &field)
{
    const std::string first = field.substr(0, field.find_first_of(" \t"));
    // Ten digits can still exceed 32 bits: 4294967295 passes, 4294967296 does not.
    if (!isNumber(first, 10) || std::stoull(first) > 0xffffffffULL)
        return {};
    return first;
}

// The length of a prefix "address/bits", or -1 when it is not one.
int prefixBits(const std::string &prefix)
{
    const std::size_t slash = prefix.find('/');
    if (slash == 0 || slash == std::string::npos || !isNumber(prefix.substr(slash + 1), 3))
        return -1;
    const int bits = std::stoi(prefix.substr(slash + 1));
    return bits <= 128 ? bits : -1;
}

// The cache's key: the family and the bytes, cheaper than the text on the monitoring cycle's path.
std::string addressKey(const IpAddress &address)
{
    // The key is binary, 5 bytes for IPv4 and 17 for IPv6, and may hold zero bytes, so it is built
    // with explicit lengths and is no text to print.
    std::string key(1, char(address.Family()));
    if (address.IsIPv4()) {
        const DWORD v4 = address.IPv4();
        key.append(reinterpret_cast<const char *>(&v4), sizeof v4);
    } else {
        key.append(reinterpret_cast<const char *>(address.IPv6Bytes()), 16);
    }
    return key;
}

bool inRange(const IpAddress &address, const AsnSkippedRange &range)
{
    // Without this test the IPv4 range 0/8 would also match an IPv6 address that starts with a
    // zero byte.
    if (address.Family() != range.family)
        return false;
    std::uint8_t bytes[16] = {};
    if (address.IsIPv4()) {
        const DWORD v4 = address.IPv4();
        std::memcpy(bytes, &v4, 4);
    } else {
        std::memcpy(bytes, address.IPv6Bytes(), 16);
    }
    // Compares the leading bits, highest bit of each byte first. For 172.16/12, bits 8 to 11 come
    // from the second byte: 172.31 has the same 0001 there and is inside, while 172.32 has 0010,
    // differs at bit 10 and is outside.
    for (int bit = 0; bit < range.bits; ++bit) {
        const int mask = 0x80 >> (bit % 8);
        if ((bytes[bit / 8] & mask) != (range.bytes[bit / 8] & mask))
            return false;
    }
    return true;
}

} // namespace

// clang-format off
const AsnSkippedRange ASN_SKIPPED_RANGES[] = {
    { AddressFamily::IPv4, { 0 }, 8 },                      // this network
    { AddressFamily::IPv4, { 10 }, 8 },                     // private
    { AddressFamily::IPv4, { 100, 64 }, 10 },               // shared address space
    { AddressFamily::IPv4, { 127 }, 8 },                    // loopback
    { AddressFamily::IPv4, { 169, 254 }, 16 },              // link-local
    { AddressFamily::IPv4, { 172, 16 }, 12 },               // private
    { AddressFamily::IPv4, { 192, 0, 0 }, 24 },             // protocol assignments
    { AddressFamily::IPv4, { 192, 0, 2 }, 24 },             // documentation
    { AddressFamily::IPv4, { 192, 168 }, 16 },              // private
    { AddressFamily::IPv4, { 198, 18 }, 15 },               // benchmarking
    { AddressFamily::IPv4, { 198, 51, 100 }, 24 },          // documentation
    { AddressFamily::IPv4, { 203, 0, 113 }, 24 },           // documentation
    { AddressFamily::IPv4, { 224 }, 3 },                    // multicast, reserved, broadcast
    { AddressFamily::IPv6, { 0 }, 127 },                    // unspecified, loopback
    { AddressFamily::IPv6, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff }, 96 }, // IPv4-mapped
    { AddressFamily::IPv6, { 0x01, 0x00 }, 64 },            // discard
    { AddressFamily::IPv6, { 0x20, 0x01, 0x0d, 0xb8 }, 32 }, // documentation
    { AddressFamily::IPv6, { 0x3f, 0xff }, 20 },            // documentation
    { AddressFamily::IPv6, { 0xfc }, 7 },                   // unique local
    { AddressFamily::IPv6, { 0xfe, 0x80 }, 10 },            // link-local
    { AddressFamily::IPv6, { 0xfe, 0xc0 }, 10 },            // site-local, deprecated
    { AddressFamily::IPv6, { 0xff }, 8 },                   // multicast
};
// clang-format on
const int ASN_SKIPPED_RANGE_COUNT = int(sizeof ASN_SKIPPED_RANGES / sizeof ASN_SKIPPED_RANGES[0]);

bool IsAsnSkipped(const IpAddress &address)
{
    // No range in the table has the family None, so the loop alone would let an unset address
    // through to a query.
    if (address.Family() == AddressFamily::None)
        return true;
    for (int index = 0; index < ASN_SKIPPED_RANGE_COUNT; ++index)
        if (inRange(address, ASN_SKIPPED_RANGES[index]))
            return true;
    return false;
}

bool ParseOriginRecords(const std::vector<std::string> &records, AsnOrigin &origin)
{
    // Starting at -1 lets even a /0 prefix win when nothing longer is there.
    int bestBits = -1;
    for (const std::string &record : records) {
        const std::vector<std::string> parts = fields(record);
        if (parts.size() < 2)
            continue;
        const std::string asn = firstAsn(parts[0]);
        const int bits = prefixBits(parts[1]);
        // Given a /16, a /24 and another /24, the first /24 replaces the /16, and the second is
        // passed over because equal lengths do not replace.
        if (asn.empty() || bits < 0 || bits <= bestBits)
            continue;
        bestBits = bits;
        origin = { asn, parts[1], parts.size() > 2 ? parts[2] : std::string(),
            parts.size() > 3 ? parts[3] : std::string() };
    }
    return bestBits >= 0;
}

std::string ParseAsName(const std::vector<std::string> &records)
{
    for (const std::string &record : records) {
        // The name is all that follows the fourth bar, bars of its own included.
        std::size_t bar = std::string::npos;
        // The first search starts at npos + 1, which wraps to 0. For "a|b|c|d|X|Y" the fourth bar
        // is the one before X, so the name is "X|Y".
        for (int count = 0; count < 4; ++count) {
            bar = record.find('|', bar + 1);
            if (bar == std::string::npos)
                break;
        }
        if (bar == std::string::npos)
            continue;
        if (std::string name = trimmed(record.substr(bar + 1)); !name.empty())
            return name;
    }
    return {};
}

std::string OriginQueryName(const IpAddress &address, const std::string &zone)
{
    static const char hex[] = "0123456789abcdef";
    std::string name;
    if (address.IsIPv4()) {
        const DWORD v4 = address.IPv4();
        std::uint8_t bytes[4];
        std::memcpy(bytes, &v4, 4);
        for (int index = 3; index >= 0; --index)
            name += std::to_string(bytes[index]) + ".";
    } else if (address.IsIPv6()) {
        // The low nibble goes first within each byte, as the whole address is reversed: a last
        // byte of 0xb8 starts the name with "8.b.".
        for (int index = 15; index >= 0; --index) {
            const std::uint8_t byte = address.IPv6Bytes()[index];
            name += hex[byte & 0xf];
            name += '.';
            name += hex[byte >> 4];
            name += '.';
        }
    }
    return name + zone;
}

std::vector<std::string> ParseTxtAnswer(const unsigned char *answer, int length)
{
    std::vector<std::string> records;
    ns_msg message;
    if (ns_initparse(answer, length, &message) != 0)
        return records;
    const int count = ns_msg_count(message, ns_s_an);
    for (int index = 0; index < count; ++index) {
        ns_rr rr;
        if (ns_parserr(&message, ns_s_an, index, &rr) != 0)
            break;
        // An answer section can also carry other types, such as the CNAME that led to the TXT
        // records; those are passed over without ending the loop.
        if (ns_rr_type(rr) != ns_t_txt || ns_rr_class(rr) != ns_c_in)
            continue;
        const unsigned char *data = ns_rr_rdata(rr);
        const unsigned char *end = data + ns_rr_rdlen(rr);
        // Long texts arrive as several strings of at most 255 bytes, which are joined without a
        // separator.
        std::string text;
        // Character strings of one length byte each; one that runs past the record ends it.
        while (data < end && data + 1 + *data <= end) {
            text.append(reinterpret_cast<const char *>(data + 1), *data);
            data += 1 + *data;
        }
        records.push_back(std::move(text));
    }
    return records;
}

std::vector<std::string> QueryTxtRecords(const std::string &name)
{
    // Each call has its own resolver state, so lookups running on several threads at once share
    // none.
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0)
        return {};
    // Set after res_ninit, which fills in these fields itself and would overwrite them.
    state.retrans = ASN_LOOKUP_TIMEOUT_SECONDS;
    state.retry = ASN_LOOKUP_ATTEMPTS;
    unsigned char answer[4096];
    const int length = res_nquery(&state, name.c_str(), ns_c_in, ns_t_txt, answer, sizeof answer);
    res_nclose(&state);
    // A negative length is no record (h_errno says which: none, no server, a time-out): all are no answer.
    if (length <= 0)
        return {};
    // The resolver may report the full size of an answer larger than the buffer; the limit keeps
    // the parser within the bytes that were stored.
    return ParseTxtAnswer(answer, std::min(length, int(sizeof answer)));
}

namespace {

TxtQuery &txtQuery()
{
    static TxtQuery query;
    return query;
}

} // namespace

void SetTxtQuery(TxtQuery query)
{
    txtQuery() = std::move(query);
}

// What a lookup thread hands its answer to. The lookup drops its mailbox when it clears or ends: an
// answer that finds no receiver then is dropped.
struct AsnLookup::Mailbox
{
    std::mutex mutex;
    QObject *receiver = nullptr;
};

namespace {

// The object the answers are delivered to on the UI thread; the lookup owns it through its mailbox.
QObject *newReceiver()
{
    auto *receiver = new QObject;
    // Queued calls run in the thread the receiver belongs to, so it is moved to the application's
    // thread in case it was created elsewhere.
    if (QCoreApplication *application = QCoreApplication::instance())
        receiver->moveToThread(application->thread());
    return receiver;
}

} // namespace

AsnLookup::AsnLookup()
    : m_mailbox(std::make_shared<Mailbox>())
{
    m_mailbox->receiver = newReceiver();
}

// The lock waits for a thread that is just posting, and later ones find a null receiver. Deleting
// the receiver also discards the calls queued on it, whose callbacks hold a pointer to this
// object. The mailbox itself lives on until the last thread lets go of it.
AsnLookup::~AsnLookup()
{
    std::lock_guard lock(m_mailbox->mutex);
    delete m_mailbox->receiver;
    m_mailbox->receiver = nullptr;
}

void AsnLookup::SetZones(const std::string &zone, const std::string &zone6)
{
    m_zone = zone.empty() ? DEFAULT_ASN_ZONE : zone;
    m_zone6 = zone6.empty() ? DEFAULT_ASN_ZONE6 : zone6;
}

void AsnLookup::Clear()
{
    QObject *receiver;
    {
        std::lock_guard lock(m_mailbox->mutex);
        receiver = m_mailbox->receiver;
        m_mailbox->receiver = nullptr;
    }
    // Answers already posted to the old receiver go with it.
    delete receiver;
    // Threads still at work keep the old mailbox with its null receiver, so their answers cannot
    // reach the new trace.
    m_mailbox = std::make_shared<Mailbox>();
    m_mailbox->receiver = newReceiver();
    m_origins.clear();
    m_names.clear();
    // The dropped answers will not call Answered, so their share of the count has to go here.
    m_pending = 0;
}

void AsnLookup::Ask(const std::string &name, std::function<void(std::vector<std::string> records)> done)
{
    ++m_pending;
    std::shared_ptr<Mailbox> mailbox = m_mailbox;
    // Copied here, on the caller's thread, so that lookup threads do not read the shared function
    // while SetTxtQuery replaces it.
    TxtQuery query = txtQuery() ? txtQuery() : TxtQuery(QueryTxtRecords);
    auto work = [mailbox, name, query = std::move(query), done = std::move(done)]() mutable {
        std::vector<std::string> records = query(name);
        // Taken only after the query has returned, so a slow server does not make Clear or the
        // destructor wait. It is held across the check and the post, so the receiver cannot be
        // deleted between them.
        std::lock_guard lock(mailbox->mutex);
        if (mailbox->receiver)
            QMetaObject::invokeMethod(
                mailbox->receiver, [done = std::move(done), records = std::move(records)] { done(records); },
                Qt::QueuedConnection);
    };
    try {
        // Detached: a lookup still waiting for its server never delays the exit.
        std::thread(std::move(work)).detach();
    } catch (const std::system_error &) {
        // No thread to be had (EAGAIN): the answer is none, given from the event loop as any other.
        QMetaObject::invokeMethod(
            m_mailbox->receiver, [done = std::move(done)] { done({}); }, Qt::QueuedConnection);
    }
}

// Runs last in each callback, after the owner was notified. If onOrigin asks for a name, the count
// goes from 1 to 2 and back to 1 here, and onIdle waits for the name too.
void AsnLookup::Answered()
{
    if (--m_pending == 0 && onIdle)
        onIdle();
}

void AsnLookup::Request(const IpAddress &address)
{
    if (!m_enabled || IsAsnSkipped(address))
        return;
    const std::string key = addressKey(address);
    if (m_origins.count(key))
        return;
    // Creates the entry with done still false, which stops a second query while the first is on
    // its way. A failed lookup also keeps its entry, so it is not retried before Clear.
    m_origins[key];
    Ask(OriginQueryName(address, address.IsIPv6() ? m_zone6 : m_zone),
        [this, key, address](std::vector<std::string> records) {
            Answer &answer = m_origins[key];
            answer.done = true;
            answer.found = ParseOriginRecords(records, answer.origin);
            if (onOrigin)
                onOrigin(address);
            Answered();
        });
}

void AsnLookup::RequestName(const std::string &asn)
{
    if (!m_enabled || asn.empty() || m_names.count(asn))
        return;
    // The null pointer stands for asked but not answered; an answer without a name is stored as a
    // non-null empty string, so Name can tell the two apart.
    m_names[asn];
    Ask("AS" + asn + "." + ASN_NAME_ZONE, [this, asn](std::vector<std::string> records) {
        m_names[asn] = std::make_unique<std::string>(ParseAsName(records));
        if (onName)
            onName(asn);
        Answered();
    });
}

std::string AsnLookup::CellText(const IpAddress &address) const
{
    if (!m_enabled)
        return {};
    // Uses find, as operator[] would add an entry and make Request believe the address had been
    // asked for.
    const auto it = m_origins.find(addressKey(address));
    if (it == m_origins.end() || !it->second.done)
        return {};
    return it->second.found ? "AS" + it->second.origin.asn : ASN_UNKNOWN_TEXT;
}

// An entry on its way has found still false, so done needs no test. The pointer leads into the
// map, whose elements stay in place as others are added, and holds until Clear or destruction.
const AsnOrigin *AsnLookup::Origin(const IpAddress &address) const
{
    if (!m_enabled)
        return nullptr;
    const auto it = m_origins.find(addressKey(address));
    return it != m_origins.end() && it->second.found ? &it->second.origin : nullptr;
}

// Unlike Origin, this does not look at m_enabled: names already answered stay readable while
// lookups are off.
const std::string *AsnLookup::Name(const std::string &asn) const
{
    const auto it = m_names.find(asn);
    return it != m_names.end() ? it->second.get() : nullptr;
}
