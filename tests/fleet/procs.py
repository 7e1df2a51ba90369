"""The processes of a fleet run: each started from the main thread with its output in a log
file, killed with the run's own process if that dies (PR_SET_PDEATHSIG), and ended by its
process id at the end, on failure too.
"""

import ctypes
import os
import signal
import socket
import subprocess
import time

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout):
    """True once something accepts on 127.0.0.1:port within timeout seconds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


class Procs:
    def __init__(self, workdir):
        self.workdir = workdir
        self.running = {}  # name -> Popen

    def start(self, name, argv, env=None, stdout=None):
        """Starts argv as name (log in workdir/name.log unless stdout is given)."""
        if name in self.running and self.running[name].poll() is None:
            raise RuntimeError(f"{name} is running already")
        log = open(os.path.join(self.workdir, f"{name}.log"), "ab")
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                stdout=stdout if stdout is not None else log,
                                stderr=log, preexec_fn=_die_with_parent)
        log.close()
        self.running[name] = proc
        return proc

    def kill(self, name, sig=signal.SIGKILL, wait=10):
        """Sends sig to name's process id and waits for it; its exit status, None if it lives."""
        proc = self.running[name]
        if proc.poll() is None:
            os.kill(proc.pid, sig)
        try:
            return proc.wait(wait)
        except subprocess.TimeoutExpired:
            return None

    def alive(self, name):
        return name in self.running and self.running[name].poll() is None

    def end_all(self):
        """SIGTERM to every process still running, SIGKILL to those left after 10 s."""
        for proc in self.running.values():
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGTERM)
        end = time.monotonic() + 10
        for proc in self.running.values():
            try:
                proc.wait(max(0.1, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
