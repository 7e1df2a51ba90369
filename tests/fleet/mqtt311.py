"""A small MQTT 3.1.1 client for the fleet scenario: connect (clean or persistent session),
subscribe with QoS 1, receive QoS 0/1 publishes (each QoS 1 one acknowledged after the
handler ran), publish QoS 0 or 1 (waiting for the PUBACK), keep-alive pings, and reconnect to the next broker of a list
when a connection ends. Every length read from the broker is bounded.

Threads: one reader thread per client calls on_message(topic, payload, retained); publish()
may be called from any thread.
"""

import socket
import struct
import threading
import time

MAX_PACKET = 1 << 20  # larger packets from the broker end the connection
CONNECT, CONNACK, PUBLISH, PUBACK, SUBSCRIBE, SUBACK = 1, 2, 3, 4, 8, 9
PINGREQ, PINGRESP, DISCONNECT = 12, 13, 14


def _text(s):
    b = s.encode()
    return struct.pack("!H", len(b)) + b


def _packet(kind, flags, body):
    n, length = len(body), b""
    while True:
        byte, n = n % 128, n // 128
        length += bytes([byte | (0x80 if n else 0)])
        if not n:
            return bytes([(kind << 4) | flags]) + length + body


class Client:
    def __init__(self, brokers, client_id, clean=True, subscriptions=(), on_message=None,
                 keepalive=10, log=None):
        self.brokers = list(brokers)  # [(host, port), ...]; tried in turn
        self.client_id = client_id
        self.clean = clean
        self.subscriptions = list(subscriptions)
        self.on_message = on_message or (lambda topic, payload, retained: None)
        self.keepalive = keepalive
        self.log = log or (lambda line: None)
        self.connects = 0
        self.connected = threading.Event()
        self._sock = None
        self._send_lock = threading.Lock()
        self._stop = threading.Event()
        self._next = 0
        self._mid = 0
        self._pending = {}  # message id -> Event set by its PUBACK
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self, timeout=20):
        self._thread.start()
        return self.connected.wait(timeout)

    def stop(self):
        self._stop.set()
        sock = self._sock
        if sock is not None:
            try:
                self._send(_packet(DISCONNECT, 0, b""))
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(5)

    def publish(self, topic, payload, qos=0, retain=False, timeout=2.0):
        """True once sent (QoS 0) or acknowledged by the broker (QoS 1) within timeout."""
        data = payload if isinstance(payload, bytes) else payload.encode()
        flags = (qos << 1) | (1 if retain else 0)
        if qos == 0:
            try:
                return self._send(_packet(PUBLISH, flags, _text(topic) + data))
            except OSError:
                return False
        acked = threading.Event()
        with self._send_lock:
            self._mid = self._mid % 65535 + 1
            mid = self._mid
            self._pending[mid] = acked
        try:
            packet = _packet(PUBLISH, flags, _text(topic) + struct.pack("!H", mid) + data)
            return self._send(packet) and acked.wait(timeout)
        except OSError:
            return False
        finally:
            with self._send_lock:
                self._pending.pop(mid, None)

    def _send(self, data):
        with self._send_lock:
            sock = self._sock
            if sock is None or not self.connected.is_set():
                return False
            sock.sendall(data)
            return True

    def _run(self):
        backoff = 0.1
        while not self._stop.is_set():
            host, port = self.brokers[self._next % len(self.brokers)]
            try:
                self._session(host, port)
                backoff = 0.1
            except (OSError, ValueError) as e:
                self.log(f"{self.client_id}: {host}:{port}: {e}")
            self.connected.clear()
            self._sock = None
            self._next += 1
            self._stop.wait(backoff)
            backoff = min(backoff * 2, 2.0)

    def _session(self, host, port):
        sock = socket.create_connection((host, port), timeout=5)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            self._sock = sock
            flags = 0x02 if self.clean else 0x00
            body = _text("MQTT") + bytes([4, flags]) + struct.pack("!H", self.keepalive)
            sock.sendall(_packet(CONNECT, 0, body + _text(self.client_id)))
            kind, _, ack = self._read(sock)
            if kind != CONNACK or len(ack) != 2 or ack[1] != 0:
                raise ValueError(f"connection refused ({ack.hex()})")
            if self.subscriptions:
                subs = b"".join(_text(t) + bytes([1]) for t in self.subscriptions)
                sock.sendall(_packet(SUBSCRIBE, 2, struct.pack("!H", 65535) + subs))
            self.connects += 1
            self.connected.set()
            self._read_loop(sock)
        finally:
            sock.close()

    def _read_loop(self, sock):
        sock.settimeout(1.0)
        last_ping = time.monotonic()
        while not self._stop.is_set():
            if time.monotonic() - last_ping > self.keepalive / 2:
                self._send(_packet(PINGREQ, 0, b""))
                last_ping = time.monotonic()
            try:
                kind, flags, body = self._read(sock)
            except socket.timeout:
                continue
            if kind == PUBLISH:
                self._deliver(flags, body)
            elif kind == PUBACK and len(body) == 2:
                with self._send_lock:
                    acked = self._pending.get(struct.unpack("!H", body)[0])
                if acked is not None:
                    acked.set()
            elif kind == SUBACK and 0x80 in body[2:]:
                raise ValueError("subscription refused")

    def _deliver(self, flags, body):
        if len(body) < 2:
            raise ValueError("short PUBLISH")
        n = struct.unpack("!H", body[:2])[0]
        qos = (flags >> 1) & 3
        start = 2 + n + (2 if qos else 0)
        if start > len(body):
            raise ValueError("PUBLISH topic past its packet")
        topic = body[2:2 + n].decode(errors="replace")
        self.on_message(topic, body[start:], bool(flags & 1))
        if qos:
            self._send(_packet(PUBACK, 0, body[2 + n:start]))

    def _read(self, sock):
        head = self._exact(sock, 1, idle_ok=True)[0]
        length, shift = 0, 0
        for _ in range(4):
            b = self._exact(sock, 1)[0]
            length |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        else:
            raise ValueError("bad remaining length")
        if length > MAX_PACKET:
            raise ValueError(f"packet of {length} bytes")
        return head >> 4, head & 0x0F, self._exact(sock, length)

    def _exact(self, sock, n, idle_ok=False):
        """n bytes; socket.timeout only when idle_ok and nothing has arrived yet."""
        data = b""
        while len(data) < n:
            try:
                chunk = sock.recv(n - len(data))
            except socket.timeout:
                if idle_ok and not data:
                    raise
                if self._stop.is_set():
                    raise OSError("stopped")
                continue
            if not chunk:
                raise OSError("connection closed by the broker")
            data += chunk
        return data
