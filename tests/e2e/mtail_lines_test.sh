#!/usr/bin/env bash
# The shipped mtail program (packaging/mtail) over a file of lines as the
# shipped rsyslog template writes them, every kind the monitor logs and
# some it does not: the metrics mtail exports, exactly. Each alert,
# failure, warning and heartbeat comes twice, as syslog and the journal
# hand it on, and counts once; lines of other programs or levels count
# nowhere; the identity surgewatch@INTERFACE gives the interface label.
. "$(dirname "$0")/lib.sh"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
command -v mtail >/dev/null || fail "mtail is needed (scripts/test installs it)"

# Two sensors, as on a collector that gathers several: sensor-a runs the
# service on eth1 and on any (identity surgewatch@INTERFACE; the journal's
# copies carry a process id), sensor-b a monitor started by hand (plain
# surgewatch, no interface).
cat >"$TEST_DIR/lines.log" <<'LINES'
2026-12-10T11:31:00.000000+00:00 sensor-a daemon.info surgewatch@eth1[812]: Opening interface eth1... done
2026-12-10T11:31:00.000000+00:00 sensor-a daemon.info surgewatch@eth1[812]: Detecting IP layer offset in bytes... 14 done
2026-12-10T11:31:07.250000+00:00 sensor-a local6.alert surgewatch@eth1: FLOOD: 198.51.100.5 - 2000.17 tcp packets/s from 192.0.2.7 [DSCP 2E]
2026-12-10T11:31:07.250100+00:00 sensor-a daemon.info surgewatch@eth1[812]: FLOOD: 198.51.100.5 - 2000.17 tcp packets/s from 192.0.2.7 [DSCP 2E]
2026-12-10T11:31:08.000000+00:00 sensor-a daemon.info surgewatch@eth1[812]: Flow cleanup took 0.00012 seconds (5210 -> 12)
2026-12-10T11:31:09.000000+00:00 sensor-a local6.alert surgewatch@eth1: FLOOD: 198.51.100.6 - 100.17 flows/s
2026-12-10T11:31:09.000000+00:00 sensor-a daemon.info surgewatch@eth1[812]: FLOOD: 198.51.100.6 - 100.17 flows/s
2026-12-10T11:31:13.000000+00:00 sensor-a local6.alert surgewatch@eth1: FLOOD: 198.51.100.5 - 2212.50 tcp packets/s from 192.0.2.7 [DSCP 2E]
2026-12-10T11:31:13.000000+00:00 sensor-a daemon.info surgewatch@eth1[812]: FLOOD: 198.51.100.5 - 2212.50 tcp packets/s from 192.0.2.7 [DSCP 2E]
2026-12-10T11:31:14.000000+00:00 sensor-a local6.alert surgewatch@eth1: FLOOD: 198.51.100.5 - 2100.00 47 packets/s from 192.0.2.8 [DSCP 00]
2026-12-10T11:31:14.000000+00:00 sensor-a local6.alert surgewatch@eth1: FLOOD: 198.51.100.5 - 5012.33 packets/s
2026-12-10T11:31:14.000000+00:00 sensor-a daemon.info surgewatch@eth1[812]: FLOOD: 198.51.100.5 - 5012.33 packets/s
2026-12-10T11:31:18.000000+00:00 sensor-a daemon.info surgewatch@eth1[812]: Flow cleanup took 0.00020 seconds (12 -> 9)
2026-12-10T11:31:18.000000+00:00 sensor-a local6.warning surgewatch@eth1: Capture dropped 317349 packets since the last report (12000000 received)
2026-12-10T11:31:18.000000+00:00 sensor-a daemon.info surgewatch@eth1[812]: Capture dropped 317349 packets since the last report (12000000 received)
2026-12-10T11:31:18.000000+00:00 sensor-a local6.warning surgewatch@eth1: Flow table full: 3 early sweeps since the last report removed 1000 flows idle 6 s or more (capacity 1048576)
2026-12-10T11:31:18.000000+00:00 sensor-a daemon.info surgewatch@eth1[812]: Flow table full: 3 early sweeps since the last report removed 1000 flows idle 6 s or more (capacity 1048576)
2026-12-10T11:31:20.000000+00:00 sensor-a daemon.info surgewatch@eth1[812]: Host cleanup took 0.00004 seconds (3 -> 1)
2026-12-10T11:31:28.000000+00:00 sensor-a local6.warning surgewatch@eth1: Capture dropped 51 packets since the last report (9000 received)
2026-12-10T11:31:28.000000+00:00 sensor-a local6.warning surgewatch@eth1: Flow table full: 1 early sweep since the last report removed 234 flows idle 4 s or more (capacity 1048576)
2026-12-10T11:31:30.000000+00:00 sensor-a local6.alert surgewatch@eth1: monitor_loop.cpp 113 pcap_dispatch failed with error: The interface went down
2026-12-10T11:31:30.000000+00:00 sensor-a daemon.info surgewatch@eth1[812]: monitor_loop.cpp 113 pcap_dispatch failed with error: The interface went down
2026-12-10T11:31:31.000000+00:00 sensor-a local6.info surgewatch@eth1: FLOOD: 198.51.100.9 - 999.99 flows/s
2026-12-10T11:31:31.000000+00:00 sensor-a local6.alert other: FLOOD: 198.51.100.9 - 999.99 flows/s
2026-12-10T11:31:31.000000+00:00 sensor-a local6.alert other@eth1: FLOOD: 198.51.100.9 - 999.99 flows/s
2026-12-10T11:31:31.000000+00:00 sensor-a local6.alert surgewatchd: FLOOD: 198.51.100.9 - 999.99 flows/s
2026-12-10T11:31:31.000000+00:00 sensor-a daemon.info other: Flow cleanup took 0.00001 seconds (1 -> 0)
2026-12-10T11:31:31.000000+00:00 sensor-a local6.alert surgewatch@eth1: Flow cleanup took 0.00001 seconds (1 -> 0)
2026-12-10T11:31:31.000000+00:00 sensor-a local6.warning surgewatch@eth1: Heartbeat: 5 packets received, 5 dropped since the last heartbeat
2026-12-10T11:31:31.000000+00:00 sensor-a daemon.info surgewatch@eth1[812]: Heartbeat: 5 packets received, 5 dropped since the last heartbeat
2026-12-10T11:31:35.000000+00:00 sensor-a local6.warning surgewatch@eth1: Capture reopened on eth1
2026-12-10T11:31:35.000000+00:00 sensor-a daemon.info surgewatch@eth1[812]: Capture reopened on eth1
2026-12-10T11:32:00.000000+00:00 sensor-a local6.info surgewatch@eth1: Heartbeat: 12009000 packets received, 317400 dropped since the last heartbeat
2026-12-10T11:32:00.000000+00:00 sensor-a daemon.info surgewatch@eth1[812]: Heartbeat: 12009000 packets received, 317400 dropped since the last heartbeat
2026-12-10T11:33:00.000000+00:00 sensor-a local6.info surgewatch@eth1: Heartbeat: 700 packets received, 0 dropped since the last heartbeat
2026-12-10T11:33:00.000000+00:00 sensor-a daemon.info surgewatch@eth1[812]: Heartbeat: 700 packets received, 0 dropped since the last heartbeat
2026-12-10T11:31:00.000000+00:00 sensor-a daemon.info surgewatch@any[813]: Detecting IP layer offset in bytes... 16 done
2026-12-10T11:31:00.000000+00:00 sensor-a local6.warning surgewatch@any: Warning: the any device sees a forwarded packet twice (on its way in and out); rates of forwarded traffic read double
2026-12-10T11:31:00.000000+00:00 sensor-a daemon.info surgewatch@any[813]: Warning: the any device sees a forwarded packet twice (on its way in and out); rates of forwarded traffic read double
2026-12-10T11:31:09.000000+00:00 sensor-a local6.alert surgewatch@any: FLOOD: 198.51.100.6 - 201.00 flows/s
2026-12-10T11:31:09.000000+00:00 sensor-a daemon.info surgewatch@any[813]: FLOOD: 198.51.100.6 - 201.00 flows/s
2026-12-10T11:31:20.000000+00:00 sensor-a local6.warning surgewatch@any: Host table full: 2 early sweeps since the last report removed 70 destinations idle 0 s or more (capacity 4096)
2026-12-10T11:31:20.000000+00:00 sensor-a daemon.info surgewatch@any[813]: Host table full: 2 early sweeps since the last report removed 70 destinations idle 0 s or more (capacity 4096)
2026-12-10T11:31:50.000000+00:00 sensor-a local6.info surgewatch@any: Heartbeat: 9000 packets received, 0 dropped since the last heartbeat
2026-12-10T12:00:00Z sensor-b local6.alert surgewatch: startup.cpp 30 Cannot open pcap device: eth9: No such device exists
2026-12-10T12:00:00Z sensor-b daemon.info surgewatch: startup.cpp 30 Cannot open pcap device: eth9: No such device exists
2026-12-10T12:00:30Z sensor-b local6.info surgewatch: Memory limit 512 MiB (memory.max of cgroup /user.slice): tables hold at most 4294967295 flows and 1454899 destinations
2026-12-10T12:00:30Z sensor-b daemon.info surgewatch: Memory limit 512 MiB (memory.max of cgroup /user.slice): tables hold at most 4294967295 flows and 1454899 destinations
2026-12-10T12:00:30Z sensor-b local6.warning surgewatch: Warning: tables of 4294967295 flows and 1454899 destinations do not fit in memory: 512 MiB (memory.max of cgroup /user.slice) hold at most 1454899 flows and 1454899 destinations
2026-12-10T12:00:30Z sensor-b daemon.info surgewatch: Warning: tables of 4294967295 flows and 1454899 destinations do not fit in memory: 512 MiB (memory.max of cgroup /user.slice) hold at most 1454899 flows and 1454899 destinations
2026-12-10T12:01:00Z sensor-b local6.warning surgewatch: Warning: the filter matches no IPv4 packet; nothing will be counted
2026-12-10T12:01:00Z sensor-b daemon.info surgewatch: Warning: the filter matches no IPv4 packet; nothing will be counted
2026-12-10T12:02:00Z sensor-b local6.info surgewatch[77]: Heartbeat: 0 packets received, 0 dropped since the last heartbeat
2026-12-10T12:02:00Z sensor-b daemon.info surgewatch: Heartbeat: 0 packets received, 0 dropped since the last heartbeat
LINES

mtail_metrics "$TEST_DIR/lines.log" "$TEST_DIR/metrics.txt"

# 2026-12-10T11:31:07Z is 1796902267 s after 1970; timestamps are whole
# seconds. A flow alert's series is that of its destination and source;
# its value belongs to the latest alert (in its own protocol: any name, or
# a number). The counters of each instance start at 0 with its first line,
# those of the IPv6 tables too.
# A heartbeat counts from its local6.info copy only.
cat >"$TEST_DIR/expected.txt" <<'EXPECTED'
surgewatch_alert_rate{destination="198.51.100.5",interface="eth1",rule="flow",sensor="sensor-a",source="192.0.2.7"} 2212.5
surgewatch_alert_rate{destination="198.51.100.5",interface="eth1",rule="flow",sensor="sensor-a",source="192.0.2.8"} 2100
surgewatch_alert_rate{destination="198.51.100.5",interface="eth1",rule="packets",sensor="sensor-a",source=""} 5012.33
surgewatch_alert_rate{destination="198.51.100.6",interface="any",rule="flows",sensor="sensor-a",source=""} 201
surgewatch_alert_rate{destination="198.51.100.6",interface="eth1",rule="flows",sensor="sensor-a",source=""} 100.17
surgewatch_alerts_total{destination="198.51.100.5",interface="eth1",rule="flow",sensor="sensor-a",source="192.0.2.7"} 2
surgewatch_alerts_total{destination="198.51.100.5",interface="eth1",rule="flow",sensor="sensor-a",source="192.0.2.8"} 1
surgewatch_alerts_total{destination="198.51.100.5",interface="eth1",rule="packets",sensor="sensor-a",source=""} 1
surgewatch_alerts_total{destination="198.51.100.6",interface="any",rule="flows",sensor="sensor-a",source=""} 1
surgewatch_alerts_total{destination="198.51.100.6",interface="eth1",rule="flows",sensor="sensor-a",source=""} 1
surgewatch_capture_dropped_packets_total{interface="",sensor="sensor-b"} 0
surgewatch_capture_dropped_packets_total{interface="any",sensor="sensor-a"} 0
surgewatch_capture_dropped_packets_total{interface="eth1",sensor="sensor-a"} 317400
surgewatch_capture_reopened_total{interface="",sensor="sensor-b"} 0
surgewatch_capture_reopened_total{interface="any",sensor="sensor-a"} 0
surgewatch_capture_reopened_total{interface="eth1",sensor="sensor-a"} 1
surgewatch_failures_total{interface="",sensor="sensor-b"} 1
surgewatch_failures_total{interface="any",sensor="sensor-a"} 0
surgewatch_failures_total{interface="eth1",sensor="sensor-a"} 1
surgewatch_heartbeat_dropped_packets_total{interface="",sensor="sensor-b"} 0
surgewatch_heartbeat_dropped_packets_total{interface="any",sensor="sensor-a"} 0
surgewatch_heartbeat_dropped_packets_total{interface="eth1",sensor="sensor-a"} 317400
surgewatch_heartbeat_received_packets_total{interface="",sensor="sensor-b"} 0
surgewatch_heartbeat_received_packets_total{interface="any",sensor="sensor-a"} 9000
surgewatch_heartbeat_received_packets_total{interface="eth1",sensor="sensor-a"} 1.20097e+07
surgewatch_last_alert_timestamp_seconds{destination="198.51.100.5",interface="eth1",rule="flow",sensor="sensor-a",source="192.0.2.7"} 1.796902273e+09
surgewatch_last_alert_timestamp_seconds{destination="198.51.100.5",interface="eth1",rule="flow",sensor="sensor-a",source="192.0.2.8"} 1.796902274e+09
surgewatch_last_alert_timestamp_seconds{destination="198.51.100.5",interface="eth1",rule="packets",sensor="sensor-a",source=""} 1.796902274e+09
surgewatch_last_alert_timestamp_seconds{destination="198.51.100.6",interface="any",rule="flows",sensor="sensor-a",source=""} 1.796902269e+09
surgewatch_last_alert_timestamp_seconds{destination="198.51.100.6",interface="eth1",rule="flows",sensor="sensor-a",source=""} 1.796902269e+09
surgewatch_last_heartbeat_timestamp_seconds{interface="",sensor="sensor-b"} 1.79690412e+09
surgewatch_last_heartbeat_timestamp_seconds{interface="any",sensor="sensor-a"} 1.79690231e+09
surgewatch_last_heartbeat_timestamp_seconds{interface="eth1",sensor="sensor-a"} 1.79690238e+09
surgewatch_last_sweep_timestamp_seconds{interface="eth1",sensor="sensor-a",table="flow"} 1.796902278e+09
surgewatch_last_sweep_timestamp_seconds{interface="eth1",sensor="sensor-a",table="host"} 1.79690228e+09
surgewatch_memory_limit_bytes{interface="",sensor="sensor-b"} 5.36870912e+08
surgewatch_startup_warnings_total{interface="",sensor="sensor-b",warning="any_forwarded_twice"} 0
surgewatch_startup_warnings_total{interface="",sensor="sensor-b",warning="capacity_beyond_memory"} 1
surgewatch_startup_warnings_total{interface="",sensor="sensor-b",warning="filter_matches_no_ipv4"} 1
surgewatch_startup_warnings_total{interface="any",sensor="sensor-a",warning="any_forwarded_twice"} 1
surgewatch_startup_warnings_total{interface="any",sensor="sensor-a",warning="capacity_beyond_memory"} 0
surgewatch_startup_warnings_total{interface="any",sensor="sensor-a",warning="filter_matches_no_ipv4"} 0
surgewatch_startup_warnings_total{interface="eth1",sensor="sensor-a",warning="any_forwarded_twice"} 0
surgewatch_startup_warnings_total{interface="eth1",sensor="sensor-a",warning="capacity_beyond_memory"} 0
surgewatch_startup_warnings_total{interface="eth1",sensor="sensor-a",warning="filter_matches_no_ipv4"} 0
surgewatch_sweep_seconds{interface="eth1",sensor="sensor-a",table="flow"} 0.0002
surgewatch_sweep_seconds{interface="eth1",sensor="sensor-a",table="host"} 4e-05
surgewatch_sweeps_total{interface="eth1",sensor="sensor-a",table="flow"} 2
surgewatch_sweeps_total{interface="eth1",sensor="sensor-a",table="host"} 1
surgewatch_table_capacity{interface="",sensor="sensor-b",table="flow"} 4.294967295e+09
surgewatch_table_capacity{interface="",sensor="sensor-b",table="host"} 1.454899e+06
surgewatch_table_capacity{interface="any",sensor="sensor-a",table="host"} 4096
surgewatch_table_capacity{interface="eth1",sensor="sensor-a",table="flow"} 1.048576e+06
surgewatch_table_early_sweeps_total{interface="",sensor="sensor-b",table="flow"} 0
surgewatch_table_early_sweeps_total{interface="",sensor="sensor-b",table="host"} 0
surgewatch_table_early_sweeps_total{interface="",sensor="sensor-b",table="ipv6_flow"} 0
surgewatch_table_early_sweeps_total{interface="",sensor="sensor-b",table="ipv6_host"} 0
surgewatch_table_early_sweeps_total{interface="any",sensor="sensor-a",table="flow"} 0
surgewatch_table_early_sweeps_total{interface="any",sensor="sensor-a",table="host"} 2
surgewatch_table_early_sweeps_total{interface="any",sensor="sensor-a",table="ipv6_flow"} 0
surgewatch_table_early_sweeps_total{interface="any",sensor="sensor-a",table="ipv6_host"} 0
surgewatch_table_early_sweeps_total{interface="eth1",sensor="sensor-a",table="flow"} 4
surgewatch_table_early_sweeps_total{interface="eth1",sensor="sensor-a",table="host"} 0
surgewatch_table_early_sweeps_total{interface="eth1",sensor="sensor-a",table="ipv6_flow"} 0
surgewatch_table_early_sweeps_total{interface="eth1",sensor="sensor-a",table="ipv6_host"} 0
surgewatch_table_entries_after{interface="eth1",sensor="sensor-a",table="flow"} 9
surgewatch_table_entries_after{interface="eth1",sensor="sensor-a",table="host"} 1
surgewatch_table_entries_before{interface="eth1",sensor="sensor-a",table="flow"} 12
surgewatch_table_entries_before{interface="eth1",sensor="sensor-a",table="host"} 3
surgewatch_table_least_idle_seconds{interface="any",sensor="sensor-a",table="host"} 0
surgewatch_table_least_idle_seconds{interface="eth1",sensor="sensor-a",table="flow"} 4
surgewatch_table_removed_early_total{interface="",sensor="sensor-b",table="flow"} 0
surgewatch_table_removed_early_total{interface="",sensor="sensor-b",table="host"} 0
surgewatch_table_removed_early_total{interface="",sensor="sensor-b",table="ipv6_flow"} 0
surgewatch_table_removed_early_total{interface="",sensor="sensor-b",table="ipv6_host"} 0
surgewatch_table_removed_early_total{interface="any",sensor="sensor-a",table="flow"} 0
surgewatch_table_removed_early_total{interface="any",sensor="sensor-a",table="host"} 70
surgewatch_table_removed_early_total{interface="any",sensor="sensor-a",table="ipv6_flow"} 0
surgewatch_table_removed_early_total{interface="any",sensor="sensor-a",table="ipv6_host"} 0
surgewatch_table_removed_early_total{interface="eth1",sensor="sensor-a",table="flow"} 1234
surgewatch_table_removed_early_total{interface="eth1",sensor="sensor-a",table="host"} 0
surgewatch_table_removed_early_total{interface="eth1",sensor="sensor-a",table="ipv6_flow"} 0
surgewatch_table_removed_early_total{interface="eth1",sensor="sensor-a",table="ipv6_host"} 0
EXPECTED
got=$(grep '^surgewatch_' "$TEST_DIR/metrics.txt" | sed 's/prog="surgewatch\.mtail",//' | LC_ALL=C sort)
diff "$TEST_DIR/expected.txt" <(echo "$got") || fail "metrics differ (< expected, > mtail)"

# IPv6 watching (an addition): sensor-c's service on eth2 watches both
# families. Its alerts name IPv6 addresses in their compressed form, the
# address as the label value; the IPv6 tables' sweeps and full-table lines
# have the tables "ipv6_flow" and "ipv6_host" beside the IPv4 ones, whose
# series keep their values. Each case: a line as rsyslog writes it (without
# the time, sensor and identity), then the series it sets.
ipv6_cases=(
    "local6.alert|FLOOD: 2001:db8::5 - 2000.17 udp packets/s from 2001:db8::7 [DSCP 2E]"
    "daemon.info|FLOOD: 2001:db8::5 - 2000.17 udp packets/s from 2001:db8::7 [DSCP 2E]"
    "local6.alert|FLOOD: 2001:db8::5 - 2212.50 icmpv6 packets/s from 2001:db8::7 [DSCP 00]"
    "local6.alert|FLOOD: 2001:db8::5 - 300.00 ipv6 packets/s from fe80::1:2 [DSCP 00]"
    "local6.alert|FLOOD: 2001:db8::5 - 100.17 flows/s"
    "local6.alert|FLOOD: 2001:db8::5 - 5012.33 packets/s"
    "local6.alert|FLOOD: ::ffff:198.51.100.5 - 5012.33 packets/s"
    "local6.alert|FLOOD: 2001:db8:0:1:1:1:1:1 - 120.00 flows/s"
    "local6.alert|FLOOD: :: - 120.00 flows/s"
    "local6.alert|FLOOD: 198.51.100.5 - 130.00 flows/s"
    "daemon.info|Flow cleanup took 0.00012 seconds (12 -> 3)"
    "daemon.info|IPv6 flow cleanup took 0.00020 seconds (5210 -> 12)"
    "daemon.info|Host cleanup took 0.00001 seconds (4 -> 1)"
    "daemon.info|IPv6 host cleanup took 0.00003 seconds (40 -> 2)"
    "local6.warning|Flow table full: 1 early sweep since the last report removed 1 flow idle 9 s or more (capacity 15000)"
    "local6.warning|IPv6 flow table full: 2 early sweeps since the last report removed 4000 flows idle 6 s or more (capacity 11484)"
    "daemon.info|IPv6 flow table full: 2 early sweeps since the last report removed 4000 flows idle 6 s or more (capacity 11484)"
    "local6.warning|IPv6 flow table full: 1 early sweep since the last report removed 1 flow idle 7 s or more (capacity 11484)"
    "local6.warning|IPv6 host table full: 1 early sweep since the last report removed 250 destinations idle 0 s or more (capacity 1000)"
    "local6.warning|Warning: the filter matches no IPv4 or IPv6 packet; nothing will be counted"
    # Not the monitor's: an address that is no address, or not as it
    # writes one, is no alert; the IPv6 lines at the wrong level or in
    # another case count nowhere.
    "local6.alert|FLOOD: 2001:db8:::5 - 100.17 flows/s"
    "local6.alert|FLOOD: 2001:DB8::5 - 100.17 flows/s"
    "local6.alert|FLOOD: 1:2:3:4:5:6:7:8:9 - 100.17 flows/s"
    "local6.alert|FLOOD: 2001:db8::5::1 - 100.17 flows/s"
    "local6.alert|FLOOD: 2001:db8::12345 - 100.17 flows/s"
    "local6.alert|FLOOD: 2001:db8::g - 100.17 flows/s"
    "local6.alert|FLOOD: 2001:db8::5%eth0 - 100.17 flows/s"
    "local6.alert|FLOOD: [2001:db8::5] - 100.17 flows/s"
    "local6.alert|FLOOD: 2001:db8::5 - 2000.17 udp packets/s from 2001:db8::7:: [DSCP 2E]"
    "local6.alert|FLOOD: 2001:db8::5 - 2000.17 udp packets/s from 2001:db8::7"
    "local6.warning|IPv6 Flow table full: 2 early sweeps since the last report removed 4000 flows idle 6 s or more (capacity 11484)"
    "local6.alert|IPv6 host table full: 2 early sweeps since the last report removed 4000 destinations idle 6 s or more (capacity 11484)"
    "local6.info|IPv6 flow cleanup took 0.00020 seconds (9 -> 1)"
    "daemon.info|IPv6 flows cleanup took 0.00020 seconds (9 -> 1)"
)
second=0
: >"$TEST_DIR/lines6.log"
for case in "${ipv6_cases[@]}"; do
    printf '2026-12-10T11:40:%02d.000000+00:00 sensor-c %s surgewatch@eth2: %s\n' \
        $((second++)) "${case%%|*}" "${case#*|}" >>"$TEST_DIR/lines6.log"
done
mtail_metrics "$TEST_DIR/lines6.log" "$TEST_DIR/metrics6.txt"
# 2026-12-10T11:40:00Z is 1796902800 s after 1970.
cat >"$TEST_DIR/expected6.txt" <<'EXPECTED'
surgewatch_alert_rate{destination="198.51.100.5",interface="eth2",rule="flows",sensor="sensor-c",source=""} 130
surgewatch_alert_rate{destination="2001:db8:0:1:1:1:1:1",interface="eth2",rule="flows",sensor="sensor-c",source=""} 120
surgewatch_alert_rate{destination="2001:db8::5",interface="eth2",rule="flow",sensor="sensor-c",source="2001:db8::7"} 2212.5
surgewatch_alert_rate{destination="2001:db8::5",interface="eth2",rule="flow",sensor="sensor-c",source="fe80::1:2"} 300
surgewatch_alert_rate{destination="2001:db8::5",interface="eth2",rule="flows",sensor="sensor-c",source=""} 100.17
surgewatch_alert_rate{destination="2001:db8::5",interface="eth2",rule="packets",sensor="sensor-c",source=""} 5012.33
surgewatch_alert_rate{destination="::",interface="eth2",rule="flows",sensor="sensor-c",source=""} 120
surgewatch_alert_rate{destination="::ffff:198.51.100.5",interface="eth2",rule="packets",sensor="sensor-c",source=""} 5012.33
surgewatch_alerts_total{destination="198.51.100.5",interface="eth2",rule="flows",sensor="sensor-c",source=""} 1
surgewatch_alerts_total{destination="2001:db8:0:1:1:1:1:1",interface="eth2",rule="flows",sensor="sensor-c",source=""} 1
surgewatch_alerts_total{destination="2001:db8::5",interface="eth2",rule="flow",sensor="sensor-c",source="2001:db8::7"} 2
surgewatch_alerts_total{destination="2001:db8::5",interface="eth2",rule="flow",sensor="sensor-c",source="fe80::1:2"} 1
surgewatch_alerts_total{destination="2001:db8::5",interface="eth2",rule="flows",sensor="sensor-c",source=""} 1
surgewatch_alerts_total{destination="2001:db8::5",interface="eth2",rule="packets",sensor="sensor-c",source=""} 1
surgewatch_alerts_total{destination="::",interface="eth2",rule="flows",sensor="sensor-c",source=""} 1
surgewatch_alerts_total{destination="::ffff:198.51.100.5",interface="eth2",rule="packets",sensor="sensor-c",source=""} 1
surgewatch_capture_dropped_packets_total{interface="eth2",sensor="sensor-c"} 0
surgewatch_capture_reopened_total{interface="eth2",sensor="sensor-c"} 0
surgewatch_failures_total{interface="eth2",sensor="sensor-c"} 0
surgewatch_heartbeat_dropped_packets_total{interface="eth2",sensor="sensor-c"} 0
surgewatch_heartbeat_received_packets_total{interface="eth2",sensor="sensor-c"} 0
surgewatch_last_alert_timestamp_seconds{destination="198.51.100.5",interface="eth2",rule="flows",sensor="sensor-c",source=""} 1.796902809e+09
surgewatch_last_alert_timestamp_seconds{destination="2001:db8:0:1:1:1:1:1",interface="eth2",rule="flows",sensor="sensor-c",source=""} 1.796902807e+09
surgewatch_last_alert_timestamp_seconds{destination="2001:db8::5",interface="eth2",rule="flow",sensor="sensor-c",source="2001:db8::7"} 1.796902802e+09
surgewatch_last_alert_timestamp_seconds{destination="2001:db8::5",interface="eth2",rule="flow",sensor="sensor-c",source="fe80::1:2"} 1.796902803e+09
surgewatch_last_alert_timestamp_seconds{destination="2001:db8::5",interface="eth2",rule="flows",sensor="sensor-c",source=""} 1.796902804e+09
surgewatch_last_alert_timestamp_seconds{destination="2001:db8::5",interface="eth2",rule="packets",sensor="sensor-c",source=""} 1.796902805e+09
surgewatch_last_alert_timestamp_seconds{destination="::",interface="eth2",rule="flows",sensor="sensor-c",source=""} 1.796902808e+09
surgewatch_last_alert_timestamp_seconds{destination="::ffff:198.51.100.5",interface="eth2",rule="packets",sensor="sensor-c",source=""} 1.796902806e+09
surgewatch_last_sweep_timestamp_seconds{interface="eth2",sensor="sensor-c",table="flow"} 1.79690281e+09
surgewatch_last_sweep_timestamp_seconds{interface="eth2",sensor="sensor-c",table="host"} 1.796902812e+09
surgewatch_last_sweep_timestamp_seconds{interface="eth2",sensor="sensor-c",table="ipv6_flow"} 1.796902811e+09
surgewatch_last_sweep_timestamp_seconds{interface="eth2",sensor="sensor-c",table="ipv6_host"} 1.796902813e+09
surgewatch_startup_warnings_total{interface="eth2",sensor="sensor-c",warning="any_forwarded_twice"} 0
surgewatch_startup_warnings_total{interface="eth2",sensor="sensor-c",warning="capacity_beyond_memory"} 0
surgewatch_startup_warnings_total{interface="eth2",sensor="sensor-c",warning="filter_matches_no_ipv4"} 1
surgewatch_sweep_seconds{interface="eth2",sensor="sensor-c",table="flow"} 0.00012
surgewatch_sweep_seconds{interface="eth2",sensor="sensor-c",table="host"} 1e-05
surgewatch_sweep_seconds{interface="eth2",sensor="sensor-c",table="ipv6_flow"} 0.0002
surgewatch_sweep_seconds{interface="eth2",sensor="sensor-c",table="ipv6_host"} 3e-05
surgewatch_sweeps_total{interface="eth2",sensor="sensor-c",table="flow"} 1
surgewatch_sweeps_total{interface="eth2",sensor="sensor-c",table="host"} 1
surgewatch_sweeps_total{interface="eth2",sensor="sensor-c",table="ipv6_flow"} 1
surgewatch_sweeps_total{interface="eth2",sensor="sensor-c",table="ipv6_host"} 1
surgewatch_table_capacity{interface="eth2",sensor="sensor-c",table="flow"} 15000
surgewatch_table_capacity{interface="eth2",sensor="sensor-c",table="ipv6_flow"} 11484
surgewatch_table_capacity{interface="eth2",sensor="sensor-c",table="ipv6_host"} 1000
surgewatch_table_early_sweeps_total{interface="eth2",sensor="sensor-c",table="flow"} 1
surgewatch_table_early_sweeps_total{interface="eth2",sensor="sensor-c",table="host"} 0
surgewatch_table_early_sweeps_total{interface="eth2",sensor="sensor-c",table="ipv6_flow"} 3
surgewatch_table_early_sweeps_total{interface="eth2",sensor="sensor-c",table="ipv6_host"} 1
surgewatch_table_entries_after{interface="eth2",sensor="sensor-c",table="flow"} 3
surgewatch_table_entries_after{interface="eth2",sensor="sensor-c",table="host"} 1
surgewatch_table_entries_after{interface="eth2",sensor="sensor-c",table="ipv6_flow"} 12
surgewatch_table_entries_after{interface="eth2",sensor="sensor-c",table="ipv6_host"} 2
surgewatch_table_entries_before{interface="eth2",sensor="sensor-c",table="flow"} 12
surgewatch_table_entries_before{interface="eth2",sensor="sensor-c",table="host"} 4
surgewatch_table_entries_before{interface="eth2",sensor="sensor-c",table="ipv6_flow"} 5210
surgewatch_table_entries_before{interface="eth2",sensor="sensor-c",table="ipv6_host"} 40
surgewatch_table_least_idle_seconds{interface="eth2",sensor="sensor-c",table="flow"} 9
surgewatch_table_least_idle_seconds{interface="eth2",sensor="sensor-c",table="ipv6_flow"} 7
surgewatch_table_least_idle_seconds{interface="eth2",sensor="sensor-c",table="ipv6_host"} 0
surgewatch_table_removed_early_total{interface="eth2",sensor="sensor-c",table="flow"} 1
surgewatch_table_removed_early_total{interface="eth2",sensor="sensor-c",table="host"} 0
surgewatch_table_removed_early_total{interface="eth2",sensor="sensor-c",table="ipv6_flow"} 4001
surgewatch_table_removed_early_total{interface="eth2",sensor="sensor-c",table="ipv6_host"} 250
EXPECTED
got=$(grep '^surgewatch_' "$TEST_DIR/metrics6.txt" | sed 's/prog="surgewatch\.mtail",//' | LC_ALL=C sort)
diff "$TEST_DIR/expected6.txt" <(echo "$got") || fail "IPv6 metrics differ (< expected, > mtail)"
echo "every kind of line, two sensors, three instances; IPv6 alerts, sweeps and full tables: ok"
