// IPv6 addresses as an operator reads them: the compressed text form of
// RFC 5952, written the same way on every system (the C library's
// inet_ntop differs between systems for the IPv4-compatible range).
#ifndef SURGEWATCH_ADDRESS6_H
#define SURGEWATCH_ADDRESS6_H

#include <array>
#include <cstddef>
#include <cstdint>

// The sixteen wire bytes of an IPv6 address.
using Ipv6Address = std::array<uint8_t, 16>;

// Room for the longest text form and its terminating null:
// "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255" is 45 characters.
constexpr size_t kIpv6TextSize = 46;

// Writes `address` into `text`: eight groups of lowercase hex without
// leading zeros, separated by colons; the longest run of two or more zero
// groups (the first of equally long runs) written as "::"; an
// IPv4-mapped address (::ffff:0:0/96) ends in the dotted quad, as
// ::ffff:192.0.2.1. Answers `text`.
const char* formatIpv6(const Ipv6Address& address, char (&text)[kIpv6TextSize]);

// The order of destination addresses in the IPv6 host table, in the
// spirit of the IPv4 one (the last octet most significant): bytes 8 to 15
// loaded little-endian are compared first, then bytes 0 to 7 loaded
// little-endian. Addresses that differ in their last bytes (a scan of a
// subnet, hosts numbered one after another) then spread over the tree
// instead of forming a chain.
inline bool ipv6Before(const Ipv6Address& a, const Ipv6Address& b) {
    auto half = [](const Ipv6Address& x, int from) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | x[from + i];
        return v;
    };
    const uint64_t aHigh = half(a, 8);
    const uint64_t bHigh = half(b, 8);
    return aHigh != bHigh ? aHigh < bHigh : half(a, 0) < half(b, 0);
}

#endif
