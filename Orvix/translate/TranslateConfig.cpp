// Converters of the device configuration: reset, clock, version, update notice, parameter set
// and volume schedule.
#include "translate/ProtocolTranslate.h"

using namespace translate;

// Behind the 312-byte response head, 32 bytes remain for the time: 312 + 32 = 344.
static_assert(sizeof(ReadTimeResponse) == 344 && offsetof(ReadTimeResponse, time) == 312,
              "ReadTimeResponse layout");
static_assert(BeginsWithResponseHead<ReadTimeResponse>(), "ReadTimeResponse head");
// The two version texts share the 128 bytes after the head, the second starting 64 bytes after the
// first.
static_assert(sizeof(ReadVersionResponse) == 440 &&
                  offsetof(ReadVersionResponse, algVersionInfo) == 376,
              "ReadVersionResponse layout");
static_assert(BeginsWithResponseHead<ReadVersionResponse>(), "ReadVersionResponse head");
static_assert(sizeof(DeviceParameter) == 1940, "DeviceParameter layout");
// These integers follow runs of text fields, so a change in the length of a text before them shows
// up as a moved offset. The last one, at 1936, ends the structure at 1940.
static_assert(offsetof(DeviceParameter, talkPort1) == 1076 &&
                  offsetof(DeviceParameter, talkPort2) == 1400 &&
                  offsetof(DeviceParameter, deviceEntryType) == 1920 &&
                  offsetof(DeviceParameter, sensorTimeout) == 1936,
              "DeviceParameter field offsets");
// The parameter block directly follows the request head and fills the record: 52 + 1940 = 1992.
static_assert(sizeof(SetParameterRequest) == 1992 && offsetof(SetParameterRequest, parameter) == 52,
              "SetParameterRequest layout");
static_assert(BeginsWithRequestHead<SetParameterRequest>(), "SetParameterRequest head");
// The same block after the response head ends at 312 + 1940 = 2252, where reserved takes the last
// 12 bytes.
static_assert(sizeof(ReadParameterResponse) == 2264 &&
                  offsetof(ReadParameterResponse, reserved) == 2252,
              "ReadParameterResponse layout");
static_assert(BeginsWithResponseHead<ReadParameterResponse>(), "ReadParameterResponse head");
static_assert(sizeof(VolLevel) == 68, "VolLevel layout");
// Ten periods of 68 bytes lie between 56 and 736, and the default level follows them. The answer
// record below has the same list starting at 316, which ends at 996.
static_assert(sizeof(SetVolRequest) == 740 && offsetof(SetVolRequest, level) == 56 &&
                  offsetof(SetVolRequest, defualtLevel) == 736,
              "SetVolRequest layout");
static_assert(BeginsWithRequestHead<SetVolRequest>(), "SetVolRequest head");
static_assert(sizeof(ReadVolResponse) == 1000 && offsetof(ReadVolResponse, level) == 316 &&
                  offsetof(ReadVolResponse, defualtLevel) == 996,
              "ReadVolResponse layout");
static_assert(BeginsWithResponseHead<ReadVolResponse>(), "ReadVolResponse head");

// The three TextRequest builders differ only in the member name under which content is sent, here
// "userID". TextRequestToChar does the rest and, for a null rec, leaves text and *length as they
// were.
void DeviceResetToChar(const TextRequest* rec, char* text, int* length) {
    TextRequestToChar(rec, "userID", text, length);
}

void SetTimeToChar(const TextRequest* rec, char* text, int* length) {
    TextRequestToChar(rec, "time", text, length);
}

void NotifyDeviceUpdateToChar(const TextRequest* rec, char* text, int* length) {
    TextRequestToChar(rec, "fileID", text, length);
}

// Not the mirror of NotifyDeviceUpdateToChar: that one puts "fileID" inside the "data" object,
// while this reads it from the root. The command is not read and stays empty.
void CharToNotifyDeviceUpdate(TextRequest* rec, char* text) {
    if (rec == nullptr) return;
    Parsed root = ReadCleared(rec, text);
    // The long-text reader keeps at most 254 bytes. A missing "fileID" leaves content empty, which
    // is also what a text that does not parse gives.
    if (root) GetLongText(root.get(), "fileID", rec->content);
}

// ReadAnswer clears the record first, so an unparsable text leaves it all zero, and an answer
// without a "data" array still delivers its result and command.
void CharToReadTime(ReadTimeResponse* rec, char* text) {
    if (rec == nullptr) return;
    Parsed root = ReadAnswer(rec, text);
    if (!root) return;
    if (const nx_json* item = DataElement(root.get(), 0)) GetText(item, "time", rec->time);
}

void CharToReadVersionResponse(ReadVersionResponse* rec, char* text) {
    if (rec == nullptr) return;
    Parsed root = ReadAnswer(rec, text);
    if (!root) return;
    const nx_json* item = DataElement(root.get(), 0);
    // Stops when "data" is not an array; the head is already filled by then and both version texts
    // stay empty.
    if (item == nullptr) return;
    GetText(item, "appVersionInfo", rec->appVersionInfo);
    GetText(item, "algVersionInfo", rec->algVersionInfo);
}

// Sends the complete parameter set every time, with no way to mark a member as unchanged. To alter
// one value, a caller should start from a fully filled block, such as one read by
// CharToReadParameter.
void SetParameterToChar(const SetParameterRequest* rec, char* text, int* length) {
    if (rec == nullptr) return;
    nx_json* payload = nullptr;
    Tree root = NewRequest(rec->command, &payload);
    // A reference into the caller's record, so the large block is not copied.
    const DeviceParameter& p = rec->parameter;
    PutText(payload, "deviceID", p.deviceID);
    PutText(payload, "fileServerUrl", p.fileServerUrl);
    PutText(payload, "ntpServer", p.ntpServer);
    PutText(payload, "httpUserName", p.httpUserName);
    PutText(payload, "httpPassword", p.httpPassword);
    PutText(payload, "talkIP1", p.talkIP1);
    PutInt(payload, "talkPort1", p.talkPort1);
    PutText(payload, "startTime", p.startTime);
    PutText(payload, "endTime", p.endTime);
    PutText(payload, "talkIP2", p.talkIP2);
    PutInt(payload, "talkPort2", p.talkPort2);
    // Spelled "macNo" here, unlike the "macNO" of the device information; the two names are not
    // interchangeable.
    PutInt(payload, "macNo", p.macNo);
    PutText(payload, "camera1RtspAddr", p.camera1RtspAddr);
    PutText(payload, "camera2RtspAddr", p.camera2RtspAddr);
    // The devices expect "camerasSynergism" before "deviceEntryType".
    PutInt(payload, "camerasSynergism", p.camerasSynergism);
    PutInt(payload, "deviceEntryType", p.deviceEntryType);
    PutInt(payload, "openGateFlag", p.openGateFlag);
    PutInt(payload, "permitCardType", p.permitCardType);
    PutInt(payload, "sensorTimeout", p.sensorTimeout);
    Write(std::move(root), text, length);
}

// Fills the same parameter block that SetParameterToChar sends. An integer that the answer lacks
// becomes 0 and cannot be told from a 0 that the device sent, which matters when the block is
// later written back.
void CharToReadParameter(ReadParameterResponse* rec, char* text) {
    if (rec == nullptr) return;
    Parsed root = ReadAnswer(rec, text);
    if (!root) return;
    const nx_json* item = DataElement(root.get(), 0);
    if (item == nullptr) return;
    DeviceParameter& p = rec->parameter;
    // Each text is cut to the size of its own field, leaving room for the NUL, so a longer value
    // from the device arrives shortened without any error.
    GetText(item, "deviceID", p.deviceID);
    GetText(item, "fileServerUrl", p.fileServerUrl);
    GetText(item, "ntpServer", p.ntpServer);
    GetText(item, "httpUserName", p.httpUserName);
    GetText(item, "httpPassword", p.httpPassword);
    GetText(item, "talkIP1", p.talkIP1);
    p.talkPort1 = GetInt(item, "talkPort1");
    GetText(item, "startTime", p.startTime);
    GetText(item, "endTime", p.endTime);
    GetText(item, "talkIP2", p.talkIP2);
    p.talkPort2 = GetInt(item, "talkPort2");
    p.macNo = GetInt(item, "macNo");
    GetText(item, "camera1RtspAddr", p.camera1RtspAddr);
    GetText(item, "camera2RtspAddr", p.camera2RtspAddr);
    // Members are looked up by name, so the order that matters when sending has no effect here.
    p.camerasSynergism = GetInt(item, "camerasSynergism");
    p.deviceEntryType = GetInt(item, "deviceEntryType");
    p.openGateFlag = GetInt(item, "openGateFlag");
    p.permitCardType = GetInt(item, "permitCardType");
    p.sensorTimeout = GetInt(item, "sensorTimeout");
}

void SetVolToChar(const SetVolRequest* rec, char* text, int* length) {
    if (rec == nullptr) return;
    nx_json* payload = nullptr;
    Tree root = NewRequest(rec->command, &payload);
    // The JSON member and the record field share this spelling, and CharToReadVol looks up the
    // same name.
    PutInt(payload, "defualtLevel", rec->defualtLevel);
    PutInt(payload, "levelCount", rec->levelCount);
    // Created before the loop, so a count of 0 or less still sends "level" as an empty array.
    nx_json* levels = createMyJson_array("level", payload);
    // The record holds ORVIX_VOL_LEVELS periods; a larger count is written as given but never
    // reads past the array.
    for (int i = 0; i < rec->levelCount && i < ORVIX_VOL_LEVELS; ++i) {
        // Array elements carry no name, hence the null; the new object belongs to the tree and is
        // freed with it.
        nx_json* period = addMyJson_object(nullptr, levels);
        PutInt(period, "settedLevel", rec->level[i].settedLevel);
        PutText(period, "startTime", rec->level[i].startTime);
        PutText(period, "endTime", rec->level[i].endTime);
    }
    Write(std::move(root), text, length);
}

// Reads the schedule under the count that the device states, not the length of the array, unlike
// the sub-device list.
void CharToReadVol(ReadVolResponse* rec, char* text) {
    if (rec == nullptr) return;
    Parsed root = ReadAnswer(rec, text);
    if (!root) return;
    const nx_json* item = DataElement(root.get(), 0);
    if (item == nullptr) return;
    rec->defualtLevel = GetInt(item, "defualtLevel");
    // Stored as received. With a stated count of 12 the loop fills ten periods and the field still
    // says 12, so callers must bound their own loops by ORVIX_VOL_LEVELS.
    rec->levelCount = GetInt(item, "levelCount");
    const nx_json* levels = my_nx_json_get(item, "level");
    // Both limits are needed: the first keeps periods beyond the stated count zero, the second
    // stays inside the record. A negative count reads none.
    for (int i = 0; i < rec->levelCount && i < ORVIX_VOL_LEVELS; ++i) {
        // A period that the array lacks reads from the empty node and stays zero.
        const nx_json* period = my_nx_json_item(levels, i);
        rec->level[i].settedLevel = GetInt(period, "settedLevel");
        GetText(period, "startTime", rec->level[i].startTime);
        GetText(period, "endTime", rec->level[i].endTime);
    }
}
