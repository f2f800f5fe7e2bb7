#include "tables/tables.h"

#include <cinttypes>
#include <cstdlib>
#include <optional>
#include <vector>

#include "reports/alert.h"
#include "run/settings.h"
#include "tables/memory_budget.h"

FlowTable* g_flowTable = nullptr;
HostTable* g_hostTable = nullptr;
Flow6Table* g_flow6Table = nullptr;
Host6Table* g_host6Table = nullptr;

namespace {
const ObservationListener* g_listener = nullptr;
bool g_ipv6Counted = false;

// The IPv4 table of a kind and its IPv6 counterpart (the globals of the
// moment), sharing one budget of record bytes (tables.h).
template <typename Record4, typename Record6>
struct TablePair {
    using Tree4 = SearchTree<Record4>;
    using Tree6 = SearchTree<Record6>;
    static constexpr uint64_t kBytes4 = sizeof(Record4);
    static constexpr uint64_t kBytes6 = sizeof(Record6);

    Tree4** v4;
    Tree6** v6;
    uint64_t budget = 0;               // record bytes both may take; 0: none set
    unsigned lastCut = Tree4::kRanks;  // of the latest early sweep of the pair

    TablePair(Tree4** v4, Tree6** v6) : v4(v4), v6(v6) {}

    static uint32_t records(uint64_t bytes, uint64_t each) {
        const uint64_t n = bytes / each;
        return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
    }
    // The capacity a table's report names: the records of its family that
    // the whole budget holds.
    uint32_t capacity4() const {
        return budget == 0 ? (*v4)->capacity() : records(budget, kBytes4);
    }
    uint32_t capacity6() const {
        return budget == 0 ? (*v6)->capacity() : records(budget, kBytes6);
    }

    // Each table's capacity: what the budget leaves beside the other's
    // records. With the IPv6 table empty the IPv4 one has the capacity set.
    void fit() {
        if (budget == 0) return;
        const uint64_t used4 = uint64_t((*v4)->size()) * kBytes4;
        const uint64_t used6 = uint64_t((*v6)->size()) * kBytes6;
        (*v4)->setCapacity(records(budget - (used6 < budget ? used6 : budget), kBytes4));
        (*v6)->setCapacity(records(budget - (used4 < budget ? used4 : budget), kBytes6));
    }

    // The early sweep when a new record finds either table full
    // (SearchTree::makeRoom, in bytes over both): the records of both are
    // ranked together, and every record of rank R or more goes, R the
    // greatest rank whose records free at least the share of the budget
    // (an eighth, at least one IPv4 record) and what the tables take beyond
    // it. Without a budget, a table whose capacity was set by hand makes
    // room in itself.
    void makeRoom() {
        Tree4& t4 = **v4;
        Tree6& t6 = **v6;
        const uint64_t share = budget / kBytes4 / Tree4::kRoomDivisor;
        const uint64_t used = uint64_t(t4.size()) * kBytes4 + uint64_t(t6.size()) * kBytes6;
        const uint64_t wanted =
            (share < 1 ? 1 : share) * kBytes4 + (used > budget ? used - budget : 0);
        const int64_t now = g_packetTime;
        const unsigned floor = Tree4::scanFloor(lastCut);
        uint64_t ranks4[Tree4::kRanks] = {};
        uint64_t ranks6[Tree4::kRanks] = {};
        std::vector<Record4*> matches4;
        std::vector<Record6*> matches6;
        t4.rankRecords(now, floor, ranks4, matches4);
        t6.rankRecords(now, floor, ranks6, matches6);
        unsigned cut = Tree4::kRanks;
        for (uint64_t freed = 0; cut > 0 && freed < wanted;) {
            --cut;
            freed += ranks4[cut] * kBytes4 + ranks6[cut] * kBytes6;
        }
        t4.removeRanked(now, cut, floor, matches4);
        t6.removeRanked(now, cut, floor, matches6);
        lastCut = cut;
        fit();
    }
    static void makeRoomFor4(void* context) {
        TablePair& pair = *static_cast<TablePair*>(context);
        if (pair.budget == 0)
            (*pair.v4)->makeRoom();
        else
            pair.makeRoom();
    }
    static void makeRoomFor6(void* context) {
        TablePair& pair = *static_cast<TablePair*>(context);
        if (pair.budget == 0)
            (*pair.v6)->makeRoom();
        else
            pair.makeRoom();
    }
    void share() {
        budget = 0;
        lastCut = Tree4::kRanks;
        (*v4)->setRoomMaker(makeRoomFor4, this);
        (*v6)->setRoomMaker(makeRoomFor6, this);
    }
};
static_assert(FlowTable::kRanks == Flow6Table::kRanks && HostTable::kRanks == Host6Table::kRanks,
              "both families rank alike");

TablePair<FlowRecord, Flow6Record> g_flows(&g_flowTable, &g_flow6Table);
TablePair<HostRecord, Host6Record> g_hosts(&g_hostTable, &g_host6Table);
}  // namespace

void setObservationListener(const ObservationListener* listener) { g_listener = listener; }

bool ipv6Counted() { return g_ipv6Counted; }

void createTables() {
    g_flowTable = new FlowTable();
    g_hostTable = new HostTable();
    g_flow6Table = new Flow6Table();
    g_host6Table = new Host6Table();
    shareTableBudgets();
}

void shareTableBudgets() {
    g_flows.share();
    g_hosts.share();
    g_ipv6Counted = false;
}

uint32_t defaultTableCapacity(uint64_t tableBytes) {
    const uint64_t records = tableBytes / (kFlowRecordBytes + kHostRecordBytes);
    return records < 1 ? 1 : records > UINT32_MAX ? UINT32_MAX : uint32_t(records);
}

bool setTableCapacities(uint64_t ringBytes) {
    const std::optional<MemoryLimit> limit = processMemoryLimit();
    const uint64_t physical = physicalMemoryBytes();
    const MemoryBudget budget = memoryBudget(
        physical, limit ? std::optional<uint64_t>(limit->bytes) : std::nullopt, ringBytes);
    const uint32_t byDefault = defaultTableCapacity(budget.tableBytes);
    uint64_t flows = byDefault;
    uint64_t hosts = byDefault;
    if (!readCountSetting("SURGEWATCH_MAX_FLOWS", 1, UINT32_MAX, flows) ||
        !readCountSetting("SURGEWATCH_MAX_HOSTS", 1, UINT32_MAX, hosts))
        return false;
    const bool flowsByHand = getenv("SURGEWATCH_MAX_FLOWS") != nullptr;
    const bool hostsByHand = getenv("SURGEWATCH_MAX_HOSTS") != nullptr;
    if (limit && !(flowsByHand && hostsByHand) &&
        byDefault < defaultTableCapacity(budget.physicalTableBytes))
        writeInfo("Memory limit %" PRIu64 " MiB (%s): tables hold at most %" PRIu64
                  " flows and %" PRIu64 " destinations",
                  limit->bytes >> 20, limit->source.c_str(), flows, hosts);
    if ((flowsByHand || hostsByHand) &&
        flows * kFlowRecordBytes + hosts * kHostRecordBytes > budget.holdBytes) {
        const uint64_t holds = budget.holdBytes / (kFlowRecordBytes + kHostRecordBytes);
        const bool limited = limit && limit->bytes < physical;
        writeWarning("Warning: tables of %" PRIu64 " flows and %" PRIu64
                     " destinations do not fit in memory: %" PRIu64
                     " MiB (%s) hold at most %" PRIu64 " flows and %" PRIu64 " destinations",
                     flows, hosts, budget.memoryBytes >> 20,
                     limited ? limit->source.c_str() : "physical memory", holds, holds);
    }
    g_flows.budget = flows * kFlowRecordBytes;
    g_hosts.budget = hosts * kHostRecordBytes;
    g_flows.fit();
    g_hosts.fit();
    return true;
}

namespace {
// The warning after a sweep of `table` when early sweeps made room in it
// since the last one: `name` and `one`/`many` name the table and its
// records, `capacity` is the one its budget gives.
template <typename Table>
void reportTableFull(Table& table, uint32_t capacity, const char* name, const char* one,
                     const char* many) {
    const EarlySweeps early = table.takeEarlySweeps();
    if (early.sweeps == 0) return;
    writeTableWarning("%s table full: %" PRIu64 " early %s since the last report removed %" PRIu64
                      " %s idle %u s or more (capacity %u)",
                      name, early.sweeps, early.sweeps == 1 ? "sweep" : "sweeps", early.removed,
                      early.removed == 1 ? one : many, early.leastIdle, capacity);
}
}  // namespace

void reportFlowTableFull() {
    reportTableFull(*g_flowTable, g_flows.capacity4(), "Flow", "flow", "flows");
}

void reportHostTableFull() {
    reportTableFull(*g_hostTable, g_hosts.capacity4(), "Host", "destination", "destinations");
}

void reportFlow6TableFull() {
    reportTableFull(*g_flow6Table, g_flows.capacity6(), "IPv6 flow", "flow", "flows");
}

void reportHost6TableFull() {
    reportTableFull(*g_host6Table, g_hosts.capacity6(), "IPv6 host", "destination", "destinations");
}

void countObservation(FlowRecord* record, int64_t time, FlowRecord* from) {
    // The record is freed when it merges: its destination is read first.
    const uint32_t dstAddr = record->dstAddr;
    // One load and a branch not taken, unless someone listens.
    const ObservationListener* const listener = g_listener;
    if (listener != nullptr) listener->before(listener->context, time);
    const Inserted flow =
        from != nullptr ? g_flowTable->insertBelow(from, record) : g_flowTable->insert(record);
    const bool created = isNew(flow);
    const Inserted host = created ? g_hostTable->insert(new HostRecord(dstAddr, time, int64_t(0)))
                                  : g_hostTable->insert(new HostRecord(dstAddr, int64_t(0), time));
    if (listener != nullptr) {
        if (flow == Inserted::kMergedWithAlert || host == Inserted::kMergedWithAlert)
            listener->alerted(listener->context, dstAddr);
        listener->counted(listener->context, dstAddr, created);
    }
}

void countObservation6(Flow6Record* record, int64_t time, Flow6Record* from) {
    const Ipv6Address dstAddr = record->dstAddr;
    const ObservationListener* const listener = g_listener;
    if (listener != nullptr) listener->before(listener->context, time);
    g_ipv6Counted = true;
    // The IPv6 tables' capacities follow the IPv4 tables' sizes (and the
    // IPv4 ones the IPv6 sizes) only where IPv6 is counted.
    g_flows.fit();
    const Inserted flow =
        from != nullptr ? g_flow6Table->insertBelow(from, record) : g_flow6Table->insert(record);
    const bool created = isNew(flow);
    g_hosts.fit();
    const Inserted host = created
                              ? g_host6Table->insert(new Host6Record(dstAddr, time, int64_t(0)))
                              : g_host6Table->insert(new Host6Record(dstAddr, int64_t(0), time));
    if (created) g_flows.fit();
    if (isNew(host)) g_hosts.fit();
    if (listener != nullptr) {
        if (flow == Inserted::kMergedWithAlert || host == Inserted::kMergedWithAlert)
            listener->alerted6(listener->context, dstAddr);
        listener->counted6(listener->context, dstAddr, created);
    }
}

void fitTableCapacities() {
    g_flows.fit();
    g_hosts.fit();
}
