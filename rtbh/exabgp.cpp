#include "exabgp.h"

namespace rtbh {

namespace {
// RFC 7999's well-known BLACKHOLE community, on every announcement.
constexpr const char* blackholeCommunity = "65535:666";

std::string route(uint32_t destination, const Config& config) {
    return "route " + formatAddress(destination) + "/32 next-hop " + config.nextHop;
}
}  // namespace

std::string announceCommand(uint32_t destination, const Config& config) {
    std::string command =
        "announce " + route(destination, config) + " community [" + blackholeCommunity;
    for (const std::string& community : config.communities) command += " " + community;
    return command + "]";
}

std::string withdrawCommand(uint32_t destination, const Config& config) {
    return "withdraw " + route(destination, config);
}

ApiLine parseApiLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    ApiLine parsed;
    if (line == "done") parsed.kind = ApiLineKind::done;
    if (line == "error") parsed.kind = ApiLineKind::error;
    constexpr std::string_view neighbor = "neighbor ";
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
        // "ipv4 unicast PREFIX ..."; only host routes are ours.
        constexpr std::string_view family = "ipv4 unicast ";
        size_t at = rest.find(family);
        if (at == std::string_view::npos) return parsed;
        std::string_view prefix = rest.substr(at + family.size());
        prefix = prefix.substr(0, prefix.find(' '));
        constexpr std::string_view host = "/32";
        if (prefix.size() <= host.size() || prefix.substr(prefix.size() - host.size()) != host)
            return parsed;
        auto address = parseAddress(prefix.substr(0, prefix.size() - host.size()));
        if (!address) return parsed;
        parsed.kind = ApiLineKind::route;
        parsed.destination = *address;
    }
    parsed.peer = std::move(peer);
    return parsed;
}

}  // namespace rtbh
