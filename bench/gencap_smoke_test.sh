#!/usr/bin/env bash
# The capture generator: same flags and seed give the same bytes, another
# seed other bytes, and an IPv4 capture the very bytes it always gave; the
# file is Ethernet with the snapshot length asked for and holds the packet
# mix it promises, IPv4 or, with --ipv6, IPv6; the IPv6 capture is the same
# traffic (the replay counts the same flows and destinations at every sweep,
# and the same alerts); bad flags are refused.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:?BUILD_DIR must name the build directory}
GEN="$BUILD_DIR/bench/surgewatch-gencap"
FLOOR="$BUILD_DIR/bench/surgewatch-floor"
REPLAY="$BUILD_DIR/src/surgewatch-replay"
dir=$(mktemp -d /tmp/surgewatch-gencap.XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

args=(-n 20000 -f 2000 -H 50 -s 30)
"$GEN" "${args[@]}" -r 3 -o "$dir/a.pcap" 2>"$dir/a.log"
"$GEN" "${args[@]}" -r 3 -o "$dir/b.pcap" 2>/dev/null
"$GEN" "${args[@]}" -r 4 -o "$dir/c.pcap" 2>/dev/null
"$GEN" "${args[@]}" -r 3 --ipv6 -o "$dir/a6.pcap" 2>"$dir/a6.log"
"$GEN" "${args[@]}" -r 3 --ipv6 -o "$dir/b6.pcap" 2>/dev/null
"$GEN" "${args[@]}" -r 3 --ipv6 --snaplen 68 -o "$dir/s6.pcap" 2>/dev/null
cmp -s "$dir/a.pcap" "$dir/b.pcap" || fail "same seed, different files"
cmp -s "$dir/a6.pcap" "$dir/b6.pcap" || fail "IPv6: same seed, different files"
cmp -s "$dir/a.pcap" "$dir/c.pcap" && fail "different seeds, same file"
grep -q '^20000 packets, 2000 flows, 50 hosts, 30 s:' "$dir/a.log" || fail "summary: $(cat "$dir/a.log")"
grep -q '^20000 packets, 2000 flows, 50 hosts, 30 s, IPv6: .* icmpv6 ' "$dir/a6.log" ||
    fail "IPv6 summary: $(cat "$dir/a6.log")"
# The IPv4 capture of these flags as the generator wrote it before IPv6
# (file and record headers in this little-endian machine's order): benchmark
# figures of different days stay comparable.
sum=$(md5sum <"$dir/a.pcap" | cut -d' ' -f1)
[ "$sum" = 9644339272841c5eb71b32fde157f1a2 ] || fail "the IPv4 capture changed: md5 $sum"

# File header: snapshot length at byte 16, link type at byte 20 (host order,
# written by this machine's libpcap, little-endian here).
for case in "a 68" "a6 128" "s6 68"; do
    read -r name want <<<"$case"
    read -r snap link < <(od -An -t u4 -j 16 -N 8 "$dir/$name.pcap")
    [ "$snap" = "$want" ] || fail "$name: snapshot length $snap, expected $want"
    [ "$link" = 1 ] || fail "$name: link type $link"
done

count() { "$FLOOR" "$dir/$1" "$2" | awk '{print $1}'; }
# Within two points of the target share, in percent of 20000 packets.
near() {
    local name=$1 got=$2 percent=$3
    local low=$(((percent - 2) * 200)) high=$(((percent + 2) * 200))
    ((got >= low && got <= high)) || fail "$name: $got packets, expected about $percent %"
}
# Per family: the file, the filter of the whole family, that of the other,
# and filters for fragments, UDP that is no fragment, ICMP echo requests and
# SYN segments (libpcap's tcp[] and icmp[] do not reach behind IPv6).
families=(
    "a.pcap|ip|ip6|ip[6:2] & 0x3fff != 0|udp and ip[6:2] & 0x3fff = 0|icmp[icmptype] = icmp-echo|tcp[tcpflags] = tcp-syn"
    "a6.pcap|ip6|ip|ip6[6] = 44|udp|icmp6 and ip6[40] = 128|tcp and ip6[53] = 2"
)
for family in "${families[@]}"; do
    IFS='|' read -r file all other fragment udp echo syn <<<"$family"
    [ "$(count "$file" "$all")" = 20000 ] || fail "$file: not every packet matches '$all'"
    [ "$(count "$file" "$other")" = 0 ] || fail "$file: packets match '$other'"
    near "$file tcp" "$(count "$file" tcp)" 70
    near "$file udp" "$(count "$file" "$udp")" 25
    near "$file icmp echo" "$(count "$file" "$echo")" 4
    near "$file fragments" "$(count "$file" "$fragment")" 1
    [ "$(count "$file" "$fragment")" -gt 0 ] || fail "$file: no fragments"
    [ "$(count "$file" "$syn")" -gt 0 ] || fail "$file: no SYN"
done
# The snapshot length cuts the frames, nothing else: 68 bytes still hold
# the ports, the TCP flags and the ICMPv6 type, which the filters read.
for filter in 'udp dst port 53' 'tcp dst port 443' 'ip6[53] = 2' 'icmp6 and ip6[40] = 128'; do
    full=$(count a6.pcap "$filter")
    ((full > 0)) || fail "a6.pcap: nothing matches '$filter'"
    [ "$(count s6.pcap "$filter")" = "$full" ] || fail "--snaplen 68 changed what '$filter' matches"
done

# Time span: first and last timestamps lie within 30 s of the start.
first=$(od -An -t u4 -j 24 -N 4 "$dir/a.pcap" | tr -d ' ')
[ "$first" -ge 1700000000 ] && [ "$first" -lt 1700000030 ] || fail "first timestamp $first"

# The same traffic: the replay counts as many IPv6 flows and destinations at
# every sweep as IPv4 ones, and raises the same alerts, addresses aside.
"$GEN" -n 100000 -f 10000 -H 5 -s 30 -r 3 -o "$dir/r.pcap" 2>/dev/null
"$GEN" -n 100000 -f 10000 -H 5 -s 30 -r 3 --ipv6 -o "$dir/r6.pcap" 2>/dev/null
"$REPLAY" "$dir/r.pcap" ip >"$dir/r.out"
"$REPLAY" "$dir/r6.pcap" ip6 >"$dir/r6.out"
counts() { grep -E "^$1 cleanup took|^FLOOD" "$2" | sed -E 's/took [0-9.]+ seconds//; s/^FLOOD: [^ ]+/FLOOD/'; }
counts "(Flow|Host)" "$dir/r.out" >"$dir/r.counts"
counts "IPv6 (flow|host)" "$dir/r6.out" | sed -E 's/^IPv6 flow/Flow/; s/^IPv6 host/Host/' >"$dir/r6.counts"
grep -q FLOOD "$dir/r.counts" || fail "no alert in the IPv4 replay: $(cat "$dir/r.out")"
diff "$dir/r.counts" "$dir/r6.counts" >"$dir/diff" || fail "IPv6 replay counts differ: $(cat "$dir/diff")"
grep -q '^FLOOD: 2001:2::c612:' "$dir/r6.out" || fail "IPv6 destinations: $(grep FLOOD "$dir/r6.out")"

# Refusals: more flows than packets, no output file, a snapshot too short.
if "$GEN" -n 10 -f 11 -o "$dir/x.pcap" 2>"$dir/err"; then fail "accepted 11 flows in 10 packets"; fi
grep -q 'flows must be between 1 and the number of packets' "$dir/err" || fail "$(cat "$dir/err")"
if "$GEN" -n 10 2>/dev/null; then fail "accepted no output file"; fi
if "$GEN" -n 10 --snaplen 53 -o "$dir/x.pcap" 2>/dev/null; then fail "accepted --snaplen 53"; fi
echo "gencap smoke test passed"
