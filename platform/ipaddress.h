// An address of either family: what the pingers, the trace and every view of it carry.
#pragma once

#include "platform/wintypes.h"

#include <cstddef>
#include <cstdint>

enum class AddressFamily : std::uint8_t
{
    None,
    IPv4,
    IPv6
};

// Canonical text of an address: an IPv6 address with its zone ("fe80::1%eth0") fits.
inline constexpr std::size_t ADDRESS_TEXT_LIMIT = 63;

struct AddressText
{
    char text[ADDRESS_TEXT_LIMIT + 1] = {};
    const char *c_str() const { return text; }
};

// A value: IPv4 in network byte order, as the dotted-address functions take it, or the 16 bytes of an
// IPv6 address with the scope (interface index) that a link-local address needs; 0 for none.
class IpAddress
{
public:
    IpAddress() = default;
    static IpAddress FromIPv4(DWORD networkOrder);
    static IpAddress FromIPv6(const std::uint8_t (&bytes)[16], std::uint32_t scopeId = 0);

    AddressFamily Family() const { return m_family; }
    bool IsIPv4() const { return m_family == AddressFamily::IPv4; }
    bool IsIPv6() const { return m_family == AddressFamily::IPv6; }
    // The IPv4 address in network byte order; 0 for an address of the other family.
    DWORD IPv4() const;
    const std::uint8_t *IPv6Bytes() const { return m_bytes; }
    std::uint32_t ScopeId() const { return m_scopeId; }

    // Dotted for IPv4 (as DottedAddress writes it), RFC 5952 for IPv6 with "%zone" when it has a scope:
    // the interface's name, or its number when no interface has it.
    AddressText Text() const;

    // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it holds; any other as it is.
    IpAddress Unmapped() const;
    // A destination that is no single host: IPv4 multicast (224.0.0.0/4), the limited broadcast
    // 255.255.255.255, IPv6 multicast (ff00::/8). An echo request sent there is answered by many, or by
    // none that a trace could match.
    bool IsMulticastOrBroadcast() const;

    bool operator==(const IpAddress &other) const = default;

private:
    AddressFamily m_family = AddressFamily::None;
    std::uint8_t m_bytes[16] = {};
    std::uint32_t m_scopeId = 0;
};

// An address literal: four-part dotted IPv4, or IPv6 in any of its forms, bare or in brackets, with a
// "%zone" naming an interface by name or number ("%25" as a URL writes it is taken too). False for any
// other text, an unknown zone and a zone on an IPv4 address included; address is then unchanged.
bool ParseAddressLiteral(const char *text, IpAddress &address);
