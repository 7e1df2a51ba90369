"""examples/host_poll.py against a simulated device: it shows the device's events and reads
its clock."""
import pathlib
import re
import subprocess
import sys

from conftest import free_port

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "host_poll.py"


def test_host_poll_prints_events_and_clock(tmp_path, devsim):
    port = free_port()
    program = subprocess.Popen([sys.executable, str(EXAMPLE), "--port", str(port), "--log-dir",
                                str(tmp_path), "--poll-s", "1", "--seconds", "4"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        sim = devsim(port, "POLL", 1, "--heartbeat-ms", "200", "--record-every-ms", "500")
        out, err = program.communicate(timeout=30)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    assert program.returncode == 0, err
    device = sim.ids[0]
    assert re.search(r"^heartbeat %s \{" % device, out, re.M), out
    assert re.search(r"^record %s \{" % device, out, re.M), out
    assert re.search(r"^time   %s \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$" % device, out, re.M), out
    assert out.rstrip().endswith("events were dropped")
