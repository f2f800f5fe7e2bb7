// The memory a process's tables may fill: the machine's physical memory,
// the memory limit of the process's own control group (a systemd unit's
// MemoryMax or MemoryHigh, a container's limit), the kernel's capture ring
// and what the rest of the process takes. The parsing is pure, so that the
// files of every cgroup layout can be tried in tests; processMemoryLimit
// alone reads the real files.
#ifndef SURGEWATCH_MEMORY_BUDGET_H
#define SURGEWATCH_MEMORY_BUDGET_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The value of a cgroup memory limit file: memory.max and memory.high
// (cgroup v2: bytes, or "max") or memory.limit_in_bytes (v1: bytes; no
// limit reads as the largest page count in bytes, 9223372036854771712 with
// 4 KiB pages). One value and an optional newline. Answers the bytes, or
// nothing for no limit and for anything else (empty, signed, not a whole
// number, beyond 64 bits): a file the monitor cannot read limits nothing.
std::optional<uint64_t> parseMemoryLimit(const std::string& text);

// One cgroup on the way from the process's own to the root of the hierarchy
// that holds the memory controller.
struct CgroupLevel {
    std::string path;       // as /proc/self/cgroup names it: "/system.slice/a.service"
    std::string directory;  // where its files are: "/sys/fs/cgroup/system.slice/a.service"
};

struct MemoryCgroup {
    bool v2 = false;                  // memory.max and memory.high, else memory.limit_in_bytes
    std::vector<CgroupLevel> levels;  // the process's own first, up to the mount's root
};

// Where the memory limits of the process are, from the text of
// /proc/self/cgroup and /proc/self/mountinfo: the cgroup v1 hierarchy with
// the memory controller where the machine has one, else the v2 hierarchy.
// A cgroup path outside the mount's root (another cgroup namespace's) has
// the mount point alone as its one level. Nothing when neither hierarchy is
// mounted.
std::optional<MemoryCgroup> findMemoryCgroup(const std::string& cgroups,
                                             const std::string& mountinfo);

struct MemoryLimit {
    uint64_t bytes = 0;
    std::string source;  // "memory.max of cgroup /system.slice/a.service"
};

// A file's whole text, or nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The lowest limit on any level of `cgroup`: a parent's limit binds its
// children. On a tie the level nearer the process, and memory.max before
// memory.high, names it. Nothing when no level has a limit.
std::optional<MemoryLimit> lowestMemoryLimit(const MemoryCgroup& cgroup, const FileReader& read);

// The limit of this process, from the real files; nothing without one.
std::optional<MemoryLimit> processMemoryLimit();

// The machine's physical memory in bytes; 0 when it cannot be known.
uint64_t physicalMemoryBytes();

// What the rest of the process takes beside the tables and the ring, in a
// share of `memoryBytes`: its code, libraries and buffers (some 2 MiB), a
// chunk of 2 MiB of slack in each record pool, and page tables of 1/512 of
// the tables where they are not in huge pages; 32 MiB and 1/256 of the
// share leave room to spare.
uint64_t processReserveBytes(uint64_t memoryBytes);

// The bytes the tables may fill, both full, for a process whose every open
// capture holds a kernel ring of `ringBytes` (0 for the replay).
struct MemoryBudget {
    // From physical memory alone: half of it (the other half stays with
    // the system and other processes), less the ring and the reserve.
    uint64_t physicalTableBytes = 0;
    // By default: the smaller of that and the limit less the ring and the
    // reserve. The limit is taken to cover the whole process, its ring
    // included, although the kernel does not charge the ring to the cgroup:
    // an instance then takes no more of the machine than its limit.
    uint64_t tableBytes = 0;
    // The smaller of physical memory and the limit: all there is.
    uint64_t memoryBytes = 0;
    // The most the tables can fill at all: all of memoryBytes less the ring
    // and the reserve.
    uint64_t holdBytes = 0;
};

MemoryBudget memoryBudget(uint64_t physicalBytes, std::optional<uint64_t> limitBytes,
                          uint64_t ringBytes);

#endif
