#!/usr/bin/env bash
# Processor time per ping at the usual pace (PingDelay 100, TraceDelay 1000) beside mtr's per probe, on
# the same chain of namespaces with reverse names, in one run: `mtr -r -c N -i 1` first, then the program
# in report mode and in its window on a desktop of the benchmark's own (Xvfb with openbox) for as long as
# mtr took. Both figures count every process from its start (start-up, discovery, lookups included) and
# every echo request it sent, as seen on the host's link. Goal: the program spends no more per ping than
# mtr per probe. Last, bench/qtwindow.cpp, a bare Qt window that only rewrites a status text and two
# cells at the window's pace of pings for as long, gives the floor of any Qt window: its row is that
# floor per ping beside mtr's.
set -euo pipefail
bin=${HOPWARDEN_BIN:?}
cycles=${PACED_CYCLES:-8}
hops=4

bench=paced
source "$(dirname "$0")/lib/chain.sh"
source "$(dirname "$0")/lib/display.sh"
require_tools ip python3 mtr ping Xvfb openbox xprop cmake
# The bare window is built beside the release build, whichever program is measured.
root=$(cd "$(dirname "$0")/.." && pwd)
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target hopwarden_bench_qtwindow >/dev/null)
floor=$root/build/release/bin/hopwarden_bench_qtwindow

make_chain "$hops"
start_display
name_hops
target=10.0.$hops.2
dir=$(settings_dir program PingTimeout=1000 PingDelay=100 TraceDelay=1000 Retries=1)

per_probe() { awk -v c="$(figure cpu_us "$1")" -v n="$(figure requests "$1")" 'BEGIN { printf "%.1f", (n > 0 ? c / n : 0) }'; }

peer=$(watch -- mtr -r -c "$cycles" -i 1 "$target")
span=$(figure wall_s "$peer")
echo "mtr -r -c $cycles -i 1: $(figure requests "$peer") probes in $span s, $(figure cpu_us "$peer") us processor time"
for mode in report window; do
    if [[ $mode == report ]]; then args=(--report --cycles 1000000 "$target"); else args=("$target"); fi
    line=$(watch --seconds "$span" -- env -C "$dir" -u HOPWARDEN_ICMP_MODULE -u QT_QPA_PLATFORM "$bin" "${args[@]}")
    echo "program, $mode mode: $(figure requests "$line") pings in $(figure wall_s "$line") s," \
        "$(figure cpu_us "$line") us processor time"
    record "paced CPU per ping, $mode" us "$(per_probe "$line")" mtr "$(per_probe "$peer")" "ratio<=1"
done

rate=$(awk -v n="$(figure requests "$line")" -v s="$(figure wall_s "$line")" 'BEGIN { printf "%.3f", n / s }')
bare=$(watch -- env -u QT_QPA_PLATFORM "$floor" "$hops" "$rate" "$span")
echo "bare Qt window: $rate updates/s for $span s, $(figure cpu_us "$bare") us processor time"
# Per ping of the program's window: the same number of updates as it had pings.
record "paced CPU per ping, bare Qt window" us \
    "$(awk -v c="$(figure cpu_us "$bare")" -v n="$(figure requests "$line")" 'BEGIN { printf "%.1f", c / n }')" \
    mtr "$(per_probe "$peer")" "ratio<=1"
