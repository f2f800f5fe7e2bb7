// The lines surgewatch-rtbh exchanges with ExaBGP over its process API
// (text encoder): commands on the program's standard output, ExaBGP's
// answers and events on its standard input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "policy.h"

namespace rtbh {

// "announce route 198.51.100.5/32 next-hop self community [65535:666 64500:1]";
// an IPv6 destination as a /128 with next-hop6:
// "announce route 2001:db8::5/128 next-hop 2001:db8::1 community [65535:666]"
std::string announceCommand(const Address& destination, const Config& config);
// "withdraw route 198.51.100.5/32 next-hop self"
std::string withdrawCommand(const Address& destination, const Config& config);
// "announce flow route { match { source 10.1.0.1/32; destination
// 198.51.100.9/32; protocol 17; } then { discard; } }" (no protocol for 0)
std::string announceRuleCommand(const FlowRule& rule);
// "withdraw flow route { match { ... } }"
std::string withdrawRuleCommand(const FlowRule& rule);
// The command that lists what ExaBGP announces; its answer is one line per
// route and peer, then "done".
inline const char* const listCommand = "show adj-rib out";

// What one line from ExaBGP says.
enum class ApiLineKind {
    done,   // a command was carried out (or the listing ended)
    error,  // a command was refused
    route,  // a host route in the listing: "neighbor 10.0.0.2 ipv4 unicast 198.51.100.5/32 ...",
            // "neighbor 10.0.0.2 ipv6 unicast 2001:db8::5/128 ..."
    flowRoute,    // a FlowSpec rule between two hosts in the listing
    sessionUp,    // "neighbor 10.0.0.2 up"
    sessionDown,  // "neighbor 10.0.0.2 down ..."
    other,
};
struct ApiLine {
    ApiLineKind kind = ApiLineKind::other;
    std::string peer;     // route, sessionUp, sessionDown
    Address destination;  // route
    FlowRule rule;        // flowRoute
};
ApiLine parseApiLine(std::string_view line);

}  // namespace rtbh
