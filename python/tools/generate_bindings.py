#!/usr/bin/env python3
"""Writes orvix/_generated.py from the public C headers.

The Python package mirrors three things of include/orvix.h and include/orvix_records.h: the
integer constants (#define ORVIX_... N), the enums OrvixResult and OrvixCommand, and every
record structure with the converters that take it. This script reads them from the headers, so
the package can never disagree with the library it loads; tests/test_generated.py checks that
the committed file is what the headers give today, and that ctypes lays every structure out as
the C compiler does.

    python3 python/tools/generate_bindings.py            # rewrite python/orvix/_generated.py
    python3 python/tools/generate_bindings.py --check    # exit 1 when the file is out of date
"""
import argparse
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
PACKAGE_DIR = HERE.parent / "orvix"
DEFAULT_INCLUDE = HERE.parent.parent / "include"
OUTPUT = PACKAGE_DIR / "_generated.py"

# The headers read, in order; structures may use structures and constants of earlier ones.
HEADERS = ("orvix_records.h", "orvix.h")

# C scalar types of the headers and their ctypes names.
SCALARS = {
    "char": "c_char",
    "int": "c_int",
    "unsigned int": "c_uint",
    "int64_t": "c_int64",
    "uint64_t": "c_uint64",
    "uint32_t": "c_uint32",
    "uint16_t": "c_uint16",
}

# Enums mirrored as IntEnum, with the prefix their constants drop in Python.
ENUMS = {"OrvixResult": ("Result", "ORVIX_"), "OrvixCommand": ("Command", "ORVIX_CMD_"),
         "OrvixLogEvent": ("LogEvent", "ORVIX_EV_")}

# Structures that are counters of the host interface rather than payload records.
STATS_STRUCTS = ("OrvixDeviceStats", "OrvixStats")

LINE_LIMIT = 100


class HeaderError(Exception):
    """A construct of the headers that this generator does not understand."""


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def parse_defines(text):
    return {m.group(1): int(m.group(2))
            for m in re.finditer(r"^\s*#define\s+(ORVIX_\w+)\s+(\d+)\s*$", text, flags=re.M)}


def parse_enum(text, name):
    m = re.search(r"enum\s+%s\s*\{(.*?)\}" % name, text, flags=re.S)
    if not m:
        raise HeaderError("enum %s not found" % name)
    members = []
    for item in m.group(1).split(","):
        item = item.strip()
        if not item:
            continue
        em = re.fullmatch(r"(\w+)\s*=\s*(\d+)", item)
        if not em:
            raise HeaderError("enum %s: cannot read %r" % (name, item))
        members.append((em.group(1), int(em.group(2))))
    return members


def parse_dimension(token, defines):
    if token.isdigit():
        return int(token)
    if token in defines:
        return defines[token]
    raise HeaderError("unknown array size %r" % token)


def parse_declaration(decl, defines, known_structs):
    """One member declaration ("uint64_t a, b[3]") as (ctype, [(name, dims)])."""
    m = re.fullmatch(r"((?:unsigned\s+)?\w+)\s+(.+)", decl)
    if not m:
        raise HeaderError("cannot read member %r" % decl)
    ctype = re.sub(r"\s+", " ", m.group(1))
    if ctype not in SCALARS and ctype not in known_structs:
        raise HeaderError("unknown member type %r" % ctype)
    declarators = []
    for part in m.group(2).split(","):
        dm = re.fullmatch(r"\s*(\w+)((?:\s*\[\s*\w+\s*\])*)\s*", part)
        if not dm:
            raise HeaderError("cannot read declarator %r" % part)
        dims = [parse_dimension(t, defines) for t in re.findall(r"\[\s*(\w+)\s*\]", dm.group(2))]
        declarators.append((dm.group(1), dims))
    return ctype, declarators


def parse_structs(text, defines, known_structs, only=None):
    """The structures of a header (those named in `only`, when given) with their members."""
    structs = []
    pattern = r"typedef\s+struct\s+(\w+)\s*\{(.*?)\}\s*(\w+)\s*;"
    for m in re.finditer(pattern, text, flags=re.S):
        name, body, alias = m.group(1), m.group(2), m.group(3)
        if name != alias:
            raise HeaderError("struct %s is typedef'd as %s" % (name, alias))
        if only is not None and name not in only:
            continue
        fields = []
        for decl in body.split(";"):
            decl = " ".join(decl.split())
            if not decl:
                continue
            ctype, declarators = parse_declaration(decl, defines, known_structs)
            for field, dims in declarators:
                fields.append((field, ctype, dims))
        structs.append((name, fields))
        known_structs.add(name)
    return structs


def parse_converters(text):
    """Builders (XToChar) and readers (CharToX) by the record type they take."""
    builders, readers = {}, {}
    for m in re.finditer(r"ORVIX_API\s+void\s+(\w+)\s*\(\s*(?:const\s+)?(\w+)\s*\*", text):
        func, record = m.group(1), m.group(2)
        if func.endswith("ToChar"):
            builders.setdefault(record, []).append(func)
        elif func.startswith("CharTo"):
            readers.setdefault(record, []).append(func)
    return builders, readers


def tuple_text(items, prefix, block, quote=True):
    """A tuple as source text after `prefix` (the line's start), one item a line indented
    from `block` when a single line would be too long."""
    texts = ['"%s"' % i if quote else i for i in items]
    one_line = "(" + ", ".join(texts) + ("," if len(texts) == 1 else "") + ")"
    if len(prefix) + len(one_line) <= LINE_LIMIT:
        return prefix + one_line
    return prefix + "(\n" + "".join("%s    %s,\n" % (block, t) for t in texts) + block + ")"


def field_type(ctype, dims):
    expr = SCALARS.get(ctype, ctype)
    for d in reversed(dims):
        expr = "(%s * %d)" % (expr, d)
    return expr[1:-1] if dims else expr


def read_headers(include_dir):
    texts = {}
    for h in HEADERS:
        path = pathlib.Path(include_dir) / h
        texts[h] = strip_comments(path.read_text(encoding="utf-8"))
    return texts


def render(include_dir):
    texts = read_headers(include_dir)
    defines = {}
    for t in texts.values():
        defines.update(parse_defines(t))
    known = set()
    record_structs = parse_structs(texts["orvix_records.h"], defines, known)
    host_structs = parse_structs(texts["orvix.h"], defines, known, STATS_STRUCTS)
    builders, readers = parse_converters(texts["orvix_records.h"])

    out = []
    w = out.append
    w('"""Constants, enums and record layouts of the liborvix headers.')
    w("")
    w("Written by python/tools/generate_bindings.py from include/orvix.h and")
    w("include/orvix_records.h; do not edit: run the script again when a header changes.")
    w('"""')
    w("from ctypes import c_char, c_int, c_int64, c_uint, c_uint16, c_uint32, c_uint64")
    w("from enum import IntEnum")
    w("")
    w("from ._record_base import Record, Counters")
    w("")
    for name in sorted(defines):
        w("%s = %d" % (name, defines[name]))
    for cname, (pyname, prefix) in ENUMS.items():
        w("")
        w("")
        w("class %s(IntEnum):" % pyname)
        w('    """enum %s of orvix.h."""' % cname)
        w("")
        for member, value in parse_enum(texts["orvix.h"], cname):
            if not member.startswith(prefix):
                raise HeaderError("%s: %s lacks the prefix %s" % (cname, member, prefix))
            w("    %s = %d" % (member[len(prefix):], value))

    def emit(name, fields, base, doc):
        w("")
        w("")
        w("class %s(%s):" % (name, base))
        w('    """%s"""' % doc)
        w("")
        w("    _fields_ = [")
        for field, ctype, dims in fields:
            w('        ("%s", %s),' % (field, field_type(ctype, dims)))
        w("    ]")
        if base == "Record":
            w(tuple_text(builders.get(name, []), "    _builders_ = ", "    "))
            w(tuple_text(readers.get(name, []), "    _readers_ = ", "    "))

    for name, fields in record_structs:
        emit(name, fields, "Record", "struct %s of orvix_records.h." % name)
    for name, fields in host_structs:
        emit(name, fields, "Counters", "struct %s of orvix.h." % name)
    w("")
    w("")
    w(tuple_text([n for n, _ in record_structs], "RECORDS = ", "", quote=False))
    w(tuple_text([n for n, _ in host_structs], "COUNTERS = ", "", quote=False))
    return "\n".join(out) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--include", default=str(DEFAULT_INCLUDE), help="the headers' folder")
    parser.add_argument("--output", default=str(OUTPUT))
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    args = parser.parse_args(argv)
    text = render(args.include)
    output = pathlib.Path(args.output)
    if args.check:
        current = output.read_text(encoding="utf-8") if output.exists() else ""
        if current != text:
            print("%s is out of date: run %s" % (output, pathlib.Path(__file__).name))
            return 1
        return 0
    output.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
