#!/usr/bin/env bash
# The metrics exporter beside report mode, each monitoring the same four-hop chain of namespaces with
# reverse names for the same time, the exporter scraped once a second: peak resident memory (VmHWM) and
# processor time (user + system) over the run. Goal: the same order of magnitude as report mode.
set -euo pipefail
bin=${HOPWARDEN_BIN:?}
seconds=${METRICS_SECONDS:-15}
port=9450
hops=4

bench=metrics
source "$(dirname "$0")/lib/chain.sh"
require_tools ip curl

make_chain "$hops"
name_hops
target=10.0.$hops.2
dir=$(settings_dir program PingTimeout=1000 PingDelay=0 TraceDelay=100 Retries=1)

# Starts the program in the host namespace; runs it for the given seconds, scraping it when asked; prints
# its peak memory in kB and its processor time in seconds.
run_for() {
    local scrape=$1 ticks peak
    shift
    # Not through in_host: a function would run in a subshell of its own, and $! would be that.
    ip netns exec "$host" env -C "$dir" -u HOPWARDEN_ICMP_MODULE -u DISPLAY -u WAYLAND_DISPLAY "$bin" "$@" \
        >/dev/null 2>&1 &
    pid=$!
    for ((s = 0; s < seconds; s++)); do
        sleep 1
        if [[ $scrape == scrape ]]; then
            in_host curl -sf --max-time 1 "http://127.0.0.1:$port/metrics" >/dev/null ||
                echo "$bench: scrape $s failed" >&2
        fi
    done
    [[ -d /proc/$pid ]] || { echo "$bench: '$*' ended early" >&2; exit 1; }
    # ip netns exec and env exec the program: the pid is the program's.
    ticks=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
    echo "$peak $(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { print t / hz }')"
}

read -r report_kb report_cpu <<<"$(run_for no --report --cycles 1000000 "$target")"
# --interval 0: the exporter's cycles paced by TraceDelay alone, as report mode's are.
read -r metrics_kb metrics_cpu <<<"$(run_for scrape --metrics "127.0.0.1:$port" --interval 0 "$target")"
echo "$seconds s of monitoring, TraceDelay 100 ms, the exporter scraped once a second:"
echo "  peak kB: metrics $metrics_kb; report $report_kb"
echo "  processor s: metrics $metrics_cpu; report $report_cpu"
record "peak RSS, metrics mode" MB "$(awk -v k="$metrics_kb" 'BEGIN { print k / 1024 }')" \
    "report mode" "$(awk -v k="$report_kb" 'BEGIN { print k / 1024 }')" "ratio<=10"
record "CPU time, metrics mode ${seconds} s" s "$metrics_cpu" "report mode" "$report_cpu" "ratio<=10"
