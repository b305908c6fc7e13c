"""ravik view's HTTP side and its WebSocket frame stream against the virtual camera, as hostile
or broken clients see them: every bad request gets a 4xx answer with a message, no request
reaches a file of the host, no other site can change a setting or open the stream, a client
that breaks the WebSocket protocol is closed with the code that says why, and meanwhile the
frame stream goes on for a client that behaves."""
import contextlib
import http.client
import json
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

import cv2
import numpy as np

from ravik_run import RAVIK, scratch
from ws_client import (BINARY, CLOSE, PING, PONG, TEXT, StreamClient, accept_of, frame_bytes,
                       handshake_request, read_head)

HEADER = 64


class Viewer:
    """A running `ravik view` on a free loopback port."""

    def __init__(self, folder, *args, preexec_fn=None):
        self.proc = subprocess.Popen(
            [RAVIK, "--simulate", "--scene", "sphere:1.5", *args, "view", "--listen",
             "127.0.0.1:0"], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, start_new_session=True, preexec_fn=preexec_fn)
        line = self.proc.stdout.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not m:
            os.killpg(self.proc.pid, signal.SIGKILL)
            raise AssertionError("ravik view printed no address: %r %s" %
                                 (line, self.proc.stderr.read()))
        self.port = int(m.group(1))
        self.host = "127.0.0.1:%d" % self.port
        page = self.request("GET", "/")[2].decode()
        self.token = re.search(r'name="ravik-token" content="([0-9a-f]{32})"', page).group(1)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)  # the wrapper and the tool under it
            self.proc.wait()
            return None

    def request(self, method, path, headers=None, body=None, timeout=10):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        h = {"Host": self.host}
        h.update(headers or {})
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, dict(r.getheaders()), data

    def api(self, method, path, headers=None, body=None):
        h = {"X-Ravik-Token": self.token}
        if body is not None:
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        return self.request(method, path, h, body)

    def stream(self, **kw):
        return StreamClient(self.port, self.host, self.token, **kw)

    def frame(self, after=0):
        """The first frame after seq `after`, from a stream of its own (the first frame may
        take a while)."""
        s = self.stream(timeout=30)
        try:
            while True:
                seq, w, h, data = s.frame()
                if seq > after:
                    return seq, w, h, data
        finally:
            s.close()

    def raw(self, data, wait=10):
        """Sends bytes as they stand; returns the status of the answer (None when the server
        closed the connection without one)."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=wait)
        try:
            s.sendall(data)
        except OSError:
            pass
        got = b""
        try:
            while b"\r\n" not in got:
                b = s.recv(4096)
                if not b:
                    break
                got += b
        except OSError:
            pass
        s.close()
        m = re.match(rb"HTTP/1\.[01] (\d{3})", got)
        return int(m.group(1)) if m else None


def control(name, value):
    return json.dumps({"name": name, "value": value})


# (what, method, path, extra headers, body, status, text the answer holds).
# "TOKEN" stands for the run's token; without an X-Ravik-Token header the token is added.
CASES = [
    ("the page", "GET", "/", {}, None, 200, "ravik-token"),
    ("a file outside the set", "GET", "/etc/passwd", {}, None, 404, "not found"),
    ("path traversal", "GET", "/../../../../etc/passwd", {}, None, 404, "not found"),
    ("encoded traversal", "GET", "/%2e%2e/%2e%2e/etc/passwd", {}, None, 404, "not found"),
    ("traversal below a page folder", "GET", "/vendor/../../CMakeLists.txt", {}, None, 404,
     "not found"),
    ("a page file by another name", "GET", "/index.html", {}, None, 404, "not found"),
    ("status without the token", "GET", "/api/status", {"X-Ravik-Token": ""}, None, 403,
     "token"),
    ("status with a wrong token", "GET", "/api/status", {"X-Ravik-Token": "0" * 32}, None, 403,
     "token"),
    ("control without the token", "POST", "/api/control",
     {"X-Ravik-Token": "", "Content-Type": "application/json"}, control("capture", False), 403,
     "token"),
    ("another site's name (DNS rebinding)", "GET", "/", {"Host": "evil.example:PORT"}, None,
     403, "own address"),
    ("another port", "GET", "/api/status", {"Host": "127.0.0.1:1"}, None, 403, "own address"),
    ("a name that only starts like an address", "GET", "/",
     {"Host": "127.0.0.1.evil.example:PORT"}, None, 403, "own address"),
    ("control from another origin", "POST", "/api/control", {"Origin": "http://evil.example"},
     control("capture", False), 403, "other sites"),
    ("control from a null origin", "POST", "/api/control", {"Origin": "null"},
     control("capture", False), 403, "other sites"),
    ("cross-site fetch", "POST", "/api/control", {"Sec-Fetch-Site": "cross-site"},
     control("capture", False), 403, "other sites"),
    ("a form post", "POST", "/api/control", {"Content-Type": "text/plain"},
     control("capture", False), 415, "application/json"),
    ("not JSON", "POST", "/api/control", {}, "{", 400, "JSON object"),
    ("JSON but no object", "POST", "/api/control", {}, "[1, 2]", 400, "JSON object"),
    ("no name", "POST", "/api/control", {}, '{"value": 1}', 400, "name"),
    ("no value", "POST", "/api/control", {}, '{"name": "capture"}', 400, "value"),
    ("an unknown setting", "POST", "/api/control", {}, control("laser_power", 9), 400,
     "no setting named"),
    ("an extra field", "POST", "/api/control", {},
     '{"name": "capture", "value": true, "x": 1}', 400, "unknown field"),
    ("integration time above the range", "POST", "/api/control", {},
     control("integration_time_us", 4001), 400, "integer from 1 to 4000"),
    ("integration time 0", "POST", "/api/control", {}, control("integration_time_us", 0), 400,
     "integer from 1 to 4000"),
    ("integration time with a fraction", "POST", "/api/control", {},
     control("integration_time_us", 700.5), 400, "integer"),
    ("integration time as text", "POST", "/api/control", {},
     control("integration_time_us", "700"), 400, "integer"),
    ("a huge number", "POST", "/api/control", {}, '{"name": "min_amplitude", "value": 1e308}',
     400, "integer from 0 to 4095"),
    ("a negative amplitude", "POST", "/api/control", {}, control("min_amplitude", -1), 400,
     "integer from 0 to 4095"),
    ("NaN", "POST", "/api/control", {}, '{"name": "kalman_gain", "value": NaN}', 400,
     "JSON object"),
    ("a modulation index out of the table", "POST", "/api/control", {},
     control("modulation_index", 6), 400, "integer from 0 to 5"),
    ("a number for a switch", "POST", "/api/control", {}, control("capture", 1), 400,
     "true or false"),
    ("a Kalman gain of 2", "POST", "/api/control", {}, control("kalman_gain", 2), 400,
     "number from 0.01 to 1"),
    ("a reversed colour range", "GET", "/api/download?kind=colour&min=3&max=1", {}, None, 400,
     "exceed"),
    ("half a colour range", "GET", "/api/download?kind=colour&min=1", {}, None, 400, "both"),
    ("a colour range beyond 60 m", "GET", "/api/download?kind=colour&min=0&max=1000", {}, None,
     400, "out of range"),
    ("the stream as a plain request", "GET", "/api/stream?token=TOKEN", {}, None, 426,
     "WebSocket"),
    ("a download that names a file", "GET", "/api/download?kind=../../etc/passwd", {}, None,
     400, "kind must be"),
    ("a method the API does not have", "DELETE", "/api/status", {}, None, 404, ""),
    ("a valid setting", "POST", "/api/control", {}, control("temporal_average", 1), 200,
     '"accepted":1'),
    ("the status", "GET", "/api/status", {}, None, 200, '"capturing":true'),
]

# Requests no client library sends: (what, bytes with {host}, status or None for "closed").
RAW_CASES = [
    ("garbage", b"\x00\x01\x02 garbage\r\n\r\n", 400),
    ("no Host header", b"GET / HTTP/1.0\r\n\r\n", 403),
    ("a request line of 10 kB", b"GET /" + b"a" * 10000 + b" HTTP/1.1\r\nHost: {host}\r\n\r\n",
     414),
    ("a header line of 20 kB", b"GET / HTTP/1.1\r\nHost: {host}\r\nX-A: " + b"a" * 20000 +
     b"\r\n\r\n", 400),
    ("5 MB of header lines", b"GET / HTTP/1.1\r\nHost: {host}\r\n" +
     b"X-A: aaaaaaaaaaaaaaaaaaaa\r\n" * 200000 + b"\r\n", 400),
    ("a body of 1 MB", b"POST /api/control HTTP/1.1\r\nHost: {host}\r\nX-Ravik-Token: {token}"
     b"\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n" + b"x" * 1048576,
     413),
    ("a body announced as 1 TB", b"POST /api/control HTTP/1.1\r\nHost: {host}\r\n"
     b"X-Ravik-Token: {token}\r\nContent-Type: application/json\r\n"
     b"Content-Length: 1000000000000\r\n\r\n{}", 413),
    ("a negative length", b"POST /api/control HTTP/1.1\r\nHost: {host}\r\n"
     b"X-Ravik-Token: {token}\r\nContent-Type: application/json\r\nContent-Length: -5\r\n\r\n",
     413),
    ("a huge chunk", b"POST /api/control HTTP/1.1\r\nHost: {host}\r\nX-Ravik-Token: {token}\r\n"
     b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffff\r\n",
     400),
]

# The stream's WebSocket handshake: (what, header changes (None drops one), token, status, text
# of the answer). "TOKEN" is the run's token, "HOST" the server's address.
HANDSHAKES = [
    ("as the page opens it", {}, "TOKEN", 101, ""),
    ("without an Origin (no browser)", {"Origin": None}, "TOKEN", 101, ""),
    ("without the token", {}, None, 403, "token"),
    ("with a wrong token", {}, "0" * 32, 403, "token"),
    ("with the token as a header only", {"X-Ravik-Token": "TOKEN"}, None, 403, "token"),
    ("from another site (cross-site WebSocket hijacking)", {"Origin": "http://evil.example"},
     "TOKEN", 403, "other sites"),
    ("from a null origin", {"Origin": "null"}, "TOKEN", 403, "other sites"),
    ("from another port of this host", {"Origin": "http://127.0.0.1:1"}, "TOKEN", 403,
     "other sites"),
    ("a cross-site fetch", {"Sec-Fetch-Site": "cross-site"}, "TOKEN", 403, "other sites"),
    ("for another site's name (DNS rebinding)",
     {"Host": "evil.example:PORT", "Origin": "http://evil.example:PORT"}, "TOKEN", 403,
     "own address"),
    ("for another port", {"Host": "127.0.0.1:1", "Origin": None}, "TOKEN", 403, "own address"),
    ("two Host headers", {"Host": "HOST\r\nHost: evil.example"}, "TOKEN", 400, "malformed"),
    ("without Upgrade", {"Upgrade": None}, "TOKEN", 426, "WebSocket"),
    ("without Connection: Upgrade", {"Connection": "keep-alive"}, "TOKEN", 426, "WebSocket"),
    ("an older protocol version", {"Sec-WebSocket-Version": "8"}, "TOKEN", 426, "version 13"),
    ("without a key", {"Sec-WebSocket-Key": None}, "TOKEN", 400, "Sec-WebSocket-Key"),
    ("a key of 15 bytes", {"Sec-WebSocket-Key": "AAAAAAAAAAAAAAAAAAAA"}, "TOKEN", 400,
     "Sec-WebSocket-Key"),
    ("a key that is no base64", {"Sec-WebSocket-Key": "!!!!!!!!!!!!!!!!!!!!!A=="}, "TOKEN",
     400, "Sec-WebSocket-Key"),
    ("with a body", {"Content-Length": "5"}, "TOKEN", 400, "no body"),
]

# Frames a client must not send: (what, bytes, the close code the server answers).
PROTOCOL_FAULTS = [
    ("an unmasked frame", frame_bytes(TEXT, b"{}", mask=False), 1002),
    ("a reserved bit", frame_bytes(TEXT, b"{}", rsv=4), 1002),
    ("an unknown opcode", frame_bytes(3, b"x"), 1002),
    ("a fragmented ping", frame_bytes(PING, b"x", fin=False), 1002),
    ("a ping of 126 bytes", frame_bytes(PING, b"x" * 126), 1002),
    ("a continuation without a message", frame_bytes(0, b"x"), 1002),
    ("a length not in its shortest form", frame_bytes(TEXT, b"{}", length=126), 1002),
    ("a length with its top bit set", bytes([0x81, 0xFF]) + b"\x80" + b"\0" * 7 + b"mask", 1002),
    ("a message announced as 1 GB", bytes([0x81, 0xFF]) + (1 << 30).to_bytes(8, "big") +
     b"mask", 1009),
    ("a message of 5 kB", frame_bytes(TEXT, b" " * 5000), 1009),
    ("5 kB in fragments", frame_bytes(TEXT, b" " * 3000, fin=False) +
     frame_bytes(0, b" " * 2000), 1009),
    ("a binary message", frame_bytes(BINARY, b"\0\1"), 1003),
    ("text that is no UTF-8", frame_bytes(TEXT, b"\xc3\x28"), 1007),
    ("an overlong UTF-8 form", frame_bytes(TEXT, b"\xc0\xaf"), 1007),
    ("a close frame of one byte", frame_bytes(CLOSE, b"\x03"), 1002),
    ("a close code no one may send", frame_bytes(CLOSE, struct.pack(">H", 1005)), 1002),
]

# Colour range messages: (what, text, the error the stream answers or None for accepted).
RANGE_MESSAGES = [
    ("a fixed range", '{"min": 0.5, "max": 4}', None),
    ("the frame's own range", "{}", None),
    ("a reversed range", '{"min": 3, "max": 1}', "exceed"),
    ("half a range", '{"min": 1}', "both"),
    ("a range beyond 60 m", '{"min": 0, "max": 1000}', "out of range"),
    ("a range as text", '{"min": "0", "max": "1"}', "numbers"),
    ("an unknown field", '{"min": 0, "max": 1, "gamma": 2}', "numbers"),
    ("no JSON", "min=0&max=1", "JSON object"),
]


class ViewHttp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch()
        cls.viewer = Viewer(cls.dir.name)
        cls.first_seq = cls.viewer.frame()[0]

    @classmethod
    def tearDownClass(cls):
        code = cls.viewer.stop()
        cls.dir.cleanup()
        assert code == 0, "ravik view ended with %r" % code

    def assert_stream_goes_on(self, frames=10, seconds=5.0):
        s = self.viewer.stream(timeout=seconds)
        end = time.time() + seconds
        got = 0
        try:
            while got < frames and time.time() < end:
                s.frame()
                got += 1
        except OSError:
            pass
        finally:
            s.close()
        self.assertEqual(got, frames, "the stream gave %d frames in %.0f s" % (got, seconds))

    def handshake(self, changes, token):
        v = self.viewer
        h = {k: (val.replace("PORT", str(v.port)).replace("HOST", v.host).replace(
            "TOKEN", v.token) if val else val) for k, val in changes.items()}
        req, key = handshake_request(v.host, token and token.replace("TOKEN", v.token), h)
        req += b"x" * int(h.get("Content-Length") or 0)
        s = socket.create_connection(("127.0.0.1", v.port), timeout=10)
        s.sendall(req)
        return s, key

    def test_requests_and_answers(self):
        v = self.viewer
        for what, method, path, headers, body, status, text in CASES:
            with self.subTest(what):
                h = {k: val.replace("PORT", str(v.port)) for k, val in headers.items()}
                path = path.replace("TOKEN", v.token)
                if "X-Ravik-Token" not in h:
                    h["X-Ravik-Token"] = v.token
                if body is not None and "Content-Type" not in h:
                    h["Content-Type"] = "application/json"
                got, hdrs, data = v.request(method, path, h, body)
                self.assertEqual(got, status, data[:300])
                self.assertIn(text, data.decode("utf-8", "replace"))
                if got >= 400:
                    self.assertEqual(hdrs.get("Content-Type"), "application/json")
                    self.assertTrue(json.loads(data)["error"])
        self.assert_stream_goes_on()

    def test_stream_handshakes(self):
        for what, changes, token, status, text in HANDSHAKES:
            with self.subTest(what):
                s, key = self.handshake(changes, token)
                try:
                    got, headers, rest = read_head(s)
                    self.assertEqual(got, status, rest[:300])
                    if status == 101:
                        self.assertEqual(headers["sec-websocket-accept"], accept_of(key))
                        continue
                    while len(rest) < int(headers["content-length"]):
                        rest += s.recv(4096)
                    self.assertEqual(headers["content-type"], "application/json")
                    self.assertIn(text, json.loads(rest)["error"])
                    if status == 426 and "version" in text:
                        self.assertEqual(headers["sec-websocket-version"], "13")
                    self.assertEqual(s.recv(16), b"")  # and the connection closes
                finally:
                    s.close()
        self.assert_stream_goes_on()

    def test_stream_protocol_faults_close_with_their_code(self):
        for what, data, code in PROTOCOL_FAULTS:
            with self.subTest(what):
                c = self.viewer.stream()
                try:
                    c.send_raw(data)
                    while True:
                        op, payload = c.message()
                        if op == CLOSE:
                            break
                    self.assertEqual(struct.unpack(">H", payload[:2])[0], code, payload)
                    self.assertEqual(c.rest(), b"")  # then the server ends the connection
                finally:
                    c.close()
        self.assert_stream_goes_on()

    def test_stream_control_frames(self):
        c = self.viewer.stream()
        try:
            c.send(PING, b"are you there")
            # A text message in two fragments with a ping between them is one message.
            c.send(TEXT, b'{"min": 0.', fin=False)
            c.send(PING, b"again")
            c.send(0, b'5, "max": 4}')
            pongs = []
            while len(pongs) < 2:
                op, payload = c.message()
                if op == PONG:
                    pongs.append(payload)
            self.assertEqual(pongs, [b"are you there", b"again"])
            for _ in range(30):
                _, _, _, data = c.frame()
                if struct.unpack_from("<ff", data, 24) == (0.5, 4.0):
                    break
            self.assertEqual(struct.unpack_from("<ff", data, 24), (0.5, 4.0))
            c.send(CLOSE, struct.pack(">H", 1000) + b"bye")
            while True:
                op, payload = c.message()
                if op == CLOSE:
                    break
            self.assertEqual(payload, struct.pack(">H", 1000))
            self.assertEqual(c.rest(), b"")
        finally:
            c.close()

    def test_stream_colour_range_messages(self):
        c = self.viewer.stream()
        try:
            for what, text, error in RANGE_MESSAGES:
                with self.subTest(what):
                    c.send(TEXT, text.encode())
                    if error is None:
                        continue
                    while True:
                        op, payload = c.message()
                        if op == TEXT:
                            break
                    self.assertIn(error, json.loads(payload)["error"])
            c.frame()  # and the stream goes on
        finally:
            c.close()

    def test_a_slow_watcher_gets_the_newest_frame(self):
        """A watcher that stops reading for a while is not sent every frame it missed: the
        server skips to the newest."""
        c = self.viewer.stream(rcvbuf=65536)
        try:
            seq = c.frame()[0]
            time.sleep(1.5)
            seqs = [c.frame()[0] for _ in range(4)]
        finally:
            c.close()
        steps = [b - a for a, b in zip([seq] + seqs, seqs)]
        self.assertGreater(max(steps), 5, "frames after a pause: %r" % ([seq] + seqs))

    def test_raw_requests(self):
        v = self.viewer
        for what, data, status in RAW_CASES:
            with self.subTest(what):
                data = data.replace(b"{host}", v.host.encode()).replace(b"{token}",
                                                                        v.token.encode())
                self.assertEqual(v.raw(data), status)
        self.assert_stream_goes_on()

    def test_range_requests(self):
        """One range is answered with that part, several or an impossible one with 416: a
        short header never makes the server copy a file once per range."""
        v = self.viewer
        big = "/vendor/three.core.js"
        many = "bytes=" + ",".join(["0-"] * 300)
        cases = [
            ("one range", big, "bytes=0-9", 206, 10),
            ("an open range", big, "bytes=-5", 206, 5),
            ("two ranges", big, "bytes=0-0,2-2", 416, None),
            ("300 whole-file ranges", big, many, 416, None),
            ("300 on HEAD", big, many, 416, None),
            ("beyond the end", big, "bytes=999999999-", 416, None),
            ("backwards", big, "bytes=5-2", 416, None),
            ("on the API, the whole answer", "/api/status", "bytes=0-3", 200, None),
        ]
        for what, path, rng, status, length in cases:
            with self.subTest(what):
                method = "HEAD" if "HEAD" in what else "GET"
                got, _, data = v.request(method, path, {"Range": rng, "X-Ravik-Token": v.token})
                self.assertEqual(got, status, data[:200])
                if length is not None:
                    self.assertEqual(len(data), length)
                self.assertLess(len(data), 4096 if status != 200 else 1 << 20)
        self.assert_stream_goes_on()

    def test_slow_and_stalled_clients(self):
        """Clients that trickle a request or never read the frames they are sent are cut off,
        and the stream goes on for the others meanwhile."""
        v = self.viewer
        slow = [socket.create_connection(("127.0.0.1", v.port)) for _ in range(8)]
        for s in slow:
            s.sendall(b"GET / HTTP/1.1\r\nHost: " + v.host.encode() + b"\r\nX-Slow: ")
        stalled = [v.stream(rcvbuf=4096) for _ in range(4)]
        opened = time.time()
        stop = threading.Event()

        def trickle():
            while not stop.is_set():
                for s in slow:
                    try:
                        s.send(b"a")
                    except OSError:
                        pass
                time.sleep(0.5)

        t = threading.Thread(target=trickle)
        t.start()
        try:
            self.assert_stream_goes_on(frames=20, seconds=10)
            # A request may take 10 s to arrive: then the server answers 400 or hangs up.
            deadline = time.time() + 20
            for s in slow:
                s.settimeout(max(0.1, deadline - time.time()))
                try:
                    got = s.recv(64)
                except OSError as e:
                    got = b"<%s>" % str(e).encode()
                self.assertTrue(got == b"" or got.startswith(b"HTTP/1.1 400"), got)
            # A frame not taken in 10 s ends the stream: what is left in the buffers arrives,
            # then the end (a client reading on would be sent frames for ever).
            time.sleep(max(0.0, opened + 12 - time.time()))
            for c in stalled:
                c.sock.settimeout(10)
                c.rest()
        finally:
            stop.set()
            t.join()
            for s in slow:
                s.close()
            for c in stalled:
                c.close()
        self.assert_stream_goes_on()

    def test_crowd_of_idle_slow_and_waiting_connections(self):
        """Idle sockets, clients trickling a request or stopping half-way through a body, and
        more stream watchers than the server has threads: a fresh request is still answered,
        and every watcher gets frames."""
        v = self.viewer
        head = b"Host: " + v.host.encode() + b"\r\nX-Ravik-Token: " + v.token.encode()
        crowd, watchers = [], []
        try:
            for _ in range(500):
                crowd.append(socket.create_connection(("127.0.0.1", v.port)))
            for _ in range(40):
                s = socket.create_connection(("127.0.0.1", v.port))
                s.sendall(b"GET / HTTP/1.1\r\n" + head + b"\r\nX-Slow: a")
                crowd.append(s)
            for _ in range(40):
                s = socket.create_connection(("127.0.0.1", v.port))
                s.sendall(b"POST /api/control HTTP/1.1\r\n" + head + b"\r\nContent-Type: "
                          b"application/json\r\nContent-Length: 100\r\n\r\n{\"name\"")
                crowd.append(s)
            watchers = [v.stream() for _ in range(64)]
            status, _, body = v.api("GET", "/api/status")
            self.assertEqual(status, 200, body[:200])
            for c in watchers:
                seq = c.frame()[0]
                self.assertGreater(c.frame()[0], seq)
        finally:
            for s in crowd:
                s.close()
            for c in watchers:
                c.close()
        self.assert_stream_goes_on()
    def test_pipelined_requests_are_each_answered(self):
        v = self.viewer
        req = (b"GET /api/status HTTP/1.1\r\nHost: " + v.host.encode() + b"\r\nX-Ravik-Token: " +
               v.token.encode() + b"\r\n\r\n")
        s = socket.create_connection(("127.0.0.1", v.port), timeout=10)
        try:
            s.sendall(req * 3)
            got = b""
            while got.count(b"HTTP/1.1 200") < 3:
                b = s.recv(65536)
                if not b:
                    break
                got += b
        finally:
            s.close()
        self.assertEqual(got.count(b"HTTP/1.1 200"), 3, got[:300])

    def test_several_viewers_at_once(self):
        """Each watcher gets frames at its own pace; none waits for another."""
        results = []

        def watch(n):
            c = self.viewer.stream()
            got, end = 0, time.time() + 10
            try:
                while got < n and time.time() < end:
                    c.frame()
                    got += 1
            finally:
                c.close()
            results.append(got)

        threads = [threading.Thread(target=watch, args=(15,)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [15] * 4)

    def test_frame_message(self):
        seq, w, h, data = self.viewer.frame()
        self.assertEqual(data[:4], b"RKVF")
        self.assertEqual((w, h), (320, 240))
        self.assertEqual(len(data), HEADER + w * h * 12 + 256 * 4)
        dist = struct.unpack_from("<%df" % (w * h), data, HEADER)
        centre = dist[(h // 2) * w + w // 2]
        self.assertAlmostEqual(centre, 1.5, delta=0.01)
        # Shared by every watcher: the page counts the frames it missed from seq.
        self.assertEqual(struct.unpack_from("<I", data, 44)[0], 0)

    def test_status_shows_the_newest_frames_metadata(self):
        self.viewer.frame()
        meta = json.loads(self.viewer.api("GET", "/api/status")[2])["frame"]["meta"]
        self.assertGreater(meta["counter"], 0)
        self.assertAlmostEqual(meta["wall_time_ms"] / 1000, time.time(), delta=30)
        # The virtual EPC660's chip at 36.1 degrees, the frequency the open selects.
        self.assertTrue(meta["temperatures_in_celsius"])
        self.assertEqual(len(meta["temperatures"]), 4)
        self.assertAlmostEqual(meta["temperatures"][0], 36.1, places=3)
        self.assertEqual(meta["modulation_khz"], 12000)
        self.assertGreater(meta["integration_time_us"], 0)

    def test_downloads(self):
        v = self.viewer
        for kind, magic in [("colour", b"\x89PNG"), ("depth16", b"\x89PNG"), ("ply", b"ply\n")]:
            with self.subTest(kind):
                status, headers, data = v.api("GET", "/api/download?kind=" + kind)
                self.assertEqual(status, 200, data[:200])
                self.assertEqual(data[:4], magic)
                self.assertIn("attachment", headers["Content-Disposition"])
        depth = v.api("GET", "/api/download?kind=depth16")[2]
        self.assertEqual(depth[24:26], b"\x10\x00")
        # z-depth, as `ravik snapshot` writes it: the scene's lines of sight are all 1.5 m
        # long, so z falls off towards the corners.
        z = cv2.imdecode(np.frombuffer(depth, np.uint8), cv2.IMREAD_UNCHANGED)
        h, w = z.shape
        self.assertAlmostEqual(int(z[h // 2, w // 2]), 1500, delta=20)
        self.assertLess(int(z[5, 5]), 1400)

    def test_setting_takes_effect_and_shows_the_accepted_value(self):
        v = self.viewer
        status, _, data = v.api("POST", "/api/control", body=control("integration_time_us", 1000))
        self.assertEqual(status, 200, data)
        self.assertEqual(json.loads(data)["accepted"], 1000)
        status, _, data = v.api("POST", "/api/control", body=control("min_amplitude", 4000))
        self.assertEqual(status, 200, data)
        seq = v.frame()[0]
        _, w, h, frame = v.frame(seq)
        dist = struct.unpack_from("<%df" % (w * h), frame, HEADER)
        self.assertAlmostEqual(dist[w * h // 2], 65.3, delta=0.01)  # too dark to measure
        self.assertEqual(json.loads(v.api("GET", "/api/status")[2])["settings"]["min_amplitude"],
                         4000)
        v.api("POST", "/api/control", body=control("min_amplitude", 0))
        v.api("POST", "/api/control", body=control("integration_time_us", 700))

    def test_modulation_is_read_back_from_the_camera(self):
        # The accepted value comes from the chip's modulation divider, read from the camera.
        v = self.viewer
        status, _, data = v.api("POST", "/api/control", body=control("modulation_index", 2))
        self.assertEqual(status, 200, data)
        self.assertEqual(json.loads(data)["accepted"], 2)
        settings = json.loads(v.api("GET", "/api/status")[2])["settings"]
        self.assertEqual(settings["modulation_khz"], 6000)
        status, _, data = v.api("POST", "/api/control", body=control("modulation_index", 1))
        self.assertEqual(json.loads(data)["accepted"], 1)


class Recording(unittest.TestCase):
    @contextlib.contextmanager
    def played(self, *play_args):
        """A recording of a wall at 2.25 m played as a camera, viewed: yields the Viewer."""
        with scratch() as d:
            r = subprocess.run([RAVIK, "--simulate", "--scene", "sphere:2.25", "record", "--frames",
                                "20", "--out", "wall.rkrec"], cwd=d, capture_output=True,
                               text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            p = subprocess.Popen([RAVIK, "play", "wall.rkrec", "--loop", *play_args, "--", RAVIK,
                                  "view", "--listen", "127.0.0.1:0"], cwd=d,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 start_new_session=True)
            try:
                line = ""
                while "http://" not in line:
                    line = p.stdout.readline()
                    self.assertTrue(line, p.stderr.read() if p.poll() is not None else "")
                port = int(re.search(r"127\.0\.0\.1:(\d+)/", line).group(1))
                v = Viewer.__new__(Viewer)
                v.port, v.host = port, "127.0.0.1:%d" % port
                page = v.request("GET", "/")[2].decode()
                v.token = re.search(r'content="([0-9a-f]{32})"', page).group(1)
                yield v
            finally:
                # Ctrl-C as a terminal sends it: to play and the viewer alike.
                os.killpg(p.pid, signal.SIGINT)
                p.communicate(timeout=30)
            self.assertIn(p.returncode, (0, -signal.SIGINT))

    def test_a_recording_played_as_a_camera(self):
        with self.played() as v:
            seq, w, h, data = v.frame()
            dist = struct.unpack_from("<%df" % (w * h), data, HEADER)
            self.assertAlmostEqual(dist[(h // 2) * w + w // 2], 2.25, delta=0.01)
            self.assertGreater(v.frame(seq)[0], seq)

    def test_slow_camera_streams_on(self):
        # At one frame a second the capture's transfers time out between frames; the capture
        # goes on all the same and frames keep coming, with no error.
        with self.played("--fps", "1") as v:
            first = v.frame()[0]
            deadline = time.monotonic() + 9
            seq = first
            while time.monotonic() < deadline:
                seq = v.frame(seq)[0]
            status = json.loads(v.api("GET", "/api/status")[2])
            self.assertEqual(status["errors"], {}, status)
            self.assertTrue(status["capturing"], status)
            self.assertGreaterEqual(seq - first, 6, status)


class Listen(unittest.TestCase):
    def test_addresses(self):
        with scratch() as d:
            for listen, message in [("8080", "is not ADDR:PORT"),
                                    ("example.com:8080", "is not an IP address"),
                                    ("127.0.0.1:70000", "out of range"),
                                    ("[::1:8080", "is not ADDR:PORT")]:
                with self.subTest(listen):
                    r = subprocess.run([RAVIK, "--simulate", "view", "--listen", listen], cwd=d,
                                       capture_output=True, text=True, timeout=60)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(message, r.stderr)

    def test_room_for_every_connection(self):
        """Under the common limit of 1024 open files a crowd of connections would stop the
        server from accepting any more; the viewer raises its own limit to hold its 4096
        waiting connections and its watchers."""
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < 4400:
            self.skipTest("the hard limit of open files is %d" % hard)
        with scratch() as d:
            v = Viewer(d, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                                (1024, hard)))
            try:
                with open("/proc/%d/limits" % v.proc.pid) as f:
                    soft = int(re.search(r"Max open files\s+(\d+)", f.read()).group(1))
            finally:
                self.assertEqual(v.stop(), 0)
        self.assertGreaterEqual(soft, 4096 + 256)

    def test_other_addresses_warn(self):
        with scratch() as d:
            p = subprocess.Popen([RAVIK, "--simulate", "view", "--listen", "0.0.0.0:0"], cwd=d,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                self.assertIn("http://127.0.0.1:", p.stdout.readline())
            finally:
                p.send_signal(signal.SIGINT)
                _, err = p.communicate(timeout=20)
            self.assertIn("warning: serving on 0.0.0.0", err)
            self.assertEqual(p.returncode, 0)


if __name__ == "__main__":
    unittest.main()
