/*
 * Builds, reads, prints and parses addresses that hold either family in one 16-byte array. The
 * family tag decides how the bytes are read, and an address of neither family prints as empty
 * text. The parser splits brackets and zone off the text, tries IPv6 before IPv4 and builds its
 * result through the two factories.
 */
#include "ipaddress.h"

#include "format.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

IpAddress IpAddress::FromIPv4(DWORD networkOrder)
{
    IpAddress address;
    address.m_family = AddressFamily::IPv4;
    // Fills the first four bytes and leaves the other twelve zero, since the defaulted comparison
    // looks at all sixteen.
    std::memcpy(address.m_bytes, &networkOrder, sizeof networkOrder);
    return address;
}

IpAddress IpAddress::FromIPv6(const std::uint8_t (&bytes)[16], std::uint32_t scopeId)
{
    IpAddress address;
    address.m_family = AddressFamily::IPv6;
    std::memcpy(address.m_bytes, bytes, sizeof bytes);
    address.m_scopeId = scopeId;
    return address;
}

DWORD IpAddress::IPv4() const
{
    DWORD value = 0;
    if (IsIPv4())
        std::memcpy(&value, m_bytes, sizeof value);
    return value;
}

AddressText IpAddress::Text() const
{
    AddressText result;
    if (IsIPv4()) {
        std::snprintf(result.text, sizeof result.text, "%s", DottedAddress(IPv4()));
    } else if (IsIPv6()) {
        // glibc writes RFC 5952's form: lower case, the longest run of two or more zero groups as "::"
        // (the first of equal runs), and the dotted tail of an IPv4-mapped address.
        char text[INET6_ADDRSTRLEN];
        if (!inet_ntop(AF_INET6, m_bytes, text, sizeof text))
            text[0] = '\0';
        char zone[IF_NAMESIZE] = {};
        // Scope 2 is written as "%eth0" if that interface has index 2, and as "%2" if no interface
        // has it.
        if (m_scopeId == 0)
            std::snprintf(result.text, sizeof result.text, "%s", text);
        else if (if_indextoname(m_scopeId, zone))
            std::snprintf(result.text, sizeof result.text, "%s%%%s", text, zone);
        else
            std::snprintf(result.text, sizeof result.text, "%s%%%u", text, m_scopeId);
    }
    return result;
}

IpAddress IpAddress::Unmapped() const
{
    static constexpr std::uint8_t mappedPrefix[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    if (!IsIPv6() || std::memcmp(m_bytes, mappedPrefix, sizeof mappedPrefix) != 0)
        return *this;
    DWORD v4;
    std::memcpy(&v4, m_bytes + sizeof mappedPrefix, sizeof v4);
    return FromIPv4(v4);
}

bool IpAddress::IsMulticastOrBroadcast() const
{
    if (IsIPv6())
        return m_bytes[0] == 0xff;
    if (!IsIPv4())
        return false;
    // The mask keeps the top four bits, so a first byte of 224 to 239 passes; all ones reads the
    // same in either byte order.
    return (m_bytes[0] & 0xf0) == 0xe0 || IPv4() == 0xffffffffU;
}

namespace {

// The interface index a zone names; 0 for none.
std::uint32_t zoneIndex(const std::string &zone)
{
    if (zone.empty())
        return 0;
    // Names go first, so an interface called "7" wins over index 7.
    if (const unsigned index = if_nametoindex(zone.c_str()))
        return index;
    // Nine digits reach 999999999 at most, which fits 32 bits.
    if (zone.find_first_not_of("0123456789") == std::string::npos && zone.size() <= 9)
        return std::uint32_t(std::strtoul(zone.c_str(), nullptr, 10));
    // "25eth0" becomes "eth0"; each call drops two characters, so the recursion ends.
    if (zone.size() > 2 && zone.compare(0, 2, "25") == 0)
        return zoneIndex(zone.substr(2));
    return 0;
}

} // namespace

bool ParseAddressLiteral(const char *text, IpAddress &address)
{
    if (!text)
        return false;
    std::string literal(text);
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    std::string zone;
    bool hasZone = false;
    if (const auto percent = literal.find('%'); percent != std::string::npos) {
        zone = literal.substr(percent + 1);
        literal.resize(percent);
        hasZone = true;
    }

    std::uint8_t bytes[16];
    if (inet_pton(AF_INET6, literal.c_str(), bytes) == 1) {
        const std::uint32_t scope = hasZone ? zoneIndex(zone) : 0;
        // An empty zone is refused here just like an unknown name.
        if (hasZone && scope == 0)
            return false;
        address = IpAddress::FromIPv6(bytes, scope);
        return true;
    }
    in_addr v4;
    // Comparing with the untouched text refuses an IPv4 address in brackets.
    if (!hasZone && inet_pton(AF_INET, literal.c_str(), &v4) == 1 && literal == text) {
        address = IpAddress::FromIPv4(v4.s_addr);
        return true;
    }
    return false;
}
