/*
 * Counts the packets and new flows the tables saw in one second, per destination address, with
 * IPv4 and IPv6 rows in one vector and one address-to-row map per family. flush sorts the rows,
 * prints them as COUNT lines stamped with that second, and empties the rows and maps.
 */
#include "reports/counts.h"

#include <algorithm>
#include <cstdio>

#include "reports/alert.h"
#include "tables/host.h"

void SecondCounts::counted(uint32_t dstAddr, bool newFlow) {
    // A second of 0 means none has begun, so nothing is counted.
    if (second_ == 0) return;
    // try_emplace offers the next row index; only a new address gets a row appended there.
    const auto [at, added] = indexOf_.try_emplace(dstAddr, counts_.size());
    if (added) counts_.push_back({dstAddr, Ipv6Address{}, false, 0, 0});
    Count& count = counts_[at->second];
    ++(newFlow ? count.flows : count.packets);
}

void SecondCounts::counted6(const Ipv6Address& dstAddr, bool newFlow) {
    if (second_ == 0) return;
    const auto [at, added] = indexOf6_.try_emplace(dstAddr, counts_.size());
    if (added) counts_.push_back({0, dstAddr, true, 0, 0});
    Count& count = counts_[at->second];
    ++(newFlow ? count.flows : count.packets);
}

void SecondCounts::flush() {
    if (counts_.empty()) return;
    // Busiest first by packets plus flows; on ties, IPv4 rows precede IPv6, then address order.
    std::sort(counts_.begin(), counts_.end(), [](const Count& a, const Count& b) {
        const uint64_t totalA = a.packets + a.flows;
        const uint64_t totalB = b.packets + b.flows;
        if (totalA != totalB) return totalA > totalB;
        if (a.ipv6 != b.ipv6) return b.ipv6;
        if (a.ipv6) return ipv6Before(a.addr6, b.addr6);
        return addressOrder(a.addr) < addressOrder(b.addr);
    });
    char stamp[kStampSize];
    formatPacketTime(second_, stamp);
    for (size_t i = 0; i < counts_.size(); ++i) {
        const Count& c = counts_[i];
        // Past the first busiest_ rows, only destinations that alerted are printed.
        if (i >= busiest_ && (c.ipv6 ? alerted6_.count(c.addr6) : alerted_.count(c.addr)) == 0)
            continue;
        char address[kIpv6TextSize];
        if (c.ipv6) {
            formatIpv6(c.addr6, address);
        } else {
            const uint8_t* a = reinterpret_cast<const uint8_t*>(&c.addr);
            snprintf(address, sizeof address, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        }
        printf("COUNT %s %s %llu packets %llu flows\n", stamp, address,
               static_cast<unsigned long long>(c.packets),
               static_cast<unsigned long long>(c.flows));
    }
    counts_.clear();
    indexOf_.clear();
    indexOf6_.clear();
}
