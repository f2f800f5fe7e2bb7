/*
 * Sweeps whichever tables are due at the current packet time. Each kind's IPv4 sweep and report
 * come first, then, once IPv6 is counted, its IPv6 sweep, report and a refit of the shared
 * budgets.
 */
#include "tables/sweep_schedule.h"

#include "tables/clock.h"
#include "tables/tables.h"

SweepsRun SweepSchedule::run() {
    SweepsRun swept{false, false};
    if (secondsBetween(flowSweepRef, g_packetTime) > 9) {
        flowSweepRef = g_packetTime;
        g_flowTable->sweep(flowExpired);
        reportFlowTableFull();
        if (ipv6Counted()) {
            g_flow6Table->sweep(flow6Expired);
            reportFlow6TableFull();
            // Both sweeps shrank their tables, so each capacity is refit to what the other family
            // now leaves of the shared budget.
            fitTableCapacities();
        }
        swept.flows = true;
    }
    if (secondsBetween(hostSweepRef, g_packetTime) > 19) {
        hostSweepRef = g_packetTime;
        g_hostTable->sweep(hostExpired);
        reportHostTableFull();
        if (ipv6Counted()) {
            g_host6Table->sweep(host6Expired);
            reportHost6TableFull();
            fitTableCapacities();
        }
        swept.hosts = true;
    }
    return swept;
}
