#!/usr/bin/env bash
# IPv6 blackholes (an addition), with the shipped pieces and real daemons,
# in two network namespaces of this test's own: alert lines of a monitor
# that watches IPv6 go, as it logs them, to this test's rsyslogd, which
# writes them to a FIFO with the shipped snippet (22-surgewatch-rtbh.conf);
# ExaBGP runs the shipped example configuration with "ipv6 unicast" added,
# and surgewatch-rtbh under it reads the FIFO; BIRD 2, in the router's
# namespace, peers with ExaBGP over IPv4 and takes IPv4 and IPv6 routes.
# What BIRD holds must follow the policy: a protected IPv6 destination as
# its /128 with next-hop6 and (65535,666), beside an IPv4 one under the same
# limit; an unprotected, an excepted one, an IPv6 flow alert and an address
# not written as the monitor writes it never get there; a restart restores
# the IPv6 blackhole from the state file, a lost state file withdraws it,
# and the hold time ends it.
. "$(dirname "$0")/lib.sh"
own_network
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
for tool in exabgp bird birdc; do
    command -v "$tool" >/dev/null || fail "$tool is needed (scripts/test installs exabgp, bird2)"
done
RTBH="$BUILD_DIR/rtbh/surgewatch-rtbh"
router="surgewatch-test-$$"
netns_add "$router"

# The BGP session over IPv4, 192.0.2.1 (sensor, AS 64500) - 192.0.2.2
# (router, AS 64501), the addresses of the shipped example; the link has
# IPv6 addresses too, the sensor's the IPv6 next hop.
ip link add bgp-sensor type veth peer name bgp-router netns "$router"
ip addr add 192.0.2.1/30 dev bgp-sensor
ip addr add 2001:db8:ffff::1/64 dev bgp-sensor nodad
ip link set bgp-sensor up
ip -n "$router" addr add 192.0.2.2/30 dev bgp-router
ip -n "$router" addr add 2001:db8:ffff::2/64 dev bgp-router nodad
ip -n "$router" link set bgp-router up

bird_socket="$TEST_DIR/bird.ctl"
cat >"$TEST_DIR/bird.conf" <<CONF
router id 192.0.2.2;
log "$TEST_DIR/bird.log" all;
protocol device {}
protocol bgp sensor {
    local 192.0.2.2 as 64501;
    neighbor 192.0.2.1 as 64500;
    ipv4 { import all; export none; };
    ipv6 { import all; export none; };
}
CONF
in_netns "$router" bird -f -c "$TEST_DIR/bird.conf" -s "$bird_socket" -P "$TEST_DIR/bird.pid" \
    >"$TEST_DIR/bird.out" 2>&1 &
bird_pid=$!
on_exit "kill $bird_pid 2>/dev/null; wait $bird_pid 2>/dev/null"
routes() { in_netns "$router" birdc -s "$bird_socket" show route all 2>&1; }
route_at_peer() { routes | grep -q "^${1//./\\.} "; }
# wait_route present|absent PREFIX SECONDS
wait_route() {
    local want=$1 prefix=$2 limit=$3 deadline
    deadline=$((${EPOCHREALTIME//[!0-9]/} + limit * 1000000))
    while ((${EPOCHREALTIME//[!0-9]/} < deadline)); do
        if route_at_peer "$prefix"; then [ "$want" = present ] && return 0; else [ "$want" = absent ] && return 0; fi
        sleep 0.1
    done
    return 1
}

fifo="$TEST_DIR/alerts"
sed "s|/run/surgewatch-rtbh/alerts|$fifo|" "$source_dir/packaging/rsyslog/22-surgewatch-rtbh.conf" \
    >"$TEST_DIR/rtbh-rsyslog.conf"
grep -q "pipe=\"$fifo\"" "$TEST_DIR/rtbh-rsyslog.conf" || fail "rsyslog snippet not rewritten"
start_syslog "$TEST_DIR/rtbh-rsyslog.conf"
rtbh_line() { wait_for_line "$SYSLOG_FILE" "^[0-9]+ surgewatch-rtbh: $1" "${2:-10}"; }
rtbh_log() { grep ' surgewatch-rtbh: ' "$SYSLOG_FILE" || true; }

state="$TEST_DIR/state"
hold=8
cat >"$TEST_DIR/rtbh.conf" <<CONF
alerts $fifo
state $state
protect 198.51.100.0/24
protect 2001:db8::/32
except 2001:db8::53
next-hop6 2001:db8:ffff::1
community 64500:666
max-active 2
hold-time $hold
CONF
sed -e "s|@SURGEWATCH_RTBH_PATH@|$RTBH|" -e "s|/etc/surgewatch/rtbh.conf|$TEST_DIR/rtbh.conf|" \
    -e "s|#ipv6 unicast;|ipv6 unicast;|" "$source_dir/packaging/rtbh/rtbh-exabgp.conf.in" >"$TEST_DIR/exabgp.conf"
grep -qx '        ipv6 unicast;' "$TEST_DIR/exabgp.conf" || fail "ExaBGP example not rewritten for IPv6"
: >"$TEST_DIR/exabgp.env"
spawn_with_syslog env exabgp_daemon_daemonize=false exabgp_daemon_user=root exabgp_daemon_drop=false \
    exabgp_log_destination=stdout exabgp_api_cli=false exabgp_api_encoder=text exabgp_api_ack=true \
    exabgp_api_respawn=true exabgp --env "$TEST_DIR/exabgp.env" "$TEST_DIR/exabgp.conf" \
    >"$TEST_DIR/exabgp.out" 2>&1
exabgp_pid=$SPAWNED_PID
rtbh_pid() {
    local pid
    for pid in $(ps -o pid= --ppid "$exabgp_pid"); do
        [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$RTBH")" ] && echo "$pid"
    done
}
started() { [ "$(grep -cE ' surgewatch-rtbh: Started with ' "$SYSLOG_FILE")" -ge "$1" ]; }
wait_started() {
    local i
    for ((i = 0; i < 200; i++)); do
        started "$1" && return 0
        sleep 0.1
    done
    fail "surgewatch-rtbh did not start ($1); ExaBGP: $(tail -n 5 "$TEST_DIR/exabgp.out"); log: $(rtbh_log)"
}
wait_started 1
rtbh_line 'BGP session with 192\.0\.2\.2 up: ' 30 || fail "no BGP session: $(tail -n 5 "$TEST_DIR/bird.log")"

# Alert lines as a service instance watching IPv6 logs them.
alert() { logger -u "$SYSLOG_SOCKET" -t surgewatch@eth1 -p local6.alert "FLOOD: $1"; }

# 1. A protected IPv6 destination: its /128 at the router, with the IPv6
#    next hop and the communities.
alert "2001:db8::5 - 120.00 flows/s"
wait_route present 2001:db8::5/128 10 || fail "2001:db8::5/128 never reached the router; log: $(rtbh_log)"
rtbh_line 'Announced blackhole 2001:db8::5/128 \(1 of 2 active, held until [0-9TZ:-]+\): [^ ]+ surgewatch@eth1: FLOOD: 2001:db8::5 - 120\.00 flows/s$' ||
    fail "no announcement logged: $(rtbh_log)"
routes >"$TEST_DIR/routes.1"
awk '/^2001:db8::5\/128 /,/BGP.community/' "$TEST_DIR/routes.1" >"$TEST_DIR/route.5"
grep -q 'BGP.as_path: 64500$' "$TEST_DIR/route.5" || fail "AS path: $(cat "$TEST_DIR/routes.1")"
grep -qE 'BGP.next_hop: 2001:db8:ffff::1( |$)' "$TEST_DIR/route.5" || fail "next hop: $(cat "$TEST_DIR/routes.1")"
grep -q 'BGP.community: (65535,666) (64500,666)$' "$TEST_DIR/route.5" ||
    fail "communities: $(cat "$TEST_DIR/routes.1")"

# 2. What is never announced, each refusal logged with its reason; an
#    address the monitor never writes is no alert at all. Then an IPv4
#    destination under the same limit as the IPv6 one, and a third one over
#    it.
alert "2001:db9::5 - 120.00 flows/s"
alert "2001:db8::53 - 5012.33 packets/s"
alert "2001:db8::7 - 2000.17 udp packets/s from 2001:db8::9 [DSCP 00]"
alert "::ffff:198.51.100.7 - 120.00 flows/s"
alert "2001:DB8::6 - 120.00 flows/s"
alert "198.51.100.5 - 120.00 flows/s"
alert "2001:db8::8 - 120.00 flows/s"
for refusal in '2001:db9::5/128: outside the protected prefixes: ' '2001:db8::53/128: on the exception list: ' \
    '2001:db8::7/128: a flow alert never blackholes a host: ' '::ffff:198\.51\.100\.7/128: outside the protected prefixes: ' \
    '2001:db8::8/128: 2 blackholes active, the limit: '; do
    rtbh_line "Not announced $refusal" || fail "no refusal [$refusal]: $(rtbh_log)"
done
rtbh_line 'Announced blackhole 198\.51\.100\.5/32 \(2 of 2 active, ' || fail "198.51.100.5 not announced: $(rtbh_log)"
wait_route present 198.51.100.5/32 5 || fail "198.51.100.5/32 not at the router: $(routes)"
! rtbh_log | grep -qi '2001:db8::6' || fail "a line not written as the monitor writes it was read: $(rtbh_log)"
routes >"$TEST_DIR/routes.2"
for prefix in 2001:db9::5/128 2001:db8::53/128 2001:db8::7/128 2001:db8::6/128 2001:db8::8/128 ::ffff:198.51.100.7/128; do
    ! grep -q "^${prefix//./\\.} " "$TEST_DIR/routes.2" || fail "$prefix was announced: $(cat "$TEST_DIR/routes.2")"
done

# 3. surgewatch-rtbh killed: ExaBGP starts it again, and the IPv6
#    blackhole comes back from the state file.
grep -qE '^2001:db8::5 [0-9]+$' "$state" || fail "state file: $(cat "$state")"
old=$(rtbh_pid)
[ -n "$old" ] || fail "no surgewatch-rtbh under ExaBGP"
kill -KILL "$old"
wait_started 2
rtbh_line 'Restored blackhole 2001:db8::5/128 \(2 of 2 active, held until ' || fail "not restored: $(rtbh_log)"
route_at_peer 2001:db8::5/128 || fail "a restart lost the IPv6 route: $(routes)"

# 4. Killed with its state file lost: the IPv6 route that ExaBGP still
#    announces (read from its listing) is withdrawn.
old=$(rtbh_pid)
rm -f "$state"
kill -KILL "$old"
wait_started 3
rtbh_line 'Withdrew blackhole 2001:db8::5/128 \(0 of 2 active\): announced by ExaBGP but not in the state file' ||
    fail "an unknown IPv6 route was not withdrawn: $(rtbh_log)"
wait_route absent 2001:db8::5/128 5 || fail "stale IPv6 route after the state was lost: $(routes)"

# 5. The hold: no alert for hold-time seconds, and the route is withdrawn.
alert "2001:db8::5 - 130.00 flows/s"
rtbh_line 'Announced blackhole 2001:db8::5/128 \(1 of 2 active, ' || fail "not announced again: $(rtbh_log)"
wait_route present 2001:db8::5/128 5 || fail "2001:db8::5/128 not at the router again: $(routes)"
rtbh_line "Withdrew blackhole 2001:db8::5/128 \\(0 of 2 active\\): no alert for $hold s\$" $((hold + 5)) ||
    fail "the hold did not end: $(rtbh_log)"
wait_route absent 2001:db8::5/128 5 || fail "the IPv6 route outlived its hold: $(routes)"
! grep -q 'ExaBGP refused' "$SYSLOG_FILE" || fail "ExaBGP refused a command: $(rtbh_log)"
stop_process "$exabgp_pid" 10
echo "IPv6 blackholes: announced as /128 with next-hop6 beside IPv4 ones, refused by policy, restored, withdrawn: ok"
