#!/usr/bin/env bash
# Processor time of the program's window left idle, with no trace, for 10 seconds, on a desktop of the
# benchmark's own (Xvfb with openbox).
# Goal: under 0.5 % of one core.
set -euo pipefail
bin=${HOPWARDEN_BIN:?}
seconds=${IDLE_SECONDS:-10}
source "$(dirname "$0")/lib/table.sh"
source "$(dirname "$0")/lib/display.sh"
workdir=$(mktemp -d)
pid=
finish() {
    set +e
    [[ -n $pid ]] && kill "$pid" 2>/dev/null
    rm -rf "$workdir"
    stop_display
    declare -F show_own_rows >/dev/null && show_own_rows
    true
}
trap finish EXIT
start_display
cd "$workdir"
env -u QT_QPA_PLATFORM "$bin" >/dev/null 2>&1 &
pid=$!
sleep 2 # start-up is not idle time
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
before=$(ticks)
sleep "$seconds"
after=$(ticks)
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=
hz=$(getconf CLK_TCK)
percent=$(awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.3f", t * 100 / hz / s }')
echo "idle window, $seconds s: $((after - before)) ticks of 1/$hz s, $percent % of one core"
record "idle CPU, window" "% core" "$percent" - - "<0.5"
