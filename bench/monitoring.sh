#!/usr/bin/env bash
# Monitoring throughput beside its ceiling: the program traces a chain of namespaces with PingDelay and
# TraceDelay 0, in report mode and in its window on a desktop of the benchmark's own (Xvfb with openbox).
# The program decides on the UI thread and its echo worker performs the blocking echo call, so its ceiling
# is bench/limit.c --handoff: the same pings with one thread deciding and a second thread performing the
# call, handed over with one wake-up each way and nothing else. Rounds alternate (program, limit, hand-off,
# program, limit, hand-off ...) and the medians are compared: monitoring pings per second (echo requests
# with time-to-live 32 counted by nftables as they leave the host) and processor time per ping of the
# whole process.
# Goals: rate at least 0.85 of the hand-off's, processor time per ping at most 1.25 times the hand-off's.
# The single-thread limit (bench/limit.c without --handoff, one request at a time over one datagram
# socket) is shown beside the hand-off without a goal: what the two threads cost, which no program built
# with an echo worker can win back.
set -euo pipefail
bin=${HOPWARDEN_BIN:?}
seconds=${MONITOR_SECONDS:-3}
rounds=${MONITOR_ROUNDS:-3}
hops=4

bench=monitoring
source "$(dirname "$0")/lib/chain.sh"
source "$(dirname "$0")/lib/display.sh"
require_tools ip nft cc python3 ping Xvfb openbox xprop

cc -O2 -Wall -pthread -o "$workdir/limit" "$(dirname "$0")/limit.c"
start_display
make_chain "$hops"
target=10.0.$hops.2
read -ra addresses <<<"$(hop_addresses)"

# Monitoring pings carry time-to-live 32, as do the limit's; discovery probes 1 to 4 are not counted.
in_host nft -f - <<'NFT'
add table inet hwbench
add chain inet hwbench out { type filter hook output priority 0; }
add rule inet hwbench out icmp type echo-request ip ttl 32 counter
NFT
pings() { in_host nft list table inet hwbench | awk '/counter packets/ { print $(NF - 2) }'; }
hz=$(getconf CLK_TCK)
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }

dir=$(settings_dir program PingTimeout=1000 PingDelay=0 TraceDelay=0 Retries=1)

# One round of the program: started, measured once its monitoring has begun, stopped. Prints the
# pings per second and the microseconds of processor time per ping.
program_round() {
    local mode=$1 counted args
    counted=$(pings)
    if [[ $mode == report ]]; then args=(--report --cycles 1000000 "$target"); else args=("$target"); fi
    (cd "$dir" && exec ip netns exec "$host" env -u HOPWARDEN_ICMP_MODULE -u QT_QPA_PLATFORM \
        "$bin" "${args[@]}") >/dev/null 2>&1 &
    pid=$!
    for _ in {1..200}; do
        (($(pings) > counted)) && break
        sleep 0.05
    done
    sleep 0.3 # start-up and discovery are not monitoring
    local p0 t0 p1 t1
    p0=$(pings) t0=$(ticks)
    sleep "$seconds"
    p1=$(pings) t1=$(ticks)
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
    awk -v p=$((p1 - p0)) -v t=$((t1 - t0)) -v s="$seconds" -v hz="$hz" \
        'BEGIN { printf "%.1f %.3f\n", p / s, (p > 0 ? t * 1e6 / hz / p : 0) }'
}

limit_round() {
    local line
    line=$(in_host "$workdir/limit" "$@" "${addresses[@]}" "$seconds")
    echo "$(figure rate "$line") $(figure us_per_ping "$line")"
}

handoff_rates=() handoff_costs=() all_limit_rates=() all_limit_costs=()
for mode in report window; do
    rates=() costs=() limit_rates=() limit_costs=() mode_handoff_rates=() mode_handoff_costs=()
    for ((round = 1; round <= rounds; round++)); do
        read -r rate cost <<<"$(program_round "$mode")"
        rates+=("$rate") costs+=("$cost")
        read -r rate cost <<<"$(limit_round)"
        limit_rates+=("$rate") limit_costs+=("$cost")
        read -r rate cost <<<"$(limit_round --handoff)"
        mode_handoff_rates+=("$rate") mode_handoff_costs+=("$cost")
    done
    handoff_rates+=("${mode_handoff_rates[@]}") handoff_costs+=("${mode_handoff_costs[@]}")
    all_limit_rates+=("${limit_rates[@]}") all_limit_costs+=("${limit_costs[@]}")
    echo "monitoring $hops hops, $mode mode, $rounds rounds of $seconds s:"
    echo "  program  pings/s ${rates[*]}; us per ping ${costs[*]}"
    echo "  hand-off pings/s ${mode_handoff_rates[*]}; us per ping ${mode_handoff_costs[*]}"
    echo "  limit    pings/s ${limit_rates[*]}; us per ping ${limit_costs[*]}"
    record "monitoring rate, $mode" "pings/s" "$(median "${rates[@]}")" \
        hand-off "$(median "${mode_handoff_rates[@]}")" "ratio>=0.85"
    record "monitoring CPU per ping, $mode" "us" "$(median "${costs[@]}")" \
        hand-off "$(median "${mode_handoff_costs[@]}")" "ratio<=1.25"
done
record "monitoring rate, hand-off" "pings/s" "$(median "${handoff_rates[@]}")" limit "$(median "${all_limit_rates[@]}")" -
record "monitoring CPU per ping, hand-off" "us" "$(median "${handoff_costs[@]}")" limit "$(median "${all_limit_costs[@]}")" -
