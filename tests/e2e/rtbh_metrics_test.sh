#!/usr/bin/env bash
# surgewatch-rtbh's lines as metrics: the shipped mtail program
# (packaging/mtail) over lines as the shipped rsyslog template writes them,
# every kind surgewatch-rtbh logs (see surgewatch-rtbh(8)) and some near
# misses: the metrics mtail exports, exactly. Then promtool runs the
# shipped rules' own tests (surgewatch-rtbh-rules-test.yml).
. "$(dirname "$0")/lib.sh"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
command -v mtail >/dev/null || fail "mtail is needed (scripts/test installs it)"
promtool=$(command -v promtool || echo "$source_dir/build-tools/promtool")
[ -x "$promtool" ] || fail "promtool is needed (scripts/test unpacks it into build-tools/)"

# sensor-a blackholes for real; sensor-b runs a dry run.
cat >"$TEST_DIR/lines.log" <<'LINES'
2026-12-11T11:55:29.000000+00:00 sensor-a local6.warning surgewatch-rtbh: Started with 0 of 2 active (hold time 12 s, 1 protected prefixes)
2026-12-11T11:55:29.000000+00:00 sensor-a local6.warning surgewatch-rtbh: BGP session with 192.0.2.2 up: ExaBGP announces the 0 of 2 active blackholes to it
2026-12-11T11:55:36.000000+00:00 sensor-a local6.warning surgewatch-rtbh: Not announced 203.0.113.5/32: outside the protected prefixes: vm surgewatch: FLOOD: 203.0.113.5 - 744.50 flows/s
2026-12-11T11:55:36.000000+00:00 sensor-a local6.info surgewatch-rtbh: Not announced 198.51.100.9/32: a flow alert never blackholes a host: vm surgewatch: FLOOD: 198.51.100.9 - 2829.17 udp packets/s from 10.1.0.1 [DSCP 00]
2026-12-11T11:55:37.000000+00:00 sensor-a local6.warning surgewatch-rtbh: Announced blackhole 198.51.100.5/32 (1 of 2 active, held until 2026-12-11T11:55:49Z): vm surgewatch: FLOOD: 198.51.100.5 - 754.67 flows/s
2026-12-11T11:55:37.000000+00:00 sensor-a local6.warning surgewatch-rtbh: Not announced 198.51.100.53/32: on the exception list: vm surgewatch: FLOOD: 198.51.100.53 - 753.83 flows/s
2026-12-11T11:55:38.000000+00:00 sensor-a local6.warning surgewatch-rtbh: Announced blackhole 198.51.100.6/32 (2 of 2 active, held until 2026-12-11T11:55:50Z): vm surgewatch: FLOOD: 198.51.100.6 - 120.00 flows/s
2026-12-11T11:55:38.000000+00:00 sensor-a local6.warning surgewatch-rtbh: Not announced 198.51.100.7/32: 2 blackholes active, the limit: vm surgewatch: FLOOD: 198.51.100.7 - 120.00 flows/s
2026-12-11T11:55:39.000000+00:00 sensor-a local6.warning surgewatch-rtbh: Not announced 198.51.100.8/32: the alert is older than 60 s: 1796900000 vm surgewatch: FLOOD: 198.51.100.8 - 120.00 flows/s
2026-12-11T11:55:40.000000+00:00 sensor-a local6.info surgewatch-rtbh: Renewed blackhole 198.51.100.6/32 (2 of 2 active, held until 2026-12-11T11:55:52Z): vm surgewatch: FLOOD: 198.51.100.6 - 130.00 flows/s
2026-12-11T11:55:41.000000+00:00 sensor-a local6.warning surgewatch-rtbh: Restored blackhole 198.51.100.5/32 (2 of 2 active, held until 2026-12-11T11:55:49Z): from the state file
2026-12-11T11:55:41.000000+00:00 sensor-a local6.warning surgewatch-rtbh: Restored blackhole 198.51.100.6/32 (2 of 2 active, held until 2026-12-11T11:55:52Z): from the state file
2026-12-11T11:55:41.000000+00:00 sensor-a local6.warning surgewatch-rtbh: Started with 2 of 2 active (hold time 12 s, 1 protected prefixes)
2026-12-11T11:55:49.000000+00:00 sensor-a local6.warning surgewatch-rtbh: Withdrew blackhole 198.51.100.5/32 (1 of 2 active): no alert for 12 s
2026-12-11T11:55:50.000000+00:00 sensor-a local6.warning surgewatch-rtbh: BGP session with 192.0.2.2 down: the peer has dropped every blackhole until the session is up again
2026-12-11T11:55:50.000000+00:00 sensor-a local6.err surgewatch-rtbh: ExaBGP refused: announce route 198.51.100.6/32 next-hop self community [65535:666]
2026-12-11T11:56:10.000000+00:00 sensor-a local6.warning surgewatch-rtbh: Withdrew blackhole 198.51.100.6/32 (0 of 2 active): its hold ended at 2026-12-11T11:55:52Z while surgewatch-rtbh was stopped
2026-12-11T11:56:10.000000+00:00 sensor-a local6.warning surgewatch-rtbh: Withdrew blackhole 198.51.100.9/32 (0 of 2 active): announced by ExaBGP but not in the state file
2026-12-11T11:56:10.000000+00:00 sensor-a local6.warning surgewatch-rtbh: Withdrew blackhole 198.51.100.7/32 (0 of 2 active): now on the exception list
2026-12-11T11:56:10.000000+00:00 sensor-a local6.warning surgewatch-rtbh: Withdrew blackhole 198.51.100.8/32 (0 of 2 active): no longer inside the protected prefixes
2026-12-11T11:56:10.000000+00:00 sensor-a local6.warning surgewatch-rtbh: Started with 0 of 2 active (hold time 12 s, 1 protected prefixes)
2026-12-11T11:56:10.000000+00:00 sensor-a local6.warning other: Announced blackhole 198.51.100.5/32 (1 of 2 active, held until 2026-12-11T11:55:49Z): x
2026-12-11T11:56:10.000000+00:00 sensor-a daemon.warning surgewatch-rtbh: Announced blackhole 198.51.100.5/32 (1 of 2 active, held until 2026-12-11T11:55:49Z): x
2026-12-11T11:56:11.000000+00:00 sensor-a local6.warning surgewatch-rtbh: BGP session with 192.0.2.2 up: ExaBGP announces the 0 of 2 active blackholes to it
2026-12-11T12:00:00.000000+00:00 sensor-b local6.warning surgewatch-rtbh: Dry run: Started with 0 of 10 active (hold time 1800 s, 2 protected prefixes)
2026-12-11T12:00:00.000000+00:00 sensor-b local6.warning surgewatch-rtbh: Withdrew blackhole 198.51.100.5/32 (0 of 10 active): a dry run announces nothing
2026-12-11T12:00:07.000000+00:00 sensor-b local6.warning surgewatch-rtbh: Dry run: Announced blackhole 198.51.100.6/32 (1 of 10 active, held until 2026-12-11T12:30:07Z): vm surgewatch: FLOOD: 198.51.100.6 - 120.00 flows/s
2026-12-11T12:00:08.000000+00:00 sensor-b local6.warning surgewatch-rtbh: Dry run: Not announced 203.0.113.9/32: outside the protected prefixes: vm surgewatch: FLOOD: 203.0.113.9 - 120.00 flows/s
2026-12-11T12:30:07.000000+00:00 sensor-b local6.warning surgewatch-rtbh: Dry run: Withdrew blackhole 198.51.100.6/32 (0 of 10 active): no alert for 1800 s
2026-12-11T12:30:08.000000+00:00 sensor-b local6.err surgewatch-rtbh: /etc/surgewatch/rtbh.conf: line 3: bad prefix `198.51.100.5/24` (expected an address or ADDRESS/LENGTH with no host bits set)
2026-12-11T13:00:00.000000+00:00 sensor-c local6.warning surgewatch-rtbh: Started with 0 of 2 active (hold time 12 s, 2 protected prefixes)
2026-12-11T13:00:00.000000+00:00 sensor-c local6.warning surgewatch-rtbh: BGP session with 2001:db8:ffff::2 up: ExaBGP announces the 0 of 2 active blackholes to it
2026-12-11T13:00:01.000000+00:00 sensor-c local6.warning surgewatch-rtbh: Announced blackhole 2001:db8::5/128 (1 of 2 active, held until 2026-12-11T13:00:13Z): vm surgewatch: FLOOD: 2001:db8::5 - 120.00 flows/s
2026-12-11T13:00:01.000000+00:00 sensor-c local6.warning surgewatch-rtbh: Announced blackhole 198.51.100.5/32 (2 of 2 active, held until 2026-12-11T13:00:13Z): vm surgewatch: FLOOD: 198.51.100.5 - 120.00 flows/s
2026-12-11T13:00:02.000000+00:00 sensor-c local6.warning surgewatch-rtbh: Not announced 2001:db8::6/128: 2 blackholes active, the limit: vm surgewatch: FLOOD: 2001:db8::6 - 120.00 flows/s
2026-12-11T13:00:02.000000+00:00 sensor-c local6.warning surgewatch-rtbh: Not announced 2001:db9::5/128: outside the protected prefixes: vm surgewatch: FLOOD: 2001:db9::5 - 120.00 flows/s
2026-12-11T13:00:02.000000+00:00 sensor-c local6.warning surgewatch-rtbh: Not announced ::ffff:198.51.100.5/128: outside the protected prefixes: vm surgewatch: FLOOD: ::ffff:198.51.100.5 - 120.00 flows/s
2026-12-11T13:00:02.000000+00:00 sensor-c local6.warning surgewatch-rtbh: Not announced 2001:db8::53/128: on the exception list: vm surgewatch: FLOOD: 2001:db8::53 - 5012.33 packets/s
2026-12-11T13:00:03.000000+00:00 sensor-c local6.info surgewatch-rtbh: Not announced 2001:db8::5/128: a flow alert never blackholes a host, and FlowSpec rules are made for IPv4 flows only: vm surgewatch: FLOOD: 2001:db8::5 - 2000.17 udp packets/s from 2001:db8::7 [DSCP 00]
2026-12-11T13:00:04.000000+00:00 sensor-c local6.info surgewatch-rtbh: Renewed blackhole 2001:db8::5/128 (2 of 2 active, held until 2026-12-11T13:00:16Z): vm surgewatch: FLOOD: 2001:db8::5 - 130.00 flows/s
2026-12-11T13:00:13.000000+00:00 sensor-c local6.warning surgewatch-rtbh: Withdrew blackhole 198.51.100.5/32 (1 of 2 active): no alert for 12 s
2026-12-11T13:00:16.000000+00:00 sensor-c local6.warning surgewatch-rtbh: Withdrew blackhole 2001:db8::5/128 (0 of 2 active): no alert for 12 s
2026-12-11T13:00:20.000000+00:00 sensor-c local6.warning surgewatch-rtbh: BGP session with 2001:db8:ffff::2 down: the peer has dropped every blackhole until the session is up again
LINES

mtail_metrics "$TEST_DIR/lines.log" "$TEST_DIR/metrics.txt"

# The gauges follow the counts in the lines of real blackholes (sensor-b's
# dry run leaves them at its start's 0); a line of another program or
# facility counts nowhere. sensor-c blackholes IPv6 destinations too (an
# addition), over a session with an IPv6 peer: its lines count as IPv4
# ones do.
cat >"$TEST_DIR/expected.txt" <<'EXPECTED'
surgewatch_rtbh_active_blackholes{sensor="sensor-a"} 0
surgewatch_rtbh_active_blackholes{sensor="sensor-b"} 0
surgewatch_rtbh_active_blackholes{sensor="sensor-c"} 0
surgewatch_rtbh_announced_total{sensor="sensor-a"} 4
surgewatch_rtbh_announced_total{sensor="sensor-b"} 0
surgewatch_rtbh_announced_total{sensor="sensor-c"} 2
surgewatch_rtbh_dry_run_total{action="announced",sensor="sensor-b"} 1
surgewatch_rtbh_dry_run_total{action="withdrawn",sensor="sensor-b"} 1
surgewatch_rtbh_errors_total{sensor="sensor-a"} 1
surgewatch_rtbh_errors_total{sensor="sensor-b"} 1
surgewatch_rtbh_errors_total{sensor="sensor-c"} 0
surgewatch_rtbh_max_active{sensor="sensor-a"} 2
surgewatch_rtbh_max_active{sensor="sensor-b"} 10
surgewatch_rtbh_max_active{sensor="sensor-c"} 2
surgewatch_rtbh_refused_total{reason="excepted",sensor="sensor-a"} 1
surgewatch_rtbh_refused_total{reason="excepted",sensor="sensor-b"} 0
surgewatch_rtbh_refused_total{reason="excepted",sensor="sensor-c"} 1
surgewatch_rtbh_refused_total{reason="flow_alert",sensor="sensor-a"} 1
surgewatch_rtbh_refused_total{reason="flow_alert",sensor="sensor-b"} 0
surgewatch_rtbh_refused_total{reason="flow_alert",sensor="sensor-c"} 1
surgewatch_rtbh_refused_total{reason="limit",sensor="sensor-a"} 1
surgewatch_rtbh_refused_total{reason="limit",sensor="sensor-b"} 0
surgewatch_rtbh_refused_total{reason="limit",sensor="sensor-c"} 1
surgewatch_rtbh_refused_total{reason="stale",sensor="sensor-a"} 1
surgewatch_rtbh_refused_total{reason="stale",sensor="sensor-b"} 0
surgewatch_rtbh_refused_total{reason="stale",sensor="sensor-c"} 0
surgewatch_rtbh_refused_total{reason="unprotected",sensor="sensor-a"} 1
surgewatch_rtbh_refused_total{reason="unprotected",sensor="sensor-b"} 1
surgewatch_rtbh_refused_total{reason="unprotected",sensor="sensor-c"} 2
surgewatch_rtbh_session_up{peer="192.0.2.2",sensor="sensor-a"} 1
surgewatch_rtbh_session_up{peer="2001:db8:ffff::2",sensor="sensor-c"} 0
surgewatch_rtbh_withdrawn_total{reason="dry_run",sensor="sensor-b"} 1
surgewatch_rtbh_withdrawn_total{reason="hold",sensor="sensor-a"} 1
surgewatch_rtbh_withdrawn_total{reason="hold",sensor="sensor-c"} 2
surgewatch_rtbh_withdrawn_total{reason="policy",sensor="sensor-a"} 2
surgewatch_rtbh_withdrawn_total{reason="stopped",sensor="sensor-a"} 1
surgewatch_rtbh_withdrawn_total{reason="unknown",sensor="sensor-a"} 1
EXPECTED
got=$(grep '^surgewatch_rtbh_' "$TEST_DIR/metrics.txt" | sed 's/prog="surgewatch\.mtail",//' | LC_ALL=C sort)
diff "$TEST_DIR/expected.txt" <(echo "$got") || fail "metrics differ (< expected, > mtail)"
! grep -q '^surgewatch_[a-qs-z]' "$TEST_DIR/metrics.txt" || fail "the monitor's metrics count surgewatch-rtbh's lines: $(grep '^surgewatch_[a-qs-z]' "$TEST_DIR/metrics.txt")"

(cd "$source_dir/packaging/prometheus" && "$promtool" check rules surgewatch-rtbh-rules.yml &&
    "$promtool" test rules surgewatch-rtbh-rules-test.yml) >"$TEST_DIR/promtool.out" 2>&1 ||
    fail "promtool on the shipped rules: $(cat "$TEST_DIR/promtool.out")"
echo "every kind of surgewatch-rtbh line, a real sensor and a dry run; the rules' tests: ok"
