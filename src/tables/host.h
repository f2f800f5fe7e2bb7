// HostRecord: one destination IPv4 address, the node type of the host table.
//
// Key: `addr`, the four wire bytes. Order: `addr` loaded little-endian as an
// unsigned 32-bit number, so the last octet is the most significant and
// 192.0.2.1 < 198.51.100.1 < 192.0.2.2.
//
// Two rules share the one `windowStart`: a rule that closes the window
// resets only its own counter but moves the start for both.
#ifndef SURGEWATCH_HOST_H
#define SURGEWATCH_HOST_H

#include <cstddef>
#include <cstdint>

#include "tables/clock.h"
#include "tables/tree.h"

// The order of destination addresses: the four wire bytes of `addr` loaded
// little-endian, so that the last octet is the most significant.
inline uint32_t addressOrder(uint32_t addr) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

struct HostRecord {
    uint32_t addr;           // wire order
    uint32_t flows;          // new flows since the flows rule last closed the window
    uint32_t packets;        // known-flow packets since the packets rule last closed it
    int64_t lastFlowTime;    // packet time of the latest new flow; 0 while none
    int64_t lastPacketTime;  // packet time of the latest known-flow packet; 0 while none
    int64_t windowStart;     // start of the window both rules measure from
    HostRecord* left;        // owned: smaller addresses
    HostRecord* right;       // owned: greater addresses
    HostRecord* parent;      // not owned; null at the root

    using PrintResult = void;
    static constexpr const char* kSweepReport = "Host cleanup took %2.5f seconds (%u -> %u)\n";

    // Builds a record from one host observation: exactly one of the two
    // times is the packet's time, the other 0. Both counters start at 1 and
    // the window at 0, so the first merge closes it.
    HostRecord(uint32_t addr, int64_t flowTime, int64_t packetTime);
    // Frees the left subtree, then the right one.
    ~HostRecord();
    HostRecord(const HostRecord&) = delete;
    HostRecord& operator=(const HostRecord&) = delete;

    // Records come from a pool of their own (pool.h): no allocator header,
    // one cache line per record.
    static void* operator new(size_t size);
    static void operator delete(void* address) noexcept;

    // The ordering key: addr loaded little-endian.
    uint32_t order() const { return addressOrder(addr); }

    // Folds the observation carried by `incoming` (same address) into this
    // record: the flows rule (above 100 new flows/s) when it carries a flow
    // time, then the packets rule (above 5000 packets/s) when it carries a
    // packet time. Answers true when a rule raised its alert.
    bool merge(const HostRecord& incoming);

    // Writes "Host: A flows: N speed: S flows/sec".
    void printListing() const;

    // For a full table's early sweep (tree.h): seconds since the latest new
    // flow or known-flow packet, whichever came last (a time of 0, none,
    // counts as the farthest past), and whether the record holds only the
    // observation that created it (a merge moves the window start off 0 or
    // counts a second event).
    int64_t idleSeconds(int64_t now) const {
        const int64_t sinceFlow = secondsBetween(lastFlowTime, now);
        const int64_t sincePacket = secondsBetween(lastPacketTime, now);
        return sinceFlow < sincePacket ? sinceFlow : sincePacket;
    }
    bool seenOnce() const { return windowStart == 0 && flows == 1 && packets == 1; }
};

inline bool operator==(const HostRecord& a, const HostRecord& b) { return a.addr == b.addr; }
inline bool operator<(const HostRecord& a, const HostRecord& b) { return a.order() < b.order(); }
inline bool operator>(const HostRecord& a, const HostRecord& b) { return a.order() > b.order(); }

// Sweep predicate: true when neither a new flow nor a known-flow packet came
// for more than 30 seconds of packet time, or when the latest new flow
// closed the window (flows 0).
bool hostExpired(const HostRecord& record);

using HostTable = SearchTree<HostRecord>;

// The two rules of a destination, for the host records of either family.
constexpr double kHostFlowLimit = 100.0;     // new flows per second
constexpr double kHostPacketLimit = 5000.0;  // packets per second
constexpr int64_t kHostIdleSeconds = 30;

namespace host_detail {
// A record's first window starts at 0, so that its first update closes it
// with a rate of 2 divided by the packet time, far below any limit. From
// 2^31 s on (2038-01-19) the low 32 bits of that time read negative, and the
// window would never close again: there the first update closes it
// outright, the same end without an alert.
constexpr int64_t kLow32Negative = int64_t(1) << 31;

// One rule of the shared window: counts the event at `time`, and when the
// window is longer than 5 seconds (low 32 bits, signed) closes it, calling
// `alert(host, format, rate)` when the rate is above `limit`. The window
// start moves for both rules. Answers true when it alerted.
template <typename Record, typename Alert>
bool applyRule(Record& host, uint32_t& counter, int64_t& lastTime, int64_t time, double limit,
               Alert alert, const char* format) {
    ++counter;
    const int32_t elapsed = windowLength(host.windowStart, time);
    lastTime = time;
    // A closed window starts at the nonzero time of the update that closed
    // it, so a start of 0 is the record's first window.
    const bool firstWindowPast2038 = host.windowStart == 0 && time >= kLow32Negative;
    bool alerted = false;
    if (elapsed > kWindowSeconds || firstWindowPast2038) {
        if (elapsed > kWindowSeconds) {
            const double rate = double(counter) / double(elapsed);
            if (rate > limit) {
                alert(host, format, rate);
                alerted = true;
            }
        }
        counter = 0;
        host.windowStart = lastTime;
    }
    return alerted;
}
}  // namespace host_detail

// Folds the observation carried by `incoming` into `host`: the flows rule
// when it carries a flow time (alerting with `flowsFormat`), then the
// packets rule when it carries a packet time (`packetsFormat`). Answers
// true when a rule raised its alert.
template <typename Record, typename Alert>
bool mergeHostObservation(Record& host, const Record& incoming, Alert alert,
                          const char* flowsFormat, const char* packetsFormat) {
    bool alerted = false;
    if (incoming.lastFlowTime != 0)
        alerted = host_detail::applyRule(host, host.flows, host.lastFlowTime, incoming.lastFlowTime,
                                         kHostFlowLimit, alert, flowsFormat);
    if (incoming.lastPacketTime != 0)
        alerted |=
            host_detail::applyRule(host, host.packets, host.lastPacketTime, incoming.lastPacketTime,
                                   kHostPacketLimit, alert, packetsFormat);
    return alerted;
}

// The sweep rule of a host record of either family at the packet clock.
template <typename Record>
bool hostRecordExpired(const Record& record) {
    if (secondsBetween(record.lastFlowTime, g_packetTime) > kHostIdleSeconds &&
        secondsBetween(record.lastPacketTime, g_packetTime) > kHostIdleSeconds)
        return true;
    return record.flows == 0;
}

#endif
