#!/usr/bin/env python3
"""Hostile clients against an HTTP server, and scrapes of /metrics meanwhile.

    httpload.py MODE PORT SCRAPES

MODE is one of
  trickle   32 clients send a request a byte every 100 ms and never end it; one that is cut off comes back
  pipeline  100 clients with a 4 KB receive buffer send 200 requests each at once and never read
  flood     10,000 connections from another address each send the start of a request and then nothing
While they stay, SCRAPES scrapes of /metrics follow one another, each given 10 s. Prints
"worst=SECONDS answered=N", the slowest scrape (10 for one that was not answered) and how many were.
"""
import resource
import select
import selectors
import socket
import sys
import time

HOST = "127.0.0.1"
# The flood comes from another address than the scrapes, as an attacker's would; the trickling and
# pipelining clients share the scrapes' address.
FLOOD_SOURCE = "127.0.0.2"
SCRAPE_WAIT_S = 10.0
START = b"GET /metrics HTTP/1.1\r\nHost: a\r\nX-Slow: "
REQUEST = b"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"


def connect(port, receive_buffer=0, source=None, wait=True):
    """A non-blocking socket to the server; wait: once its connection is made (at most 2 s)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if source:
        s.bind((source, 0))
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.setblocking(False)
    s.connect_ex((HOST, port))
    if wait:
        # A refused or dropped connection: its sends fail and it is made again.
        poller = select.poll()
        poller.register(s, select.POLLOUT)
        poller.poll(2000)
    return s


def send(s, data):
    try:
        return s.send(data) > 0
    except (BlockingIOError, InterruptedError):
        return True
    except OSError:
        return False


class Trickle:
    def __init__(self, port):
        self.port = port
        self.clients = [connect(port) for _ in range(32)]
        self.started = [False] * len(self.clients)
        self.next = time.monotonic()

    def step(self):
        if time.monotonic() < self.next:
            return
        self.next = time.monotonic() + 0.1
        for i, s in enumerate(self.clients):
            if not send(s, b"a" if self.started[i] else START):
                s.close()
                self.clients[i] = connect(self.port)
                self.started[i] = False
                continue
            self.started[i] = True


class Pipeline:
    def __init__(self, port):
        self.clients = [connect(port, 4096) for _ in range(100)]
        time.sleep(0.2)
        for s in self.clients:
            send(s, REQUEST * 200)

    def step(self):
        pass


class Flood:
    def __init__(self, port):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 20000)), hard))
        self.clients = []
        for _ in range(10000):
            try:
                self.clients.append(connect(port, source=FLOOD_SOURCE, wait=False))
            except OSError:
                break
        # Connections that the server's queue did not take stay half-open; their sends fail.
        time.sleep(2)
        for s in self.clients:
            send(s, b"GET /metrics HTTP/1.1\r\n")

    def step(self):
        pass


def scrape(port, attack):
    """Seconds until a whole 200 answer, or None."""
    begun = time.monotonic()
    s = connect(port)
    selector = selectors.DefaultSelector()
    selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    sent = False
    data = b""
    try:
        while time.monotonic() - begun < SCRAPE_WAIT_S:
            attack.step()
            for _, events in selector.select(0.05):
                if events & selectors.EVENT_WRITE and not sent:
                    sent = send(s, REQUEST)
                    selector.modify(s, selectors.EVENT_READ)
                if events & selectors.EVENT_READ:
                    try:
                        chunk = s.recv(65536)
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError:
                        return None
                    if not chunk:
                        return None
                    data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            if _ and head.startswith(b"HTTP/1.1 200"):
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:") and len(body) >= int(line.split(b":")[1]):
                        return time.monotonic() - begun
        return None
    finally:
        selector.close()
        s.close()


def main():
    mode, port, scrapes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    attack = {"trickle": Trickle, "pipeline": Pipeline, "flood": Flood}[mode](port)
    times = [scrape(port, attack) for _ in range(scrapes)]
    answered = [t for t in times if t is not None]
    worst = SCRAPE_WAIT_S if len(answered) < len(times) else max(answered)
    print("worst=%.3f answered=%d" % (worst, len(answered)))


main()
