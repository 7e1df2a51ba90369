"""The accept threads: run the program's accept(device_id, registration) away from the
library's threads.

A registration arrives on a library thread, which must answer it before it returns. That thread
hands the question to a few threads of the package's own and waits at most `timeout` seconds;
an exception (SystemExit and KeyboardInterrupt included: the thread goes on), a verdict other
than True, or no verdict in time refuses the device. There are several, so that one slow
verdict does not hold up the registrations of other devices. A question that nobody awaits any
more (its time ran out) is dropped unjudged, so a backlog of them cannot keep new devices
waiting.
"""
import logging
import queue
import threading
import time

from . import _log_relay

log = logging.getLogger("orvix")


class _Question:
    __slots__ = ("device_id", "registration", "answered", "verdict", "deadline")

    def __init__(self, device_id, registration, timeout):
        self.device_id = device_id
        self.registration = registration
        self.answered = threading.Event()
        self.verdict = False
        self.deadline = time.monotonic() + timeout

    def awaited(self):
        return time.monotonic() < self.deadline


def _judge(accept, device_id, registration):
    try:
        verdict = accept(device_id, registration)
    except BaseException:  # SystemExit and KeyboardInterrupt must not end the thread
        log.exception("accept(%r) raised: the device is refused", device_id)
        return False
    if verdict is True:
        return True
    if verdict is not False:
        log.warning("accept(%r) returned %r, not True: the device is refused", device_id, verdict)
    return False


class AcceptThreads:
    """Owns `count` threads that ask accept() about the registrations handed to them."""

    def __init__(self, accept, timeout, count):
        self._accept = accept
        self._timeout = timeout
        self._questions = queue.SimpleQueue()
        self._threads = [threading.Thread(target=self._run, name="orvix-accept-%d" % i,
                                          daemon=True) for i in range(count)]
        for t in self._threads:
            t.start()

    def _run(self):
        while True:
            question = self._questions.get()
            if question is None:
                return
            if not question.awaited():
                continue  # refused already: judging it would only delay the next ones
            question.verdict = _judge(self._accept, question.device_id, question.registration)
            question.answered.set()

    # Called on a library thread: True only when accept() said True in time. Logs through the
    # relay, since logging runs the program's handlers.
    def ask(self, device_id, registration):
        question = _Question(device_id, registration, self._timeout)
        self._questions.put(question)
        if not question.answered.wait(self._timeout):
            _log_relay.later(logging.WARNING, "accept(%r) gave no verdict within %.1f s: the "
                             "device is refused", device_id, self._timeout)
            return False
        return question.verdict

    def stop(self):
        for _ in self._threads:
            self._questions.put(None)
        me = threading.current_thread()
        for t in self._threads:
            if t is not me:
                t.join(self._timeout + 1.0)
