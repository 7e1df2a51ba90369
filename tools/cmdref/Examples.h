// The examples of the command reference, made by the library's own converters: a builder runs on
// a filled-in record, a reader on the text a device would send. The fillers, device texts and
// field listings are declared here; the templates below combine them with a converter.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvix.h"

namespace cmdref {

// One example: the JSON text, and for a reader the fields it decoded from that text.
struct Example {
    std::string json;
    std::string decoded;  // "field = value" lines; empty for texts that no reader decodes
};

// Collects the "field = value" lines of a decoded record.
class Fields {
public:
    template <std::size_t N>
    Fields& Text(const char* field, const char (&value)[N]) {
        out_ << field << " = \"" << std::string(value, strnlen(value, N)) << "\"\n";
        return *this;
    }
    Fields& Int(const char* field, long long value) {
        out_ << field << " = " << value << "\n";
        return *this;
    }
    std::string str() const { return out_.str(); }

private:
    std::ostringstream out_;
};

// Room for any example text; the largest, two certificates in one batch, takes a few KB.
constexpr std::size_t kTextBuffer = ORVIX_MAX_PAYLOAD;

// Stops the generator with a message naming the command (an example that does not match its
// command means the table pairs a command with the wrong converter).
[[noreturn]] void Fail(const char* name, const std::string& what);

// The top-level "command" of a JSON text ("" when it has none or does not parse).
std::string CommandOf(const std::string& json);

// A JSON text rewritten in the library's layout (one member per line), for reading.
std::string Layout(const std::string& json);

// Texts written with the library's JSON writer, in the layout the library itself sends.
std::string CommandOnlyText(const char* name);
std::string CommandResultText(const char* name, int result);
// The library's answer to an accepted report: "command" and "result" 0.
std::string ReportAnswer(const char* name);

// ---- Fillers: one record of each request or host answer, with the command name put in -------
void FillDeviceAddress(DeviceInfo& rec, const char* name);
void FillRegisterAnswer(DeviceRegisterResponse& rec, const char* name);
void FillParameters(SetParameterRequest& rec, const char* name);
void FillVolume(SetVolRequest& rec, const char* name);
void FillResetUser(TextRequest& rec, const char* name);
void FillClock(TextRequest& rec, const char* name);
void FillUpdateFile(TextRequest& rec, const char* name);
void FillCertificate(LoadCertificateRequest& rec, const char* name);
void FillCredenceNo(TextRequest& rec, const char* name);
void FillCertificateBatch(LoadCertificateInBatchRequest& rec, const char* name);
void FillCertificateFile(LoadCertificateInBatchSendRequest& rec, const char* name);
void FillBatchDeletion(DeleteCertificateInBatchRequest& rec, const char* name);
void FillListEntry(BlackAndWhiteListRequest& rec, const char* name);
void FillSpaces(RemainSpaceRequest& rec, const char* name);
void FillGate(GateControlRequest& rec, const char* name);
void FillManualPassage(ManualThroughRequest& rec, const char* name);
void FillLedText(TextRequest& rec, const char* name);
void FillVoiceText(TextRequest& rec, const char* name);

// ---- Texts a device sends: its answers and its own messages -----------------------------------
std::string DeviceIdentityAnswer(const char* name);
std::string RegistrationMessage(const char* name);
std::string ResultAnswer(const char* name);
std::string ParameterAnswer(const char* name);
std::string VolumeAnswer(const char* name);
std::string ClockAnswer(const char* name);
std::string VersionAnswer(const char* name);
std::string CertificateAnswer(const char* name);
std::string CertificateFileAnswer(const char* name);
std::string CertificateCountAnswer(const char* name);
std::string SnapshotAnswer(const char* name);
std::string HeartbeatMessage(const char* name);
std::string StatusReport(const char* name);
std::string PassageReport(const char* name);
std::string EventMessage(const char* name);

// ---- Field listings of the records that readers fill ------------------------------------------
void Describe(const DeviceInfo& rec, Fields& out);
void Describe(const ReadParameterResponse& rec, Fields& out);
void Describe(const ReadVolResponse& rec, Fields& out);
void Describe(const ReadTimeResponse& rec, Fields& out);
void Describe(const ReadVersionResponse& rec, Fields& out);
void Describe(const ReadCertificateResponse& rec, Fields& out);
void Describe(const ReadCertificateInBatchResponse& rec, Fields& out);
void Describe(const ReadCertificateCountResponse& rec, Fields& out);
void Describe(const SnapPictureResponse& rec, Fields& out);
void Describe(const DeviceStateReport& rec, Fields& out);
void Describe(const RecordUploadReport& rec, Fields& out);
void Describe(const EventReport& rec, Fields& out);

template <class R, class = void>
struct HasCommand : std::false_type {};
template <class R>
struct HasCommand<R, std::void_t<decltype(std::declval<R&>().command)>> : std::true_type {};

// A builder's text from a filled-in record. A record with a head must come out under its
// command's name.
template <class R, void (*Build)(const R*, char*, int*), void (*Fill)(R&, const char*)>
Example BuildExample(const char* name) {
    auto rec = std::make_unique<R>();  // value-initialised: all bytes zero, as a host starts
    Fill(*rec, name);
    std::vector<char> text(kTextBuffer, '\0');
    int length = -1;
    Build(rec.get(), text.data(), &length);
    std::string json(text.data());
    if (length < 0 || static_cast<std::size_t>(length) != json.size()) {
        Fail(name, "the builder's length is not the length of its text");
    }
    if (HasCommand<R>::value && CommandOf(json) != name) {
        Fail(name, "the built text does not carry the command's name");
    }
    return {json, ""};
}

// A device's text and what the reader makes of it. The reader must find the command's name.
template <class R, void (*Read)(R*, char*), std::string (*Text)(const char*)>
Example ReadExample(const char* name) {
    std::string json = Text(name);
    std::vector<char> writable(json.begin(), json.end());  // the reader rewrites its text
    writable.push_back('\0');
    auto rec = std::make_unique<R>();
    Read(rec.get(), writable.data());
    if (std::string(rec->command, strnlen(rec->command, sizeof rec->command)) != name) {
        Fail(name, "the reader did not read the command's name from the example");
    }
    Fields fields;
    Describe(*rec, fields);
    return {Layout(json), fields.str()};
}

// An answer without payload: only its "result" matters, read with GetResult.
template <std::string (*Text)(const char*)>
Example ResultExample(const char* name) {
    std::string json = Text(name);
    std::vector<char> writable(json.begin(), json.end());
    writable.push_back('\0');
    Fields fields;
    fields.Int("GetResult", GetResult(writable.data()));
    return {Layout(json), fields.str()};
}

// A text that no converter makes or reads.
template <std::string (*Text)(const char*)>
Example TextExample(const char* name) {
    return {Layout(Text(name)), ""};
}

}  // namespace cmdref
