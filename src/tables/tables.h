// The monitor's two tables, and the work of one flow observation on them.
#ifndef SURGEWATCH_TABLES_H
#define SURGEWATCH_TABLES_H

#include <cstdint>

#include "decode/decode.h"
#include "decode/decode6.h"
#include "tables/flow.h"
#include "tables/flow6.h"
#include "tables/host.h"
#include "tables/host6.h"

// The tables, created by createTables and never destroyed: the IPv4 flows
// and destinations, and beside them the IPv6 ones, counted by the same
// rules in tables of their own.
extern FlowTable* g_flowTable;
extern HostTable* g_hostTable;
extern Flow6Table* g_flow6Table;
extern Host6Table* g_host6Table;

// Creates the empty tables, g_flowTable, g_hostTable, g_flow6Table and
// g_host6Table; they live until the process ends.
void createTables();

// Makes the tables of each kind that are g_flowTable and g_flow6Table,
// g_hostTable and g_host6Table now share a budget (see below), none set
// yet: until setTableCapacities, a table whose capacity is set by hand
// makes room in itself. createTables calls it; so do tests that install
// tables of their own. IPv6 counts as not yet counted again.
void shareTableBudgets();

// True once an IPv6 observation has been counted: from then on every sweep
// of a table is followed by the sweep of its IPv6 counterpart and its line
// ("IPv6 flow cleanup took ...", "IPv6 host cleanup took ..."). Before,
// the IPv6 tables are empty and say nothing, so that IPv4 traffic prints
// exactly what it prints without them.
bool ipv6Counted();

// Table capacities. Under a flood of new flows (random sources) every
// packet can make a record, and a table without a bound grows until the
// allocation fails and ends the monitor in the middle of the attack. Each
// table therefore links at most its capacity of records (SearchTree::
// setCapacity), and a new record that finds it full is stored after an
// early sweep removed the most idle records (SearchTree::makeRoom): a flow
// record takes kFlowRecordBytes, a host record kHostRecordBytes, from pools
// that keep the high-water mark.
//
// The IPv4 and IPv6 tables of a kind share one budget: the bytes that the
// capacity's IPv4 records take. A table is full when its new record would
// take the budget past that (its capacity falls as the other family's
// table grows), and then one early sweep ranks the records of both tables
// together and removes the most idle of either family until it has freed
// the share of the budget that one table alone would free: the same
// records as without the other table while that one is empty.
constexpr uint64_t kFlowRecordBytes = sizeof(FlowRecord);
constexpr uint64_t kHostRecordBytes = sizeof(HostRecord);
constexpr uint64_t kFlow6RecordBytes = sizeof(Flow6Record);
constexpr uint64_t kHost6RecordBytes = sizeof(Host6Record);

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
// The same for the IPv6 tables: "IPv6 flow table full: ..." and "IPv6 host
// table full: ...", the capacity being the IPv6 records the whole budget
// holds.
void reportFlow6TableFull();
void reportHost6TableFull();

// Sets each table's capacity to what the shared budget leaves beside the
// records of the other family's table of its kind: after a sweep of the
// IPv6 tables.
void fitTableCapacities();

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
    // The same two for an IPv6 observation.
    void (*counted6)(void* context, const Ipv6Address& dstAddr, bool newFlow);
    void (*alerted6)(void* context, const Ipv6Address& dstAddr);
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

// The same for IPv6: the record of one observation, and its handing to
// g_flow6Table and g_host6Table.
inline Flow6Record* buildRecord6(const Flow6Observation& o, int64_t time) {
    return new Flow6Record(o.srcAddr, o.dstAddr, o.srcPort, o.dstPort, o.tcpFlags, o.protocol,
                           o.tos, o.length, time);
}
void countObservation6(Flow6Record* record, int64_t time, Flow6Record* from = nullptr);

#endif
