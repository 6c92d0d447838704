#!/usr/bin/env bash
# Processor time of the program left idle for 10 seconds. Goal: under 0.5 % of one core.
set -euo pipefail
bin=${HOPWARDEN_BIN:?}
seconds=${IDLE_SECONDS:-10}
workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
cd "$workdir"
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$bin" &
pid=$!
sleep 2 # start-up is not idle time
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(ticks)
sleep "$seconds"
after=$(ticks)
kill "$pid"; wait "$pid" 2>/dev/null || true
hz=$(getconf CLK_TCK)
awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" 'BEGIN {
    ms = t * 1000 / hz
    printf "idle %d s: %.0f ms processor time, %.3f %% of one core (goal < 0.5 %%)\n", s, ms, ms / (s * 10)
}'
