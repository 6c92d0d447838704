#!/usr/bin/env bash
# Round-trip accuracy: a chain of two namespaces whose second link holds every frame a fixed delay (vde
# switches and a wirefilter, since this kernel has no netem). Report mode and iputils ping measure the
# target at the same time, so both see the same wire; the program's average (from its JSON report, in
# microseconds) is compared with ping's. Goal: within 0.3 ms of ping's.
set -euo pipefail
bin=${HOPWARDEN_BIN:?}
delay=${RTT_DELAY_MS:-5}
cycles=${RTT_CYCLES:-40}
hops=2

bench=rtt
source "$(dirname "$0")/lib/chain.sh"
require_tools ip python3 ping vde_switch wirefilter

make_chain "$hops" 2 "$delay"
target=10.0.$hops.2
dir=$(settings_dir program PingTimeout=1000 PingDelay=0 TraceDelay=100 Retries=1)

in_host ping -q -c "$cycles" -i 0.1 "$target" >"$workdir/ping" 2>&1 &
pinger=$!
(cd "$dir" && in_host env -u HOPWARDEN_ICMP_MODULE "$bin" --report --format json --cycles "$cycles" "$target") \
    >"$workdir/report" 2>"$workdir/report.err" || { cat "$workdir/report.err" >&2; exit 1; }
wait "$pinger" || { cat "$workdir/ping" >&2; exit 1; }

program=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[-1]["average_us"] / 1000)' "$workdir/report")
peer=$(awk -F/ '/^rtt/ { print $5 }' "$workdir/ping")
echo "target behind a link of $delay ms each way: program average $program ms, ping $(grep '^rtt' "$workdir/ping")"
record "round-trip average, ${delay} ms link" ms "$program" ping "$peer" "diff<=0.3"
