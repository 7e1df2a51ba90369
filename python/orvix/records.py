"""The payload records of orvix_records.h as ctypes structures.

Every structure of the header is here under its C name, laid out as the C compiler lays it out
(a test compiles the header and compares every size and offset). Records convert with the
library's own converters:

    req = records.TextRequest(command=b"COM_SET_TIME_YX", content=b"2026-12-24 08:00:00")
    text = req.to_json("SetTimeToChar")          # bytes; TextRequest has several builders
    rt = records.ReadTimeResponse.from_json(answer_bytes)
    rt.result, rt.time                            # 0, b"2026-12-24 08:00:00"

Text fields are bytes (NUL-terminated char arrays); a str assigned to one is encoded as UTF-8.
Readers parse a private copy of the text, so the caller's bytes are never changed.
"""
import ctypes

from . import _generated
from ._generated import RECORDS
from ._library import lib
from ._record_base import Record

__all__ = ["Record", "RECORDS", "get_result"]
__all__.extend(r.__name__ for r in RECORDS)

globals().update({r.__name__: r for r in RECORDS})


def get_result(text):
    """The "result" of an answer text by the library's GetResult (1 when it does not parse)."""
    if isinstance(text, str):
        text = text.encode("utf-8")
    copy = ctypes.create_string_buffer(bytes(text))
    return lib().GetResult(copy)


def __getattr__(name):
    # Constants of the headers (ORVIX_PICTURES, ...) are reachable here too.
    if name.startswith("ORVIX_") and hasattr(_generated, name):
        return getattr(_generated, name)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
