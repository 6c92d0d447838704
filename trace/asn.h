// Who owns each hop: its AS number and announced prefix from a DNS zone of TXT records ("origin"
// zones: "AS | prefix | country | registry | date" under the reversed address), and an AS's name from
// another ("AS | country | registry | date | name" under "AS<n>."). Asked through the system's
// resolver on lookup threads, once per address until the cache is cleared; nothing is asked for an
// address of a private, shared, loopback, link-local, documentation or multicast range.
#pragma once

#include "platform/ipaddress.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

inline constexpr char DEFAULT_ASN_ZONE[] = "origin.asn.cymru.com";
inline constexpr char DEFAULT_ASN_ZONE6[] = "origin6.asn.cymru.com";
inline constexpr char ASN_NAME_ZONE[] = "asn.cymru.com";
// The cell of an address that was asked for and got no usable answer.
inline constexpr char ASN_UNKNOWN_TEXT[] = "AS???";
// Seconds the resolver waits for a server, and how many times it asks it, before a lookup is no answer.
inline constexpr int ASN_LOOKUP_TIMEOUT_SECONDS = 2;
inline constexpr int ASN_LOOKUP_ATTEMPTS = 2;

// One origin record: the AS number as digits, the prefix as written ("192.0.2.0/24"), and the rest.
struct AsnOrigin
{
    std::string asn;
    std::string prefix;
    std::string country;
    std::string registry;
};

// The origin of an address from the TXT records of its name, each record's strings joined. Fields are
// split at "|" and trimmed; a record needs an AS number (the first of several is taken) and a prefix.
// Of several well-formed records the longest prefix wins (the first of equal ones). False when there is
// none; origin is then unchanged.
bool ParseOriginRecords(const std::vector<std::string> &records, AsnOrigin &origin);
// The AS's name, the fifth field of its record; empty when no record has one.
std::string ParseAsName(const std::vector<std::string> &records);

// The name asked for an address: its four octets reversed, or its 32 nibbles reversed, then the zone.
std::string OriginQueryName(const IpAddress &address, const std::string &zone);

// The ranges whose addresses are never asked for: owned by nobody in the global routing table.
struct AsnSkippedRange
{
    AddressFamily family;
    std::uint8_t bytes[16];
    int bits;
};
extern const AsnSkippedRange ASN_SKIPPED_RANGES[];
extern const int ASN_SKIPPED_RANGE_COUNT;
bool IsAsnSkipped(const IpAddress &address);

// One trace's lookups and their answers; UI thread only. Disabled, it asks nothing and every cell is
// empty. Callbacks run on the UI thread, from its event loop, after the answer is stored.
class AsnLookup
{
public:
    AsnLookup();
    ~AsnLookup();
    AsnLookup(const AsnLookup &) = delete;
    AsnLookup &operator=(const AsnLookup &) = delete;

    void SetEnabled(bool on) { m_enabled = on; }
    bool Enabled() const { return m_enabled; }
    // Empty zones are the defaults. Take effect for addresses asked from then on.
    void SetZones(const std::string &zone, const std::string &zone6);

    // Forgets every answer, and drops those still on their way: a new trace asks again.
    void Clear();
    // Asks for the address unless disabled, skipped, already asked or answered.
    void Request(const IpAddress &address);
    // Asks for the AS's name unless disabled, already asked or answered.
    void RequestName(const std::string &asn);

    // "AS64500", ASN_UNKNOWN_TEXT, or empty (disabled, skipped, not asked, on its way).
    std::string CellText(const IpAddress &address) const;
    // The origin of an answered address while enabled, else null.
    const AsnOrigin *Origin(const IpAddress &address) const;
    // The AS's name once answered (empty when the answer had none), else null.
    const std::string *Name(const std::string &asn) const;
    // Lookups asked and not yet answered.
    int Pending() const { return m_pending; }

    std::function<void(const IpAddress &address)> onOrigin;
    std::function<void(const std::string &asn)> onName;
    // The last pending lookup was answered.
    std::function<void()> onIdle;

private:
    struct Answer
    {
        bool done = false;
        bool found = false;
        AsnOrigin origin;
    };
    struct Mailbox;

    void Ask(const std::string &name, std::function<void(std::vector<std::string> records)> done);
    void Answered();

    bool m_enabled = false;
    std::string m_zone = DEFAULT_ASN_ZONE;
    std::string m_zone6 = DEFAULT_ASN_ZONE6;
    std::map<std::string, Answer> m_origins; // by family and address bytes
    std::map<std::string, std::unique_ptr<std::string>> m_names; // by AS number; null while asked
    std::shared_ptr<Mailbox> m_mailbox;
    int m_pending = 0;
};

// The TXT records of a DNS answer as the resolver returns it, each record's strings joined; the records
// before a malformed one, none for a message that does not parse.
std::vector<std::string> ParseTxtAnswer(const unsigned char *answer, int length);

// TXT records of name from the system's resolver (res_nquery), each record's strings joined; empty for
// no answer, an error or a time-out. Blocks: lookup threads only.
std::vector<std::string> QueryTxtRecords(const std::string &name);

// What the lookups ask in place of the resolver, so that tests answer from a table of their own; called
// on lookup threads. An empty function brings the resolver back. UI thread; applies to lookups asked
// from then on.
using TxtQuery = std::function<std::vector<std::string>(const std::string &name)>;
void SetTxtQuery(TxtQuery query);
