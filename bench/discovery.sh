#!/usr/bin/env bash
# Discovery: the time the program takes to list a 30-hop chain of network namespaces with the Host Name
# column hidden, against the sum of the round-trip times of its probes. Both are taken from the wire: a
# packet socket on the host's link timestamps every probe as it leaves and every answer as it arrives; the
# listing lasts from the first probe to the first monitoring ping (time-to-live 32). Goal: under 1 ms of
# overhead per hop. Needs root (namespaces) and python3 (the packet capture).
set -euo pipefail
bin=${HOPWARDEN_BIN:?}
hops=${DISCOVERY_HOPS:-30}

bench=discovery
source "$(dirname "$0")/lib/chain.sh"
require_tools ip python3

# Prints, once the first monitoring ping has left: the probes seen, the sum of their round-trip times and
# the time from the first probe to that ping, all in microseconds, and the wall-clock time of the first probe.
capture='
import socket, struct, sys, time
# Only a socket for every protocol sees the packets that leave.
ETH_P_ALL, ETH_P_IP, SO_TIMESTAMPNS, PACKET_OUTGOING = 0x0003, 0x0800, 35, 4
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
s.bind((sys.argv[1], ETH_P_ALL))
s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
s.settimeout(float(sys.argv[2]))
open(sys.argv[3], "w").close()  # ready
sent, rtts, first, last = {}, {}, None, None
deadline = time.monotonic() + float(sys.argv[2])
while last is None and time.monotonic() < deadline:
    try:
        data, ancillary, _, address = s.recvmsg(2048, 64)
    except socket.timeout:
        break
    stamp = next(struct.unpack("qq", d[:16]) for l, t, d in ancillary if t == SO_TIMESTAMPNS)
    now = stamp[0] * 1e6 + stamp[1] / 1e3
    if address[1] != ETH_P_IP or len(data) < 28 or data[9] != 1:
        continue
    icmp = (data[0] & 15) * 4
    kind = data[icmp]
    if address[2] == PACKET_OUTGOING and kind == 8:
        key = data[icmp + 4:icmp + 8]
        if data[8] == 32:
            last = now
        else:
            sent[key] = now
            first = now if first is None else first
    elif address[2] != PACKET_OUTGOING and kind in (0, 3, 11):
        inner = icmp + 8 + (data[icmp + 8] & 15) * 4 if kind != 0 else icmp
        key = data[inner + 4:inner + 8]
        if key in sent and key not in rtts:
            rtts[key] = now - sent[key]
if first is None or last is None:
    sys.exit("no complete discovery seen")
print(len(sent), len(rtts), round(sum(rtts.values())), round(last - first), "%.6f" % (first / 1e6))
'

make_chain "$hops"
host=$prefix-0
target=10.0.$hops.2
printf '[Setup]\r\nPingTimeout=1000\r\nRetries=1\r\nMaxHops=40\r\n[Columns]\r\nColumn2=-240\r\n' >"$workdir/hopwarden.ini"

ip netns exec "$host" python3 -c "$capture" east 30 "$workdir/ready" >"$workdir/figures" &
capturer=$!
while [[ ! -e $workdir/ready ]]; do sleep 0.05; done
launched=$(date +%s.%N)
(cd "$workdir" && exec ip netns exec "$host" env -u HOPWARDEN_ICMP_MODULE QT_QPA_PLATFORM=offscreen "$bin" "$target") \
    >/dev/null 2>&1 &
pid=$!
if ! wait "$capturer"; then
    echo "discovery: no complete discovery seen"
    exit 1
fi
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=

read -r probes answered rtt_sum listing first_probe <"$workdir/figures"
awk -v hops="$hops" -v probes="$probes" -v answered="$answered" -v rtt="$rtt_sum" -v listing="$listing" \
    -v launched="$launched" -v first="$first_probe" 'BEGIN {
    printf "discovery of %d hops: %d probes, %d answered\n", hops, probes, answered
    printf "listed in %.2f ms; probe round trips %.2f ms in all\n", listing / 1000, rtt / 1000
    printf "overhead %.3f ms per hop (goal < 1 ms)\n", (listing - rtt) / 1000 / hops
    printf "from launch to the first probe: %.0f ms (start-up and target lookup)\n", (first - launched) * 1000
}'
