#!/usr/bin/env bash
# Capacities from a memory limit, in a memory cgroup of this test's own:
# a parent with the limit and an inner cgroup without one, where the
# programs run (a parent's limit binds its children, as a slice's binds a
# service). cgroup v1's memory controller where the machine has one (the
# test's cgroups then go below its own), else cgroup v2 (below the root,
# the only place a v2 process can move to a cgroup with a memory limit).
#  - The replay under 34 MiB: one line before the start-up lines names the
#    limit and the capacities, and the flow table holds that many flows;
#    after that line the output is the one of a replay without a limit.
#  - The replay under a limit as large as physical memory: byte for byte
#    the output without a limit.
#  - A capacity set by hand beyond the limit: the line, then a warning that
#    says how many records the memory holds.
#  - The monitor on lo under 320 MiB, with the 256 MiB ring and with a
#    16 MiB one: the line on standard output and at local6.info, and the
#    monitor runs on until it is stopped.
#  - Under a flood of new flows, the monitor under 35 MiB fills its table
#    to the capacity the limit gave and runs on.
# Where no memory cgroup can be made here, the test says why and is skipped.
# The monitor captures in a network namespace of the test's own, entered
# with nsenter: ip netns exec would mount a /sys of its own, without the
# cgroup file systems the monitor reads its limit from.
. "$(dirname "$0")/lib.sh"
need_root
REPLAY="$BUILD_DIR/src/surgewatch-replay"
GENCAP="$BUILD_DIR/bench/surgewatch-gencap"
MiB=$((1 << 20))
# A flow record takes 96 bytes, a destination record 64 (README).
pair=160

skip() {
    echo "skipped: $*"
    exit 77
}

# A sanitizer build's shadow memory and quarantine alone exceed the limits
# of a few tens of MiB set here: the kernel would kill it for memory that
# the monitor's own rule never counts.
if ldd "$REPLAY" | grep libasan >/dev/null; then
    skip "a sanitizer build needs more memory than the limits this test sets"
fi

# mountinfo's root and mount point of the first mount of type $1 ("cgroup"
# with the memory controller, or "cgroup2").
mount_of() {
    awk -v type="$1" '{
        for (i = 7; i <= NF && $i != "-"; i++) {}
        if ($(i + 1) != type) next
        if (type == "cgroup" && ("," $(i + 3) ",") !~ /,memory,/) next
        print $4, $5
        exit
    }' /proc/self/mountinfo
}

# The directory of the cgroup the test's cgroups go under, and the name of
# the limit file.
read -r v1_root v1_point < <(mount_of cgroup) || true
own_v1=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3; exit }' /proc/self/cgroup)
if [ -n "${v1_point:-}" ] && [ -n "$own_v1" ]; then
    [ "$v1_root" = / ] || skip "the memory cgroup mount shows $v1_root, not the whole hierarchy"
    base="$v1_point${own_v1%/}"
    limit_file=memory.limit_in_bytes
else
    read -r v2_root v2_point < <(mount_of cgroup2) || skip "no memory cgroup hierarchy is mounted"
    [ "$v2_root" = / ] || skip "the cgroup2 mount shows $v2_root, not the whole hierarchy"
    grep -qw memory "$v2_point/cgroup.subtree_control" 2>/dev/null ||
        skip "the memory controller is not enabled below the cgroup v2 root"
    base=$v2_point
    limit_file=memory.max
fi

# Cgroups of tests killed before their clean-up (a CTest time-out) go
# first; their processes are gone with those tests.
for stale in "$base"/surgewatch-test-*; do
    if [ -d "$stale" ] && [ ! -d "/proc/${stale##*-}" ]; then
        rmdir "$stale/inner" "$stale" 2>/dev/null || true
    fi
done
parent="$base/surgewatch-test-$$"
mkdir "$parent" 2>/dev/null || skip "cannot make a cgroup in $base"
on_exit "rmdir '$parent'"
[ "$limit_file" = memory.limit_in_bytes ] || echo +memory >"$parent/cgroup.subtree_control" ||
    fail "cannot enable the memory controller in $parent"
mkdir "$parent/inner" || fail "cannot make $parent/inner"
on_exit "rmdir '$parent/inner'"
sh -c 'echo $$ >"$1/cgroup.procs"' sh "$parent/inner" 2>/dev/null ||
    skip "cannot move a process into $parent/inner"

# set_limit BYTES
set_limit() { echo "$1" >"$parent/$limit_file" || fail "cannot set $limit_file to $1"; }

# Runs "$@" inside the inner cgroup; the cgroup path it had there, as
# /proc/self/cgroup names it, goes to $TEST_DIR/inner.cgroup.
# shellcheck disable=SC2016 # expanded by sh -c
into_inner='echo $$ >"$1/cgroup.procs" && cat /proc/self/cgroup >"$2" && shift 2 && exec "$@"'
inside() { sh -c "$into_inner" sh "$parent/inner" "$TEST_DIR/inner.cgroup" "$@"; }
# The cgroup path of the latest program run inside.
inner_path() {
    if [ "$limit_file" = memory.max ]; then
        sed -n 's/^0:://p' "$TEST_DIR/inner.cgroup"
    else
        awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3; exit }' "$TEST_DIR/inner.cgroup"
    fi
}

# The capacity the documented rule gives under a limit of $1 bytes with a
# ring of $2: the limit less the ring and the reserve (32 MiB and 1/256 of
# the limit), in pairs of records.
capacity() { echo $((($1 - $2 - 32 * MiB - $1 / 256) / pair)); }

# Sweeps' durations vary from run to run.
mask() { sed -E 's/took [0-9.]+ seconds/took D seconds/'; }

capture="$TEST_DIR/flows.pcap"
"$GENCAP" -n 60000 -f 20000 -H 50 -s 30 -r 7 -o "$capture" 2>/dev/null ||
    fail "cannot generate the capture"
"$REPLAY" "$capture" ip | mask >"$TEST_DIR/free.out"

# ------------------------------------------------------------ the replay

limit=$((34 * MiB))
set_limit "$limit"
inside "$REPLAY" "$capture" ip | mask >"$TEST_DIR/limited.out"
path=$(inner_path)
[ "${path##*/}" = inner ] || fail "the replay ran in $path, not in $parent/inner"
source="$limit_file of cgroup ${path%/inner}"
flows=$(capacity "$limit" 0)
line="Memory limit 34 MiB ($source): tables hold at most $flows flows and $flows destinations"
[ "$(head -n 1 "$TEST_DIR/limited.out")" = "$line" ] ||
    fail "replay under 34 MiB, first line: $(head -n 1 "$TEST_DIR/limited.out"); expected: $line"
# The capture keeps more flows alive than that: the table is full at that
# capacity.
grep -E "^Flow table .*capacity $flows\b" "$TEST_DIR/limited.out" >/dev/null ||
    fail "no full flow table at capacity $flows: $(cat "$TEST_DIR/limited.out")"
# Up to the flow sweep before the first full-table line (a sweep report
# counts the flows stored) the output is the free run's.
before=$(grep -m 1 -n '^Flow table' "$TEST_DIR/limited.out" | cut -d: -f1)
sed -n "2,$((before - 2))p" "$TEST_DIR/limited.out" >"$TEST_DIR/limited.head"
head -n "$((before - 3))" "$TEST_DIR/free.out" | cmp -s - "$TEST_DIR/limited.head" ||
    fail "under the limit the output differs before the table filled: $(cat "$TEST_DIR/limited.head")"

# A limit that does not bind: nothing new.
physical=$(($(awk '/^MemTotal:/ { print $2 }' /proc/meminfo) * 1024))
set_limit "$physical"
inside "$REPLAY" "$capture" ip | mask >"$TEST_DIR/unbound.out"
cmp -s "$TEST_DIR/free.out" "$TEST_DIR/unbound.out" ||
    fail "under a limit of all memory the output changed: $(diff "$TEST_DIR/free.out" "$TEST_DIR/unbound.out")"

# A capacity set by hand beyond what the limit holds.
set_limit "$limit"
inside env SURGEWATCH_MAX_FLOWS=4294967295 "$REPLAY" "$capture" ip >"$TEST_DIR/hand.out"
expected="Memory limit 34 MiB ($source): tables hold at most 4294967295 flows and $flows destinations
Warning: tables of 4294967295 flows and $flows destinations do not fit in memory: 34 MiB ($source) hold at most $flows flows and $flows destinations"
[ "$(head -n 2 "$TEST_DIR/hand.out")" = "$expected" ] ||
    fail "capacity beyond the limit: $(head -n 2 "$TEST_DIR/hand.out")"
grep -qx 'Replayed 60000 packets' "$TEST_DIR/hand.out" || fail "replay did not end: $(cat "$TEST_DIR/hand.out")"

# ------------------------------------------------------------ the monitor

start_syslog
ns="surgewatch-test-$$"
netns_add "$ns"

# start_monitor RING_MIB INTERFACE FILTER: the monitor in the inner cgroup,
# on INTERFACE of the test's network namespace (entered with nsenter: ip
# netns exec would mount a /sys of its own, without the cgroup file systems
# the monitor reads its limit from), its output in $out; waits for its
# start-up and checks its first line, the memory line.
start_monitor() {
    out="$TEST_DIR/monitor-$1.out"
    spawn_with_syslog env SURGEWATCH_BUFFER_MB="$1" sh -c "$into_inner" sh "$parent/inner" \
        "$TEST_DIR/inner.cgroup" nsenter --net="/run/netns/$ns" "$SURGEWATCH" "$2" "$3" \
        >"$out" 2>"$TEST_DIR/monitor.err"
    monitor=$SPAWNED_PID
    wait_for_line "$out" '^Detecting IP layer offset in bytes\.\.\. [0-9]+ done$' 30 ||
        fail "the monitor did not start: $(cat "$out" "$TEST_DIR/monitor.err")"
    [ "$(inner_path)" = "$path" ] || fail "the monitor ran in $(inner_path), not in $path"
    flows=$(capacity "$limit" $(($1 * MiB)))
    line="Memory limit $((limit / MiB)) MiB ($source): tables hold at most $flows flows and $flows destinations"
    [ "$(head -n 1 "$out")" = "$line" ] ||
        fail "monitor, ring $1 MiB, first line: $(head -n 1 "$out"); expected: $line"
    [ "$(sed -n 2p "$out")" = "Opening interface $2... done" ] ||
        fail "monitor, ring $1 MiB: $(cat "$out")"
}

limit=$((320 * MiB))
set_limit "$limit"
logged=""
for ring_mib in 256 16; do
    start_monitor "$ring_mib" lo tcp
    syslog_sync
    logged+="${logged:+$'\n'}182 surgewatch: $line"
    [ "$(syslog_messages)" = "$logged" ] ||
        fail "system log with the ring of $ring_mib MiB: $(syslog_messages)"
    stop_process "$monitor"
    [ "$STOPPED_STATUS" -eq 143 ] ||
        fail "exit status $STOPPED_STATUS with the ring of $ring_mib MiB: it did not run until SIGTERM"
done

# ------------------------------------------------------------ under attack

# SYNs from random sources, a few thousand a second, fill the flow table of
# a monitor under 35 MiB with a ring of 1 MiB (some 12,000 flows; a flow
# is swept after 20 s idle): the table fills at the capacity
# the limit gave (it makes room by early sweeps), and the monitor runs on,
# its memory within the limit.
command -v hping3 >/dev/null || fail "hping3 is needed (scripts/test installs it)"
veth_pair "$ns" sender monitored
# Everything sent goes out of "sender" to one gateway that needs no ARP.
ip -n "$ns" addr add 192.0.2.1/24 dev sender
ip -n "$ns" neigh add 192.0.2.254 lladdr 02:00:00:00:00:fe dev sender nud permanent
ip -n "$ns" route add 198.51.0.0/16 via 192.0.2.254 dev sender
limit=$((35 * MiB))
set_limit "$limit"
start_monitor 1 monitored "tcp[tcpflags] == tcp-syn"
in_netns "$ns" nice -n 5 timeout 40 hping3 -q -S -p 80 -i u50 --rand-source 198.51.100.9 \
    >"$TEST_DIR/hping3.out" 2>&1 &
sender=$!
on_exit "kill $sender 2>/dev/null; wait $sender 2>/dev/null"
wait_for_line "$out" "^Flow table full: .* \\(capacity $flows\\)$" 35 ||
    fail "no full flow table of $flows: $(tail -n 5 "$out"); hping3: $(tail -n 3 "$TEST_DIR/hping3.out")"
kill "$sender" 2>/dev/null || true
wait "$sender" 2>/dev/null || true
if [ "$limit_file" = memory.max ]; then
    peak=$(cat "$parent/inner/memory.peak" 2>/dev/null || echo unknown)
else
    peak=$(cat "$parent/inner/memory.max_usage_in_bytes")
fi
stop_process "$monitor"
[ "$STOPPED_STATUS" -eq 143 ] ||
    fail "exit status $STOPPED_STATUS under attack: it did not run until SIGTERM; $(tail -n 5 "$out")"
echo "PASS: $limit_file in $parent; under attack a full table of $flows flows, peak $peak of $limit bytes"
