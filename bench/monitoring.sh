#!/usr/bin/env bash
# Monitoring throughput: the program traces a four-hop chain of network namespaces with PingDelay and
# TraceDelay 0 for a fixed time; its monitoring pings per second (counted by nftables as they leave the
# host) beside the rate of `ping -f` to the same target in the same run, and the program's processor time.
# Goal: at least half of ping -f's rate. Needs root (namespaces) and iputils ping.
set -euo pipefail
bin=${HOPWARDEN_BIN:?}
seconds=${MONITOR_SECONDS:-10}
hops=4

if [[ $(id -u) -ne 0 ]]; then
    echo "monitoring: skipped: the namespace chain needs root"
    exit 0
fi
for tool in ip nft ping; do
    if ! command -v "$tool" >/dev/null; then
        echo "monitoring: skipped: $tool is not installed"
        exit 0
    fi
done

prefix=hwbm$$
workdir=$(mktemp -d)
pid=
cleanup() {
    set +e
    if [[ -n $pid ]]; then
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    for ((i = 0; i <= hops; i++)); do
        ip netns delete "$prefix-$i" 2>/dev/null || true
        rm -rf "/etc/netns/$prefix-$i"
    done
    rm -rf "$workdir"
}
trap cleanup EXIT

# Node 0 is the host, node n the target, the others routers. Link i joins node i-1 ("east", 10.0.i.1) and
# node i ("west", 10.0.i.2). Every node sends onwards by default and back to the host's link explicitly.
make_chain() {
    local n=$1 i
    for ((i = 0; i <= n; i++)); do
        ip netns add "$prefix-$i"
        ip -n "$prefix-$i" link set lo up
        # No rate limit on ICMP errors and replies: every probe is answered.
        ip netns exec "$prefix-$i" sysctl -qw net.ipv4.icmp_ratemask=0
    done
    for ((i = 1; i <= n; i++)); do
        ip -n "$prefix-$((i - 1))" link add east type veth peer name west netns "$prefix-$i"
        ip -n "$prefix-$((i - 1))" addr add "10.0.$i.1/24" dev east
        ip -n "$prefix-$i" addr add "10.0.$i.2/24" dev west
        ip -n "$prefix-$((i - 1))" link set east up
        ip -n "$prefix-$i" link set west up
    done
    for ((i = 0; i < n; i++)); do
        ip -n "$prefix-$i" route add default via "10.0.$((i + 1)).2"
        ((i >= 2)) && ip -n "$prefix-$i" route add 10.0.1.0/24 via "10.0.$i.1"
        ((i >= 1)) && ip netns exec "$prefix-$i" sysctl -qw net.ipv4.ip_forward=1
    done
    ip -n "$prefix-$n" route add default via "10.0.$n.1"
    # The program looks the dotted target up in reverse: let that fail at once, without outside DNS.
    mkdir -p "/etc/netns/$prefix-0"
    echo "127.0.0.1 localhost" >"/etc/netns/$prefix-0/hosts"
    echo "nameserver 127.0.0.1" >"/etc/netns/$prefix-0/resolv.conf"
}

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
