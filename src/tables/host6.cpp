/*
 * Implements the IPv6 counterpart of the host record, with the same pool allocation, recursive
 * freeing, and shared merge and expiry templates from host.h. Alerts and listings print the
 * address as text that formatIpv6 writes into a stack buffer of kIpv6TextSize bytes.
 */
#include "tables/host6.h"

#include <cstdio>

#include "reports/alert.h"
#include "tables/clock.h"
#include "tables/pool.h"

// Fixes the size that the header's cache-line layout depends on: adding a field breaks the build
// here rather than the layout.
static_assert(sizeof(Host6Record) == 96, "an IPv6 host record is 96 bytes");

static const char kFlows6Flood[] = "FLOOD: %s - %.2f flows/s";
static const char kPackets6Flood[] = "FLOOD: %s - %.2f packets/s";

// The descent reads `addr`, then `left` or `right`.
using Host6Allocator = RecordAllocator<Host6Record, offsetof(Host6Record, addr),
                                       offsetof(Host6Record, right) + sizeof(Host6Record*)>;

void* Host6Record::operator new(size_t size) { return Host6Allocator::allocate(size); }

void Host6Record::operator delete(void* address) noexcept { Host6Allocator::release(address); }

// The initialisers follow the declaration order, with the links before the counters, which is not
// HostRecord's order.
Host6Record::Host6Record(const Ipv6Address& addr, int64_t flowTime, int64_t packetTime)
    : addr(addr),
      left(nullptr),
      right(nullptr),
      parent(nullptr),
      flows(1),
      packets(1),
      lastFlowTime(flowTime),
      lastPacketTime(packetTime),
      windowStart(0) {}

Host6Record::~Host6Record() {
    freeSubtree(left);
    freeSubtree(right);
}

static void alertHost6(const Host6Record& host, const char* format, double rate) {
    char text[kIpv6TextSize];
    // The address text lives in `text` only until this call returns, and writeAlert uses it within
    // the call.
    writeAlert(format, formatIpv6(host.addr, text), rate);
}

bool Host6Record::merge(const Host6Record& incoming) {
    return mergeHostObservation(*this, incoming, alertHost6, kFlows6Flood, kPackets6Flood);
}

bool host6Expired(const Host6Record& record) { return hostRecordExpired(record); }

void Host6Record::printListing() const {
    char text[kIpv6TextSize];
    const int64_t span = secondsBetween(windowStart, lastFlowTime);
    // This is the same speed rule as the IPv4 listing: flows over the seconds from the window
    // start to the latest new flow, and 0 when that span is 0.
    const double speed = span == 0 ? 0.0 : double(flows) / double(span);
    printf("Host: %s flows: %d speed: %.3f flows/sec\n", formatIpv6(addr, text), int(flows), speed);
}
