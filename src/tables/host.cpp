/*
 * Implements the IPv4 host record: construction from one observation, pool allocation, recursive
 * freeing of its subtrees, and the merge, expiry and listing hooks that the search tree calls.
 * Merge and expiry hand off to the shared templates in host.h, and pass alertHost so that a flood
 * alert prints the address as four dotted octets.
 */
#include "tables/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

#include "reports/alert.h"
#include "tables/clock.h"
#include "tables/pool.h"

// Each format takes four octets and then the rate, the order in which alertHost passes them.
static const char kFlowsFlood[] = "FLOOD: %d.%d.%d.%d - %.2f flows/s";
static const char kPacketsFlood[] = "FLOOD: %d.%d.%d.%d - %.2f packets/s";

// The descent reads `addr`, then `left` or `right`.
using HostAllocator = RecordAllocator<HostRecord, offsetof(HostRecord, addr),
                                      offsetof(HostRecord, right) + sizeof(HostRecord*)>;

void* HostRecord::operator new(size_t size) { return HostAllocator::allocate(size); }

void HostRecord::operator delete(void* address) noexcept { HostAllocator::release(address); }

HostRecord::HostRecord(uint32_t addr, int64_t flowTime, int64_t packetTime)
    : addr(addr),
      flows(1),
      packets(1),
      lastFlowTime(flowTime),
      lastPacketTime(packetTime),
      windowStart(0),
      left(nullptr),
      right(nullptr),
      parent(nullptr) {}

// Deleting a record frees every record below it, so a record taken out on its own needs null child
// links first.
HostRecord::~HostRecord() {
    freeSubtree(left);
    freeSubtree(right);
}

static void alertHost(const HostRecord& host, const char* format, double rate) {
    // Because addr holds the wire bytes, reading it byte by byte gives the octets in dotted order
    // on any host byte order.
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&host.addr);
    writeAlert(format, a[0], a[1], a[2], a[3], rate);
}

bool HostRecord::merge(const HostRecord& incoming) {
    return mergeHostObservation(*this, incoming, alertHost, kFlowsFlood, kPacketsFlood);
}

bool hostExpired(const HostRecord& record) { return hostRecordExpired(record); }

void HostRecord::printListing() const {
    in_addr address;
    address.s_addr = addr;
    // The speed is the flows counted since the window opened, over the seconds up to the latest
    // new flow: 12 flows over 4 s prints 3.000. A span of 0 prints 0 instead of dividing by zero.
    const int64_t span = secondsBetween(windowStart, lastFlowTime);
    const double speed = span == 0 ? 0.0 : double(flows) / double(span);
    // inet_ntoa returns a static buffer, so its text is used here before any other call can
    // overwrite it.
    printf("Host: %s flows: %d speed: %.3f flows/sec\n", inet_ntoa(address), int(flows), speed);
}
