/*
 * Parses and formats the addresses, prefixes, rules and times used elsewhere, reads the
 * configuration text line by line, and reads the monitor's FLOOD lines strictly. Alert lines go
 * through parseAlertLine, which accepts an address only if formatAddress writes it back the same
 * way. The resulting Alert goes to Blackholes::onAlert, which checks age, kind, the protect and
 * except lists and the maxActive limit before adding or extending a hold in active_ or rules_.
 * Blackholes::expire and nextExpiry read those two maps against the time the caller passes, and
 * RepeatFilter separately limits how often the same refusal is reported.
 */
#include "policy.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace rtbh {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A whole number of at most 18 digits (no sign, no blanks), so that it
// fits an int64_t with room to add to it.
std::optional<int64_t> parseNumber(std::string_view text) {
    // Both the empty check and the 18-digit cap come before the loop, so the loop never overflows:
    // 18 nines is below the int64_t maximum of about 9.2e18.
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (!isDigit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Spaces and tabs are stripped at both ends, a carriage return only at the end, so a CRLF line
// loses its CR here.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// "ASN:VALUE", each a 16-bit number: a standard community (RFC 1997).
bool isCommunity(std::string_view text) {
    // Both halves are parsed and then range-checked; the extra length checks reject forms such as
    // "000001:1", which parseNumber would take as 1.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    auto high = parseNumber(text.substr(0, colon));
    auto low = parseNumber(text.substr(colon + 1));
    return high && low && *high <= 65535 && *low <= 65535 && text.substr(0, colon).size() <= 5 &&
           text.substr(colon + 1).size() <= 5;
}

}  // namespace

// Shifts of 24, 16, 8 and 0 bits put the most significant byte first, so 0x0A000001 becomes the
// bytes 10, 0, 0, 1; bytes 4 to 15 keep their zero defaults.
Address Address::v4(uint32_t number) {
    Address address;
    for (int i = 0; i < 4; ++i) address.bytes[i] = static_cast<uint8_t>(number >> (24 - 8 * i));
    return address;
}

bool Prefix::contains(const Address& host) const {
    if (host.v6 != address.v6) return false;
    // Whole bytes are compared first, then the leading length % 8 bits of the next byte; for a
    // /20, bytes 0 and 1 must match and byte 2 is masked with 0xF0. The masked host byte is
    // compared to the prefix byte unmasked, which relies on the prefix having no host bits set.
    // When length is 128 the function returns at the % 8 check before it would index past byte 15.
    int whole = length / 8;
    for (int i = 0; i < whole; ++i)
        if (host.bytes[i] != address.bytes[i]) return false;
    if (length % 8 == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - length % 8));
    return (host.bytes[whole] & mask) == address.bytes[whole];
}

namespace {

std::optional<uint32_t> parseDottedQuad(std::string_view text) {
    uint32_t address = 0;
    for (int octet = 0; octet < 4; ++octet) {
        // The first three octets end at the next dot and the last runs to the end of the text, so
        // extra text after the fourth octet stays in its digits and fails parseNumber or the
        // three-character limit.
        size_t end = octet < 3 ? text.find('.') : text.size();
        if (end == std::string_view::npos || end == 0 || end > 3) return std::nullopt;
        std::string_view digits = text.substr(0, end);
        // A leading zero is refused ("010"), but a lone "0" is accepted.
        if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
        auto value = parseNumber(digits);
        if (!value || *value > 255) return std::nullopt;
        address = address << 8 | static_cast<uint32_t>(*value);
        text.remove_prefix(octet < 3 ? end + 1 : end);
    }
    return address;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 4291's text forms: eight groups of one to four hex digits, one "::"
// standing for one or more zero groups, the last two groups maybe a dotted
// quad. Nothing for anything else.
std::optional<Address> parseIpv6(std::string_view text) {
    uint16_t groups[8] = {};
    int count = 0;
    // Holds -1 until a "::" is seen. The later expansion inserts the missing zero groups at this
    // index.
    int gap = -1;  // how many groups precede the "::"
    size_t at = 0;
    if (text.substr(0, 2) == "::") {
        gap = 0;
        at = 2;
    }
    while (at < text.size()) {
        size_t end = text.find(':', at);
        std::string_view group = text.substr(at, end == std::string_view::npos ? end : end - at);
        // A dotted quad is allowed only as the final group and only with room for two groups
        // (count at most 6). It fills two groups at once and ends the parse.
        if (group.find('.') != std::string_view::npos) {
            auto quad = parseDottedQuad(group);
            if (end != std::string_view::npos || count > 6 || !quad) return std::nullopt;
            groups[count++] = static_cast<uint16_t>(*quad >> 16);
            groups[count++] = static_cast<uint16_t>(*quad & 0xFFFF);
            break;
        }
        // count == 8 refuses a ninth group before the write into groups[8] would overflow.
        if (group.empty() || group.size() > 4 || count == 8) return std::nullopt;
        unsigned value = 0;
        for (char c : group) {
            int digit = hexDigit(c);
            if (digit < 0) return std::nullopt;
            value = value << 4 | static_cast<unsigned>(digit);
        }
        groups[count++] = static_cast<uint16_t>(value);
        if (end == std::string_view::npos) break;
        at = end + 1;
        // A colon right after a group's separator makes a "::". A second one is refused. A single
        // colon at the very end is refused in the next branch, while a trailing "::" leaves at
        // equal to the size and ends the loop.
        if (at < text.size() && text[at] == ':') {
            if (gap >= 0) return std::nullopt;
            gap = count;
            ++at;
        } else if (at == text.size()) {
            return std::nullopt;  // a lone colon at the end
        }
    }
    // Without "::" all eight groups must be present. With it, at most seven may be written, so
    // "::" always stands for at least one zero group.
    if (gap < 0 ? count != 8 : count > 7) return std::nullopt;
    Address address;
    address.v6 = true;
    // Trace of "2001:db8::5": groups are 2001, db8, 5 with gap 2, so zeros is 5. Group index 2 is
    // written at output index 7, leaving 2 to 6 zero. When "::" ends the text, gap equals count,
    // the jump never happens, and the trailing groups stay zero from the initialisation.
    int zeros = 8 - count;
    for (int i = 0, out = 0; i < count; ++i, ++out) {
        if (i == gap) out += zeros;
        address.bytes[2 * out] = static_cast<uint8_t>(groups[i] >> 8);
        address.bytes[2 * out + 1] = static_cast<uint8_t>(groups[i]);
    }
    return address;
}

std::string formatIpv6(const Address& address) {
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<uint16_t>(address.bytes[2 * i] << 8 | address.bytes[2 * i + 1]);
    // Addresses of the form ::ffff:a.b.c.d are written with their last 32 bits as a dotted quad,
    // so only the first six groups are considered for the hex part and the zero run.
    const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                        groups[4] == 0 && groups[5] == 0xFFFF;
    const int hexGroups = mapped ? 6 : 8;
    // The longest run of zero groups, at least two long; the first wins a tie.
    int runStart = -1, runLength = 1;
    for (int i = 0; i < hexGroups;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < hexGroups && groups[j] == 0) ++j;
        if (j - i > runLength) {
            runStart = i;
            runLength = j - i;
        }
        i = j;
    }
    std::string text;
    char group[8];
    for (int i = 0; i < hexGroups;) {
        if (i == runStart) {
            text += "::";
            i += runLength;
            continue;
        }
        // No colon is added at the start or right after the "::", because the "::" already
        // supplies the separators on both sides.
        if (i > 0 && i != runStart + runLength) text += ':';
        std::snprintf(group, sizeof group, "%x", unsigned{groups[i]});
        text += group;
        ++i;
    }
    if (mapped) {
        // Adds the colon between the last hex group and the dotted quad unless the text already
        // ends with "::".
        if (text.back() != ':') text += ':';
        char quad[16];
        std::snprintf(quad, sizeof quad, "%u.%u.%u.%u", unsigned{address.bytes[12]},
                      unsigned{address.bytes[13]}, unsigned{address.bytes[14]},
                      unsigned{address.bytes[15]});
        text += quad;
    }
    return text;
}

// An address as the monitor writes it, and nothing else: a line whose
// address is written otherwise is not the monitor's.
std::optional<Address> parseMonitorAddress(std::string_view text) {
    // The round trip rejects any text that parses but is not in the canonical form. For example,
    // "2001:DB8::5" or "2001:db8:0::5" both format as "2001:db8::5" and are refused.
    auto address = parseAddress(text);
    if (!address || formatAddress(*address) != text) return std::nullopt;
    return address;
}

}  // namespace

std::optional<Address> parseAddress(std::string_view text) {
    // Any colon selects the IPv6 parser, so the dotted-quad path never sees IPv6 text.
    if (text.find(':') != std::string_view::npos) return parseIpv6(text);
    auto number = parseDottedQuad(text);
    if (!number) return std::nullopt;
    return Address::v4(*number);
}

std::optional<Prefix> parsePrefix(std::string_view text) {
    size_t slash = text.find('/');
    // With no slash, substr(0, npos) passes the whole text, and the length defaults to the full
    // family width, /32 or /128.
    auto address = parseAddress(text.substr(0, slash));
    if (!address) return std::nullopt;
    Prefix prefix{*address, address->bits()};
    if (slash != std::string_view::npos) {
        std::string_view digits = text.substr(slash + 1);
        auto length = parseNumber(digits);
        if (!length || *length > address->bits() || digits.size() > 3 ||
            (digits.size() > 1 && digits[0] == '0'))
            return std::nullopt;
        prefix.length = static_cast<int>(*length);
    }
    for (int bit = prefix.length; bit < address->bits(); ++bit)
        if (address->bytes[bit / 8] & (0x80 >> (bit % 8))) return std::nullopt;  // host bits set
    return prefix;
}

std::string formatAddress(const Address& address) {
    if (address.v6) return formatIpv6(address);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned{address.bytes[0]},
                  unsigned{address.bytes[1]}, unsigned{address.bytes[2]},
                  unsigned{address.bytes[3]});
    return text;
}

std::string formatHost(const Address& address) {
    return formatAddress(address) + (address.v6 ? "/128" : "/32");
}

std::string formatRule(const FlowRule& rule) {
    std::string text = formatAddress(rule.source) + " to " + formatAddress(rule.destination) + " ";
    // Protocol numbers without a name here are written as "protocol N", and 0 as "any protocol".
    switch (rule.protocol) {
        case 0: return text + "any protocol";
        case 1: return text + "icmp";
        case 58: return text + "icmpv6";
        case 6: return text + "tcp";
        case 17: return text + "udp";
        default: return text + "protocol " + std::to_string(rule.protocol);
    }
}

std::string formatTime(int64_t unixSeconds) {
    time_t seconds = static_cast<time_t>(unixSeconds);
    struct tm utc;
    char text[32];
    // When gmtime_r cannot convert the value, or strftime returns 0 because the result does not
    // fit, the raw seconds are returned as decimal text instead.
    if (!gmtime_r(&seconds, &utc) || !std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc))
        return std::to_string(unixSeconds);
    return text;
}

ConfigResult parseConfig(std::string_view text) {
    ConfigResult result;
    Config& config = result.config;
    int lineNumber = 0;
    int firstIpv6Protect = 0;
    std::string firstIpv6Shown;
    // Sets error with the current line number and returns a copy of the result. Every setting
    // fault therefore stops the parse at the first bad line.
    auto fault = [&](const std::string& what) {
        result.error = "line " + std::to_string(lineNumber) + ": " + what;
        return result;
    };
    while (!text.empty()) {
        // The count includes blank and comment-only lines, so numbers in errors match the file's
        // own lines.
        ++lineNumber;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        size_t hash = line.find('#');
        // A '#' anywhere ends the line, including inside an alerts or state path.
        if (hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim(line);
        if (line.empty()) continue;
        size_t blank = line.find_first_of(" \t");
        std::string_view key = line.substr(0, blank);
        std::string_view value =
            blank == std::string_view::npos ? std::string_view{} : trim(line.substr(blank));
        std::string shown = "`" + std::string(value) + "`";
        if (value.empty()) return fault(std::string(key) + " needs a value");
        // Only the two path settings may contain inner blanks. For every other key, a second word
        // is an error rather than being ignored.
        if (value.find_first_of(" \t") != std::string_view::npos && key != "alerts" &&
            key != "state")
            return fault(std::string(key) + " takes one value, not " + shown);
        if (key == "alerts" || key == "state") {
            if (value[0] != '/')
                return fault(std::string(key) + " must be an absolute path, not " + shown);
            (key == "alerts" ? config.alerts : config.state) = std::string(value);
        } else if (key == "protect" || key == "except") {
            auto prefix = parsePrefix(value);
            if (!prefix)
                return fault("bad prefix " + shown +
                             " (expected an address or ADDRESS/LENGTH with no host bits set)");
            (key == "protect" ? config.protect : config.except).push_back(*prefix);
            // Remembers only the first IPv6 protect line, so the check after the loop can name it
            // if next-hop6 is never set anywhere in the file.
            if (key == "protect" && prefix->address.v6 && !firstIpv6Protect) {
                firstIpv6Protect = lineNumber;
                firstIpv6Shown = shown;
            }
        } else if (key == "next-hop") {
            auto address = parseAddress(value);
            // "self" is stored before any address check, and parseAddress runs on it too but its
            // result is ignored in that case.
            if (value != "self" && (!address || address->v6))
                return fault("bad next-hop " + shown + " (expected an IPv4 address or self)");
            config.nextHop = std::string(value);
        } else if (key == "next-hop6") {
            auto address = parseAddress(value);
            if (value != "self" && (!address || !address->v6))
                return fault("bad next-hop6 " + shown + " (expected an IPv6 address or self)");
            config.nextHop6 = std::string(value);
        } else if (key == "community") {
            if (!isCommunity(value))
                return fault("bad community " + shown + " (expected ASN:VALUE, each 0 to 65535)");
            config.communities.emplace_back(value);
        } else if (key == "max-active" || key == "hold-time" || key == "max-alert-age") {
            auto number = parseNumber(value);
            // The allowed ranges are max-active 1 to 10000, hold-time 1 to 604800, and
            // max-alert-age 0 to 604800. A max-alert-age of 0 turns the age check off.
            int64_t low = key == "max-alert-age" ? 0 : 1;
            int64_t high = key == "max-active" ? 10000 : 604800;
            if (!number || *number < low || *number > high)
                return fault("bad " + std::string(key) + " " + shown +
                             " (expected a whole number from " + std::to_string(low) + " to " +
                             std::to_string(high) + ")");
            if (key == "max-active") config.maxActive = static_cast<unsigned>(*number);
            if (key == "hold-time") config.holdSeconds = *number;
            if (key == "max-alert-age") config.maxAlertAgeSeconds = *number;
        } else if (key == "dry-run" || key == "flowspec") {
            if (value != "yes" && value != "no")
                return fault("bad " + std::string(key) + " " + shown + " (expected yes or no)");
            (key == "dry-run" ? config.dryRun : config.flowspec) = value == "yes";
        } else {
            return fault("unknown setting `" + std::string(key) +
                         "` (expected alerts, state, protect, except, next-hop, next-hop6, "
                         "community, max-active, hold-time, max-alert-age, dry-run or flowspec)");
        }
    }
    if (firstIpv6Protect && config.nextHop6.empty()) {
        // Points the error at the remembered protect line instead of at the last line read.
        lineNumber = firstIpv6Protect;
        return fault("protect " + firstIpv6Shown +
                     " is an IPv6 prefix, and IPv6 blackholes need next-hop6 (an IPv6 address "
                     "or self)");
    }
    return result;
}

std::optional<Alert> parseAlertLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Everything from the first "FLOOD: " on is the alert. The text before it may hold only the
    // optional time and origin.
    size_t flood = line.find("FLOOD: ");
    if (flood == std::string_view::npos) return std::nullopt;
    Alert alert;
    std::string_view before = trim(line.substr(0, flood));
    std::string_view text = line.substr(flood);
    // What precedes the alert: [UNIX-SECONDS] [ORIGIN:]
    if (!before.empty()) {
        size_t blank = before.find(' ');
        std::string_view first = before.substr(0, blank);
        // The time is taken only when the first word is all digits. Otherwise that word starts the
        // origin, as in "sensor-a surgewatch@eth1:". Any remaining prefix must end in ':', which
        // is dropped; prefix text without it makes the whole line invalid.
        if (auto seconds = parseNumber(first)) {
            alert.time = *seconds;
            before =
                blank == std::string_view::npos ? std::string_view{} : trim(before.substr(blank));
        }
        if (!before.empty()) {
            if (before.back() != ':') return std::nullopt;
            before.remove_suffix(1);
        }
        alert.origin = std::string(before);
    }
    alert.text = std::string(text);

    // "FLOOD: ADDRESS - RATE flows/s", "... packets/s",
    // "... PROTOCOL packets/s from ADDRESS [DSCP XX]"
    std::string_view rest = text.substr(7);
    size_t dash = rest.find(" - ");
    if (dash == std::string_view::npos) return std::nullopt;
    auto destination = parseMonitorAddress(rest.substr(0, dash));
    if (!destination) return std::nullopt;
    alert.destination = *destination;
    rest.remove_prefix(dash + 3);
    size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::string_view rate = rest.substr(0, blank);
    size_t point = rate.find('.');
    // The rate must be digits, a point, and exactly two digits, such as "100.17". Forms like
    // ".17", "100" or "100.1" are refused; the value itself is never used.
    if (point == std::string_view::npos || !parseNumber(rate.substr(0, point)) ||
        rate.size() - point != 3 || !parseNumber(rate.substr(point + 1)))
        return std::nullopt;
    rest.remove_prefix(blank + 1);
    if (rest == "flows/s") {
        alert.kind = AlertKind::flows;
    } else if (rest == "packets/s") {
        alert.kind = AlertKind::packets;
    } else {
        // PROTOCOL packets/s from SOURCE [DSCP XX]
        size_t from = rest.find(" packets/s from ");
        // The protocol must be a single non-empty word directly before " packets/s from ".
        if (from == std::string_view::npos || from == 0 ||
            rest.substr(0, from).find(' ') != std::string_view::npos)
            return std::nullopt;
        std::string_view protocol = rest.substr(0, from);
        // tcp and udp map the same for both families. For IPv4, "icmp" and a number up to 255 also
        // set the protocol, and any other word leaves 0.
        if (protocol == "tcp") alert.protocol = 6;
        if (protocol == "udp") alert.protocol = 17;
        if (destination->v6) {
            // The monitor names an IPv6 flow's protocol tcp, udp, icmpv6, or
            // ipv6 (a fragment, any other upper layer).
            if (protocol == "icmpv6")
                alert.protocol = 58;
            else if (protocol != "tcp" && protocol != "udp" && protocol != "ipv6")
                return std::nullopt;
        } else {
            if (protocol == "icmp") alert.protocol = 1;
            if (auto number = parseNumber(protocol); number && *number <= 255)
                alert.protocol = static_cast<uint8_t>(*number);
        }
        // The 16 skips " packets/s from ", and the later 7 skips " [DSCP ". The DSCP field must be
        // exactly two hex digits and a closing bracket with nothing after it.
        std::string_view tail = rest.substr(from + 16);
        size_t bracket = tail.find(" [DSCP ");
        if (bracket == std::string_view::npos) return std::nullopt;
        auto source = parseMonitorAddress(tail.substr(0, bracket));
        // A source of the other family than the destination makes the line invalid, so a FlowRule
        // never mixes families.
        if (!source || source->v6 != destination->v6) return std::nullopt;
        alert.source = *source;
        std::string_view dscp = tail.substr(bracket + 7);
        if (dscp.size() != 3 || dscp[2] != ']' ||
            !std::isxdigit(static_cast<unsigned char>(dscp[0])) ||
            !std::isxdigit(static_cast<unsigned char>(dscp[1])))
            return std::nullopt;
        alert.kind = AlertKind::flow;
    }
    return alert;
}

Decision Blackholes::onAlert(const Alert& alert, int64_t now) {
    const Address& destination = alert.destination;
    // An alert stamped in the future (a clock ahead, a forged line) counts
    // as of now: a hold never reaches further than hold-time from now.
    int64_t seen = std::min(alert.time.value_or(now), now);
    // Age is judged from the raw stamp, not the clamped one. With a limit of 60, an alert stamped
    // 1000 is stale at now 1061 but not at 1060. Lines without a time are never stale.
    if (alert.time && config_.maxAlertAgeSeconds > 0 &&
        *alert.time + config_.maxAlertAgeSeconds < now)
        return {Outcome::stale, destination, 0, std::nullopt};
    // FlowSpec rules are made for IPv4 flows only.
    if (alert.kind == AlertKind::flow && (!config_.flowspec || destination.v6))
        return {Outcome::flowAlert, destination, 0, std::nullopt};
    std::optional<FlowRule> rule;
    // The rule is attached before the protection check, so a refused flow alert still reports
    // which rule it was about.
    if (alert.kind == AlertKind::flow) rule = FlowRule{destination, alert.source, alert.protocol};
    if (auto refused = refusal(destination)) return {*refused, destination, 0, rule};
    // Example: hold-time 1800 and an alert stamped 1000 read at 1010 give until 2800. A future
    // stamp counts as now.
    int64_t until = seen + config_.holdSeconds;
    if (rule) {
        auto found = rules_.find(*rule);
        if (found != rules_.end()) {
            found->second = std::max(found->second, until);
            return {Outcome::renewed, destination, found->second, rule};
        }
        // The limit applies only to a rule not already held, so renewals always succeed even at
        // the limit. Rules and host blackholes are counted separately.
        if (rules_.size() >= config_.maxActive) return {Outcome::limited, destination, 0, rule};
        rules_.emplace(*rule, until);
        return {Outcome::announced, destination, until, rule};
    }
    auto found = active_.find(destination);
    if (found != active_.end()) {
        // An alert that arrives late never shortens a hold.
        found->second = std::max(found->second, until);
        return {Outcome::renewed, destination, found->second, std::nullopt};
    }
    if (active_.size() >= config_.maxActive)
        return {Outcome::limited, destination, 0, std::nullopt};
    active_.emplace(destination, until);
    return {Outcome::announced, destination, until, std::nullopt};
}

std::optional<Outcome> Blackholes::refusal(const Address& destination) const {
    auto within = [&destination](const std::vector<Prefix>& list) {
        return std::any_of(list.begin(), list.end(),
                           [&destination](const Prefix& p) { return p.contains(destination); });
    };
    // An empty protect list refuses every destination. The except list is consulted only for
    // protected destinations, so it can only narrow protect.
    if (!within(config_.protect)) return Outcome::unprotected;
    if (within(config_.except)) return Outcome::excepted;
    return std::nullopt;
}

std::vector<Decision> Blackholes::expire(int64_t now) {
    std::vector<Decision> ended;
    for (auto it = active_.begin(); it != active_.end();) {
        // A hold ending exactly at now is over. Map order yields host blackholes by address, then
        // rules by destination, source and protocol. Each decision's until is the end the hold
        // had.
        if (it->second <= now) {
            ended.push_back({Outcome::withdrawn, it->first, it->second, std::nullopt});
            it = active_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = rules_.begin(); it != rules_.end();) {
        if (it->second <= now) {
            ended.push_back({Outcome::withdrawn, it->first.destination, it->second, it->first});
            it = rules_.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

std::optional<int64_t> Blackholes::nextExpiry() const {
    std::optional<int64_t> earliest;
    // Takes the minimum over both maps. The result is empty only when no host blackhole and no
    // rule is held.
    for (const auto& [destination, until] : active_)
        if (!earliest || until < *earliest) earliest = until;
    for (const auto& [rule, until] : rules_)
        if (!earliest || until < *earliest) earliest = until;
    return earliest;
}

bool RepeatFilter::report(const Address& destination, Outcome outcome, int64_t now) {
    auto key = std::make_pair(destination, outcome);
    auto found = quietUntil_.find(key);
    // With period 300, a report at 1000 silences the same pair until 1300: false at 1299, true at
    // 1300.
    if (found != quietUntil_.end() && found->second > now) return false;
    // The sweep runs only for a pair not yet recorded while the map is full. If nothing has
    // expired, the refusal is reported without being recorded, so it is not silenced later either.
    if (found == quietUntil_.end() && quietUntil_.size() >= capacity_) {
        for (auto it = quietUntil_.begin(); it != quietUntil_.end();)
            it = it->second <= now ? quietUntil_.erase(it) : std::next(it);
        if (quietUntil_.size() >= capacity_) return true;
    }
    // Also refreshes a recorded pair whose quiet time has passed, which does not grow the map.
    quietUntil_[key] = now + period_;
    return true;
}

}  // namespace rtbh
