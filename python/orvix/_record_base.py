"""Base classes of the generated structures: Record (payload records with their converters)
and Counters (the statistics records of the host interface).

Text fields are NUL-terminated char arrays. Assigning to one takes bytes, or a str that is
encoded as UTF-8 (encode GBK texts yourself), and refuses a text that would leave no room for
the NUL: the library's builders read a field up to its NUL.
"""
import ctypes

from ._library import lib
from .errors import OrvixError

# Room for a builder's text: JSON escapes can make six bytes of one, and member names outgrow
# the 4 bytes of an int; the whole is never less than a frame's payload.
_BUILD_EXPANSION = 16
# Every builder is void XToChar(const Record* rec, char* text, int* length), every reader
# void CharToX(Record* rec, char* text) (orvix_records.h; tests/test_prototypes.py checks it).
BUILDER_PROTOTYPE = (None, [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)])
READER_PROTOTYPE = (None, [ctypes.c_void_p, ctypes.c_void_p])


def _is_text(ctype):
    return issubclass(ctype, ctypes.Array) and ctype._type_ is ctypes.c_char


def _plain(value, encoding):
    """A field's value as plain Python: bytes (or str with an encoding), int, list, dict."""
    if isinstance(value, bytes):
        return value.decode(encoding, "replace") if encoding else value
    if isinstance(value, ctypes.Array):
        if _is_text(type(value)):
            return _plain(value.value, encoding)
        return [_plain(v, encoding) for v in value]
    if isinstance(value, ctypes.Structure):
        return {name: _plain(getattr(value, name), encoding) for name, _ in value._fields_}
    return value


class _Plain:
    def as_dict(self, encoding=None):
        """The fields as a dict; texts stay bytes unless an encoding is given."""
        return _plain(self, encoding)


class Counters(_Plain, ctypes.Structure):
    """A counters record filled by the library."""


class Record(_Plain, ctypes.Structure):
    """A payload record of orvix_records.h.

    _builders_ name the library's converters that write the record as JSON (to_json), and
    _readers_ those that fill it from JSON (from_json).
    """

    _builders_ = ()
    _readers_ = ()

    @classmethod
    def _text_sizes(cls):
        sizes = cls.__dict__.get("_text_sizes_cache")
        if sizes is None:
            sizes = {name: t._length_ for name, t in cls._fields_ if _is_text(t)}
            cls._text_sizes_cache = sizes
        return sizes

    def __setattr__(self, name, value):
        size = self._text_sizes().get(name)
        if size is not None:
            if isinstance(value, str):
                value = value.encode("utf-8")
            if isinstance(value, (bytes, bytearray)) and len(value) >= size:
                raise ValueError("%s.%s holds at most %d bytes and its NUL, not %d" %
                                 (type(self).__name__, name, size - 1, len(value)))
        super().__setattr__(name, value)

    @classmethod
    def _converter(cls, names, wanted, kind):
        if wanted is None:
            if len(names) == 1:
                return names[0]
            if not names:
                raise TypeError("%s has no %s in the library" % (cls.__name__, kind))
            raise TypeError("%s has several %ss (%s): name one" %
                            (cls.__name__, kind, ", ".join(names)))
        for name in names:
            short = name[:-len("ToChar")] if kind == "builder" else name[len("CharTo"):]
            if wanted in (name, short):
                return name
        raise ValueError("%s is no %s of %s (it has: %s)" %
                         (wanted, kind, cls.__name__, ", ".join(names) or "none"))

    def to_json(self, builder=None):
        """The record as the JSON text of its message (bytes), by the library's builder.

        builder names the converter ("SetTimeToChar", or "SetTime") when the record has
        several; TextRequest does.
        """
        from ._generated import ORVIX_MAX_PAYLOAD

        fn = getattr(lib(), self._converter(self._builders_, builder, "builder"))
        fn.restype, fn.argtypes = BUILDER_PROTOTYPE
        size = ctypes.sizeof(self) * _BUILD_EXPANSION + ORVIX_MAX_PAYLOAD
        text = ctypes.create_string_buffer(size)
        length = ctypes.c_int(-1)
        fn(ctypes.addressof(self), ctypes.addressof(text), ctypes.byref(length))
        if not 0 <= length.value < size:
            raise OrvixError("%s wrote a length of %d" % (fn.__name__, length.value))
        return text.raw[:length.value]

    @classmethod
    def from_json(cls, text, reader=None):
        """A new record filled from a JSON text (bytes, str as UTF-8) by the library's reader.

        The reader rewrites the text it parses, so it is given a private copy; the caller's
        object is never touched.
        """
        if isinstance(text, str):
            text = text.encode("utf-8")
        if not isinstance(text, (bytes, bytearray, memoryview)):
            raise TypeError("from_json takes bytes or str, not %s" % type(text).__name__)
        fn = getattr(lib(), cls._converter(cls._readers_, reader, "reader"))
        fn.restype, fn.argtypes = READER_PROTOTYPE
        copy = ctypes.create_string_buffer(bytes(text))  # writable, NUL-terminated
        record = cls()
        fn(ctypes.addressof(record), ctypes.addressof(copy))
        return record
