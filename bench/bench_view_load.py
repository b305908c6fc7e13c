"""ravik view under load on 127.0.0.1: frames per second of 50 and 200 viewers on the WebSocket
frame stream (each pushed the newest frame), how far behind the newest frame each frame
arrived, the time to answer a fresh request while 500 idle sockets, 40 slowloris clients and
40 half-sent bodies stay connected (with and without the 200 viewers), and the server's
resident memory and processor time under each load.
Run: RAVIK=build/tools/ravik /usr/bin/python3 bench/bench_view_load.py"""
import base64
import multiprocessing
import os
import re
import selectors
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

RAVIK = os.environ.get("RAVIK", "build/tools/ravik")
CROWD_IDLE, CROWD_SLOW, CROWD_HALF = 500, 40, 40


def start(folder):
    # The virtual camera unpacks its calibration files into the working folder.
    p = subprocess.Popen([os.path.abspath(RAVIK), "--simulate", "view", "--listen",
                          "127.0.0.1:0"], cwd=folder, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    port = int(re.search(r":(\d+)/", p.stdout.readline()).group(1))
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET / HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
    page = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        page += b
    token = re.search(rb'name="ravik-token" content="([0-9a-f]{32})"', page).group(1)
    return p, port, token


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def head(port, token):
    return b"Host: 127.0.0.1:%d\r\nX-Ravik-Token: %s\r\n" % (port, token)


def fresh_request_ms(port, token):
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(b"GET /api/status HTTP/1.1\r\n" + head(port, token) + b"Connection: close\r\n\r\n")
    got = s.recv(64)
    s.close()
    assert got.startswith(b"HTTP/1.1 200"), got
    return (time.perf_counter() - t0) * 1000.0


def published(port, token):
    """The frames the camera has published so far (the status's decoded counter)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(b"GET /api/status HTTP/1.1\r\n" + head(port, token) + b"Connection: close\r\n\r\n")
    got = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        got += b
    s.close()
    return int(re.search(rb'"decoded":(\d+)', got).group(1))


def fresh_requests(port, token, n=20, gap=0.05):
    times = []
    for _ in range(n):
        times.append(fresh_request_ms(port, token))
        time.sleep(gap)
    return times


class Viewer:
    """One viewer on the frame stream. It reads each message's header and frame number (seq)
    and lets the kernel drop the rest of the payload unread (MSG_TRUNC), so that a handful of
    client processes keep up with the server."""

    def __init__(self, port, token):
        self.s = socket.create_connection(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16))
        self.s.sendall(b"GET /api/stream?token=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                       b"Origin: http://127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                       b"Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                       b"Sec-WebSocket-Version: 13\r\n\r\n" % (token, port, port, key))
        got = b""
        while b"\r\n\r\n" not in got:
            got += self.s.recv(4096)
        assert got.startswith(b"HTTP/1.1 101"), got[:200]
        self.s.setblocking(False)
        self.head = b""
        self.skip = 0  # payload bytes of the current message still to come
        self.seqs = []  # (arrival time, seq)
        self.closed = False
        rest = got.split(b"\r\n\r\n", 1)[1]  # the first bytes of the stream
        while rest:
            k = min(self.skip, len(rest))
            self.skip -= k
            rest = self.take(rest[k:]) if k == 0 else rest[k:]

    def need(self):
        """How many bytes self.head must hold: the header, then 12 payload bytes (seq at 8)."""
        h = self.head
        if len(h) < 2:
            return 2
        at = {126: 4, 127: 10}.get(h[1] & 0x7F, 2)
        if len(h) < at:
            return at
        return at + min(self.size(), 12)

    def size(self):
        h, n = self.head, self.head[1] & 0x7F
        return struct.unpack_from(">H", h, 2)[0] if n == 126 else (
            struct.unpack_from(">Q", h, 2)[0] if n == 127 else n)

    def take(self, data):
        """Adds header bytes; returns those beyond what the header needs."""
        k = self.need() - len(self.head)
        self.head += data[:k]
        if len(self.head) == self.need():
            size = self.size()
            at = self.need() - min(size, 12)
            if self.head[0] & 0x0F == 2 and size >= 12:
                self.seqs.append((time.monotonic(), struct.unpack_from("<I", self.head,
                                                                       at + 8)[0]))
            self.skip = size - (len(self.head) - at)
            self.head = b""
        return data[k:]

    def readable(self, scratch):
        for _ in range(64):  # a bounded share of the process per readiness
            try:
                if self.skip:
                    n = self.s.recv_into(scratch, min(self.skip, len(scratch)),
                                         socket.MSG_TRUNC)
                    self.skip -= n
                else:
                    data = self.s.recv(self.need() - len(self.head))
                    n = len(data)
                    if n:
                        rest = self.take(data)
                        assert not rest
            except BlockingIOError:
                return
            except OSError:
                n = 0
            if n == 0:
                self.closed = True  # cut off
                return


def watch_share(port, token, n, seconds):
    vs = [Viewer(port, token) for _ in range(n)]
    sel = selectors.DefaultSelector()
    for v in vs:
        sel.register(v.s, selectors.EVENT_READ, v)
    scratch = bytearray(1 << 20)
    t0 = time.monotonic()
    end = t0 + seconds
    while time.monotonic() < end:
        for key, _ in sel.select(0.1):
            key.data.readable(scratch)
            if key.data.closed:
                sel.unregister(key.fileobj)
    for v in vs:
        v.s.close()
    # The first second is left out: frames that waited in a socket while the other viewers of
    # the process were still connecting.
    fps = [len([s for t, s in v.seqs if t - t0 >= 1.0]) / (seconds - 1.0) for v in vs]
    return fps, sum(v.closed for v in vs), [x for v in vs for x in v.seqs if x[0] - t0 >= 1.0]


def lags(arrivals):
    """For each frame that arrived: how many newer frames had reached any viewer before it
    (the clocks of all client processes are the same monotonic clock)."""
    newest, out = 0, []
    for _, seq in sorted(arrivals):
        out.append(max(0, newest - seq))
        newest = max(newest, seq)
    return out


def viewers(port, token, n, seconds, pid, procs=8, during=None):
    """n viewers over procs client processes: their frames/s (the first second left out),
    how many were cut off, the lag of their frames, and the server's peak RSS and processor
    time meanwhile. during() runs in this process while they watch."""
    procs = min(procs, n)
    with multiprocessing.Pool(procs) as pool:
        shares = [n // procs + (i < n % procs) for i in range(procs)]
        cpu0, frames0 = cpu_seconds(pid), published(port, token)
        t0 = time.monotonic()
        res = pool.starmap_async(watch_share, [(port, token, k, seconds) for k in shares])
        extra = None
        rss = 0.0
        if during:
            time.sleep(2)
            extra = during()
        while not res.ready():
            rss = max(rss, rss_mb(pid))
            time.sleep(0.1)
        elapsed = time.monotonic() - t0
        cpu = (cpu_seconds(pid) - cpu0) / elapsed
        rate = (published(port, token) - frames0) / elapsed
        got = res.get()
    fps = [f for share in got for f in share[0]]
    lag = lags([x for share in got for x in share[2]])
    return fps, sum(share[1] for share in got), lag, rss, cpu, rate, extra


def stalled_viewers(port, token, n):
    """Viewers that never read what they are sent (a small receive window)."""
    out = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /api/stream?token=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                  b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                  b"AAAAAAAAAAAAAAAAAAAAAA==\r\nSec-WebSocket-Version: 13\r\n\r\n" % (token, port))
        out.append(s)
    return out


def cut_off(socks, seconds=10):
    """How many of socks the server has closed: each is read to its end, if it has one."""
    n = 0
    for s in socks:
        s.settimeout(seconds)
        try:
            while s.recv(1 << 20):
                pass
            n += 1
        except OSError:
            pass
        s.close()
    return n


def crowd_keeper(port, token, ready, stop, counts):
    """Keeps 500 idle sockets, 40 slowloris clients (a header byte every half second) and 40
    half-sent bodies connected: each one the server closes is opened again."""
    h = head(port, token)

    def idle():
        return socket.create_connection(("127.0.0.1", port))

    def slow():
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET / HTTP/1.1\r\n" + h + b"X-Slow: a")
        return s

    def half():
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"POST /api/control HTTP/1.1\r\n" + h +
                  b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"na")
        return s

    sel = selectors.DefaultSelector()
    kinds = [idle] * CROWD_IDLE + [slow] * CROWD_SLOW + [half] * CROWD_HALF
    for k in kinds:
        sel.register(k(), selectors.EVENT_READ, k)
    ready.set()
    reopened = 0
    next_trickle = time.monotonic()
    while not stop.is_set():
        for key, _ in sel.select(0.1):
            try:
                gone = not key.fileobj.recv(4096)
            except OSError:
                gone = True
            if gone or key.data is not idle:  # an answer (400) ends a slow or half request
                sel.unregister(key.fileobj)
                key.fileobj.close()
                sel.register(key.data(), selectors.EVENT_READ, key.data)
                reopened += 1
        if time.monotonic() >= next_trickle:
            next_trickle += 0.5
            for key in list(sel.get_map().values()):
                if key.data is slow:
                    try:
                        key.fileobj.send(b"a")
                    except OSError:
                        pass
        counts.value = reopened
    for key in list(sel.get_map().values()):
        key.fileobj.close()


def distribution(fps):
    q = statistics.quantiles(fps, n=10) if len(fps) > 1 else fps * 9
    return "min %.1f p10 %.1f median %.1f max %.1f" % (min(fps), q[0], statistics.median(fps),
                                                       max(fps))


def lag_text(lag):
    if not lag:
        return "no frames"
    newest = sum(1 for x in lag if x == 0) / len(lag) * 100
    return "%.1f%% the newest on arrival, %.1f%% one behind, at most %d behind" % (
        newest, sum(1 for x in lag if x == 1) / len(lag) * 100, max(lag))


def report_viewers(what, r):
    fps, cut, lag, rss, cpu, rate, _ = r
    print("%s: frames/s per viewer %s (the camera published %.1f/s); %d cut off; %s; peak "
          "RSS %.0f MB, server CPU %.2f cores" % (what, distribution(fps), rate, cut,
                                                  lag_text(lag), rss, cpu))


def main():
    folder = tempfile.TemporaryDirectory(prefix="ravik-bench-")
    p, port, token = start(folder.name)
    try:
        time.sleep(2)
        print("idle: RSS %.0f MB, fresh request %.1f ms" % (rss_mb(p.pid),
                                                           fresh_request_ms(port, token)))
        one = viewers(port, token, 1, 5, p.pid)
        print("1 viewer: %.1f frames/s (the camera's rate)" % one[0][0])
        for n in (50, 200):
            report_viewers("%d viewers" % n, viewers(port, token, n, 10, p.pid))
        stalled = stalled_viewers(port, token, 50)
        report_viewers("200 viewers beside 50 that never read",
                       viewers(port, token, 200, 12, p.pid))
        print("    of the 50 that never read, cut off after 10 s: %d" % cut_off(stalled))

        stop, ready = multiprocessing.Event(), multiprocessing.Event()
        reopened = multiprocessing.Value("L", 0)
        keeper = multiprocessing.Process(target=crowd_keeper,
                                         args=(port, token, ready, stop, reopened))
        keeper.start()
        ready.wait(60)
        time.sleep(1)
        times = fresh_requests(port, token)
        print("%d idle + %d slowloris + %d half bodies: fresh request median %.1f ms, max "
              "%.1f ms; RSS %.0f MB" % (CROWD_IDLE, CROWD_SLOW, CROWD_HALF,
                                         statistics.median(times), max(times), rss_mb(p.pid)))
        r = viewers(port, token, 200, 10, p.pid,
                    during=lambda: fresh_requests(port, token, n=40, gap=0.1))
        report_viewers("... and 200 viewers meanwhile", r)
        print("    fresh request meanwhile: median %.1f ms, max %.1f ms" %
              (statistics.median(r[6]), max(r[6])))
        stop.set()
        keeper.join()
        print("    (connections of the crowd the server closed and the crowd opened again: %d)"
              % reopened.value)

        for rng in ("0-9", ",".join(["0-"] * 300)):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /vendor/three.core.js HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nRange: "
                      b"bytes=%s\r\nConnection: close\r\n\r\n" % (port, rng.encode()))
            got = s.recv(64)
            s.close()
            print("%s: %s; RSS %.0f MB" % ("one range" if rng == "0-9" else "300 ranges",
                                           got.split(b"\r\n")[0].decode(), rss_mb(p.pid)))
    finally:
        p.send_signal(signal.SIGINT)
        p.wait(timeout=20)
        folder.cleanup()


if __name__ == "__main__":
    sys.exit(main())
