/*
 * Implements the IPv4 flow record: pool allocation, construction that digests the 12-byte key with
 * MD4, comparison operators derived from digest order, the shared rate rule with an IPv4 flood
 * alert, the idle-sweep predicate and a hex listing. Each record owns its left and right children,
 * so destroying one record frees its whole subtree. The digest is computed once in the
 * constructor, which is why the key fields are set before it is computed.
 */
#include "tables/flow.h"

#include <netdb.h>
#include <openssl/md4.h>

#include <cstddef>
#include <cstdio>

#include "reports/alert.h"
#include "tables/clock.h"
#include "tables/pool.h"

// The key is hashed straight from the record: its four fields must lie
// first and back to back.
static_assert(offsetof(FlowRecord, srcAddr) == 0 && offsetof(FlowRecord, dstAddr) == 4 &&
                  offsetof(FlowRecord, srcPort) == 8 && offsetof(FlowRecord, dstPort) == 10,
              "the flow key is the record's first 12 bytes");
constexpr size_t kFlowKeySize = 12;

static const char kFlowFlood[] =
    "FLOOD: %d.%d.%d.%d - %.2f %s packets/s from %d.%d.%d.%d [DSCP %02X]";

// The descent reads `digest`, then `left` or `right`.
using FlowAllocator = RecordAllocator<FlowRecord, offsetof(FlowRecord, digest),
                                      offsetof(FlowRecord, right) + sizeof(FlowRecord*)>;

void* FlowRecord::operator new(size_t size) { return FlowAllocator::allocate(size); }

void FlowRecord::operator delete(void* address) noexcept { FlowAllocator::release(address); }

FlowRecord::FlowRecord(uint32_t srcAddr, uint32_t dstAddr, uint16_t srcPort, uint16_t dstPort,
                       uint8_t tcpFlags, uint8_t protocol, uint8_t tos, uint32_t length,
                       int64_t time)
    : srcAddr(srcAddr),
      dstAddr(dstAddr),
      srcPort(srcPort),
      dstPort(dstPort),
      packets(1),
      bytes(length),
      firstSeen(time),
      lastSeen(time),
      tcpFlags(tcpFlags),
      protocol(protocol),
      tos(tos),
      windowStart(time),
      left(nullptr),
      right(nullptr),
      parent(nullptr) {
    // This reads the first 12 bytes of the record itself, so it must come after every key field
    // has been initialised.
    digestFlowKey(this, kFlowKeySize, digest);
}

// MD4 is deprecated in OpenSSL 3 but is what identifies a flow here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void digestFlowKey(const void* record, size_t keyBytes, uint8_t (&digest)[16]) {
    // A one-shot MD4 over `keyBytes` bytes, shared by both record families, writing the 16 bytes
    // in MD4's own output order.
    MD4_CTX context;
    MD4_Init(&context);
    MD4_Update(&context, record, keyBytes);
    MD4_Final(digest, &context);
}
#pragma GCC diagnostic pop

// Each freed child frees its own children in turn. A record that is to be freed alone must have
// its links cleared first.
FlowRecord::~FlowRecord() {
    freeSubtree(left);
    freeSubtree(right);
}

// Greater means neither equal nor less, so all six operators follow the same digest order.
bool operator>(const FlowRecord& a, const FlowRecord& b) { return !(a == b) && !(a < b); }
bool operator<=(const FlowRecord& a, const FlowRecord& b) { return a == b || a < b; }
bool operator>=(const FlowRecord& a, const FlowRecord& b) { return a == b || a > b; }

const char* protocolName(uint8_t protocol, char (&number)[4]) {
    const protoent* entry = getprotobynumber(protocol);
    if (entry != nullptr && entry->p_name != nullptr) return entry->p_name;
    // The four-byte buffer holds up to "255" plus its terminator; for example, an unknown protocol
    // 253 prints as "253".
    snprintf(number, sizeof number, "%u", unsigned(protocol));
    return number;
}

uint32_t FlowRecord::digestWord(int i) const { return digestWordAt(digest, i); }

static void alertFlowFlood(const FlowRecord& flow, double rate) {
    // The bytes are printed in memory order, which is dotted wire order because addresses keep
    // their wire bytes.
    const uint8_t* dst = reinterpret_cast<const uint8_t*>(&flow.dstAddr);
    const uint8_t* src = reinterpret_cast<const uint8_t*>(&flow.srcAddr);
    char number[4];
    // Shifting out the two low ECN bits leaves the DSCP value; for example, tos 0xB8 prints as
    // DSCP 2E.
    writeAlert(kFlowFlood, dst[0], dst[1], dst[2], dst[3], rate,
               protocolName(flow.protocol, number), src[0], src[1], src[2], src[3], flow.tos >> 2);
}

bool FlowRecord::merge(const FlowRecord& incoming) {
    return countFlowPacket(*this, incoming, alertFlowFlood);
}

bool flowExpired(const FlowRecord& record) {
    // Here "more than" matters: with lastSeen at 100, the flow expires at packet time 121 but not
    // at 120. The subtraction wraps instead of overflowing.
    return secondsBetween(record.lastSeen, g_packetTime) > kFlowIdleSeconds;
}

void FlowRecord::printListing() const {
    const uint8_t* key = reinterpret_cast<const uint8_t*>(this);
    putchar('\n');
    // The key bytes are printed in memory order, so ports and addresses appear as their wire
    // bytes.
    for (size_t i = 0; i < kFlowKeySize; ++i) printf("%02x", key[i]);
    printf("  %08x%08x%08x%08x\n", digestWord(0), digestWord(1), digestWord(2), digestWord(3));
}
