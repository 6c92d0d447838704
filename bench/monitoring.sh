#!/usr/bin/env bash
# Monitoring throughput: the program traces a four-hop chain of network namespaces with PingDelay and
# TraceDelay 0 for a fixed time; its monitoring pings per second (counted by nftables as they leave the
# host) beside the rate of `ping -f` to the same target in the same run, and the program's processor time.
# Goal: at least half of ping -f's rate. Needs root (namespaces) and iputils ping.
set -euo pipefail
bin=${HOPWARDEN_BIN:?}
seconds=${MONITOR_SECONDS:-10}
hops=4

bench=monitoring
source "$(dirname "$0")/lib/chain.sh"
require_tools ip nft ping

make_chain "$hops"
host=$prefix-0
target=10.0.$hops.2

# Monitoring pings carry time-to-live 32; discovery probes 1 to 4 and ping -f 64 are not counted.
ip netns exec "$host" nft -f - <<EOF
add table inet hwbench
add chain inet hwbench out { type filter hook output priority 0; }
add rule inet hwbench out icmp type echo-request ip ttl 32 counter
EOF
pings() { ip netns exec "$host" nft list table inet hwbench | awk '/counter packets/ { print $(NF - 2) }'; }

printf '[Setup]\r\nPingTimeout=1000\r\nPingDelay=0\r\nTraceDelay=0\r\nRetries=1\r\n[Columns]\r\nColumn2=-240\r\n' \
    >"$workdir/hopwarden.ini"
(cd "$workdir" && exec ip netns exec "$host" env -u HOPWARDEN_ICMP_MODULE QT_QPA_PLATFORM=offscreen "$bin" "$target") \
    >/dev/null 2>&1 &
pid=$!
sleep 2 # start-up and discovery are not monitoring
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
pings_before=$(pings)
ticks_before=$(ticks)
sleep "$seconds"
pings_after=$(pings)
ticks_after=$(ticks)
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=

flood=$(ip netns exec "$host" ping -f -q -w "$seconds" "$target" 2>&1 || true)
received=$(awk '/packets transmitted/ { for (i = 1; i <= NF; i++) if ($i ~ /^received/) print $(i - 1) }' <<<"$flood")
rtt=$(awk -F'/' '/^rtt/ { print $5 }' <<<"$flood")

hz=$(getconf CLK_TCK)
awk -v p=$((pings_after - pings_before)) -v r="${received:-0}" -v s="$seconds" -v t=$((ticks_after - ticks_before)) \
    -v hz="$hz" -v rtt="${rtt:-?}" -v hops="$hops" 'BEGIN {
    rate = p / s; flood = r / s; cpu = t * 1000 / hz
    printf "monitoring %d hops for %d s: %d pings, %.0f pings/s\n", hops, s, p, rate
    printf "ping -f to the target: %.0f replies/s (average rtt %s ms)\n", flood, rtt
    if (flood > 0)
        printf "ratio %.2f of ping -f (goal >= 0.5)\n", rate / flood
    printf "program processor time: %.0f ms, %.1f %% of one core, %.1f us per ping\n", cpu, cpu / (s * 10),
        (p > 0 ? cpu * 1000 / p : 0)
}'
