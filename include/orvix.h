/*
 * liborvix: host-side library for parking and access-control field devices.
 *
 * A host program loads the library, starts it with Orvix_Init, installs its callbacks and
 * talks to devices with Orvix_Common (TCP) and Orvix_Search / Orvix_ModifyDeviceIPAndPort
 * (UDP discovery). This header is C99 and usable from C and C++; it declares everything the
 * library exports. Records and converters: orvix_records.h; JSON tree: orvix_json.h;
 * payload cipher: orvix_cipher.h (all included below).
 *
 * Threading: every exported function may be called from any host thread, except that
 * Orvix_Init and Orvix_Release must not overlap any other call and must not be called from
 * inside a callback. Callbacks run on the library's own threads (a device connection's
 * receive thread, or the UDP receive thread), never on the calling thread; the library waits
 * for each callback to return, so a slow callback delays that connection.
 *
 * Inside a callback: Orvix_Common and Orvix_CommonAsync to another device, Orvix_IsOnline,
 * the setters, the names and texts, the device list and the counters are safe. Orvix_Common to
 * the device whose callback is running returns 14 at once (its answer would arrive on the very
 * thread that waits); Orvix_CommonAsync to it is fine. Orvix_Init and Orvix_Release are not.
 */
#ifndef ORVIX_H
#define ORVIX_H

#include <stdbool.h>
#include <stdint.h>

#include "orvix_export.h"

ORVIX_EXTERN_C_BEGIN

/* Result codes of the exported host functions (Orvix_Init reports with 1 and 0 instead). */
enum OrvixResult {
    ORVIX_OK = 0,             /* done; a command was answered with "result" 0 */
    ORVIX_NO_DEVICE = 1,      /* no open, registered connection under this identifier */
    ORVIX_TIMEOUT = 2,        /* no answer within the command time-out */
    ORVIX_FAILED = 3,         /* Orvix_Common: answer "result" not 0; address change: send failed */
    ORVIX_NOT_INIT = 7,       /* the library is not initialised */
    ORVIX_BUFFER_SMALL = 8,   /* the answer does not fit the caller's buffer */
    ORVIX_BAD_REQUEST = 9,    /* the command could not be built: JSON length negative or
                                 81920 bytes or more, or a null argument */
    ORVIX_ONLINE = 10,        /* Orvix_IsOnline: the device is on line */
    ORVIX_SEARCH_FAILED = 11, /* the discovery broadcast could not be sent */
    ORVIX_CONN_LOST = 12,     /* the connection ended before the answer arrived; the device
                                 may or may not have carried the command out */
    ORVIX_EXCEPTION = 13,     /* an internal error (a standard exception) ended the call */
    ORVIX_IN_CALLBACK = 14    /* a command to a device from inside one of that device's own
                                 callbacks, or an address change from the callback of a
                                 discovery answer (its answer could never be read); nothing
                                 was sent */
};

/*
 * The command codes of the catalogue; the constant's name is the catalogue name without its
 * "COM_" / "PAK_" prefix and "_YX" suffix (Orvix_CommandName gives the full name). Devices send
 * 3 and 90 to 93 on their own; 1 and 2 travel on the discovery channel; the host sends the rest.
 */
enum OrvixCommand {
    ORVIX_CMD_DEV_SEARCH = 1,
    ORVIX_CMD_MODIFY_IP_PORT = 2,
    ORVIX_CMD_DEV_REGISTER = 3,
    ORVIX_CMD_QUERY_DEV_INFO = 4,
    ORVIX_CMD_READ_PARAMETER = 5,
    ORVIX_CMD_SET_PARAMETER = 6,
    ORVIX_CMD_READ_VOL = 7,
    ORVIX_CMD_SET_VOL = 8,
    ORVIX_CMD_DEV_RESET = 20,
    ORVIX_CMD_READ_TIME = 21,
    ORVIX_CMD_SET_TIME = 22,
    ORVIX_CMD_CORRECTION = 23,
    ORVIX_CMD_READ_SYSTEM_VERSION = 24,
    ORVIX_CMD_NOTIFY_UPDATE = 25,
    ORVIX_CMD_LOAD_CERTIFICATE = 50,
    ORVIX_CMD_READ_CERTIFICATE = 51,
    ORVIX_CMD_DELETE_CERTIFICATE = 52,
    ORVIX_CMD_LOAD_CERTIFICATE_IN_BATCH = 53,
    ORVIX_CMD_READ_CERTIFICATE_IN_BATCH = 54,
    ORVIX_CMD_DELETE_CERTIFICATE_IN_BATCH = 55,
    ORVIX_CMD_READ_CERTIFICATE_COUNT = 56,
    ORVIX_CMD_DOWNLOAD_BLACK_AND_WHITE_LIST = 60,
    ORVIX_CMD_LOAD_LEFT_CAR_SEAT = 65,
    ORVIX_CMD_GATE_CONTROL = 70,
    ORVIX_CMD_MANUAL_THROUGH = 71,
    ORVIX_CMD_SNAP_PICTURE = 72,
    ORVIX_CMD_RESET_DG = 73,
    ORVIX_CMD_LED_DISPLAY = 74,
    ORVIX_CMD_LOAD_LED_INFO = 75,
    ORVIX_CMD_PLAY_VOICE = 76,
    ORVIX_CMD_HEARTBEAT = 90,
    ORVIX_CMD_UPLOAD_DEV_STATUS = 91,
    ORVIX_CMD_UPLOAD_RECORD = 92,
    ORVIX_CMD_UPLOAD_EVENT = 93
};

/* Largest payload of one frame, and the size of every answer buffer the library fills. */
#define ORVIX_MAX_PAYLOAD 81920

/*
 * Device callback: a heartbeat, a status / record / event report, or a discovery answer.
 * id: NUL-terminated device identifier (at most 20 characters); cmd: command code;
 * json/len: the message text (NUL-terminated). Return true when the host accepts the
 * message (true); a report is answered with "result" 0 for true and 1 for false. A heartbeat
 * or report whose text is not a JSON object (a UTF-8 byte-order mark before it, an array)
 * arrives as it is, and is answered all the same.
 */
typedef bool (*DeviceCallBack)(const char* id, uint16_t cmd, const char* json, int32_t len);

/*
 * Need-response callback: a device registers (command 3). The host writes its answer, a
 * registration-response JSON text, NUL-terminated into answer (81920 bytes; the first 8 bytes
 * are zero on entry) and its length into *answerLen. The library replaces "aesKey" with the
 * connection key. A registration is accepted when the answer's "result" is the integer 0; an
 * answer that is not JSON, or whose "result" is missing, text, a number with a fraction or an
 * integer outside the 32-bit range, refuses the device (it is told "result" 1).
 */
typedef void (*NeedResponseCallBack)(const char* id, uint16_t cmd, const char* json, int32_t len,
                                     char* answer, int32_t* answerLen);

/* Offline callback: a device connection has ended; id is the identifier under which it was last
 * reachable (accepted), when no other reachable connection of that identifier runs, else "". */
typedef void (*OfflineCallBack)(const char* id);

/*
 * Starts the library: the log, the device registry, the TCP listener on `port` and the UDP
 * discovery channel. `level` is the log's minimum level
 * (0 everything, 1 information, 2 errors, 3 nothing).
 * Returns 1 when the library runs (also when it already ran: the arguments are then ignored),
 * 0 when start-up failed (everything built is released again).
 */
ORVIX_API int Orvix_Init(uint16_t port, int level);

/*
 * Stops the library: closes the listener, the discovery channel and every device connection,
 * waits until every library thread has ended, clears the callbacks and closes the log.
 * Settings (command time-out, log path) survive. Must not overlap any other call. Called from
 * one of the library's callbacks it would wait for its own thread: it then does nothing but
 * print a line on standard error (a debug build of the library stops there instead).
 */
ORVIX_API void Orvix_Release(void);

/* Callback setters: the first function set stays until Orvix_Release; a later call changes
 * nothing and writes a level-2 log line (ORVIX_EV_CALLBACK_ALREADY_SET). */
ORVIX_API void Orvix_SetCallBack(DeviceCallBack cb);
ORVIX_API void Orvix_SetNeedResponseCallBack(NeedResponseCallBack cb);
ORVIX_API void Orvix_SetOfflineCallBack(OfflineCallBack cb);

/* Command time-out in milliseconds (default 6000): how long command calls wait, and the request
 * time-out of device connections accepted afterwards. */
ORVIX_API void Orvix_SetTimeOut(int ms);

/* Request time-out of one connected device: how long a command may stay queued unsent and
 * listed for its answer. It does not change how long Orvix_Common waits: a command whose request
 * outlived it waits on for the command time-out and returns 2, or 12 as soon as the connection
 * ends. Returns 0 when set, 1 when no such device (also while the library is not
 * initialised). */
ORVIX_API int Orvix_SetDeviceTimeOut(const char* id, int ms);

/* Directory of the log files, read whenever a log file is opened. A path of 1024 bytes or more
 * is refused (the setting stays as it was). */
ORVIX_API void Orvix_SetLogPath(const char* path);

/* Returns 10 when a registered connection of the device is running, else 1. */
ORVIX_API int Orvix_IsOnline(const char* id);

/*
 * Sends command `cmd` with its JSON text to a device and blocks until the answer arrives or the
 * command time-out passes. On entry *answerLen holds the size of `answer`; on success it holds
 * the answer's length (the text followed by zero bytes, so it is always NUL-terminated).
 * The command time-out counts from the call's start and bounds the whole call, the write of
 * the frame included.
 * Returns 0 (answered, "result" 0), 1 (no such device), 2 (no answer in time), 3 (answered,
 * "result" not 0: the answer is in the buffer all the same), 7 (not initialised), 8 (answer
 * too long for the buffer; buffer and length unchanged), 9 (JSON length negative or 81920 or
 * more, or a null argument), 12 (the connection ended before the answer arrived; returned as
 * soon as it ends), 13 (internal error), 14 (called from a callback of this same device).
 * An answer counts as "result" 0 only when its "result" is the integer 0: a "result" outside
 * the 32-bit range or written with a fraction gives 3. A missing "result", or one written as
 * text, reads as 0 (as GetResult reads it).
 */
ORVIX_API int Orvix_Common(const char* id, uint16_t cmd, const char* json, int32_t jsonLen,
                           char* answer, int32_t* answerLen);

/*
 * Broadcasts a device search on the local network (UDP port 30001) and returns at once; the
 * answers reach the device callback. Returns 0 when sent, 11 when the broadcast failed, 7 when
 * the library is not initialised.
 */
ORVIX_API int Orvix_Search(void);

/*
 * Broadcasts an address-change request (UDP port 30002) and blocks until the first answer or
 * the command time-out. Returns 0 (answered; the answer is in the buffer), 2 (no answer),
 * 3 (broadcast failed), 7 (not initialised), 8 (answer too long), 9 (text longer than 81862
 * bytes, negative length or null argument), 13 (internal error), 14 (called from the device
 * callback of a discovery answer, on the discovery channel's thread, which alone reads the
 * answer: returned at once, nothing sent). Calls must not overlap.
 */
ORVIX_API int Orvix_ModifyDeviceIPAndPort(const char* json, int32_t jsonLen, char* answer,
                                          int32_t* answerLen);

/* ---- Additions of version 1.1 (version node ORVIX_1.1 of the export map) ------------------ */

/* "MAJOR.MINOR.PATCH" of the library that is loaded (the same as orvix.pc). Static text. */
ORVIX_API const char* Orvix_Version(void);

/* The catalogue name of a command code ("COM_READ_TIME_YX" for 21), or NULL for an unknown code.
 * Static text. */
ORVIX_API const char* Orvix_CommandName(uint16_t code);

/* A short English text for a result code (0-3, 7-14); a fixed text for any other. Never NULL;
 * static text. */
ORVIX_API const char* Orvix_StrError(int code);

/*
 * Callbacks with a user pointer. Each setter fills the same set-once slot as its plain setter
 * (Orvix_SetCallBack, ...): the first function set, plain or Ex, stays until Orvix_Release.
 * `user` is handed back unchanged as the first argument; the caller keeps it valid until
 * Orvix_Release has returned.
 */
typedef bool (*DeviceCallBackEx)(void* user, const char* id, uint16_t cmd, const char* json,
                                 int32_t len);
typedef void (*NeedResponseCallBackEx)(void* user, const char* id, uint16_t cmd,
                                       const char* json, int32_t len, char* answer,
                                       int32_t* answerLen);
typedef void (*OfflineCallBackEx)(void* user, const char* id);
ORVIX_API void Orvix_SetCallBackEx(DeviceCallBackEx cb, void* user);
ORVIX_API void Orvix_SetNeedResponseCallBackEx(NeedResponseCallBackEx cb, void* user);
ORVIX_API void Orvix_SetOfflineCallBackEx(OfflineCallBackEx cb, void* user);

/*
 * Asynchronous command. Returns at once: 0 when the command was handed to the device's
 * connection; then `cb` is called exactly once (also when another callback threw), on a
 * library thread, with the result that
 * Orvix_Common would have given (0, 2, 3 or 12) and the answer text with its length (the text
 * is followed by a NUL), or NULL and 0 without an answer. Otherwise returns 1 (no such device),
 * 7 (not initialised) or 9 (JSON length negative or 81920 or more, a null id, or a null cb)
 * and never calls `cb`. The command time-out (Orvix_SetTimeOut) counts from this call.
 * No thread is made per command: time-outs are found by the registry's watch, so a time-out
 * is reported up to half a second late. Orvix_Release calls every pending callback (with 12)
 * before it returns; none is called afterwards. The answer text is valid during the callback
 * only. A callback may issue further asynchronous commands; it must not block and must not
 * call Orvix_Release. `user` is handed back unchanged. Commands to one device leave in the
 * order they were handed over, blocking and asynchronous alike.
 */
typedef void (*OrvixAnswerCallBack)(void* user, const char* id, uint16_t cmd, int result,
                                    const char* answer, int32_t answerLen);
ORVIX_API int Orvix_CommonAsync(const char* id, uint16_t cmd, const char* json, int32_t jsonLen,
                                OrvixAnswerCallBack cb, void* user);

/* Size of one entry of Orvix_ListDevices: an identifier of at most 20 characters and its NUL. */
#define ORVIX_ID_SIZE 21

/*
 * The devices that are reachable now. Fills up to `maxIds` entries of 21 bytes each
 * (NUL-terminated identifiers, in no particular order) and returns how many devices are
 * reachable, which may exceed `maxIds` (call again with a larger buffer). `ids` may be NULL
 * when `maxIds` is 0. Returns -9 (-ORVIX_BAD_REQUEST) for a negative `maxIds` or a NULL `ids`
 * with a positive `maxIds`, -7 when the library is not initialised. Never blocks on a device.
 */
ORVIX_API int Orvix_ListDevices(char* ids, int maxIds);

/*
 * Counters of one device's reachable connection. The caller sets `size` to sizeof the record
 * it was compiled with (at least ORVIX_DEVICE_STATS_SIZE_V1); the library fills at most that
 * many bytes and sets `size` to the number it filled, so the record can grow. Counters are
 * read without stopping the connection; each is exact, but they are not one snapshot. Times
 * are milliseconds since the epoch (0: never). Frames dropped are counted by reason.
 */
typedef struct OrvixDeviceStats {
    uint32_t size;                 /* in: sizeof the caller's record; out: bytes filled */
    uint16_t port;                 /* the device's TCP port, as the host sees it */
    uint16_t reserved;
    char id[24];                   /* the identifier, NUL-terminated */
    char ip[16];                   /* the device's IPv4 address, dotted, NUL-terminated */
    uint64_t connectionId;         /* unique in this process, never reused */
    int64_t connectedAtMs;         /* when the connection was accepted */
    int64_t lastFrameAtMs;         /* when the last whole frame arrived */
    uint64_t framesIn, bytesIn;    /* whole frames received, and their bytes with headers */
    uint64_t framesOut, bytesOut;  /* frames written, and their bytes with headers */
    uint64_t droppedMagic;         /* headers without the magic */
    uint64_t droppedLength;        /* announced payload longer than 81920 bytes, or empty */
    uint64_t droppedCrc;           /* checksum mismatch */
    uint64_t droppedDecrypt;       /* payload that does not decrypt with the key */
    uint64_t droppedJson;          /* device messages whose text is not a JSON object (handed
                                      on and answered all the same) */
    uint64_t heartbeats;           /* heartbeats received */
    uint64_t reports;              /* status, record and event reports received */
    uint64_t commandsSent;         /* host commands written to the device */
    uint64_t commandsAnswered;     /* ... answered in time */
    uint64_t commandsTimedOut;     /* ... not answered within the time-out */
    uint64_t commandsLost;         /* ... whose connection ended first */
    uint64_t answersLate;          /* answers that matched no waiting command */
    uint64_t lastRttUs;            /* round trip of the last answered command, microseconds */
} OrvixDeviceStats;
#define ORVIX_DEVICE_STATS_SIZE_V1 208

/* Returns 0 (filled), 1 (no reachable connection under this identifier), 7 (not initialised)
 * or 9 (a NULL argument or a `size` below ORVIX_DEVICE_STATS_SIZE_V1; nothing written). */
ORVIX_API int Orvix_GetDeviceStats(const char* id, OrvixDeviceStats* stats);

/* Library-wide sums since Orvix_Init, over ended connections too, with the same `size` rule. */
typedef struct OrvixStats {
    uint32_t size;                 /* in: sizeof the caller's record; out: bytes filled */
    uint32_t devicesReachable;     /* devices reachable now */
    uint64_t connectionsOpen;      /* connections open now, registered or not */
    uint64_t connectionsAccepted;  /* TCP connections accepted */
    uint64_t registrationsAccepted;/* registrations the host accepted */
    uint64_t registrationsRefused; /* registrations refused (by the host, or failing closed) */
    uint64_t unregisteredClosed;   /* connections closed for not registering in time or over
                                      the bound on unregistered connections */
    uint64_t framesIn, bytesIn, framesOut, bytesOut;
    uint64_t droppedMagic, droppedLength, droppedCrc, droppedDecrypt, droppedJson;
    uint64_t heartbeats, reports;
    uint64_t commandsSent, commandsAnswered, commandsTimedOut, commandsLost, answersLate;
    uint64_t datagramsDropped;     /* discovery datagrams that were not discovery answers */
} OrvixStats;
#define ORVIX_STATS_SIZE_V1 184

/* Returns 0 (filled), 7 (not initialised) or 9 (NULL, or `size` below ORVIX_STATS_SIZE_V1). */
ORVIX_API int Orvix_GetStats(OrvixStats* stats);

/*
 * Log callback beside the log file: every line the log writes (same level filter), converted
 * to UTF-8, without its line end, on the thread that logs it, while the log's lock is held.
 * NULL removes it. The file stays as it is (GBK). The callback must not call into the library
 * and must not block; `user` is handed back unchanged.
 */
typedef void (*OrvixLogCallBack)(void* user, int level, const char* line);
ORVIX_API void Orvix_SetLogCallBack(OrvixLogCallBack cb, void* user);

/*
 * Stable codes of the log's lines (OrvixLogRecord.event). A code keeps its number for good;
 * new ones are only added.
 */
typedef enum OrvixLogEvent {
    ORVIX_EV_NONE = 0,                  /* never handed out: every line has its own code */
    /* Start-up and the TCP listener. */
    ORVIX_EV_SOCKET_INIT = 100,
    ORVIX_EV_SOCKET_UNINIT = 101,
    ORVIX_EV_LISTEN_SOCKET_FAILED = 102,
    ORVIX_EV_BIND_FAILED = 103,
    ORVIX_EV_LISTEN_FAILED = 104,
    ORVIX_EV_LISTENER_STARTED = 105,
    ORVIX_EV_LISTENER_START_FAILED = 106,
    ORVIX_EV_CONNECTION_ACCEPTED = 107,
    ORVIX_EV_ACCEPT_FAILED = 108,
    ORVIX_EV_LISTENER_EXCEPTION = 109,
    /* Device connections. */
    ORVIX_EV_REGISTRATION_ACCEPTED = 200,
    ORVIX_EV_REGISTRATION_REFUSED = 201,
    ORVIX_EV_REGISTRATION_ANSWER_INVALID = 202,
    ORVIX_EV_CONNECTION_ENDED = 203,    /* the text says why */
    ORVIX_EV_SEND_FAILED = 204,
    ORVIX_EV_SEND_EXCEPTION = 205,
    ORVIX_EV_RECEIVE_EXCEPTION = 206,
    ORVIX_EV_THREAD_EXCEPTION = 207,
    ORVIX_EV_FRAME_SENT = 208,          /* level 0: the plain text of a frame sent */
    ORVIX_EV_FRAME_RECEIVED = 209,      /* level 0: the plain text of a frame received */
    ORVIX_EV_NO_NEED_RESPONSE = 210,    /* a registration arrived and no need-response callback
                                           is set: the device cannot come on line */
    ORVIX_EV_CALLBACK_EXCEPTION = 211,  /* a host callback or a completion threw; ignored */
    /* Frames that are dropped. */
    ORVIX_EV_FRAME_DROPPED = 300,       /* bad magic, length over the limit, bad checksum */
    ORVIX_EV_CRC_MISMATCH = 301,
    ORVIX_EV_DECRYPT_FAILED = 302,
    ORVIX_EV_SENT_DECRYPT_FAILED = 303,
    ORVIX_EV_MESSAGE_NOT_JSON = 304,
    ORVIX_EV_JSON_PARSE_ERROR = 305,    /* the JSON parser's error line (also on stderr) */
    /* Host commands. */
    ORVIX_EV_DEVICE_OFFLINE = 400,
    ORVIX_EV_ENCRYPT_FAILED = 401,
    ORVIX_EV_ANSWER_TOO_LONG = 402,
    ORVIX_EV_COMMAND_EXCEPTION = 403,
    ORVIX_EV_COMMAND_TIMED_OUT = 404,
    ORVIX_EV_LATE_ANSWER = 405,
    ORVIX_EV_CALLBACK_ALREADY_SET = 406,
    /* The discovery channel. */
    ORVIX_EV_SEARCH_SENT = 500,
    ORVIX_EV_SEARCH_FAILED = 501,
    ORVIX_EV_DATAGRAM_RECEIVED = 502,
    ORVIX_EV_DATAGRAM_DROPPED = 503,
    ORVIX_EV_DISCOVERY_EXCEPTION = 504,
    ORVIX_EV_MODIFY_ANSWER_TOO_LONG = 505,
    ORVIX_EV_MODIFY_EXCEPTION = 506
} OrvixLogEvent;

/* One line of the log as a record. The texts are UTF-8 and live until the callback returns. */
typedef struct OrvixLogRecord {
    uint32_t size;          /* sizeof the record the library fills (grows only at the end) */
    int32_t level;          /* 0 detail, 1 information, 2 error */
    int32_t event;          /* an OrvixLogEvent */
    const char* deviceId;   /* the device's identifier, "" when the line names none */
    const char* peerIp;     /* the peer's address, "" when the line names none */
    int32_t peerPort;       /* the peer's port, 0 when the line names none */
    int64_t timeMs;         /* when the line was written: milliseconds since 1970 (UTC) */
    const char* text;       /* the line in English, without a line end */
    const char* original;   /* the line as the log file has it, in UTF-8, without a line end */
} OrvixLogRecord;

/*
 * Record callback beside the log file and the line callback: one record for every line the log
 * writes (same level filter), and for the JSON parser's error line, on the thread that logs it,
 * while the log's lock is held. NULL removes it; a later call replaces it. The same rules as
 * for Orvix_SetLogCallBack: it must not call into the library and must not block.
 */
typedef void (*OrvixLogCallBackEx)(void* user, const OrvixLogRecord* record);
ORVIX_API void Orvix_SetLogCallBackEx(OrvixLogCallBackEx cb, void* user);

/* The TCP port the listener is bound to (the one picked when Orvix_Init was given 0), or 0
 * while the library is not initialised. (The discovery channel always uses UDP port 30001.) */
ORVIX_API uint16_t Orvix_GetListenPort(void);

/* Idle limit: a registered connection from which no frame has arrived for `ms` milliseconds is
 * ended (the offline callback follows). 0, the default, never ends a silent connection; a
 * negative value counts as 0. Checked twice a second. Applies at once to every connection. */
ORVIX_API void Orvix_SetIdleTimeOut(int ms);

/* Registration deadline: a connection that has not sent a complete registration frame within
 * `ms` milliseconds of being accepted is closed (its offline callback carries ""). A connection
 * whose registration was refused counts as unregistered again: its deadline starts again at
 * the refusal. Default 60000; 0 (or a negative value) turns the deadline off. */
ORVIX_API void Orvix_SetRegisterTimeOut(int ms);

/* Bound on connections that have not registered yet, refused ones included (default 1024, at
 * least 1): when one more is accepted or refused, the oldest unregistered connection is closed
 * (a refused one counts from its refusal). */
ORVIX_API void Orvix_SetMaxUnregistered(int count);

/* The byte-wise table of the frame checksum (CRC-16/KERMIT, reflected polynomial 0x8408). */
ORVIX_API extern const uint16_t crc16_ccitt_table[256];

ORVIX_EXTERN_C_END

#include "orvix_records.h"
#include "orvix_json.h"
#include "orvix_cipher.h"

#endif /* ORVIX_H */
