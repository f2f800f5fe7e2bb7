// The memory the tables may fill: the values of cgroup limit files, where a
// process's cgroup and its ancestors keep their limits (cgroup v1, v2, both
// mounted, in containers), the lowest limit on the way up, and the bytes the
// tables get out of physical memory, a limit and the capture ring.
#include "tables/memory_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "captures.h"
#include "replay_run.h"
#include "support.h"
#include "tables/tables.h"

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kGiB = uint64_t(1) << 30;

// ------------------------------------------------------------ file values

struct ValueCase {
    std::string name;
    std::string text;
    std::optional<uint64_t> bytes;  // none: no limit
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

const ValueCase kValueCases[] = {
    {"v2_max", "max\n", std::nullopt},
    {"v2_max_without_newline", "max", std::nullopt},
    {"bytes", "536870912\n", 512 * kMiB},
    {"bytes_without_newline", "536870912", 512 * kMiB},
    {"not_a_multiple_of_a_mebibyte", "1000000000\n", 1000000000},
    {"zero", "0\n", 0},
    // v1 writes "no limit" as the largest page count in bytes: 4 KiB and
    // 64 KiB pages.
    {"v1_no_limit_4k_pages", "9223372036854771712\n", std::nullopt},
    {"v1_no_limit_64k_pages", "9223372036854710272\n", std::nullopt},
    {"largest_real_limit", "4611686018427387903\n", uint64_t(4611686018427387903)},
    {"beyond_64_bits", "18446744073709551616\n", std::nullopt},
    {"empty", "", std::nullopt},
    {"newline_alone", "\n", std::nullopt},
    {"negative", "-1\n", std::nullopt},
    {"blank_before", " 536870912\n", std::nullopt},
    {"two_lines", "536870912\n\n", std::nullopt},
    {"unit_suffix", "512M\n", std::nullopt},
};

class CgroupLimitValue : public testing::TestWithParam<ValueCase> {};

TEST_P(CgroupLimitValue, Parses) { EXPECT_EQ(parseMemoryLimit(GetParam().text), GetParam().bytes); }

INSTANTIATE_TEST_SUITE_P(Files, CgroupLimitValue, testing::ValuesIn(kValueCases), CaseName());

// ------------------------------------------------------------ the cgroup's place

// mountinfo lines as the kernel writes them.
const std::string kUnifiedMount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
const std::string kHybridMounts =
    "31 22 0:28 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:10 - cgroup2 "
    "cgroup2 rw,nsdelegate\n"
    "33 31 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:11 - cgroup "
    "cgroup rw,cpu,cpuacct\n"
    "35 31 0:32 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:13 - cgroup "
    "cgroup rw,memory\n";
const std::string kRootMount =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n";

struct PlaceCase {
    std::string name;
    std::string cgroups;    // /proc/self/cgroup
    std::string mountinfo;  // /proc/self/mountinfo
    bool found;
    bool v2;
    std::vector<CgroupLevel> levels;
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
std::vector<PlaceCase> placeCases() {
    return {
        {"v2_service_and_its_slices", "0::/system.slice/surgewatch@eth1.service\n",
         kRootMount + kUnifiedMount, true, true,
         {{"/system.slice/surgewatch@eth1.service",
           "/sys/fs/cgroup/system.slice/surgewatch@eth1.service"},
          {"/system.slice", "/sys/fs/cgroup/system.slice"},
          {"/", "/sys/fs/cgroup"}}},
        {"v2_root", "0::/\n", kUnifiedMount, true, true, {{"/", "/sys/fs/cgroup"}}},
        {"v1_memory_hierarchy",
         "9:name=systemd:/\n4:memory:/process_api/20f8\n2:cpu,cpuacct:/\n0::/\n",
         kHybridMounts, true, false,
         {{"/process_api/20f8", "/sys/fs/cgroup/memory/process_api/20f8"},
          {"/process_api", "/sys/fs/cgroup/memory/process_api"},
          {"/", "/sys/fs/cgroup/memory"}}},
        {"v1_memory_with_another_controller", "5:cpuset,memory:/a\n",
         "40 31 0:40 / /sys/fs/cgroup/cpuset,memory rw - cgroup cgroup rw,cpuset,memory\n",
         true, false,
         {{"/a", "/sys/fs/cgroup/cpuset,memory/a"}, {"/", "/sys/fs/cgroup/cpuset,memory"}}},
        // Both mounted, memory on neither v1 line: the v2 hierarchy is asked.
        {"hybrid_without_v1_memory", "2:cpu,cpuacct:/\n0::/user.slice\n",
         kHybridMounts, true, true,
         {{"/user.slice", "/sys/fs/cgroup/unified/user.slice"}, {"/", "/sys/fs/cgroup/unified"}}},
        // A container of its own cgroup namespace sees its cgroup as "/".
        {"container_cgroup_namespace", "0::/\n",
         "700 650 0:26 / /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - cgroup2 cgroup rw\n", true, true, {{"/", "/sys/fs/cgroup"}}},
        // Without one: the path is the host's, the mount shows that cgroup.
        {"container_v1_mount_of_its_own_cgroup", "11:memory:/docker/5f3c\n",
         "710 700 0:32 /docker/5f3c /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n",
         true, false, {{"/docker/5f3c", "/sys/fs/cgroup/memory"}}},
        {"below_the_mount_root", "11:memory:/docker/5f3c/worker\n",
         "710 700 0:32 /docker/5f3c /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
         true, false,
         {{"/docker/5f3c/worker", "/sys/fs/cgroup/memory/worker"},
          {"/docker/5f3c", "/sys/fs/cgroup/memory"}}},
        // A root that is a prefix of the name but not a parent.
        {"outside_the_mount_root", "0::/docker/5f3c0\n",
         "710 700 0:26 /docker/5f3c /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
         true, true, {{"/docker/5f3c0", "/sys/fs/cgroup"}}},
        {"blank_in_mount_point", "0::/a\n",
         "30 23 0:26 / /run/my\\040cgroups rw - cgroup2 cgroup2 rw\n", true, true,
         {{"/a", "/run/my cgroups/a"}, {"/", "/run/my cgroups"}}},
        {"colon_in_path", "0::/a:b\n", kUnifiedMount, true, true,
         {{"/a:b", "/sys/fs/cgroup/a:b"}, {"/", "/sys/fs/cgroup"}}},
        {"optional_fields_before_the_dash", "0::/a\n",
         "30 23 0:26 / /sys/fs/cgroup rw shared:4 master:1 propagate_from:2 - cgroup2 cgroup2 rw\n",
         true, true, {{"/a", "/sys/fs/cgroup/a"}, {"/", "/sys/fs/cgroup"}}},
        {"v1_memory_not_mounted", "4:memory:/a\n", kRootMount, false, false, {}},
        {"v1_line_of_other_controllers_only", "2:cpu,cpuacct:/a\n",
         "33 31 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n", false, false, {}},
        {"no_cgroups_at_all", "", kRootMount, false, false, {}},
        {"truncated_mountinfo_line", "0::/a\n", "30 23 0:26 / /sys/fs/cgroup rw - cgroup2\n",
         false, false, {}},
    };
}
// clang-format on

class CgroupPlace : public testing::TestWithParam<PlaceCase> {};

TEST_P(CgroupPlace, Levels) {
    const PlaceCase& c = GetParam();
    const std::optional<MemoryCgroup> cgroup = findMemoryCgroup(c.cgroups, c.mountinfo);
    ASSERT_EQ(cgroup.has_value(), c.found);
    if (!cgroup) return;
    EXPECT_EQ(cgroup->v2, c.v2);
    ASSERT_EQ(cgroup->levels.size(), c.levels.size());
    for (size_t i = 0; i < c.levels.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cgroup->levels[i].path, c.levels[i].path);
        EXPECT_EQ(cgroup->levels[i].directory, c.levels[i].directory);
    }
}

INSTANTIATE_TEST_SUITE_P(Mounts, CgroupPlace, testing::ValuesIn(placeCases()), CaseName());

// ------------------------------------------------------------ the lowest limit

const MemoryCgroup kV2Service{true,
                              {{"/system.slice/a.service", "/cg/system.slice/a.service"},
                               {"/system.slice", "/cg/system.slice"},
                               {"/", "/cg"}}};
const MemoryCgroup kV1Nested{false, {{"/t/inner", "/m/t/inner"}, {"/t", "/m/t"}, {"/", "/m"}}};

struct LimitCase {
    std::string name;
    MemoryCgroup cgroup;
    std::map<std::string, std::string> files;  // path -> text; others missing
    std::optional<uint64_t> bytes;
    std::string source;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
std::vector<LimitCase> limitCases() {
    // The files of a v2 service whose levels are all unlimited.
    const std::map<std::string, std::string> unlimited = {
        {"/cg/system.slice/a.service/memory.max", "max\n"},
        {"/cg/system.slice/a.service/memory.high", "max\n"},
        {"/cg/system.slice/memory.max", "max\n"},
        {"/cg/system.slice/memory.high", "max\n"}};
    auto with = [&](std::map<std::string, std::string> files) {
        for (const auto& file : unlimited) files.insert(file);
        return files;
    };
    return {
        {"v2_no_limit_anywhere", kV2Service, unlimited, std::nullopt, ""},
        {"v2_service_memory_max", kV2Service,
         with({{"/cg/system.slice/a.service/memory.max", "536870912\n"}}), 512 * kMiB,
         "memory.max of cgroup /system.slice/a.service"},
        {"v2_memory_high_below_max", kV2Service,
         with({{"/cg/system.slice/a.service/memory.max", "1073741824\n"},
               {"/cg/system.slice/a.service/memory.high", "805306368\n"}}), 768 * kMiB,
         "memory.high of cgroup /system.slice/a.service"},
        {"v2_tie_names_max", kV2Service,
         with({{"/cg/system.slice/a.service/memory.max", "536870912\n"},
               {"/cg/system.slice/a.service/memory.high", "536870912\n"}}), 512 * kMiB,
         "memory.max of cgroup /system.slice/a.service"},
        // A slice's limit binds the services in it.
        {"v2_parent_lower", kV2Service,
         with({{"/cg/system.slice/a.service/memory.max", "1073741824\n"},
               {"/cg/system.slice/memory.max", "268435456\n"}}), 256 * kMiB,
         "memory.max of cgroup /system.slice"},
        {"v2_own_lower_than_parent", kV2Service,
         with({{"/cg/system.slice/a.service/memory.max", "268435456\n"},
               {"/cg/system.slice/memory.max", "1073741824\n"}}), 256 * kMiB,
         "memory.max of cgroup /system.slice/a.service"},
        {"v2_tie_names_the_nearer_level", kV2Service,
         with({{"/cg/system.slice/a.service/memory.max", "268435456\n"},
               {"/cg/system.slice/memory.max", "268435456\n"}}), 256 * kMiB,
         "memory.max of cgroup /system.slice/a.service"},
        // The v2 root has no limit files; a level without the memory
        // controller neither.
        {"v2_files_missing", kV2Service, {}, std::nullopt, ""},
        {"v2_one_level_missing", kV2Service,
         {{"/cg/system.slice/memory.max", "402653184\n"}}, 384 * kMiB,
         "memory.max of cgroup /system.slice"},
        {"v2_unreadable_value_ignored", kV2Service,
         with({{"/cg/system.slice/a.service/memory.max", "lots\n"},
               {"/cg/system.slice/memory.high", "402653184\n"}}), 384 * kMiB,
         "memory.high of cgroup /system.slice"},
        // v1 has memory.limit_in_bytes on every level, the root's unlimited.
        {"v1_no_limit_anywhere", kV1Nested,
         {{"/m/t/inner/memory.limit_in_bytes", "9223372036854771712\n"},
          {"/m/t/memory.limit_in_bytes", "9223372036854771712\n"},
          {"/m/memory.limit_in_bytes", "9223372036854771712\n"}}, std::nullopt, ""},
        {"v1_parent_limit_binds_the_child", kV1Nested,
         {{"/m/t/inner/memory.limit_in_bytes", "9223372036854771712\n"},
          {"/m/t/memory.limit_in_bytes", "67108864\n"},
          {"/m/memory.limit_in_bytes", "9223372036854771712\n"}}, 64 * kMiB,
         "memory.limit_in_bytes of cgroup /t"},
        // v1 files are not v2's.
        {"v1_ignores_v2_files", kV1Nested,
         {{"/m/t/inner/memory.max", "67108864\n"}}, std::nullopt, ""},
    };
}
// clang-format on

class LowestLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(LowestLimit, OnTheWayUp) {
    const LimitCase& c = GetParam();
    std::vector<std::string> asked;
    const std::optional<MemoryLimit> limit =
        lowestMemoryLimit(c.cgroup, [&](const std::string& path) -> std::optional<std::string> {
            asked.push_back(path);
            const auto file = c.files.find(path);
            if (file == c.files.end()) return std::nullopt;
            return file->second;
        });
    ASSERT_EQ(limit.has_value(), c.bytes.has_value());
    if (limit) {
        EXPECT_EQ(limit->bytes, *c.bytes);
        EXPECT_EQ(limit->source, c.source);
    }
    // Every level is asked, whatever a nearer one said.
    EXPECT_EQ(asked.size(), c.cgroup.levels.size() * (c.cgroup.v2 ? 2 : 1));
}

INSTANTIATE_TEST_SUITE_P(Files, LowestLimit, testing::ValuesIn(limitCases()), CaseName());

// ------------------------------------------------------------ the budget

// The reserve for the rest of the process out of a share of memory.
uint64_t reserve(uint64_t share) { return 32 * kMiB + share / 256; }

constexpr uint64_t kRing = 256 * kMiB;
constexpr uint64_t kPair = kFlowRecordBytes + kHostRecordBytes;

struct BudgetCase {
    std::string name;
    uint64_t physical;
    std::optional<uint64_t> limit;
    uint64_t ring;
    uint64_t physicalTableBytes, tableBytes, memoryBytes, holdBytes;
    uint32_t capacity;  // each table's default
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
std::vector<BudgetCase> budgetCases() {
    const uint64_t half8 = 4 * kGiB - reserve(4 * kGiB);
    const uint64_t half24 = 12 * kGiB - kRing - reserve(12 * kGiB);
    const uint64_t in512 = 512 * kMiB - kRing - reserve(512 * kMiB);  // 222 MiB
    return {
        // The replay has no ring: half of memory, less the reserve.
        {"replay_8_gib", 8 * kGiB, std::nullopt, 0,
         half8, half8, 8 * kGiB, 8 * kGiB - reserve(8 * kGiB), uint32_t(half8 / kPair)},
        {"monitor_24_gib", 24 * kGiB, std::nullopt, kRing,
         half24, half24, 24 * kGiB, 24 * kGiB - kRing - reserve(24 * kGiB),
         uint32_t(half24 / kPair)},
        // The limit is the process's own: all of it but the ring and the
        // reserve; the whole machine's memory is no longer what it holds.
        {"monitor_limit_512_mib", 24 * kGiB, 512 * kMiB, kRing,
         half24, in512, 512 * kMiB, in512, uint32_t(in512 / kPair)},
        {"replay_limit_512_mib", 24 * kGiB, 512 * kMiB, 0,
         12 * kGiB - reserve(12 * kGiB), 512 * kMiB - reserve(512 * kMiB), 512 * kMiB,
         512 * kMiB - reserve(512 * kMiB), uint32_t((512 * kMiB - reserve(512 * kMiB)) / kPair)},
        // A limit above half of memory leaves the default as it was, but
        // bounds what the memory holds.
        {"limit_above_half_of_memory", 24 * kGiB, 16 * kGiB, kRing,
         half24, half24, 16 * kGiB, 16 * kGiB - kRing - reserve(16 * kGiB),
         uint32_t(half24 / kPair)},
        {"limit_above_physical_memory", 24 * kGiB, 64 * kGiB, kRing,
         half24, half24, 24 * kGiB, 24 * kGiB - kRing - reserve(24 * kGiB),
         uint32_t(half24 / kPair)},
        // Less than the ring and the reserve: a table of one record.
        {"limit_below_the_ring", 24 * kGiB, 200 * kMiB, kRing, half24, 0, 200 * kMiB, 0, 1},
        {"small_machine", 512 * kMiB, std::nullopt, kRing, 0, 0, 512 * kMiB,
         512 * kMiB - kRing - reserve(512 * kMiB), 1},
        {"unknown_physical_memory", 0, std::nullopt, kRing, 0, 0, 0, 0, 1},
        {"largest_count", uint64_t(1) << 50, std::nullopt, kRing,
         (uint64_t(1) << 49) - kRing - reserve(uint64_t(1) << 49),
         (uint64_t(1) << 49) - kRing - reserve(uint64_t(1) << 49), uint64_t(1) << 50,
         (uint64_t(1) << 50) - kRing - reserve(uint64_t(1) << 50), UINT32_MAX},
    };
}
// clang-format on

class TableBudget : public testing::TestWithParam<BudgetCase> {};

TEST_P(TableBudget, FromMemoryLimitAndRing) {
    const BudgetCase& c = GetParam();
    const MemoryBudget budget = memoryBudget(c.physical, c.limit, c.ring);
    EXPECT_EQ(budget.physicalTableBytes, c.physicalTableBytes);
    EXPECT_EQ(budget.tableBytes, c.tableBytes);
    EXPECT_EQ(budget.memoryBytes, c.memoryBytes);
    EXPECT_EQ(budget.holdBytes, c.holdBytes);
    EXPECT_EQ(defaultTableCapacity(budget.tableBytes), c.capacity);
    // Both tables full at their defaults, the ring and the reserve fit in
    // the limit, and in half of physical memory (unless a table of one
    // record is all that is left).
    if (c.capacity > 1) {
        const uint64_t process = uint64_t(c.capacity) * kPair + c.ring;
        if (c.limit) {
            EXPECT_LE(process + reserve(*c.limit), *c.limit);
        }
        EXPECT_LE(process + reserve(c.physical / 2), c.physical / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Memory, TableBudget, testing::ValuesIn(budgetCases()), CaseName());

// ------------------------------------------------------------ start-up

// Capacities set by hand beyond what this machine's memory holds (both
// tables full) are taken, after a warning before the start-up lines;
// capacities that fit, set or not, add nothing. The figures of memory
// depend on the machine; those of the budget are checked above.
TEST(HandSetCapacity, BeyondMemoryIsWarned) {
    TempDir dir;
    const std::string path = dir.file("empty.pcap");
    writeFile(path, captures::pcapFile({}));
    const std::string startup = "Opening file " + path +
                                "... done\nCompiling filter `tcp`... done\n"
                                "Setting filter... done\n"
                                "Detecting IP layer offset in bytes... 14 done\n"
                                "Replayed 0 packets\n";
    const struct {
        const char* name;
        const char* flows;  // null: unset
        const char* hosts;
        bool warned;
    } cases[] = {
        {"flows_beyond", "4294967295", nullptr, true},
        {"hosts_beyond", nullptr, "4294967295", true},
        {"flows_beyond_hosts_small", "4294967295", "1", true},
        {"both_small", "1000", "50", false},
        {"unset", nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedEnv> flows, hosts;
        if (c.flows) flows.emplace("SURGEWATCH_MAX_FLOWS", c.flows);
        if (c.hosts) hosts.emplace("SURGEWATCH_MAX_HOSTS", c.hosts);
        const ReplayOutcome r = runReplay(dir, {path, "tcp"});
        EXPECT_EQ(r.status, 0);
        if (c.warned) {
            // The capacities taken, a default one as "*".
            const std::string warning =
                std::string("Warning: tables of ") + (c.flows ? c.flows : "*") + " flows and " +
                (c.hosts ? c.hosts : "*") +
                " destinations do not fit in memory: * MiB (*) hold at most * flows and * "
                "destinations\n";
            EXPECT_TRUE(matches(warning + startup, r.out)) << r.out;
        } else {
            EXPECT_EQ(r.out, startup);
        }
    }
}

}  // namespace
