// The monitor's two tables, and the work of one flow observation on them.
#ifndef SURGEWATCH_TABLES_H
#define SURGEWATCH_TABLES_H

#include <cstdint>

#include "decode.h"
#include "flow.h"
#include "host.h"

// The two tables, created by createTables and never destroyed.
extern FlowTable* g_flowTable;
extern HostTable* g_hostTable;

// Creates the two empty tables, g_flowTable and then g_hostTable; they live
// until the process ends.
void createTables();

// Table capacities. Under a flood of new flows (random sources) every
// packet can make a record, and a table without a bound grows until the
// allocation fails and ends the monitor in the middle of the attack. Each
// table therefore links at most its capacity of records (SearchTree::
// setCapacity), and a new record that finds it full is stored after an
// early sweep removed the most idle records (SearchTree::makeRoom): a flow
// record takes kFlowRecordBytes, a host record kHostRecordBytes, from pools
// that keep the high-water mark.
constexpr uint64_t kFlowRecordBytes = sizeof(FlowRecord);
constexpr uint64_t kHostRecordBytes = sizeof(HostRecord);

// The capacity each table gets by default when both full may take
// `tableBytes` (memory_budget.h): as many records as fit in it, the same
// number in each table (a host record exists only while flows to it come,
// so the host table rarely fills first). At least 1, at most UINT32_MAX.
uint32_t defaultTableCapacity(uint64_t tableBytes);

// Sets both tables' capacities: SURGEWATCH_MAX_FLOWS and SURGEWATCH_MAX_HOSTS
// (records, 1 to UINT32_MAX) where set, else defaultTableCapacity of the
// memory budget of this process (memoryBudget of the machine's physical
// memory and the process's memory limit), each open capture of which holds
// a kernel ring of `ringBytes`. A bad value is refused (settings.h):
// answers false. When the limit lowers a default capacity, one line at
// kInfoPriority: "Memory limit 512 MiB (memory.max of cgroup /a.service):
// tables hold at most N flows and M destinations", the capacities set.
// When capacities set by hand ask for more than the memory holds (both
// tables full in MemoryBudget::holdBytes), a warning: "Warning: tables of
// N flows and M destinations do not fit in memory: 24105 MiB (physical
// memory) hold at most H flows and H destinations". Memory in MiB, rounded
// down.
bool setTableCapacities(uint64_t ringBytes);

// After a sweep of the table: when early sweeps made room in it since the
// last such line, one warning (system log, then standard output, stamped
// under surgewatch-replay -t as the sweep line before it):
// "Flow table full: E early sweeps since the last report removed N flows
// idle S s or more (capacity C)", S the least idle seconds of any record
// they removed; the host table's "Host table full: ... N destinations
// ...". Singular "sweep", "flow", "destination" for one. Nothing otherwise.
void reportFlowTableFull();
void reportHostTableFull();

// Who hears what the tables made of each observation: surgewatch-replay -c
// counts it (counts.h); the monitor has no listener. The table layer owns
// this interface and calls it; the listener owns what it keeps. With no
// listener set, the work per observation is one test of a pointer.
struct ObservationListener {
    void* context;
    // Before the tables work on an observation at packet time `time`.
    void (*before)(void* context, int64_t time);
    // After: the host table counted the observation towards `dstAddr`
    // (wire order) as a new flow, or as a packet of a known flow.
    void (*counted)(void* context, uint32_t dstAddr, bool newFlow);
    // After, before `counted`: a flow towards `dstAddr`, or the destination
    // itself, raised an alert on this observation.
    void (*alerted)(void* context, uint32_t dstAddr);
};

// Sets the listener of every observation from now on (the caller keeps it
// alive), or none with null.
void setObservationListener(const ObservationListener* listener);

// Builds the flow record of one observation at packet time `time`, its
// digest included: the one record, and the one digest, of a packet.
inline FlowRecord* buildRecord(const FlowObservation& o, int64_t time) {
    return new FlowRecord(o.srcAddr, o.dstAddr, o.srcPort, o.dstPort, o.tcpFlags, o.protocol, o.tos,
                          o.length, time);
}

// Hands one flow record built for a packet (owned; freed when it is merged)
// to g_flowTable and the packet's destination observation, at packet time
// `time`, to g_hostTable: a new flow counts as a new flow of its
// destination, a known one as a packet. `from`, when given, is a record of
// g_flowTable on the record's path from the root (see
// SearchTree::insertBelow): the flow table's descent starts there.
void countObservation(FlowRecord* record, int64_t time, FlowRecord* from = nullptr);

#endif
