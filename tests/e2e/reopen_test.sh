#!/usr/bin/env bash
# An interface that goes and comes back. The monitor watches one end of a
# veth pair in a network namespace of this test's own; hping3 sends from
# the other end a flood of new flows to one address until its alert is
# logged. The pair is then deleted (the dispatch failure is reported) and
# made again under the same names: the monitor opens the interface again,
# says so once ("Capture reopened on NAME", local6.warning and standard
# output), and has kept its tables: single probe packets, each a new flow,
# are sent until a flow sweep runs, and that sweep still counts the flows
# of the first flood. The same flood sent again is alerted again. Run
# twice: with dispatch calls that wait in libpcap, and with a heartbeat,
# where the loop waits itself and libpcap's reads do not block; there the
# heartbeats count every packet sent, those the deleted capture received
# after its last heartbeat included.
#
# Then an interface that comes back unusable: the veth end is replaced by
# a tun device of the same name, on which the filter (which names Ethernet
# broadcasts) does not compile. The monitor says why, once ("Capture not
# reopened on NAME: Cannot compile filter: ...", local6.warning and
# standard output), and reopens the capture once the veth end is back.
. "$(dirname "$0")/lib.sh"
need_root
command -v hping3 >/dev/null || fail "hping3 is needed (scripts/test installs it)"
start_syslog

ns="surgewatch-test-$$"
netns_add "$ns"
watched="swroA$$"
peer="swroB$$"
target=198.51.100.77

# The pair, the sender's address, and the target's address known at the
# watched end's link address (nothing answers there).
make_pair() {
    ip -n "$ns" link add "$watched" type veth peer name "$peer" || fail "cannot create $watched"
    # No IPv6 on the pair: the peer sends nothing but what the test sends
    # (its frames counted below).
    local end
    for end in "$watched" "$peer"; do
        ! ip netns exec "$ns" test -d "/proc/sys/net/ipv6/conf/$end" ||
            ip netns exec "$ns" sysctl -qw "net.ipv6.conf.$end.disable_ipv6=1"
    done
    ip -n "$ns" link set "$watched" up
    ip -n "$ns" link set "$peer" up
    ip -n "$ns" addr add 198.51.100.78/24 dev "$peer"
    local mac
    mac=$(ip netns exec "$ns" cat "/sys/class/net/$watched/address")
    ip -n "$ns" neigh replace "$target" lladdr "$mac" dev "$peer" nud permanent
}

alert_re="^177 surgewatch: FLOOD: ${target//./\\.} - [0-9]+\\.[0-9]{2} flows/s\$"
# flood NAME: a new flow with every packet, about 1000 a second, 9000 at
# most, until the system log holds one more flows alert than before; then
# $SENT is the number of packets hping3 sent. Each flood goes to a port of
# its own: hping3 counts source ports up from a random one, and flows that
# an earlier flood left in the table would be no new flows.
flood() {
    floods=$((floods + 1))
    ip netns exec "$ns" timeout 12 hping3 -q -I "$peer" -S -p $((7 + floods)) -i u1000 -c 9000 "$target" \
        >"$TEST_DIR/$1.hping" 2>&1 &
    local sender=$! deadline=$((SECONDS + 12))
    on_exit "kill $sender 2>/dev/null"
    until (($(grep -cE "$alert_re" "$SYSLOG_FILE") >= floods)); do
        ((SECONDS < deadline)) || fail "$1: no flows alert; hping3: $(tail -n 2 "$TEST_DIR/$1.hping");" \
            " standard output: $(tail -n 3 "$out")"
        sleep 0.1
    done
    # hping3 writes its count when interrupted (timeout passes the signal on).
    kill -INT "$sender" 2>/dev/null || true
    wait "$sender" 2>/dev/null || true
    SENT=$(grep -oE '^[0-9]+ packets transmitted' "$TEST_DIR/$1.hping" | cut -d' ' -f1) ||
        fail "$1: no count from hping3: $(cat "$TEST_DIR/$1.hping")"
}

# probe_until_sweep: one packet of a new flow a second, until standard
# output shows a flow sweep after the reopening; then $PROBES is the number
# sent and $SWEPT_BEFORE the flows the sweep found.
probe_until_sweep() {
    local deadline=$((SECONDS + 15)) sweep
    PROBES=0
    for (( ; ; )); do
        sweep=$(sed -n "/^$reopened\$/,\$p" "$out" | grep -m1 -E '^Flow cleanup took ' || true)
        [ -z "$sweep" ] || break
        ((SECONDS < deadline)) || fail "no flow sweep after the reopening: $(tail -n 3 "$out")"
        # hping3 fails when nothing answers, as nothing does here.
        ip netns exec "$ns" hping3 -q -I "$peer" -S -p 7 -c 1 "$target" >"$TEST_DIR/probe.hping" 2>&1 || true
        grep -q '^1 packets transmitted' "$TEST_DIR/probe.hping" ||
            fail "hping3 could not send a probe: $(cat "$TEST_DIR/probe.hping")"
        PROBES=$((PROBES + 1))
        sleep 1
    done
    [[ $sweep =~ \(([0-9]+)\ -\>\ [0-9]+\)$ ]] || fail "malformed sweep report '$sweep'"
    SWEPT_BEFORE=${BASH_REMATCH[1]}
}

# peer_frames: the frames the peer end has sent since it was made.
peer_frames() {
    ip netns exec "$ns" cat "/sys/class/net/$peer/statistics/tx_packets"
}

# reopen_case NAME HEARTBEAT_SECONDS: one run of the monitor, the pair made
# for it and deleted after it.
cases=0
floods=0
reopen_case() {
    local case=$1 heartbeat=$2
    cases=$((cases + 1))
    make_pair

    out="$TEST_DIR/monitor-$case.out"
    SURGEWATCH_HEARTBEAT_SECONDS=$heartbeat spawn_with_syslog ip netns exec "$ns" \
        "$SURGEWATCH" "$watched" "ip and dst host $target" >"$out" 2>"$TEST_DIR/monitor-$case.err"
    monitor=$SPAWNED_PID
    wait_for_line "$out" '^Detecting IP layer offset in bytes\.\.\. 14 done$' 30 ||
        fail "the monitor did not start: $(cat "$out" "$TEST_DIR/monitor-$case.err")"

    flood "$case-before"
    local before=$SENT
    local wire
    wire=$(peer_frames)
    ip -n "$ns" link del "$watched"
    wait_for_line "$out" '^[A-Za-z0-9_]+\.cpp [0-9]+ pcap_dispatch failed with error: ' 5 ||
        fail "no dispatch failure after the interface was deleted: $(tail -n 3 "$out")"
    make_pair
    reopened="Capture reopened on $watched"
    wait_for_line "$out" "^$reopened\$" 5 ||
        fail "not reopened: $(tail -n 3 "$out")"
    # Kept tables: the first flood's flows, idle for less than the 20 s
    # that expire a flow, are all still there.
    probe_until_sweep
    ((SWEPT_BEFORE >= before + PROBES)) ||
        fail "the first sweep after the reopening found $SWEPT_BEFORE flows; the first flood made $before, the probes $PROBES"
    flood "$case-after"
    local after=$SENT

    if ((heartbeat > 0)); then
        # Two more periods, so that the last packets are in a heartbeat.
        sleep $((2 * heartbeat + 1))
    fi
    wire=$((wire + $(peer_frames)))
    stop_process "$monitor"
    [ "$STOPPED_STATUS" -eq 143 ] || fail "exit status $STOPPED_STATUS: it did not run until SIGTERM"
    [ ! -s "$TEST_DIR/monitor-$case.err" ] ||
        fail "standard error: $(head -c 500 "$TEST_DIR/monitor-$case.err")"
    syslog_sync

    # Standard output: the progress lines, the first alert, the failure, the
    # reopening and the second alert, in that order; sweep reports between.
    mapfile -t lines < <(grep -vE '^((Flow|Host) cleanup took |Heartbeat: )' "$out")
    shown=$(printf '%s\n' "${lines[@]}")
    [ "${#lines[@]}" -eq 8 ] || fail "standard output: $shown"
    [[ ${lines[4]} =~ ^FLOOD:\ ${target//./\\.}\ -\ [0-9.]+\ flows/s$ ]] || fail "first alert: $shown"
    [[ ${lines[5]} =~ ^[A-Za-z0-9_]+\.cpp\ [0-9]+\ pcap_dispatch\ failed\ with\ error:\  ]] || fail "failure: $shown"
    [ "${lines[6]}" = "$reopened" ] || fail "reopening: $shown"
    [[ ${lines[7]} =~ ^FLOOD:\ ${target//./\\.}\ -\ [0-9.]+\ flows/s$ ]] || fail "second alert: $shown"
    # The system log: the same, the reopening once, at local6.warning.
    [ "$(syslog_messages | grep -c "^180 surgewatch: $reopened\$")" -eq "$cases" ] ||
        fail "system log: $(syslog_messages)"
    [ "$(syslog_messages | grep -cE "$alert_re")" -eq $((2 * cases)) ] ||
        fail "system log: $(syslog_messages)"
    local counted="" sent=$((before + PROBES + after))
    if ((heartbeat > 0)); then
        counted=$(grep -E '^Heartbeat: ' "$out" | awk '{ n += $2 } END { print n + 0 }')
        # hping3 stopped by SIGINT may leave out of its count the packets it
        # was sending; the peer's own count of the frames it sent is the
        # most there can be. Never fewer than hping3 counted (a replaced
        # capture's packets lost from the heartbeats were thousands), never
        # more than went on the wire.
        ((counted >= sent && counted <= wire)) ||
            fail "the heartbeats counted $counted packets of $sent sent ($before, $PROBES probes, $after), $wire frames on the wire"
        counted=", heartbeats counted $counted of $sent packets ($wire frames)"
    fi
    echo "$case: ${lines[4]} / ${lines[6]} / first sweep after it: $SWEPT_BEFORE flows ($before + $PROBES probes and more) / ${lines[7]}$counted"
    ip -n "$ns" link del "$watched"
}

reopen_case blocking 0
reopen_case heartbeat 1

# unusable_case: the interface comes back as a tun device, on which the
# filter does not compile, and then as itself.
unusable_case() {
    make_pair
    out="$TEST_DIR/monitor-unusable.out"
    local filter="ip and dst host $target and not ether broadcast"
    spawn_with_syslog ip netns exec "$ns" "$SURGEWATCH" "$watched" "$filter" \
        >"$out" 2>"$TEST_DIR/monitor-unusable.err"
    monitor=$SPAWNED_PID
    wait_for_line "$out" '^Detecting IP layer offset in bytes\.\.\. 14 done$' 30 ||
        fail "the monitor did not start: $(cat "$out" "$TEST_DIR/monitor-unusable.err")"
    ip -n "$ns" link del "$watched"
    ip -n "$ns" tuntap add dev "$watched" mode tun || fail "cannot create tun device $watched"
    ip -n "$ns" link set "$watched" up
    local refused="Capture not reopened on $watched: Cannot compile filter: "
    wait_for_line "$out" "^$refused" 5 || fail "no reason given: $(tail -n 3 "$out")"
    # Retried for a while (with the back-off alone, every second): still
    # said once.
    sleep 3
    ip -n "$ns" link del "$watched"
    make_pair
    wait_for_line "$out" "^Capture reopened on $watched\$" 15 ||
        fail "not reopened once the interface was back: $(tail -n 3 "$out")"
    stop_process "$monitor"
    [ "$STOPPED_STATUS" -eq 143 ] || fail "exit status $STOPPED_STATUS: it did not run until SIGTERM"
    syslog_sync
    [ "$(grep -c "^$refused" "$out")" -eq 1 ] || fail "standard output: $(cat "$out")"
    [ "$(syslog_messages | grep -c "^180 surgewatch: $refused")" -eq 1 ] ||
        fail "system log: $(syslog_messages)"
    echo "unusable: $(grep "^$refused" "$out")"
    ip -n "$ns" link del "$watched"
}
unusable_case
echo "PASS"
