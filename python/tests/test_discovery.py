"""Discovery: a search and an address change, broadcast only inside a network namespace that
the test makes for itself (skipped where no namespace can be made)."""
import json
import pathlib
import shutil
import subprocess
import sys

import pytest

import orvix

from conftest import DEVSIM, free_port

HELPER = pathlib.Path(__file__).parent / "helpers" / "discovery_in_netns.py"
RUN_LIMIT_S = 60


def namespace_command():
    """The unshare command that gives a child a network namespace, or None."""
    unshare = shutil.which("unshare")
    if unshare is None or shutil.which("ip") is None:
        return None
    for flags in (["-n"], ["-r", "-n"]):  # as root, else through a user namespace
        if subprocess.run([unshare] + flags + ["true"], capture_output=True).returncode == 0:
            return [unshare] + flags
    return None


def test_search_and_address_change_in_a_namespace(tmp_path):
    unshare = namespace_command()
    if unshare is None:
        pytest.skip("no network namespace can be made here (unshare -n, ip)")
    run = subprocess.run(unshare + [sys.executable, str(HELPER), str(DEVSIM), str(free_port()),
                                    str(tmp_path)],
                         capture_output=True, text=True, timeout=RUN_LIMIT_S)
    assert run.returncode == 0, run.stderr
    seen = json.loads(run.stdout.strip().splitlines()[-1])
    found = seen["found"]
    assert set(found) == {"DISC0000000000000001", "DISC0000000000000002"}, run.stderr
    for device_id, (cmd, data) in found.items():
        assert cmd == orvix.Command.DEV_SEARCH
        assert data["data"][0]["deviceID"] == device_id
    result, answer = seen["modify"]
    assert result == orvix.Result.OK and answer["result"] == 0, seen
