#!/usr/bin/env bash
# The snapshot and what is read of it, on a veth pair of this test's own
# network namespace. trafgen sends, alternately, an IPv4 datagram with a
# 60-byte header (its ports at bytes 74-77 of the frame) and an IPv6 one
# behind 48 bytes of extension headers (its ports at bytes 102-105), both
# from one source, 3,000 packets/s each for 9 s. The IPv4 source port is
# random; the IPv6 one never repeats within the run (its two bytes count
# with periods 251 and 256): a packet of a known flow, once the
# destination's window is over 5 s old, would close that one window for the
# packets rule and start it again, the new flows counted so far unrated.
# With `ip or ip6` the capture takes 128 bytes, yet IPv4 is read from the
# first 68 as under `ip`: its ports count as 0, one flow, and the flow
# alert comes as it does under `ip`, with no new-flows alert; the IPv6
# ports are read, each packet a new flow: the new-flows alert of its
# destination, and no flow alert. Under `ip` IPv6 counts nowhere.
. "$(dirname "$0")/lib.sh"
need_root
command -v trafgen >/dev/null || fail "trafgen (netsniff-ng) is not installed"
start_syslog

ns="surgewatch-test-$$"
netns_add "$ns"
veth_pair "$ns" send watch
mac=$(ip netns exec "$ns" cat /sys/class/net/watch/address | sed 's/^/0x/; s/:/, 0x/g')

cat >"$TEST_DIR/packets.cfg" <<CFG
{
  $mac, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, c16(0x0800),
  0x4F, 0x00, c16(80), drnd(2), c16(0), 64, 17, csumip(14, 73),
  192, 0, 2, 7, 198, 51, 100, 5,
  fill(0x01, 40),
  drnd(2), c16(53), c16(20), c16(0),
  fill(0x00, 12)
}
{
  $mac, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, c16(0x86DD),
  0x60, 0x00, 0x00, 0x00, c16(64), 0, 64,
  0x20, 0x01, 0x0d, 0xb8, fill(0x00, 11), 7,
  0x20, 0x01, 0x0d, 0xb8, fill(0x00, 11), 5,
  60, 1, 1, 12, fill(0x00, 12),
  17, 3, 1, 28, fill(0x00, 28),
  dinc(0, 250), dinc(0, 255), c16(53), c16(16), c16(0),
  fill(0x00, 8)
}
CFG

# run FILTER: the monitor's standard output, the traffic sent meanwhile.
run() {
    local filter=$1 out="$TEST_DIR/${1// /_}.out"
    spawn_with_syslog ip netns exec "$ns" "$SURGEWATCH" watch "$filter" >"$out" 2>&1
    local pid=$SPAWNED_PID
    wait_for_line "$out" '^Detecting IP layer offset in bytes\.\.\. 14 done$' 30 ||
        fail "the monitor did not start with \`$filter\`: $(cat "$out")"
    ip netns exec "$ns" timeout -s INT 20 trafgen -o send -i "$TEST_DIR/packets.cfg" -P 1 \
        --no-sock-mem -q -b 6000pps -n 54000 >"$TEST_DIR/trafgen.out" 2>&1 || true
    # The alerts come with the packets that close the windows; give a busy
    # machine a moment to print them.
    wait_for_line "$out" '^FLOOD: 198\.51\.100\.5 - ' 10 || true
    [ "$filter" = ip ] || wait_for_line "$out" '^FLOOD: 2001:db8::5 - ' 10 || true
    stop_process "$pid"
    echo "$out"
}

flow4='^FLOOD: 198\.51\.100\.5 - [0-9]+\.[0-9]{2} udp packets/s from 192\.0\.2\.7 \[DSCP 00\]$'
expect() {  # expect OUT REGEX: OUT has a line matching REGEX
    grep -qE -- "$2" "$1" || fail "no line matching '$2' in: $(cat "$1")"
}
refuse() {  # refuse OUT REGEX: OUT has no such line
    ! grep -qE -- "$2" "$1" || fail "a line matching '$2' in: $(grep -E -- "$2" "$1")"
}

both=$(run 'ip or ip6')
expect "$both" "$flow4"
refuse "$both" '^FLOOD: 198\.51\.100\.5 - .* flows/s$'
expect "$both" '^FLOOD: 2001:db8::5 - [0-9]+\.[0-9]{2} flows/s$'
refuse "$both" 'packets/s from 2001:db8::7'

only4=$(run ip)
expect "$only4" "$flow4"
refuse "$only4" '^FLOOD: 198\.51\.100\.5 - .* flows/s$'
refuse "$only4" '2001:db8'
echo "PASS"
