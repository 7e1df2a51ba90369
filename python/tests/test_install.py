"""The installed package: it imports from the virtual environment it was installed into, finds
the library where it says it looks, and refuses a library that is missing or of another
version with a text that says why. Each case runs in a fresh interpreter, since a process loads
the library once."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import orvix

from conftest import SOURCE_DIR

PROBE = "import orvix; print(orvix.library_version()); print(orvix.library_path())"


def run_python(code, env_changes, cwd):
    env = {k: v for k, v in os.environ.items() if k not in ("ORVIX_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(env_changes)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          cwd=cwd, timeout=60)


def fake_library(tmp_path, version):
    """A shared library whose Orvix_Version says `version` (None: no such function)."""
    source = tmp_path / "fake.c"
    body = 'const char* Orvix_Version(void) { return "%s"; }\n' % version if version else ""
    source.write_text(body + "int Orvix_Other(void) { return 0; }\n")
    out = tmp_path / ("liborvix-%s.so" % (version or "none"))
    subprocess.run([shutil.which("cc") or "gcc", "-shared", "-fPIC", str(source), "-o", str(out)],
                   check=True)
    return out


def test_package_comes_from_the_environment_it_was_installed_into():
    if os.environ.get("ORVIX_TEST_VENV") != "1":
        pytest.skip("not run from python/tests/run.sh, which installs into a fresh venv")
    package = pathlib.Path(orvix.__file__).resolve()
    assert pathlib.Path(sys.prefix).resolve() in package.parents
    assert SOURCE_DIR.resolve() not in package.parents
    assert orvix.library_version().split(".")[:2] == orvix.__version__.split(".")[:2]


def test_library_next_to_the_package(tmp_path):
    copy = tmp_path / "site" / "orvix"
    shutil.copytree(pathlib.Path(orvix.__file__).parent, copy)
    shutil.copy(os.environ["ORVIX_LIBRARY"], copy / "liborvix.so.1")
    run = run_python(PROBE, {"PYTHONPATH": str(copy.parent)}, tmp_path)
    assert run.returncode == 0, run.stderr
    version, path = run.stdout.split()
    assert path == str(copy / "liborvix.so.1") and version == orvix.library_version()


def test_missing_library_names_where_it_looked(tmp_path):
    missing = tmp_path / "nowhere" / "liborvix.so.1"
    run = run_python(PROBE, {"ORVIX_LIBRARY": str(missing)}, tmp_path)
    assert run.returncode != 0
    assert "LibraryNotFoundError" in run.stderr and str(missing) in run.stderr
    # Unset, every place is named: the package folder and the system's loader.
    run = run_python(PROBE, {}, tmp_path)
    if run.returncode == 0:
        pytest.skip("a liborvix is installed on this system: %s" % run.stdout.split()[-1])
    assert "next to the package" in run.stderr and "the system's loader" in run.stderr


@pytest.mark.parametrize("version, says", [
    ("9.9.0", "is version 9.9.0"), ("1.0.7", "is version 1.0.7"), (None, "no Orvix_Version")])
def test_library_of_another_version_is_refused(tmp_path, version, says):
    run = run_python(PROBE, {"ORVIX_LIBRARY": str(fake_library(tmp_path, version))}, tmp_path)
    assert run.returncode != 0
    assert "LibraryVersionError" in run.stderr and says in run.stderr
