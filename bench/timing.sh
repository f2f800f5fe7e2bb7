# Timing of the replay benchmarks (bench/run, bench/ipv6, bench/full-table),
# sourced after $work, the run's scratch directory, is set.

# timed NAME COMMAND...: one run, its output in $work/NAME.out, "wall cpu
# peak-KiB user" appended to $work/NAME.times.
# The shell's own timing reads to the millisecond (GNU time's to 10 ms, a
# step of 2.5 % of a 0.4 s replay); GNU time gives the peak memory. User
# time alone is kept as a fourth column: on a virtual machine that hands
# freed memory back to its host, a process that maps pages freed a moment
# before by another waits in system time for the host to map them again,
# by up to half a second on the flood capture, depending on what ran
# before it.
timed() {
    local name=$1 TIMEFORMAT='%3R %3U %3S'
    shift
    { time /usr/bin/time -f '%M' -o "$work/peak" "$@" >"$work/$name.out" 2>&1; } 2>"$work/time" ||
        { echo "$name failed:"; tail -5 "$work/$name.out"; exit 1; }
    awk -v m="$(cat "$work/peak")" '{printf "%s %.3f %s %.3f\n", $1, $2 + $3, m, $2}' "$work/time" \
        >>"$work/$name.times"
}

# median NAME COLUMN: the median of column COLUMN of $work/NAME.times.
median() {
    cut -d' ' -f"$2" "$work/$1.times" | sort -g |
        awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
