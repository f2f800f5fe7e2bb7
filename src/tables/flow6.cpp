/*
 * Implements the IPv6 counterpart of the flow record, with a 36-byte key made of two 16-byte
 * addresses and two ports. It uses the same MD4 digest, pool allocation, subtree ownership, rate
 * rule and 20-second idle rule as IPv4. Its alert, however, prints text addresses and IPv6
 * protocol names. The static assertions pin the key layout that digesting straight from the record
 * relies on.
 */
#include "tables/flow6.h"

#include <cstdio>

#include "reports/alert.h"
#include "tables/clock.h"
#include "tables/pool.h"

static_assert(offsetof(Flow6Record, srcAddr) == 0 && offsetof(Flow6Record, dstAddr) == 16 &&
                  offsetof(Flow6Record, srcPort) == 32 && offsetof(Flow6Record, dstPort) == 34,
              "the flow key is the record's first 36 bytes");
static_assert(sizeof(Flow6Record) == 128, "an IPv6 flow record is two cache lines");
constexpr size_t kFlow6KeySize = 36;

static const char kFlow6Flood[] = "FLOOD: %s - %.2f %s packets/s from %s [DSCP %02X]";

// The descent reads `digest`, then `left` or `right`.
using Flow6Allocator = RecordAllocator<Flow6Record, offsetof(Flow6Record, digest),
                                       offsetof(Flow6Record, right) + sizeof(Flow6Record*)>;

void* Flow6Record::operator new(size_t size) { return Flow6Allocator::allocate(size); }

void Flow6Record::operator delete(void* address) noexcept { Flow6Allocator::release(address); }

Flow6Record::Flow6Record(const Ipv6Address& srcAddr, const Ipv6Address& dstAddr, uint16_t srcPort,
                         uint16_t dstPort, uint8_t tcpFlags, uint8_t protocol, uint8_t tos,
                         uint32_t length, int64_t time)
    : srcAddr(srcAddr),
      dstAddr(dstAddr),
      srcPort(srcPort),
      dstPort(dstPort),
      packets(1),
      bytes(length),
      tcpFlags(tcpFlags),
      protocol(protocol),
      tos(tos),
      firstSeen(time),
      lastSeen(time),
      left(nullptr),
      right(nullptr),
      parent(nullptr),
      windowStart(time) {
    // The digest covers the record's first 36 bytes, so every key field must be set before this
    // call.
    digestFlowKey(this, kFlow6KeySize, digest);
}

Flow6Record::~Flow6Record() {
    // As with IPv4, destroying a record frees both of its subtrees.
    freeSubtree(left);
    freeSubtree(right);
}

// The protocol as an operator of IPv6 reads it: ICMPv6 is not ICMP, and
// a fragment or an upper layer the decoder does not follow is IPv6 itself.
static const char* protocol6Name(uint8_t protocol, char (&number)[4]) {
    switch (protocol) {
        case 0: return "ipv6";
        case 58: return "icmpv6";
        // Other numbers go to the protocol database, falling back to their decimal digits.
        default: return protocolName(protocol, number);
    }
}

static void alertFlow6Flood(const Flow6Record& flow, double rate) {
    char dst[kIpv6TextSize];
    char src[kIpv6TextSize];
    char number[4];
    // Shifting tos right by two drops the ECN bits, so DSCP is printed as for IPv4.
    writeAlert(kFlow6Flood, formatIpv6(flow.dstAddr, dst), rate,
               protocol6Name(flow.protocol, number), formatIpv6(flow.srcAddr, src), flow.tos >> 2);
}

bool Flow6Record::merge(const Flow6Record& incoming) {
    return countFlowPacket(*this, incoming, alertFlow6Flood);
}

bool flow6Expired(const Flow6Record& record) {
    // This uses the same constant and wrapping difference as flowExpired, so both families expire
    // after identical idle times.
    return secondsBetween(record.lastSeen, g_packetTime) > kFlowIdleSeconds;
}

void Flow6Record::printListing() const {
    const uint8_t* key = reinterpret_cast<const uint8_t*>(this);
    putchar('\n');
    for (size_t i = 0; i < kFlow6KeySize; ++i) printf("%02x", key[i]);
    // The words are loaded little-endian, so this listing's digest text lines up with the IPv4
    // listing.
    printf("  %08x%08x%08x%08x\n", digestWordAt(digest, 0), digestWordAt(digest, 1),
           digestWordAt(digest, 2), digestWordAt(digest, 3));
}
