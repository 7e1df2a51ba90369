/*
 * liborvix payload records and converters.
 *
 * The host describes the payload of a command, and receives a device's answer or report, as one
 * of the fixed-size records below. The converters turn a record into the JSON text of the
 * message (builders, names ending in ToChar) and a JSON text back into a record (readers, names
 * beginning with CharTo). They keep no state, take no lock and may be called from any number of
 * threads at once on different records and texts. This header is C99 and may be included alone.
 *
 * Records
 *   - Plain C structures with natural alignment, no packing; the caller allocates them.
 *   - char name[N] holds a NUL-terminated text. A builder reads it up to its NUL, so the host
 *     must terminate it within the field. A reader zero-fills the field and stores at most N - 1
 *     bytes of the member's text (at most 254 bytes for the 256-byte fields errorMessage, aesKey,
 *     content, fileID of ReadCertificateInBatchResponse and imageID). Texts are not converted
 *     between character sets: GBK or UTF-8 pass byte for byte.
 *   - int and unsigned int are 32 bits; DeviceInfo.type is the only 64-bit field. A builder
 *     writes int fields sign-extended and unsigned int fields zero-extended; a reader stores the
 *     low 32 bits of the member's value.
 *   - reserved fields are never read or written, except that a reader clears them with the rest.
 *   - Where a field corresponds to a JSON member it bears the member's name.
 *
 * Builders: void XToChar(const Record* rec, char* text, int* length)
 *   Write the message as a NUL-terminated text into text and its length (without the NUL) into
 *   *length. There is no size argument: text must have room for the whole message (a command
 *   payload never exceeds ORVIX_MAX_PAYLOAD, 81920 bytes). A null rec returns at once and
 *   touches neither text nor length. Except for the few marked otherwise, the text is
 *   { "command": rec->command, "data": [ { payload members } ] }.
 *
 * Readers: void CharToX(Record* rec, char* text)
 *   Clear the whole record, then parse text and fill the record. The parser rewrites text in
 *   place: it must be writable and no longer holds the same JSON afterwards (pass a copy when
 *   the text is needed again). A null rec returns at once; a null or unparsable text leaves the
 *   record all zero. Missing members, members of another kind and over-long texts are no
 *   errors: a missing integer reads 0 (a string 0, true/false 1/0, a fraction its integer
 *   part), a missing or non-string text stays empty, a long text is cut to its field.
 *   Answer readers read the top-level "result", "command" and, only when "result" is not 0,
 *   "errorCode" and "errorMessage"; the payload comes from the first element of the "data"
 *   array (none when "data" is missing or not an array). Readers marked flat read their
 *   members from the top level instead.
 */
#ifndef ORVIX_RECORDS_H
#define ORVIX_RECORDS_H

#include <stdint.h>

#include "orvix_export.h"

/* Capacities chosen by this library where the message format leaves them open. */
#define ORVIX_BATCH_CERTIFICATES 100 /* LoadCertificateInBatchRequest.certificate */
#define ORVIX_BATCH_OPTIME_SIZE 32   /* LoadCertificateInBatchSendRequest.opTime, as elsewhere */
#define ORVIX_SPEAK_TEXT_SIZE 255    /* ManualThroughRequest.speakText, as ledDisplayText */

/* Fixed capacities of the list records. */
#define ORVIX_SUB_DEVICES 3   /* ReadSubDeviceResponse.subDevice */
#define ORVIX_VOL_LEVELS 10   /* SetVolRequest.level, ReadVolResponse.level */
#define ORVIX_DEVICE_STATES 3 /* DeviceStateReport.deviceState */
#define ORVIX_PICTURES 10     /* RecordUploadReport.picName */

ORVIX_EXTERN_C_BEGIN

/* ---- Heads ------------------------------------------------------------------------------- */

/* Head of every record that describes a message to a device. Records spell these fields out
 * at their start, so a pointer to any request record may be viewed as a RequestHead. */
typedef struct RequestHead {
    char command[48]; /* command name, e.g. "COM_SET_TIME_YX"; builders copy it unchanged */
    int reserved;
} RequestHead; /* 52 bytes */

/* Head of every answer record (fields spelled out at the start of each answer record). */
typedef struct ResponseHead {
    char command[48];       /* "command" of the answer */
    int result;             /* "result": 0 success, anything else failure */
    unsigned int errorCode; /* "errorCode", read only when result is not 0 */
    char errorMessage[256]; /* "errorMessage", read only when result is not 0 */
} ResponseHead;             /* 312 bytes */

/* Head of the passage-record and event reports. */
typedef struct ReportHead {
    char command[48]; /* top-level "command" */
    int eventCode;    /* top-level "eventCode" */
} ReportHead;         /* 52 bytes */

/* A message whose payload is one text (reset, set time, update notice, read and delete
 * certificate, LED text and voice). The member that content stands for depends on the
 * converter. */
typedef struct TextRequest {
    char command[48];
    int reserved;
    char content[256];
} TextRequest; /* 308 bytes */

/* ---- Registration, device information, sub-devices, address change ------------------------ */

/* The host's answer to a device's registration. */
typedef struct DeviceRegisterResponse {
    char command[48];
    int result;
    unsigned int errorCode;
    char errorMessage[256];
    char aesKey[256];     /* "aesKey" in "data": the connection's key (the library puts it in) */
} DeviceRegisterResponse; /* 568 bytes */

/* A device's identity and network settings. */
typedef struct DeviceInfo {
    char command[48];
    int reserved;
    int64_t type;           /* "type": device type, all 64 bits */
    int hasInit;            /* "hasInit" */
    char deviceID[21];      /* "deviceID", at most 20 bytes */
    char manufacturer[255]; /* "manufacturer" */
    int macNO;              /* "macNO": the device's number */
    char locationAddr[255]; /* "locationAddr" (written only, never read) */
    char name[255];         /* "name" */
    char gateWay[16];       /* "gateWay", dotted IPv4 */
    char ip[16];            /* "ip", dotted IPv4 */
    char mac[21];           /* "mac", hardware address */
    char mask[16];          /* "mask", dotted IPv4 */
    char version[64];       /* "version", firmware */
    char masterIP[255];     /* "masterIP" (written only, never read) */
    int port;               /* "port" (written only, never read) */
    char reserved2[68];     /* the trailing reserved block (a second field cannot be named
                               reserved in C) */
} DeviceInfo;               /* 1320 bytes */

/* One sub-device of a sub-device list. */
typedef struct SubDevice {
    char deviceID[21];
    char deviceName[32];
    char manufacturer[16];
    int subDeviceType;
    char version[32];
} SubDevice; /* 108 bytes */

/* Answer listing up to three sub-devices. */
typedef struct ReadSubDeviceResponse {
    char command[48];
    int result;
    unsigned int errorCode;
    char errorMessage[256];
    int count; /* entries of subDevice filled, 0 to 3 */
    SubDevice subDevice[ORVIX_SUB_DEVICES];
} ReadSubDeviceResponse; /* 640 bytes */

/* ---- Device configuration ---------------------------------------------------------------- */

typedef struct ReadTimeResponse {
    char command[48];
    int result;
    unsigned int errorCode;
    char errorMessage[256];
    char time[32];  /* "time": the device's clock in the device's own format */
} ReadTimeResponse; /* 344 bytes */

typedef struct ReadVersionResponse {
    char command[48];
    int result;
    unsigned int errorCode;
    char errorMessage[256];
    char appVersionInfo[64];
    char algVersionInfo[64];
} ReadVersionResponse; /* 440 bytes */

/* The parameter set; every field is the member of the same name ("macNo" here, unlike the
 * "macNO" of DeviceInfo). */
typedef struct DeviceParameter {
    char deviceID[21];
    char fileServerUrl[255];
    char ntpServer[255];
    char httpUserName[255];
    char httpPassword[32];
    char talkIP1[255];
    int talkPort1;
    char startTime[32];
    char endTime[32];
    char talkIP2[255];
    int talkPort2;
    int macNo;
    char camera1RtspAddr[255];
    char camera2RtspAddr[255];
    int deviceEntryType;
    int camerasSynergism;
    int openGateFlag;
    int permitCardType;
    int sensorTimeout;
} DeviceParameter; /* 1940 bytes */

/* The set-parameter request. It carries no reserved block after the parameter set. */
typedef struct SetParameterRequest {
    char command[48];
    int reserved;
    DeviceParameter parameter;
} SetParameterRequest; /* 1992 bytes */

typedef struct ReadParameterResponse {
    char command[48];
    int result;
    unsigned int errorCode;
    char errorMessage[256];
    DeviceParameter parameter;
    char reserved[12];
} ReadParameterResponse; /* 2264 bytes */

/* One period of the volume schedule. */
typedef struct VolLevel {
    int settedLevel; /* volume level during the period */
    char startTime[32];
    char endTime[32];
} VolLevel; /* 68 bytes */

typedef struct SetVolRequest {
    char command[48];
    int reserved;
    int levelCount; /* periods in use, 0 to 10 */
    VolLevel level[ORVIX_VOL_LEVELS];
    int defualtLevel; /* level outside all periods */
} SetVolRequest;      /* 740 bytes */

typedef struct ReadVolResponse {
    char command[48];
    int result;
    unsigned int errorCode;
    char errorMessage[256];
    int levelCount; /* as the answer says, even above 10; at most 10 entries are filled */
    VolLevel level[ORVIX_VOL_LEVELS];
    int defualtLevel;
} ReadVolResponse; /* 1000 bytes */

/* ---- Credentials ------------------------------------------------------------------------- */

/* One credential with its holder, validity and parking place. */
typedef struct Certificate {
    char startTime[32];
    char endTime[32];
    char subDeviceID[21];
    unsigned int userType;
    unsigned int credenceType;
    char credenceNo[255];
    char userName[255];
    char userID[21];
    char opTime[32];
    char placeNo[255];
    char placeLockNo[255];
    char reserved[67];
} Certificate; /* 1236 bytes */

typedef struct LoadCertificateRequest {
    char command[48];
    int reserved;
    Certificate certificate;
} LoadCertificateRequest; /* 1288 bytes */

typedef struct ReadCertificateResponse {
    char command[48];
    int result;
    unsigned int errorCode;
    char errorMessage[256];
    Certificate certificate;
} ReadCertificateResponse; /* 1548 bytes */

/* Certificates carried in the text itself; the builder reads the first count entries, never
 * more than the array holds. ORVIX_BATCH_CERTIFICATES is sized for certificates of typical
 * length; with long texts fewer of them fit into one 81920-byte payload. */
typedef struct LoadCertificateInBatchRequest {
    char command[48];
    int reserved;
    int count;
    Certificate certificate[ORVIX_BATCH_CERTIFICATES];
} LoadCertificateInBatchRequest; /* 123656 bytes */

/* Certificates carried in a file that the device fetches. */
typedef struct LoadCertificateInBatchSendRequest {
    char command[48];
    int reserved;
    char fileID[255];
    char opTime[ORVIX_BATCH_OPTIME_SIZE];
} LoadCertificateInBatchSendRequest; /* 340 bytes */

typedef struct ReadCertificateInBatchResponse {
    char command[48];
    int result;
    unsigned int errorCode;
    char errorMessage[256];
    char fileID[256];
} ReadCertificateInBatchResponse; /* 568 bytes */

/* Batch deletion; a record without head. */
typedef struct DeleteCertificateInBatchRequest {
    unsigned int credenceType;
    char opTime[32];
} DeleteCertificateInBatchRequest; /* 36 bytes */

typedef struct ReadCertificateCountResponse {
    char command[48];
    int result;
    unsigned int errorCode;
    char errorMessage[256];
    int count;                  /* certificates the device holds */
} ReadCertificateCountResponse; /* 316 bytes */

/* One entry of the black and white lists (userID and opTime are wider than in Certificate). */
typedef struct BlackAndWhiteListRequest {
    char command[48];
    int reserved;
    int status;
    char startTime[32];
    char endTime[32];
    char carNo[255];
    char userID[255];
    char userName[255];
    char opTime[255];
    char remark[32];
    int sheetType;
} BlackAndWhiteListRequest; /* 1176 bytes */

/* ---- Gate, display and spaces ------------------------------------------------------------ */

typedef struct RemainSpaceRequest {
    char command[48];
    int reserved;
    int remaningSpace; /* free parking spaces */
    int allSpace;
} RemainSpaceRequest; /* 60 bytes */

typedef struct GateControlRequest {
    char command[48];
    int reserved;
    unsigned int operateType;
    char locationAddr[21];
    char userID[21];
    unsigned int userType;
} GateControlRequest; /* 104 bytes */

typedef struct ManualThroughRequest {
    char command[48];
    int reserved;
    char credenceNo[255];
    char userID[21];
    unsigned int userType;
    int throughType;
    char ledDisplayText[255];
    char speakText[ORVIX_SPEAK_TEXT_SIZE];
} ManualThroughRequest; /* 848 bytes */

typedef struct SnapPictureResponse {
    char command[48];
    int result;
    unsigned int errorCode;
    char errorMessage[256];
    char imageID[256];
} SnapPictureResponse; /* 568 bytes */

/* ---- Device reports ---------------------------------------------------------------------- */

typedef struct DeviceState {
    int deviceType;
    char deviceID[21];
    int deviceStatus;
} DeviceState; /* 32 bytes */

typedef struct DeviceStateReport {
    char command[48];
    int reserved;
    int count; /* entries of deviceState filled, 0 to 3 */
    DeviceState deviceState[ORVIX_DEVICE_STATES];
} DeviceStateReport; /* 152 bytes */

/* One passage record. */
typedef struct RecordUploadReport {
    char command[48];
    int eventCode;
    char deviceID[21];
    int onlineFlag;
    char recordTime[32];
    int recordType;
    unsigned int credenceType;
    char userID[21];
    unsigned int userType;
    char picName[ORVIX_PICTURES][255]; /* "picName" of each element of "picture" */
    int gateOpenMode;
    char credenceNo[255];
    char recCarNOColor[255];
    char carLogo[255];
    char carType[255];
    int deviceEntryType;
    char reserved[260];
} RecordUploadReport; /* 3988 bytes */

/* One event. */
typedef struct EventReport {
    char command[48];
    int eventCode;
    char deviceID[21];
    int eventType;
    char address[255];
    char time[32];
    char description[255];
    char picID[255];
    char reserved[1023];
} EventReport; /* 1900 bytes */

/* ---- Converters -------------------------------------------------------------------------- */

/* The "result" of any answer as a signed 32-bit value; 0 when the answer has none, 1 for a
 * null or unparsable text. Rewrites text like a reader. */
ORVIX_API int GetResult(char* text);

/* Registration answer: "command", "result", "errorCode", "errorMessage", then "data" with
 * "aesKey". The only builder that writes the answer members. */
ORVIX_API void DeviceRegisterResponseToChar(const DeviceRegisterResponse* rec, char* text,
                                            int* length);
/* Reads a registration answer; unlike other answer readers it reads "errorCode" and
 * "errorMessage" whatever "result" holds. */
ORVIX_API void CharToDeviceRegisterResponse(DeviceRegisterResponse* rec, char* text);
/* Reads a device's registration message: "command", then "type", "hasInit", "deviceID",
 * "macNO", "manufacturer", "name", "gateWay", "ip", "mac", "mask", "version" from "data".
 * locationAddr, masterIP and port stay zero. */
ORVIX_API void CharToDeviceRegister(DeviceInfo* rec, char* text);
/* Reads the answer to the device-information query; the same operation as
 * CharToDeviceRegister. */
ORVIX_API void CharToDeviceInfo(DeviceInfo* rec, char* text);
/* Reads an answer listing sub-devices: up to three elements of "data", count tells how many. */
ORVIX_API void CharToReadSubDeviceResponse(ReadSubDeviceResponse* rec, char* text);
/* Address change: all fields of DeviceInfo from "type" to "port" as payload (the text for
 * Orvix_ModifyDeviceIPAndPort). */
ORVIX_API void ModifyIpPortSendToChar(const DeviceInfo* rec, char* text, int* length);

/* Device reset: payload "userID" from content. */
ORVIX_API void DeviceResetToChar(const TextRequest* rec, char* text, int* length);
/* Set time: payload "time" from content. */
ORVIX_API void SetTimeToChar(const TextRequest* rec, char* text, int* length);
/* Reads the answer to the time query ("time"). */
ORVIX_API void CharToReadTime(ReadTimeResponse* rec, char* text);
/* Reads the answer to the version query ("appVersionInfo", "algVersionInfo"). */
ORVIX_API void CharToReadVersionResponse(ReadVersionResponse* rec, char* text);
/* Update notice: payload "fileID" from content. */
ORVIX_API void NotifyDeviceUpdateToChar(const TextRequest* rec, char* text, int* length);
/* Flat: reads the top-level "fileID" into content and nothing else (command stays empty). */
ORVIX_API void CharToNotifyDeviceUpdate(TextRequest* rec, char* text);
/* Set parameters: the nineteen parameter members ("camerasSynergism" before
 * "deviceEntryType"). */
ORVIX_API void SetParameterToChar(const SetParameterRequest* rec, char* text, int* length);
/* Reads the answer to the parameter query into parameter. */
ORVIX_API void CharToReadParameter(ReadParameterResponse* rec, char* text);
/* Volume schedule: "defualtLevel", "levelCount", then the array "level" holding the first
 * levelCount periods (none for a count of 0 or less). A count above 10 is written as given,
 * followed by the 10 periods the record holds. */
ORVIX_API void SetVolToChar(const SetVolRequest* rec, char* text, int* length);
/* Reads the volume schedule: at most 10 periods, however large "levelCount" is; periods the
 * "level" array lacks stay zero. */
ORVIX_API void CharToReadVol(ReadVolResponse* rec, char* text);

/* Loads one certificate: the eleven certificate members as payload. */
ORVIX_API void LoadCertificateToChar(const LoadCertificateRequest* rec, char* text, int* length);
/* Reads one certificate: payload "credenceNo" from content. */
ORVIX_API void ReadCertificateToChar(const TextRequest* rec, char* text, int* length);
/* Reads the answer to the certificate query into certificate. */
ORVIX_API void CharToReadCertificateResponse(ReadCertificateResponse* rec, char* text);
/* Deletes one certificate: payload "credenceNo" from content. */
ORVIX_API void DeleteCertificateToChar(const TextRequest* rec, char* text, int* length);
/* Flat: one certificate as a bare object of its eleven members (no "command", no "data"). */
ORVIX_API void CertificateToChar(const Certificate* rec, char* text, int* length);
/* Loads certificates: "data" holds one object per certificate, the first count entries (an
 * empty array for a count of 0 or less, at most ORVIX_BATCH_CERTIFICATES). The caller keeps the
 * whole text within one payload of 81920 bytes. */
ORVIX_API void LoadCertificateInBatchToChar(const LoadCertificateInBatchRequest* rec, char* text,
                                            int* length);
/* Loads certificates from a file: payload "fileID", "opTime". */
ORVIX_API void LoadCertificateInBatchSendToChar(const LoadCertificateInBatchSendRequest* rec,
                                                char* text, int* length);
/* Reads the answer to the batch query ("fileID"). */
ORVIX_API void CharToReadCertificateInBatchReceive(ReadCertificateInBatchResponse* rec, char* text);
/* Own shape: { "CredenceType": { "credenceType": n }, "opTime": "..." }. */
ORVIX_API void DeleteCertificateInBatchSendToChar(const DeleteCertificateInBatchRequest* rec,
                                                  char* text, int* length);
/* Own shape: "credenceType" from the first top-level member (whatever its name) when that is
 * an object, and the top-level "opTime". */
ORVIX_API void CharToDeleteCertificateInBatchSend(DeleteCertificateInBatchRequest* rec, char* text);
/* Reads the answer to the certificate count query ("count"). */
ORVIX_API void CharToReadCertificateTotalCount(ReadCertificateCountResponse* rec, char* text);
/* One black or white list entry: "status", "startTime", "endTime", "carNo", "userID",
 * "userName", "opTime", "remark", "sheetType". */
ORVIX_API void DownloadBlackAndWhiteListToChar(const BlackAndWhiteListRequest* rec, char* text,
                                               int* length);

/* Remaining spaces: payload "remaningSpace", "allSpace". */
ORVIX_API void RemainSpaceToChar(const RemainSpaceRequest* rec, char* text, int* length);
/* Flat: reads the top-level "remaningSpace" and "allSpace". */
ORVIX_API void CharToRemainSpace(RemainSpaceRequest* rec, char* text);
/* Gate control: payload "operateType", "locationAddr", "userID", "userType". */
ORVIX_API void GateControlSendToChar(const GateControlRequest* rec, char* text, int* length);
/* Flat: reads the top-level "userType", "operateType", "locationAddr", "userID". */
ORVIX_API void CharToGateControlSend(GateControlRequest* rec, char* text);
/* Manual passage: payload "credenceNo", "userID", "userType", "throughType",
 * "ledDisplayText", "speakText". */
ORVIX_API void ManualThroughSendToChar(const ManualThroughRequest* rec, char* text, int* length);
/* Reads the answer to the snapshot command ("imageID"). */
ORVIX_API void CharToSnapPictureReceive(SnapPictureResponse* rec, char* text);
/* LED display or voice text: payload "text" from content, byte for byte. */
ORVIX_API void TextLedVoiceToChar(const TextRequest* rec, char* text, int* length);
/* Flat: reads the top-level "text" into content. */
ORVIX_API void CharToTextLedVoice(TextRequest* rec, char* text);

/* Device status report: "command" and up to three elements of "data"; count tells how many. */
ORVIX_API void CharToReportDeviceState(DeviceStateReport* rec, char* text);
/* Passage record: top-level "command" and "eventCode", the record from the first element of
 * "data", up to ten "picName" of its "picture" array. */
ORVIX_API void CharToRecordUploadSend(RecordUploadReport* rec, char* text);
/* Event report: top-level "command" and "eventCode", the event from the first element of
 * "data". */
ORVIX_API void CharToEventReportSend(EventReport* rec, char* text);

ORVIX_EXTERN_C_END

#endif /* ORVIX_RECORDS_H */
