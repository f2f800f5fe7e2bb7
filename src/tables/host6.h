// Host6Record: one destination IPv6 address, the node type of the IPv6
// host table, counted by the same two rules as an IPv4 destination
// (host.h).
//
// Key: `addr`, the sixteen wire bytes. Order: ipv6Before (address6.h).
// The record is 96 bytes, aligned to 32, so that the fields the tree
// descent reads (the address and the child links) lie in one cache line
// in every record.
#ifndef SURGEWATCH_HOST6_H
#define SURGEWATCH_HOST6_H

#include <cstddef>
#include <cstdint>

#include "decode/address6.h"
#include "tables/host.h"
#include "tables/tree.h"

struct alignas(32) Host6Record {
    Ipv6Address addr;
    Host6Record* left;       // owned: smaller addresses
    Host6Record* right;      // owned: greater addresses
    Host6Record* parent;     // not owned; null at the root
    uint32_t flows;          // new flows since the flows rule last closed the window
    uint32_t packets;        // known-flow packets since the packets rule last closed it
    int64_t lastFlowTime;    // packet time of the latest new flow; 0 while none
    int64_t lastPacketTime;  // packet time of the latest known-flow packet; 0 while none
    int64_t windowStart;     // start of the window both rules measure from

    using PrintResult = void;
    static constexpr const char* kSweepReport = "IPv6 host cleanup took %2.5f seconds (%u -> %u)\n";

    // As HostRecord's: exactly one of the two times is the packet's time.
    Host6Record(const Ipv6Address& addr, int64_t flowTime, int64_t packetTime);
    ~Host6Record();
    Host6Record(const Host6Record&) = delete;
    Host6Record& operator=(const Host6Record&) = delete;

    static void* operator new(size_t size);
    static void operator delete(void* address) noexcept;

    // The two rules of HostRecord::merge.
    bool merge(const Host6Record& incoming);

    // Writes "Host: A flows: N speed: S flows/sec".
    void printListing() const;

    int64_t idleSeconds(int64_t now) const {
        const int64_t sinceFlow = secondsBetween(lastFlowTime, now);
        const int64_t sincePacket = secondsBetween(lastPacketTime, now);
        return sinceFlow < sincePacket ? sinceFlow : sincePacket;
    }
    bool seenOnce() const { return windowStart == 0 && flows == 1 && packets == 1; }
};

inline bool operator==(const Host6Record& a, const Host6Record& b) { return a.addr == b.addr; }
inline bool operator<(const Host6Record& a, const Host6Record& b) {
    return ipv6Before(a.addr, b.addr);
}

// Sweep predicate: hostExpired's rule.
bool host6Expired(const Host6Record& record);

using Host6Table = SearchTree<Host6Record>;

#endif
