"""Command codes and the request texts that go with them.

A command is named by its code (an int), by orvix.Command (READ_TIME), or by a name: the
Command member's name ("READ_TIME") or the catalogue name ("COM_READ_TIME_YX"). A request is a
dict (sent as JSON), a record of orvix.records (written by its builder), bytes (sent as they
are), a str (encoded with the host's encoding) or None. A dict or a record without a "command"
gets the catalogue name of the code; None sends the catalogue name alone.
"""
import ctypes
import json

from ._generated import Command
from ._library import lib
from ._record_base import Record

# TextRequest serves several commands; these are the builders that write it for each.
TEXT_REQUEST_BUILDERS = {
    Command.DEV_RESET: "DeviceResetToChar",
    Command.SET_TIME: "SetTimeToChar",
    Command.NOTIFY_UPDATE: "NotifyDeviceUpdateToChar",
    Command.READ_CERTIFICATE: "ReadCertificateToChar",
    Command.DELETE_CERTIFICATE: "DeleteCertificateToChar",
    Command.LED_DISPLAY: "TextLedVoiceToChar",
    Command.PLAY_VOICE: "TextLedVoiceToChar",
}

_CODE_LIMIT = 0xFFFF
_by_catalogue_name = None


def catalogue_name(code):
    """The catalogue name of a code ("COM_READ_TIME_YX" for 21), or None for an unknown one."""
    name = lib().Orvix_CommandName(int(code))
    return name.decode("ascii") if name is not None else None


def _catalogue_names():
    global _by_catalogue_name
    if _by_catalogue_name is None:
        _by_catalogue_name = {catalogue_name(c): c for c in Command if catalogue_name(c)}
    return _by_catalogue_name


def command_code(code):
    """The code of a command given by int, Command or name; ValueError / TypeError otherwise."""
    if isinstance(code, bool):
        raise TypeError("a command code is an int, an orvix.Command or a name, not a bool")
    if isinstance(code, int):
        if not 0 <= code <= _CODE_LIMIT:
            raise ValueError("command code %d is outside 0..%d" % (code, _CODE_LIMIT))
        return Command(code) if code in Command._value2member_map_ else code
    if isinstance(code, str):
        if code in Command.__members__:
            return Command[code]
        found = _catalogue_names().get(code)
        if found is None:
            raise ValueError("unknown command name %r" % code)
        return found
    raise TypeError("a command code is an int, an orvix.Command or a name, not %s" %
                    type(code).__name__)


def _record_text(code, record):
    builder = None
    if len(record._builders_) > 1:
        builder = TEXT_REQUEST_BUILDERS.get(code)
        if builder is None or builder not in record._builders_:
            raise TypeError("%s is no request of command %s" % (type(record).__name__, code))
    names = {name for name, _ in record._fields_}
    if "command" in names and not record.command:
        name = catalogue_name(code)
        if name:
            record = type(record).from_buffer_copy(record)
            record.command = name.encode("ascii")
    return record.to_json(builder)


def request_text(code, request, encoding):
    """The JSON text (bytes) to send with command `code`."""
    if request is None:
        name = catalogue_name(code)
        return json.dumps({"command": name}).encode(encoding) if name else b"{}"
    if isinstance(request, (bytes, bytearray, memoryview)):
        return bytes(request)
    if isinstance(request, str):
        return request.encode(encoding)
    if isinstance(request, dict):
        name = catalogue_name(code)
        if name and "command" not in request:
            request = {"command": name, **request}
        return json.dumps(request, ensure_ascii=False).encode(encoding)
    if isinstance(request, Record):
        return _record_text(code, request)
    if isinstance(request, ctypes.Structure):
        raise TypeError("%s is not a record of orvix.records" % type(request).__name__)
    raise TypeError("a request is a dict, a record, bytes, str or None, not %s" %
                    type(request).__name__)
