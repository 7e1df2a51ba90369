"""orvix.Host: the library running in this process, as a context manager.

Threads: the library calls back on its own threads. Those callbacks only put what arrived on a
bounded queue (events) or hand a registration to the accept threads; no code of the program
runs on a library thread. Every method may be called from any thread of the program; commands block
their caller only (the GIL is released while the library waits).
"""
import asyncio
import atexit
import codecs
import contextlib
import ctypes
import logging
import os
import queue
import threading

from . import _async, _log_relay
from ._accept import AcceptThreads
from ._generated import (ORVIX_DEVICE_STATS_SIZE_V1, ORVIX_ID_SIZE, ORVIX_MAX_PAYLOAD, Command,
                         DeviceRegisterResponse, OrvixDeviceStats, OrvixStats, Result)
from ._library import (DeviceCallBackEx, NeedResponseCallBackEx, OfflineCallBackEx, lib,
                       library)
from ._messages import (DISCOVERED, KIND_BY_CODE, OFFLINE, ONLINE, DeviceStats, Event,
                        LibraryStats, counters_from, known, make_answer, parse_text)
from .commands import catalogue_name, command_code, request_text
from .errors import HostError


DEFAULT_PORT = 20001
DEFAULT_QUEUE_SIZE = 10000
DEFAULT_ACCEPT_TIMEOUT_S = 2.0
ACCEPT_THREADS = 4  # registrations judged at once
_LOG_LEVELS = range(0, 4)
_WAKE_S = 0.2  # how often a waiting events() looks whether the host has stopped
_REFUSED = 1   # "result" of a refused registration

_slot_lock = threading.Lock()
_running_host = None  # the one Host that runs in this process


def _registration_text(result, message):
    r = DeviceRegisterResponse()
    r.command = catalogue_name(Command.DEV_REGISTER).encode("ascii")
    r.result = result
    r.errorCode = result
    r.errorMessage = message
    return r.to_json()


def _claim(host):
    global _running_host
    with _slot_lock:
        if _running_host is not None:
            raise HostError("another orvix.Host runs in this process (port %d): the library "
                            "serves one host at a time" % _running_host.port)
        _running_host = host


def _vacate(host):
    global _running_host
    with _slot_lock:
        if _running_host is host:
            _running_host = None


@atexit.register
def _stop_at_exit():
    host = _running_host
    if host is not None:
        host.stop()


class Host:
    """The library serving devices on a TCP port, with a queue of their events.

    with orvix.Host(port=20001, log_dir="/var/log/site") as host:
        for event in host.events(timeout=30):
            ...

    port: TCP port devices connect to (0: a free one, which `port` tells once started). log_dir: folder of the library's log files (made when
    missing; None: the current folder). log_level: the library's log level (0 everything, 1 information, 2 errors, 3 nothing).
    timeout_ms: command time-out (the library's default, 6000 ms, when None).
    accept(device_id, registration) -> bool: asked about each registering device on one of
    the package's accept threads; anything but True, an exception, or no verdict within
    accept_timeout seconds refuses it (default: every device is accepted); an accepted device
    is announced by an "online" event, every ended connection by an "offline" one. queue_size bounds
    the events waiting to be read; while it is full, reports are answered "result" 1 (the
    device keeps them) and events_dropped counts what was not queued. encoding: of
    identifiers and texts on the wire ("utf-8", or "gbk" for devices that send GBK).
    """

    def __init__(self, port=DEFAULT_PORT, log_dir=None, log_level=2, timeout_ms=None,
                 accept=None, *, queue_size=DEFAULT_QUEUE_SIZE,
                 accept_timeout=DEFAULT_ACCEPT_TIMEOUT_S, encoding="utf-8"):
        if not isinstance(port, int) or not 0 <= port <= 0xFFFF:
            raise ValueError("port must be an int in 0..65535, not %r" % (port,))
        if log_level not in _LOG_LEVELS:
            raise ValueError("log_level must be 0..3, not %r" % (log_level,))
        if accept is not None and not callable(accept):
            raise TypeError("accept must be callable")
        if not isinstance(queue_size, int) or queue_size < 1:
            raise ValueError("queue_size must be a positive int")
        codecs.lookup(encoding)  # LookupError for an unknown one
        self.port = port
        self.log_dir = log_dir
        self.log_level = log_level
        self.timeout_ms = timeout_ms
        self.encoding = encoding
        self._accept = accept
        self._accept_timeout = accept_timeout
        self._queue = queue.Queue(maxsize=queue_size)
        self._state = threading.Condition()
        self._running = False
        self._in_flight = 0
        self._used = False
        self._dropped = 0
        self._dropped_lock = threading.Lock()
        self._modify_lock = threading.Lock()
        self._accept_threads = None
        self._callbacks = ()

    # ---- life -----------------------------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        """Starts the library (Orvix_Init). HostError when it cannot start, when this Host ran
        before, or when another Host runs in the process."""
        cdll = lib()
        if self._used:
            raise HostError("a Host starts once; make a new one")
        _claim(self)
        self._used = True
        _log_relay.start()
        try:
            self._configure(cdll)
            if cdll.Orvix_Init(self.port, self.log_level) != 1:
                raise HostError("the library could not start on port %d (is it in use?)" %
                                self.port)
            self.port = cdll.Orvix_GetListenPort()
        except BaseException:
            self._teardown()
            raise
        with self._state:
            self._running = True
        return self

    def _configure(self, cdll):
        if self.timeout_ms is not None:
            cdll.Orvix_SetTimeOut(int(self.timeout_ms))
        folder = os.path.abspath(self.log_dir if self.log_dir is not None else os.curdir)
        os.makedirs(folder, exist_ok=True)
        cdll.Orvix_SetLogPath(os.fsencode(folder))
        self._accept_text = _registration_text(0, b"")
        self._refuse_text = _registration_text(_REFUSED, b"refused by the host")
        if self._accept is not None:
            self._accept_threads = AcceptThreads(self._accept, self._accept_timeout,
                                                 ACCEPT_THREADS)
        # Kept on the Host, which the process slot keeps until Orvix_Release has returned.
        self._callbacks = (DeviceCallBackEx(self._on_device),
                           NeedResponseCallBackEx(self._on_register),
                           OfflineCallBackEx(self._on_offline))
        _log_relay.install_library_records(cdll)
        cdll.Orvix_SetCallBackEx(self._callbacks[0], None)
        cdll.Orvix_SetNeedResponseCallBackEx(self._callbacks[1], None)
        cdll.Orvix_SetOfflineCallBackEx(self._callbacks[2], None)

    def stop(self):
        """Stops the library (Orvix_Release) after the commands under way have returned.
        Pending asynchronous commands end with result 12. Stopping twice does nothing."""
        with self._state:
            if not self._running:
                return
            self._running = False
            while self._in_flight:
                self._state.wait()
        self._teardown()

    def _teardown(self):
        try:
            lib().Orvix_Release()
        finally:
            if self._accept_threads is not None:
                self._accept_threads.stop()
            _vacate(self)

    @property
    def running(self):
        return self._running

    @contextlib.contextmanager
    def _call(self):
        with self._state:
            if not self._running:
                raise HostError("the host is not running")
            self._in_flight += 1
        try:
            yield lib()
        finally:
            with self._state:
                self._in_flight -= 1
                self._state.notify_all()

    # ---- callbacks (library threads: copy, enqueue, return) --------------------------------

    def _enqueue(self, item):
        try:
            self._queue.put_nowait(item)
            return True
        except queue.Full:
            with self._dropped_lock:
                self._dropped += 1
            return False

    @staticmethod
    def _copy(text, length):
        return ctypes.string_at(text, length) if text and length > 0 else b""

    def _on_device(self, user, device_id, cmd, text, length):
        try:
            raw = self._copy(text, length)
            kind = KIND_BY_CODE.get(cmd, DISCOVERED)
            return self._enqueue((kind, device_id or b"", cmd, raw))
        except BaseException:
            _log_relay.later(logging.ERROR, "device message could not be queued",
                             with_exception=True)
            return False

    def _on_register(self, user, device_id, cmd, text, length, answer, answer_len):
        # The refusal is written first, so that nothing that fails below can accept a device.
        self._write_answer(answer, answer_len, self._refuse_text)
        try:
            if self._admits(device_id or b"", text, length):
                self._write_answer(answer, answer_len, self._accept_text)
                self._enqueue((ONLINE, device_id or b"", cmd, self._copy(text, length)))
        except BaseException:
            _log_relay.later(logging.ERROR, "registration could not be judged: the device is "
                             "refused", with_exception=True)

    def _admits(self, device_id, text, length):
        if self._accept_threads is None:
            return True
        name = device_id.decode(self.encoding, "replace")
        raw = ctypes.string_at(text, length).rstrip(b"\0") if text and length > 0 else b""
        registration = parse_text(raw, self.encoding) if raw else None
        if not isinstance(registration, dict):
            _log_relay.later(logging.WARNING, "registration of %r is not a JSON object: the "
                             "device is refused", name)
            return False
        return self._accept_threads.ask(name, registration)

    @staticmethod
    def _write_answer(answer, answer_len, text):
        ctypes.memmove(answer, text + b"\0", len(text) + 1)
        answer_len[0] = len(text)

    def _on_offline(self, user, device_id):
        try:
            self._enqueue((OFFLINE, device_id or b"", 0, None))
        except BaseException:
            _log_relay.later(logging.ERROR, "offline notice could not be queued",
                             with_exception=True)

    # ---- events ---------------------------------------------------------------------------

    @property
    def events_dropped(self):
        """Messages not queued because the queue was full (reports among them were answered
        "result" 1)."""
        with self._dropped_lock:
            return self._dropped

    def _event(self, item):
        kind, device_id, cmd, raw = item
        data = None
        if raw is not None:
            raw = raw.rstrip(b"\0")
            data = parse_text(raw, self.encoding) if raw else b""
        return Event(kind, device_id.decode(self.encoding, "replace"), known(Command, cmd), data)

    def next_event(self, timeout=None):
        """The next event, or None when none arrives within timeout seconds (None: until the
        host stops and the queue is empty)."""
        remaining = timeout
        while True:
            wait = _WAKE_S if remaining is None else min(_WAKE_S, max(remaining, 0.0))
            try:
                return self._event(self._queue.get(timeout=wait))
            except queue.Empty:
                pass
            if remaining is not None:
                remaining -= wait
                if remaining <= 0:
                    return None
            if not self._running and self._queue.empty():
                return None

    def events(self, timeout=None):
        """Yields events as they arrive. With a timeout, ends when no event arrives within that
        many seconds; without, ends once the host has stopped and the queue is empty."""
        while True:
            event = self.next_event(timeout)
            if event is None:
                return
            yield event

    # ---- commands -------------------------------------------------------------------------

    def _id(self, device_id):
        if isinstance(device_id, str):
            device_id = device_id.encode(self.encoding)
        if not isinstance(device_id, bytes):
            raise TypeError("a device identifier is str or bytes, not %s" %
                            type(device_id).__name__)
        if b"\0" in device_id:
            raise ValueError("a device identifier holds no NUL byte")
        return device_id

    def _finish(self, result, raw):
        return make_answer(result, raw, self.encoding)

    def command(self, device_id, code, request=None):
        """Sends a command and waits for its answer (at most the command time-out).

        code: int, orvix.Command or name ("READ_TIME", "COM_READ_TIME_YX"); request: dict,
        record, bytes, str or None (see orvix.commands). Returns an Answer whatever the result
        code; raises only for arguments of the wrong kind or a host that is not running.
        """
        code = command_code(code)
        text = request_text(code, request, self.encoding)
        name = self._id(device_id)
        answer = ctypes.create_string_buffer(ORVIX_MAX_PAYLOAD)
        length = ctypes.c_int32(ORVIX_MAX_PAYLOAD)
        with self._call() as cdll:
            result = cdll.Orvix_Common(name, code, text, len(text), answer, ctypes.byref(length))
        raw = answer.raw[:length.value] if result in (Result.OK, Result.FAILED) else b""
        return self._finish(result, raw)

    async def command_async(self, device_id, code, request=None):
        """The same as command, awaited in asyncio: the library answers on its own thread and
        the answer is handed to this event loop. Any number may be in flight."""
        code = command_code(code)
        text = request_text(code, request, self.encoding)
        name = self._id(device_id)
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        with self._call() as cdll:
            token = _async.enlist(loop, future, self._finish, text)
            result = cdll.Orvix_CommonAsync(name, code, text, len(text), _async.CALLBACK, token)
        if result != Result.OK:
            _async.withdraw(token)
            return self._finish(result, b"")
        return await future

    def modify_address(self, request):
        """Broadcasts an address change (a dict, a DeviceInfo record or bytes) and waits for
        the first answer; calls are taken one at a time."""
        text = request_text(Command.MODIFY_IP_PORT, request, self.encoding)
        answer = ctypes.create_string_buffer(ORVIX_MAX_PAYLOAD)
        length = ctypes.c_int32(ORVIX_MAX_PAYLOAD)
        with self._modify_lock, self._call() as cdll:
            result = cdll.Orvix_ModifyDeviceIPAndPort(text, len(text), answer,
                                                      ctypes.byref(length))
        raw = answer.raw[:length.value] if result == Result.OK else b""
        return self._finish(result, raw)

    def search(self):
        """Broadcasts a device search; answers arrive as "discovered" events. Returns the
        result code (0 sent, 11 the broadcast failed)."""
        with self._call() as cdll:
            return known(Result, cdll.Orvix_Search())

    # ---- devices --------------------------------------------------------------------------

    def online(self, device_id):
        """True when a registered connection of the device is running."""
        name = self._id(device_id)
        with self._call() as cdll:
            return cdll.Orvix_IsOnline(name) == Result.ONLINE

    def devices(self):
        """Identifiers of the devices reachable now (in no particular order)."""
        with self._call() as cdll:
            capacity = max(cdll.Orvix_ListDevices(None, 0), 0) + 16
            while True:
                ids = ctypes.create_string_buffer(ORVIX_ID_SIZE * capacity)
                count = cdll.Orvix_ListDevices(ids, capacity)
                if count < 0:
                    raise HostError("the device list failed with %d" % count)
                if count <= capacity:
                    break
                capacity = count + 16
        raw = ids.raw
        return [raw[i * ORVIX_ID_SIZE:(i + 1) * ORVIX_ID_SIZE].split(b"\0", 1)[0]
                .decode(self.encoding, "replace") for i in range(count)]

    def stats(self, device_id):
        """Counters of the device's reachable connection (DeviceStats), or None when it has
        none."""
        name = self._id(device_id)
        record = OrvixDeviceStats()
        record.size = ctypes.sizeof(record)
        with self._call() as cdll:
            result = cdll.Orvix_GetDeviceStats(name, ctypes.byref(record))
        if result == Result.NO_DEVICE:
            return None
        if result != Result.OK or record.size < ORVIX_DEVICE_STATS_SIZE_V1:
            raise HostError("device counters failed with %d" % result)
        return counters_from(record, DeviceStats, self.encoding)

    def totals(self):
        """Library-wide sums since the host started (LibraryStats)."""
        record = OrvixStats()
        record.size = ctypes.sizeof(record)
        with self._call() as cdll:
            result = cdll.Orvix_GetStats(ctypes.byref(record))
        if result != Result.OK:
            raise HostError("library counters failed with %d" % result)
        return counters_from(record, LibraryStats, self.encoding)

    def set_device_timeout(self, device_id, ms):
        """Request time-out of one connected device; False when there is no such device."""
        name = self._id(device_id)
        with self._call() as cdll:
            return cdll.Orvix_SetDeviceTimeOut(name, int(ms)) == Result.OK

    @property
    def library_version(self):
        return library().version

    def __repr__(self):
        return "<orvix.Host port=%d %s>" % (self.port, "running" if self._running else "stopped")
