#!/usr/bin/env bash
# UDP and TCP probes on a 10-hop chain of namespaces whose target drops ICMP echo and listens on TCP 443.
# 1. Time to the full route on the wire (lib/flowwatch.py): for `--report --probe tcp --port 443`, which
#    probes one distance at a time, from its first probe to the target's first answer; for
#    `traceroute -T -p 443 -n -q 1` (up to 16 probes at once) from its first probe to its last answer.
#    Median of the rounds. Goal: within 1.5x. Beside it without a goal traceroute -T -N 1, which probes one
#    distance at a time as the program's discovery does; the report's whole run is printed too.
#    PROBE_LINK_DELAY=ms makes the host's own link a slow one (each way), as a real first hop to the
#    world is: every probe's round trip then holds twice that, and probing one distance at a time pays
#    it once per hop, where traceroute's 16 at once pay it about once. PROBE_PART=route measures the
#    route alone.
# 2. Processor time per probe at zero delays (PingDelay and TraceDelay 0) in report mode, for UDP and TCP
#    beside ICMP echo (the target answering echo for that run): the probes leaving the host are counted
#    by nftables, the process's ticks read from /proc. Goal: at most 1.2x ICMP's, each UDP or TCP round
#    set beside the ICMP rounds just before and after it (the median of those ratios).
set -euo pipefail
bin=${HOPWARDEN_BIN:?}
hops=${PROBE_HOPS:-10}
rounds=${PROBE_ROUNDS:-5}
seconds=${PROBE_SECONDS:-3}
cost_rounds=${PROBE_COST_ROUNDS:-5}
link_delay=${PROBE_LINK_DELAY:-0}
part=${PROBE_PART:-all}

bench=probes
source "$(dirname "$0")/lib/chain.sh"
require_tools ip nft python3 ping traceroute

if ((link_delay > 0)); then
    require_tools vde_switch wirefilter
    make_chain "$hops" 1 "$link_delay"
    over="$hops hops, a $link_delay ms first link"
else
    make_chain "$hops"
    over="$hops hops"
fi
target=10.0.$hops.2
# The Host Name column hidden: no hop is looked up, as traceroute -n looks none up.
dir=$(settings_dir program PingTimeout=1000 Retries=1 MaxHops=40 PingDelay=0 TraceDelay=0)
printf '[Columns]\r\nColumn2=-240\r\n' >>"$dir/hopwarden.ini"

ip netns exec "$prefix-$hops" python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 443))
s.listen(4096)
# Accepted as a server does: a queue never accepted from fills with the reset connections of the probes,
# and the kernel then drops every further SYN.
while True:
    s.accept()[0].close()
' &
server=$!
guard() { ip netns exec "$prefix-$hops" nft "add table inet hwguard { chain in { type filter hook input priority 0; icmp type echo-request drop; }; }"; }
unguard() { ip netns exec "$prefix-$hops" nft delete table inet hwguard; }

in_host nft -f - <<'NFT'
add table inet hwprobes
add chain inet hwprobes out { type filter hook output priority 0; }
add rule inet hwprobes out icmp type echo-request counter
add rule inet hwprobes out udp dport 33434 counter
add rule inet hwprobes out tcp flags & (syn | ack) == syn counter
NFT
probes() { in_host nft list table inet hwprobes | awk '/counter packets/ { n += $(NF - 2) } END { print n }'; }
hz=$(getconf CLK_TCK)
now_us() { date +%s%6N; }

guard
flowwatch() { in_host python3 "$lib/flowwatch.py" "$iface" "$target" -- "$@"; }
program=() peer=() sequential=() wall=()
for ((round = 1; round <= rounds; round++)); do
    start=$(now_us)
    line=$(cd "$dir" && flowwatch env -u HOPWARDEN_ICMP_MODULE "$bin" --report --probe tcp --port 443 --cycles 1 \
        "$target")
    wall+=($(($(now_us) - start)))
    program+=("$(figure first_target_us "$line")")
    line=$(flowwatch traceroute -T -p 443 -n -q 1 -w 1 -m 40 "$target")
    peer+=("$(figure last_answer_us "$line")")
    line=$(flowwatch traceroute -T -p 443 -n -q 1 -N 1 -w 1 -m 40 "$target")
    sequential+=("$(figure last_answer_us "$line")")
    if [[ ${program[-1]} == - || ${peer[-1]} == - ]]; then
        echo "$bench: a trace did not reach $target" >&2
        exit 1
    fi
done
echo "time to the full route over $over on the wire, us, $rounds rounds:"
echo "  TCP 443 report ${program[*]}; traceroute -T ${peer[*]}; traceroute -T -N 1 ${sequential[*]}"
echo "  the report's whole run, start-up included: ${wall[*]}"
record "time to full route, TCP 443, $over" ms "$(median "${program[@]}" | awk '{ print $1 / 1000 }')" \
    "traceroute -T" "$(median "${peer[@]}" | awk '{ print $1 / 1000 }')" "ratio<=1.5"
# traceroute probing one distance at a time, as the program's discovery does: no goal, the cost of that way.
record "time to full route, TCP 443, $over, one probe at a time" ms "$(median "${program[@]}" | awk '{ print $1 / 1000 }')" \
    "traceroute -T -N 1" "$(median "${sequential[@]}" | awk '{ print $1 / 1000 }')" -
unguard
if [[ $part == route ]]; then
    kill "$server" 2>/dev/null || true
    exit 0
fi

# One round of report mode monitoring without pauses: the microseconds of processor time per probe sent
# go into the array named first.
cost_round() {
    local -n costs=$1
    shift
    local counted p0 t0 p1 t1
    counted=$(probes)
    (cd "$dir" && exec ip netns exec "$host" env -u HOPWARDEN_ICMP_MODULE "$bin" --report --cycles 1000000 \
        "$@" "$target") >/dev/null 2>&1 &
    pid=$!
    for _ in {1..200}; do
        (($(probes) > counted + hops)) && break
        sleep 0.05
    done
    sleep 0.3
    p0=$(probes) t0=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    sleep "$seconds"
    p1=$(probes) t1=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
    costs+=("$(awk -v p=$((p1 - p0)) -v t=$((t1 - t0)) -v hz="$hz" 'BEGIN { printf "%.2f", (p > 0 ? t * 1e6 / hz / p : 0) }')")
}

# ICMP opens every round and closes the last, so that each UDP and TCP round has an ICMP round on either
# side: this machine's speed drifts over a run by more than the difference measured, and the ratio to
# the two ICMP rounds beside it cancels that drift where the medians of the whole run do not.
icmp=() udp=() tcp=()
for ((round = 1; round <= cost_rounds; round++)); do
    cost_round icmp --probe icmp
    cost_round udp --probe udp
    cost_round tcp --probe tcp --port 443
done
cost_round icmp --probe icmp
kill "$server" 2>/dev/null || true
# The median over the rounds of each round's figure beside the mean of the ICMP rounds around it.
paired() {
    local -n figures=$1
    local ratios=() i
    for ((i = 0; i < cost_rounds; i++)); do
        ratios+=("$(awk -v f="${figures[i]}" -v a="${icmp[i]}" -v b="${icmp[i + 1]}" \
            'BEGIN { printf "%.3f", (a + b > 0 ? 2 * f / (a + b) : 0) }')")
    done
    median "${ratios[@]}"
}
echo "processor time per probe at zero delays, us, $cost_rounds rounds of $seconds s:"
echo "  ICMP ${icmp[*]}; UDP ${udp[*]}; TCP ${tcp[*]}"
record "CPU per probe, UDP" us "$(median "${udp[@]}")" ICMP "$(median "${icmp[@]}")" -
record "CPU per probe, TCP" us "$(median "${tcp[@]}")" ICMP "$(median "${icmp[@]}")" -
record "CPU per probe, UDP, to the ICMP rounds beside it" x "$(paired udp)" ICMP 1 "ratio<=1.2"
record "CPU per probe, TCP, to the ICMP rounds beside it" x "$(paired tcp)" ICMP 1 "ratio<=1.2"
