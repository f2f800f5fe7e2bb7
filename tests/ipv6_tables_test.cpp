// IPv6 beside IPv4: the text of the addresses, the shared memory budget of
// the tables of a kind, and the sweep lines that appear only once IPv6 has
// been counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decode/address6.h"
#include "frames.h"
#include "reports/counts.h"
#include "support.h"
#include "tables/sweep_schedule.h"
#include "tables/tables.h"

namespace {

using frames::InstalledTables;

constexpr int64_t kT = 1000000000;  // 2001-09-09T01:46:40Z

Ipv6Address parse(std::initializer_list<uint16_t> groups) {
    Ipv6Address a{};
    size_t i = 0;
    for (uint16_t g : groups) {
        a[i++] = uint8_t(g >> 8);
        a[i++] = uint8_t(g);
    }
    return a;
}

TEST(Ipv6Text, CompressedAsRfc5952Says) {
    struct Case {
        Ipv6Address address;
        const char* text;
    };
    const Case cases[] = {
        {parse({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5}), "2001:db8::5"},
        {parse({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
        {parse({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {parse({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
        {parse({0xfe80, 0, 0, 0, 0, 0, 0, 1}), "fe80::1"},
        // One zero group is written, not shortened.
        {parse({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
        // The longest run is shortened; of two as long, the first.
        {parse({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},
        {parse({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
        // Lowercase, no leading zeros.
        {parse({0x2001, 0x0DB8, 0xABCD, 0x0012, 0xffff, 0x00a0, 0x000b, 0xc}),
         "2001:db8:abcd:12:ffff:a0:b:c"},
        // IPv4-mapped: the dotted quad; the deprecated IPv4-compatible
        // form is hex like any other address.
        {parse({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "::ffff:192.0.2.1"},
        {parse({0, 0, 0, 0, 0, 0, 0xc000, 0x0201}), "::c000:201"},
        {parse({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const Case& c : cases) {
        char text[kIpv6TextSize];
        EXPECT_STREQ(formatIpv6(c.address, text), c.text);
    }
}

TEST(Ipv6Text, HostOrderPutsTheLastBytesFirst) {
    const Ipv6Address a = parse({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2});
    const Ipv6Address b = parse({0x2001, 0xdb9, 0, 0, 0, 0, 0, 1});
    EXPECT_TRUE(ipv6Before(b, a));  // ...:1 before ...:2, whatever the prefix
    EXPECT_FALSE(ipv6Before(a, b));
    EXPECT_FALSE(ipv6Before(a, a));
}

Flow6Observation udp6(uint16_t srcPort, const Ipv6Address& dst) {
    Flow6Observation o{};
    o.srcAddr = parse({0x2001, 0xdb8, 0, 0, 0, 0, 0, 7});
    o.dstAddr = dst;
    o.srcPort = srcPort;
    o.dstPort = 53;
    o.protocol = 17;
    o.length = 100;
    return o;
}

FlowObservation udp4(uint16_t srcPort) {
    FlowObservation o{};
    o.srcAddr = 0x0702000Cu;  // 12.0.2.7
    o.dstAddr = 0x056433C6u;  // 198.51.100.5
    o.srcPort = srcPort;
    o.dstPort = 53;
    o.protocol = 17;
    o.length = 100;
    return o;
}

void count4(uint16_t srcPort, int64_t time) {
    g_packetTime = time;
    countObservation(buildRecord(udp4(srcPort), time), time);
}

void count6(uint16_t srcPort, int64_t time) {
    g_packetTime = time;
    countObservation6(buildRecord6(udp6(srcPort, parse({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5})), time),
                      time);
}

// SURGEWATCH_MAX_FLOWS IPv4 records' bytes hold the flows of both
// families; a new record of either that finds them full makes room among
// both, the most idle first.
TEST(SharedBudget, AFullTableMakesRoomAmongBothFamilies) {
    InstalledTables tables;
    ScopedEnv flows("SURGEWATCH_MAX_FLOWS", "64");
    ScopedEnv hosts("SURGEWATCH_MAX_HOSTS", "64");
    std::string out = captureStdout([] { ASSERT_TRUE(setTableCapacities(0)); });
    EXPECT_EQ(out, "");
    const uint64_t budget = 64 * kFlowRecordBytes;

    // 16 IPv6 flows, idle from then on.
    for (uint16_t port = 1; port <= 16; ++port) count6(port, kT);
    const uint32_t room4 = uint32_t((budget - 16 * kFlow6RecordBytes) / kFlowRecordBytes);
    EXPECT_EQ(tables.flows.capacity(), room4);

    // 30 s on, IPv4 flows fill what is left; the next one finds the
    // budget full, and the idle IPv6 flows (rank 61) go, not the IPv4 ones
    // (rank 1), an eighth of the budget being less than their bytes.
    ASSERT_GE(16 * kFlow6RecordBytes, 64 / 8 * kFlowRecordBytes);
    for (uint16_t port = 1; port <= room4 + 1; ++port) count4(port, kT + 30);
    EXPECT_EQ(tables.flows6.size(), 0u);
    EXPECT_EQ(tables.flows.size(), room4 + 1);

    SweepSchedule schedule{kT + 30, kT + 30};
    g_packetTime = kT + 40;
    out = maskDurations(captureStdout([&] { schedule.run(); }));
    EXPECT_EQ(out, "Flow cleanup took D seconds (" + std::to_string(room4 + 1) + " -> " +
                       std::to_string(room4 + 1) +
                       ")\n"
                       "IPv6 flow cleanup took D seconds (0 -> 0)\n"
                       "IPv6 flow table full: 1 early sweep since the last report removed 16 "
                       "flows idle 30 s or more (capacity " +
                       std::to_string(budget / kFlow6RecordBytes) + ")\n");

    // Now the IPv4 flows fill the budget, and IPv6 flows start: the first
    // fill what is left, the next finds the budget full, and the IPv4
    // flows, idle 10 s, all of one rank, make room.
    const uint32_t room6 = uint32_t((budget - (room4 + 1) * kFlowRecordBytes) / kFlow6RecordBytes);
    EXPECT_EQ(tables.flows6.capacity(), room6);
    for (uint16_t port = 100; port < 100 + room6 + 5; ++port) count6(port, kT + 40);
    EXPECT_EQ(tables.flows6.size(), room6 + 5);
    EXPECT_EQ(tables.flows.size(), 0u);
    const EarlySweeps early = tables.flows.takeEarlySweeps();
    EXPECT_EQ(early.sweeps, 1u);
    EXPECT_EQ(early.removed, room4 + 1);
    EXPECT_EQ(early.leastIdle, 10u);
    EXPECT_EQ(tables.flows6.takeEarlySweeps().sweeps, 0u);
    // The IPv4 table has the whole budget but the IPv6 flows' bytes.
    EXPECT_EQ(tables.flows.capacity(),
              (budget - (room6 + 5) * kFlow6RecordBytes) / kFlowRecordBytes);
}

// Until IPv6 is counted, a sweep prints the IPv4 lines alone; from then
// on each is followed by its IPv6 counterpart's.
TEST(SharedBudget, Ipv6SweepLinesOnlyOnceIpv6IsCounted) {
    InstalledTables tables;
    SweepSchedule schedule{kT, kT};
    count4(1, kT);
    g_packetTime = kT + 20;
    EXPECT_EQ(maskDurations(captureStdout([&] { schedule.run(); })),
              "Flow cleanup took D seconds (1 -> 1)\n"
              "Host cleanup took D seconds (1 -> 1)\n");
    EXPECT_FALSE(ipv6Counted());
    count6(1, kT + 21);
    count6(2, kT + 21);
    g_packetTime = kT + 41;
    EXPECT_EQ(maskDurations(captureStdout([&] { schedule.run(); })),
              "Flow cleanup took D seconds (1 -> 0)\n"
              "IPv6 flow cleanup took D seconds (2 -> 2)\n"
              "Host cleanup took D seconds (1 -> 0)\n"
              // Its second new flow closed the first window (flows 0).
              "IPv6 host cleanup took D seconds (1 -> 0)\n");
}

// The counts of a second name IPv6 destinations in their text form,
// ordered with the IPv4 ones by packets, IPv4 first on a tie.
TEST(SecondCounts6, Ipv6DestinationsBesideIpv4Ones) {
    SecondCounts counts(2);
    const Ipv6Address busy = parse({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5});
    const Ipv6Address tied = parse({0x2001, 0xdb8, 0, 0, 0, 0, 0, 6});
    const Ipv6Address quiet = parse({0x2001, 0xdb8, 0, 0, 0, 0, 0, 7});
    const uint32_t v4 = 0x056433C6u;  // 198.51.100.5
    counts.beforeObservation(kT);
    for (int i = 0; i < 3; ++i) counts.counted6(busy, i == 0);
    counts.counted6(tied, false);
    counts.counted(v4, true);
    counts.counted6(quiet, false);
    counts.alerted6(quiet);
    const std::string out = captureStdout([&] { counts.beforeObservation(kT + 1); });
    EXPECT_EQ(out,
              "COUNT 2001-09-09T01:46:40Z 2001:db8::5 2 packets 1 flows\n"
              "COUNT 2001-09-09T01:46:40Z 198.51.100.5 0 packets 1 flows\n"
              "COUNT 2001-09-09T01:46:40Z 2001:db8::7 1 packets 0 flows\n");
}

}  // namespace
