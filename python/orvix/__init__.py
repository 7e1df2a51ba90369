"""orvix: host programs for parking and access-control field devices, on liborvix.

    import orvix
    with orvix.Host(port=20001, log_dir="/tmp/orvix-log") as host:
        for event in host.events(timeout=10):
            print(event.kind, event.device_id, event.data)

Pure Python on ctypes: the shared library is found through ORVIX_LIBRARY, next to the package,
or by the system's loader (see orvix._library). Identifiers and texts travel as bytes and are
decoded with the Host's encoding ("utf-8" by default, "gbk" for GBK devices).
"""
from . import records
from ._generated import Command, LogEvent, Result
from ._version import PACKAGE_VERSION as __version__
from ._messages import KINDS, Answer, DeviceStats, Event, LibraryStats
from .commands import catalogue_name, command_code
from .errors import HostError, LibraryNotFoundError, LibraryVersionError, OrvixError
from .host import Host

__all__ = [
    "__version__", "Answer", "Command", "DeviceStats", "Event", "Host", "HostError", "KINDS",
    "LibraryStats",
    "LibraryNotFoundError", "LibraryVersionError", "LogEvent", "OrvixError", "Result", "catalogue_name",
    "command_code", "library_path", "library_version", "records", "strerror",
]


def library_version():
    """Orvix_Version() of the loaded library ("1.2.0"); loads it when needed."""
    from ._library import library
    return library().version


def library_path():
    """Where the loaded library came from."""
    from ._library import library
    return library().path


def strerror(code):
    """Orvix_StrError's text for a result code."""
    from ._messages import error_text
    return error_text(code)
