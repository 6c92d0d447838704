"""Runs one command and watches its ICMP on one interface of the namespace this runs in.

    watch.py IFACE [--seconds S] [--until-monitoring] [--linger S] [--output FILE] -- COMMAND...

A packet socket timestamps, in the kernel, every echo request as it leaves and every answer as it
arrives. The command is started right after the socket is open and is stopped (SIGTERM) when it ends by
itself, after S seconds, or, with --until-monitoring, once the first monitoring ping (time-to-live 32)
has left and --linger seconds more have passed. Prints key=value figures on one line:

    launch_ms      exec to the first echo request on the wire
    requests       echo requests sent, of them ttl32 monitoring pings
    discovery_us   first probe to the first monitoring ping
    rtt_us         sum of the round trips of the probes before it (time-to-live below 32)
    last_answer_us first probe to the last answer of such a probe
    probes answered  probes before the first monitoring ping, and how many were answered
    cpu_us         user and system time of the command and every process it started, all threads
    hwm_kb         the command's VmHWM just before it was stopped (only when it was stopped)
    wall_s         from start to end

The command's descendants are reaped here (child subreaper), so helper processes (mtr's mtr-packet)
count in cpu_us.
"""
import ctypes
import os
import resource
import select
import signal
import socket
import struct
import subprocess
import sys
import time

ETH_P_ALL, ETH_P_IP, SO_TIMESTAMPNS, PACKET_OUTGOING = 0x0003, 0x0800, 35, 4
PR_SET_CHILD_SUBREAPER = 36
MONITORING_TTL = 32


def main():
    args = sys.argv[1:]
    split = args.index("--")
    options, command = args[:split], args[split + 1:]
    iface = options.pop(0)
    seconds, until_monitoring, linger, output = None, False, 0.0, os.devnull
    while options:
        name = options.pop(0)
        if name == "--seconds":
            seconds = float(options.pop(0))
        elif name == "--until-monitoring":
            until_monitoring = True
        elif name == "--linger":
            linger = float(options.pop(0))
        elif name == "--output":
            output = options.pop(0)
        else:
            sys.exit("watch.py: unknown option " + name)

    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    # What this process's own children cost before it (a wrapper that started it and exec'd, say)
    # stays in its account across exec: only what is added from here on is the command's.
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    capture = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    capture.bind((iface, ETH_P_ALL))
    capture.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    capture.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)

    with open(output, "wb") as sink:
        launched = time.time()
        child = subprocess.Popen(command, stdout=sink, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    started = time.monotonic()

    sent, rtts = {}, {}
    first_request = first_probe = first_monitoring = last_answer = None
    requests = monitoring = 0
    stop_at = started + seconds if seconds is not None else None
    hwm_kb = None
    status = None
    while status is None:
        now = time.monotonic()
        if first_monitoring is not None and until_monitoring and stop_at is None:
            stop_at = now + linger
        if stop_at is not None and now >= stop_at and hwm_kb is None:
            hwm_kb = read_hwm(child.pid) or 0
            child.send_signal(signal.SIGTERM)
        select.select([capture], [], [], 0.01)
        status = child.poll()
        while True:
            try:
                data, ancillary, _, address = capture.recvmsg(2048, 64, socket.MSG_DONTWAIT)
            except BlockingIOError:
                break
            packet = parse(data, ancillary, address)
            if packet is None:
                continue
            stamp, outgoing, kind, ttl, key = packet
            if outgoing and kind == 8:
                requests += 1
                if first_request is None:
                    first_request = stamp
                if ttl == MONITORING_TTL:
                    monitoring += 1
                    if first_monitoring is None:
                        first_monitoring = stamp
                elif first_monitoring is None:
                    sent[key] = stamp
                    if first_probe is None:
                        first_probe = stamp
            elif not outgoing and key in sent and key not in rtts and first_monitoring is None:
                rtts[key] = stamp - sent[key]
                last_answer = stamp
    ended = time.monotonic()
    reap_descendants()
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)

    figures = {
        "launch_ms": "%.2f" % ((first_request - launched) * 1e3) if first_request else "-",
        "requests": requests,
        "ttl32": monitoring,
        "discovery_us": "%.0f" % ((first_monitoring - first_probe) * 1e6) if first_monitoring and first_probe else "-",
        "rtt_us": "%.0f" % (sum(rtts.values()) * 1e6),
        "last_answer_us": "%.0f" % ((last_answer - first_probe) * 1e6) if last_answer else "-",
        "probes": len(sent),
        "answered": len(rtts),
        "cpu_us": "%.0f" % ((usage.ru_utime + usage.ru_stime - before.ru_utime - before.ru_stime) * 1e6),
        "hwm_kb": hwm_kb if hwm_kb is not None else "-",
        "wall_s": "%.3f" % (ended - started),
        "status": status,
    }
    print(" ".join("%s=%s" % item for item in figures.items()))


def parse(data, ancillary, address):
    """(timestamp, outgoing, ICMP type, time-to-live, key of the probe) of an ICMP packet, else None.
    The key of an answer is that of the request it answers: identifier and sequence number."""
    if address[1] != ETH_P_IP or len(data) < 28 or data[9] != 1:
        return None
    seconds, nanoseconds = next(struct.unpack("qq", d[:16]) for _, t, d in ancillary if t == SO_TIMESTAMPNS)
    stamp = seconds + nanoseconds / 1e9
    icmp = (data[0] & 15) * 4
    kind = data[icmp]
    if kind in (3, 11):
        inner = icmp + 8 + (data[icmp + 8] & 15) * 4
        key = bytes(data[inner + 4:inner + 8])
    elif kind in (0, 8):
        key = bytes(data[icmp + 4:icmp + 8])
    else:
        return None
    return stamp, address[2] == PACKET_OUTGOING, kind, data[8], key


def read_hwm(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def reap_descendants():
    """Waits for the processes the command left behind, which now are ours; a straggler is stopped."""
    deadline = time.monotonic() + 2
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            if time.monotonic() > deadline:
                for entry in os.listdir("/proc"):
                    if entry.isdigit() and parent_of(int(entry)) == os.getpid():
                        os.kill(int(entry), signal.SIGKILL)
                deadline += 1
            time.sleep(0.01)


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


if __name__ == "__main__":
    main()
