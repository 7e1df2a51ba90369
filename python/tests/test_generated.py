"""The generated bindings against the headers: the committed file is current, ctypes lays out
every structure as the C compiler does, and the enums hold what the header and the library
say."""
import ctypes
import importlib.util
import re
import shutil
import subprocess

import pytest

import orvix
from orvix import _generated

from conftest import SOURCE_DIR

INCLUDE = SOURCE_DIR / "include"
GENERATOR = SOURCE_DIR / "python" / "tools" / "generate_bindings.py"


def load_generator():
    loader_spec = importlib.util.spec_from_file_location("generate_bindings", GENERATOR)
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


def header_text(name):
    return (INCLUDE / name).read_text(encoding="utf-8")


def test_committed_bindings_are_what_the_headers_give():
    fresh = load_generator().render(INCLUDE)
    committed = (SOURCE_DIR / "python" / "orvix" / "_generated.py").read_text(encoding="utf-8")
    assert fresh == committed, "run python/tools/generate_bindings.py"
    # The installed package carries the same file.
    assert fresh == open(_generated.__file__, encoding="utf-8").read()


def test_every_structure_of_the_headers_is_bound():
    in_headers = set()
    for name in ("orvix_records.h", "orvix.h"):
        in_headers |= set(re.findall(r"typedef\s+struct\s+(\w+)\s*\{", header_text(name)))
    bound = {s.__name__ for s in _generated.RECORDS + _generated.COUNTERS}
    # The log record only comes from the library: bound by hand (its layout is checked below).
    assert bound == in_headers - {"OrvixLogRecord"}
    assert set(orvix.records.__all__) >= {s.__name__ for s in _generated.RECORDS}


def c_name(struct):
    return "OrvixLogRecord" if struct is orvix._library.LogRecord else struct.__name__


def layout_program(structs):
    lines = ["#include <stddef.h>", "#include <stdio.h>", '#include "orvix.h"',
             "int main(void) {"]
    for s in map(c_name, structs):
        lines.append('    printf("%s size %%zu\\n", sizeof(%s));' % (s, s))
    for struct in structs:
        s = c_name(struct)
        for field, _ in struct._fields_:
            lines.append('    printf("%s.%s %%zu\\n", offsetof(%s, %s));' % (s, field, s, field))
    lines += ["    return 0;", "}"]
    return "\n".join(lines) + "\n"


def test_layout_matches_the_c_compiler(tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.fail("no C compiler (cc) to check the layout with")
    structs = _generated.RECORDS + _generated.COUNTERS + (orvix._library.LogRecord,)
    source = tmp_path / "layout.c"
    source.write_text(layout_program(structs))
    exe = tmp_path / "layout"
    subprocess.run([cc, "-std=c99", "-Wall", "-Werror", "-I", str(INCLUDE), str(source), "-o",
                    str(exe)], check=True)
    c_says = dict(line.rsplit(" ", 1) for line in
                  subprocess.run([str(exe)], check=True, capture_output=True,
                                 text=True).stdout.splitlines())
    python_says = {}
    for s in structs:
        python_says["%s size" % c_name(s)] = str(ctypes.sizeof(s))
        for field, _ in s._fields_:
            python_says["%s.%s" % (c_name(s), field)] = str(getattr(s, field).offset)
    assert python_says == c_says


def test_command_enum_is_the_headers_and_names_the_catalogue():
    declared = {m.group(1): int(m.group(2)) for m in
                re.finditer(r"ORVIX_CMD_(\w+)\s*=\s*(\d+)", header_text("orvix.h"))}
    assert {c.name: c.value for c in orvix.Command} == declared
    for command in orvix.Command:
        assert re.fullmatch(r"(COM|PAK)_%s_YX" % command.name, orvix.catalogue_name(command))
    assert orvix.catalogue_name(999) is None


def test_result_enum_has_a_text_for_every_code():
    declared = {m.group(1): int(m.group(2)) for m in
                re.finditer(r"ORVIX_(\w+)\s*=\s*(\d+),?\s*/\*", header_text("orvix.h"))
                if not m.group(1).startswith(("CMD_", "EV_"))}
    assert {r.name: r.value for r in orvix.Result} == declared
    texts = {orvix.strerror(r) for r in orvix.Result}
    assert len(texts) == len(orvix.Result) and all(texts)
    assert orvix.strerror(999) not in texts
