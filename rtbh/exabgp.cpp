/*
 * Builds ExaBGP text API commands that announce and withdraw blackhole host routes and flow-spec
 * discard rules, and parses the lines ExaBGP sends back. route supplies the shared "route HOST
 * [next-hop X]" part of both unicast commands, and match supplies the shared match block of both
 * flow commands. parseApiLine sorts a reply into done, error, session up or down, a listed host
 * route or a listed flow rule, passing flow listings to parseRule. Any other line keeps ApiLine's
 * default kind.
 */
#include "exabgp.h"

#include <netdb.h>

namespace rtbh {

namespace {
// RFC 7999's well-known BLACKHOLE community, on every announcement.
constexpr const char* blackholeCommunity = "65535:666";

// The next hop follows the destination's family: an IPv6 destination uses nextHop6 and an IPv4 one
// uses nextHop.
std::string route(const Address& destination, const Config& config) {
    const std::string& nextHop = destination.v6 ? config.nextHop6 : config.nextHop;
    // Without next-hop6 no IPv6 blackhole is announced; one of an earlier
    // configuration is still withdrawn, by its prefix alone.
    if (nextHop.empty()) return "route " + formatHost(destination);
    return "route " + formatHost(destination) + " next-hop " + nextHop;
}
}  // namespace

// The BLACKHOLE community always comes first, then each configured community in order, all
// space-separated inside one bracket pair. With one extra community the command ends "community
// [65535:666 64500:1]".
std::string announceCommand(const Address& destination, const Config& config) {
    std::string command =
        "announce " + route(destination, config) + " community [" + blackholeCommunity;
    for (const std::string& community : config.communities) command += " " + community;
    return command + "]";
}

// A withdrawal carries the same route text as the announcement, so it names the same prefix and
// next hop while the configuration is unchanged.
std::string withdrawCommand(const Address& destination, const Config& config) {
    return "withdraw " + route(destination, config);
}

namespace {
// Both hosts are matched as /32 prefixes. A protocol of 0 is left out, so the rule then matches
// every protocol.
std::string match(const FlowRule& rule) {
    std::string text = "match { source " + formatAddress(rule.source) + "/32; destination " +
                       formatAddress(rule.destination) + "/32; ";
    if (rule.protocol != 0) text += "protocol " + std::to_string(rule.protocol) + "; ";
    return text + "}";
}

// "destination-ipv4 198.51.100.9/32 source-ipv4 10.1.0.1/32 protocol =udp",
// as ExaBGP lists a rule; nothing for a rule that is not between two hosts
// with at most one protocol.
std::optional<FlowRule> parseRule(std::string_view text) {
    // If a key appears twice, its last value wins.
    FlowRule rule;
    bool to = false, from = false;
    auto host = [](std::string_view word) -> std::optional<Address> {
        // At least one character must come before "/32". IPv6 addresses are refused because only
        // the IPv4 flow family is read.
        if (word.size() < 4 || word.substr(word.size() - 3) != "/32") return std::nullopt;
        auto address = parseAddress(word.substr(0, word.size() - 3));
        if (!address || address->v6) return std::nullopt;
        return address;
    };
    while (!text.empty()) {
        size_t blank = text.find(' ');
        std::string_view key = text.substr(0, blank);
        // A key with no value after it fails the whole rule.
        if (blank == std::string_view::npos) return std::nullopt;
        text.remove_prefix(blank + 1);
        blank = text.find(' ');
        std::string_view value = text.substr(0, blank);
        // When the value is the last word, all the text is consumed and the loop ends.
        text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
        if (key == "destination-ipv4") {
            auto address = host(value);
            if (!address) return std::nullopt;
            rule.destination = *address;
            to = true;
        } else if (key == "source-ipv4") {
            auto address = host(value);
            if (!address) return std::nullopt;
            rule.source = *address;
            from = true;
        } else if (key == "protocol" && value.size() > 1 && value[0] == '=') {
            std::string name(value.substr(1));
            // Up to three digits are read as a number, so "=17" gives 17 and "=256" is refused.
            // Longer or non-digit values go to the protocol database lookup.
            if (name.find_first_not_of("0123456789") == std::string::npos && name.size() <= 3) {
                unsigned number = static_cast<unsigned>(std::stoul(name));
                if (number > 255) return std::nullopt;
                rule.protocol = static_cast<uint8_t>(number);
            } else {
                // ExaBGP names the protocols that /etc/protocols names.
                const protoent* entry = getprotobyname(name.c_str());
                if (!entry || entry->p_proto <= 0 || entry->p_proto > 255) return std::nullopt;
                rule.protocol = static_cast<uint8_t>(entry->p_proto);
            }
        } else {
            // Any other key fails the rule, as does a protocol value without a leading '=' or with
            // nothing after it. So listings that match on ports or other fields are not taken as
            // ours.
            return std::nullopt;
        }
    }
    // Empty text fails here as well, since neither host was seen.
    if (!to || !from) return std::nullopt;
    return rule;
}
}  // namespace

std::string announceRuleCommand(const FlowRule& rule) {
    return "announce flow route { " + match(rule) + " then { discard; } }";
}

std::string withdrawRuleCommand(const FlowRule& rule) {
    return "withdraw flow route { " + match(rule) + " }";
}

ApiLine parseApiLine(std::string_view line) {
    // Trailing newlines, carriage returns and blanks are stripped, so "done\r\n" compares equal to
    // "done".
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    ApiLine parsed;
    if (line == "done") parsed.kind = ApiLineKind::done;
    if (line == "error") parsed.kind = ApiLineKind::error;
    constexpr std::string_view neighbor = "neighbor ";
    // done and error lines return here with no peer, as does any other line not starting with
    // "neighbor ".
    if (line.substr(0, neighbor.size()) != neighbor) return parsed;
    line.remove_prefix(neighbor.size());
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return parsed;
    std::string peer(line.substr(0, blank));
    std::string_view rest = line.substr(blank + 1);
    if (rest == "up") {
        parsed.kind = ApiLineKind::sessionUp;
    } else if (rest == "down" || rest.substr(0, 5) == "down ") {
        parsed.kind = ApiLineKind::sessionDown;
    } else {
        // The listing names the peer, maybe its session's details, then
        // "ipv4 unicast PREFIX ..." or "ipv6 unicast PREFIX ..."; only host
        // routes (/32, /128) are ours.
        constexpr std::string_view flowFamily = "ipv4 flow flow ";
        // The flow family is checked before the unicast families. A flow listing whose rule does
        // not parse stays unclassified and is never read as a unicast route.
        if (size_t at = rest.find(flowFamily); at != std::string_view::npos) {
            auto rule = parseRule(rest.substr(at + flowFamily.size()));
            if (!rule) return parsed;
            parsed.kind = ApiLineKind::flowRoute;
            parsed.rule = *rule;
            // This gives a flow listing a destination, just as a unicast route listing has.
            parsed.destination = rule->destination;
            parsed.peer = std::move(peer);
            return parsed;
        }
        bool v6 = false;
        size_t at = rest.find("ipv4 unicast ");
        if (at == std::string_view::npos) {
            at = rest.find("ipv6 unicast ");
            v6 = true;
        }
        if (at == std::string_view::npos) return parsed;
        // 13 is the length of both "ipv4 unicast " and "ipv6 unicast ". The prefix runs up to the
        // next blank.
        std::string_view prefix = rest.substr(at + 13);
        prefix = prefix.substr(0, prefix.find(' '));
        const std::string_view host = v6 ? "/128" : "/32";
        if (prefix.size() <= host.size() || prefix.substr(prefix.size() - host.size()) != host)
            return parsed;
        auto address = parseAddress(prefix.substr(0, prefix.size() - host.size()));
        // An IPv4 address under ipv6 unicast, or an IPv6 one under ipv4 unicast, is refused.
        if (!address || address->v6 != v6) return parsed;
        parsed.kind = ApiLineKind::route;
        parsed.destination = *address;
    }
    // Only session and route results get the peer here; neighbor lines that fail to parse return
    // earlier without one.
    parsed.peer = std::move(peer);
    return parsed;
}

}  // namespace rtbh
