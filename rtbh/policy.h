// What surgewatch-rtbh decides: which alert lines it reads, which
// destinations it may blackhole, and for how long. Pure functions of their
// inputs and of the time they are given; nothing here talks to the BGP
// speaker, the system log or the disk.
//
// Addresses are IPv4 in host byte order, so that a prefix test is a mask and
// a compare, and times are Unix seconds of the wall clock (they are stored
// in the state file and must mean the same after a restart).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace rtbh {

// A network: the addresses whose first `length` bits equal `address`'s.
struct Prefix {
    uint32_t address = 0;  // host bits are zero
    int length = 32;
    bool contains(uint32_t host) const;
};

// "198.51.100.5" -> its address; nothing for anything else (no leading
// zeros, no missing or extra octets, no blanks).
std::optional<uint32_t> parseAddress(std::string_view text);
// "198.51.100.0/24" or a bare address (a /32); nothing when host bits are
// set below the length, which is almost always a typing error.
std::optional<Prefix> parsePrefix(std::string_view text);
std::string formatAddress(uint32_t address);
// "2026-12-11T12:06:18Z"
std::string formatTime(int64_t unixSeconds);

// Everything the configuration file sets; the values here are the
// documented defaults.
struct Config {
    std::string alerts = "/run/surgewatch-rtbh/alerts";  // the FIFO the alert lines come through
    std::string state = "/var/lib/surgewatch-rtbh/state";
    std::vector<Prefix> protect;  // none: nothing is ever announced
    std::vector<Prefix> except;
    std::string nextHop = "self";          // an address, or "self"
    std::vector<std::string> communities;  // "ASN:VALUE", sent with 65535:666
    unsigned maxActive = 10;
    int64_t holdSeconds = 1800;
    int64_t maxAlertAgeSeconds = 60;  // 0: alerts of any age count
    bool dryRun = false;
    bool flowspec = false;  // a flow alert installs a FlowSpec rule for that one flow
};

// Reads the configuration text; on a fault, `error` names the line
// ("line 3: ...") and the offending value, and the Config is not to be used.
struct ConfigResult {
    Config config;
    std::string error;
};
ConfigResult parseConfig(std::string_view text);

// One alert line of the monitor, as it arrives: the bare text
// "FLOOD: 198.51.100.5 - 100.17 flows/s", or the same after the Unix time
// the system log received it and where it came from
// ("1796902267 sensor-a surgewatch@eth1: FLOOD: ...", the shipped rsyslog
// snippet's form).
enum class AlertKind { flows, packets, flow };
struct Alert {
    AlertKind kind = AlertKind::flows;
    uint32_t destination = 0;
    std::optional<int64_t> time;  // when the system log received it, if the line says
    std::string origin;           // "sensor-a surgewatch@eth1", or empty
    std::string text;             // "FLOOD: ..." as the monitor wrote it
    uint32_t source = 0;          // flow alerts: the flow's source
    uint8_t protocol = 0;         // flow alerts: its IP protocol, 0 for "ip" (any)
};
// Nothing for a line that is not exactly one of the monitor's three alerts.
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
    flowAlert,    // not announced: a flow alert never blackholes a host
};

// A FlowSpec rule that discards one flow: its source and destination hosts
// and, unless 0, its IP protocol.
struct FlowRule {
    uint32_t destination = 0;
    uint32_t source = 0;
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
    uint32_t destination;
    int64_t until;  // announced, renewed: the end of its hold; withdrawn: when it ended
    std::optional<FlowRule> rule;  // set when the decision is about a FlowSpec rule
};

// The active blackholes, by destination, the active FlowSpec rules (when
// `flowspec` is on), and the rules that change them. `maxActive` limits
// each of the two.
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
    std::optional<Outcome> refusal(uint32_t destination) const;
    // Takes a blackhole restored from the state file as it is (the limit is
    // not applied: it was within the limit when it was announced).
    void restore(uint32_t destination, int64_t until) { active_[destination] = until; }
    void restore(const FlowRule& rule, int64_t until) { rules_[rule] = until; }
    // The earliest end of a hold, if any blackhole is active.
    std::optional<int64_t> nextExpiry() const;

    // Destination -> end of hold.
    const std::map<uint32_t, int64_t>& active() const { return active_; }
    // FlowSpec rule -> end of hold.
    const std::map<FlowRule, int64_t>& rules() const { return rules_; }

private:
    const Config& config_;
    std::map<uint32_t, int64_t> active_;
    std::map<FlowRule, int64_t> rules_;
};

// Keeps repeated refusals out of the log: the same destination refused for
// the same reason is reported once per period. Holds at most `capacity`
// destinations; beyond that, every refusal is reported.
class RepeatFilter {
public:
    RepeatFilter(int64_t period, size_t capacity) : period_(period), capacity_(capacity) {}
    // True when this refusal is to be reported at `now`.
    bool report(uint32_t destination, Outcome outcome, int64_t now);

private:
    int64_t period_;
    size_t capacity_;
    std::map<std::pair<uint32_t, Outcome>, int64_t> quietUntil_;
};

}  // namespace rtbh
