"""What a Host hands to the program: events from devices, answers to commands, counters."""
import dataclasses
import json

from ._generated import Command, OrvixDeviceStats, OrvixStats, Result
from ._library import lib

# Event kinds by the code of the device's message; anything else reached the host through the
# discovery channel (search answers, unrequested address-change answers).
KIND_BY_CODE = {
    Command.HEARTBEAT: "heartbeat",
    Command.UPLOAD_DEV_STATUS: "status",
    Command.UPLOAD_RECORD: "record",
    Command.UPLOAD_EVENT: "event",
}
DISCOVERED = "discovered"
ONLINE = "online"
OFFLINE = "offline"
KINDS = tuple(KIND_BY_CODE.values()) + (ONLINE, OFFLINE, DISCOVERED)


def parse_text(raw, encoding):
    """JSON text as Python values, or the bytes themselves when they do not parse."""
    try:
        return json.loads(raw.decode(encoding))
    except ValueError:  # UnicodeDecodeError is one too
        return raw


def known(enum, value):
    """The enum member for a value, or the plain int when the enum lacks it."""
    return enum(value) if value in enum._value2member_map_ else value


@dataclasses.dataclass(frozen=True)
class Event:
    """Something a device told the host.

    kind: "heartbeat", "status", "record", "event", "online", "offline" or "discovered";
    "online" when a device's registration was accepted (data: its registration), "offline" when
    a connection ended; device_id: the device's identifier (decoded with the host's encoding;
    "" when a connection ended that was never accepted); cmd: the message's command code (3 for
    "online", 0 for "offline"); data: the message's JSON as Python values, the raw bytes when it
    is not JSON, or None.
    """

    kind: str
    device_id: str
    cmd: int
    data: object = None


@dataclasses.dataclass(frozen=True)
class Answer:
    """The outcome of a command: result is the library's code (orvix.Result where known), text
    its description by Orvix_StrError, data the device's answer as Python values (the raw bytes
    when it is not JSON; None without an answer) and raw the answer's bytes.
    """

    result: int
    text: str
    data: object = None
    raw: bytes = b""

    @property
    def ok(self):
        return self.result == Result.OK

    def record(self, record_type, reader=None):
        """The answer read into a record of orvix.records (by the library's reader)."""
        return record_type.from_json(self.raw, reader)


def error_text(code):
    return lib().Orvix_StrError(int(code)).decode("utf-8", "replace")


def make_answer(code, raw, encoding):
    raw = raw.rstrip(b"\0")
    data = parse_text(raw, encoding) if raw else None
    return Answer(known(Result, code), error_text(code), data, raw)


def _counter_class(name, struct, doc):
    skip = {"size", "reserved"}
    fields = [(f, str if f in ("id", "ip") else int) for f, _ in struct._fields_ if f not in skip]
    cls = dataclasses.make_dataclass(name, fields, frozen=True)
    cls.__doc__ = doc
    cls.__module__ = "orvix"
    return cls


DeviceStats = _counter_class(
    "DeviceStats", OrvixDeviceStats,
    "Counters of one device's connection (struct OrvixDeviceStats of orvix.h): times are "
    "milliseconds since the epoch (0: never), lastRttUs microseconds.")
LibraryStats = _counter_class(
    "LibraryStats", OrvixStats,
    "Library-wide sums since the host started (struct OrvixStats of orvix.h).")


def counters_from(struct_value, cls, encoding):
    values = {}
    for field in dataclasses.fields(cls):
        v = getattr(struct_value, field.name)
        values[field.name] = v.decode(encoding, "replace") if isinstance(v, bytes) else v
    return cls(**values)
