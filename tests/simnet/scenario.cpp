/*
 * Reads a line-based description of a route and then plays that route, deciding for each probe
 * where it ends and what comes back. parseScenario() splits the text into tokens, lets parseLine()
 * build up a private Scenario, checks and sorts the "after" lines, and hands the result over only
 * when the whole text is good. Network takes such a Scenario; send() and send6() turn a
 * destination into a route length, and answer() finds the hop, numbers the request there and asks
 * behaviourAt() for the settings in force. Outcomes depend on the order of calls, since the
 * request counters never go back.
 */
#include "scenario.h"

#include "platform/icmp/icmpapi.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <sstream>
#include <string_view>

namespace simnet {

namespace {

// A '#' starts a comment even in the middle of a word. Splitting at white space also drops the
// '\r' of a CRLF line end, so tokens never carry it.
std::vector<std::string> splitLine(std::string line)
{
    if (const auto hash = line.find('#'); hash != std::string::npos)
        line.erase(hash);
    std::vector<std::string> tokens;
    std::istringstream words(line);
    for (std::string word; words >> word;)
        tokens.push_back(word);
    return tokens;
}

// The whole text must be the number: "12ms" fails because last stops before end, and a value too
// large for T fails through error. For the unsigned types used here a minus sign is refused as
// well.
template<typename T>
bool parseNumber(std::string_view text, T &value)
{
    const char *end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc() && last == end;
}

bool parseAddress(const std::string &text, std::uint32_t &address)
{
    in_addr parsed {};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    address = parsed.s_addr;
    return true;
}

// inet_pton() writes straight into address, so after a false return its content means nothing:
// "::" is stored and then refused.
bool parseAddress6(const std::string &text, Address6 &address)
{
    static const Address6 unspecified {};
    return inet_pton(AF_INET6, text.c_str(), address.data()) == 1 && address != unspecified;
}

bool isKnownStatus(std::uint32_t status)
{
    return status == IP_SUCCESS || (status > IP_STATUS_BASE && status <= IP_BAD_DESTINATION)
        || status == IP_GENERAL_FAILURE;
}

bool parseAttribute(const std::string &token, Attributes &attributes, std::string &message)
{
    const auto equals = token.find('=');
    const std::string name = token.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : token.substr(equals + 1);
    const bool hasValue = equals != std::string::npos;

    // Tests whether the optional holds a value, not the value itself, so "silent=no silent" is a
    // repeat too. Each line fills a fresh Attributes, which is why a later "after" line may set
    // the same name again.
    auto setOnce = [&](auto &field, auto parsed) {
        if (field) {
            message = "'" + name + "' given twice";
            return false;
        }
        field = std::move(parsed);
        return true;
    };

    // Handled before the hasValue check because it is the one attribute that may stand without
    // '='.
    if (name == "silent") {
        if (!hasValue)
            return setOnce(attributes.silent, true);
        if (value == "yes" || value == "no")
            return setOnce(attributes.silent, value == "yes");
        message = "silent takes no value, or yes or no, not '" + value + "'";
        return false;
    }
    if (!hasValue) {
        message = "unknown attribute '" + token + "'";
        return false;
    }
    if (name == "rtt") {
        std::vector<std::uint32_t> times;
        std::string_view rest = value;
        for (;;) {
            const auto comma = rest.find(',');
            std::uint32_t time = 0;
            // For "10,20" the first round reads 10 and cuts rest down to "20"; the second finds no
            // comma, reads 20 and ends. A trailing or doubled comma leaves an empty piece, which
            // parseNumber() refuses.
            if (!parseNumber(rest.substr(0, comma), time)) {
                message = "rtt= needs milliseconds, or several separated by commas, not '" + value + "'";
                return false;
            }
            times.push_back(time);
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
        return setOnce(attributes.rtt, std::move(times));
    }
    if (name == "loss") {
        if (value.empty() || value.find_first_not_of(".x") != std::string::npos) {
            message = "loss= needs a pattern of '.' (answered) and 'x' (lost), not '" + value + "'";
            return false;
        }
        return setOnce(attributes.loss, value);
    }
    if (name == "status") {
        std::uint32_t status = 0;
        // 0 is accepted so that an "after" line can take back a status set earlier: behaviourAt()
        // overwrites the old value, and answer() then picks the status itself.
        if (!parseNumber(value, status) || !isKnownStatus(status)) {
            message = "status= needs 0 or an IP status code (11001-11018, 11050), not '" + value + "'";
            return false;
        }
        return setOnce(attributes.status, status);
    }
    if (name == "from") {
        std::uint32_t address = 0;
        if (value != "self" && (!parseAddress(value, address) || address == 0)) {
            message = "from= needs a dotted IPv4 address other than 0.0.0.0, or self, not '" + value + "'";
            return false;
        }
        return setOnce(attributes.from, address);
    }
    if (name == "icmp" || name == "udp" || name == "tcp") {
        // The word for "open" names what the open port does: a UDP service answers, a TCP one accepts.
        const char *open = name == "udp" ? "answer" : name == "tcp" ? "open" : nullptr;
        // The same word can mean different things: "answer" is Open for udp, but for icmp, where
        // open is null, it falls through to the last test and stays Normal.
        Answer answer = Answer::Normal;
        if (value == "silent")
            answer = Answer::Silent;
        else if (open && value == open)
            answer = Answer::Open;
        else if (value != (name == "icmp" ? "answer" : name == "udp" ? "closed" : "refused")) {
            message = name == "icmp" ? "icmp= needs answer or silent, not '" + value + "'"
                : name == "udp"      ? "udp= needs closed, answer or silent, not '" + value + "'"
                                     : "tcp= needs refused, open or silent, not '" + value + "'";
            return false;
        }
        auto &field = name == "icmp" ? attributes.icmp : name == "udp" ? attributes.udp : attributes.tcp;
        return setOnce(field, answer);
    }
    if (name == "wait") {
        std::uint32_t wait = 0;
        if (!parseNumber(value, wait)) {
            message = "wait= needs milliseconds, not '" + value + "'";
            return false;
        }
        return setOnce(attributes.wait, wait);
    }
    message = "unknown attribute '" + token + "'";
    return false;
}

// On a fault, attributes keeps what the earlier tokens set; callers drop it together with the
// line.
bool parseAttributes(
    const std::vector<std::string> &tokens, std::size_t first, Attributes &attributes, std::string &message)
{
    for (std::size_t i = first; i < tokens.size(); ++i) {
        if (!parseAttribute(tokens[i], attributes, message))
            return false;
    }
    return true;
}

// One line, already split; reports a fault in `message`. `changeLines` remembers where each "after" line
// stands, because the hop it names may come further down.
bool parseLine(const std::vector<std::string> &tokens, int lineNumber, Scenario &scenario,
    std::vector<int> &changeLines, bool &openSeen, std::string &message)
{
    const std::string &keyword = tokens[0];
    if (keyword == "hop") {
        Hop hop;
        Address6 address6 {};
        // IPv6 is tried first; a hop named that way keeps address 0, meaning it has no IPv4
        // address. Fewer than two tokens always end in the error branch, so the copy of the first
        // two tokens below stays in range.
        if (tokens.size() >= 2 && parseAddress6(tokens[1], address6)) {
            hop.address6 = address6;
        } else if (tokens.size() < 2 || !parseAddress(tokens[1], hop.address) || hop.address == 0) {
            message = "hop needs a dotted IPv4 address other than 0.0.0.0, or an IPv6 address";
            return false;
        }
        // ipv6=ADDRESS: the IPv6 address of a hop named by its IPv4 one; only on hop lines.
        std::vector<std::string> attributes(tokens.begin(), tokens.begin() + 2);
        for (std::size_t i = 2; i < tokens.size(); ++i) {
            if (tokens[i].rfind("ipv6=", 0) != 0) {
                attributes.push_back(tokens[i]);
                continue;
            }
            // address6 is already set either by an earlier ipv6= or because the hop was named by
            // its IPv6 address; both are refused.
            if (hop.address6 || !parseAddress6(tokens[i].substr(5), address6)) {
                message = "ipv6= needs an IPv6 address other than ::, once, on a hop named by its IPv4 address";
                return false;
            }
            hop.address6 = address6;
        }
        // Starts at 2 because the keyword and the address were copied along, which keeps the
        // positions the same as in tokens.
        if (!parseAttributes(attributes, 2, hop.attributes, message))
            return false;
        scenario.hops.push_back(std::move(hop));
        return true;
    }
    if (keyword == "after") {
        Change change;
        std::size_t hopNumber = 0;
        // The size is tested first so that the indexing stays in range, and it also demands at
        // least one attribute. "after 3 hop 2 loss=x" has exactly 5 tokens and gives after 3 and
        // hop index 1. A hop number of 0 must not get through, as the subtraction below would wrap
        // around.
        if (tokens.size() < 5 || !parseNumber(tokens[1], change.after) || tokens[2] != "hop"
            || !parseNumber(tokens[3], hopNumber) || hopNumber == 0) {
            message = "after needs the form 'after COUNT hop NUMBER attributes...' (hops are numbered from 1)";
            return false;
        }
        change.hop = hopNumber - 1;
        if (!parseAttributes(tokens, 4, change.attributes, message))
            return false;
        scenario.changes.push_back(std::move(change));
        // Grows in step with scenario.changes, so that entry i of both belongs to the same line.
        changeLines.push_back(lineNumber);
        return true;
    }
    if (keyword == "open") {
        const bool plain = tokens.size() == 2 && tokens[1] == "fail";
        // The count goes straight into scenario, even on a line refused further down; that does no
        // harm because parseScenario() throws its Scenario away on an error. The plain form leaves
        // the count at 0, so the very first open fails.
        const bool counted = tokens.size() == 4 && tokens[1] == "fail" && tokens[2] == "after"
            && parseNumber(tokens[3], scenario.opensBeforeFailure);
        if (!plain && !counted) {
            message = "open needs the form 'open fail' or 'open fail after COUNT'";
            return false;
        }
        if (openSeen) {
            message = "open given twice";
            return false;
        }
        openSeen = true;
        scenario.openFails = true;
        return true;
    }
    if (keyword == "silence") {
        std::uint32_t wait = 0;
        if (tokens.size() != 2 || tokens[1].rfind("wait=", 0) != 0 || !parseNumber(tokens[1].substr(5), wait)) {
            message = "silence needs the form 'silence wait=MILLISECONDS'";
            return false;
        }
        if (scenario.silenceWait) {
            message = "silence given twice";
            return false;
        }
        scenario.silenceWait = wait;
        return true;
    }
    message = "unknown keyword '" + keyword + "' (expected hop, after, open or silence)";
    return false;
}

// Reads the text again from the start to fetch line `number`, counted from 1, for a fault that is
// found only after all lines have been read.
std::string lineText(const std::string &text, int number)
{
    std::istringstream lines(text);
    std::string line;
    for (int i = 0; i < number && std::getline(lines, line); ++i) { }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace

bool parseScenario(const std::string &text, Scenario &scenario, ParseError &error)
{
    // Everything is built here and moved out at the end, which keeps the caller's scenario
    // untouched on failure.
    Scenario parsed;
    std::vector<int> changeLines;
    bool openSeen = false;
    std::istringstream lines(text);
    int lineNumber = 0;
    for (std::string line; std::getline(lines, line);) {
        // Counted before blank and comment lines are skipped, so that reported numbers match the
        // text.
        ++lineNumber;
        const auto tokens = splitLine(line);
        if (tokens.empty())
            continue;
        std::string message;
        if (!parseLine(tokens, lineNumber, parsed, changeLines, openSeen, message)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            error = { lineNumber, line, message };
            return false;
        }
    }
    // Must run before the sort: changeLines is in file order and is not sorted along with the
    // changes.
    for (std::size_t i = 0; i < parsed.changes.size(); ++i) {
        if (parsed.changes[i].hop >= parsed.hops.size()) {
            error.line = changeLines[i];
            error.text = lineText(text, changeLines[i]);
            error.message = "after names hop " + std::to_string(parsed.changes[i].hop + 1) + ", but the route has "
                + std::to_string(parsed.hops.size()) + " hops";
            return false;
        }
    }
    // behaviourAt() stops at the first change that lies ahead, so it needs this order. The sort
    // has to be stable so that of two lines with equal `after` the lower one is applied last and
    // wins.
    std::stable_sort(parsed.changes.begin(), parsed.changes.end(),
        [](const Change &a, const Change &b) { return a.after < b.after; });
    scenario = std::move(parsed);
    return true;
}

// The counters are sized from m_scenario because the parameter has been moved from by then; this
// relies on m_scenario being declared before m_requests.
Network::Network(Scenario scenario)
    : m_scenario(std::move(scenario))
    , m_requests(m_scenario.hops.size(), 0)
{ }

bool Network::open()
{
    // With opensBeforeFailure 2 the attempts that find m_opens at 0 and 1 succeed, and later ones
    // fail. Refused attempts count too.
    const bool allowed = !m_scenario.openFails || m_opens < m_scenario.opensBeforeFailure;
    ++m_opens;
    return allowed;
}

// Starts from the hop line and lays each change already due over it, so later changes win
// attribute by attribute. With "after 3 hop 2 rtt=50,60", request 3 at that hop takes 50 and
// request 4 takes 60. A change that sets only loss leaves the rtt cycle running from its old
// origin.
Network::Behaviour Network::behaviourAt(std::size_t hop, std::uint64_t request) const
{
    Behaviour behaviour;
    // A pattern or a list of times starts from its first entry at the request from which it applies.
    auto apply = [&behaviour](const Attributes &attributes, std::uint64_t origin) {
        if (attributes.rtt) {
            behaviour.rtt = *attributes.rtt;
            behaviour.rttOrigin = origin;
        }
        if (attributes.loss) {
            behaviour.loss = *attributes.loss;
            behaviour.lossOrigin = origin;
        }
        if (attributes.silent)
            behaviour.silent = *attributes.silent;
        if (attributes.status)
            behaviour.status = *attributes.status;
        if (attributes.from)
            behaviour.from = *attributes.from;
        // Copied as an optional, unlike the others: silenceMs() has to tell "no wait given" from a
        // wait of 0.
        if (attributes.wait)
            behaviour.wait = attributes.wait;
        if (attributes.icmp)
            behaviour.icmp = *attributes.icmp;
        if (attributes.udp)
            behaviour.udp = *attributes.udp;
        if (attributes.tcp)
            behaviour.tcp = *attributes.tcp;
    };
    apply(m_scenario.hops[hop].attributes, 0);
    for (const Change &change : m_scenario.changes) {
        // `after` is the number of the first request affected, so a change equal to request
        // already applies.
        if (change.after > request)
            break;
        if (change.hop == hop)
            apply(change.attributes, change.after);
    }
    return behaviour;
}

// The hop's own wait comes first, then the scenario's silence line, then the full timeout, and
// never more than the timeout. With no hop wait and "silence wait=300", a timeout of 1000 gives
// 300 and one of 200 gives 200.
std::uint32_t Network::silenceMs(const std::optional<std::uint32_t> &hopWait, std::uint32_t timeout) const
{
    return std::min(hopWait.value_or(m_scenario.silenceWait.value_or(timeout)), timeout);
}

Outcome Network::send(std::uint32_t destination, std::uint8_t ttl, std::uint32_t timeout, Probe probe)
{
    const auto &hops = m_scenario.hops;
    // The target is the last hop; every other address leads to the first hop that has it.
    std::size_t routeLength = 0;
    // The last hop is tried first so that an address standing at hops 2 and 5 of 5 gives the full
    // length of 5, not 2. Destination 0 is ruled out because it would match hops that have no IPv4
    // address.
    if (!hops.empty() && hops.back().address == destination && destination != 0) {
        routeLength = hops.size();
    } else {
        const auto found = std::find_if(hops.begin(), hops.end(),
            [destination](const Hop &hop) { return hop.address == destination && destination != 0; });
        if (found != hops.end())
            routeLength = std::size_t(found - hops.begin()) + 1;
    }
    return answer(routeLength, false, ttl, timeout, probe);
}

Outcome Network::send6(const Address6 &destination, std::uint8_t ttl, std::uint32_t timeout, Probe probe)
{
    const auto &hops = m_scenario.hops;
    std::size_t routeLength = 0;
    // An empty optional never equals an address, so hops without IPv6 need no extra test as they
    // do in send().
    if (!hops.empty() && hops.back().address6 == destination) {
        routeLength = hops.size();
    } else {
        const auto found = std::find_if(
            hops.begin(), hops.end(), [&destination](const Hop &hop) { return hop.address6 == destination; });
        if (found != hops.end())
            routeLength = std::size_t(found - hops.begin()) + 1;
    }
    return answer(routeLength, true, ttl, timeout, probe);
}

Outcome Network::answer(std::size_t routeLength, bool ipv6, std::uint8_t ttl, std::uint32_t timeout, Probe probe)
{
    const auto &hops = m_scenario.hops;
    Outcome outcome;
    // Stays in place on both unanswered ways out below.
    outcome.status = IP_REQ_TIMED_OUT;
    // No hop is reached here, so no request is counted and no "after" line comes closer.
    if (routeLength == 0 || ttl == 0) {
        outcome.blockMs = silenceMs(std::nullopt, timeout);
        return outcome;
    }

    // On a route of 5, ttl 2 expires at index 1, while ttl 5 or 9 reaches index 4.
    const bool expires = ttl < routeLength;
    const std::size_t end = expires ? std::size_t(ttl) - 1 : routeLength - 1;
    // Counted even if the request then goes unanswered. All probe kinds and both address families
    // share the hop's one counter.
    const std::uint64_t request = m_requests[end]++;
    const Behaviour behaviour = behaviourAt(end, request);

    // A hop without an address of the request's family cannot answer it.
    const Answer kind = probe == Probe::Udp ? behaviour.udp : probe == Probe::Tcp ? behaviour.tcp : behaviour.icmp;
    // The address test also guards the dereference of address6 further down.
    bool lost = behaviour.silent || kind == Answer::Silent || (ipv6 ? !hops[end].address6 : hops[end].address == 0);
    // With "..x" in force from request 4, request 9 takes entry 5 % 3 = 2 and is lost. The
    // subtraction cannot wrap, as only changes with `after` up to request were applied.
    if (!behaviour.loss.empty())
        lost = lost || behaviour.loss[(request - behaviour.lossOrigin) % behaviour.loss.size()] == 'x';
    const std::uint32_t rtt
        = behaviour.rtt.empty() ? 0 : behaviour.rtt[(request - behaviour.rttOrigin) % behaviour.rtt.size()];
    // An answer that would arrive after the caller stopped waiting is no answer.
    if (!lost && (rtt > timeout || behaviour.wait.value_or(0) > timeout))
        lost = true;
    if (lost) {
        outcome.blockMs = silenceMs(behaviour.wait, timeout);
        return outcome;
    }

    outcome.answered = true;
    // A status set in the scenario replaces the natural one both along the way and at the end of
    // the route; at the end it also leaves reachedBy null.
    if (behaviour.status != IP_SUCCESS)
        outcome.status = behaviour.status;
    else
        outcome.status = expires ? IP_TTL_EXPIRED_TRANSIT : IP_SUCCESS;
    if (outcome.status == IP_SUCCESS && !expires) {
        const bool open = kind == Answer::Open;
        outcome.reachedBy = probe == Probe::Udp ? (open ? "datagram" : "port-unreachable")
            : probe == Probe::Tcp               ? (open ? "syn-ack" : "rst")
                                                : "echo";
    }
    // from= has no effect on IPv6 requests, since it holds only an IPv4 address.
    if (ipv6)
        outcome.address6 = *hops[end].address6;
    else
        outcome.address = behaviour.from != 0 ? behaviour.from : hops[end].address;
    outcome.roundTripTime = rtt;
    // As if every node started its answers with TTL 64 and each hop on the way back took one off.
    outcome.replyTtl = std::uint8_t(64 - std::min<std::size_t>(end, 63));
    // The round trip time is reported but not waited for: a hop with rtt=80 and no wait gives a
    // blockMs of 0.
    outcome.blockMs = behaviour.wait.value_or(0);
    return outcome;
}

} // namespace simnet
