#!/usr/bin/env bash
# Processor time per ping at the usual pace (PingDelay 100, TraceDelay 1000) beside mtr's per probe, on
# the same chain of namespaces with reverse names, in one run: `mtr -r -c N -i 1` first, then the program
# in report mode and in its (offscreen) window for as long as mtr took. Both figures count every process
# from its start (start-up, discovery, lookups included) and every echo request it sent, as seen on the
# host's link. Goal: the program spends no more per ping than mtr per probe.
set -euo pipefail
bin=${HOPWARDEN_BIN:?}
cycles=${PACED_CYCLES:-8}
hops=4

bench=paced
source "$(dirname "$0")/lib/chain.sh"
require_tools ip python3 mtr ping

make_chain "$hops"
name_hops
target=10.0.$hops.2
dir=$(settings_dir program PingTimeout=1000 PingDelay=100 TraceDelay=1000 Retries=1)

per_probe() { awk -v c="$(figure cpu_us "$1")" -v n="$(figure requests "$1")" 'BEGIN { printf "%.1f", (n > 0 ? c / n : 0) }'; }

peer=$(watch -- mtr -r -c "$cycles" -i 1 "$target")
span=$(figure wall_s "$peer")
echo "mtr -r -c $cycles -i 1: $(figure requests "$peer") probes in $span s, $(figure cpu_us "$peer") us processor time"
for mode in report window; do
    if [[ $mode == report ]]; then args=(--report --cycles 1000000 "$target"); else args=("$target"); fi
    line=$(watch --seconds "$span" -- env -C "$dir" -u HOPWARDEN_ICMP_MODULE QT_QPA_PLATFORM=offscreen "$bin" "${args[@]}")
    echo "program, $mode mode: $(figure requests "$line") pings in $(figure wall_s "$line") s," \
        "$(figure cpu_us "$line") us processor time"
    record "paced CPU per ping, $mode" us "$(per_probe "$line")" mtr "$(per_probe "$peer")" "ratio<=1"
done
