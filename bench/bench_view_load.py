"""ravik view under load on 127.0.0.1: frames per second of 200 watchers (each asking for the
frame after the last it got), the time to answer a fresh request while 500 idle sockets, 40
clients trickling a request and 40 half-sent bodies are connected, and the server's resident
memory under each load. Run: RAVIK=build/tools/ravik /usr/bin/python3 bench/bench_view_load.py"""
import multiprocessing
import os
import re
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

RAVIK = os.environ.get("RAVIK", "build/tools/ravik")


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


class Watcher:
    """A watcher on one keep-alive connection: asks for the frame after the last one."""

    def __init__(self, port, token):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setblocking(False)
        self.h = head(port, token)
        self.seq = 0
        self.frames = 0
        self.buf = bytearray()
        self.closed = False
        self.ask()

    def ask(self):
        self.s.sendall(b"GET /api/frame?after=%d HTTP/1.1\r\n" % self.seq + self.h + b"\r\n")

    def readable(self):
        b = self.s.recv(1 << 20)
        if not b:
            self.closed = True  # cut off as too slow a reader
            return
        self.buf += b
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            head_ = self.buf[:end].decode("latin-1")
            m = re.search(r"Content-Length: (\d+)", head_, re.I)
            n = int(m.group(1)) if m else 0
            if len(self.buf) < end + 4 + n:
                return
            body = bytes(self.buf[end + 4:end + 16])
            del self.buf[:end + 4 + n]
            if head_.startswith("HTTP/1.1 200"):
                self.seq = int.from_bytes(body[8:12], "little")
                self.frames += 1
            self.ask()


def watch_share(port, token, n, seconds):
    ws = [Watcher(port, token) for _ in range(n)]
    sel = selectors.DefaultSelector()
    for w in ws:
        sel.register(w.s, selectors.EVENT_READ, w)
    end = time.time() + seconds
    while time.time() < end:
        for key, _ in sel.select(0.1):
            if not key.data.closed:
                key.data.readable()
                if key.data.closed:
                    sel.unregister(key.fileobj)
    for w in ws:
        w.s.close()
    return [(w.frames / seconds, w.closed) for w in ws]


def watchers_fps(port, token, n, seconds, pid, procs=8):
    """n watchers spread over procs client processes; their frames/s, the number cut off, and
    the server's peak RSS meanwhile."""
    procs = min(procs, n)
    with multiprocessing.Pool(procs) as pool:
        shares = [n // procs + (i < n % procs) for i in range(procs)]
        res = pool.starmap_async(watch_share, [(port, token, k, seconds) for k in shares])
        rss = 0.0
        while not res.ready():
            rss = max(rss, rss_mb(pid))
            time.sleep(0.1)
        got = [w for share in res.get() for w in share]
    return [f for f, _ in got], sum(c for _, c in got), rss


def crowd(port, token):
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(500)]
    for _ in range(40):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET / HTTP/1.1\r\n" + head(port, token) + b"X-Slow: a")
        socks.append(s)
    for _ in range(40):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"POST /api/control HTTP/1.1\r\n" + head(port, token) +
                  b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"na")
        socks.append(s)
    return socks


def main():
    folder = tempfile.TemporaryDirectory(prefix="ravik-bench-")
    p, port, token = start(folder.name)
    try:
        time.sleep(2)
        print("idle: RSS %.0f MB, fresh request %.1f ms" % (rss_mb(p.pid),
                                                           fresh_request_ms(port, token)))
        one, _, _ = watchers_fps(port, token, 1, 5, p.pid)
        print("1 watcher: %.1f frames/s (the camera's rate)" % one[0])
        for n in (50, 200):
            fps, cut, rss = watchers_fps(port, token, n, 10, p.pid)
            print("%d watchers: frames/s min %.1f median %.1f max %.1f, %d cut off as slow; "
                  "peak RSS %.0f MB" % (n, min(fps), statistics.median(fps), max(fps), cut, rss))
        socks = crowd(port, token)
        time.sleep(0.5)
        times = []
        for _ in range(20):
            times.append(fresh_request_ms(port, token))
            time.sleep(0.05)
        print("500 idle + 40 slow + 40 half bodies: fresh request median %.1f ms, max %.1f ms;"
              " RSS %.0f MB" % (statistics.median(times), max(times), rss_mb(p.pid)))
        fps, cut, rss = watchers_fps(port, token, 200, 5, p.pid)
        print("... and 200 watchers meanwhile: frames/s min %.1f median %.1f, %d cut off; peak "
              "RSS %.0f MB" % (min(fps), statistics.median(fps), cut, rss))
        for s in socks:
            s.close()
        rng = ",".join(["0-"] * 300)
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /vendor/three.core.js HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nRange: bytes=%s"
                  b"\r\nConnection: close\r\n\r\n" % (port, rng.encode()))
        got = s.recv(64)
        s.close()
        print("300 ranges: %s; RSS %.0f MB" % (got.split(b"\r\n")[0].decode(), rss_mb(p.pid)))
    finally:
        p.send_signal(signal.SIGINT)
        p.wait(timeout=20)
        folder.cleanup()


if __name__ == "__main__":
    sys.exit(main())
