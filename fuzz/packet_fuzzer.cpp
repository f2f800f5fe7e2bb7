// libFuzzer target: hostile frames through onPacket into both tables.
//
// An input is a little script, read front to back; bytes missing at the end
// read as 0. Multi-byte numbers are little-endian.
//   byte 0       low 7 bits: link type, an index into kLinkTypes (the
//                link-type table plus one type the monitor does not know);
//                high bit set: the frames go through a PacketBatch of
//                several instead of a batch of one each, walking ahead at
//                any table size and running the sweep schedule after every
//                packet as the replay does,
//                so that sweeps remove records between a batch's walk and
//                its inserts; the batch is applied before opcodes 0 and 8
//                and at the end
//   bytes 1-8    the starting packet time (any 64-bit value); both sweep
//                references start there too
//   then steps, each an opcode byte (taken modulo 16) and its operands:
//   0            the capture loop's sweep schedule
//   1 T8         the packet clock jumps to T (wrap-around included)
//   2-6, 9-14 D C L2 B..
//                one frame: time moves by D (signed byte), C captured bytes
//                B (at most 96, fewer if the input ends), wire length L
//   7 N2 V C B.. a burst: the frame C/B sent N times at the current time,
//                with a scrambled counter written over the last four bytes
//                of its source (V odd) or destination (V even, not 0)
//                address, IPv4's or, when the byte at the link offset says
//                version 6, IPv6's: what it takes to reach the flood rules.
//                All bursts of one input together send at most
//                kBurstBudget frames, to keep the fuzzer fast.
//   8 S          a sweep of one table (S % 4: 0 IPv4 flows, 1 IPv4 hosts,
//                2 IPv6 flows, 3 IPv6 hosts) that removes the records whose
//                key, hashed with S, is odd: any mix of removals, whatever
//                the times, so that every way of unlinking a record is
//                reached
//   15 D N2 V R..
//                an IPv6 frame built from the recipe R (buildIpv6, below):
//                the link header of the input's link type that says IPv6
//                (tags, address families, PPP protocol, SNAP type), the
//                IPv6 header, a chain of extension headers (fragments
//                among them, past the decoder's bound too), a transport
//                header, cut to any length; time moves by D, and it is sent
//                once, or N times (N > 1, within kBurstBudget) varied as a
//                burst's with V. So IPv6 frames behind every link type reach
//                the decoder and the tables without the fuzzer having to
//                find a link header byte by byte.
// Each frame lies in a buffer of exactly its captured size, so any read past
// caplen is a heap overflow that AddressSanitizer reports. After the script
// the four trees are checked (order, parent links, count) and cleared, so
// that inputs do not depend on each other and leaks show.
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/link_types.h"
#include "reports/alert.h"
#include "run/batch.h"
#include "tables/clock.h"
#include "tables/flow.h"
#include "tables/flow6.h"
#include "tables/host.h"
#include "tables/host6.h"
#include "tables/sweep_schedule.h"
#include "tables/tables.h"
#include "tree_check.h"

namespace {

// The link types the monitor knows, and one it does not (DLT_IEEE802_11);
// DLT_LINUX_SLL2 last, so that older inputs keep their link type.
constexpr int kLinkTypes[] = {DLT_NULL,      DLT_EN10MB, DLT_IEEE802,   DLT_SLIP,
                              DLT_PPP,       DLT_FDDI,   DLT_RAW,       DLT_LOOP,
                              DLT_LINUX_SLL, 105,        DLT_LINUX_SLL2};

// Aborts (a finding) when treeDefect finds the table's tree broken.
template <typename Node>
void checkTree(const char* table, const SearchTree<Node>& tree) {
    const std::string defect = treeDefect(tree);
    if (defect.empty()) return;
    fprintf(stderr, "%s table: %s\n", table, defect.c_str());
    abort();
}

// Enough for every flood rule (a host needs more than 6 x 5000 packets).
constexpr uint32_t kBurstBudget = 32768;

// Timestamps may sit anywhere in 64 bits: steps wrap instead of overflowing.
int64_t plus(int64_t time, int64_t step) { return int64_t(uint64_t(time) + uint64_t(step)); }

// The sweep of opcode 8: removes the records whose key, mixed with the
// selector, gives an odd number.
uint8_t g_sweepSelector = 0;

uint32_t mixed(uint32_t key) {
    key ^= g_sweepSelector * 0x9E3779B9u;
    key ^= key >> 16;
    key *= 0x85EBCA6Bu;
    key ^= key >> 13;
    return key;
}

uint32_t word(const uint8_t* bytes) {
    uint32_t value;
    memcpy(&value, bytes, 4);
    return value;
}

bool selectedFlow(const FlowRecord& record) { return mixed(record.digestWord(0)) % 2 == 1; }
bool selectedHost(const HostRecord& record) { return mixed(record.addr) % 2 == 1; }
bool selectedFlow6(const Flow6Record& record) { return mixed(word(record.digest)) % 2 == 1; }
bool selectedHost6(const Host6Record& record) { return mixed(word(&record.addr[12])) % 2 == 1; }

// A captured frame in a heap buffer of exactly `caplen` bytes.
struct Frame {
    std::unique_ptr<u_char[]> bytes;
    uint32_t caplen;
};

// Reads the input front to back; past its end every byte reads as 0.
struct Script {
    const uint8_t* data;
    size_t size;

    bool done() const { return size == 0; }
    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    uint64_t number(int bytes) {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value |= uint64_t(byte()) << (8 * i);
        return value;
    }
    Frame frame(uint32_t caplen) {
        if (caplen > 96) caplen = 96;
        if (caplen > size) caplen = uint32_t(size);
        Frame frame{std::unique_ptr<u_char[]>(new u_char[caplen]), caplen};
        if (caplen > 0) memcpy(frame.bytes.get(), data, caplen);
        data += caplen;
        size -= caplen;
        return frame;
    }
};

void sendFrame(LinkLayer link, PacketBatch* batch, int64_t time, const u_char* bytes,
               uint32_t caplen, uint32_t len) {
    pcap_pkthdr header{};
    header.ts.tv_sec = time;
    header.caplen = caplen;
    header.len = len;
    if (batch != nullptr) {
        onPacket(reinterpret_cast<u_char*>(batch), &header, bytes);
        return;
    }
    PacketBatch one(link, 1);
    onPacket(reinterpret_cast<u_char*>(&one), &header, bytes);
}

void runSchedule(void* schedule) { static_cast<SweepSchedule*>(schedule)->run(); }

void put16(std::vector<u_char>& b, uint16_t value) {
    b.push_back(u_char(value >> 8));
    b.push_back(u_char(value));
}

// The link header of `linkType` in front of an IPv6 packet, from the recipe:
// byte T: on Ethernet and cooked captures T % 3 tags (802.1ad, then
// 802.1Q) before the type; on null and loop links AF_INET6 as one of the
// systems writes it (T % 4: 10, 24, 28, 30), on a null link in either byte
// order (T & 4). Types that carry no link header get none; the unknown
// type gets T % 8 bytes of nothing in particular.
std::vector<u_char> linkHeader6(int linkType, Script& recipe) {
    const uint8_t t = recipe.byte();
    std::vector<u_char> b;
    auto typed = [&](size_t typeAt, size_t headerBytes) {
        b.assign(headerBytes, 0x02);
        const uint16_t tags[] = {0x88A8, 0x8100};
        const unsigned count = t % 3;
        std::vector<uint16_t> types;
        for (unsigned i = 0; i < count; ++i) types.push_back(tags[i + 2 - count]);
        types.push_back(0x86DD);
        b[typeAt] = u_char(types[0] >> 8);
        b[typeAt + 1] = u_char(types[0]);
        for (size_t i = 1; i < types.size(); ++i) {
            put16(b, uint16_t(0x2000 + i));  // the tag's control word
            put16(b, types[i]);
        }
    };
    const uint32_t families[] = {10, 24, 28, 30};
    const uint32_t family = families[t % 4];
    switch (linkType) {
        case DLT_EN10MB: typed(12, 14); break;
        case DLT_LINUX_SLL: typed(14, 16); break;
        case DLT_LINUX_SLL2: typed(0, 20); break;
        case DLT_NULL:
            for (int i = 0; i < 4; ++i)
                b.push_back(u_char(family >> ((t & 4) != 0 ? 24 - 8 * i : 8 * i)));
            break;
        case DLT_LOOP:
            for (int i = 0; i < 4; ++i) b.push_back(u_char(family >> (24 - 8 * i)));
            break;
        case DLT_PPP: b = {0xFF, 0x03, 0x00, 0x57}; break;
        case DLT_FDDI:
        case DLT_IEEE802:
            b.assign(size_t(linkOffsetOf(linkType)), 0);
            b[b.size() - 2] = 0x86;
            b[b.size() - 1] = 0xDD;
            break;
        case DLT_SLIP: b.assign(16, 0); break;
        case DLT_RAW: break;
        default: b.assign(t % 8, 0xEE); break;
    }
    return b;
}

// An IPv6 frame behind the link header, from the recipe, front to back:
//   link byte (linkHeader6); traffic class; S2 and D2, the last two bytes
//   of the source and destination in 2001:db8::/32; H, the number of
//   extension headers (H % 11: up to two past the decoder's bound of 8);
//   per header a kind byte K and a size byte Z: K % 8 picks hop-by-hop,
//   routing, fragment, destination options, authentication, ESP, No Next
//   Header or any protocol (the next recipe byte); options headers take
//   (Z % 4 + 1) x 8 bytes, AH (Z % 6 + 3) x 4, a fragment header writes
//   its offset and flags from two more bytes; then the upper layer byte U
//   (U % 4: TCP, UDP, ICMPv6, any protocol from the next byte) and its
//   ports (or type and code) and TCP flags; the payload length (P2:
//   0xFFFF for the true one, anything else as it is); the captured length
//   (C2: 0xFFFF for the whole frame, else C2 % (size + 1)).
// Answers the frame, cut, and its wire length (the whole frame's).
Frame buildIpv6(int linkType, Script& recipe, uint32_t& wireLength) {
    std::vector<u_char> b = linkHeader6(linkType, recipe);
    const size_t ip = b.size();
    const uint8_t trafficClass = recipe.byte();
    b.insert(b.end(), 40, 0);
    b[ip] = u_char(0x60 | trafficClass >> 4);
    b[ip + 1] = u_char(trafficClass << 4 | 0x0A);  // and some flow label
    b[ip + 7] = 64;
    for (const size_t at : {ip + 8, ip + 24}) {
        b[at] = 0x20, b[at + 1] = 0x01, b[at + 2] = 0x0D, b[at + 3] = 0xB8;
        b[at + 14] = recipe.byte();
        b[at + 15] = recipe.byte();
    }
    size_t nextAt = ip + 6;  // where the next header's number goes
    const unsigned headers = recipe.byte() % 11;
    for (unsigned h = 0; h < headers; ++h) {
        const uint8_t kind = recipe.byte();
        const uint8_t size = recipe.byte();
        const uint8_t kinds[] = {0, 43, 44, 60, 51, 50, 59};
        const uint8_t type = kind % 8 < 7 ? kinds[kind % 8] : recipe.byte();
        b[nextAt] = type;
        const size_t at = b.size();
        nextAt = at;
        if (type == 44) {
            b.insert(b.end(), 8, 0);
            b[at + 2] = recipe.byte();
            b[at + 3] = recipe.byte();
            b[at + 7] = 0x5A;  // identification
        } else if (type == 51) {
            const size_t words = size % 6 + 3;
            b.insert(b.end(), words * 4, 0x3C);
            b[at + 1] = u_char(words - 2);
        } else {
            const size_t units = size % 4 + 1;
            b.insert(b.end(), units * 8, 0x01);
            b[at + 1] = u_char(units - 1);
        }
    }
    const uint8_t upper = recipe.byte();
    const uint8_t protocols[] = {6, 17, 58};
    const uint8_t protocol = upper % 4 < 3 ? protocols[upper % 4] : recipe.byte();
    b[nextAt] = protocol;
    const size_t transport = b.size();
    b.insert(b.end(), protocol == 6 ? 20 : 8, 0xA5);
    for (int i = 0; i < 4; ++i) b[transport + size_t(i)] = recipe.byte();
    if (protocol == 6) b[transport + 13] = recipe.byte();
    const uint16_t payloadLength = uint16_t(recipe.number(2));
    const uint16_t trueLength = uint16_t(b.size() - ip - 40);
    b[ip + 4] = u_char((payloadLength == 0xFFFF ? trueLength : payloadLength) >> 8);
    b[ip + 5] = u_char(payloadLength == 0xFFFF ? trueLength : payloadLength);
    const uint16_t cut = uint16_t(recipe.number(2));
    wireLength = uint32_t(b.size());
    const uint32_t caplen = cut == 0xFFFF ? wireLength : cut % (wireLength + 1);
    Frame frame{std::unique_ptr<u_char[]>(new u_char[caplen]), caplen};
    if (caplen > 0) memcpy(frame.bytes.get(), b.data(), caplen);
    return frame;
}

// Where a burst's counter goes: the last four bytes of the source (`varied`
// odd) or destination address of the header at the link offset, IPv4's or
// IPv6's by its version nibble; none when `varied` is 0 or the frame is too
// short.
bool burstField(const Frame& frame, int32_t offset, uint8_t varied, uint32_t& at) {
    if (varied == 0 || offset < 0 || uint32_t(offset) >= frame.caplen) return false;
    const bool ipv6 = frame.bytes[uint32_t(offset)] >> 4 == 6;
    at = uint32_t(offset) + (ipv6 ? (varied % 2 == 1 ? 20 : 36) : (varied % 2 == 1 ? 12 : 16));
    return at + 4 <= frame.caplen;
}

// `frame` sent `count` times at `time`, a scrambled counter written into
// the field burstField picks. Scrambled, so that the host trees stay
// bushy: ascending addresses (a chain) are measured elsewhere, not fuzzed.
void sendBurst(LinkLayer link, PacketBatch* batch, int64_t time, Frame& frame, uint32_t wire,
               uint32_t count, uint8_t varied) {
    uint32_t at = 0;
    const bool vary = burstField(frame, link.offset, varied, at);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t address = i * 2654435761u;
        if (vary) memcpy(frame.bytes.get() + at, &address, 4);
        sendFrame(link, batch, time, frame.bytes.get(), frame.caplen, wire);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Sweep reports and alerts are formatted all the same, into nothing; the
    // machine's system log gets none of this.
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    createTables();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Script script{data, size};
    const uint8_t head = script.byte();
    const int linkType = kLinkTypes[(head & 0x7F) % (sizeof kLinkTypes / sizeof kLinkTypes[0])];
    const int32_t offset = linkOffsetOf(linkType);
    const LinkLayer link{offset, linkType};
    int64_t time = int64_t(script.number(8));
    SweepSchedule schedule{time, time};
    PacketBatch batched(link, PacketBatch::kDefaultCapacity, 0);
    batched.setAfterPacket(runSchedule, &schedule);
    PacketBatch* batch = (head & 0x80) != 0 ? &batched : nullptr;
    uint32_t budget = kBurstBudget;
    // Up to `wanted` frames of what is left of the input's burst budget.
    auto fromBudget = [&budget](uint32_t wanted) {
        wanted = std::min(wanted, budget);
        budget -= wanted;
        return wanted;
    };
    g_packetTime = 0;

    while (!script.done()) {
        switch (script.byte() % 16) {
            case 0:
                if (batch != nullptr) batch->apply();
                schedule.run();
                break;
            case 1: time = int64_t(script.number(8)); break;
            case 7: {
                const uint32_t count = fromBudget(uint32_t(script.number(2)));
                const uint8_t varied = script.byte();
                const uint32_t caplen = script.byte();
                Frame frame = script.frame(caplen);
                sendBurst(link, batch, time, frame, frame.caplen, count, varied);
                break;
            }
            case 15: {
                time = plus(time, int8_t(script.byte()));
                const uint32_t wanted = uint32_t(script.number(2));
                const uint8_t varied = script.byte();
                uint32_t wire = 0;
                Frame frame = buildIpv6(linkType, script, wire);
                // One frame costs no budget; a burst takes from it.
                const uint32_t count = wanted > 1 ? fromBudget(wanted) : 1;
                sendBurst(link, batch, time, frame, wire, count, varied);
                break;
            }
            case 8: {
                if (batch != nullptr) batch->apply();
                g_sweepSelector = script.byte();
                switch (g_sweepSelector % 4) {
                    case 0: g_flowTable->sweep(selectedFlow); break;
                    case 1: g_hostTable->sweep(selectedHost); break;
                    case 2: g_flow6Table->sweep(selectedFlow6); break;
                    default: g_host6Table->sweep(selectedHost6); break;
                }
                break;
            }
            default: {
                time = plus(time, int8_t(script.byte()));
                const uint32_t caplen = script.byte();
                const uint32_t len = uint32_t(script.number(2));
                Frame frame = script.frame(caplen);
                sendFrame(link, batch, time, frame.bytes.get(), frame.caplen, len);
                break;
            }
        }
    }
    if (batch != nullptr) batch->apply();
    schedule.run();

    checkTree("flow", *g_flowTable);
    checkTree("host", *g_hostTable);
    checkTree("IPv6 flow", *g_flow6Table);
    checkTree("IPv6 host", *g_host6Table);
    g_flowTable->clear();
    g_hostTable->clear();
    g_flow6Table->clear();
    g_host6Table->clear();
    return 0;
}
