#!/usr/bin/env bash
# A live IPv6 flood: in this test's own network namespace trafgen sends
# into one end of a veth pair, "send", and two monitors capture the other,
# "watch", at the same time: one with the filter `ip or ip6`, one with `ip`.
# trafgen sends six frames in turn, at 40,000 frames/s in all:
#  - a UDP flow 2001:db8::7:4000 -> 2001:db8::5:53, traffic class 0xB8
#    (DSCP 2E): a sixth of the frames, the flow rule;
#  - UDP to 2001:db8::6:53 from a random source port of a random address in
#    2001:db8::900/120 each, behind hop-by-hop and destination options
#    headers (24 bytes): a sixth, ever new flows, the destination's flows
#    rule (a known flow among them would close the window that the two
#    destination rules share, so there are next to none). The ports end 86
#    bytes into the frame: captured 68 bytes at a time, as for `ip`, every
#    packet from one address would be one flow, and no flows alert would
#    come;
#  - TCP from 2001:db8::20, ports 40000 to 40015 (sixteen flows), to
#    2001:db8::9:443, behind a hop-by-hop options header: half the frames,
#    about 1,250 of each flow a second, the destination's packets rule alone;
#  - a UDP flow 192.0.2.7:4000 -> 198.51.100.5:53: a sixth, which both
#    monitors must alert, so that the `ip` one is seen to capture.
# Even at a third of its rate trafgen keeps each flood above its limit. The
# frames go until both monitors have logged what they must, 15 s at most
# (and at most 15 s worth of frames). The `ip or ip6` monitor must alert each
# IPv6 flood naming its destination (and for the flow its source, protocol
# and DSCP); the `ip` monitor must say nothing of IPv6 at all.
. "$(dirname "$0")/lib.sh"
own_network
command -v trafgen >/dev/null || fail "trafgen is needed (netsniff-ng; scripts/test installs it)"
start_syslog

veth_pair "$SURGEWATCH_TEST_NETNS" send watch
# The kernel's own IPv6 chatter (router and neighbour solicitations) stays
# off both ends: what the monitors see is trafgen's.
# (A kernel without IPv6 has no such setting, and no chatter.)
for end in send watch; do
    [ ! -d "/proc/sys/net/ipv6/conf/$end" ] || sysctl -qw "net.ipv6.conf.$end.disable_ipv6=1" ||
        fail "cannot turn IPv6 off on $end"
done
mac=$(sed 's/^/0x/; s/:/, 0x/g' /sys/class/net/watch/address)

# ipv6_frame NEXT_HEADER PAYLOAD_BYTES SOURCE_LAST2 DESTINATION_LAST PAYLOAD...:
# one trafgen frame, Ethernet to "watch", IPv6 from 2001:db8::SOURCE_LAST2
# (the last two bytes) to 2001:db8::DESTINATION_LAST, traffic class
# $TRAFFIC_CLASS (default 0).
ipv6_frame() {
    local next=$1 length=$2 src=$3 dst=$4 class=${TRAFFIC_CLASS:-0x00}
    shift 4
    cat <<FRAME
{
  $mac, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, c16(0x86DD),
  $((0x60 | class >> 4)), $(((class & 0xF) << 4)), 0x00, 0x00, c16($length), $next, 64,
  0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, $src,
  0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, $dst,
  $*
}
FRAME
}
packets_flood() { # TCP ACKs to 2001:db8::9:443 behind a hop-by-hop header
    ipv6_frame 0 28 "0, 0x20" 0x09 "6, 0, 0x01, 0x04, 0, 0, 0, 0," \
        "0x9c, dinc(0x40, 0x4f), c16(443), c32(1), c32(1), 0x50, 0x10, c16(512), c16(0), c16(0)"
}
cfg="$TEST_DIR/floods.cfg"
{
    TRAFFIC_CLASS=0xB8 ipv6_frame 17 8 "0, 0x07" 0x05 "c16(4000), c16(53), c16(8), c16(0)"
    ipv6_frame 0 32 "0x09, drnd(1)" 0x06 "60, 0, 0x01, 0x04, 0, 0, 0, 0," \
        "17, 1, 0x01, 0x0c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0," "drnd(2), c16(53), c16(8), c16(0)"
    packets_flood
    packets_flood
    packets_flood
    cat <<FRAME
{
  $mac, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, c16(0x0800),
  0x45, 0x00, c16(28), c16(1), c16(0), 64, 17, csumip(14, 33),
  192, 0, 2, 7, 198, 51, 100, 5,
  c16(4000), c16(53), c16(8), c16(0),
  fill(0x00, 18)
}
FRAME
} >"$cfg"

# monitor NAME FILTER: the monitor on "watch", its system log lines tagged
# with surgewatch@NAME; $MONITOR_PID, its standard output in NAME.out.
monitor() {
    SURGEWATCH_SYSLOG_IDENT="surgewatch@$1" SURGEWATCH_BUFFER_MB=16 \
        spawn_with_syslog "$SURGEWATCH" watch "$2" >"$TEST_DIR/$1.out" 2>"$TEST_DIR/$1.err"
    MONITOR_PID=$SPAWNED_PID
}
monitor both "ip or ip6"
both=$MONITOR_PID
monitor ipv4 ip
ipv4=$MONITOR_PID
for name in both ipv4; do
    wait_for_line "$TEST_DIR/$name.out" '^Detecting IP layer offset in bytes\.\.\. 14 done$' 30 ||
        fail "the $name monitor did not start: $(cat "$TEST_DIR/$name.out" "$TEST_DIR/$name.err")"
done

rate='[0-9]+\.[0-9]{2}'
flow6="FLOOD: 2001:db8::5 - $rate udp packets/s from 2001:db8::7 \\[DSCP 2E\\]"
flows6="FLOOD: 2001:db8::6 - $rate flows/s"
packets6="FLOOD: 2001:db8::9 - $rate packets/s"
flow4="FLOOD: 198\\.51\\.100\\.5 - $rate udp packets/s from 192\\.0\\.2\\.7 \\[DSCP 00\\]"
# Above 5,000 frames/s the flow floods pass their destination's packets rule
# as well: an alert that names the same destination.
packets_of_flows="FLOOD: (2001:db8::5|198\\.51\\.100\\.5) - $rate packets/s"

nice -n 5 timeout -s INT 16 trafgen -o send -i "$cfg" -b 40000pps -n 600000 -P 1 --no-sock-mem -Q -C \
    >"$TEST_DIR/trafgen.out" 2>&1 &
sender=$!
on_exit "kill -INT $sender 2>/dev/null"
found=0
for pattern in "both: $flow6" "both: $flows6" "both: $packets6" "both: $flow4" "ipv4: $flow4"; do
    wait_for_line "$SYSLOG_FILE" "^177 surgewatch@$pattern\$" 16 || {
        found=1
        break
    }
done
kill -INT "$sender" 2>/dev/null || true
wait "$sender" 2>/dev/null || true
[ "$found" -eq 0 ] || fail "no alert [$pattern] in the system log;" \
    "trafgen: $(tail -n 3 "$TEST_DIR/trafgen.out"); system log: $(tail -n 5 "$SYSLOG_FILE");" \
    "frames received on watch: $(cat /sys/class/net/watch/statistics/rx_packets)"

for name in both ipv4; do
    stop_process "${!name}"
    [ "$STOPPED_STATUS" -eq 143 ] || fail "$name: exit status $STOPPED_STATUS: it did not run until SIGTERM"
    [ ! -s "$TEST_DIR/$name.err" ] || fail "$name: standard error: $(head -c 500 "$TEST_DIR/$name.err")"
done
syslog_sync

# `ip or ip6`: every alert names the hosts of one of the floods, nothing
# else; every one was logged too, in the same order.
alerts=$(grep '^FLOOD: ' "$TEST_DIR/both.out") || true
others=$(grep -vxE "$flow6|$flows6|$packets6|$flow4|$packets_of_flows" <<<"$alerts") || true
[ -z "$others" ] || fail "ip or ip6: alerts for hosts nobody flooded: $others"
for pattern in "$flow6" "$flows6" "$packets6" "$flow4"; do
    grep -qxE "$pattern" <<<"$alerts" || fail "ip or ip6: no [$pattern] on standard output: $alerts"
done
logged=$(sed -n 's/^177 surgewatch@both: //p' "$SYSLOG_FILE")
[ "$logged" = "$alerts" ] ||
    fail "ip or ip6: the copies differ; system log: $logged; standard output: $alerts"
# A destination flooded by sixteen flows of about 1,250 frames/s each, and
# one flooded by flows of one frame, raise no flow alert.
! grep -qE '^FLOOD: 2001:db8::(6|9) - .* packets/s from ' <<<"$alerts" ||
    fail "ip or ip6: a flow alert for the flows or packets flood: $alerts"
awk '{ limit = $5 == "flows/s" ? 100 : $5 == "packets/s" ? 5000 : 2000; if ($4 + 0 <= limit) exit 1 }' \
    <<<"$alerts" || fail "ip or ip6: an alert at or below its limit: $alerts"

# `ip`: the IPv4 flood alone, and no IPv6 line of any kind.
alerts4=$(grep '^FLOOD: ' "$TEST_DIR/ipv4.out") || true
others=$(grep -vxE "$flow4|$packets_of_flows" <<<"$alerts4") || true
[ -z "$others" ] || fail "ip: alerts beyond the IPv4 flood: $others"
! grep -qE '2001:db8|IPv6' "$TEST_DIR/ipv4.out" || fail "ip: IPv6 lines: $(grep -E '2001:db8|IPv6' "$TEST_DIR/ipv4.out")"
! grep -E '^[0-9]+ surgewatch@ipv4: ' "$SYSLOG_FILE" | grep -qE '2001:db8|IPv6' ||
    fail "ip: IPv6 lines in the system log: $(grep 'surgewatch@ipv4' "$SYSLOG_FILE")"
echo "PASS: $(grep -oE '[0-9]+ packets outgoing' "$TEST_DIR/trafgen.out" | tail -n 1) by trafgen;"
echo "ip or ip6:"
echo "$alerts"
echo "ip:"
echo "$alerts4"
