// Table capacities: what a full table stores, refuses and still counts, the
// lines that report refusals after the sweeps, the defaults from memory,
// and the replay of a flood that fills a small table.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "captures.h"
#include "frames.h"
#include "random.h"
#include "replay_run.h"
#include "support.h"
#include "tables/pool.h"
#include "tables/sweep_schedule.h"
#include "tables/tables.h"
#include "tree_check.h"

namespace {

using frames::Bytes;
using frames::InstalledTables;

constexpr int64_t kT = 1000000000;  // 2001-09-09T01:46:40Z

// A TCP SYN from 192.0.2.7:`srcPort` to 198.51.100.`host`, port 80.
Bytes syn(uint16_t srcPort, uint8_t host) {
    frames::Ip ip;
    ip.dst = {198, 51, 100, host};
    return frames::frame(14, ip, frames::tcp(srcPort, 80, 0x02));
}

struct Packet {
    uint16_t srcPort;
    uint8_t host;
    int64_t time;
};

struct CapacityCase {
    std::string name;
    uint32_t flowCapacity;
    uint32_t hostCapacity;
    std::vector<Packet> packets;
    uint32_t flowsStored;
    uint32_t hostsStored;
    EarlySweeps flowSweeps;  // sweeps, removed, least idle
    EarlySweeps hostSweeps;
    // Of the destination 198.51.100.`host`: times of its latest new flow
    // and latest known-flow packet.
    uint8_t host;
    int64_t lastFlowTime;
    int64_t lastPacketTime;
};

void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
std::vector<CapacityCase> capacityCases() {
    return {
        {"below_capacity_all_stored", 3, 3,
         {{1, 1, kT}, {2, 1, kT + 1}, {1, 1, kT + 2}}, 2, 1, {}, {}, 1, kT + 1, kT + 2},
        // Capacity 2: the share is one record, but both are of rank 3 (idle
        // 1 s, seen once), and a rank goes whole. Flow 1 comes back new.
        {"full_flow_table_removes_the_most_idle_rank_whole", 2, 9,
         {{1, 1, kT}, {2, 1, kT}, {3, 1, kT + 1}, {1, 1, kT + 2}}, 2, 1, {1, 2, 1}, {}, 1,
         kT + 2, 0},
        // A flow that starts while the table is full is stored, and counts
        // as one new flow of its destination, its later packets as packets.
        {"flow_started_while_full_is_one_new_flow", 1, 9,
         {{1, 1, kT}, {2, 1, kT + 1}, {2, 1, kT + 2}, {2, 1, kT + 3}}, 1, 1, {1, 1, 1}, {}, 1,
         kT + 1, kT + 3},
        // All idle 0 s: flow 2, seen once, goes; flow 1 (two packets) stays.
        {"seen_once_goes_before_seen_more", 2, 9,
         {{1, 1, kT}, {1, 1, kT}, {2, 1, kT}, {3, 1, kT}, {1, 1, kT + 1}}, 2, 1, {1, 1, 0}, {},
         1, kT, kT + 1},
        // Idle 3, 2 (seen twice) and 1 s: the flow idle 3 s alone goes.
        {"most_idle_goes_first", 3, 9,
         {{1, 1, kT}, {2, 1, kT + 1}, {2, 1, kT + 1}, {3, 1, kT + 2}, {4, 1, kT + 3},
          {2, 1, kT + 3}}, 3, 1, {1, 1, 3}, {}, 1, kT + 3, kT + 3},
        // A destination that comes to the full host table is stored and
        // counted; the one idle longest made room.
        {"full_host_table_makes_room", 9, 1,
         {{1, 1, kT}, {2, 2, kT + 1}, {3, 2, kT + 2}}, 3, 1, {}, {1, 1, 1}, 2, kT + 2, 0},
        {"capacity_1_both", 1, 1,
         {{1, 1, kT}, {2, 2, kT + 1}, {1, 1, kT + 2}}, 1, 1, {2, 2, 1}, {2, 2, 1}, 1, kT + 2, 0},
    };
}
// clang-format on

// The record of `addr` in `table`, or null.
const HostRecord* findHost(const HostTable& table, uint32_t addr) {
    const HostRecord* node = table.root();
    while (node != nullptr && node->addr != addr)
        node = addressOrder(node->addr) < addressOrder(addr) ? node->right : node->left;
    return node;
}

class TableCapacity : public testing::TestWithParam<CapacityCase> {};

TEST_P(TableCapacity, MakesRoomAndCounts) {
    const CapacityCase& c = GetParam();
    InstalledTables tables;
    tables.flows.setCapacity(c.flowCapacity);
    tables.hosts.setCapacity(c.hostCapacity);
    for (const Packet& p : c.packets) frames::deliver(syn(p.srcPort, p.host), p.time);
    EXPECT_EQ(tables.flows.size(), c.flowsStored);
    EXPECT_EQ(tables.hosts.size(), c.hostsStored);
    const EarlySweeps flows = tables.flows.takeEarlySweeps();
    const EarlySweeps hosts = tables.hosts.takeEarlySweeps();
    EXPECT_EQ(flows.sweeps, c.flowSweeps.sweeps);
    EXPECT_EQ(flows.removed, c.flowSweeps.removed);
    EXPECT_EQ(flows.leastIdle, c.flowSweeps.leastIdle);
    EXPECT_EQ(hosts.sweeps, c.hostSweeps.sweeps);
    EXPECT_EQ(hosts.removed, c.hostSweeps.removed);
    EXPECT_EQ(hosts.leastIdle, c.hostSweeps.leastIdle);
    const HostRecord* host = findHost(tables.hosts, frames::wireAddr({198, 51, 100, c.host}));
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->lastFlowTime, c.lastFlowTime);
    EXPECT_EQ(host->lastPacketTime, c.lastPacketTime);
    EXPECT_EQ(treeDefect(tables.flows), "");
    EXPECT_EQ(treeDefect(tables.hosts), "");
}

INSTANTIATE_TEST_SUITE_P(Tables, TableCapacity, testing::ValuesIn(capacityCases()), CaseName());

// The lines after the sweeps: one per table whose early sweeps made room
// since its last line, after that table's sweep report; nothing otherwise.
TEST(TableCapacity, ReportsAfterEachSweepWhatWasRemovedEarly) {
    InstalledTables tables;
    tables.flows.setCapacity(2);
    tables.hosts.setCapacity(1);
    SweepSchedule schedule{kT, kT};
    auto sweepAt = [&](int64_t time) {
        return captureStdout([&] {
            g_packetTime = time;
            schedule.run();
        });
    };
    const std::string cleanup = "cleanup took * seconds (*)\n";
    // Five flows to five destinations, all seen once in one second: the
    // third and the fifth flow each find the table full and empty it.
    for (uint16_t port = 1; port <= 5; ++port) frames::deliver(syn(port, uint8_t(port)), kT);
    EXPECT_TRUE(matches("Flow " + cleanup +
                            "Flow table full: 2 early sweeps since the last report removed 4 "
                            "flows idle 0 s or more (capacity 2)\n",
                        sweepAt(kT + 10)));
    // Nothing removed early since: the flow sweep alone; the host table's
    // first line.
    EXPECT_TRUE(matches("Flow " + cleanup + "Host " + cleanup +
                            "Host table full: 4 early sweeps since the last report removed 4 "
                            "destinations idle 0 s or more (capacity 1)\n",
                        sweepAt(kT + 20)));
    frames::deliver(syn(1, 1), kT + 21);  // stored beside flow 5; destination 5 removed
    frames::deliver(syn(9, 1), kT + 21);  // flow 5, idle 21 s, removed
    EXPECT_TRUE(matches("Flow " + cleanup +
                            "Flow table full: 1 early sweep since the last report removed 1 flow "
                            "idle 21 s or more (capacity 2)\n",
                        sweepAt(kT + 30)));
    EXPECT_TRUE(matches("Flow " + cleanup + "Host " + cleanup +
                            "Host table full: 1 early sweep since the last report removed 1 "
                            "destination idle 21 s or more (capacity 1)\n",
                        sweepAt(kT + 40)));
    EXPECT_TRUE(matches("Flow " + cleanup, sweepAt(kT + 50)));
}

// Each table gets as many records as fit, both full, in the bytes the
// memory budget gives the tables (memory_budget_test.cpp).
TEST(TableCapacity, DefaultsFillTheTablesBytes) {
    const uint64_t pair = kFlowRecordBytes + kHostRecordBytes;
    const struct {
        const char* name;
        uint64_t bytes;
        uint32_t capacity;
    } cases[] = {
        {"no_memory", 0, 1},
        {"less_than_one_pair", pair - 1, 1},
        {"4_gib", uint64_t(4) << 30, uint32_t((uint64_t(4) << 30) / pair)},
        {"one_byte_short_of_the_next_pair", 3 * pair - 1, 2},
        {"largest_count", pair * UINT32_MAX, UINT32_MAX},
        {"beyond_the_count", uint64_t(1) << 50, UINT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t capacity = defaultTableCapacity(c.bytes);
        EXPECT_EQ(capacity, c.capacity);
        if (c.bytes >= pair) {
            EXPECT_LE(capacity * pair, c.bytes);
        }
    }
}

// ------------------------------------------------------------ the replay

std::string startup(const std::string& file) {
    return "Opening file " + file + "... done\nCompiling filter `tcp`... done\n" +
           "Setting filter... done\nDetecting IP layer offset in bytes... 14 done\n";
}

// A random-source flood in miniature: from kT, 150 SYNs a second from new
// source ports to 198.51.100.1 for 13 seconds (1950 flows), then one more
// new flow at kT + 13. The flows rule's windows close at seconds 6 and 12;
// the first flow sweep comes with the first packet of second 10. With -t
// every line carries its packet time.
std::vector<captures::Record> flood() {
    std::vector<captures::Record> records;
    uint16_t port = 1000;
    for (int64_t second = 0; second < 13; ++second)
        for (int i = 0; i < 150; ++i) records.push_back({kT + second, syn(port++, 1)});
    records.push_back({kT + 13, syn(port++, 1)});
    return records;
}

// The flood replayed with a flow table of 1000: the table is full at the
// 1001st flow (second 6), and from then on, in each second, the 101st new
// flow finds it full; the early sweep removes the most idle records, the
// 150 flows of six seconds before (all seen once, idle 6 s, a share of
// 1000 / 8 = 125 or more). The flows rule sees every new flow, as without
// a capacity: the same alerts, the same bytes but for the sweep's count
// and the line after it, stamped like it.
TEST(TableCapacity, ReplayOfAFloodThatFillsTheFlowTable) {
    TempDir dir;
    const std::string path = dir.file("flood.pcap");
    writeFile(path, captures::pcapFile(flood()));
    const ReplayOutcome unlimited = runReplay(dir, {"-t", path, "tcp"});
    ReplayOutcome small;
    {
        ScopedEnv flows("SURGEWATCH_MAX_FLOWS", "1000");
        small = runReplay(dir, {"-t", path, "tcp"});
    }
    EXPECT_EQ(small.status, 0);
    const std::string first = "2001-09-09T01:46:46Z FLOOD: 198.51.100.1 - 149.83 flows/s\n";
    const std::string second = "2001-09-09T01:46:52Z FLOOD: 198.51.100.1 - 150.00 flows/s\n";
    EXPECT_EQ(unlimited.out,
              startup(path) + first +
                  "2001-09-09T01:46:50Z Flow cleanup took D seconds (1501 -> 1501)\n" + second +
                  "Replayed 1951 packets\n");
    EXPECT_EQ(small.out, startup(path) + first +
                             "2001-09-09T01:46:50Z Flow cleanup took D seconds (901 -> 901)\n"
                             "2001-09-09T01:46:50Z Flow table full: 4 early sweeps since the "
                             "last report removed 600 flows idle 6 s or more (capacity 1000)\n" +
                             second + "Replayed 1951 packets\n");
}

// The same flood in IPv6 (2001:db8::7 to 2001:db8::1), replayed with `ip6`
// and the same flow budget: 1000 IPv4 flow records' bytes hold 750 IPv6
// ones (128 bytes against 96), so the IPv6 table is full at the 751st flow,
// the first of second 5. From then on the first new flow of each second
// finds it full; the early sweep removes the flows of five seconds before
// (150, rank 2 x 5 + 1, the share of 750 / 8 and more), so at the flow
// sweep of second 10 it holds 601 after six early sweeps that removed 900
// flows idle 5 s. The IPv4 table, empty, sweeps first and has no full line;
// the flows rule sees every new flow, the same alerts as without a budget.
TEST(TableCapacity, ReplayOfAnIpv6FloodThatFillsItsShareOfTheFlowBudget) {
    TempDir dir;
    std::vector<captures::Record> records = flood();
    for (captures::Record& r : records) {
        frames::Ip6 ip;
        ip.dst[15] = 1;
        const uint16_t srcPort = uint16_t(r.bytes[34] << 8 | r.bytes[35]);
        r.bytes = frames::frame6(frames::linkHeader(DLT_EN10MB, 0x86DD), ip, {}, IPPROTO_TCP,
                                 frames::tcp(srcPort, 80, 0x02));
    }
    const std::string path = dir.file("flood6.pcap");
    writeFile(path, captures::pcapFile(records));
    const std::string start = "Opening file " + path +
                              "... done\nCompiling filter `ip6`... done\nSetting filter... "
                              "done\nDetecting IP layer offset in bytes... 14 done\n";
    const std::string first = "2001-09-09T01:46:46Z FLOOD: 2001:db8::1 - 149.83 flows/s\n";
    const std::string sweep = "2001-09-09T01:46:50Z Flow cleanup took D seconds (0 -> 0)\n";
    const std::string second = "2001-09-09T01:46:52Z FLOOD: 2001:db8::1 - 150.00 flows/s\n";
    const ReplayOutcome unlimited = runReplay(dir, {"-t", path, "ip6"});
    EXPECT_EQ(unlimited.out,
              start + first + sweep +
                  "2001-09-09T01:46:50Z IPv6 flow cleanup took D seconds (1501 -> 1501)\n" +
                  second + "Replayed 1951 packets\n");
    ScopedEnv flows("SURGEWATCH_MAX_FLOWS", "1000");
    const ReplayOutcome small = runReplay(dir, {"-t", path, "ip6"});
    EXPECT_EQ(small.status, 0);
    EXPECT_EQ(small.out, start + first + sweep +
                             "2001-09-09T01:46:50Z IPv6 flow cleanup took D seconds (601 -> 601)\n"
                             "2001-09-09T01:46:50Z IPv6 flow table full: 6 early sweeps since "
                             "the last report removed 900 flows idle 5 s or more (capacity 750)\n" +
                             second + "Replayed 1951 packets\n");
}

// With a host table of one, each new destination makes room for itself and
// is counted: in the tables and in the replay's per-second counts.
TEST(TableCapacity, DestinationsOfAFullHostTableAreCounted) {
    TempDir dir;
    const std::string path = dir.file("two.pcap");
    writeFile(path, captures::pcapFile(
                        {{kT, syn(1, 1)}, {kT, syn(2, 2)}, {kT, syn(3, 1)}, {kT + 1, syn(4, 1)}}));
    ScopedEnv hosts("SURGEWATCH_MAX_HOSTS", "1");
    const ReplayOutcome r = runReplay(dir, {"-c", path, "tcp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, startup(path) +
                         "COUNT 2001-09-09T01:46:40Z 198.51.100.1 0 packets 2 flows\n"
                         "COUNT 2001-09-09T01:46:40Z 198.51.100.2 0 packets 1 flows\n"
                         "COUNT 2001-09-09T01:46:41Z 198.51.100.1 0 packets 1 flows\n"
                         "Replayed 4 packets\n");
}

// ------------------------------------------------ incidents with a full table

// A stream of UDP datagrams of one flow, or, with `randomSources`, each
// from a source address and port of its own (a seeded random-source flood).
struct Stream {
    frames::Addr src;
    uint16_t srcPort;
    frames::Addr dst;
    uint16_t dstPort;
    int rate;          // datagrams a second
    int64_t from, to;  // seconds after kT: [from, to)
    bool randomSources = false;
    bool randomDestinations = false;  // each to its own address in 10.0.0.0/8
};

Bytes datagram(const frames::Addr& src, uint16_t srcPort, const frames::Addr& dst,
               uint16_t dstPort) {
    frames::Ip ip;
    ip.protocol = 17;
    ip.src = src;
    ip.dst = dst;
    return frames::frame(14, ip, frames::udp(srcPort, dstPort));
}

// The capture of `streams`: in each second their datagrams interleaved
// evenly, the k-th of a stream of rate r at (k + 1/2) / r of the second.
std::vector<captures::Record> incident(const std::vector<Stream>& streams, int64_t seconds) {
    Random random(26);
    std::vector<captures::Record> records;
    for (int64_t second = 0; second < seconds; ++second) {
        std::vector<std::pair<uint32_t, size_t>> due;  // microsecond, stream
        for (size_t s = 0; s < streams.size(); ++s) {
            const Stream& stream = streams[s];
            if (second < stream.from || second >= stream.to) continue;
            for (int k = 0; k < stream.rate; ++k)
                due.emplace_back(uint32_t((2 * k + 1) * 500000LL / stream.rate), s);
        }
        std::stable_sort(due.begin(), due.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [micros, s] : due) {
            const Stream& stream = streams[s];
            frames::Addr src = stream.src, dst = stream.dst;
            uint16_t srcPort = stream.srcPort;
            if (stream.randomSources || stream.randomDestinations) {
                const uint64_t bits = random.next();
                frames::Addr& drawn = stream.randomSources ? src : dst;
                drawn = {10, uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
                if (stream.randomSources) srcPort = uint16_t(bits >> 32);
            }
            records.push_back(
                {kT + second, datagram(src, srcPort, dst, stream.dstPort), 0, micros});
        }
    }
    return records;
}

// Writes the capture of `streams` to `path` from a child process: a
// program started later inherits the peak resident memory of the process
// it was forked from, which must not be that of the capture's bytes.
void writeIncident(const std::string& path, const std::vector<Stream>& streams, int64_t seconds) {
    const pid_t writer = fork();
    if (writer == 0) {
        writeFile(path, captures::pcapFile(incident(streams, seconds)));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// `out` without its table-full lines, and with the counts of the sweep
// lines masked: what a run with a capacity must share with one without.
std::string withoutTableLines(const std::string& out) {
    std::string kept;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        std::string line = out.substr(at, end - at);
        at = end;
        if (line.find(" table full: ") != std::string::npos) continue;
        const size_t counts = line.find(" seconds (");
        if (counts != std::string::npos) line = line.substr(0, counts) + " seconds (N)\n";
        kept += line;
    }
    return kept;
}

std::vector<std::string> linesWith(const std::string& out, const std::string& text) {
    std::vector<std::string> found;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        if (line.find(text) != std::string::npos) found.push_back(line);
        at = end + 1;
    }
    return found;
}

// A random-source flood of 3,000 new flows/s to 198.51.100.5 for 60 s, and
// from second 20 three ordinary flows of 300, 1,500 and 3,000 datagrams/s,
// each to a destination of its own, with a flow table of 20,000: full
// after 7 s. Every flow that starts while it is full is stored, so the
// ordinary flows count as one new flow each and their packets as packets:
// no alert for the first two destinations (fewer than 100 new flows/s and
// 5,000 packets/s), the flow alert of the third at its rate, and the
// flood's alerts, as without a capacity. Memory stays at the capacity.
TEST(FullTable, RandomSourceFloodLeavesOrdinaryFlowsTheirCounts) {
    TempDir dir;
    const std::string path = dir.file("incident.pcap");
    writeIncident(path,
                  {{{0, 0, 0, 0}, 0, {198, 51, 100, 5}, 53, 3000, 0, 60, true},
                   {{192, 0, 2, 7}, 40000, {203, 0, 113, 9}, 873, 300, 20, 60},
                   {{192, 0, 2, 8}, 40001, {203, 0, 113, 10}, 873, 1500, 20, 60},
                   {{192, 0, 2, 9}, 40002, {203, 0, 113, 11}, 873, 3000, 20, 60}},
                  60);
    const ReplayOutcome unlimited = runReplay(dir, {"-t", path, "udp"});
    ReplayOutcome full;
    {
        ScopedEnv flows("SURGEWATCH_MAX_FLOWS", "20000");
        full = runReplay(dir, {"-t", path, "udp"});
    }
    ASSERT_EQ(full.status, 0);
    EXPECT_EQ(withoutTableLines(full.out), withoutTableLines(unlimited.out));
    EXPECT_TRUE(linesWith(full.out, "203.0.113.9 ").empty());
    EXPECT_TRUE(linesWith(full.out, "203.0.113.10 ").empty());
    // The third flow's windows: its first closes with the first datagram of
    // second 26 (18,001 in 6 s), the next ones every 6 s.
    const std::vector<std::string> fast = linesWith(full.out, "203.0.113.11 ");
    ASSERT_EQ(fast.size(), 6u);
    EXPECT_EQ(fast[0],
              "2001-09-09T01:47:06Z FLOOD: 203.0.113.11 - 3000.17 udp packets/s from "
              "192.0.2.9 [DSCP 00]");
    EXPECT_EQ(fast[1],
              "2001-09-09T01:47:12Z FLOOD: 203.0.113.11 - 3000.00 udp packets/s from "
              "192.0.2.9 [DSCP 00]");
    const std::vector<std::string> flood = linesWith(full.out, "198.51.100.5 ");
    EXPECT_EQ(flood.size(), 9u);
    EXPECT_EQ(flood, linesWith(unlimited.out, "198.51.100.5 "));
    // After each flow sweep from the first one on, the oldest flows of the
    // flood, idle some 6 s, went early to make room, some 3,000 a second.
    const std::vector<std::string> tableLines = linesWith(full.out, "table full");
    ASSERT_EQ(tableLines.size(), 5u);  // after the flow sweeps of seconds 10 to 50
    EXPECT_EQ(tableLines[0],
              "2001-09-09T01:46:50Z Flow table full: 4 early sweeps since the last report "
              "removed 12000 flows idle 6 s or more (capacity 20000)");
    for (const std::string& line : tableLines)
        EXPECT_TRUE(
            matches("* Flow table full: * early sweeps since the last report removed * "
                    "flows idle * s or more (capacity 20000)",
                    line))
            << line;
#ifndef SURGEWATCH_ASAN
    // The unbounded table holds some 90,000 flows (8 MiB) at its peak.
    EXPECT_LT(full.maxResidentKiB + 4096, unlimited.maxResidentKiB)
        << full.maxResidentKiB << " KiB with the capacity, " << unlimited.maxResidentKiB
        << " KiB without";
#endif
}

// The same for destinations: a random-destination flood (a sweep of
// 10.0.0.0/8, 1,000 a second) fills a host table of 2,000 in 2 s; a flood
// of new flows towards 198.51.100.77 that starts at second 10 is alerted
// at its rate, as without a capacity, and so is the flood of the sweep's
// source.
TEST(FullTable, DestinationFloodAfterTheHostTableFilled) {
    TempDir dir;
    const std::string path = dir.file("sweep.pcap");
    writeIncident(path,
                  {{{192, 0, 2, 50}, 7, {0, 0, 0, 0}, 80, 1000, 0, 40, false, true},
                   {{0, 0, 0, 0}, 0, {198, 51, 100, 77}, 80, 500, 10, 40, true}},
                  40);
    const ReplayOutcome unlimited = runReplay(dir, {"-t", path, "udp"});
    ReplayOutcome full;
    {
        ScopedEnv hosts("SURGEWATCH_MAX_HOSTS", "2000");
        full = runReplay(dir, {"-t", path, "udp"});
    }
    ASSERT_EQ(full.status, 0);
    EXPECT_EQ(withoutTableLines(full.out), withoutTableLines(unlimited.out));
    const std::vector<std::string> flood = linesWith(full.out, "198.51.100.77 ");
    ASSERT_FALSE(flood.empty());
    EXPECT_EQ(flood[0], "2001-09-09T01:46:56Z FLOOD: 198.51.100.77 - 499.83 flows/s");
    const std::vector<std::string> hostLines = linesWith(full.out, "Host table full");
    ASSERT_FALSE(hostLines.empty());
    EXPECT_EQ(hostLines[0],
              "2001-09-09T01:47:00Z Host table full: 19 early sweeps since the last report "
              "removed 18997 destinations idle 1 s or more (capacity 2000)");
}

// A capture that never fills a table replays byte for byte as without a
// capacity. With 1,500 flows, the first datagram of second 10 finds the
// table full (ten seconds of 150 flows) just before the first sweep, and
// the line follows that sweep.
TEST(FullTable, BelowTheCapacityNothingChanges) {
    TempDir dir;
    const std::string path = dir.file("flood.pcap");
    writeFile(path, captures::pcapFile(flood()));
    const ReplayOutcome unlimited = runReplay(dir, {"-t", "-c", path, "tcp"});
    for (const char* capacity : {"1951", "1000000"}) {
        ScopedEnv flows("SURGEWATCH_MAX_FLOWS", capacity);
        ScopedEnv hosts("SURGEWATCH_MAX_HOSTS", "1");
        const ReplayOutcome r = runReplay(dir, {"-t", "-c", path, "tcp"});
        EXPECT_EQ(r.out, unlimited.out) << capacity;
    }
    ScopedEnv flows("SURGEWATCH_MAX_FLOWS", "1500");
    const ReplayOutcome r = runReplay(dir, {"-t", "-c", path, "tcp"});
    EXPECT_EQ(withoutTableLines(r.out), withoutTableLines(unlimited.out));
    EXPECT_EQ(linesWith(r.out, "table full"),
              std::vector<std::string>{
                  "2001-09-09T01:46:50Z Flow table full: 1 early sweep since the last report "
                  "removed 300 flows idle 9 s or more (capacity 1500)"});
}

// A bad capacity stops the replay before the file is opened.
TEST(TableCapacity, BadValuesAreRefusedAtStartUp) {
    const std::string expected = " (expected a whole number from 1 to 4294967295)\n";
    const struct {
        const char* name;
        const char* value;
    } settings[] = {
        {"SURGEWATCH_MAX_FLOWS", "0"},          {"SURGEWATCH_MAX_FLOWS", "-5"},
        {"SURGEWATCH_MAX_FLOWS", "4294967296"}, {"SURGEWATCH_MAX_FLOWS", ""},
        {"SURGEWATCH_MAX_HOSTS", "1e6"},        {"SURGEWATCH_MAX_HOSTS", " 10"},
    };
    TempDir dir;
    const std::string path = dir.file("flood.pcap");
    writeFile(path, captures::pcapFile(flood()));
    for (const auto& s : settings) {
        SCOPED_TRACE(std::string(s.name) + "=" + s.value);
        ScopedEnv bad(s.name, s.value);
        const ReplayOutcome r = runReplay(dir, {path, "tcp"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, std::string("Bad value for ") + s.name + ": `" + s.value + "`" + expected);
    }
}

}  // namespace
