// Converters of the envelope, the registration, the device information, the sub-device list
// and the address change. The other groups live in TranslateConfig.cpp, TranslateCredential.cpp,
// TranslateGate.cpp and TranslateReport.cpp; the shared steps in ProtocolTranslate.h.
#include "translate/ProtocolTranslate.h"

#include <type_traits>

using namespace translate;

// The record layout is part of the library's binary interface.
static_assert(std::is_standard_layout<DeviceInfo>::value, "records are plain C structures");
// The sizes and offsets fix the records byte for byte, so a resized, added or moved field stops
// the build here instead of shifting data for callers compiled against the earlier layout.
static_assert(sizeof(RequestHead) == 52, "RequestHead layout");
// The 256-byte errorMessage starts at 56 and ends the head at 312, which is where the answer
// records below place their own first field.
static_assert(sizeof(ResponseHead) == 312 && offsetof(ResponseHead, errorMessage) == 56,
              "ResponseHead layout");
static_assert(sizeof(ReportHead) == 52, "ReportHead layout");
static_assert(sizeof(TextRequest) == 308 && offsetof(TextRequest, content) == 52,
              "TextRequest layout");
static_assert(BeginsWithRequestHead<TextRequest>(), "TextRequest head");
static_assert(sizeof(DeviceRegisterResponse) == 568 &&
                  offsetof(DeviceRegisterResponse, aesKey) == 312,
              "DeviceRegisterResponse layout");
// GetAnswerHead fills the head through the record's own fields, so this check ties those fields to
// the offsets that ResponseHead has.
static_assert(BeginsWithResponseHead<DeviceRegisterResponse>(), "DeviceRegisterResponse head");
// The 8-byte alignment comes from the 64-bit type: the request head ends at 52, so type moves up
// to 56 and four bytes of padding lie between them.
static_assert(sizeof(DeviceInfo) == 1320 && alignof(DeviceInfo) == 8, "DeviceInfo layout");
static_assert(offsetof(DeviceInfo, type) == 56 && offsetof(DeviceInfo, deviceID) == 68 &&
                  offsetof(DeviceInfo, macNO) == 344 && offsetof(DeviceInfo, masterIP) == 991 &&
                  offsetof(DeviceInfo, port) == 1248 && offsetof(DeviceInfo, reserved2) == 1252,
              "DeviceInfo field offsets");
static_assert(BeginsWithRequestHead<DeviceInfo>(), "DeviceInfo head");
static_assert(sizeof(SubDevice) == 108 && offsetof(SubDevice, subDeviceType) == 72,
              "SubDevice layout");
// From 316 the list takes the rest of the record: 3 entries of 108 bytes make 324, and 316 + 324 =
// 640.
static_assert(sizeof(ReadSubDeviceResponse) == 640 &&
                  offsetof(ReadSubDeviceResponse, subDevice) == 316,
              "ReadSubDeviceResponse layout");
static_assert(BeginsWithResponseHead<ReadSubDeviceResponse>(), "ReadSubDeviceResponse head");

// Returns 1 for a null or unparsable text, so a broken answer counts as a failure. A text that
// parses but has no "result" gives 0, because GetInt starts from 0. Parsing works inside the
// caller's buffer, so text should not be expected to keep its original content.
int GetResult(char* text) {
    Parsed root = Parse(text);
    if (!root) return 1;
    return GetInt(root.get(), "result");
}

// Built by hand rather than with NewRequest, since the result and error members must sit on the
// root between "command" and "data". A null rec leaves text and *length untouched.
void DeviceRegisterResponseToChar(const DeviceRegisterResponse* rec, char* text, int* length) {
    if (rec == nullptr) return;
    Tree root = NewRoot();
    PutCommand(root.get(), rec->command);
    PutInt(root.get(), "result", rec->result);
    // Unsigned, so a code with the top bit set stays positive: 0xFFFFFFFF is written as
    // 4294967295, where PutInt would write -1.
    PutUInt(root.get(), "errorCode", rec->errorCode);
    PutText(root.get(), "errorMessage", rec->errorMessage);
    nx_json* payload = PutDataObject(root.get());
    PutText(payload, "aesKey", rec->aesKey);
    // Write takes over the tree and frees it, so payload must not be used after this call. The
    // stored length does not count the closing NUL.
    Write(std::move(root), text, length);
}

void CharToDeviceRegisterResponse(DeviceRegisterResponse* rec, char* text) {
    if (rec == nullptr) return;
    // ReadCleared is used instead of ReadAnswer, which would read the error members only for a
    // non-zero result.
    Parsed root = ReadCleared(rec, text);
    if (!root) return;
    // The registration answer carries its error members whatever the result.
    GetAnswerHead(root.get(), rec, true);
    // Without a "data" array the key stays empty from the clearing, while the head read above is
    // kept.
    if (const nx_json* item = DataElement(root.get(), 0)) GetLongText(item, "aesKey", rec->aesKey);
}

// Registration message and device-information answer: "result", "locationAddr", "masterIP"
// and "port" are not part of what the device reports and stay zero.
static void ReadDeviceInfo(DeviceInfo* rec, char* text) {
    if (rec == nullptr) return;
    Parsed root = ReadCleared(rec, text);
    if (!root) return;
    // DeviceInfo begins with the request head and has no result or error fields, so only "command"
    // is taken from the root.
    GetText(root.get(), "command", rec->command);
    const nx_json* item = DataElement(root.get(), 0);
    // Null means that "data" is missing or not an array, and the record then holds nothing but the
    // command. An empty array gives the empty node instead, and the reads below leave zeros.
    if (item == nullptr) return;
    // Read at full width: GetInt would keep only the low 32 bits and turn 4294967297 into 1.
    rec->type = GetInt64(item, "type");
    rec->hasInit = GetInt(item, "hasInit");
    GetText(item, "deviceID", rec->deviceID);
    rec->macNO = GetInt(item, "macNO");
    GetText(item, "manufacturer", rec->manufacturer);
    GetText(item, "name", rec->name);
    GetText(item, "gateWay", rec->gateWay);
    GetText(item, "ip", rec->ip);
    GetText(item, "mac", rec->mac);
    GetText(item, "mask", rec->mask);
    GetText(item, "version", rec->version);
}

// The registration message and the device-information answer have the same shape, so a change to
// ReadDeviceInfo affects both this function and CharToDeviceInfo.
void CharToDeviceRegister(DeviceInfo* rec, char* text) { ReadDeviceInfo(rec, text); }

void CharToDeviceInfo(DeviceInfo* rec, char* text) { ReadDeviceInfo(rec, text); }

// Copies as many sub-devices as the record can hold and drops the rest. The payload is read
// whatever the result says, so callers should check rec->result themselves.
void CharToReadSubDeviceResponse(ReadSubDeviceResponse* rec, char* text) {
    if (rec == nullptr) return;
    Parsed root = ReadAnswer(rec, text);
    if (!root) return;
    // Capped at the array's capacity: a text with 5 elements and room for 3 gives 3.
    const int count = DataCount(root.get(), ORVIX_SUB_DEVICES);
    for (int i = 0; i < count; ++i) {
        // Cannot be null here, since a count above 0 means that "data" is an array.
        const nx_json* item = DataElement(root.get(), i);
        SubDevice& sub = rec->subDevice[i];
        GetText(item, "deviceID", sub.deviceID);
        GetText(item, "deviceName", sub.deviceName);
        GetText(item, "manufacturer", sub.manufacturer);
        sub.subDeviceType = GetInt(item, "subDeviceType");
        GetText(item, "version", sub.version);
    }
    // This is the number of entries filled, taken from the array itself, so callers can loop up to
    // it without a further bound.
    rec->count = count;
}

// Sends the whole device record, including locationAddr, masterIP and port. ReadDeviceInfo leaves
// those three zero, so a caller that reuses a record read from a device must fill them in first.
void ModifyIpPortSendToChar(const DeviceInfo* rec, char* text, int* length) {
    if (rec == nullptr) return;
    // Points into the tree that root owns; it is never freed separately.
    nx_json* payload = nullptr;
    Tree root = NewRequest(rec->command, &payload);
    PutInt64(payload, "type", rec->type);
    PutInt(payload, "hasInit", rec->hasInit);
    PutText(payload, "deviceID", rec->deviceID);
    PutText(payload, "manufacturer", rec->manufacturer);
    PutInt(payload, "macNO", rec->macNO);
    PutText(payload, "locationAddr", rec->locationAddr);
    PutText(payload, "name", rec->name);
    PutText(payload, "gateWay", rec->gateWay);
    PutText(payload, "ip", rec->ip);
    PutText(payload, "mac", rec->mac);
    PutText(payload, "mask", rec->mask);
    PutText(payload, "version", rec->version);
    PutText(payload, "masterIP", rec->masterIP);
    PutInt(payload, "port", rec->port);
    Write(std::move(root), text, length);
}
