#!/usr/bin/env bash
# Peak resident memory (the kernel's high-water mark, VmHWM):
#   - report mode over a four-hop trace across namespaces, beside `mtr --report` on the same network
#     when mtr is installed (goal: under 10 times mtr's);
#   - the window (offscreen) during a 40-hop trace of the simulated network (goal: under 60 MB).
# The namespace part needs root; without it that part says so and the window's figure is still measured.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=${HOPWARDEN_BIN:?}
cycles=${MEMORY_CYCLES:-10}
window_seconds=${MEMORY_WINDOW_SECONDS:-10}

workdir=$(mktemp -d)
made=()
window_pid=
cleanup() {
    [ -n "$window_pid" ] && kill "$window_pid" 2>/dev/null
    local ns
    for ns in "${made[@]}"; do
        ip netns delete "$ns" 2>/dev/null || true
        rm -rf "/etc/netns/$ns"
    done
    rm -rf "$workdir"
}
trap cleanup EXIT

mb() { awk -v k="$1" 'BEGIN { printf "%.1f MB", k / 1024 }'; }

# Peak RSS in kB of a command run to its end; its output goes to $workdir/out.
peak_of() {
    local timing=$workdir/time
    if ! /usr/bin/time -f '%M' -o "$timing" "$@" >"$workdir/out" 2>"$workdir/err"; then
        echo "memory: '$*' failed:" >&2
        cat "$workdir/err" >&2
        return 1
    fi
    tail -n 1 "$timing"
}

# --- the simulated network's module: built with the tests, which the release preset leaves out
simnet=${HOPWARDEN_SIMNET_MODULE:-}
if [ -z "$simnet" ]; then
    cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$root/build/bench" --target hopwarden_simnet >/dev/null
    simnet=$root/build/bench/bin/hopwarden-simnet.so
fi

# --- report mode and mtr over four hops
report_kb=
mtr_kb=
if [ "$(id -u)" -ne 0 ]; then
    echo "report mode, 4 hops: skipped (building the namespaces needs root)"
elif ! [ -x /usr/bin/time ]; then
    echo "report mode, 4 hops: skipped (/usr/bin/time is missing: package time)"
else
    prefix=hw-bench-$$-
    nodes=(host r1 r2 r3 target)
    for i in "${!nodes[@]}"; do
        ns=$prefix${nodes[$i]}
        ip netns add "$ns"
        made+=("$ns")
        ip -n "$ns" link set lo up
        ip netns exec "$ns" sysctl -q -w net.ipv4.icmp_ratemask=0
    done
    # Link l joins node l-1 (10.0.l.1) and node l (10.0.l.2).
    for l in 1 2 3 4; do
        ip -n "${made[$((l - 1))]}" link add "r$l" type veth peer name "l$l" netns "${made[$l]}"
        ip -n "${made[$((l - 1))]}" addr add "10.0.$l.1/24" dev "r$l"
        ip -n "${made[$l]}" addr add "10.0.$l.2/24" dev "l$l"
        ip -n "${made[$((l - 1))]}" link set "r$l" up
        ip -n "${made[$l]}" link set "l$l" up
    done
    for i in 0 1 2 3 4; do
        for l in 1 2 3 4; do
            if [ "$l" -eq "$i" ] || [ "$l" -eq $((i + 1)) ]; then continue; fi
            if [ "$l" -lt "$i" ]; then gateway=10.0.$i.1; else gateway=10.0.$((i + 1)).2; fi
            ip -n "${made[$i]}" route add "10.0.$l.0/24" via "$gateway"
        done
        if [ "$i" -gt 0 ] && [ "$i" -lt 4 ]; then
            ip netns exec "${made[$i]}" sysctl -q -w net.ipv4.ip_forward=1
        fi
    done
    host=${made[0]}
    mkdir -p "/etc/netns/$host"
    {
        echo "127.0.0.1 localhost"
        for l in 1 2 3; do echo "10.0.$l.2 r$l.bench.test"; done
        echo "10.0.4.2 target.bench.test"
    } >"/etc/netns/$host/hosts"
    echo "nameserver 127.0.0.1" >"/etc/netns/$host/resolv.conf"

    mkdir "$workdir/report"
    report_kb=$(cd "$workdir/report" && peak_of ip netns exec "$host" env -u DISPLAY -u WAYLAND_DISPLAY \
        "$bin" --report --cycles "$cycles" 10.0.4.2)
    hops=$(grep -c '^[0-9]' "$workdir/out" || true)
    echo "report mode, 4 hops, $cycles cycles: peak $(mb "$report_kb") ($hops hops in the report)"
    if command -v mtr >/dev/null; then
        mtr_kb=$(peak_of ip netns exec "$host" mtr --report --report-cycles "$cycles" --interval 0.1 10.0.4.2)
        echo "mtr --report, same network:        peak $(mb "$mtr_kb")"
        awk -v r="$report_kb" -v m="$mtr_kb" 'BEGIN {
            printf "report mode / mtr: %.1f times (goal < 10)\n", r / m }'
    else
        echo "mtr --report: skipped (mtr is not installed: package mtr-tiny)"
    fi
fi

# --- the window over 40 simulated hops
# Names come from a hosts file bound over /etc/hosts in a network namespace of its own, so the reverse
# lookups of the simulated addresses never reach a real name server.
namespaces=(--net --mount)
[ "$(id -u)" -ne 0 ] && namespaces+=(--user --map-root-user)
if ! unshare "${namespaces[@]}" true 2>/dev/null; then
    echo "window, 40 hops: skipped (no private network namespace: unshare ${namespaces[*]})"
    exit 0
fi
{
    echo "127.0.0.1 localhost"
    for k in $(seq 1 40); do echo "10.9.$k.1 hop$k.route.bench.test"; done
} >"$workdir/hosts"
echo "nameserver 127.0.0.1" >"$workdir/resolv.conf"
{
    echo "silence wait=5"
    for k in $(seq 1 40); do echo "hop 10.9.$k.1 rtt=$((k + 2)),$((k + 4)) wait=1"; done
} >"$workdir/route.txt"
mkdir "$workdir/window"
printf '[Setup]\r\nMaxHops=40\r\n' >"$workdir/window/hopwarden.ini"
(
    cd "$workdir/window"
    exec unshare "${namespaces[@]}" env QT_QPA_PLATFORM=offscreen HOPWARDEN_ICMP_MODULE="$simnet" \
        HOPWARDEN_SIMNET_SCENARIO="$workdir/route.txt" HOPWARDEN_SIMNET_LOG="$workdir/requests.log" \
        sh -c 'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf && shift 2 && exec "$@"' sh \
        "$workdir/hosts" "$workdir/resolv.conf" "$bin" 10.9.40.1
) >/dev/null 2>&1 &
window_pid=$!
sleep "$window_seconds"
# The program is the last process of the chain: unshare and sh exec into it, so it keeps the pid.
window_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$window_pid/status" 2>/dev/null || true)
if [ -z "$window_kb" ]; then
    echo "window, 40 hops: the program ended before it was measured"
    exit 1
fi
# Monitoring pings go out with time-to-live 32; the last hop's show that the whole route is being watched.
last_pings=$(grep -c '^10\.9\.40\.1 ttl=32 ' "$workdir/requests.log" || true)
echo "window, 40 hops, after ${window_seconds} s: peak $(mb "$window_kb") (goal < 60 MB;" \
    "hop 40 pinged $last_pings times)"
