"""Log lines from library threads, written by a thread of the package's own.

Logging runs the program's handlers, so a callback on a library thread only queues what it has
to say (a bounded queue: when it is full the line is dropped) and the thread "orvix-log" hands
it to the "orvix" logger.
"""
import logging
import queue
import sys
import threading

log = logging.getLogger("orvix")

_LINES_WAITING = 256
_lines = queue.Queue(maxsize=_LINES_WAITING)
_start_lock = threading.Lock()
_thread = None


def _run():
    while True:
        level, message, args, exc_info = _lines.get()
        log.log(level, message, *args, exc_info=exc_info)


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
    try:
        _lines.put_nowait((level, message, args, exc_info))
    except queue.Full:
        pass
