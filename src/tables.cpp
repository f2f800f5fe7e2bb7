/*
 * Keeps the two global tables and the optional observation listener, sizes the tables from the
 * memory budget or the environment, reports early sweeps, and passes each packet's flow record to
 * the flow table and then its destination to the host table. createTables must run before
 * setTableCapacities, the reports and countObservation, because all of them dereference the
 * globals. The listener pointer is read once per observation, so before, alerted and counted all
 * reach the same listener.
 */
#include "tables.h"

#include <cinttypes>
#include <cstdlib>
#include <optional>

#include "alert.h"
#include "memory_budget.h"
#include "settings.h"

FlowTable* g_flowTable = nullptr;
HostTable* g_hostTable = nullptr;

namespace {
const ObservationListener* g_listener = nullptr;
}  // namespace

void setObservationListener(const ObservationListener* listener) { g_listener = listener; }

void createTables() {
    g_flowTable = new FlowTable();
    g_hostTable = new HostTable();
}

uint32_t defaultTableCapacity(uint64_t tableBytes) {
    // Both tables get the same count. If the two record sizes totalled 200 bytes, 1000 bytes would
    // give 5 records each, and anything under 200 bytes would be raised to 1.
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
    // An unset variable leaves the default in place. Because of the short-circuit, a bad flows
    // value is reported and the hosts variable is never read.
    if (!readCountSetting("SURGEWATCH_MAX_FLOWS", 1, UINT32_MAX, flows) ||
        !readCountSetting("SURGEWATCH_MAX_HOSTS", 1, UINT32_MAX, hosts))
        return false;
    // The values alone cannot show whether a variable was set to the default, so the environment
    // is checked again.
    const bool flowsByHand = getenv("SURGEWATCH_MAX_FLOWS") != nullptr;
    const bool hostsByHand = getenv("SURGEWATCH_MAX_HOSTS") != nullptr;
    // The info line appears only when a limit exists, at least one table still uses the default,
    // and the limit gives fewer records than physical memory alone would.
    if (limit && !(flowsByHand && hostsByHand) &&
        byDefault < defaultTableCapacity(budget.physicalTableBytes))
        writeInfo("Memory limit %" PRIu64 " MiB (%s): tables hold at most %" PRIu64
                  " flows and %" PRIu64 " destinations",
                  limit->bytes >> 20, limit->source.c_str(), flows, hosts);
    if ((flowsByHand || hostsByHand) &&
        flows * kFlowRecordBytes + hosts * kHostRecordBytes > budget.holdBytes) {
        // This is the per-table count if both tables held the same number of records within
        // holdBytes.
        const uint64_t holds = budget.holdBytes / (kFlowRecordBytes + kHostRecordBytes);
        // The limit's source is named only when the limit is below physical memory; otherwise the
        // text says "physical memory".
        const bool limited = limit && limit->bytes < physical;
        writeWarning("Warning: tables of %" PRIu64 " flows and %" PRIu64
                     " destinations do not fit in memory: %" PRIu64
                     " MiB (%s) hold at most %" PRIu64 " flows and %" PRIu64 " destinations",
                     flows, hosts, budget.memoryBytes >> 20,
                     limited ? limit->source.c_str() : "physical memory", holds, holds);
    }
    // The narrowing keeps the value, because both the defaults and the settings are bounded by
    // UINT32_MAX.
    g_flowTable->setCapacity(uint32_t(flows));
    g_hostTable->setCapacity(uint32_t(hosts));
    return true;
}

namespace {
// The warning after a sweep of `table` when early sweeps made room in it
// since the last one: `one` and `many` name its records.
template <typename Table>
void reportTableFull(Table& table, const char* name, const char* one, const char* many) {
    const EarlySweeps early = table.takeEarlySweeps();
    // No line is written when no early sweep made room since the last report.
    if (early.sweeps == 0) return;
    writeTableWarning("%s table full: %" PRIu64 " early %s since the last report removed %" PRIu64
                      " %s idle %u s or more (capacity %u)",
                      name, early.sweeps, early.sweeps == 1 ? "sweep" : "sweeps", early.removed,
                      early.removed == 1 ? one : many, early.leastIdle, table.capacity());
}
}  // namespace

void reportFlowTableFull() { reportTableFull(*g_flowTable, "Flow", "flow", "flows"); }

void reportHostTableFull() { reportTableFull(*g_hostTable, "Host", "destination", "destinations"); }

void countObservation(FlowRecord* record, int64_t time, FlowRecord* from) {
    // The record is freed when it merges: its destination is read first.
    const uint32_t dstAddr = record->dstAddr;
    // One load and a branch not taken, unless someone listens.
    const ObservationListener* const listener = g_listener;
    if (listener != nullptr) listener->before(listener->context, time);
    // With `from`, the descent starts partway down the tree instead of at the root.
    const Inserted flow =
        from != nullptr ? g_flowTable->insertBelow(from, record) : g_flowTable->insert(record);
    const bool created = isNew(flow);
    // A new flow passes the time as the second argument, while a known flow passes it as the
    // third, with 0 in the other.
    const Inserted host = created ? g_hostTable->insert(new HostRecord(dstAddr, time, int64_t(0)))
                                  : g_hostTable->insert(new HostRecord(dstAddr, int64_t(0), time));
    if (listener != nullptr) {
        // alerted is called at most once per observation, even when both tables raised an alert.
        if (flow == Inserted::kMergedWithAlert || host == Inserted::kMergedWithAlert)
            listener->alerted(listener->context, dstAddr);
        listener->counted(listener->context, dstAddr, created);
    }
}
