// Readers of the reports that devices send on their own: device status, passage records and
// events. They read "command" and "data" like a request, the last two also the top-level
// "eventCode"; none reads "result".
#include "translate/ProtocolTranslate.h"

using namespace translate;

// Fills report records from the JSON text a device sends. Each reader parses the text through
// ReadCleared, takes the command from the top level and then the details from the elements of
// data. The device state reader walks over several elements, while the passage and event readers
// use the first one only. Nothing is written back and no answer is built here.
static_assert(sizeof(DeviceState) == 32 && offsetof(DeviceState, deviceStatus) == 28,
              "DeviceState layout");
// The room from 56 to 152 is 96 bytes, which is three DeviceState entries of 32 bytes each.
static_assert(sizeof(DeviceStateReport) == 152 && offsetof(DeviceStateReport, count) == 52 &&
                  offsetof(DeviceStateReport, deviceState) == 56,
              "DeviceStateReport layout");
static_assert(BeginsWithRequestHead<DeviceStateReport>(), "DeviceStateReport head");
static_assert(sizeof(RecordUploadReport) == 3988, "RecordUploadReport layout");
// The common part of the reports is checked through the position of eventCode in ReportHead; the
// other offsets pin the members that follow it.
static_assert(offsetof(RecordUploadReport, eventCode) == offsetof(ReportHead, eventCode) &&
                  offsetof(RecordUploadReport, userType) == 144 &&
                  offsetof(RecordUploadReport, picName) == 148 &&
                  offsetof(RecordUploadReport, gateOpenMode) == 2700 &&
                  offsetof(RecordUploadReport, deviceEntryType) == 3724 &&
                  offsetof(RecordUploadReport, reserved) == 3728,
              "RecordUploadReport field offsets");
static_assert(sizeof(EventReport) == 1900 && offsetof(EventReport, eventType) == 76 &&
                  offsetof(EventReport, time) == 335 && offsetof(EventReport, reserved) == 877,
              "EventReport layout");
static_assert(offsetof(EventReport, eventCode) == offsetof(ReportHead, eventCode),
              "EventReport head");

void CharToReportDeviceState(DeviceStateReport* rec, char* text) {
    if (rec == nullptr) return;
    Parsed root = ReadCleared(rec, text);
    if (!root) return;
    GetText(root.get(), "command", rec->command);
    // The limit passed here bounds the index into deviceState below, so it must not exceed the
    // size of that array.
    const int count = DataCount(root.get(), ORVIX_DEVICE_STATES);
    for (int i = 0; i < count; ++i) {
        const nx_json* item = DataElement(root.get(), i);
        DeviceState& state = rec->deviceState[i];
        state.deviceType = GetInt(item, "deviceType");
        GetText(item, "deviceID", state.deviceID);
        state.deviceStatus = GetInt(item, "deviceStatus");
    }
    // Tells the caller how many entries at the start of deviceState were filled from the text.
    rec->count = count;
}

// The picture names of a passage record: element k of "picture" gives entry k, at most
// ORVIX_PICTURES of them; an element without a "picName" string leaves its entry empty.
static void GetPictureNames(const nx_json* item, RecordUploadReport* rec) {
    const nx_json* pictures = my_nx_json_get(item, "picture");
    // A report without pictures, or with a "picture" that is not an array, leaves the names as
    // they were; the caller goes on with the remaining members.
    if (pictures->type != NX_JSON_ARRAY) return;
    const int count =
        pictures->child_count < ORVIX_PICTURES ? pictures->child_count : ORVIX_PICTURES;
    for (int k = 0; k < count; ++k) {
        // The same index is used on both sides, so the names do not close up: if element 1 has no
        // name, element 2 still goes to entry 2.
        GetText(my_nx_json_item(pictures, k), "picName", rec->picName[k]);
    }
}

void CharToRecordUploadSend(RecordUploadReport* rec, char* text) {
    if (rec == nullptr) return;
    Parsed root = ReadCleared(rec, text);
    if (!root) return;
    // eventCode and command are read before the data is looked at, so a report without a data
    // element still delivers both.
    rec->eventCode = GetInt(root.get(), "eventCode");
    GetText(root.get(), "command", rec->command);
    const nx_json* item = DataElement(root.get(), 0);
    if (item == nullptr) return;
    GetText(item, "deviceID", rec->deviceID);
    rec->onlineFlag = GetInt(item, "onlineFlag");
    GetText(item, "recordTime", rec->recordTime);
    rec->recordType = GetInt(item, "recordType");
    rec->credenceType = GetUInt(item, "credenceType");
    GetText(item, "userID", rec->userID);
    rec->userType = GetUInt(item, "userType");
    // The pictures are an array inside the data element, one level deeper than the members around
    // this call.
    GetPictureNames(item, rec);
    rec->gateOpenMode = GetInt(item, "gateOpenMode");
    GetText(item, "credenceNo", rec->credenceNo);
    GetText(item, "recCarNOColor", rec->recCarNOColor);
    GetText(item, "carLogo", rec->carLogo);
    GetText(item, "carType", rec->carType);
    rec->deviceEntryType = GetInt(item, "deviceEntryType");
}

// Works like CharToRecordUploadSend: first the top level, then data element 0, whose absence
// leaves just the top-level members filled.
void CharToEventReportSend(EventReport* rec, char* text) {
    if (rec == nullptr) return;
    Parsed root = ReadCleared(rec, text);
    if (!root) return;
    rec->eventCode = GetInt(root.get(), "eventCode");
    GetText(root.get(), "command", rec->command);
    const nx_json* item = DataElement(root.get(), 0);
    if (item == nullptr) return;
    // Not to be confused with eventCode: eventType comes from inside the data element, eventCode
    // from the top level.
    rec->eventType = GetInt(item, "eventType");
    GetText(item, "deviceID", rec->deviceID);
    GetText(item, "address", rec->address);
    GetText(item, "time", rec->time);
    GetText(item, "description", rec->description);
    GetText(item, "picID", rec->picID);
}
