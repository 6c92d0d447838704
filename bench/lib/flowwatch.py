"""Runs one command and watches its UDP or TCP probes on one interface of the namespace this runs in.

    flowwatch.py IFACE TARGET -- COMMAND...

A packet socket sees every UDP datagram and TCP SYN that leaves for TARGET and every answer that comes
back: an ICMP error, or the target's own TCP segment or port unreachable. Prints key=value figures:

    first_target_us  first probe to the target's first answer (a trace that probes one distance at a
                     time has the whole route then)
    last_answer_us   first probe to the last answer before the command ended
    probes           probes sent
"""
import socket
import struct
import subprocess
import sys
import time

ETH_P_ALL = 0x0003


def main():
    args = sys.argv[1:]
    split = args.index("--")
    iface, target = args[0], socket.inet_aton(args[1])
    command = args[split + 1:]
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind((iface, 0))
    sock.setblocking(False)
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    first_probe = first_target = last_answer = None
    probes = 0
    while True:
        done = process.poll() is not None
        try:
            frame, address = sock.recvfrom(65535)
        except BlockingIOError:
            if done:
                break
            time.sleep(0.0002)
            continue
        now = time.monotonic_ns() // 1000
        outgoing = address[2] == socket.PACKET_OUTGOING
        packet = frame[14:]
        if len(packet) < 20 or packet[0] >> 4 != 4:
            continue
        protocol, source, destination = packet[9], packet[12:16], packet[16:20]
        header = (packet[0] & 15) * 4
        if outgoing and destination == target and protocol in (6, 17):
            if protocol == 6 and not (packet[header + 13] & 0x02 and not packet[header + 13] & 0x10):
                continue
            probes += 1
            if first_probe is None:
                first_probe = now
        elif not outgoing and first_probe is not None and (protocol == 1 or (protocol == 6 and source == target)):
            last_answer = now
            if first_target is None and source == target:
                first_target = now
    def span(t):
        return "-" if t is None else str(t - first_probe)
    print("first_target_us=%s last_answer_us=%s probes=%d" % (span(first_target), span(last_answer), probes))


main()
