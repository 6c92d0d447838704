#!/usr/bin/env bash
# The exporter's HTTP server under hostile clients, in a namespace of its own: 32 clients trickling their
# requests, 100 clients that pipeline 200 requests each and never read, and 10,000 connections from
# another loopback address that send the start of a request and then nothing; meanwhile five scrapes of
# /metrics, one after another, each given 10 s (one not answered counts 10 s). Then the time from SIGTERM
# to the exit with a kept-alive connection open, and whether a second start right after the signal can
# listen on the same port. Goals: every scrape within 2 s, the exit within 0.5 s, the port free. With
# HOPWARDEN_BASE_BIN (a build from before, whose server was CivetWeb's), its figures stand beside.
# HTTP_ATTACKS picks some of the attacks (default: trickle pipeline flood).
set -euo pipefail
bin=${HOPWARDEN_BIN:?}
base=${HOPWARDEN_BASE_BIN:-}
port=9450
hops=1
scrapes=${HTTP_SCRAPES:-5}

bench=http
source "$(dirname "$0")/lib/chain.sh"
require_tools ip python3

make_chain "$hops"
dir=$(settings_dir program PingTimeout=1000)
target=10.0.1.2

start_exporter() {
    ip netns exec "$host" env -C "$dir" -u HOPWARDEN_ICMP_MODULE -u DISPLAY -u WAYLAND_DISPLAY "$1" \
        --metrics "127.0.0.1:$port" "$target" >/dev/null 2>&1 &
    pid=$!
    for _ in {1..100}; do
        in_host python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && return
        sleep 0.1
    done
    echo "$bench: $1 does not listen" >&2
    exit 1
}

stop_exporter() {
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
}

# Worst scrape in seconds under the attack given, for the program given.
attacked() {
    local line
    start_exporter "$1"
    line=$(in_host python3 "$lib/httpload.py" "$2" "$port" "$scrapes")
    stop_exporter
    echo "$2: $line" >&2
    figure worst "$line"
}

# Seconds from SIGTERM to the exit with a kept-alive connection open, then 1 when a second exporter
# started at once after the signal, as a restart by a script would, cannot listen, else 0.
shutdown_figures() {
    start_exporter "$1"
    in_host env -C "$dir" -u HOPWARDEN_ICMP_MODULE python3 - "$port" "$pid" "$1" "$target" <<'PY'
import os, signal, socket, subprocess, sys, time
port, pid, program, target = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n")
s.recv(65536)
time.sleep(0.5)
begun = time.monotonic()
os.kill(pid, signal.SIGTERM)
second = subprocess.Popen([program, "--metrics", "127.0.0.1:%d" % port, target],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
while os.path.exists("/proc/%d" % pid) and open("/proc/%d/stat" % pid).read().split()[2] != "Z":
    time.sleep(0.005)
print("%.3f" % (time.monotonic() - begun))
time.sleep(2)
print(0 if second.poll() is None else 1)
second.terminate()
second.wait()
PY
    wait "$pid" 2>/dev/null || true
    pid=
}

declare -A after before
for attack in ${HTTP_ATTACKS-trickle pipeline flood}; do
    after[$attack]=$(attacked "$bin" "$attack")
    before[$attack]=-
    [[ -n $base ]] && before[$attack]=$(attacked "$base" "$attack")
done
{ read -r exit_after; read -r busy_after; } <<<"$(shutdown_figures "$bin")"
exit_before=-
busy_before=-
[[ -n $base ]] && { read -r exit_before; read -r busy_before; } <<<"$(shutdown_figures "$base")"

for attack in "${!after[@]}"; do
    echo "worst scrape of $scrapes under $attack: ${after[$attack]} s (before ${before[$attack]} s)"
done
echo "SIGTERM to exit: $exit_after s (before $exit_before s); port in use at once: $busy_after (before $busy_before)"
declare -A names=([trickle]="32 trickling clients" [pipeline]="100 pipelining non-readers"
    [flood]="10,000 silent connections")
for attack in "${!after[@]}"; do
    record "worst scrape, ${names[$attack]}" s "${after[$attack]}" "before" "${before[$attack]}" "<=2"
done
record "SIGTERM to exit, a connection open" s "$exit_after" "before" "$exit_before" "<0.5"
record "restart at once: port in use" "" "$busy_after" "before" "$busy_before" "<=0"
