#!/usr/bin/env bash
# Processor time per ping at the usual pace (PingDelay 100, TraceDelay 1000) beside mtr's per probe, on
# the same chain of namespaces with reverse names, in one run: `mtr -r -c N -i 1` (mtr without a window)
# first, then the program in report mode for as long as mtr took. Both figures count every process from
# its start (start-up, discovery, lookups included) and every echo request it sent, as seen on the host's
# link. Goal: the program spends no more per ping than mtr per probe.
# Then the window beside mtr's own GTK window, on a desktop of the benchmark's own (Xvfb with openbox), at
# one probe per hop per second (mtr -i 1; the program with PingDelay 0 and TraceDelay 1000) for a minute
# each: the processor time of all their processes as a share of a core. Goal: at most half of mtr's.
# Last, bench/qtwindow.cpp, a bare Qt window that only rewrites a status text and two cells at the
# window's pace of pings for as long, beside mtr's GTK window; its processor time per update beside mtr's
# per probe without a window is printed too: more than any Qt window can win back at this pace, which is
# why the window is compared with mtr's window and not with `mtr -r`.
set -euo pipefail
bin=${HOPWARDEN_BIN:?}
cycles=${PACED_CYCLES:-8}
hops=4

bench=paced
source "$(dirname "$0")/lib/chain.sh"
source "$(dirname "$0")/lib/display.sh"
source "$(dirname "$0")/lib/mtr.sh"
require_tools ip python3 ping Xvfb openbox xprop cmake
mtr_has_window || { echo "$bench: $mtr_window has no GTK window: install Debian's mtr (scripts/install-deps)" >&2; exit 1; }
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

peer=$(watch -- "$mtr_report" -r -c "$cycles" -i 1 "$target")
span=$(figure wall_s "$peer")
echo "mtr -r -c $cycles -i 1: $(figure requests "$peer") probes in $span s, $(figure cpu_us "$peer") us processor time"
line=$(watch --seconds "$span" -- env -C "$dir" -u HOPWARDEN_ICMP_MODULE -u QT_QPA_PLATFORM \
    "$bin" --report --cycles 1000000 "$target")
echo "program, report mode: $(figure requests "$line") pings in $(figure wall_s "$line") s," \
    "$(figure cpu_us "$line") us processor time"
record "paced CPU per ping, report" us "$(per_probe "$line")" mtr "$(per_probe "$peer")" "ratio<=1"

# The share of one core over the watched time.
core_share() { awk -v c="$(figure cpu_us "$1")" -v s="$(figure wall_s "$1")" 'BEGIN { printf "%.3f", (s > 0 ? c / s / 1e4 : 0) }'; }
minute=${PACED_WINDOW_SECONDS:-60}
window_dir=$(settings_dir window PingTimeout=1000 PingDelay=0 TraceDelay=1000 Retries=1)
gtk=$(watch --seconds "$minute" -- env -u QT_QPA_PLATFORM "$mtr_window" --gtk -i 1 "$target")
echo "mtr --gtk -i 1: $(figure requests "$gtk") probes in $(figure wall_s "$gtk") s, $(figure cpu_us "$gtk") us processor time"
line=$(watch --seconds "$minute" -- env -C "$window_dir" -u HOPWARDEN_ICMP_MODULE -u QT_QPA_PLATFORM "$bin" "$target")
echo "program, window: $(figure requests "$line") pings in $(figure wall_s "$line") s," \
    "$(figure cpu_us "$line") us processor time"
record "window CPU, 1 probe/hop/s" "% core" "$(core_share "$line")" "mtr GTK" "$(core_share "$gtk")" "ratio<=0.5"

rate=$(awk -v n="$(figure requests "$line")" -v s="$(figure wall_s "$line")" 'BEGIN { printf "%.3f", n / s }')
bare=$(watch -- env -u QT_QPA_PLATFORM "$floor" "$hops" "$rate" "$minute")
echo "bare Qt window: $rate updates/s for $minute s, $(figure cpu_us "$bare") us processor time," \
    "$(awk -v c="$(figure cpu_us "$bare")" -v n="$(figure requests "$line")" 'BEGIN { printf "%.1f", c / n }') us" \
    "per ping of the window beside mtr -r's $(per_probe "$peer") us per probe"
# Shown without a goal: the program's window already spends less than this bare one, which repaints
# its table on every update.
record "bare Qt window CPU, same pace" "% core" "$(core_share "$bare")" "mtr GTK" "$(core_share "$gtk")" -
