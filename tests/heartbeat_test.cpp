// When the heartbeat is due: on wall-clock time, one period after the last,
// never twice for one late turn of the loop, and never when it is off. What
// it counts: the capture's packets since the last heartbeat, those of a
// capture replaced since included.
#include "reports/heartbeat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support.h"

namespace {

using std::chrono::milliseconds;
using Clock = Heartbeat::Clock;

struct BeatCase {
    const char* name;
    long periodSeconds;
    // Times of the loop's turns after the start, and whether each is a beat.
    std::vector<std::pair<long, bool>> turns;
};

void PrintTo(const BeatCase& c, std::ostream* os) { *os << c.name; }

std::vector<BeatCase> beatCases() {
    return {
        {"off", 0, {{0, false}, {1000, false}, {86400000, false}}},
        {"every_period_without_drift",
         60,
         {{10, false},
          {59999, false},
          {60000, true},
          {60010, false},
          {120005, true},
          {179999, false},
          {180000, true}}},
        // A turn 2.5 periods late gives one beat, and the next comes a
        // period after it, not at once to make up the ones missed.
        {"late_turn_beats_once",
         10,
         {{10000, true}, {35000, true}, {35010, false}, {44999, false}, {45000, true}}},
        {"late_by_less_than_a_period_keeps_the_grid",
         10,
         {{15000, true}, {19999, false}, {20000, true}}},
    };
}

class HeartbeatDue : public testing::TestWithParam<BeatCase> {};

TEST_P(HeartbeatDue, OnThePeriod) {
    const Clock::time_point start = Clock::now();
    Heartbeat heartbeat(std::chrono::seconds(GetParam().periodSeconds), start);
    for (const auto& [at, beat] : GetParam().turns)
        EXPECT_EQ(heartbeat.due(start + milliseconds(at)), beat) << "at " << at << " ms";
}

INSTANTIATE_TEST_SUITE_P(Loop, HeartbeatDue, testing::ValuesIn(beatCases()), CaseName());

pcap_stat counters(u_int received, u_int dropped, u_int interfaceDropped = 0) {
    pcap_stat stat{};
    stat.ps_recv = received;
    stat.ps_drop = dropped;
    stat.ps_ifdrop = interfaceDropped;
    return stat;
}

std::string line(uint64_t received, uint64_t dropped) {
    return "Heartbeat: " + std::to_string(received) + " packets received, " +
           std::to_string(dropped) + " dropped since the last heartbeat\n";
}

// Each step: the capture's counters at a heartbeat, or those of a capture
// at the moment it is replaced (the next one starts from 0).
struct CountStep {
    bool replaced;
    pcap_stat stat;
    std::string expected;  // the heartbeat's line; empty for a replacement
};

struct CountCase {
    const char* name;
    std::vector<CountStep> steps;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

std::vector<CountCase> countCases() {
    return {
        {"differences_since_the_last_heartbeat",
         {{false, counters(100, 2, 1), line(100, 3)}, {false, counters(250, 2, 4), line(150, 3)}}},
        // A capture replaced after the heartbeat at 100: its 150 packets
        // since, and the new one's 30, are in the next heartbeat, once.
        {"replaced_capture_carried_over",
         {{false, counters(100, 1), line(100, 1)},
          {true, counters(250, 4), ""},
          {false, counters(30, 1), line(180, 4)},
          {false, counters(40, 1), line(10, 0)}}},
        // Two replacements between heartbeats: both carried.
        {"two_replacements_between_heartbeats",
         {{false, counters(10, 0), line(10, 0)},
          {true, counters(15, 0), ""},
          {true, counters(7, 2), ""},
          {false, counters(1, 0), line(13, 2)}}},
        // libpcap's counters are 32 bits and wrap.
        {"wrapped_counters",
         {{false, counters(0xFFFFFFF0u, 0xFFFFFFFFu), line(0xFFFFFFF0u, 0xFFFFFFFFu)},
          {true, counters(0x10, 1), ""},
          {false, counters(5, 0), line(0x25, 2)}}},
    };
}

class HeartbeatCounts : public testing::TestWithParam<CountCase> {};

TEST_P(HeartbeatCounts, PacketsSinceTheLastHeartbeat) {
    Heartbeat heartbeat(std::chrono::seconds(1), Clock::now());
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const CountStep& step = GetParam().steps[i];
        const std::string out = captureStdout([&] {
            if (step.replaced)
                heartbeat.replaced(step.stat);
            else
                heartbeat.write(step.stat);
        });
        EXPECT_EQ(out, step.expected) << "step " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Loop, HeartbeatCounts, testing::ValuesIn(countCases()), CaseName());

}  // namespace
