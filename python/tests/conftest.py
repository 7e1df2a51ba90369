"""Fixtures of the package's tests: the built library and simulator, free loopback ports,
simulated devices as child processes, and hosts that always stop.

Paths come from the environment that python/tests/run.sh sets (ORVIX_LIBRARY, ORVIX_DEVSIM,
ORVIX_SOURCE_DIR), else from the build folder of this checkout (ORVIX_BUILD_DIR, or build/).
"""
import os
import pathlib
import signal
import socket
import subprocess
import time

import pytest

import orvix

SOURCE_DIR = pathlib.Path(os.environ.get("ORVIX_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
BUILD_DIR = pathlib.Path(os.environ.get("ORVIX_BUILD_DIR", SOURCE_DIR / "build"))
DEVSIM = pathlib.Path(os.environ.get("ORVIX_DEVSIM", BUILD_DIR / "tools" / "orvix-devsim"))
os.environ.setdefault("ORVIX_LIBRARY", str(BUILD_DIR / "liborvix.so.1"))

DEVSIM_LIFETIME_S = 60   # a simulator ends by itself after this, whatever happens to the test
STOP_WAIT_S = 5.0


def free_port():
    """A TCP port of 127.0.0.1 that nobody listens on (the system's choice)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, step=0.05):
    """Polls predicate until it is true or timeout seconds have passed; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def device_ids(prefix, count):
    """The identifiers orvix-devsim gives its devices: prefix, then the number zero-padded."""
    width = 20 - len(prefix)
    return [prefix + str(i).rjust(width, "0") for i in range(1, count + 1)]


class Devsim:
    """One orvix-devsim process playing `count` devices."""

    def __init__(self, port, prefix, count, args, log_path):
        self.ids = device_ids(prefix, count)
        self.log_path = log_path  # its output (with --verbose, every frame)
        self._log = open(log_path, "wb")
        cmd = [str(DEVSIM), "--host", "127.0.0.1", "--port", str(port), "--id-prefix", prefix,
               "--count", str(count), "--duration-s", str(DEVSIM_LIFETIME_S)] + list(args)
        self.proc = subprocess.Popen(cmd, stdout=self._log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(STOP_WAIT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(STOP_WAIT_S)
        self._log.close()


@pytest.fixture
def devsim(tmp_path):
    """devsim(port, prefix, count=1, *args) starts simulated devices; all stop at the end."""
    started = []

    def start(port, prefix, count=1, *args):
        d = Devsim(port, prefix, count, args, tmp_path / ("devsim-%s.log" % prefix))
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()


@pytest.fixture
def host_factory(tmp_path):
    """host_factory(**kwargs) starts an orvix.Host on a free port, logging into tmp_path."""
    hosts = []

    def start(**kwargs):
        kwargs.setdefault("port", free_port())
        kwargs.setdefault("log_dir", str(tmp_path / "log"))
        host = orvix.Host(**kwargs)
        hosts.append(host)
        return host.start()

    yield start
    for h in hosts:
        h.stop()


def wait_online(host, ids, timeout=10.0):
    return wait_until(lambda: all(host.online(i) for i in ids), timeout)


def collect(host, wanted, timeout=10.0):
    """Reads events until every kind in `wanted` was seen (or timeout); events by kind."""
    seen = {}
    deadline = time.monotonic() + timeout
    while not set(wanted) <= set(seen) and time.monotonic() < deadline:
        event = host.next_event(timeout=max(deadline - time.monotonic(), 0.01))
        if event is not None:
            seen.setdefault(event.kind, []).append(event)
    return seen


def events_within(host, seconds):
    """Every event that arrives within the next `seconds` (devices that send all the time
    never let host.events(timeout) run dry)."""
    deadline = time.monotonic() + seconds
    seen = []
    while time.monotonic() < deadline:
        event = host.next_event(timeout=max(deadline - time.monotonic(), 0.01))
        if event is not None:
            seen.append(event)
    return seen
