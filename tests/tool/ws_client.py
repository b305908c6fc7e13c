"""A WebSocket client of ravik view's frame stream on a raw socket (RFC 6455): it opens the
stream as a browser would, reads its messages, and sends frames of its own, well-formed or
not."""
import base64
import hashlib
import os
import re
import socket
import struct

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TEXT, BINARY, CLOSE, PING, PONG = 1, 2, 8, 9, 10


def accept_of(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def handshake_request(host, token, headers=None, path="/api/stream"):
    """The upgrade request, with headers changed (a value None leaves the header out)."""
    h = {"Host": host, "Upgrade": "websocket", "Connection": "Upgrade",
         "Sec-WebSocket-Key": base64.b64encode(os.urandom(16)).decode(),
         "Sec-WebSocket-Version": "13", "Origin": "http://" + host}
    h.update(headers or {})
    target = path + ("?token=" + token if token is not None else "")
    lines = ["GET %s HTTP/1.1" % target] + ["%s: %s" % kv for kv in h.items() if kv[1] is not None]
    return ("\r\n".join(lines) + "\r\n\r\n").encode(), h.get("Sec-WebSocket-Key")


def read_head(sock):
    """The answer's status and headers, and the bytes after them."""
    got = b""
    while b"\r\n\r\n" not in got:
        b = sock.recv(4096)
        if not b:
            break
        got += b
    head, _, rest = got.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    m = re.match(r"HTTP/1\.1 (\d{3})", lines[0]) if lines[0] else None
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return (int(m.group(1)) if m else None), headers, rest


def frame_bytes(opcode, payload=b"", fin=True, mask=True, rsv=0, length=None):
    """A client frame; length overrides the length field (and its form: 126 or 127)."""
    b0 = (0x80 if fin else 0) | rsv << 4 | opcode
    n = len(payload)
    form = length if length is not None else (n if n < 126 else 126 if n <= 0xFFFF else 127)
    head = bytes([b0, (0x80 if mask else 0) | form])
    if form == 126:
        head += struct.pack(">H", n)
    elif form == 127:
        head += struct.pack(">Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(c ^ key[i & 3] for i, c in enumerate(payload))


class StreamClient:
    """An open frame stream."""

    def __init__(self, port, host, token, timeout=20, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        if rcvbuf:  # before the connection: the window it offers is never larger
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(("127.0.0.1", port))
        req, key = handshake_request(host, token)
        self.sock.sendall(req)
        self.status, self.headers, self.buf = read_head(self.sock)
        if self.status != 101:
            raise AssertionError("the stream's handshake was answered %r: %r" % (self.status,
                                                                            self.buf[:300]))
        assert self.headers.get("sec-websocket-accept") == accept_of(key), self.headers

    def send(self, opcode, payload=b"", **kw):
        self.sock.sendall(frame_bytes(opcode, payload, **kw))

    def send_raw(self, data):
        self.sock.sendall(data)

    def rest(self):
        """What the server sends until it ends the connection."""
        got = bytes(self.buf)
        self.buf = b""
        while True:
            b = self.sock.recv(1 << 20)
            if not b:
                return got
            got += b

    def _need(self, n):
        while len(self.buf) < n:
            b = self.sock.recv(1 << 20)
            if not b:
                raise EOFError("the server closed the stream")
            self.buf += b

    def message(self):
        """The next message from the server: (opcode, payload). Server frames are unmasked
        and whole."""
        self._need(2)
        b0, b1 = self.buf[0], self.buf[1]
        assert b0 & 0x80 and not b1 & 0x80, (b0, b1)
        n, at = b1 & 0x7F, 2
        if n == 126:
            self._need(4)
            n, at = struct.unpack_from(">H", self.buf, 2)[0], 4
        elif n == 127:
            self._need(10)
            n, at = struct.unpack_from(">Q", self.buf, 2)[0], 10
        self._need(at + n)
        payload = bytes(self.buf[at:at + n])
        self.buf = self.buf[at + n:]
        return b0 & 0x0F, payload

    def frame(self):
        """The next frame message: (seq, width, height, payload)."""
        while True:
            op, data = self.message()
            if op == BINARY:
                seq, _index, w, h = struct.unpack_from("<IIII", data, 8)
                return seq, w, h, data
            if op == CLOSE:
                raise EOFError("the server closed the stream: %r" % data)

    def close(self):
        self.sock.close()
