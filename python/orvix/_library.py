"""Finding and loading liborvix, and the prototypes of the functions this package calls.

Where the library is looked for, in this order (the first that loads wins):
  1. the environment variable ORVIX_LIBRARY: the library file itself, or a folder holding it;
     when it is set, nothing else is tried;
  2. next to the package: the orvix package folder, then the folder that holds it;
  3. the system's loader (LD_LIBRARY_PATH, the loader cache, the default folders).
The library must report the same major.minor version as this package.
"""
import ctypes
import ctypes.util
import os
import pathlib
import threading

from ._version import PACKAGE_VERSION
from .errors import LibraryNotFoundError, LibraryVersionError

ENV_VARIABLE = "ORVIX_LIBRARY"
FILE_NAMES = ("liborvix.so.1", "liborvix.so")

_PACKAGE_DIR = pathlib.Path(__file__).resolve().parent

# Callback types of orvix.h (the Ex forms, with the user pointer first). Texts that come with a
# length are taken as plain addresses (c_void_p) and copied with ctypes.string_at.
DeviceCallBackEx = ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.c_void_p, ctypes.c_char_p,
                                    ctypes.c_uint16, ctypes.c_void_p, ctypes.c_int32)
NeedResponseCallBackEx = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint16,
                                          ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p,
                                          ctypes.POINTER(ctypes.c_int32))
OfflineCallBackEx = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)
AnswerCallBack = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint16,
                                  ctypes.c_int, ctypes.c_void_p, ctypes.c_int32)



class LogRecord(ctypes.Structure):
    """OrvixLogRecord of orvix.h: one line of the library's log."""
    _fields_ = [("size", ctypes.c_uint32), ("level", ctypes.c_int32), ("event", ctypes.c_int32),
                ("deviceId", ctypes.c_char_p), ("peerIp", ctypes.c_char_p),
                ("peerPort", ctypes.c_int32), ("timeMs", ctypes.c_int64),
                ("text", ctypes.c_char_p), ("original", ctypes.c_char_p)]


LogCallBackEx = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(LogRecord))

_lock = threading.Lock()
_loaded = None


def _candidates():
    """(description, path or name) pairs in the order they are tried."""
    configured = os.environ.get(ENV_VARIABLE)
    if configured:
        path = pathlib.Path(configured)
        if path.is_dir():
            return [("%s=%s" % (ENV_VARIABLE, configured), str(path / n)) for n in FILE_NAMES]
        return [("%s=%s" % (ENV_VARIABLE, configured), configured)]
    found = []
    for folder in (_PACKAGE_DIR, _PACKAGE_DIR.parent):
        found += [("next to the package", str(folder / n)) for n in FILE_NAMES]
    found += [("the system's loader", n) for n in FILE_NAMES]
    by_search = ctypes.util.find_library("orvix")
    if by_search and by_search not in FILE_NAMES:
        found.append(("the system's loader", by_search))
    return found


def _open():
    tried = []
    for where, target in _candidates():
        if os.sep in target and not os.path.exists(target):
            tried.append("%s (%s): no such file" % (target, where))
            continue
        try:
            return ctypes.CDLL(target), target
        except OSError as e:
            tried.append("%s (%s): %s" % (target, where, e))
    raise LibraryNotFoundError(
        "liborvix could not be loaded; looked at:\n  " + "\n  ".join(tried) +
        "\nSet %s to the library file (for example build/liborvix.so)." % ENV_VARIABLE)


def _check_version(lib, path):
    try:
        version_fn = lib.Orvix_Version
    except AttributeError:
        raise LibraryVersionError("%s has no Orvix_Version: it is older than 1.1, this package "
                                  "needs %s" % (path, PACKAGE_VERSION)) from None
    version_fn.restype, version_fn.argtypes = prototypes()["Orvix_Version"]
    version = version_fn().decode("ascii", "replace")
    if version.split(".")[:2] != PACKAGE_VERSION.split(".")[:2]:
        raise LibraryVersionError("%s is version %s; this package needs %s.x" %
                                  (path, version, ".".join(PACKAGE_VERSION.split(".")[:2])))
    return version


def prototypes():
    """Result and argument types of every function of orvix.h that the package calls, by name;
    tests/test_prototypes.py checks them against the header's declarations."""
    c = ctypes
    char_buffer = c.POINTER(c.c_char)
    return {
        "Orvix_Version": (c.c_char_p, []),
        "Orvix_Init": (c.c_int, [c.c_uint16, c.c_int]),
        "Orvix_Release": (None, []),
        "Orvix_SetCallBackEx": (None, [DeviceCallBackEx, c.c_void_p]),
        "Orvix_SetNeedResponseCallBackEx": (None, [NeedResponseCallBackEx, c.c_void_p]),
        "Orvix_SetOfflineCallBackEx": (None, [OfflineCallBackEx, c.c_void_p]),
        "Orvix_SetLogCallBackEx": (None, [LogCallBackEx, c.c_void_p]),
        "Orvix_GetListenPort": (c.c_uint16, []),
        "Orvix_SetTimeOut": (None, [c.c_int]),
        "Orvix_SetDeviceTimeOut": (c.c_int, [c.c_char_p, c.c_int]),
        "Orvix_SetLogPath": (None, [c.c_char_p]),
        "Orvix_IsOnline": (c.c_int, [c.c_char_p]),
        "Orvix_Common": (c.c_int, [c.c_char_p, c.c_uint16, c.c_char_p, c.c_int32, char_buffer,
                                   c.POINTER(c.c_int32)]),
        "Orvix_CommonAsync": (c.c_int, [c.c_char_p, c.c_uint16, c.c_char_p, c.c_int32,
                                        AnswerCallBack, c.c_void_p]),
        "Orvix_Search": (c.c_int, []),
        "Orvix_ModifyDeviceIPAndPort": (c.c_int, [c.c_char_p, c.c_int32, char_buffer,
                                                  c.POINTER(c.c_int32)]),
        "Orvix_CommandName": (c.c_char_p, [c.c_uint16]),
        "Orvix_StrError": (c.c_char_p, [c.c_int]),
        "Orvix_ListDevices": (c.c_int, [char_buffer, c.c_int]),
        "Orvix_GetDeviceStats": (c.c_int, [c.c_char_p, c.c_void_p]),
        "Orvix_GetStats": (c.c_int, [c.c_void_p]),
        "GetResult": (c.c_int, [char_buffer]),
    }


def _declare(lib):
    for name, (restype, argtypes) in prototypes().items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


class Library:
    """The loaded library: its ctypes handle, where it came from and its version."""

    def __init__(self, cdll, path, version):
        self.cdll = cdll
        self.path = path
        self.version = version


def library():
    """The library, loaded and checked on first use (thread safe)."""
    global _loaded
    with _lock:
        if _loaded is None:
            cdll, path = _open()
            version = _check_version(cdll, path)
            try:
                _declare(cdll)
            except AttributeError as e:
                raise LibraryVersionError("%s lacks a function of version %s: %s" %
                                          (path, PACKAGE_VERSION, e)) from None
            _loaded = Library(cdll, path, version)
        return _loaded


def lib():
    """The ctypes handle of the library."""
    return library().cdll
