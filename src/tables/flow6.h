// Flow6Record: one directional IPv6 flow, the node type of the IPv6 flow
// table, counted by the same rule as an IPv4 flow (flow.h).
//
// Key: srcAddr, dstAddr, srcPort, dstPort, the first 36 bytes of the record
// with nothing between them; addresses as the sixteen wire bytes, ports as
// in FlowRecord (ICMPv6 type and code as numbers). Order: by `digest`, the
// MD4 of the 36 key bytes, compared as the IPv4 flow table compares its
// digests.
//
// The record is 128 bytes, aligned to a cache line, so that the fields the
// tree descent reads (the digest and the child links) lie in its second
// line in every record.
#ifndef SURGEWATCH_FLOW6_H
#define SURGEWATCH_FLOW6_H

#include <cstddef>
#include <cstdint>

#include "decode/address6.h"
#include "tables/flow.h"
#include "tables/tree.h"

struct alignas(64) Flow6Record {
    Ipv6Address srcAddr;
    Ipv6Address dstAddr;
    uint16_t srcPort;     // wire bytes (TCP, UDP) or ICMPv6 type
    uint16_t dstPort;     // wire bytes (TCP, UDP) or ICMPv6 code
    uint32_t packets;     // packets in the current rate window
    uint32_t bytes;       // sum of payload lengths plus 40, modulo 2^32
    uint8_t tcpFlags;     // of the first packet
    uint8_t protocol;     // of the first packet: 6, 17, 58 or 0
    uint8_t tos;          // traffic class of the first packet
    int64_t firstSeen;    // packet time of the first packet
    int64_t lastSeen;     // packet time of the latest packet
    uint8_t digest[16];   // MD4 of the key, as MD4 outputs it
    Flow6Record* left;    // owned: smaller digests
    Flow6Record* right;   // owned: greater digests
    Flow6Record* parent;  // not owned; null at the root
    int64_t windowStart;  // packet time at which the rate window opened

    using PrintResult = uint32_t;
    static constexpr const char* kSweepReport = "IPv6 flow cleanup took %2.5f seconds (%u -> %u)\n";

    // Builds a record from one IPv6 flow observation and computes its digest.
    Flow6Record(const Ipv6Address& srcAddr, const Ipv6Address& dstAddr, uint16_t srcPort,
                uint16_t dstPort, uint8_t tcpFlags, uint8_t protocol, uint8_t tos, uint32_t length,
                int64_t time);
    // Frees the left subtree, then the right one.
    ~Flow6Record();
    Flow6Record(const Flow6Record&) = delete;
    Flow6Record& operator=(const Flow6Record&) = delete;

    static void* operator new(size_t size);
    static void operator delete(void* address) noexcept;

    // The packet-rate rule of FlowRecord::merge.
    bool merge(const Flow6Record& incoming);

    // Writes an empty line, the 36 key bytes in hex, two blanks and the four
    // digest words in hex.
    void printListing() const;

    int64_t idleSeconds(int64_t now) const { return secondsBetween(lastSeen, now); }
    bool seenOnce() const { return packets == 1 && windowStart == firstSeen; }
};

inline bool operator==(const Flow6Record& a, const Flow6Record& b) {
    return digestsEqual(a.digest, b.digest);
}
inline bool operator<(const Flow6Record& a, const Flow6Record& b) {
    return digestLess(a.digest, b.digest);
}

// Sweep predicate: true once the flow has been idle for more than 20 seconds
// of packet time.
bool flow6Expired(const Flow6Record& record);

using Flow6Table = SearchTree<Flow6Record>;

#endif
