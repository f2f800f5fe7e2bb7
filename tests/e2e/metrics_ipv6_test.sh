#!/usr/bin/env bash
# The lines of IPv6 watching (an addition) as metrics, from the real
# monitor: it captures an IPv6 UDP flood on the loopback of this test's own
# network namespace with the filter `ip6`, as a service instance would
# (identity surgewatch@lo), under this test's rsyslogd, which writes every
# line to a file with the shipped snippet (25-surgewatch-metrics.conf); the
# standard output goes through logger at daemon.info, as the unit's journal
# hands it on. The shipped mtail program over that file must count what the
# monitor printed: the IPv6 flow alert under its compressed addresses, the
# IPv6 flow table's sweeps as table "ipv6_flow" beside the IPv4 table's.
. "$(dirname "$0")/lib.sh"
own_network
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
for tool in mtail tcpreplay python3; do
    command -v "$tool" >/dev/null || fail "$tool is needed (scripts/test installs it)"
done

log="$TEST_DIR/metrics.log"
sed "s|/var/log/surgewatch-metrics.log|$log|" "$source_dir/packaging/rsyslog/25-surgewatch-metrics.conf" \
    >"$TEST_DIR/metrics.conf"
grep -q "file=\"$log\"" "$TEST_DIR/metrics.conf" || fail "metrics example not rewritten"
start_syslog "$TEST_DIR/metrics.conf"

# One frame on lo (Ethernet, zero addresses): IPv6 2001:db8::7 ->
# 2001:db8::5, traffic class 0xB8 (DSCP 2E), UDP 4607 -> 53.
python3 - "$TEST_DIR/flow6.pcap" <<'PY'
import socket, struct, sys
udp = struct.pack("!HHHH", 4607, 53, 8, 0)
ip6 = struct.pack("!IHBB16s16s", 6 << 28 | 0xB8 << 20, len(udp), 17, 64,
                  socket.inet_pton(socket.AF_INET6, "2001:db8::7"),
                  socket.inet_pton(socket.AF_INET6, "2001:db8::5"))
frame = bytes(12) + b"\x86\xdd" + ip6 + udp
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    f.write(struct.pack("<IIII", 1, 0, len(frame), len(frame)) + frame)
PY

out="$TEST_DIR/monitor.out"
SURGEWATCH_SYSLOG_IDENT=surgewatch@lo spawn_with_syslog "$SURGEWATCH" lo ip6 \
    > >(tee "$out" | logger -u "$SYSLOG_SOCKET" -t surgewatch@lo -p daemon.info)
monitor=$SPAWNED_PID
wait_for_line "$out" '^Detecting IP layer offset in bytes\.\.\. 14 done$' 30 ||
    fail "the monitor did not start: $(cat "$out")"

rate='[0-9]+\.[0-9]{2}'
flood_lo_until "$TEST_DIR/flow6.pcap" "$out" \
    "^FLOOD: 2001:db8::5 - $rate udp packets/s from 2001:db8::7 \\[DSCP 2E\\]\$" "the monitor"
# A trickle moves the packet clock on to the flow sweep, whose IPv6 line
# follows the IPv4 one.
in_netns "$SURGEWATCH_TEST_NETNS" timeout 15 tcpreplay -q -i lo --pps=20 --loop=300 -K \
    "$TEST_DIR/flow6.pcap" >"$TEST_DIR/trickle.out" 2>&1 &
trickle=$!
on_exit "kill $trickle 2>/dev/null"
wait_for_line "$out" '^IPv6 flow cleanup took [0-9]+\.[0-9]+ seconds \([0-9]+ -> [0-9]+\)$' 15 ||
    fail "no IPv6 flow sweep: $(tail -n 5 "$out")"
kill "$trickle" 2>/dev/null || true
stop_process "$monitor"
syslog_sync
grep -B1 '^IPv6 flow cleanup' "$out" | head -n 1 | grep -q '^Flow cleanup took ' ||
    fail "the IPv6 sweep line does not follow the IPv4 one: $(cat "$out")"

# What the metrics must say, from the monitor's own standard output.
alerts=$(grep -cE "^FLOOD: 2001:db8::5 - $rate udp packets/s from 2001:db8::7 " "$out")
sweeps=$(grep -c '^IPv6 flow cleanup took ' "$out")
ipv4_sweeps=$(grep -c '^Flow cleanup took ' "$out")
last=$(grep '^IPv6 flow cleanup took ' "$out" | tail -n 1)
before=$(sed -E 's/.*\(([0-9]+) -> ([0-9]+)\)$/\1/' <<<"$last")
after=$(sed -E 's/.*\(([0-9]+) -> ([0-9]+)\)$/\2/' <<<"$last")
[ "$(grep -cE " local6\\.alert surgewatch@lo: FLOOD: 2001:db8::5 " "$log")" -eq "$alerts" ] ||
    fail "syslog copies in the file: $(grep FLOOD "$log")"

mtail_metrics "$log" "$TEST_DIR/metrics.txt"
instance='interface="lo",prog="surgewatch\.mtail",sensor="[^"]+"'
expected=(
    "^surgewatch_alerts_total\\{destination=\"2001:db8::5\",interface=\"lo\",prog=\"surgewatch\\.mtail\",rule=\"flow\",sensor=\"[^\"]+\",source=\"2001:db8::7\"\\} $alerts\$"
    "^surgewatch_sweeps_total\\{$instance,table=\"ipv6_flow\"\\} $sweeps\$"
    "^surgewatch_sweeps_total\\{$instance,table=\"flow\"\\} $ipv4_sweeps\$"
    "^surgewatch_table_entries_before\\{$instance,table=\"ipv6_flow\"\\} $before\$"
    "^surgewatch_table_entries_after\\{$instance,table=\"ipv6_flow\"\\} $after\$"
    "^surgewatch_table_removed_early_total\\{$instance,table=\"ipv6_flow\"\\} 0\$"
)
for pattern in "${expected[@]}"; do
    grep -qE -- "$pattern" "$TEST_DIR/metrics.txt" ||
        fail "no metric [$pattern]; got: $(grep '^surgewatch_' "$TEST_DIR/metrics.txt")"
done
echo "$alerts IPv6 flow alerts and $sweeps IPv6 flow sweeps ($before -> $after) of the real monitor in mtail's metrics: ok"
