#!/usr/bin/env bash
# The metrics exporter beside smokeping_prober on the same 300 targets at the end of a three-hop chain
# of namespaces, side by side in one run, both pinging once a second and scraped every few seconds: their
# processor time (user + system) and peak resident memory over the same steady stretch after start-up,
# and how long a scrape of each takes. The exporter pings every hop of each route and checks the route;
# smokeping_prober pings the target alone. Goals: CPU at most 0.25x, memory at most 1.5x, a scrape
# within 2 s.
set -euo pipefail
bin=${HOPWARDEN_BIN:?}
seconds=${FLEET_SECONDS:-60}
warmup=${FLEET_WARMUP:-20}
count=300
port=9450
peer_port=9374
hops=3

bench=fleet
source "$(dirname "$0")/lib/chain.sh"
require_tools ip curl prometheus-smokeping-prober

make_chain "$hops"
targets=()
for ((i = 0; i < count; i++)); do
    address=10.9.$((1 + i / 250)).$((1 + i % 250))
    ip -n "$prefix-$hops" addr add "$address/32" dev lo
    targets+=("$address")
done
dir=$(settings_dir program)

ip netns exec "$host" env -C "$dir" -u HOPWARDEN_ICMP_MODULE -u DISPLAY -u WAYLAND_DISPLAY "$bin" \
    --metrics "127.0.0.1:$port" "${targets[@]}" >/dev/null 2>&1 &
pid=$!
ip netns exec "$host" prometheus-smokeping-prober --web.listen-address="127.0.0.1:$peer_port" \
    --log.level=error "${targets[@]}" >/dev/null 2>&1 &
peer_pid=$!
stop_peer() {
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
}
trap 'stop_peer; cleanup' EXIT

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
# The slowest of the scrapes of url made meanwhile, in seconds.
slowest=(0 0)
scrape() {
    local which=$1 url=$2 took
    took=$(in_host curl -sf -o /dev/null -w '%{time_total}' --max-time 10 "$url") || {
        echo "$bench: a scrape of $url failed" >&2
        took=10
    }
    slowest[which]=$(awk -v a="${slowest[which]}" -v b="$took" 'BEGIN { print (b > a ? b : a) }')
}

sleep "$warmup"
for p in "$pid" "$peer_pid"; do
    [[ -d /proc/$p ]] || { echo "$bench: a program ended early" >&2; exit 1; }
done
start=$(ticks "$pid")
peer_start=$(ticks "$peer_pid")
for ((s = 0; s < seconds; s += 5)); do
    sleep 5
    scrape 0 "http://127.0.0.1:$port/metrics"
    scrape 1 "http://127.0.0.1:$peer_port/metrics"
done
hz=$(getconf CLK_TCK)
cpu=$(awk -v a="$start" -v b="$(ticks "$pid")" -v hz="$hz" 'BEGIN { print (b - a) / hz }')
peer_cpu=$(awk -v a="$peer_start" -v b="$(ticks "$peer_pid")" -v hz="$hz" 'BEGIN { print (b - a) / hz }')
kb=$(peak_kb "$pid")
peer_kb=$(peak_kb "$peer_pid")
up=$(in_host curl -sf --max-time 10 "http://127.0.0.1:$port/metrics" | grep -c '^hopwarden_target_up{.*} 1$' || true)
size=$(in_host curl -sf --max-time 10 "http://127.0.0.1:$port/metrics" | wc -c)
echo "$count targets of $hops hops, $seconds s after $warmup s of start-up: $up up; a scrape is $size bytes"
echo "  processor s: exporter $cpu; smokeping_prober $peer_cpu"
echo "  peak kB: exporter $kb; smokeping_prober $peer_kb"
echo "  slowest scrape s: exporter ${slowest[0]}; smokeping_prober ${slowest[1]}"
record "CPU time, $count targets ${seconds} s" s "$cpu" "smokeping_prober" "$peer_cpu" "ratio<=0.25"
record "peak RSS, $count targets" MB "$(awk -v k="$kb" 'BEGIN { print k / 1024 }')" \
    "smokeping_prober" "$(awk -v k="$peer_kb" 'BEGIN { print k / 1024 }')" "ratio<=1.5"
record "slowest scrape, $count targets" s "${slowest[0]}" "smokeping_prober" "${slowest[1]}" "<=2"
