// libFuzzer target for every payload reader (the CharTo... converters and GetResult). The first
// input byte picks the reader, the rest is its text, given as a writable NUL-terminated copy.
// Each record lies between guard bytes that must be intact after the call, a text that does not
// parse must leave the record all zero, and the documented bounds of the record hold: texts end
// inside their fields (the 256-byte ones within 254 bytes), list counts stay within their
// arrays, an answer with result 0 carries no error members.
#include <cstring>
#include <memory>

#include "FuzzCheck.h"
#include "Readers.h"
#include "orvix_json.h"
#include "orvix_records.h"

namespace {

using fuzz::Check;
using fuzz::Reader;

constexpr size_t kGuardSize = 64;
constexpr unsigned char kGuardByte = 0xA5;

// A record between two guard areas, all filled with the guard byte before the reader runs so
// that a reader which skips clearing or writes outside the record shows.
template <class R>
struct Guarded {
    unsigned char before[kGuardSize];
    R rec;
    unsigned char after[kGuardSize];
};

bool AllBytes(const unsigned char* p, size_t n, unsigned char value) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != value) return false;
    }
    return true;
}

template <size_t N>
void CheckTerminated(const char (&field)[N]) {
    Check(std::memchr(field, '\0', N) != nullptr, "text field not terminated");
}

// The 256-byte fields keep at most 254 bytes.
void CheckLongText(const char (&field)[256]) {
    Check(field[254] == '\0' && field[255] == '\0', "long text field beyond 254 bytes");
}

template <class R>
void CheckAnswerHead(const R& rec) {
    CheckTerminated(rec.command);
    CheckLongText(rec.errorMessage);
    if (rec.result == 0) {
        Check(rec.errorCode == 0 && rec.errorMessage[0] == '\0', "error members with result 0");
    }
}

// Bounds of the individual records, beyond the guards.
template <class R>
void CheckRecord(const R& rec) {
    CheckAnswerHead(rec);
}
void CheckRecord(const DeviceRegisterResponse& rec) {
    CheckTerminated(rec.command);
    CheckLongText(rec.errorMessage);
    CheckLongText(rec.aesKey);
}
void CheckRecord(const DeviceInfo& rec) {
    CheckTerminated(rec.command);
    CheckTerminated(rec.deviceID);
    CheckTerminated(rec.version);
    Check(rec.locationAddr[0] == '\0' && rec.masterIP[0] == '\0' && rec.port == 0,
          "device information: a field that is never read was written");
}
void CheckRecord(const ReadSubDeviceResponse& rec) {
    CheckAnswerHead(rec);
    Check(rec.count >= 0 && rec.count <= ORVIX_SUB_DEVICES, "sub-device count out of range");
    for (const SubDevice& sub : rec.subDevice) CheckTerminated(sub.version);
}
void CheckRecord(const ReadCertificateInBatchResponse& rec) {
    CheckAnswerHead(rec);
    CheckLongText(rec.fileID);
}
void CheckRecord(const SnapPictureResponse& rec) {
    CheckAnswerHead(rec);
    CheckLongText(rec.imageID);
}
void CheckRecord(const TextRequest& rec) { CheckLongText(rec.content); }
void CheckRecord(const DeleteCertificateInBatchRequest& rec) { CheckTerminated(rec.opTime); }
void CheckRecord(const RemainSpaceRequest& rec) { CheckTerminated(rec.command); }
void CheckRecord(const GateControlRequest& rec) { CheckTerminated(rec.userID); }
void CheckRecord(const DeviceStateReport& rec) {
    CheckTerminated(rec.command);
    Check(rec.count >= 0 && rec.count <= ORVIX_DEVICE_STATES, "device state count out of range");
}
void CheckRecord(const RecordUploadReport& rec) {
    CheckTerminated(rec.command);
    for (const auto& name : rec.picName) CheckTerminated(name);
}
void CheckRecord(const EventReport& rec) {
    CheckTerminated(rec.command);
    CheckTerminated(rec.description);
}

// Runs one reader on a writable copy of the text and checks the record it leaves.
template <class R>
void RunReader(void (*reader)(R*, char*), const uint8_t* text, size_t size, bool parses) {
    auto guarded = std::make_unique<Guarded<R>>();
    std::memset(static_cast<void*>(guarded.get()), kGuardByte, sizeof(Guarded<R>));
    std::vector<char> copy = fuzz::WritableText(text, size);
    reader(&guarded->rec, copy.data());
    Check(AllBytes(guarded->before, kGuardSize, kGuardByte), "reader wrote before its record");
    Check(AllBytes(guarded->after, kGuardSize, kGuardByte), "reader wrote past its record");
    const auto* bytes = reinterpret_cast<const unsigned char*>(&guarded->rec);
    if (!parses) Check(AllBytes(bytes, sizeof(R), 0), "unparsable text left a record not zero");
    CheckRecord(guarded->rec);
}

// Whether the parser accepts the text (on a copy of its own: the reader gets a fresh one).
bool Parses(const uint8_t* text, size_t size) {
    std::vector<char> copy = fuzz::WritableText(text, size);
    const nx_json* root = my_char_to_json(copy.data());
    freeMyJson(root);
    return root != nullptr;
}

void RunGetResult(const uint8_t* text, size_t size, bool parses) {
    std::vector<char> copy = fuzz::WritableText(text, size);
    const int result = GetResult(copy.data());
    if (!parses) Check(result == 1, "GetResult of an unparsable text is not 1");
}

void Dispatch(Reader reader, const uint8_t* text, size_t size, bool parses) {
    switch (reader) {
        case Reader::kGetResult:
            return RunGetResult(text, size, parses);
        case Reader::kDeviceRegisterResponse:
            return RunReader(CharToDeviceRegisterResponse, text, size, parses);
        case Reader::kDeviceRegister:
            return RunReader(CharToDeviceRegister, text, size, parses);
        case Reader::kDeviceInfo:
            return RunReader(CharToDeviceInfo, text, size, parses);
        case Reader::kReadSubDeviceResponse:
            return RunReader(CharToReadSubDeviceResponse, text, size, parses);
        case Reader::kReadTime:
            return RunReader(CharToReadTime, text, size, parses);
        case Reader::kReadVersionResponse:
            return RunReader(CharToReadVersionResponse, text, size, parses);
        case Reader::kNotifyDeviceUpdate:
            return RunReader(CharToNotifyDeviceUpdate, text, size, parses);
        case Reader::kReadParameter:
            return RunReader(CharToReadParameter, text, size, parses);
        case Reader::kReadVol:
            return RunReader(CharToReadVol, text, size, parses);
        case Reader::kReadCertificateResponse:
            return RunReader(CharToReadCertificateResponse, text, size, parses);
        case Reader::kReadCertificateInBatchReceive:
            return RunReader(CharToReadCertificateInBatchReceive, text, size, parses);
        case Reader::kDeleteCertificateInBatchSend:
            return RunReader(CharToDeleteCertificateInBatchSend, text, size, parses);
        case Reader::kReadCertificateTotalCount:
            return RunReader(CharToReadCertificateTotalCount, text, size, parses);
        case Reader::kRemainSpace:
            return RunReader(CharToRemainSpace, text, size, parses);
        case Reader::kGateControlSend:
            return RunReader(CharToGateControlSend, text, size, parses);
        case Reader::kSnapPictureReceive:
            return RunReader(CharToSnapPictureReceive, text, size, parses);
        case Reader::kTextLedVoice:
            return RunReader(CharToTextLedVoice, text, size, parses);
        case Reader::kReportDeviceState:
            return RunReader(CharToReportDeviceState, text, size, parses);
        case Reader::kRecordUploadSend:
            return RunReader(CharToRecordUploadSend, text, size, parses);
        case Reader::kEventReportSend:
            return RunReader(CharToEventReportSend, text, size, parses);
        case Reader::kCount:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > fuzz::kMaxPayload + 1) return 0;
    const auto reader = static_cast<Reader>(data[0] % fuzz::kReaderCount);
    const uint8_t* text = data + 1;
    const size_t length = size - 1;
    Dispatch(reader, text, length, Parses(text, length));
    return 0;
}
