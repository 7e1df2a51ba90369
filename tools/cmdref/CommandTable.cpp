// The table behind docs/COMMANDS.md: one row per code, keyed by the ORVIX_CMD_ constants of
// orvix.h, with the name that the library's catalogue gives the code. Names of records and
// converters are taken from the very tokens that are compiled into the examples, so the reference
// cannot name one converter and run another. The test of the reference checks the rows against the
// constants of orvix.h and the library's catalogue.
#include "CommandTable.h"

#include <limits>

namespace cmdref {

namespace {

// Rows of the switch, by the stem of the constant; the name is the catalogue's.
#define COMMAND_ROW(stem, direction, request, alternative, answer, note)                          \
    case ORVIX_CMD_##stem:                                                                        \
        return CommandRow {                                                                       \
            ORVIX_CMD_##stem, "ORVIX_CMD_" #stem, Orvix_CommandName(ORVIX_CMD_##stem), direction, \
                request, alternative, answer, note                                                \
        }

// The initialisers go by position: kind, record, converter, origin, example. Several of these are
// plain const char*, so moving the members of Side would still compile but would show a name in
// the wrong slot. Origin is null because the converter already says who writes the text.
#define BUILDER(Record, Builder, Fill) \
    Side { SideKind::kBuilder, #Record, #Builder, nullptr, &BuildExample<Record, Builder, Fill> }
// The third argument is a function that returns the JSON text to decode, where BUILDER takes a
// function that fills a record. The text plays the part of the device.
#define READER(Record, Reader, Text) \
    Side { SideKind::kReader, #Record, #Reader, nullptr, &ReadExample<Record, Reader, Text> }
// The converter name is a fixed literal and the record is null, since GetResult has no payload
// record to show. Code that prints a side must therefore accept a converter without a record.
#define RESULT_ONLY(Text) \
    Side { SideKind::kResultOnly, nullptr, "GetResult", nullptr, &ResultExample<Text> }
// Both names stay null and origin is passed on as an expression, not turned into a string, so a
// row can give a literal or one of the shared constants below.
#define PLAIN_TEXT(origin, Text) \
    Side { SideKind::kPlainText, nullptr, nullptr, origin, &TextExample<Text> }
// An empty initialiser takes the defaults of Side: kNone and null for each pointer. The example
// pointer is null too, so a caller must check it before calling through it.
#define NO_SIDE \
    Side {}

constexpr Direction kHost = Direction::kHostToDevice;
constexpr Direction kDevice = Direction::kDeviceToHost;
constexpr Direction kDiscovery = Direction::kDiscovery;

// Side stores the pointer and not a copy. These arrays have static storage, so a row stays valid
// after Row has returned and after it is copied into a vector.
constexpr const char kHostWrites[] =
    "no builder: the host writes the text; one with only \"command\" serves";
constexpr const char kLibraryAnswers[] = "written and sent by the library itself";
constexpr const char kDeviceSends[] = "sent by the device; no record";

// Builds the requested row on the spot. Each COMMAND_ROW is a case that returns, so nothing falls
// through to the next one, and two rows for the same code fail to compile as duplicate case
// labels. The examples are not run here; a row just carries the addresses of the functions that
// make them. The order of the cases has no effect on AllCommands, which goes by number.
std::optional<CommandRow> Row(uint16_t code) {
    switch (code) {
        // The answer is read and illustrated as in the QUERY_DEV_INFO row below, so a change to
        // DeviceIdentityAnswer shows under both commands.
        COMMAND_ROW(DEV_SEARCH, kDiscovery,
                    PLAIN_TEXT("broadcast by Orvix_Search itself", CommandOnlyText), NO_SIDE,
                    READER(DeviceInfo, CharToDeviceInfo, DeviceIdentityAnswer),
                    "Each device's answer reaches the device callback.");
        // BUILDER expands to text with commas of its own, but the preprocessor has already split
        // the arguments of COMMAND_ROW by then, so the whole Side still counts as one argument.
        COMMAND_ROW(MODIFY_IP_PORT, kDiscovery,
                    BUILDER(DeviceInfo, ModifyIpPortSendToChar, FillDeviceAddress), NO_SIDE,
                    RESULT_ONLY(ResultAnswer),
                    "Sent with Orvix_ModifyDeviceIPAndPort, which returns the first answer.");
        // The roles are turned round here. The device starts the exchange, so the request is what
        // the host reads and the answer is what the host builds. This is the one row with a
        // builder in the answer slot.
        COMMAND_ROW(
            DEV_REGISTER, kDevice, READER(DeviceInfo, CharToDeviceRegister, RegistrationMessage),
            NO_SIDE,
            BUILDER(DeviceRegisterResponse, DeviceRegisterResponseToChar, FillRegisterAnswer),
            "The host writes the answer in its need-response callback; the library "
            "reads it back with CharToDeviceRegisterResponse, puts the connection key "
            "into \"aesKey\" and sends it.");
        COMMAND_ROW(QUERY_DEV_INFO, kHost, PLAIN_TEXT(kHostWrites, CommandOnlyText), NO_SIDE,
                    READER(DeviceInfo, CharToDeviceInfo, DeviceIdentityAnswer), nullptr);
        // The request has no payload: CommandOnlyText gives an object whose single member is
        // "command". The read commands without a request record share this pattern, and the
        // interesting part is the reader in the answer slot.
        COMMAND_ROW(READ_PARAMETER, kHost, PLAIN_TEXT(kHostWrites, CommandOnlyText), NO_SIDE,
                    READER(ReadParameterResponse, CharToReadParameter, ParameterAnswer), nullptr);
        COMMAND_ROW(SET_PARAMETER, kHost,
                    BUILDER(SetParameterRequest, SetParameterToChar, FillParameters), NO_SIDE,
                    RESULT_ONLY(ResultAnswer), nullptr);
        COMMAND_ROW(READ_VOL, kHost, PLAIN_TEXT(kHostWrites, CommandOnlyText), NO_SIDE,
                    READER(ReadVolResponse, CharToReadVol, VolumeAnswer), nullptr);
        COMMAND_ROW(SET_VOL, kHost, BUILDER(SetVolRequest, SetVolToChar, FillVolume), NO_SIDE,
                    RESULT_ONLY(ResultAnswer), nullptr);
        // TextRequest has one content field whose JSON member depends on the builder, here
        // "userID", in SET_TIME "time". The record alone doesn't tell the reader which, so the
        // rows that use it name the member in their note; a new one should do the same.
        COMMAND_ROW(DEV_RESET, kHost, BUILDER(TextRequest, DeviceResetToChar, FillResetUser),
                    NO_SIDE, RESULT_ONLY(ResultAnswer),
                    "TextRequest.content is the member \"userID\".");
        COMMAND_ROW(READ_TIME, kHost, PLAIN_TEXT(kHostWrites, CommandOnlyText), NO_SIDE,
                    READER(ReadTimeResponse, CharToReadTime, ClockAnswer), nullptr);
        COMMAND_ROW(SET_TIME, kHost, BUILDER(TextRequest, SetTimeToChar, FillClock), NO_SIDE,
                    RESULT_ONLY(ResultAnswer), "TextRequest.content is the member \"time\".");
        // The three empty sides are request, alternative and answer, in that order. With no
        // example to show, the note is the sole explanation of how to use the command.
        COMMAND_ROW(CORRECTION, kHost, NO_SIDE, NO_SIDE, NO_SIDE,
                    "The library has no record or converter for this command; the host writes "
                    "its text and reads the answer's result with GetResult.");
        COMMAND_ROW(READ_SYSTEM_VERSION, kHost, PLAIN_TEXT(kHostWrites, CommandOnlyText), NO_SIDE,
                    READER(ReadVersionResponse, CharToReadVersionResponse, VersionAnswer), nullptr);
        COMMAND_ROW(NOTIFY_UPDATE, kHost,
                    BUILDER(TextRequest, NotifyDeviceUpdateToChar, FillUpdateFile), NO_SIDE,
                    RESULT_ONLY(ResultAnswer),
                    "TextRequest.content is the member \"fileID\". CharToNotifyDeviceUpdate "
                    "reads a flat {\"fileID\": ...} text, not this one.");
        COMMAND_ROW(LOAD_CERTIFICATE, kHost,
                    BUILDER(LoadCertificateRequest, LoadCertificateToChar, FillCertificate),
                    NO_SIDE, RESULT_ONLY(ResultAnswer), nullptr);
        // Shares its filler with DELETE_CERTIFICATE, so both requests show the same credence
        // number. The answers differ: this one carries a certificate, the deletion just a result.
        COMMAND_ROW(
            READ_CERTIFICATE, kHost, BUILDER(TextRequest, ReadCertificateToChar, FillCredenceNo),
            NO_SIDE,
            READER(ReadCertificateResponse, CharToReadCertificateResponse, CertificateAnswer),
            "TextRequest.content is the member \"credenceNo\".");
        COMMAND_ROW(DELETE_CERTIFICATE, kHost,
                    BUILDER(TextRequest, DeleteCertificateToChar, FillCredenceNo), NO_SIDE,
                    RESULT_ONLY(ResultAnswer), "TextRequest.content is the member \"credenceNo\".");
        // The one row that uses the alternative slot. Both builders belong to the same code and
        // get the same kind of answer, so they are two sides of one row; a second row for the code
        // would be a duplicate case.
        COMMAND_ROW(LOAD_CERTIFICATE_IN_BATCH, kHost,
                    BUILDER(LoadCertificateInBatchRequest, LoadCertificateInBatchToChar,
                            FillCertificateBatch),
                    BUILDER(LoadCertificateInBatchSendRequest, LoadCertificateInBatchSendToChar,
                            FillCertificateFile),
                    RESULT_ONLY(ResultAnswer),
                    "Two forms: the certificates in the text itself (at most "
                    "ORVIX_BATCH_CERTIFICATES, within one 81920-byte payload), or a file that the "
                    "device fetches.");
        COMMAND_ROW(READ_CERTIFICATE_IN_BATCH, kHost, PLAIN_TEXT(kHostWrites, CommandOnlyText),
                    NO_SIDE,
                    READER(ReadCertificateInBatchResponse, CharToReadCertificateInBatchReceive,
                           CertificateFileAnswer),
                    nullptr);
        // FillBatchDeletion ignores the command name it is given, because this record has no
        // command field. Code that compares the "command" of an example with the row's name must
        // allow for this text.
        COMMAND_ROW(DELETE_CERTIFICATE_IN_BATCH, kHost,
                    BUILDER(DeleteCertificateInBatchRequest, DeleteCertificateInBatchSendToChar,
                            FillBatchDeletion),
                    NO_SIDE, RESULT_ONLY(ResultAnswer),
                    "The text has no \"command\" and no \"data\"; "
                    "CharToDeleteCertificateInBatchSend reads it back.");
        COMMAND_ROW(READ_CERTIFICATE_COUNT, kHost, PLAIN_TEXT(kHostWrites, CommandOnlyText),
                    NO_SIDE,
                    READER(ReadCertificateCountResponse, CharToReadCertificateTotalCount,
                           CertificateCountAnswer),
                    nullptr);
        COMMAND_ROW(
            DOWNLOAD_BLACK_AND_WHITE_LIST, kHost,
            BUILDER(BlackAndWhiteListRequest, DownloadBlackAndWhiteListToChar, FillListEntry),
            NO_SIDE, RESULT_ONLY(ResultAnswer), nullptr);
        COMMAND_ROW(LOAD_LEFT_CAR_SEAT, kHost,
                    BUILDER(RemainSpaceRequest, RemainSpaceToChar, FillSpaces), NO_SIDE,
                    RESULT_ONLY(ResultAnswer),
                    "The remaining parking spaces. CharToRemainSpace reads a flat form of the "
                    "two members, not this text.");
        // The builder named here and the reader named in the note are not a round trip. The flat
        // readers are therefore listed in OtherConverters and not as a side of this row.
        COMMAND_ROW(GATE_CONTROL, kHost,
                    BUILDER(GateControlRequest, GateControlSendToChar, FillGate), NO_SIDE,
                    RESULT_ONLY(ResultAnswer),
                    "CharToGateControlSend reads a flat form of the four members, not this text.");
        COMMAND_ROW(MANUAL_THROUGH, kHost,
                    BUILDER(ManualThroughRequest, ManualThroughSendToChar, FillManualPassage),
                    NO_SIDE, RESULT_ONLY(ResultAnswer), nullptr);
        COMMAND_ROW(SNAP_PICTURE, kHost, PLAIN_TEXT(kHostWrites, CommandOnlyText), NO_SIDE,
                    READER(SnapPictureResponse, CharToSnapPictureReceive, SnapshotAnswer), nullptr);
        COMMAND_ROW(RESET_DG, kHost, NO_SIDE, NO_SIDE, NO_SIDE,
                    "The library has no record or converter for this command; the host writes "
                    "its text and reads the answer's result with GetResult.");
        COMMAND_ROW(LED_DISPLAY, kHost, BUILDER(TextRequest, TextLedVoiceToChar, FillLedText),
                    NO_SIDE, RESULT_ONLY(ResultAnswer),
                    "TextRequest.content is the member \"text\", passed byte for byte (GBK or "
                    "UTF-8). CharToTextLedVoice reads a flat {\"text\": ...} form.");
        COMMAND_ROW(LOAD_LED_INFO, kHost, NO_SIDE, NO_SIDE, NO_SIDE,
                    "The library has no record or converter for this command; the host writes "
                    "its text and reads the answer's result with GetResult.");
        COMMAND_ROW(PLAY_VOICE, kHost, BUILDER(TextRequest, TextLedVoiceToChar, FillVoiceText),
                    NO_SIDE, RESULT_ONLY(ResultAnswer),
                    "The same converter as the LED text: TextRequest.content is the member "
                    "\"text\".");
        // Neither side has a converter. The answer repeats the command name without a "result",
        // unlike the three upload rows below, which use ReportAnswer.
        COMMAND_ROW(HEARTBEAT, kDevice, PLAIN_TEXT(kDeviceSends, HeartbeatMessage), NO_SIDE,
                    PLAIN_TEXT(kLibraryAnswers, CommandOnlyText),
                    "The device callback receives the heartbeat; its verdict is not sent.");
        // ReportAnswer shows the text with "result" 0, the case where the callback returned true.
        // The other case is described in the note and has no example. The same holds for the two
        // upload rows that follow.
        COMMAND_ROW(UPLOAD_DEV_STATUS, kDevice,
                    READER(DeviceStateReport, CharToReportDeviceState, StatusReport), NO_SIDE,
                    PLAIN_TEXT(kLibraryAnswers, ReportAnswer),
                    "The answer's \"result\" is 0 when the device callback returns true, 1 when "
                    "it returns false.");
        COMMAND_ROW(UPLOAD_RECORD, kDevice,
                    READER(RecordUploadReport, CharToRecordUploadSend, PassageReport), NO_SIDE,
                    PLAIN_TEXT(kLibraryAnswers, ReportAnswer),
                    "The answer's \"result\" is 0 when the device callback returns true, 1 when "
                    "it returns false.");
        COMMAND_ROW(UPLOAD_EVENT, kDevice, READER(EventReport, CharToEventReportSend, EventMessage),
                    NO_SIDE, PLAIN_TEXT(kLibraryAnswers, ReportAnswer),
                    "The answer's \"result\" is 0 when the device callback returns true, 1 when "
                    "it returns false.");
    }
    return std::nullopt;  // a value of the 16-bit code that names no command
}

}  // namespace

// The public way into the table. Row itself has internal linkage, so the macros' rows can be
// reached from other files just through this function and AllCommands.
std::optional<CommandRow> FindCommand(uint16_t code) { return Row(code); }

// Finds the rows by trying each possible code, so there is no second list of codes to keep in step
// with the switch: a new case in Row appears here by itself. Ascending order follows from the
// counting.
std::vector<CommandRow> AllCommands() {
    std::vector<CommandRow> rows;
    // The counter must be wider than the code. A uint16_t would go from 65535 back to 0, the
    // condition would stay true and the loop would never end. With 32 bits it runs 65536 times and
    // stops at 65536.
    for (uint32_t code = 0; code <= std::numeric_limits<uint16_t>::max(); ++code) {
        // The cast loses nothing, since the loop keeps the value at 65535 or below. Codes without
        // a row give an empty optional and are skipped.
        if (auto row = FindCommand(static_cast<uint16_t>(code))) rows.push_back(*row);
    }
    return rows;
}

// A converter and its record by name; naming one the headers do not declare fails the build.
#define OTHER(Converter, Record, use)                                                              \
    OtherConverter {                                                                               \
        (static_cast<void>(&Converter), #Converter), (static_cast<void>(sizeof(Record)), #Record), \
            use                                                                                    \
    }

// The vector is built at the first call and lives until the program ends, so callers may keep the
// reference. A converter listed here has no example function, just a sentence on its use.
const std::vector<OtherConverter>& OtherConverters() {
    // GetResult is written out by hand because OTHER applies sizeof to a record type and this
    // entry has none. The cast to void before the comma discards the address but still makes the
    // build fail if the function is not declared; the value of the expression is the literal.
    static const std::vector<OtherConverter> kOthers = {
        {(static_cast<void>(&GetResult), "GetResult"), "none",
         "the \"result\" of any answer; Orvix_Common uses it too"},
        OTHER(CharToDeviceRegisterResponse, DeviceRegisterResponse,
              "reads a registration answer back (the library runs it on the host's answer)"),
        OTHER(CharToReadSubDeviceResponse, ReadSubDeviceResponse,
              "an answer listing up to three sub-devices"),
        OTHER(CertificateToChar, Certificate, "one certificate as a bare object"),
        OTHER(CharToDeleteCertificateInBatchSend, DeleteCertificateInBatchRequest,
              "the batch deletion text read back"),
        OTHER(CharToNotifyDeviceUpdate, TextRequest, "flat form: top-level \"fileID\""),
        OTHER(CharToRemainSpace, RemainSpaceRequest,
              "flat form: top-level \"remaningSpace\", \"allSpace\""),
        OTHER(CharToGateControlSend, GateControlRequest,
              "flat form: top-level \"userType\", \"operateType\", \"locationAddr\", \"userID\""),
        OTHER(CharToTextLedVoice, TextRequest, "flat form: top-level \"text\""),
    };
    return kOthers;
}

}  // namespace cmdref
