"""Log lines from library threads, written by a thread of the package's own.

Logging runs the program's handlers, so a callback on a library thread only queues what it has
to say (a bounded queue: when it is full the line is dropped) and the thread "orvix-log" hands
it to the "orvix" logger. The library's own log records come the same way, to the logger
"orvix.library": the English text as the message, and as `extra` the fields event (a LogEvent),
device_id, peer_ip, peer_port (None where the line names none), library_time_ms (when the
library wrote it, milliseconds since 1970) and original (the log file's text).
"""
import logging
import queue
import sys
import threading

from ._generated import LogEvent

log = logging.getLogger("orvix")
library_log = logging.getLogger("orvix.library")

# The library's levels (0 detail, 1 information, 2 error) as logging's.
LIBRARY_LEVELS = {0: logging.DEBUG, 1: logging.INFO, 2: logging.ERROR}

_LINES_WAITING = 256
_lines = queue.Queue(maxsize=_LINES_WAITING)
_start_lock = threading.Lock()
_thread = None


def _run():
    while True:
        logger, level, message, args, exc_info, extra = _lines.get()
        logger.log(level, message, *args, exc_info=exc_info, extra=extra)


def start():
    """Starts the relay thread once per process; called from a program thread."""
    global _thread
    with _start_lock:
        if _thread is None:
            _thread = threading.Thread(target=_run, name="orvix-log", daemon=True)
            _thread.start()


def later(level, message, *args, with_exception=False):
    """Queues one line for the relay thread; safe on any thread, never blocks."""
    exc_info = sys.exc_info() if with_exception else None
    _put((log, level, message, args, exc_info, None))


def library_record(record):
    """Queues one of the library's log records (an OrvixLogRecord); runs on a library thread
    while the library's log lock is held, so it only copies and queues."""
    r = record.contents
    extra = {
        "event": _event(r.event),
        "device_id": _text(r.deviceId) or None,
        "peer_ip": _text(r.peerIp) or None,
        "peer_port": r.peerPort or None,
        "library_time_ms": r.timeMs,
        "original": _text(r.original),
    }
    level = LIBRARY_LEVELS.get(r.level, logging.ERROR)
    _put((library_log, level, "%s", (_text(r.text),), None, extra))


def _event(code):
    try:
        return LogEvent(code)
    except ValueError:  # a code newer than this package
        return code


def _text(raw):
    return raw.decode("utf-8", "replace") if raw else ""


def _put(item):
    try:
        _lines.put_nowait(item)
    except queue.Full:
        pass


_record_callback = None


def install_library_records(cdll):
    """Hands the library's log records to logging from now on (once per process; the callback
    stays installed, as the library keeps it across start-ups)."""
    global _record_callback
    with _start_lock:
        if _record_callback is None:
            from ._library import LogCallBackEx
            _record_callback = LogCallBackEx(lambda _user, record: library_record(record))
            cdll.Orvix_SetLogCallBackEx(_record_callback, None)
