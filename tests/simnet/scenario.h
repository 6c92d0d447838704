// The simulated network: a scenario read from text, and the route model that decides the outcome of one
// echo request. No Qt here; the module that uses it is loaded into programs that may not have it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simnet {

// The kinds of probe, and how a hop answers those of one kind. Normal: a router's "TTL expired"; at
// the end of the route an echo reply, a UDP port unreachable, a TCP reset. Open: at the end of the
// route a UDP answer or a TCP SYN-ACK. Silent: no answer to this kind.
enum class Probe
{
    Icmp,
    Udp,
    Tcp,
};

enum class Answer
{
    Normal,
    Open,
    Silent,
};

// What a hop line or an "after" line sets. An attribute left empty keeps the value it had before.
struct Attributes
{
    std::optional<std::vector<std::uint32_t>> rtt;
    std::optional<std::string> loss; // '.' answered, 'x' lost
    std::optional<bool> silent;
    std::optional<std::uint32_t> status; // 0: no error status of its own
    std::optional<std::uint32_t> from; // network byte order; 0: the hop's own address
    std::optional<std::uint32_t> wait; // milliseconds the call blocks
    std::optional<Answer> icmp, udp, tcp;
};

using Address6 = std::array<std::uint8_t, 16>;

// A hop has an IPv4 address, an IPv6 address, or both (a dual-stack router): requests of a family
// it has no address of pass it, and those that end at it go unanswered.
struct Hop
{
    std::uint32_t address = 0; // network byte order; 0: none
    std::optional<Address6> address6;
    Attributes attributes;
};

// From request number `after` (counted from 0) that ends at hop `hop` (index from 0) on, `attributes` apply.
struct Change
{
    std::uint64_t after = 0;
    std::size_t hop = 0;
    Attributes attributes;
};

struct Scenario
{
    std::vector<Hop> hops;
    std::vector<Change> changes; // ordered by `after`, lines of equal `after` in file order
    bool openFails = false;
    std::uint64_t opensBeforeFailure = 0;
    std::optional<std::uint32_t> silenceWait;
};

struct ParseError
{
    int line = 0;
    std::string text; // the faulty line as written
    std::string message;
};

// Fills `scenario` from `text`, or reports the first faulty line in `error` and leaves `scenario` alone.
bool parseScenario(const std::string &text, Scenario &scenario, ParseError &error);

struct Outcome
{
    bool answered = false;
    std::uint32_t status = 0;
    std::uint32_t address = 0; // network byte order; 0 when nothing answered
    Address6 address6 {}; // the same for an ICMPv6 request
    std::uint32_t roundTripTime = 0;
    std::uint8_t replyTtl = 0;
    std::uint32_t blockMs = 0; // how long the call takes before it returns
    const char *reachedBy = nullptr; // for the end of the route: echo, port-unreachable, datagram, syn-ack, rst
};

// A scenario together with the number of requests that have ended at each hop so far. Not thread-safe.
class Network
{
public:
    explicit Network(Scenario scenario);

    // The outcome of one request; counts it at the hop where it ends.
    Outcome send(std::uint32_t destination, std::uint8_t ttl, std::uint32_t timeout, Probe probe = Probe::Icmp);
    // The same for an ICMPv6 request, over the hops' IPv6 addresses; ttl is the hop limit.
    Outcome send6(const Address6 &destination, std::uint8_t ttl, std::uint32_t timeout, Probe probe = Probe::Icmp);

    // Whether the next handle may be opened; counts the attempt.
    bool open();

private:
    struct Behaviour
    {
        std::vector<std::uint32_t> rtt;
        std::uint64_t rttOrigin = 0;
        std::string loss;
        std::uint64_t lossOrigin = 0;
        bool silent = false;
        std::uint32_t status = 0;
        std::uint32_t from = 0;
        std::optional<std::uint32_t> wait;
        Answer icmp = Answer::Normal;
        Answer udp = Answer::Normal;
        Answer tcp = Answer::Normal;
    };
    Behaviour behaviourAt(std::size_t hop, std::uint64_t request) const;
    // routeLength: 0 when the destination is not on the route.
    Outcome answer(std::size_t routeLength, bool ipv6, std::uint8_t ttl, std::uint32_t timeout, Probe probe);
    std::uint32_t silenceMs(const std::optional<std::uint32_t> &hopWait, std::uint32_t timeout) const;

    Scenario m_scenario;
    std::vector<std::uint64_t> m_requests; // per hop
    std::uint64_t m_opens = 0;
};

} // namespace simnet
