#include "tables/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// At or above this, a v1 limit is the "no limit" value of some page size
// (the largest page count times the page size, just under 2^63); no
// machine has 4 EiB to limit.
constexpr uint64_t kNoLimitFloor = uint64_t(1) << 62;

constexpr uint64_t kReserveBase = uint64_t(32) << 20;
constexpr uint64_t kReserveShare = 256;

uint64_t lessOrZero(uint64_t from, uint64_t amount) { return from > amount ? from - amount : 0; }

// The bytes the tables may fill out of `memoryBytes`, beside the ring and
// the rest of the process.
uint64_t tablesOutOf(uint64_t memoryBytes, uint64_t ringBytes) {
    return lessOrZero(memoryBytes, ringBytes + processReserveBytes(memoryBytes));
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

bool contains(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// mountinfo writes a blank, tab, newline or backslash in a path as three
// octal digits after a backslash.
std::string unescapeMountPath(const std::string& text) {
    std::string path;
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() &&
            std::all_of(text.begin() + long(i) + 1, text.begin() + long(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            path += char((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            path += text[i];
        }
    }
    return path;
}

struct Mount {
    std::string root;   // the cgroup the mount shows at its mount point
    std::string point;  // where it is mounted
};

// The cgroup mounts in `mountinfo` of file system type `type`
// ("cgroup2", or "cgroup" with `controller` among its options).
std::vector<Mount> cgroupMounts(const std::string& mountinfo, const std::string& type,
                                const std::string& controller) {
    std::vector<Mount> mounts;
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        const std::vector<std::string> fields{std::istream_iterator<std::string>(words),
                                              std::istream_iterator<std::string>()};
        // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (dash - fields.begin() < 6 || fields.end() - dash < 4 || dash[1] != type) continue;
        if (!controller.empty() && !contains(split(dash[3], ','), controller)) continue;
        mounts.push_back({unescapeMountPath(fields[3]), unescapeMountPath(fields[4])});
    }
    return mounts;
}

// The part of cgroup `path` below `root`, "" for the root itself; nothing
// when `path` is not at or below `root`.
std::optional<std::string> below(const std::string& path, const std::string& root) {
    if (root == "/") return path == "/" ? std::string() : path;
    if (path.compare(0, root.size(), root) != 0) return std::nullopt;
    if (path.size() == root.size()) return std::string();
    if (path[root.size()] != '/') return std::nullopt;
    return path.substr(root.size());
}

// The levels from cgroup `path` up to the root of one of `mounts`.
std::vector<CgroupLevel> levelsOf(const std::string& path, const std::vector<Mount>& mounts) {
    for (const Mount& mount : mounts) {
        const std::optional<std::string> inside = below(path, mount.root);
        if (!inside) continue;
        // `path` is the root's part and then `relative`; each level up
        // drops the last name of both.
        std::string relative = *inside;
        const std::string rootPart = path.substr(0, path.size() - relative.size());
        std::vector<CgroupLevel> levels;
        for (;;) {
            const std::string named = rootPart + relative;
            levels.push_back({named.empty() ? "/" : named, mount.point + relative});
            if (relative.empty()) return levels;
            relative.erase(relative.rfind('/'));
        }
    }
    if (mounts.empty()) return {};
    return {{path, mounts.front().point}};
}

// The memory controller's line of /proc/self/cgroup: "ID:CONTROLLERS:PATH",
// the path possibly holding colons itself.
std::optional<std::string> cgroupPath(const std::string& cgroups, bool v2) {
    std::istringstream lines(cgroups);
    for (std::string line; std::getline(lines, line);) {
        const std::string::size_type first = line.find(':');
        if (first == std::string::npos) continue;
        const std::string::size_type second = line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const bool match = v2 ? line.compare(0, first, "0") == 0 && controllers.empty()
                              : contains(split(controllers, ','), "memory");
        std::string path = line.substr(second + 1);
        if (match && !path.empty() && path[0] == '/') return path;
    }
    return std::nullopt;
}

std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return text.str();
}

}  // namespace

std::optional<uint64_t> parseMemoryLimit(const std::string& text) {
    std::string value = text;
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (value == "max" || value.empty()) return std::nullopt;
    uint64_t number = 0;
    for (const char c : value) {
        const unsigned digit = unsigned(c) - '0';
        if (digit > 9 || number > (UINT64_MAX - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    if (number >= kNoLimitFloor) return std::nullopt;
    return number;
}

std::optional<MemoryCgroup> findMemoryCgroup(const std::string& cgroups,
                                             const std::string& mountinfo) {
    for (const bool v2 : {false, true}) {
        const std::optional<std::string> path = cgroupPath(cgroups, v2);
        if (!path) continue;
        const std::vector<Mount> mounts = v2 ? cgroupMounts(mountinfo, "cgroup2", "")
                                             : cgroupMounts(mountinfo, "cgroup", "memory");
        std::vector<CgroupLevel> levels = levelsOf(*path, mounts);
        if (levels.empty()) continue;
        MemoryCgroup cgroup;
        cgroup.v2 = v2;
        cgroup.levels = std::move(levels);
        return cgroup;
    }
    return std::nullopt;
}

std::optional<MemoryLimit> lowestMemoryLimit(const MemoryCgroup& cgroup, const FileReader& read) {
    const std::vector<std::string> names =
        cgroup.v2 ? std::vector<std::string>{"memory.max", "memory.high"}
                  : std::vector<std::string>{"memory.limit_in_bytes"};
    std::optional<MemoryLimit> lowest;
    for (const CgroupLevel& level : cgroup.levels) {
        for (const std::string& name : names) {
            const std::optional<std::string> text = read(level.directory + "/" + name);
            if (!text) continue;
            const std::optional<uint64_t> bytes = parseMemoryLimit(*text);
            if (bytes && (!lowest || *bytes < lowest->bytes))
                lowest = MemoryLimit{*bytes, name + " of cgroup " + level.path};
        }
    }
    return lowest;
}

std::optional<MemoryLimit> processMemoryLimit() {
    const std::optional<std::string> cgroups = readWholeFile("/proc/self/cgroup");
    const std::optional<std::string> mountinfo = readWholeFile("/proc/self/mountinfo");
    if (!cgroups || !mountinfo) return std::nullopt;
    const std::optional<MemoryCgroup> cgroup = findMemoryCgroup(*cgroups, *mountinfo);
    if (!cgroup) return std::nullopt;
    return lowestMemoryLimit(*cgroup, readWholeFile);
}

uint64_t physicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 0;
}

uint64_t processReserveBytes(uint64_t memoryBytes) {
    return kReserveBase + memoryBytes / kReserveShare;
}

MemoryBudget memoryBudget(uint64_t physicalBytes, std::optional<uint64_t> limitBytes,
                          uint64_t ringBytes) {
    MemoryBudget budget;
    budget.physicalTableBytes = tablesOutOf(physicalBytes / 2, ringBytes);
    budget.tableBytes = budget.physicalTableBytes;
    budget.memoryBytes = physicalBytes;
    if (limitBytes) {
        budget.tableBytes = std::min(budget.tableBytes, tablesOutOf(*limitBytes, ringBytes));
        budget.memoryBytes = std::min(physicalBytes, *limitBytes);
    }
    budget.holdBytes = tablesOutOf(budget.memoryBytes, ringBytes);
    return budget;
}
