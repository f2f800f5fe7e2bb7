#!/usr/bin/env bash
# Blackhole routes from live floods, with the shipped pieces and real
# daemons, in two network namespaces of this test's own:
#  - the sensor (own_network's): the monitor captures one end of a veth
#    pair ("monitored") while hping3 and tcpreplay flood from the other
#    ("sender"); its alerts go to this test's rsyslogd, which writes them to
#    a FIFO with the shipped snippet (22-surgewatch-rtbh.conf); ExaBGP runs
#    the shipped example configuration, and surgewatch-rtbh under it reads
#    the FIFO;
#  - the router: BIRD 2 with a configuration, control socket and log of
#    this test's own, peering with ExaBGP over a second veth pair, reads as
#    the provider's router.
# What BIRD holds (birdc show route all) must follow the policy: a flood
# towards a protected destination puts its /32 with (65535,666) and the
# configured community there; an unprotected destination, an excepted one
# and a flow alert never get there; at most max-active at once; after the
# hold time without an alert, nothing. Restarts of surgewatch-rtbh (killed;
# restarted with a destination newly excepted; killed with its state file
# lost) and of ExaBGP (stopped past a hold,
# and restarted within one) and a BGP session that goes down and up again
# leave no stale route and lose none still due.
# A dry run announces nothing and withdraws what ExaBGP still announces.
# With FlowSpec on, a flow alert puts a rule for that one flow, and no
# blackhole, into BIRD's flow4 table. A
# FIFO removed under surgewatch-rtbh is made anew, and no alert is lost.
# The same rsyslogd writes the metrics file with the shipped snippet, and
# the shipped mtail program must count what surgewatch-rtbh logged.
. "$(dirname "$0")/lib.sh"
own_network
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
for tool in exabgp bird birdc hping3 tcpreplay python3 mtail; do
    command -v "$tool" >/dev/null || fail "$tool is needed (scripts/test installs exabgp, bird2, hping3, tcpreplay)"
done
RTBH="$BUILD_DIR/rtbh/surgewatch-rtbh"
sensor=$SURGEWATCH_TEST_NETNS
router="surgewatch-test-$$"
netns_add "$router"

# The BGP session: 192.0.2.1 (sensor, AS 64500) - 192.0.2.2 (router, AS
# 64501), the addresses of the shipped example.
ip link add bgp-sensor type veth peer name bgp-router netns "$router"
ip addr add 192.0.2.1/30 dev bgp-sensor
ip link set bgp-sensor up
ip -n "$router" addr add 192.0.2.2/30 dev bgp-router
ip -n "$router" link set bgp-router up
# The floods leave "sender" towards a gateway that needs no ARP, and the
# monitor sees them arrive on "monitored".
veth_pair "$sensor" sender monitored
ip addr add 10.1.0.1/24 dev sender
ip neigh add 10.1.0.254 lladdr 02:00:00:00:00:fe dev sender nud permanent
ip route add 198.51.100.0/24 via 10.1.0.254 dev sender
ip route add 203.0.113.0/24 via 10.1.0.254 dev sender

# The provider's router.
bird_socket="$TEST_DIR/bird.ctl"
cat >"$TEST_DIR/bird.conf" <<CONF
router id 192.0.2.2;
log "$TEST_DIR/bird.log" all;
flow4 table flowtab;
protocol device {}
protocol bgp sensor {
    local 192.0.2.2 as 64501;
    neighbor 192.0.2.1 as 64500;
    ipv4 { import all; export none; };
    flow4 { table flowtab; import all; export none; };
}
CONF
in_netns "$router" bird -f -c "$TEST_DIR/bird.conf" -s "$bird_socket" -P "$TEST_DIR/bird.pid" \
    >"$TEST_DIR/bird.out" 2>&1 &
bird_pid=$!
on_exit "kill $bird_pid 2>/dev/null; wait $bird_pid 2>/dev/null"
routes() { in_netns "$router" birdc -s "$bird_socket" show route all 2>&1; }
# route_at_peer PREFIX: BIRD holds PREFIX now.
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

# The system log, with the shipped snippet writing the alerts to the FIFO.
fifo="$TEST_DIR/alerts"
sed "s|/run/surgewatch-rtbh/alerts|$fifo|" "$source_dir/packaging/rsyslog/22-surgewatch-rtbh.conf" \
    >"$TEST_DIR/rtbh-rsyslog.conf"
grep -q "pipe=\"$fifo\"" "$TEST_DIR/rtbh-rsyslog.conf" || fail "rsyslog snippet not rewritten"
metrics_log="$TEST_DIR/metrics.log"
sed "s|/var/log/surgewatch-metrics.log|$metrics_log|" "$source_dir/packaging/rsyslog/25-surgewatch-metrics.conf" \
    >"$TEST_DIR/metrics.conf"
start_syslog "$TEST_DIR/rtbh-rsyslog.conf" "$TEST_DIR/metrics.conf"
# rtbh_line REGEX [SECONDS]: waits for a line of surgewatch-rtbh.
rtbh_line() { wait_for_line "$SYSLOG_FILE" "^[0-9]+ surgewatch-rtbh: $1" "${2:-10}"; }
rtbh_log() { grep ' surgewatch-rtbh: ' "$SYSLOG_FILE" || true; }

# ExaBGP with the shipped example, pointing at this build and this test's
# policy; its environment file is this test's too.
state="$TEST_DIR/state"
hold=12
cat >"$TEST_DIR/rtbh.conf" <<CONF
alerts $fifo
state $state
protect 198.51.100.0/24
except 198.51.100.53
community 64500:666
max-active 2
hold-time $hold
CONF
sed -e "s|@SURGEWATCH_RTBH_PATH@|$RTBH|" -e "s|/etc/surgewatch/rtbh.conf|$TEST_DIR/rtbh.conf|" \
    -e "s|#ipv4 flow;|ipv4 flow;|" "$source_dir/packaging/rtbh/rtbh-exabgp.conf.in" >"$TEST_DIR/exabgp.conf"
grep -qx '        ipv4 flow;' "$TEST_DIR/exabgp.conf" || fail "ExaBGP example not rewritten for FlowSpec"
: >"$TEST_DIR/exabgp.env"
exabgp_runs=0
start_exabgp() {
    exabgp_runs=$((exabgp_runs + 1))
    spawn_with_syslog env exabgp_daemon_daemonize=false exabgp_daemon_user=root exabgp_daemon_drop=false \
        exabgp_log_destination=stdout exabgp_api_cli=false exabgp_api_encoder=text exabgp_api_ack=true \
        exabgp_api_respawn=true exabgp --env "$TEST_DIR/exabgp.env" "$TEST_DIR/exabgp.conf" \
        >"$TEST_DIR/exabgp.$exabgp_runs.out" 2>&1
    exabgp_pid=$SPAWNED_PID
}
# The surgewatch-rtbh that ExaBGP runs now.
rtbh_pid() {
    local pid
    for pid in $(ps -o pid= --ppid "$exabgp_pid"); do
        [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$RTBH")" ] && echo "$pid"
    done
}
started() { [ "$(grep -cE ' surgewatch-rtbh: (Dry run: )?Started with ' "$SYSLOG_FILE")" -ge "$1" ]; }
wait_started() {
    local i
    for ((i = 0; i < 200; i++)); do
        started "$1" && return 0
        sleep 0.1
    done
    fail "surgewatch-rtbh did not start ($1); ExaBGP: $(tail -n 5 "$TEST_DIR/exabgp.$exabgp_runs.out"); log: $(rtbh_log)"
}
start_exabgp
wait_started 1
rtbh_line 'BGP session with 192\.0\.2\.2 up: ' 30 || fail "no BGP session: $(tail -n 5 "$TEST_DIR/bird.log")"

# 1. Live floods, all at once: new flows from ever new ports towards a
#    protected destination (.5), an unprotected one and an excepted one;
#    one UDP flow at 3,000 packets/s, above the flow rule and below the
#    destination's packets rule, towards a protected one (.9).
spawn_with_syslog "$SURGEWATCH" monitored ip >"$TEST_DIR/monitor.out" 2>"$TEST_DIR/monitor.err"
monitor=$SPAWNED_PID
wait_for_line "$TEST_DIR/monitor.out" '^Detecting IP layer offset in bytes\.\.\. 14 done$' 30 ||
    fail "the monitor did not start: $(cat "$TEST_DIR/monitor.out" "$TEST_DIR/monitor.err")"
python3 - "$TEST_DIR/flow.pcap" <<'PY'
import struct, sys
# Ethernet to the gateway, IPv4 10.1.0.1 -> 198.51.100.9, UDP 4607 -> 53.
ip_header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28, 1, 0, 64, 17, 0,
                        bytes([10, 1, 0, 1]), bytes([198, 51, 100, 9]))
words = struct.unpack("!10H", ip_header)
total = sum(words)
total = (total & 0xFFFF) + (total >> 16)
checksum = ~((total & 0xFFFF) + (total >> 16)) & 0xFFFF
ip_header = ip_header[:10] + struct.pack("!H", checksum) + ip_header[12:]
frame = bytes.fromhex("0200000000fe" "020000000001" "0800") + ip_header + struct.pack("!HHHH", 4607, 53, 8, 0)
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    f.write(struct.pack("<IIII", 1, 0, len(frame), len(frame)) + frame)
PY
senders=()
for target in 198.51.100.5 203.0.113.5 198.51.100.53; do
    nice -n 5 timeout 25 hping3 -q -S -p 80 -i u1000 -c 25000 "$target" >"$TEST_DIR/hping.$target" 2>&1 &
    senders+=($!)
    on_exit "kill ${senders[-1]} 2>/dev/null"
done
timeout 25 tcpreplay -q -i sender --pps=3000 --loop=75000 -K "$TEST_DIR/flow.pcap" >"$TEST_DIR/tcpreplay.out" 2>&1 &
senders+=($!)
on_exit "kill ${senders[-1]} 2>/dev/null"

rate='[0-9]+\.[0-9]{2}'
wait_route present 198.51.100.5/32 25 ||
    fail "198.51.100.5/32 never reached the router; log: $(rtbh_log); monitor: $(grep FLOOD "$TEST_DIR/monitor.out")"
for alert in "203\\.0\\.113\\.5 - $rate flows/s" "198\\.51\\.100\\.53 - $rate flows/s" \
    "198\\.51\\.100\\.9 - $rate udp packets/s from 10\\.1\\.0\\.1 \\[DSCP 00\\]"; do
    wait_for_line "$TEST_DIR/monitor.out" "^FLOOD: $alert\$" 20 ||
        fail "no alert $alert from the monitor: $(grep FLOOD "$TEST_DIR/monitor.out"); tcpreplay: $(tail -n 3 "$TEST_DIR/tcpreplay.out")"
done
for pid in "${senders[@]}"; do kill "$pid" 2>/dev/null || true; done
for pid in "${senders[@]}"; do wait "$pid" 2>/dev/null || true; done
rtbh_line 'Not announced 198\.51\.100\.9/32: a flow alert never blackholes a host: .* FLOOD: 198\.51\.100\.9 - ' ||
    fail "the flow alert was not refused: $(rtbh_log)"
rtbh_line "Not announced 203\\.0\\.113\\.5/32: outside the protected prefixes: .* FLOOD: 203\\.0\\.113\\.5 - $rate flows/s\$" ||
    fail "the unprotected destination was not refused: $(rtbh_log)"
rtbh_line 'Not announced 198\.51\.100\.53/32: on the exception list: ' ||
    fail "the excepted destination was not refused: $(rtbh_log)"

# The route as the provider sees it: the destination's /32 from AS 64500,
# next hop the session's address, the BLACKHOLE community and ours.
routes >"$TEST_DIR/routes.1"
awk '/^198\.51\.100\.5\/32 /,/BGP.community/' "$TEST_DIR/routes.1" >"$TEST_DIR/route.5"
grep -q 'BGP.as_path: 64500$' "$TEST_DIR/route.5" || fail "AS path: $(cat "$TEST_DIR/routes.1")"
grep -q 'BGP.next_hop: 192.0.2.1$' "$TEST_DIR/route.5" || fail "next hop: $(cat "$TEST_DIR/routes.1")"
grep -q 'BGP.community: (65535,666) (64500,666)$' "$TEST_DIR/route.5" ||
    fail "communities: $(cat "$TEST_DIR/routes.1")"
for prefix in 203.0.113.5/32 198.51.100.53/32 198.51.100.9/32; do
    ! grep -q "^${prefix//./\\.} " "$TEST_DIR/routes.1" || fail "$prefix was announced: $(cat "$TEST_DIR/routes.1")"
done
rtbh_line "Announced blackhole 198\\.51\\.100\\.5/32 \\(1 of 2 active, held until [0-9TZ:-]+\\): [^ ]+ surgewatch: FLOOD: 198\\.51\\.100\\.5 - $rate flows/s\$" ||
    fail "no announcement logged: $(rtbh_log)"
# Every announcement and withdrawal goes to local6.warning (180).
! rtbh_log | grep -E ' surgewatch-rtbh: (Announced|Withdrew) ' | grep -vq '^180 ' ||
    fail "not at local6.warning: $(rtbh_log)"

# 2. The limit: two active at most. Alert lines are logged as the monitor
#    logs them, through the same rsyslogd and FIFO.
alert() { logger -u "$SYSLOG_SOCKET" -t surgewatch -p local6.alert "FLOOD: $1 - 120.00 flows/s"; }
alert 198.51.100.6
rtbh_line 'Announced blackhole 198\.51\.100\.6/32 \(2 of 2 active, ' || fail "198.51.100.6 not announced: $(rtbh_log)"
alert 198.51.100.7
rtbh_line 'Not announced 198\.51\.100\.7/32: 2 blackholes active, the limit: ' ||
    fail "the limit was not applied: $(rtbh_log)"
wait_route present 198.51.100.6/32 5 || fail "198.51.100.6/32 not at the router: $(routes)"
! route_at_peer 198.51.100.7/32 || fail "a third blackhole was announced: $(routes)"

# 3. surgewatch-rtbh killed: ExaBGP starts it again, it restores both from
#    its state file (nothing lost), and they still end with their hold.
old=$(rtbh_pid)
[ -n "$old" ] || fail "no surgewatch-rtbh under ExaBGP"
kill -KILL "$old"
wait_started 2
rtbh_line 'Restored blackhole 198\.51\.100\.5/32 \(2 of 2 active, held until ' || fail "not restored: $(rtbh_log)"
route_at_peer 198.51.100.5/32 && route_at_peer 198.51.100.6/32 || fail "a restart lost a route: $(routes)"

# 4. The operator excepts one of them and reloads (ExaBGP then starts
#    surgewatch-rtbh again): that one is withdrawn before its hold.
echo "except 198.51.100.6" >>"$TEST_DIR/rtbh.conf"
kill -TERM "$(rtbh_pid)"
wait_started 3
rtbh_line 'Withdrew blackhole 198\.51\.100\.6/32 \(1 of 2 active\): now on the exception list$' ||
    fail "an excepted blackhole was not withdrawn: $(rtbh_log)"
wait_route absent 198.51.100.6/32 5 || fail "the excepted route stayed: $(routes)"
route_at_peer 198.51.100.5/32 || fail "the other route went too: $(routes)"
sed -i '/^except 198.51.100.6$/d' "$TEST_DIR/rtbh.conf"

# 5. Killed with its state file lost: the routes ExaBGP still announces
#    are withdrawn, not left for ever.
old=$(rtbh_pid)
# (The file goes first: ExaBGP starts the next one at once.)
rm -f "$state"
kill -KILL "$old"
wait_started 4
rtbh_line 'Withdrew blackhole 198\.51\.100\.5/32 \(0 of 2 active\): announced by ExaBGP but not in the state file' ||
    fail "an unknown route was not withdrawn: $(rtbh_log)"
wait_route absent 198.51.100.5/32 5 || fail "stale routes after the state was lost: $(routes)"

# 6. ExaBGP restarted within a hold: the session goes down (the router
#    drops the route), and the blackhole comes back from the state file.
alert 198.51.100.5
rtbh_line 'Announced blackhole 198\.51\.100\.5/32 \(1 of 2 active, .*flows/s$' 5 || fail "not announced again: $(rtbh_log)"
wait_route present 198.51.100.5/32 5 || fail "198.51.100.5/32 not at the router: $(routes)"
announced_at=$(date +%s)
stop_process "$exabgp_pid" 10
wait_route absent 198.51.100.5/32 5 || fail "the route outlived ExaBGP: $(routes)"
start_exabgp
wait_started 5
wait_route present 198.51.100.5/32 20 || fail "the route did not come back with ExaBGP: $(routes); $(rtbh_log)"

# 7. No alert for the hold time: the route goes, at its time (the hold
#    began with the alert, before ExaBGP's restart).
wait_route absent 198.51.100.5/32 $((hold + 5)) || fail "the route outlived its hold: $(routes)"
(($(date +%s) >= announced_at + hold - 1)) || fail "withdrawn before its hold ended"
rtbh_line "Withdrew blackhole 198\\.51\\.100\\.5/32 \\(0 of 2 active\\): no alert for $hold s\$" ||
    fail "no withdrawal logged: $(rtbh_log)"
grep -qv '^#' "$state" && fail "state file not empty: $(cat "$state")"

# 8. The BGP session goes down (the provider's side): the router drops the
#    blackhole; when the session is back, ExaBGP announces it again.
alert 198.51.100.6
wait_route present 198.51.100.6/32 5 || fail "198.51.100.6/32 not at the router: $(routes)"
sessions() { grep -c " surgewatch-rtbh: BGP session with 192\.0\.2\.2 $1: " "$SYSLOG_FILE" || true; }
downs=$(sessions down) ups=$(sessions up)
in_netns "$router" birdc -s "$bird_socket" disable sensor >/dev/null
wait_route absent 198.51.100.6/32 5 || fail "the route outlived the session: $(routes)"
for ((i = 0; i < 100; i++)); do (($(sessions down) > downs)) && break; sleep 0.1; done
(($(sessions down) == downs + 1)) || fail "the session's end was not logged once: $(rtbh_log)"
in_netns "$router" birdc -s "$bird_socket" enable sensor >/dev/null
wait_route present 198.51.100.6/32 10 || fail "the route did not come back with the session: $(routes)"
for ((i = 0; i < 100; i++)); do (($(sessions up) > ups)) && break; sleep 0.1; done
(($(sessions up) == ups + 1)) || fail "the session's return was not logged: $(rtbh_log)"

# 9. ExaBGP stopped for longer than a hold: at its start nothing is
#    announced, and the blackhole is withdrawn as ended while stopped.
alert 198.51.100.6
wait_route present 198.51.100.6/32 5 || fail "198.51.100.6/32 not at the router: $(routes)"
stop_process "$exabgp_pid" 10
sleep $((hold + 1))
start_exabgp
wait_started 6
rtbh_line 'Withdrew blackhole 198\.51\.100\.6/32 \(0 of 2 active\): its hold ended at .* while surgewatch-rtbh was stopped' ||
    fail "the expired blackhole was not withdrawn at start: $(rtbh_log)"
rtbh_line 'BGP session with 192\.0\.2\.2 up: ' 30 || fail "no BGP session after the restart"
sleep 1
routes >"$TEST_DIR/routes.end"
! grep -q '^[0-9]' "$TEST_DIR/routes.end" || fail "routes left at the router: $(cat "$TEST_DIR/routes.end")"

# 10. A dry run: the route ExaBGP announces is withdrawn at start-up, and an
#    alert is logged as it would be acted on, and not announced.
alert 198.51.100.5
wait_route present 198.51.100.5/32 5 || fail "198.51.100.5/32 not at the router: $(routes)"
echo "dry-run yes" >>"$TEST_DIR/rtbh.conf"
kill -KILL "$(rtbh_pid)"
wait_started 7
rtbh_line 'Withdrew blackhole 198\.51\.100\.5/32 \(0 of 2 active\): a dry run announces nothing$' ||
    fail "the dry run did not withdraw: $(rtbh_log)"
wait_route absent 198.51.100.5/32 5 || fail "a route outlived the switch to a dry run: $(routes)"
alert 198.51.100.6
rtbh_line 'Dry run: Announced blackhole 198\.51\.100\.6/32 \(1 of 2 active, ' || fail "no dry run line: $(rtbh_log)"
sleep 1
! route_at_peer 198.51.100.6/32 || fail "a dry run announced: $(routes)"

# 11. FlowSpec on, and the dry run off (what it withdrew stays withdrawn):
#     a flow alert announces a rule that discards that one flow at the
#     router, and no blackhole; with the state file lost, a restart
#     withdraws the rule.
sed -i '/^dry-run yes$/d' "$TEST_DIR/rtbh.conf"
echo "flowspec yes" >>"$TEST_DIR/rtbh.conf"
kill -TERM "$(rtbh_pid)"
wait_started 8
# The blackhole withdrawn when the dry run began does not come back.
[ "$(grep -E ' surgewatch-rtbh: (Dry run: )?Started with ' "$SYSLOG_FILE" | tail -n 1)" = \
    "180 surgewatch-rtbh: Started with 0 of 2 active (hold time $hold s, 1 protected prefixes)" ] ||
    fail "the end of the dry run brought blackholes back: $(rtbh_log)"
logger -u "$SYSLOG_SOCKET" -t surgewatch -p local6.alert "FLOOD: 198.51.100.9 - 2829.17 udp packets/s from 10.1.0.1 [DSCP 00]"
rtbh_line 'Announced flow rule 10\.1\.0\.1 to 198\.51\.100\.9 udp \(1 of 2 active, held until ' ||
    fail "no flow rule announced: $(rtbh_log)"
flows() { in_netns "$router" birdc -s "$bird_socket" show route table flowtab 2>&1; }
flow_re='^flow4 \{ dst 198\.51\.100\.9/32; src 10\.1\.0\.1/32; proto 17; \}'
for ((i = 0; i < 50; i++)); do flows | grep -qE "$flow_re" && break; sleep 0.1; done
flows | grep -qE "$flow_re" || fail "the flow rule is not at the router: $(flows)"
in_netns "$router" birdc -s "$bird_socket" show route all table flowtab | grep -q 'BGP.ext_community: (generic, 0x80060000, 0x0)' ||
    fail "the rule does not discard (traffic-rate 0): $(in_netns "$router" birdc -s "$bird_socket" show route all table flowtab)"
! route_at_peer 198.51.100.9/32 || fail "a flow alert blackholed the host: $(routes)"
rm -f "$state"
kill -KILL "$(rtbh_pid)"
wait_started 9
rtbh_line 'Withdrew flow rule 10\.1\.0\.1 to 198\.51\.100\.9 udp \(0 of 2 active\): announced by ExaBGP but not in the state file$' ||
    fail "the unknown rule was not withdrawn: $(rtbh_log)"
for ((i = 0; i < 50; i++)); do flows | grep -qE "$flow_re" || break; sleep 0.1; done
! flows | grep -qE "$flow_re" || fail "a stale flow rule at the router: $(flows)"

# 12. The FIFO removed under it: it makes and opens a new one, and still
#     reads the old one, which rsyslog holds open and writes into.
rm "$fifo"
rtbh_line "${fifo//./\\.} was removed or replaced: opened anew\$" 5 || fail "the FIFO was not made anew: $(rtbh_log)"
[ -p "$fifo" ] || fail "no FIFO at $fifo"
alert 198.51.100.6
rtbh_line 'Announced blackhole 198\.51\.100\.6/32 \(1 of 2 active, ' ||
    fail "an alert through rsyslog was lost with the old FIFO: $(rtbh_log)"
echo "FLOOD: 198.51.100.7 - 120.00 flows/s" >"$fifo"
rtbh_line 'Announced blackhole 198\.51\.100\.7/32 \(2 of 2 active, .*\): FLOOD: ' ||
    fail "the new FIFO is not read: $(rtbh_log)"
wait_route present 198.51.100.7/32 5 || fail "198.51.100.7/32 not at the router: $(routes)"

# The metrics, from what surgewatch-rtbh logged through rsyslog: each
# refusal once (repeats within 5 minutes are not logged), every
# announcement and restoration, the withdrawals by reason.
syslog_sync
mtail --one_shot --one_shot_format prometheus --progs "$source_dir/packaging/mtail" \
    --logs "$metrics_log" --logtostderr 2>"$TEST_DIR/mtail.err" |
    grep '^surgewatch_rtbh_' | sed 's/prog="surgewatch\.mtail",//; s/sensor="[^"]*"/sensor="S"/' | LC_ALL=C sort \
    >"$TEST_DIR/metrics.txt"
announced=$(rtbh_log | grep -cE ' surgewatch-rtbh: (Announced|Restored) blackhole ')
cat >"$TEST_DIR/expected.txt" <<EXPECTED
surgewatch_rtbh_active_blackholes{sensor="S"} 2
surgewatch_rtbh_active_flow_rules{sensor="S"} 0
surgewatch_rtbh_announced_total{sensor="S"} $announced
surgewatch_rtbh_dry_run_total{action="announced",sensor="S"} 1
surgewatch_rtbh_errors_total{sensor="S"} 0
surgewatch_rtbh_max_active{sensor="S"} 2
surgewatch_rtbh_refused_total{reason="excepted",sensor="S"} 1
surgewatch_rtbh_refused_total{reason="flow_alert",sensor="S"} 1
surgewatch_rtbh_refused_total{reason="limit",sensor="S"} 1
surgewatch_rtbh_refused_total{reason="stale",sensor="S"} 0
surgewatch_rtbh_refused_total{reason="unprotected",sensor="S"} 1
surgewatch_rtbh_session_up{peer="192.0.2.2",sensor="S"} 1
surgewatch_rtbh_withdrawn_total{reason="dry_run",sensor="S"} 1
surgewatch_rtbh_withdrawn_total{reason="hold",sensor="S"} 1
surgewatch_rtbh_withdrawn_total{reason="policy",sensor="S"} 1
surgewatch_rtbh_withdrawn_total{reason="stopped",sensor="S"} 1
surgewatch_rtbh_withdrawn_total{reason="unknown",sensor="S"} 1
EXPECTED
diff "$TEST_DIR/expected.txt" "$TEST_DIR/metrics.txt" ||
    fail "metrics differ (< expected, > mtail): $(tail -n 3 "$TEST_DIR/mtail.err")"

# surgewatch-rtbh started exactly as often as the test made it: it never
# ended on its own (ExaBGP would have started it again, unseen).
[ "$(grep -cE ' surgewatch-rtbh: (Dry run: )?Started with ' "$SYSLOG_FILE")" -eq 9 ] ||
    fail "surgewatch-rtbh started other than 9 times: $(rtbh_log)"
! grep -q ' surgewatch-rtbh: ExaBGP refused' "$SYSLOG_FILE" || fail "ExaBGP refused a command: $(rtbh_log)"

stop_process "$monitor"
echo "PASS: blackholes announced, refused, limited, restored and withdrawn as the policy says"
rtbh_log | sed 's/^[0-9]* surgewatch-rtbh: //'
