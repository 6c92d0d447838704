#!/usr/bin/env bash
# IPv6 beside IPv4 on the same chain of namespaces, every link carrying both families: discovery of the
# chain with the Host Name column shown (reverse names of both families answered at once from the host's
# hosts file), timed from launch to the end of report mode's single cycle; monitoring with PingDelay and
# TraceDelay 0 in report mode, pings per second counted by nftables as they leave the host (time-to-live
# or hop limit 32) and processor time per ping, beside bench/limit.c pinging the same hops over the same
# family; and report mode's peak resident memory. Rounds alternate (IPv4, IPv6, IPv4 ...); the medians
# count. Goals: IPv6 within 10 % of IPv4 on every figure. The kernel's own forwarding of ICMPv6 across the
# namespaces may cost more than that of ICMP; the limit's rows show by how much, and the program's
# IPv6-to-IPv4 ratios are held to within 10 % of the limit's as well.
# With HOPWARDEN_BASE_BIN (a build from before IPv6), report mode's monitoring rate and peak memory over
# IPv4 are set beside that build's as well: unchanged within 10 %.
set -euo pipefail
bin=${HOPWARDEN_BIN:?}
base=${HOPWARDEN_BASE_BIN:-}
hops=${IPV6_HOPS:-30}
rounds=${IPV6_ROUNDS:-5}
seconds=${IPV6_SECONDS:-3}

bench=ipv6
source "$(dirname "$0")/lib/chain.sh"
require_tools ip nft cc python3 ping /usr/bin/time

cc -O2 -Wall -pthread -o "$workdir/limit" "$(dirname "$0")/limit.c"

make_chain "$hops"
name_hops

# The same links with IPv6 beside IPv4, as make_chain lays them out: link i is fd00:0:i::/64, node i-1
# ("east") ::1, node i ("west") ::2; no duplicate address detection, which would hold the first packets.
for ((i = 0; i <= hops; i++)); do
    ip netns exec "$prefix-$i" sysctl -qw net.ipv6.icmp.ratelimit=0
done
for ((i = 1; i <= hops; i++)); do
    ip -n "$prefix-$((i - 1))" addr add "fd00:0:$i::1/64" dev east nodad
    ip -n "$prefix-$i" addr add "fd00:0:$i::2/64" dev west nodad
done
for ((i = 0; i < hops; i++)); do
    ip -n "$prefix-$i" -6 route add default via "fd00:0:$((i + 1))::2"
    ((i >= 2)) && ip -n "$prefix-$i" -6 route add fd00:0:1::/64 via "fd00:0:$i::1"
    ((i >= 1)) && ip netns exec "$prefix-$i" sysctl -qw net.ipv6.conf.all.forwarding=1
done
ip -n "$prefix-$hops" -6 route add default via "fd00:0:$hops::1"
for ((i = 1; i <= hops; i++)); do
    echo "fd00:0:$i::2 hop$i.bench.test"
    ip netns exec "$host" ping -6 -c 1 -W 2 -q "fd00:0:$i::2" >/dev/null 2>&1 || true
done >>"/etc/netns/$host/hosts"

targets=("10.0.$hops.2" "fd00:0:$hops::2")
families=(IPv4 IPv6)
read -ra hops_IPv4 <<<"$(hop_addresses)"
hops_IPv6=()
for ((i = 1; i <= hops; i++)); do hops_IPv6+=("fd00:0:$i::2"); done

in_host nft -f - <<'NFT'
add table inet hwbench
add chain inet hwbench out { type filter hook output priority 0; }
add rule inet hwbench out icmp type echo-request ip ttl 32 counter
add rule inet hwbench out icmpv6 type echo-request ip6 hoplimit 32 counter
NFT
# Monitoring pings that have left the host, of both families.
pings() { in_host nft list table inet hwbench | awk '/counter packets/ { n += $(NF - 2) } END { print n + 0 }'; }
hz=$(getconf CLK_TCK)
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
now_us() { echo $(($(date +%s%N) / 1000)); }

discovery_dir=$(settings_dir discovery PingTimeout=1000 Retries=1 MaxHops=40)
monitoring_dir=$(settings_dir monitoring PingTimeout=1000 PingDelay=0 TraceDelay=0 Retries=1 MaxHops=40)
memory_dir=$(settings_dir memory PingTimeout=1000 PingDelay=0 TraceDelay=100 Retries=1 MaxHops=40)

# Launch to the end of one cycle, in ms: discovery of every hop and its name, and one ping of each.
discovery_round() {
    local start end
    start=$(now_us)
    in_host env -C "$discovery_dir" -u HOPWARDEN_ICMP_MODULE "$bin" --report --cycles 1 "$1" >/dev/null
    end=$(now_us)
    awk -v d=$((end - start)) 'BEGIN { printf "%.1f", d / 1000 }'
}

# Pings per second and microseconds of processor time per ping, once monitoring has begun.
monitoring_round() {
    local counted
    counted=$(pings)
    (cd "$monitoring_dir" && exec ip netns exec "$host" env -u HOPWARDEN_ICMP_MODULE \
        "$bin" --report --cycles 1000000 "$1") >/dev/null 2>&1 &
    pid=$!
    for _ in {1..400}; do
        (($(pings) > counted)) && break
        sleep 0.05
    done
    sleep 0.3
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
    declare -n addresses=hops_$1
    line=$(in_host "$workdir/limit" "${addresses[@]}" "$seconds")
    echo "$(figure rate "$line") $(figure us_per_ping "$line")"
}

# Peak resident memory of report mode over ten cycles, in kB.
memory_round() {
    local program=$1 target=$2
    in_host env -C "$memory_dir" -u HOPWARDEN_ICMP_MODULE /usr/bin/time -f %M -o "$workdir/peak" \
        "$program" --report --cycles 10 "$target" >/dev/null
    tail -n 1 "$workdir/peak"
}

declare -a discovery_IPv4 discovery_IPv6 rate_IPv4 rate_IPv6 cost_IPv4 cost_IPv6 memory_IPv4 memory_IPv6
declare -a limit_rate_IPv4 limit_rate_IPv6 limit_cost_IPv4 limit_cost_IPv6
declare -a memory_base rate_base cost_base
for ((round = 1; round <= rounds; round++)); do
    for f in 0 1; do
        family=${families[$f]} target=${targets[$f]}
        declare -n d=discovery_$family r=rate_$family c=cost_$family m=memory_$family
        declare -n lr=limit_rate_$family lc=limit_cost_$family
        d+=("$(discovery_round "$target")")
        read -r rate cost <<<"$(monitoring_round "$target")"
        r+=("$rate") c+=("$cost")
        read -r rate cost <<<"$(limit_round "$family")"
        lr+=("$rate") lc+=("$cost")
        m+=("$(memory_round "$bin" "$target")")
        unset -n d r c m lr lc
    done
    if [[ -n $base ]]; then
        memory_base+=("$(memory_round "$base" "${targets[0]}")")
        read -r rate cost <<<"$(bin=$base monitoring_round "${targets[0]}")"
        rate_base+=("$rate") cost_base+=("$cost")
    fi
done

echo "$hops hops, IPv4 and IPv6 on every link, $rounds rounds:"
for family in "${families[@]}"; do
    declare -n d=discovery_$family r=rate_$family c=cost_$family m=memory_$family
    declare -n lr=limit_rate_$family lc=limit_cost_$family
    echo "  $family: discovery ms ${d[*]}; pings/s ${r[*]}; us/ping ${c[*]}; peak kB ${m[*]}"
    echo "  $family limit: pings/s ${lr[*]}; us/ping ${lc[*]}"
    unset -n d r c m lr lc
done
[[ -n $base ]] && echo "  before IPv6, IPv4: pings/s ${rate_base[*]}; us/ping ${cost_base[*]}; peak kB ${memory_base[*]}"

record "discovery of $hops hops and one cycle, IPv6" ms "$(median "${discovery_IPv6[@]}")" \
    IPv4 "$(median "${discovery_IPv4[@]}")" "ratio<=1.1"
record "monitoring rate, IPv6" pings/s "$(median "${rate_IPv6[@]}")" IPv4 "$(median "${rate_IPv4[@]}")" "ratio>=0.9"
record "processor time per ping, IPv6" us "$(median "${cost_IPv6[@]}")" IPv4 "$(median "${cost_IPv4[@]}")" \
    "ratio<=1.1"
record "limit's rate, IPv6" pings/s "$(median "${limit_rate_IPv6[@]}")" IPv4 "$(median "${limit_rate_IPv4[@]}")" -
record "limit's processor time per ping, IPv6" us "$(median "${limit_cost_IPv6[@]}")" \
    IPv4 "$(median "${limit_cost_IPv4[@]}")" -
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }
record "monitoring rate, IPv6 over IPv4" x \
    "$(ratio "$(median "${rate_IPv6[@]}")" "$(median "${rate_IPv4[@]}")")" limit \
    "$(ratio "$(median "${limit_rate_IPv6[@]}")" "$(median "${limit_rate_IPv4[@]}")")" "ratio>=0.9"
record "processor time per ping, IPv6 over IPv4" x \
    "$(ratio "$(median "${cost_IPv6[@]}")" "$(median "${cost_IPv4[@]}")")" limit \
    "$(ratio "$(median "${limit_cost_IPv6[@]}")" "$(median "${limit_cost_IPv4[@]}")")" "ratio<=1.1"
record "peak RSS, report mode, IPv6" MB "$(median "${memory_IPv6[@]}" | awk '{ print $1 / 1024 }')" \
    IPv4 "$(median "${memory_IPv4[@]}" | awk '{ print $1 / 1024 }')" "ratio<=1.1"
if [[ -n $base ]]; then
    record "monitoring rate, IPv4" pings/s "$(median "${rate_IPv4[@]}")" "before IPv6" "$(median "${rate_base[@]}")" \
        "ratio>=0.9"
    record "peak RSS, report mode, IPv4" MB "$(median "${memory_IPv4[@]}" | awk '{ print $1 / 1024 }')" \
        "before IPv6" "$(median "${memory_base[@]}" | awk '{ print $1 / 1024 }')" "ratio<=1.1"
fi
