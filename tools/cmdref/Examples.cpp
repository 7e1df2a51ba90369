// The example records and device texts of the command reference. Values are those of an
// imagined site (lane 1 of the north gate); texts are plain ASCII so the pages read anywhere.
#include "Examples.h"

#include <cstdio>
#include <stdexcept>

namespace cmdref {

namespace {

// Stores s into a text field, cut to the field like a host would.
template <std::size_t N>
void Put(char (&field)[N], const char* s) {
    // Writes at most N - 1 characters and a NUL, so "07:00:00" in a field of 8 would become
    // "07:00:0". The "%s" keeps a percent sign in s from being read as a format. N comes from the
    // array type, so a plain pointer does not compile here. Bytes after the NUL are left as they
    // were.
    std::snprintf(field, N, "%s", s);
}

// The envelope of a successful answer around its payload members.
std::string Answer(const char* name, const std::string& members) {
    // The members go in as they stand, without escaping, so the caller passes finished JSON:
    // quoted names, commas between members and no outer braces. They become the single object in
    // the "data" array.
    return std::string("{\"command\":\"") + name +
           "\",\"result\":0,\"errorCode\":0,\"errorMessage\":\"\",\"data\":[{" + members + "}]}";
}

// A message a device starts, around its payload members.
std::string Message(const char* name, const std::string& top, const std::string& members) {
    // The top argument lands right after the command name's closing quote, so it must be empty or
    // start with a comma, as in ",\"eventCode\":1". It adds members beside "command", while
    // members go inside "data".
    return std::string("{\"command\":\"") + name + "\"" + top + ",\"data\":[{" + members + "}]}";
}

// Writes a built tree in the library's layout and frees it.
std::string WriteTree(nx_json* root) {
    // Takes over the tree: root must not be used after the call. The writer is given no buffer
    // size, so the text including its NUL has to fit into kTextBuffer bytes. Freeing before the
    // return is fine because the characters are already in the buffer; the string is then cut at
    // the first NUL.
    std::vector<char> text(kTextBuffer, '\0');
    my_json_to_char(root, text.data());
    freeMyJson(root);
    return std::string(text.data());
}

// Holds the same values as kCertificate below, so the load request and the read answer show one
// and the same certificate. Change both together.
void PutCertificate(Certificate& c) {
    Put(c.startTime, "2026-01-01 00:00:00");
    Put(c.endTime, "2026-12-31 23:59:59");
    Put(c.subDeviceID, "LANE01-IN");
    c.userType = 1;
    c.credenceType = 2;
    Put(c.credenceNo, "B-12345");
    Put(c.userName, "A. Driver");
    Put(c.userID, "U0042");
    Put(c.opTime, "2026-12-24 09:30:00");
    Put(c.placeNo, "P2-117");
    Put(c.placeLockNo, "L2-117");
}

// The parameters are references to arrays of exactly 48 and 256 characters. A record whose command
// or message field has another width fails to compile here. The lines come out in the order in
// which Answer writes the members.
void DescribeHead(const char (&command)[48], int result, unsigned int errorCode,
                  const char (&errorMessage)[256], Fields& out) {
    out.Text("command", command).Int("result", result).Int("errorCode", errorCode);
    out.Text("errorMessage", errorMessage);
}

// Lets the Describe functions pass a whole record. The two overloads differ in their number of
// arguments, so the call inside goes to the one above and does not recurse.
template <class R>
void DescribeHead(const R& rec, Fields& out) {
    DescribeHead(rec.command, rec.result, rec.errorCode, rec.errorMessage, out);
}

}  // namespace

// Does not return: it throws a std::runtime_error whose text is the name, a colon and the reason.
void Fail(const char* name, const std::string& what) {
    throw std::runtime_error(std::string(name) + ": " + what);
}

// Parses a writable copy, because the parser takes a mutable buffer and the argument is const. The
// command's text is copied into out before the tree is freed. A "command" that is not a string
// gives an empty result.
std::string CommandOf(const std::string& json) {
    std::vector<char> writable(json.begin(), json.end());
    writable.push_back('\0');
    const nx_json* root = my_char_to_json(writable.data());
    const nx_json* command = nx_json_get(root, "command");
    std::string out = command->type == NX_JSON_STRING ? command->text : "";
    freeMyJson(root);
    return out;
}

// Parses a text and writes it again, so that the handwritten device texts get the same layout as
// those of the builders. Whitespace in the input has no influence on the result.
std::string Layout(const std::string& json) {
    std::vector<char> writable(json.begin(), json.end());
    writable.push_back('\0');
    const nx_json* root = my_char_to_json(writable.data());  // names and texts point into it
    // Reports the untouched argument and not the writable copy, which the parser may have changed
    // by now.
    if (root == nullptr) throw std::runtime_error("example text does not parse: " + json);
    // A second buffer is needed: the tree still refers to the first one while it is being written
    // out.
    std::vector<char> text(kTextBuffer, '\0');
    my_json_to_char(root, text.data());
    freeMyJson(root);
    return std::string(text.data());
}

// For the name "X" the tree has the single member "command" with the value "X". The table uses it
// for requests without payload and for the library's heartbeat answer.
std::string CommandOnlyText(const char* name) {
    nx_json* root = initMyJson();
    addMyJson_string("command", name, root);
    return WriteTree(root);
}

// Adds "command" before "result", the order that Answer and ResultAnswer use as well.
std::string CommandResultText(const char* name, int result) {
    nx_json* root = initMyJson();
    addMyJson_string("command", name, root);
    addMyJson_int("result", result, root);
    return WriteTree(root);
}

// Fixes the result at 0 and so gets the form with one parameter that the other text functions
// named in the table have.
std::string ReportAnswer(const char* name) { return CommandResultText(name, 0); }

// ---- Fillers ----------------------------------------------------------------------------------

void FillDeviceAddress(DeviceInfo& rec, const char* name) {
    // Agrees with kIdentity in the members that both have. The location, the master address and
    // the port at the end are set just here, since kIdentity does not contain them.
    Put(rec.command, name);
    rec.type = 1;
    rec.hasInit = 1;
    Put(rec.deviceID, "LANE01-IN");
    Put(rec.manufacturer, "Example Works");
    rec.macNO = 3;
    Put(rec.locationAddr, "North gate, lane 1");
    Put(rec.name, "Entry camera 1");
    Put(rec.gateWay, "192.168.10.1");
    Put(rec.ip, "192.168.10.21");
    Put(rec.mac, "00:1A:2B:3C:4D:5E");
    Put(rec.mask, "255.255.255.0");
    Put(rec.version, "2.4.1");
    Put(rec.masterIP, "192.168.10.5");
    rec.port = 20001;
}

void FillRegisterAnswer(DeviceRegisterResponse& rec, const char* name) {
    // Sets the two fields that matter for an accepted registration and leaves the rest of the
    // record as it was.
    Put(rec.command, name);
    rec.result = 0;  // accepted; the library puts the connection key into aesKey
}

// The values match those in ParameterAnswer, so setting the parameters and reading them back tell
// the same story. Keep the two in step.
void FillParameters(SetParameterRequest& rec, const char* name) {
    Put(rec.command, name);
    DeviceParameter& p = rec.parameter;
    Put(p.deviceID, "LANE01-IN");
    Put(p.fileServerUrl, "http://192.168.10.5:8080/files");
    Put(p.ntpServer, "192.168.10.5");
    Put(p.httpUserName, "site");
    Put(p.httpPassword, "change-me");
    Put(p.talkIP1, "192.168.10.30");
    p.talkPort1 = 5060;
    Put(p.startTime, "07:00:00");
    Put(p.endTime, "22:00:00");
    Put(p.talkIP2, "192.168.10.31");
    p.talkPort2 = 5060;
    p.macNo = 3;
    Put(p.camera1RtspAddr, "rtsp://192.168.10.21/main");
    Put(p.camera2RtspAddr, "rtsp://192.168.10.22/main");
    p.deviceEntryType = 0;
    p.camerasSynergism = 1;
    p.openGateFlag = 1;
    p.permitCardType = 3;
    p.sensorTimeout = 30;
}

void FillVolume(SetVolRequest& rec, const char* name) {
    Put(rec.command, name);
    // The count must equal the number of entries filled below. VolumeAnswer repeats the same two
    // levels.
    rec.levelCount = 2;
    // The literals initialise the char arrays directly, so a time too long for its field stops the
    // build, where Put would cut it.
    rec.level[0] = VolLevel{6, "07:00:00", "22:00:00"};
    // This range runs over midnight. With the first one it covers the whole day: 15 hours from
    // 07:00 to 22:00 and 9 hours from 22:00 to 07:00.
    rec.level[1] = VolLevel{2, "22:00:00", "07:00:00"};
    rec.defualtLevel = 4;
}

void FillResetUser(TextRequest& rec, const char* name) {
    Put(rec.command, name);
    Put(rec.content, "OP-7");
}

void FillClock(TextRequest& rec, const char* name) {
    Put(rec.command, name);
    Put(rec.content, "2026-12-24 09:30:00");
}

void FillUpdateFile(TextRequest& rec, const char* name) {
    Put(rec.command, name);
    Put(rec.content, "firmware-2.4.2.bin");
}

void FillCertificate(LoadCertificateRequest& rec, const char* name) {
    Put(rec.command, name);
    PutCertificate(rec.certificate);
}

void FillCredenceNo(TextRequest& rec, const char* name) {
    Put(rec.command, name);
    Put(rec.content, "B-12345");
}

// Both entries start from the same certificate. The fixed values must come first and the changes
// after them, or PutCertificate would overwrite the second person's data. The validity dates,
// types and sub-device stay the same in both.
void FillCertificateBatch(LoadCertificateInBatchRequest& rec, const char* name) {
    Put(rec.command, name);
    // Tells how many entries of the array are in use; it has to match the two PutCertificate
    // calls.
    rec.count = 2;
    PutCertificate(rec.certificate[0]);
    PutCertificate(rec.certificate[1]);
    Put(rec.certificate[1].credenceNo, "B-67890");
    Put(rec.certificate[1].userName, "B. Driver");
    Put(rec.certificate[1].userID, "U0043");
    Put(rec.certificate[1].placeNo, "P2-118");
    Put(rec.certificate[1].placeLockNo, "L2-118");
}

void FillCertificateFile(LoadCertificateInBatchSendRequest& rec, const char* name) {
    Put(rec.command, name);
    Put(rec.fileID, "certificates-20261224.csv");
    Put(rec.opTime, "2026-12-24 09:30:00");
}

// The name parameter is kept, though unnamed, so that this filler has the same shape as the others
// and fits the BUILDER macro.
void FillBatchDeletion(DeleteCertificateInBatchRequest& rec, const char*) {
    rec.credenceType = 2;  // the record has no head: this text names no command
    Put(rec.opTime, "2026-12-24 09:30:00");
}

void FillListEntry(BlackAndWhiteListRequest& rec, const char* name) {
    Put(rec.command, name);
    rec.status = 1;
    Put(rec.startTime, "2026-01-01 00:00:00");
    Put(rec.endTime, "2026-12-31 23:59:59");
    Put(rec.carNo, "B-12345");
    Put(rec.userID, "U0042");
    Put(rec.userName, "A. Driver");
    Put(rec.opTime, "2026-12-24 09:30:00");
    Put(rec.remark, "monthly pass");
    rec.sheetType = 2;
}

// The 37 remaining spaces out of 250 reappear in the LED text of FillLedText, "Free spaces: 37".
void FillSpaces(RemainSpaceRequest& rec, const char* name) {
    Put(rec.command, name);
    rec.remaningSpace = 37;
    rec.allSpace = 250;
}

void FillGate(GateControlRequest& rec, const char* name) {
    Put(rec.command, name);
    rec.operateType = 1;
    Put(rec.locationAddr, "LANE01");
    Put(rec.userID, "OP-7");
    rec.userType = 2;
}

void FillManualPassage(ManualThroughRequest& rec, const char* name) {
    Put(rec.command, name);
    Put(rec.credenceNo, "B-12345");
    Put(rec.userID, "U0042");
    rec.userType = 1;
    rec.throughType = 1;
    Put(rec.ledDisplayText, "Welcome B-12345");
    Put(rec.speakText, "Welcome");
}

void FillLedText(TextRequest& rec, const char* name) {
    Put(rec.command, name);
    Put(rec.content, "Free spaces: 37");
}

void FillVoiceText(TextRequest& rec, const char* name) {
    Put(rec.command, name);
    Put(rec.content, "Have a good trip");
}

// ---- Device texts -----------------------------------------------------------------------------

namespace {
// A bare list of members without braces, made to be wrapped by Answer or Message. One constant
// serves both the identity answer and the registration message. Describe for DeviceInfo lists
// these members in this order, after the command.
const char kIdentity[] =
    "\"type\":1,\"hasInit\":1,\"deviceID\":\"LANE01-IN\",\"manufacturer\":\"Example Works\","
    "\"macNO\":3,\"name\":\"Entry camera 1\",\"gateWay\":\"192.168.10.1\","
    "\"ip\":\"192.168.10.21\",\"mac\":\"00:1A:2B:3C:4D:5E\",\"mask\":\"255.255.255.0\","
    "\"version\":\"2.4.1\"";
// The JSON twin of PutCertificate: the same eleven members with the same values.
const char kCertificate[] =
    "\"startTime\":\"2026-01-01 00:00:00\",\"endTime\":\"2026-12-31 23:59:59\","
    "\"subDeviceID\":\"LANE01-IN\",\"userType\":1,\"credenceType\":2,\"credenceNo\":\"B-12345\","
    "\"userName\":\"A. Driver\",\"userID\":\"U0042\",\"opTime\":\"2026-12-24 09:30:00\","
    "\"placeNo\":\"P2-117\",\"placeLockNo\":\"L2-117\"";
}  // namespace

std::string DeviceIdentityAnswer(const char* name) { return Answer(name, kIdentity); }

// Uses Message and not Answer because the device starts this exchange: there is no result or error
// to report. The empty second argument means that "command" and "data" are the sole top-level
// members.
std::string RegistrationMessage(const char* name) { return Message(name, "", kIdentity); }

// Written without Answer because an answer without payload has no "data" member at all; Answer
// would add an array holding one object.
std::string ResultAnswer(const char* name) {
    return std::string("{\"command\":\"") + name +
           "\",\"result\":0,\"errorCode\":0,\"errorMessage\":\"\"}";
}

std::string ParameterAnswer(const char* name) {
    return Answer(name,
                  "\"deviceID\":\"LANE01-IN\",\"fileServerUrl\":\"http://192.168.10.5:8080/files\","
                  "\"ntpServer\":\"192.168.10.5\",\"httpUserName\":\"site\","
                  "\"httpPassword\":\"change-me\",\"talkIP1\":\"192.168.10.30\",\"talkPort1\":5060,"
                  "\"startTime\":\"07:00:00\",\"endTime\":\"22:00:00\","
                  "\"talkIP2\":\"192.168.10.31\",\"talkPort2\":5060,\"macNo\":3,"
                  "\"camera1RtspAddr\":\"rtsp://192.168.10.21/main\","
                  "\"camera2RtspAddr\":\"rtsp://192.168.10.22/main\",\"camerasSynergism\":1,"
                  "\"deviceEntryType\":0,\"openGateFlag\":1,\"permitCardType\":3,"
                  "\"sensorTimeout\":30");
}

// The nested "level" array has two objects, in agreement with "levelCount". The spelling
// "defualtLevel" is that of the record's field and is to be kept as it is.
std::string VolumeAnswer(const char* name) {
    return Answer(name,
                  "\"defualtLevel\":4,\"levelCount\":2,\"level\":["
                  "{\"settedLevel\":6,\"startTime\":\"07:00:00\",\"endTime\":\"22:00:00\"},"
                  "{\"settedLevel\":2,\"startTime\":\"22:00:00\",\"endTime\":\"07:00:00\"}]");
}

std::string ClockAnswer(const char* name) {
    return Answer(name, "\"time\":\"2026-12-24 09:30:05\"");
}

std::string VersionAnswer(const char* name) {
    return Answer(name, "\"appVersionInfo\":\"app 2.4.1\",\"algVersionInfo\":\"plate 5.0\"");
}

std::string CertificateAnswer(const char* name) { return Answer(name, kCertificate); }

std::string CertificateFileAnswer(const char* name) {
    return Answer(name, "\"fileID\":\"certificates-LANE01-IN.csv\"");
}

// The number stands without quotes, so it is parsed as a JSON number and not as a string.
std::string CertificateCountAnswer(const char* name) { return Answer(name, "\"count\":1834"); }

std::string SnapshotAnswer(const char* name) {
    return Answer(name, "\"imageID\":\"LANE01-IN-20261224093005.jpg\"");
}

std::string HeartbeatMessage(const char* name) {
    return std::string("{\"command\":\"") + name + "\"}";
}

// Message puts one pair of braces around the members. The "},{" in the middle closes the first
// object and opens a second, so "data" ends up with two devices: [{camera},{LED}].
std::string StatusReport(const char* name) {
    return Message(name, "",
                   "\"deviceType\":1,\"deviceID\":\"LANE01-IN\",\"deviceStatus\":0},"
                   "{\"deviceType\":2,\"deviceID\":\"LANE01-LED\",\"deviceStatus\":1");
}

// The event code is passed as the top-level part and stands beside "command", outside "data". The
// "picture" array carries two objects with one name each.
std::string PassageReport(const char* name) {
    return Message(
        name, ",\"eventCode\":1",
        "\"deviceID\":\"LANE01-IN\",\"onlineFlag\":1,"
        "\"recordTime\":\"2026-12-24 09:31:12\",\"recordType\":1,\"credenceType\":2,"
        "\"userID\":\"U0042\",\"userType\":1,\"picture\":["
        "{\"picName\":\"LANE01-IN-093112-1.jpg\"},{\"picName\":\"LANE01-IN-093112-2.jpg\"}],"
        "\"gateOpenMode\":1,\"credenceNo\":\"B-12345\",\"recCarNOColor\":\"blue\","
        "\"carLogo\":\"generic\",\"carType\":\"car\",\"deviceEntryType\":0");
}

std::string EventMessage(const char* name) {
    return Message(name, ",\"eventCode\":2",
                   "\"eventType\":3,\"deviceID\":\"LANE01-IN\",\"address\":\"North gate, lane 1\","
                   "\"time\":\"2026-12-24 09:40:00\",\"description\":\"gate held open\","
                   "\"picID\":\"LANE01-IN-094000.jpg\"");
}

// ---- Field listings ---------------------------------------------------------------------------

void Describe(const DeviceInfo& rec, Fields& out) {
    // Lists the fields that the identity texts fill. The location, master address and port of the
    // record are left out, so a reader of the listing doesn't see them.
    out.Text("command", rec.command).Int("type", rec.type).Int("hasInit", rec.hasInit);
    out.Text("deviceID", rec.deviceID).Text("manufacturer", rec.manufacturer);
    out.Int("macNO", rec.macNO).Text("name", rec.name).Text("gateWay", rec.gateWay);
    out.Text("ip", rec.ip).Text("mac", rec.mac).Text("mask", rec.mask);
    out.Text("version", rec.version);
}

// The prefix "parameter." shows that these fields sit in a nested struct of the record, while the
// head fields stand directly in it.
void Describe(const ReadParameterResponse& rec, Fields& out) {
    DescribeHead(rec, out);
    const DeviceParameter& p = rec.parameter;
    out.Text("parameter.deviceID", p.deviceID).Text("parameter.fileServerUrl", p.fileServerUrl);
    out.Text("parameter.ntpServer", p.ntpServer).Text("parameter.httpUserName", p.httpUserName);
    out.Text("parameter.httpPassword", p.httpPassword).Text("parameter.talkIP1", p.talkIP1);
    out.Int("parameter.talkPort1", p.talkPort1).Text("parameter.startTime", p.startTime);
    out.Text("parameter.endTime", p.endTime).Text("parameter.talkIP2", p.talkIP2);
    out.Int("parameter.talkPort2", p.talkPort2).Int("parameter.macNo", p.macNo);
    out.Text("parameter.camera1RtspAddr", p.camera1RtspAddr);
    out.Text("parameter.camera2RtspAddr", p.camera2RtspAddr);
    out.Int("parameter.deviceEntryType", p.deviceEntryType);
    out.Int("parameter.camerasSynergism", p.camerasSynergism);
    out.Int("parameter.openGateFlag", p.openGateFlag);
    out.Int("parameter.permitCardType", p.permitCardType);
    out.Int("parameter.sensorTimeout", p.sensorTimeout);
}

void Describe(const ReadVolResponse& rec, Fields& out) {
    DescribeHead(rec, out);
    out.Int("levelCount", rec.levelCount);
    // The count is a value of the record, so the loop is held to the array size as well: a count
    // above ORVIX_VOL_LEVELS stops at the last entry, and zero or less lists nothing. The
    // example's count of 2 gives level[0] and level[1].
    for (int i = 0; i < rec.levelCount && i < ORVIX_VOL_LEVELS; ++i) {
        std::string at = "level[" + std::to_string(i) + "].";
        // The joined name is a temporary that is destroyed at the end of the statement, so Fields
        // must not keep this pointer beyond the call.
        out.Int((at + "settedLevel").c_str(), rec.level[i].settedLevel);
        out.Text((at + "startTime").c_str(), rec.level[i].startTime);
        out.Text((at + "endTime").c_str(), rec.level[i].endTime);
    }
    out.Int("defualtLevel", rec.defualtLevel);
}

void Describe(const ReadTimeResponse& rec, Fields& out) {
    DescribeHead(rec, out);
    out.Text("time", rec.time);
}

void Describe(const ReadVersionResponse& rec, Fields& out) {
    DescribeHead(rec, out);
    out.Text("appVersionInfo", rec.appVersionInfo).Text("algVersionInfo", rec.algVersionInfo);
}

void Describe(const ReadCertificateResponse& rec, Fields& out) {
    DescribeHead(rec, out);
    const Certificate& c = rec.certificate;
    out.Text("certificate.startTime", c.startTime).Text("certificate.endTime", c.endTime);
    out.Text("certificate.subDeviceID", c.subDeviceID).Int("certificate.userType", c.userType);
    out.Int("certificate.credenceType", c.credenceType);
    out.Text("certificate.credenceNo", c.credenceNo).Text("certificate.userName", c.userName);
    out.Text("certificate.userID", c.userID).Text("certificate.opTime", c.opTime);
    out.Text("certificate.placeNo", c.placeNo).Text("certificate.placeLockNo", c.placeLockNo);
}

void Describe(const ReadCertificateInBatchResponse& rec, Fields& out) {
    DescribeHead(rec, out);
    out.Text("fileID", rec.fileID);
}

void Describe(const ReadCertificateCountResponse& rec, Fields& out) {
    DescribeHead(rec, out);
    out.Int("count", rec.count);
}

void Describe(const SnapPictureResponse& rec, Fields& out) {
    DescribeHead(rec, out);
    out.Text("imageID", rec.imageID);
}

void Describe(const DeviceStateReport& rec, Fields& out) {
    out.Text("command", rec.command).Int("count", rec.count);
    // Bounded by both the count and the array size, as for the volume levels. The two objects of
    // StatusReport give deviceState[0] and deviceState[1].
    for (int i = 0; i < rec.count && i < ORVIX_DEVICE_STATES; ++i) {
        std::string at = "deviceState[" + std::to_string(i) + "].";
        out.Int((at + "deviceType").c_str(), rec.deviceState[i].deviceType);
        out.Text((at + "deviceID").c_str(), rec.deviceState[i].deviceID);
        out.Int((at + "deviceStatus").c_str(), rec.deviceState[i].deviceStatus);
    }
}

void Describe(const RecordUploadReport& rec, Fields& out) {
    out.Text("command", rec.command).Int("eventCode", rec.eventCode);
    out.Text("deviceID", rec.deviceID).Int("onlineFlag", rec.onlineFlag);
    out.Text("recordTime", rec.recordTime).Int("recordType", rec.recordType);
    out.Int("credenceType", rec.credenceType).Text("userID", rec.userID);
    out.Int("userType", rec.userType);
    // The record is listed without a picture count, so the first empty name ends the list and
    // names behind a gap are not shown. The index is tested before the array is read, which
    // matters when all slots are filled.
    for (int i = 0; i < ORVIX_PICTURES && rec.picName[i][0] != '\0'; ++i) {
        out.Text(("picName[" + std::to_string(i) + "]").c_str(), rec.picName[i]);
    }
    out.Int("gateOpenMode", rec.gateOpenMode).Text("credenceNo", rec.credenceNo);
    out.Text("recCarNOColor", rec.recCarNOColor).Text("carLogo", rec.carLogo);
    out.Text("carType", rec.carType).Int("deviceEntryType", rec.deviceEntryType);
}

// The event code comes from the top level of the message and the remaining fields from its "data"
// object; the listing shows them side by side, as the record holds them.
void Describe(const EventReport& rec, Fields& out) {
    out.Text("command", rec.command).Int("eventCode", rec.eventCode);
    out.Text("deviceID", rec.deviceID).Int("eventType", rec.eventType);
    out.Text("address", rec.address).Text("time", rec.time);
    out.Text("description", rec.description).Text("picID", rec.picID);
}

}  // namespace cmdref
