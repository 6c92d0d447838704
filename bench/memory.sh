#!/usr/bin/env bash
# Report mode beside `mtr -r` on the same four-hop chain of namespaces with reverse names, in alternating
# rounds: peak resident memory (the high-water mark /usr/bin/time reports) and the time from launch to the
# first echo request on the host's link (a packet socket's kernel timestamp). Medians count.
# Goals: peak memory at most twice mtr's; the first probe no later than mtr's.
set -euo pipefail
bin=${HOPWARDEN_BIN:?}
cycles=${MEMORY_CYCLES:-10}
rounds=${MEMORY_ROUNDS:-3}
hops=4

bench=memory
source "$(dirname "$0")/lib/chain.sh"
source "$(dirname "$0")/lib/mtr.sh"
require_tools ip python3 ping /usr/bin/time

make_chain "$hops"
name_hops
target=10.0.$hops.2
dir=$(settings_dir program PingTimeout=1000 PingDelay=0 TraceDelay=100 Retries=1)
peak=$workdir/peak

# Runs a command under /usr/bin/time and watch.py; prints its peak memory in kB and its launch in ms.
measure() {
    local line
    line=$(watch -- /usr/bin/time -f %M -o "$peak" "$@")
    [[ $(figure status "$line") == 0 ]] || { echo "$bench: '$*' failed: $line" >&2; exit 1; }
    echo "$(tail -n 1 "$peak") $(figure launch_ms "$line")"
}

kb=() launch=() mtr_kb=() mtr_launch=()
for ((round = 1; round <= rounds; round++)); do
    read -r k l <<<"$(measure env -C "$dir" -u HOPWARDEN_ICMP_MODULE -u DISPLAY -u WAYLAND_DISPLAY \
        "$bin" --report --cycles "$cycles" "$target")"
    kb+=("$k") launch+=("$l")
    read -r k l <<<"$(measure "$mtr_report" -r -c "$cycles" -i 0.1 "$target")"
    mtr_kb+=("$k") mtr_launch+=("$l")
done
echo "report mode --cycles $cycles beside mtr -r -c $cycles -i 0.1, $rounds rounds:"
echo "  peak kB: program ${kb[*]}; mtr ${mtr_kb[*]}"
echo "  launch to first probe ms: program ${launch[*]}; mtr ${mtr_launch[*]}"
record "peak RSS, report mode" MB "$(median "${kb[@]}" | awk '{ print $1 / 1024 }')" \
    mtr "$(median "${mtr_kb[@]}" | awk '{ print $1 / 1024 }')" "ratio<=2"
record "launch to first probe, report mode" ms "$(median "${launch[@]}")" mtr "$(median "${mtr_launch[@]}")" "ratio<=1"
