#!/usr/bin/env bash
# Discovery of a 30-hop chain of namespaces with the Host Name column shown (reverse names answered at
# once from the host's hosts file), beside `traceroute -I -n -q 1 -N 1`, which also probes one hop at a
# time. Both are timed on the wire: a packet socket on the host's link stamps every probe as it leaves
# and every answer as it arrives. The program's discovery lasts from its first probe to its first
# monitoring ping (time-to-live 32), when every row is listed with its name; traceroute's from its first
# probe to its last answer. What is left after the probes' round trips, per hop, is the overhead.
# Rounds alternate; the medians count. Goal: at most 0.5 ms per hop beyond the round trips.
# The window's run also gives its peak memory with 30 hops listed and monitored (goal: under 60 MB).
set -euo pipefail
bin=${HOPWARDEN_BIN:?}
hops=${DISCOVERY_HOPS:-30}
rounds=${DISCOVERY_ROUNDS:-5}

bench=discovery
source "$(dirname "$0")/lib/chain.sh"
require_tools ip python3 traceroute ping

make_chain "$hops"
name_hops
target=10.0.$hops.2
dir=$(settings_dir program PingTimeout=1000 Retries=1 MaxHops=40)

# Microseconds per hop beyond the round trips, from a line of watch.py's figures and the field that ends
# the discovery.
overhead() {
    local line=$1 span
    span=$(figure "$2" "$line")
    if [[ $span == - || $(figure answered "$line") -lt $hops ]]; then
        echo "$bench: incomplete discovery: $line" >&2
        exit 1
    fi
    awk -v s="$span" -v r="$(figure rtt_us "$line")" -v h="$hops" 'BEGIN { printf "%.1f", (s - r) / h }'
}

report=() window=() peer=() hwm=()
for ((round = 1; round <= rounds; round++)); do
    line=$(watch --until-monitoring -- env -C "$dir" -u HOPWARDEN_ICMP_MODULE "$bin" --report --cycles 1 "$target")
    report+=("$(overhead "$line" discovery_us)")
    # Two seconds of monitoring all 30 rows before the window's memory is read.
    line=$(watch --until-monitoring --linger 2 -- env -C "$dir" -u HOPWARDEN_ICMP_MODULE QT_QPA_PLATFORM=offscreen \
        "$bin" "$target")
    window+=("$(overhead "$line" discovery_us)")
    hwm+=("$(figure hwm_kb "$line")")
    line=$(watch -- traceroute -I -n -q 1 -N 1 -w 1 -m 40 "$target")
    peer+=("$(overhead "$line" last_answer_us)")
done
echo "discovery of $hops hops, us per hop beyond the round trips, $rounds rounds:"
echo "  report mode ${report[*]}; window ${window[*]}; traceroute ${peer[*]}"
for mode in report window; do
    declare -n figures=$mode
    record "discovery overhead per hop, $mode" ms "$(median "${figures[@]}" | awk '{ print $1 / 1000 }')" \
        traceroute "$(median "${peer[@]}" | awk '{ print $1 / 1000 }')" "<=0.5"
done
record "peak RSS, window, $hops hops" MB "$(median "${hwm[@]}" | awk '{ print $1 / 1024 }')" - - "<60"
