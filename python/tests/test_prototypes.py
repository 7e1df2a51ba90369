"""The ctypes prototypes of the package against the declarations of the headers: a wrong
argument type corrupts memory without a word, so every function the package calls, every
callback type it makes and every converter form it assumes is compared with the C text."""
import ctypes
import re

import pytest

from orvix import _library, _record_base

from conftest import SOURCE_DIR

INCLUDE = SOURCE_DIR / "include"
c = ctypes


def header(name):
    text = (INCLUDE / name).read_text(encoding="utf-8")
    return re.sub(r"/\*.*?\*/", " ", text, flags=re.S)


def declarations():
    """name -> (result type, [parameter types]) of every ORVIX_API function of both headers."""
    found = {}
    text = header("orvix.h") + header("orvix_records.h")
    for m in re.finditer(r"ORVIX_API\s+([\w\s\*]+?)\s*\b(\w+)\s*\(([^)]*)\)\s*;", text):
        params = [p.strip() for p in m.group(3).split(",")]
        params = [] if params == ["void"] else [re.sub(r"\s*\b\w+$", "", p) for p in params]
        found[m.group(2)] = (normal(m.group(1)), [normal(p) for p in params])
    return found


def callback_types():
    """typedef name -> (result type, [parameter types]) of the headers' function pointers."""
    found = {}
    for m in re.finditer(r"typedef\s+(\w+)\s*\(\s*\*\s*(\w+)\s*\)\s*\(([^)]*)\)\s*;",
                         header("orvix.h")):
        params = [re.sub(r"\s*\b\w+$", "", p.strip()) for p in m.group(3).split(",")]
        found[m.group(2)] = (normal(m.group(1)), [normal(p) for p in params])
    return found


def normal(ctext):
    return re.sub(r"\s*\*", "*", " ".join(ctext.split()))


CALLBACKS = {"DeviceCallBackEx": _library.DeviceCallBackEx,
             "NeedResponseCallBackEx": _library.NeedResponseCallBackEx,
             "OfflineCallBackEx": _library.OfflineCallBackEx,
             "OrvixAnswerCallBack": _library.AnswerCallBack,
             "OrvixLogCallBackEx": _library.LogCallBackEx}

SCALARS = {"void": None, "bool": c.c_bool, "int": c.c_int, "int32_t": c.c_int32,
           "uint16_t": c.c_uint16}


def allowed(ctype):
    """The ctypes types that pass a C type safely."""
    if ctype in SCALARS:
        return [SCALARS[ctype]]
    if ctype in CALLBACKS:
        return [CALLBACKS[ctype]]
    if ctype == "const char*":
        return [c.c_char_p, c.c_void_p]
    if ctype == "char*":  # written by the library: never an immutable bytes object
        return [c.POINTER(c.c_char), c.c_void_p]
    if ctype == "int32_t*":
        return [c.POINTER(c.c_int32)]
    if ctype == "int*":
        return [c.POINTER(c.c_int)]
    if ctype == "const OrvixLogRecord*":
        return [c.POINTER(_library.LogRecord), c.c_void_p]
    if ctype.endswith("*"):
        return [c.c_void_p]
    raise AssertionError("no ctypes rule for the C type %r" % ctype)


def assert_matches(what, declared, bound):
    restype, argtypes = bound
    c_result, c_params = declared
    assert restype in allowed(c_result), "%s: result %r is %r" % (what, c_result, restype)
    assert len(argtypes) == len(c_params), "%s: %d arguments, the header has %d" % (
        what, len(argtypes), len(c_params))
    for i, (ctype, bound_type) in enumerate(zip(c_params, argtypes)):
        assert bound_type in allowed(ctype), "%s: argument %d %r is %r" % (
            what, i + 1, ctype, bound_type)


def test_every_declared_function_matches_the_header():
    declared = declarations()
    for name, bound in _library.prototypes().items():
        assert name in declared, "%s is not declared in orvix.h or orvix_records.h" % name
        assert_matches(name, declared[name], bound)


def test_every_callback_type_matches_the_header():
    typedefs = callback_types()
    for name, functype in CALLBACKS.items():
        assert_matches(name, typedefs[name], (functype._restype_, list(functype._argtypes_)))


@pytest.mark.parametrize("kind", ["builder", "reader"])
def test_every_converter_has_the_form_the_records_assume(kind):
    prototype = (_record_base.BUILDER_PROTOTYPE if kind == "builder"
                 else _record_base.READER_PROTOTYPE)
    converters = {n: d for n, d in declarations().items()
                  if (n.endswith("ToChar") if kind == "builder" else n.startswith("CharTo"))}
    assert converters
    for name, (result, params) in converters.items():
        if kind == "builder":
            assert params[1:] == ["char*", "int*"], name
        else:
            assert params[1:] == ["char*"], name
        assert params[0].endswith("*"), name
        assert_matches(name, (result, params), prototype)


def test_a_wrong_prototype_is_caught():
    wrong = dict(_library.prototypes())
    restype, argtypes = wrong["Orvix_Common"]
    argtypes = list(argtypes)
    argtypes[4] = c.c_char_p  # the answer buffer as immutable bytes
    with pytest.raises(AssertionError):
        assert_matches("Orvix_Common", declarations()["Orvix_Common"], (restype, argtypes))
