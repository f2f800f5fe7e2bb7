#!/usr/bin/env bash
# A capture error while the monitor runs: the interface it captures on is
# deleted under it. The first failure is reported at once, to the system log
# (priority 177) and to standard output, each copy on a line of its own;
# while the failures go on, the monitor retries with growing pauses and
# repeats the report at most once a minute, so over 5 seconds there is one
# report and next to no processor time; it keeps going until it is killed.
# Run twice: with dispatch calls that wait in libpcap, and with a heartbeat
# (the service's default), where libpcap's reads do not block and the loop
# polls; there a quiet link costs next to no processor time either.
. "$(dirname "$0")/lib.sh"
own_network
start_syslog

# Processor time of $monitor (user + system, in clock ticks).
ticks() {
    local stat fields
    stat=$(cat "/proc/$monitor/stat") || fail "the monitor ended by itself"
    read -r -a fields <<<"${stat##*) }"
    echo $((fields[11] + fields[12]))
}
hz=$(getconf CLK_TCK)

# idle_ticks WHAT: the processor time the monitor spends over the next 5
# seconds must stay below a tenth of one processor (a monitor retrying or
# polling at once spends all of one).
idle_ticks() {
    local before spent
    before=$(ticks)
    sleep 5
    spent=$(($(ticks) - before))
    ((spent <= hz / 2)) || fail "$spent ticks of processor time in 5 s of $1 ($hz ticks a second)"
    IDLE_TICKS=$spent
}

# error_case NAME HEARTBEAT_SECONDS
cases=0
error_case() {
    local case=$1 heartbeat=$2
    cases=$((cases + 1))
    local watched="swce${cases}A$$" peer="swce${cases}B$$"
    veth_pair "$SURGEWATCH_TEST_NETNS" "$watched" "$peer"

    local out="$TEST_DIR/monitor-$case.out" err="$TEST_DIR/monitor-$case.err" quiet=""
    local logged_before
    logged_before=$(syslog_messages | wc -l)
    SURGEWATCH_HEARTBEAT_SECONDS=$heartbeat spawn_with_syslog "$SURGEWATCH" "$watched" ip >"$out" 2>"$err"
    monitor=$SPAWNED_PID
    wait_for_line "$out" '^Detecting IP layer offset in bytes\.\.\. 14 done$' 30 ||
        fail "$case: the monitor did not start: $(cat "$out" "$err")"
    if ((heartbeat > 0)); then
        idle_ticks "a quiet link with a heartbeat"
        quiet=", $IDLE_TICKS ticks on a quiet link"
        wait_for_line "$out" '^Heartbeat: ' 5 || fail "$case: no heartbeat: $(cat "$out")"
    fi

    ip -n "$SURGEWATCH_TEST_NETNS" link del "$watched"
    local report_re='[A-Za-z0-9_]+\.cpp [0-9]+ pcap_dispatch failed with error: '
    wait_for_line "$SYSLOG_FILE" "^177 surgewatch: $report_re" 5 ||
        fail "$case: no dispatch failure in the system log: $(head -c 500 "$SYSLOG_FILE")"
    wait_for_line "$out" "$report_re" 5 ||
        fail "$case: no dispatch failure on standard output: $(head -c 500 "$out")"
    idle_ticks "failing capture"

    # It went on after the failure: still running when told to stop. It is
    # stopped first and then sent SIGTERM, so that the signal cannot land
    # inside a write to the file (a fatal signal can cut such a write short).
    kill -STOP "$monitor"
    local i stat state
    for ((i = 0; i < 100; i++)); do
        stat=$(cat "/proc/$monitor/stat") && state=${stat##*) } && [ "${state%% *}" = T ] && break
        sleep 0.05
    done
    kill -TERM "$monitor"
    kill -CONT "$monitor"
    stop_process "$monitor"
    [ "$STOPPED_STATUS" -eq 143 ] || fail "$case: exit status $STOPPED_STATUS: it did not run until SIGTERM"
    [ ! -s "$err" ] || fail "$case: standard error: $(head -c 500 "$err")"
    syslog_sync

    # One report in the system log (the heartbeats, at priority 182, aside).
    local logged
    mapfile -t logged < <(syslog_messages | tail -n +$((logged_before + 1)) | grep -v '^182 ')
    [ "${#logged[@]}" -eq 1 ] ||
        fail "$case: ${#logged[@]} system log lines in 5 s of failures: $(printf '%s | ' "${logged[@]:0:5}")"
    [[ ${logged[0]} =~ ^177\ surgewatch:\ ([A-Za-z0-9_]+\.cpp\ [0-9]+)\ pcap_dispatch\ failed\ with\ error:\ (.+)$ ]] ||
        fail "$case: malformed system log copy '${logged[0]}'"
    local log_line=${BASH_REMATCH[1]} error_text=${BASH_REMATCH[2]}

    # Standard output: the progress lines, then the one report on a line of
    # its own (heartbeats aside).
    local progress="Opening interface $watched... done
Compiling filter \`ip\`... done
Setting filter... done
Detecting IP layer offset in bytes... 14 done
"
    local actual
    actual=$(grep -v '^Heartbeat: ' "$out"; printf .)
    actual=${actual%.}
    [ "${actual:0:${#progress}}" = "$progress" ] ||
        fail "$case: progress lines: $(printf '%q' "${actual:0:300}")"
    local reports=${actual:${#progress}}
    [[ $reports =~ ^([A-Za-z0-9_]+\.cpp\ [0-9]+)\ pcap_dispatch\ failed\ with\ error:\ (.*)$'\n'$ ]] ||
        fail "$case: standard output after the progress lines: $(printf '%q' "${reports:0:300}")"
    local out_line=${BASH_REMATCH[1]}
    [ "${BASH_REMATCH[2]}" = "$error_text" ] ||
        fail "$case: the copies differ: '${BASH_REMATCH[2]}' and '$error_text'"
    [ "$out_line" = "$log_line" ] || fail "$case: the copies name $log_line and $out_line"
    echo "$case: one report in 5 s, $IDLE_TICKS ticks of processor time$quiet: $out_line pcap_dispatch failed with error: $error_text"
}

error_case blocking 0
error_case heartbeat 1
echo PASS
