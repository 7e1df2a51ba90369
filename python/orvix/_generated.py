"""Constants, enums and record layouts of the liborvix headers.

Written by python/tools/generate_bindings.py from include/orvix.h and
include/orvix_records.h; do not edit: run the script again when a header changes.
"""
from ctypes import c_char, c_int, c_int64, c_uint, c_uint16, c_uint32, c_uint64
from enum import IntEnum

from ._record_base import Record, Counters

ORVIX_BATCH_CERTIFICATES = 100
ORVIX_BATCH_OPTIME_SIZE = 32
ORVIX_DEVICE_STATES = 3
ORVIX_DEVICE_STATS_SIZE_V1 = 208
ORVIX_ID_SIZE = 21
ORVIX_MAX_PAYLOAD = 81920
ORVIX_PICTURES = 10
ORVIX_SPEAK_TEXT_SIZE = 255
ORVIX_STATS_SIZE_V1 = 184
ORVIX_SUB_DEVICES = 3
ORVIX_VOL_LEVELS = 10


class Result(IntEnum):
    """enum OrvixResult of orvix.h."""

    OK = 0
    NO_DEVICE = 1
    TIMEOUT = 2
    FAILED = 3
    NOT_INIT = 7
    BUFFER_SMALL = 8
    BAD_REQUEST = 9
    ONLINE = 10
    SEARCH_FAILED = 11
    CONN_LOST = 12
    EXCEPTION = 13
    IN_CALLBACK = 14


class Command(IntEnum):
    """enum OrvixCommand of orvix.h."""

    DEV_SEARCH = 1
    MODIFY_IP_PORT = 2
    DEV_REGISTER = 3
    QUERY_DEV_INFO = 4
    READ_PARAMETER = 5
    SET_PARAMETER = 6
    READ_VOL = 7
    SET_VOL = 8
    DEV_RESET = 20
    READ_TIME = 21
    SET_TIME = 22
    CORRECTION = 23
    READ_SYSTEM_VERSION = 24
    NOTIFY_UPDATE = 25
    LOAD_CERTIFICATE = 50
    READ_CERTIFICATE = 51
    DELETE_CERTIFICATE = 52
    LOAD_CERTIFICATE_IN_BATCH = 53
    READ_CERTIFICATE_IN_BATCH = 54
    DELETE_CERTIFICATE_IN_BATCH = 55
    READ_CERTIFICATE_COUNT = 56
    DOWNLOAD_BLACK_AND_WHITE_LIST = 60
    LOAD_LEFT_CAR_SEAT = 65
    GATE_CONTROL = 70
    MANUAL_THROUGH = 71
    SNAP_PICTURE = 72
    RESET_DG = 73
    LED_DISPLAY = 74
    LOAD_LED_INFO = 75
    PLAY_VOICE = 76
    HEARTBEAT = 90
    UPLOAD_DEV_STATUS = 91
    UPLOAD_RECORD = 92
    UPLOAD_EVENT = 93


class LogEvent(IntEnum):
    """enum OrvixLogEvent of orvix.h."""

    NONE = 0
    SOCKET_INIT = 100
    SOCKET_UNINIT = 101
    LISTEN_SOCKET_FAILED = 102
    BIND_FAILED = 103
    LISTEN_FAILED = 104
    LISTENER_STARTED = 105
    LISTENER_START_FAILED = 106
    CONNECTION_ACCEPTED = 107
    ACCEPT_FAILED = 108
    LISTENER_EXCEPTION = 109
    REGISTRATION_ACCEPTED = 200
    REGISTRATION_REFUSED = 201
    REGISTRATION_ANSWER_INVALID = 202
    CONNECTION_ENDED = 203
    SEND_FAILED = 204
    SEND_EXCEPTION = 205
    RECEIVE_EXCEPTION = 206
    THREAD_EXCEPTION = 207
    FRAME_SENT = 208
    FRAME_RECEIVED = 209
    NO_NEED_RESPONSE = 210
    CALLBACK_EXCEPTION = 211
    FRAME_DROPPED = 300
    CRC_MISMATCH = 301
    DECRYPT_FAILED = 302
    SENT_DECRYPT_FAILED = 303
    MESSAGE_NOT_JSON = 304
    JSON_PARSE_ERROR = 305
    DEVICE_OFFLINE = 400
    ENCRYPT_FAILED = 401
    ANSWER_TOO_LONG = 402
    COMMAND_EXCEPTION = 403
    COMMAND_TIMED_OUT = 404
    LATE_ANSWER = 405
    CALLBACK_ALREADY_SET = 406
    SEARCH_SENT = 500
    SEARCH_FAILED = 501
    DATAGRAM_RECEIVED = 502
    DATAGRAM_DROPPED = 503
    DISCOVERY_EXCEPTION = 504
    MODIFY_ANSWER_TOO_LONG = 505
    MODIFY_EXCEPTION = 506


class RequestHead(Record):
    """struct RequestHead of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("reserved", c_int),
    ]
    _builders_ = ()
    _readers_ = ()


class ResponseHead(Record):
    """struct ResponseHead of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("result", c_int),
        ("errorCode", c_uint),
        ("errorMessage", c_char * 256),
    ]
    _builders_ = ()
    _readers_ = ()


class ReportHead(Record):
    """struct ReportHead of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("eventCode", c_int),
    ]
    _builders_ = ()
    _readers_ = ()


class TextRequest(Record):
    """struct TextRequest of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("reserved", c_int),
        ("content", c_char * 256),
    ]
    _builders_ = (
        "DeviceResetToChar",
        "SetTimeToChar",
        "NotifyDeviceUpdateToChar",
        "ReadCertificateToChar",
        "DeleteCertificateToChar",
        "TextLedVoiceToChar",
    )
    _readers_ = ("CharToNotifyDeviceUpdate", "CharToTextLedVoice")


class DeviceRegisterResponse(Record):
    """struct DeviceRegisterResponse of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("result", c_int),
        ("errorCode", c_uint),
        ("errorMessage", c_char * 256),
        ("aesKey", c_char * 256),
    ]
    _builders_ = ("DeviceRegisterResponseToChar",)
    _readers_ = ("CharToDeviceRegisterResponse",)


class DeviceInfo(Record):
    """struct DeviceInfo of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("reserved", c_int),
        ("type", c_int64),
        ("hasInit", c_int),
        ("deviceID", c_char * 21),
        ("manufacturer", c_char * 255),
        ("macNO", c_int),
        ("locationAddr", c_char * 255),
        ("name", c_char * 255),
        ("gateWay", c_char * 16),
        ("ip", c_char * 16),
        ("mac", c_char * 21),
        ("mask", c_char * 16),
        ("version", c_char * 64),
        ("masterIP", c_char * 255),
        ("port", c_int),
        ("reserved2", c_char * 68),
    ]
    _builders_ = ("ModifyIpPortSendToChar",)
    _readers_ = ("CharToDeviceRegister", "CharToDeviceInfo")


class SubDevice(Record):
    """struct SubDevice of orvix_records.h."""

    _fields_ = [
        ("deviceID", c_char * 21),
        ("deviceName", c_char * 32),
        ("manufacturer", c_char * 16),
        ("subDeviceType", c_int),
        ("version", c_char * 32),
    ]
    _builders_ = ()
    _readers_ = ()


class ReadSubDeviceResponse(Record):
    """struct ReadSubDeviceResponse of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("result", c_int),
        ("errorCode", c_uint),
        ("errorMessage", c_char * 256),
        ("count", c_int),
        ("subDevice", SubDevice * 3),
    ]
    _builders_ = ()
    _readers_ = ("CharToReadSubDeviceResponse",)


class ReadTimeResponse(Record):
    """struct ReadTimeResponse of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("result", c_int),
        ("errorCode", c_uint),
        ("errorMessage", c_char * 256),
        ("time", c_char * 32),
    ]
    _builders_ = ()
    _readers_ = ("CharToReadTime",)


class ReadVersionResponse(Record):
    """struct ReadVersionResponse of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("result", c_int),
        ("errorCode", c_uint),
        ("errorMessage", c_char * 256),
        ("appVersionInfo", c_char * 64),
        ("algVersionInfo", c_char * 64),
    ]
    _builders_ = ()
    _readers_ = ("CharToReadVersionResponse",)


class DeviceParameter(Record):
    """struct DeviceParameter of orvix_records.h."""

    _fields_ = [
        ("deviceID", c_char * 21),
        ("fileServerUrl", c_char * 255),
        ("ntpServer", c_char * 255),
        ("httpUserName", c_char * 255),
        ("httpPassword", c_char * 32),
        ("talkIP1", c_char * 255),
        ("talkPort1", c_int),
        ("startTime", c_char * 32),
        ("endTime", c_char * 32),
        ("talkIP2", c_char * 255),
        ("talkPort2", c_int),
        ("macNo", c_int),
        ("camera1RtspAddr", c_char * 255),
        ("camera2RtspAddr", c_char * 255),
        ("deviceEntryType", c_int),
        ("camerasSynergism", c_int),
        ("openGateFlag", c_int),
        ("permitCardType", c_int),
        ("sensorTimeout", c_int),
    ]
    _builders_ = ()
    _readers_ = ()


class SetParameterRequest(Record):
    """struct SetParameterRequest of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("reserved", c_int),
        ("parameter", DeviceParameter),
    ]
    _builders_ = ("SetParameterToChar",)
    _readers_ = ()


class ReadParameterResponse(Record):
    """struct ReadParameterResponse of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("result", c_int),
        ("errorCode", c_uint),
        ("errorMessage", c_char * 256),
        ("parameter", DeviceParameter),
        ("reserved", c_char * 12),
    ]
    _builders_ = ()
    _readers_ = ("CharToReadParameter",)


class VolLevel(Record):
    """struct VolLevel of orvix_records.h."""

    _fields_ = [
        ("settedLevel", c_int),
        ("startTime", c_char * 32),
        ("endTime", c_char * 32),
    ]
    _builders_ = ()
    _readers_ = ()


class SetVolRequest(Record):
    """struct SetVolRequest of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("reserved", c_int),
        ("levelCount", c_int),
        ("level", VolLevel * 10),
        ("defualtLevel", c_int),
    ]
    _builders_ = ("SetVolToChar",)
    _readers_ = ()


class ReadVolResponse(Record):
    """struct ReadVolResponse of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("result", c_int),
        ("errorCode", c_uint),
        ("errorMessage", c_char * 256),
        ("levelCount", c_int),
        ("level", VolLevel * 10),
        ("defualtLevel", c_int),
    ]
    _builders_ = ()
    _readers_ = ("CharToReadVol",)


class Certificate(Record):
    """struct Certificate of orvix_records.h."""

    _fields_ = [
        ("startTime", c_char * 32),
        ("endTime", c_char * 32),
        ("subDeviceID", c_char * 21),
        ("userType", c_uint),
        ("credenceType", c_uint),
        ("credenceNo", c_char * 255),
        ("userName", c_char * 255),
        ("userID", c_char * 21),
        ("opTime", c_char * 32),
        ("placeNo", c_char * 255),
        ("placeLockNo", c_char * 255),
        ("reserved", c_char * 67),
    ]
    _builders_ = ("CertificateToChar",)
    _readers_ = ()


class LoadCertificateRequest(Record):
    """struct LoadCertificateRequest of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("reserved", c_int),
        ("certificate", Certificate),
    ]
    _builders_ = ("LoadCertificateToChar",)
    _readers_ = ()


class ReadCertificateResponse(Record):
    """struct ReadCertificateResponse of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("result", c_int),
        ("errorCode", c_uint),
        ("errorMessage", c_char * 256),
        ("certificate", Certificate),
    ]
    _builders_ = ()
    _readers_ = ("CharToReadCertificateResponse",)


class LoadCertificateInBatchRequest(Record):
    """struct LoadCertificateInBatchRequest of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("reserved", c_int),
        ("count", c_int),
        ("certificate", Certificate * 100),
    ]
    _builders_ = ("LoadCertificateInBatchToChar",)
    _readers_ = ()


class LoadCertificateInBatchSendRequest(Record):
    """struct LoadCertificateInBatchSendRequest of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("reserved", c_int),
        ("fileID", c_char * 255),
        ("opTime", c_char * 32),
    ]
    _builders_ = ("LoadCertificateInBatchSendToChar",)
    _readers_ = ()


class ReadCertificateInBatchResponse(Record):
    """struct ReadCertificateInBatchResponse of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("result", c_int),
        ("errorCode", c_uint),
        ("errorMessage", c_char * 256),
        ("fileID", c_char * 256),
    ]
    _builders_ = ()
    _readers_ = ("CharToReadCertificateInBatchReceive",)


class DeleteCertificateInBatchRequest(Record):
    """struct DeleteCertificateInBatchRequest of orvix_records.h."""

    _fields_ = [
        ("credenceType", c_uint),
        ("opTime", c_char * 32),
    ]
    _builders_ = ("DeleteCertificateInBatchSendToChar",)
    _readers_ = ("CharToDeleteCertificateInBatchSend",)


class ReadCertificateCountResponse(Record):
    """struct ReadCertificateCountResponse of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("result", c_int),
        ("errorCode", c_uint),
        ("errorMessage", c_char * 256),
        ("count", c_int),
    ]
    _builders_ = ()
    _readers_ = ("CharToReadCertificateTotalCount",)


class BlackAndWhiteListRequest(Record):
    """struct BlackAndWhiteListRequest of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("reserved", c_int),
        ("status", c_int),
        ("startTime", c_char * 32),
        ("endTime", c_char * 32),
        ("carNo", c_char * 255),
        ("userID", c_char * 255),
        ("userName", c_char * 255),
        ("opTime", c_char * 255),
        ("remark", c_char * 32),
        ("sheetType", c_int),
    ]
    _builders_ = ("DownloadBlackAndWhiteListToChar",)
    _readers_ = ()


class RemainSpaceRequest(Record):
    """struct RemainSpaceRequest of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("reserved", c_int),
        ("remaningSpace", c_int),
        ("allSpace", c_int),
    ]
    _builders_ = ("RemainSpaceToChar",)
    _readers_ = ("CharToRemainSpace",)


class GateControlRequest(Record):
    """struct GateControlRequest of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("reserved", c_int),
        ("operateType", c_uint),
        ("locationAddr", c_char * 21),
        ("userID", c_char * 21),
        ("userType", c_uint),
    ]
    _builders_ = ("GateControlSendToChar",)
    _readers_ = ("CharToGateControlSend",)


class ManualThroughRequest(Record):
    """struct ManualThroughRequest of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("reserved", c_int),
        ("credenceNo", c_char * 255),
        ("userID", c_char * 21),
        ("userType", c_uint),
        ("throughType", c_int),
        ("ledDisplayText", c_char * 255),
        ("speakText", c_char * 255),
    ]
    _builders_ = ("ManualThroughSendToChar",)
    _readers_ = ()


class SnapPictureResponse(Record):
    """struct SnapPictureResponse of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("result", c_int),
        ("errorCode", c_uint),
        ("errorMessage", c_char * 256),
        ("imageID", c_char * 256),
    ]
    _builders_ = ()
    _readers_ = ("CharToSnapPictureReceive",)


class DeviceState(Record):
    """struct DeviceState of orvix_records.h."""

    _fields_ = [
        ("deviceType", c_int),
        ("deviceID", c_char * 21),
        ("deviceStatus", c_int),
    ]
    _builders_ = ()
    _readers_ = ()


class DeviceStateReport(Record):
    """struct DeviceStateReport of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("reserved", c_int),
        ("count", c_int),
        ("deviceState", DeviceState * 3),
    ]
    _builders_ = ()
    _readers_ = ("CharToReportDeviceState",)


class RecordUploadReport(Record):
    """struct RecordUploadReport of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("eventCode", c_int),
        ("deviceID", c_char * 21),
        ("onlineFlag", c_int),
        ("recordTime", c_char * 32),
        ("recordType", c_int),
        ("credenceType", c_uint),
        ("userID", c_char * 21),
        ("userType", c_uint),
        ("picName", (c_char * 255) * 10),
        ("gateOpenMode", c_int),
        ("credenceNo", c_char * 255),
        ("recCarNOColor", c_char * 255),
        ("carLogo", c_char * 255),
        ("carType", c_char * 255),
        ("deviceEntryType", c_int),
        ("reserved", c_char * 260),
    ]
    _builders_ = ()
    _readers_ = ("CharToRecordUploadSend",)


class EventReport(Record):
    """struct EventReport of orvix_records.h."""

    _fields_ = [
        ("command", c_char * 48),
        ("eventCode", c_int),
        ("deviceID", c_char * 21),
        ("eventType", c_int),
        ("address", c_char * 255),
        ("time", c_char * 32),
        ("description", c_char * 255),
        ("picID", c_char * 255),
        ("reserved", c_char * 1023),
    ]
    _builders_ = ()
    _readers_ = ("CharToEventReportSend",)


class OrvixDeviceStats(Counters):
    """struct OrvixDeviceStats of orvix.h."""

    _fields_ = [
        ("size", c_uint32),
        ("port", c_uint16),
        ("reserved", c_uint16),
        ("id", c_char * 24),
        ("ip", c_char * 16),
        ("connectionId", c_uint64),
        ("connectedAtMs", c_int64),
        ("lastFrameAtMs", c_int64),
        ("framesIn", c_uint64),
        ("bytesIn", c_uint64),
        ("framesOut", c_uint64),
        ("bytesOut", c_uint64),
        ("droppedMagic", c_uint64),
        ("droppedLength", c_uint64),
        ("droppedCrc", c_uint64),
        ("droppedDecrypt", c_uint64),
        ("droppedJson", c_uint64),
        ("heartbeats", c_uint64),
        ("reports", c_uint64),
        ("commandsSent", c_uint64),
        ("commandsAnswered", c_uint64),
        ("commandsTimedOut", c_uint64),
        ("commandsLost", c_uint64),
        ("answersLate", c_uint64),
        ("lastRttUs", c_uint64),
    ]


class OrvixStats(Counters):
    """struct OrvixStats of orvix.h."""

    _fields_ = [
        ("size", c_uint32),
        ("devicesReachable", c_uint32),
        ("connectionsOpen", c_uint64),
        ("connectionsAccepted", c_uint64),
        ("registrationsAccepted", c_uint64),
        ("registrationsRefused", c_uint64),
        ("unregisteredClosed", c_uint64),
        ("framesIn", c_uint64),
        ("bytesIn", c_uint64),
        ("framesOut", c_uint64),
        ("bytesOut", c_uint64),
        ("droppedMagic", c_uint64),
        ("droppedLength", c_uint64),
        ("droppedCrc", c_uint64),
        ("droppedDecrypt", c_uint64),
        ("droppedJson", c_uint64),
        ("heartbeats", c_uint64),
        ("reports", c_uint64),
        ("commandsSent", c_uint64),
        ("commandsAnswered", c_uint64),
        ("commandsTimedOut", c_uint64),
        ("commandsLost", c_uint64),
        ("answersLate", c_uint64),
        ("datagramsDropped", c_uint64),
    ]


RECORDS = (
    RequestHead,
    ResponseHead,
    ReportHead,
    TextRequest,
    DeviceRegisterResponse,
    DeviceInfo,
    SubDevice,
    ReadSubDeviceResponse,
    ReadTimeResponse,
    ReadVersionResponse,
    DeviceParameter,
    SetParameterRequest,
    ReadParameterResponse,
    VolLevel,
    SetVolRequest,
    ReadVolResponse,
    Certificate,
    LoadCertificateRequest,
    ReadCertificateResponse,
    LoadCertificateInBatchRequest,
    LoadCertificateInBatchSendRequest,
    ReadCertificateInBatchResponse,
    DeleteCertificateInBatchRequest,
    ReadCertificateCountResponse,
    BlackAndWhiteListRequest,
    RemainSpaceRequest,
    GateControlRequest,
    ManualThroughRequest,
    SnapPictureResponse,
    DeviceState,
    DeviceStateReport,
    RecordUploadReport,
    EventReport,
)
COUNTERS = (OrvixDeviceStats, OrvixStats)
