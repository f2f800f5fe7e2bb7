// What surgewatch-rtbh decides: which alert lines it reads, which
// destinations it may blackhole, and for how long. Pure functions of their
// inputs and of the time they are given; nothing here talks to the BGP
// speaker, the system log or the disk.
//
// Addresses are IPv4 or (IPv6 watching, an addition) IPv6, and times are
// Unix seconds of the wall clock (they are stored in the state file and
// must mean the same after a restart).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace rtbh {

// An IPv4 or an IPv6 address: its bytes in network order, an IPv4 address
// in the first four and zeros after. IPv4 addresses sort before IPv6 ones,
// each family in numeric order.
struct Address {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};

    // The IPv4 address whose number (host byte order) is `number`.
    static Address v4(uint32_t number);
    int bits() const { return v6 ? 128 : 32; }
    bool operator<(const Address& other) const {
        return v6 != other.v6 ? other.v6 : bytes < other.bytes;
    }
    bool operator==(const Address& other) const { return v6 == other.v6 && bytes == other.bytes; }
    bool operator!=(const Address& other) const { return !(*this == other); }
};

// A network: the addresses of its family whose first `length` bits equal
// `address`'s.
struct Prefix {
    Address address;  // host bits are zero
    int length = 32;
    // False for an address of the other family.
    bool contains(const Address& host) const;
};

// "198.51.100.5" or "2001:db8::5" -> its address; nothing for anything
// else. IPv4: four decimal octets, no leading zeros, no blanks. IPv6: any
// text form of RFC 4291 (hex groups in either case, one "::", a dotted quad
// in the last 32 bits), no zone, no brackets.
std::optional<Address> parseAddress(std::string_view text);
// "198.51.100.0/24", "2001:db8::/32", or a bare address (a /32, a /128);
// nothing when host bits are set below the length, which is almost always
// a typing error.
std::optional<Prefix> parsePrefix(std::string_view text);
// The monitor's form: dotted decimal, or the compressed IPv6 form of RFC
// 5952 (lowercase, the longest run of two or more zero groups as "::", the
// first of equally long runs; ::ffff:a.b.c.d for IPv4-mapped addresses).
std::string formatAddress(const Address& address);
// The host route of `address`: "198.51.100.5/32", "2001:db8::5/128".
std::string formatHost(const Address& address);
// "2026-12-11T12:06:18Z"
std::string formatTime(int64_t unixSeconds);

// Everything the configuration file sets; the values here are the
// documented defaults.
struct Config {
    std::string alerts = "/run/surgewatch-rtbh/alerts";  // the FIFO the alert lines come through
    std::string state = "/var/lib/surgewatch-rtbh/state";
    std::vector<Prefix> protect;  // none: nothing is ever announced
    std::vector<Prefix> except;
    std::string nextHop = "self";          // an IPv4 address, or "self"
    std::string nextHop6;                  // an IPv6 address, "self", or empty: no IPv6 blackholes
    std::vector<std::string> communities;  // "ASN:VALUE", sent with 65535:666
    unsigned maxActive = 10;
    int64_t holdSeconds = 1800;
    int64_t maxAlertAgeSeconds = 60;  // 0: alerts of any age count
    bool dryRun = false;
    bool flowspec = false;  // a flow alert installs a FlowSpec rule for that one flow
};

// Reads the configuration text; on a fault, `error` names the line
// ("line 3: ...") and the offending value, and the Config is not to be used.
// An IPv6 protected prefix without next-hop6 is a fault: it could never be
// announced.
struct ConfigResult {
    Config config;
    std::string error;
};
ConfigResult parseConfig(std::string_view text);

// One alert line of the monitor, as it arrives: the bare text
// "FLOOD: 198.51.100.5 - 100.17 flows/s" (or with IPv6 addresses, as
// "FLOOD: 2001:db8::5 - 100.17 flows/s"), or the same after the Unix time
// the system log received it and where it came from
// ("1796902267 sensor-a surgewatch@eth1: FLOOD: ...", the shipped rsyslog
// snippet's form).
enum class AlertKind { flows, packets, flow };
struct Alert {
    AlertKind kind = AlertKind::flows;
    Address destination;
    std::optional<int64_t> time;  // when the system log received it, if the line says
    std::string origin;           // "sensor-a surgewatch@eth1", or empty
    std::string text;             // "FLOOD: ..." as the monitor wrote it
    Address source;               // flow alerts: the flow's source, of the destination's family
    uint8_t protocol = 0;         // flow alerts: its IP protocol, 0 for "ip", "ipv6" (any)
};
// Nothing for a line that is not exactly one of the monitor's three alerts:
// addresses must be written as the monitor writes them (formatAddress), so
// that the address acted on is the one the line shows.
std::optional<Alert> parseAlertLine(std::string_view line);

// What became of one alert, or of one blackhole at a given time.
enum class Outcome {
    announced,    // a new blackhole
    renewed,      // an active one, held for another hold time
    withdrawn,    // its hold time passed without an alert
    unprotected,  // not announced: outside every protected prefix
    excepted,     // not announced: on the exception list
    limited,      // not announced: maxActive blackholes are active
    stale,        // not announced: the alert is older than maxAlertAgeSeconds
    flowAlert,    // not announced: a flow alert never blackholes a host (nor, for
                  // an IPv6 flow, makes a FlowSpec rule)
};

// A FlowSpec rule that discards one IPv4 flow: its source and destination
// hosts and, unless 0, its IP protocol.
struct FlowRule {
    Address destination;
    Address source;
    uint8_t protocol = 0;
    bool operator<(const FlowRule& other) const {
        return std::tie(destination, source, protocol) <
               std::tie(other.destination, other.source, other.protocol);
    }
};
// "10.1.0.1 to 198.51.100.9 udp", "... any protocol"
std::string formatRule(const FlowRule& rule);

struct Decision {
    Outcome outcome;
    Address destination;
    int64_t until;  // announced, renewed: the end of its hold; withdrawn: when it ended
    std::optional<FlowRule> rule;  // set when the decision is about a FlowSpec rule
};

// The active blackholes, by destination (IPv4 and IPv6 alike), the active
// FlowSpec rules (when `flowspec` is on), and the rules that change them.
// `maxActive` limits each of the two.
class Blackholes {
public:
    explicit Blackholes(const Config& config) : config_(config) {}

    // Applies one alert read at `now`.
    Decision onAlert(const Alert& alert, int64_t now);
    // Ends every blackhole, then every FlowSpec rule, whose hold is over at
    // `now`, in order of address.
    std::vector<Decision> expire(int64_t now);
    // Why the configuration would not announce `destination` now
    // (unprotected or excepted), or nothing when it would.
    std::optional<Outcome> refusal(const Address& destination) const;
    // Takes a blackhole restored from the state file as it is (the limit is
    // not applied: it was within the limit when it was announced).
    void restore(const Address& destination, int64_t until) { active_[destination] = until; }
    void restore(const FlowRule& rule, int64_t until) { rules_[rule] = until; }
    // The earliest end of a hold, if any blackhole is active.
    std::optional<int64_t> nextExpiry() const;

    // Destination -> end of hold.
    const std::map<Address, int64_t>& active() const { return active_; }
    // FlowSpec rule -> end of hold.
    const std::map<FlowRule, int64_t>& rules() const { return rules_; }

private:
    const Config& config_;
    std::map<Address, int64_t> active_;
    std::map<FlowRule, int64_t> rules_;
};

// Keeps repeated refusals out of the log: the same destination refused for
// the same reason is reported once per period. Holds at most `capacity`
// destinations; beyond that, every refusal is reported.
class RepeatFilter {
public:
    RepeatFilter(int64_t period, size_t capacity) : period_(period), capacity_(capacity) {}
    // True when this refusal is to be reported at `now`.
    bool report(const Address& destination, Outcome outcome, int64_t now);

private:
    int64_t period_;
    size_t capacity_;
    std::map<std::pair<Address, Outcome>, int64_t> quietUntil_;
};

}  // namespace rtbh
