"""Exceptions of the orvix package.

Result codes of the library are never raised: they come back in Answer.result. These
exceptions are for what a program did wrong (misuse) and for a library that cannot be used.
"""


class OrvixError(Exception):
    """Base of every exception this package raises on purpose."""


class LibraryNotFoundError(OrvixError, OSError):
    """liborvix could not be loaded from any of the places looked at (named in the text)."""


class LibraryVersionError(OrvixError):
    """The loaded liborvix has another major.minor version than this package."""


class HostError(OrvixError, RuntimeError):
    """A Host cannot do what was asked: it is not running, or another one runs."""
