#!/usr/bin/env python3
"""The C examples of the documentation compile, and the man pages show them as written.

Every ```c block of docs/USING.md and README.md and every code block of an EXAMPLE section of
the man pages (docs/man/*.scd) is compiled with -Wall -Werror by each compiler given. A block
with an #include or a main() is a file of its own; any other block is a fragment, compiled as
the body of a function after <stdio.h>, <string.h> and <orvix.h>. In a man page's block the
formatter reads a backslash as the start of an escape, so a backslash of the code is written
twice; a single one (as in "\\n", which the page would show as "n") is a fault, and each line
must appear in the page as `man` renders it.

    usage: doc_examples_test.py SOURCE_DIR MAN_DIR COMPILER...
"""
import pathlib
import re
import subprocess
import sys
import tempfile

FRAGMENT_HEAD = "#include <stdio.h>\n#include <string.h>\n\n#include <orvix.h>\n\nint example(void) {\n"
FRAGMENT_TAIL = "\n    return 0;\n}\n"


def markdown_examples(path):
    """(name, code) of each ```c block."""
    text = path.read_text(encoding="utf-8")
    found = re.finditer(r"^```c\n(.*?)^```$", text, flags=re.S | re.M)
    return [("%s:%d" % (path.name, text[:m.start()].count("\n") + 1), m.group(1)) for m in found]


def man_text(line):
    """The code of a line of a man page's literal block: scdoc passes it to the formatter as
    it is, which shows "\\\\" as one backslash. None when a single backslash would be eaten."""
    parts = line.split("\\\\")
    if any("\\" in p for p in parts):
        return None
    return "\\".join(parts)


def man_examples(path, failures):
    """(name, code) of each code block in an EXAMPLE or EXAMPLES section, as the page shows it."""
    examples, section, block, start = [], "", None, 0
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if line.startswith("# "):
            section = line[2:].strip()
        elif line.startswith("```"):
            if block is None:
                block, start = [], number
            else:
                if section in ("EXAMPLE", "EXAMPLES"):
                    name = "%s:%d" % (path.name, start)
                    lines = [man_text(l) for l in block]
                    for raw, shown in zip(block, lines):
                        if shown is None:
                            failures.append("%s: a single backslash, which man does not show: %s"
                                            % (name, raw))
                    code = "\n".join(l if l is not None else "" for l in lines) + "\n"
                    examples.append((name, code))
                block = None
        elif block is not None:
            block.append(line)
    return examples


def is_c(code):
    """Shell examples of the tools' pages are not C."""
    return re.search(r"[;{}]\s*$", code, flags=re.M) is not None


def as_file(code):
    if re.search(r"^#include|\bmain\s*\(", code, flags=re.M):
        return code
    return FRAGMENT_HEAD + "".join("    " + l + "\n" for l in code.splitlines()) + FRAGMENT_TAIL


def rendered(page):
    """The page as man shows it, one line each, spaces squeezed."""
    out = subprocess.run(["man", "-l", str(page)], capture_output=True, text=True,
                         env={"MANWIDTH": "200", "MAN_KEEP_FORMATTING": "", "PATH": "/usr/bin:/bin",
                              "LANG": "C.UTF-8"}, check=True).stdout
    return {" ".join(l.split()) for l in out.splitlines()}


def main():
    src, man_dir, compilers = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3:]
    examples = []
    for doc in (src / "docs" / "USING.md", src / "README.md"):
        examples += markdown_examples(doc)
    failures = []
    for scd in sorted((src / "docs" / "man").glob("*.scd")):
        page_examples = [e for e in man_examples(scd, failures) if is_c(e[1])]
        examples += page_examples
        if not page_examples:
            continue
        page = man_dir / ("man" + scd.name.split(".")[-2]) / (scd.name[:-4] + ".gz")
        shown = rendered(page)
        for name, code in page_examples:
            for line in code.splitlines():
                squeezed = " ".join(line.split())
                if squeezed and squeezed not in shown:
                    failures.append("%s: man shows the line differently: %s" % (name, line))
    if not examples:
        failures.append("no C examples found")
    with tempfile.TemporaryDirectory() as work:
        for index, (name, code) in enumerate(examples):
            source = pathlib.Path(work) / ("example%d.c" % index)
            source.write_text(as_file(code), encoding="utf-8")
            for cc in compilers:
                run = subprocess.run([cc, "-std=c99", "-Wall", "-Werror", "-I", str(src / "include"),
                                      "-c", str(source), "-o", str(source) + ".o"],
                                     capture_output=True, text=True)
                if run.returncode != 0:
                    failures.append("%s does not compile with %s:\n%s" % (name, cc, run.stderr))
    for f in failures:
        print("FAIL:", f)
    print("%d C examples compiled with %s" % (len(examples), ", ".join(compilers)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
