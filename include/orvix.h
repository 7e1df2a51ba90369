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
 */
#ifndef ORVIX_H
#define ORVIX_H

#include <stdbool.h>
#include <stdint.h>

#include "orvix_export.h"

ORVIX_EXTERN_C_BEGIN

/* Result codes of the exported host functions (Orvix_Init reports with 1 and 0 instead). */
enum OrvixResult {
    ORVIX_OK = 0,              /* done; a command was answered with "result" 0 */
    ORVIX_NO_DEVICE = 1,       /* no open, registered connection under this identifier */
    ORVIX_TIMEOUT = 2,         /* no answer within the command time-out */
    ORVIX_FAILED = 3,          /* Orvix_Common: answer "result" not 0; address change: send failed */
    ORVIX_NOT_INIT = 7,        /* the library is not initialised */
    ORVIX_BUFFER_SMALL = 8,    /* the answer does not fit the caller's buffer */
    ORVIX_BAD_REQUEST = 9,     /* the command could not be built: JSON length negative or
                                  81920 bytes or more, or a null argument */
    ORVIX_ONLINE = 10,         /* Orvix_IsOnline: the device is on line */
    ORVIX_SEARCH_FAILED = 11,  /* the discovery broadcast could not be sent */
    ORVIX_EXCEPTION = 13       /* an internal error (a standard exception) ended the call */
};

/* Largest payload of one frame, and the size of every answer buffer the library fills. */
#define ORVIX_MAX_PAYLOAD 81920

/*
 * Device callback: a heartbeat, a status / record / event report, or a discovery answer.
 * id: NUL-terminated device identifier (at most 20 characters); cmd: command code;
 * json/len: the message text (NUL-terminated). Return true when the host accepts the
 * message (true); a report is answered with "result" 0 for true and 1 for false.
 */
typedef bool (*DeviceCallBack)(const char* id, uint16_t cmd, const char* json, int32_t len);

/*
 * Need-response callback: a device registers (command 3). The host writes its answer, a
 * registration-response JSON text, NUL-terminated into answer (81920 bytes; the first 8 bytes
 * are zero on entry) and its length into *answerLen. The library replaces "aesKey" with the
 * connection key. A registration is accepted when the answer's "result" is 0.
 */
typedef void (*NeedResponseCallBack)(const char* id, uint16_t cmd, const char* json, int32_t len,
                                     char* answer, int32_t* answerLen);

/* Offline callback: a device connection has ended; id is its registered identifier or "". */
typedef void (*OfflineCallBack)(const char* id);

/*
 * Starts the library: the log, the device registry, the TCP listener on `port` and the UDP
 * discovery channel. `level` is the log's minimum level (0 everything, 2 errors only, 3 none).
 * Returns 1 when the library runs (also when it already ran: the arguments are then ignored),
 * 0 when start-up failed (everything built is released again).
 */
ORVIX_API int Orvix_Init(uint16_t port, int level);

/*
 * Stops the library: closes the listener, the discovery channel and every device connection,
 * waits until every library thread has ended, clears the callbacks and closes the log.
 * Settings (command time-out, log path) survive. Must not overlap any other call.
 */
ORVIX_API void Orvix_Release(void);

/* Callback setters: the first function set stays until Orvix_Release; later calls do nothing. */
ORVIX_API void Orvix_SetCallBack(DeviceCallBack cb);
ORVIX_API void Orvix_SetNeedResponseCallBack(NeedResponseCallBack cb);
ORVIX_API void Orvix_SetOfflineCallBack(OfflineCallBack cb);

/* Command time-out in milliseconds (default 6000): how long command calls wait, and the request
 * time-out of device connections accepted afterwards. */
ORVIX_API void Orvix_SetTimeOut(int ms);

/* Request time-out of one connected device. Returns 0 when set, 1 when no such device (also
 * while the library is not initialised). */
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
 * Returns 0 (answered, "result" 0), 1 (no such device), 2 (no answer in time), 3 (answered,
 * "result" not 0: the answer is in the buffer all the same), 7 (not initialised), 8 (answer
 * too long for the buffer; buffer and length unchanged), 9 (JSON length negative or 81920 or
 * more, or a null argument), 13 (internal error).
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
 * bytes, negative length or null argument), 13 (internal error). Calls must not overlap.
 */
ORVIX_API int Orvix_ModifyDeviceIPAndPort(const char* json, int32_t jsonLen, char* answer,
                                          int32_t* answerLen);

/* The byte-wise table of the frame checksum (CRC-16/KERMIT, reflected polynomial 0x8408). */
ORVIX_API extern const uint16_t crc16_ccitt_table[256];

ORVIX_EXTERN_C_END

#include "orvix_records.h"
#include "orvix_json.h"
#include "orvix_cipher.h"

#endif /* ORVIX_H */
