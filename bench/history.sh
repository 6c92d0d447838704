#!/usr/bin/env bash
# The latency history's figures from bench/history.cpp (no network needed): the memory of 24 hours of
# 30 hops, and the processor time the open pane takes at its pace of one repaint a second, filled with
# 30 hops of two hours, for each span. Goals: at most 10 MB; at most 5 % of a core.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/table.sh
if declare -F show_own_rows >/dev/null; then trap show_own_rows EXIT; fi
cmake --preset release >/dev/null
cmake --build --preset release --target hopwarden_bench_history >/dev/null
output=$(build/release/bin/hopwarden_bench_history 2>/dev/null)
echo "$output"
value() { awk -v name="$1" '$1 == name { print $2 }' <<<"$output"; }
record "history memory, 24 h of 30 hops" "MB" "$(value history_day_30_hops_heap_mb)" - - "<=10"
for span in 1min 10min 1h all; do
    record "history pane paint, span $span, 30 hops" "% core" "$(value "history_paint_${span}_core_percent")" - - "<=5"
done
# Filing an outcome costs this much per ping whether the pane is open or not.
record "history filing per ping" "ns" "$(value history_record_ns)" - - "<=1000"
