// Writes the seed corpora of the fuzz targets from the protocol's own messages, so that they
// follow the converters instead of drifting from them. Run at build time:
//   orvix_fuzz_seedgen <directory>
// It fills <directory>/records (a reader's number, then a message that reader reads),
// <directory>/json (the messages alone), <directory>/cipher (flags, step seed, 32 key bytes,
// then a message encrypted under the first 16 of them), <directory>/frame (a connection key,
// then frames as a device sends them) and <directory>/discovery (a flag byte, then a datagram
// of the discovery channel).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Readers.h"
#include "orvix_json.h"
#include "orvix_records.h"
#include "wire/AES.h"
#include "wire/FuncMgr.h"
#include "wire/Protocol.h"

namespace {

using fuzz::Reader;

// The converters write into a buffer without being told its size, so Write and Build each allocate
// this much (327680 bytes) and every seed text has to stay below it.
constexpr size_t kTextRoom = 4 * 81920;
constexpr char kKey[] = "8316479052738164FEDCBA9876543210";  // 32 bytes: 16 for the wrappers

// A member of a message built with the JSON builders: a text, or a number when text is null.
struct Member {
    // The text pointer alone decides the kind: {"result", nullptr, 0} is the number 0, while
    // {"command", command, 0} is a text whose 0 is ignored. An empty text is still a text, because
    // only null selects the number.
    const char* name;
    const char* text;
    int64_t number;
};
using Members = std::vector<Member>;

// Adds the members in list order to an object the caller already holds. It never frees or writes
// out the object, so PassageRecord can call it twice on one object with an array added in between.
void Put(const Members& members, nx_json* object) {
    for (const Member& m : members) {
        if (m.text != nullptr) {
            addMyJson_string(m.name, m.text, object);
        } else {
            addMyJson_int(m.name, m.number, object);
        }
    }
}

// Takes over the tree: root is freed here, so neither it nor any object or array inside it may be
// used afterwards. The result is copied up to the first NUL.
std::string Write(nx_json* root) {
    std::vector<char> text(kTextRoom);
    my_json_to_char(root, text.data());
    freeMyJson(root);
    return text.data();
}

// { top members..., "data": [ one object per element ] }, "data" left out when empty.
std::string Message(const Members& top, const std::vector<Members>& data) {
    nx_json* root = initMyJson();
    Put(top, root);
    if (!data.empty()) {
        nx_json* array = createMyJson_array("data", root);
        // Array elements carry no member name, hence the null. Each element becomes its own
        // object, so a list holding the same Members three times gives three equal objects.
        for (const Members& element : data) Put(element, addMyJson_object(nullptr, array));
    }
    return Write(root);
}

// A successful answer: "result" is the number 0, and an empty data list leaves only "command" and
// "result".
std::string Answer(const char* command, const std::vector<Members>& data) {
    return Message({{"command", command, 0}, {"result", nullptr, 0}}, data);
}

// The refusing counterpart of Answer: a non-zero "result" with an error code and text, and no
// "data" at all.
std::string ErrorAnswer(const char* command) {
    return Message({{"command", command, 0},
                    {"result", nullptr, 1},
                    {"errorCode", nullptr, 4001},
                    {"errorMessage", "device busy", 0}},
                   {});
}

// Runs one of the record converters and keeps exactly the number of bytes it reports through its
// length argument, not the text up to a NUL. R is deduced from both the converter and the record,
// so a mismatched pair does not compile.
template <class R>
std::string Build(void (*builder)(const R*, char*, int*), const R& rec) {
    std::vector<char> text(kTextRoom);
    int length = 0;
    builder(&rec, text.data(), &length);
    return std::string(text.data(), static_cast<size_t>(length));
}

// A zeroed record with its command set (records with a head).
template <class R>
std::unique_ptr<R> Record(const char* command) {
    auto rec = std::make_unique<R>();
    // The whole record is cleared, padding included, so fields a seed does not set read as 0 or
    // empty text. The cast to void* keeps compilers from warning about memset on a class type.
    std::memset(static_cast<void*>(rec.get()), 0, sizeof(R));
    std::snprintf(rec->command, sizeof rec->command, "%s", command);
    return rec;
}

// The field's size comes from its array type, so a plain pointer does not compile here. Longer
// text is cut and always terminated: a field of 21 bytes takes at most 20 characters.
template <size_t N>
void Set(char (&field)[N], const char* text) {
    std::snprintf(field, N, "%s", text);
}

// The passage record has a nested array, beyond what Message builds.
std::string PassageRecord() {
    nx_json* root = initMyJson();
    Put({{"command", "COM_UPLOAD_RECORD_YX", 0}, {"eventCode", nullptr, 1}}, root);
    // The item stays attached to root, so adding to it later changes the same tree. Only root is
    // handed to Write, which frees everything together.
    nx_json* item = addMyJson_object(nullptr, createMyJson_array("data", root));
    Put({{"deviceID", "DEV00000000000000001", 0},
         {"onlineFlag", nullptr, 1},
         {"recordTime", "2026-12-24 03:00:00", 0},
         {"recordType", nullptr, 2},
         {"credenceType", nullptr, 3},
         {"userID", "U0001", 0},
         {"userType", nullptr, 1}},
        item);
    // The array is created between the two Put calls on item, so "picture" is added after
    // "userType" and before "gateOpenMode".
    nx_json* pictures = createMyJson_array("picture", item);
    for (const char* name : {"pic-0001.jpg", "pic-0002.jpg"}) {
        Put({{"picName", name, 0}}, addMyJson_object(nullptr, pictures));
    }
    Put({{"gateOpenMode", nullptr, 1},
         {"credenceNo", "A12345", 0},
         {"recCarNOColor", "blue", 0},
         {"carLogo", "none", 0},
         {"carType", "small", 0},
         {"deviceEntryType", nullptr, 0}},
        item);
    return Write(root);
}

// One message paired with the reader meant to parse it. The reader's number becomes the first byte
// of the file under records and the first part of the file name.
struct Seed {
    Reader reader;
    std::string text;
};

// Seeds whose text comes from the library's own record converters. Several are request converters
// given the command name of the matching read, such as SetTimeToChar with COM_READ_TIME_YX, so
// that their text serves as input for the read's reader.
std::vector<Seed> BuilderSeeds() {
    std::vector<Seed> seeds;
    auto reg = Record<DeviceRegisterResponse>("COM_DEV_REGISTER_YX");
    Set(reg->aesKey, "0123456789abcdef");
    seeds.push_back({Reader::kDeviceRegisterResponse, Build(DeviceRegisterResponseToChar, *reg)});
    // The same record is reused, so the refused response still carries the aesKey set above, next
    // to its error code and message.
    reg->result = 1;
    reg->errorCode = 17;
    Set(reg->errorMessage, "refused");
    seeds.push_back({Reader::kDeviceRegisterResponse, Build(DeviceRegisterResponseToChar, *reg)});

    auto info = Record<DeviceInfo>("COM_DEV_REGISTER_YX");
    // This value is 4294967297, one more than 32 bits can hold plus one. A reader that narrowed it
    // to 32 bits would see 1, so the seed exercises the full 64-bit width.
    info->type = 0x100000001LL;
    Set(info->deviceID, "DEV00000000000000001");
    Set(info->ip, "192.168.1.20");
    Set(info->mac, "00:11:22:33:44:55");
    const std::string device = Build(ModifyIpPortSendToChar, *info);
    seeds.push_back({Reader::kDeviceRegister, device});
    // One text serves two readers. DiscoverySeeds also gets it, because main looks up the
    // kDeviceInfo seed for its datagrams.
    seeds.push_back({Reader::kDeviceInfo, device});

    auto time = Record<TextRequest>("COM_READ_TIME_YX");
    Set(time->content, "2026-12-24 03:00:00");
    seeds.push_back({Reader::kReadTime, Build(SetTimeToChar, *time)});
    auto update = Record<TextRequest>("COM_READ_CERTIFICATE_IN_BATCH_YX");
    Set(update->content, "file-0001");
    seeds.push_back(
        {Reader::kReadCertificateInBatchReceive, Build(NotifyDeviceUpdateToChar, *update)});

    seeds.push_back(
        {Reader::kReadParameter,
         Build(SetParameterToChar, *Record<SetParameterRequest>("COM_READ_PARAMETER_YX"))});
    auto vol = Record<SetVolRequest>("COM_READ_VOL_YX");
    vol->levelCount = 3;
    seeds.push_back({Reader::kReadVol, Build(SetVolToChar, *vol)});
    seeds.push_back(
        {Reader::kReadCertificateResponse,
         Build(LoadCertificateToChar, *Record<LoadCertificateRequest>("COM_READ_CERTIFICATE_YX"))});

    // Zeroed by hand instead of through Record, which would also fill a command; none is set for
    // this message.
    auto erase = std::make_unique<DeleteCertificateInBatchRequest>();
    std::memset(static_cast<void*>(erase.get()), 0, sizeof *erase);
    erase->credenceType = 2;
    Set(erase->opTime, "2026-12-24 03:00:00");
    seeds.push_back(
        {Reader::kDeleteCertificateInBatchSend, Build(DeleteCertificateInBatchSendToChar, *erase)});
    return seeds;
}

// Seeds for messages assembled member by member with Message. kReadTime and kReadParameter appear
// here with error answers, in addition to their ordinary texts from BuilderSeeds. The last entry
// matters: FrameSeeds takes seeds.back() as the text of its status frame.
std::vector<Seed> MessageSeeds() {
    const Members sub = {{"deviceID", "SUB00000000000000001", 0},
                         {"deviceName", "camera", 0},
                         {"manufacturer", "maker", 0},
                         {"subDeviceType", nullptr, 2},
                         {"version", "1.0.3", 0}};
    const Members state = {{"deviceType", nullptr, 1},
                           {"deviceID", "DEV00000000000000001", 0},
                           {"deviceStatus", nullptr, 0}};
    return {
        {Reader::kGetResult, Answer("COM_HEARTBEAT_YX", {})},
        {Reader::kGetResult, ErrorAnswer("COM_HEARTBEAT_YX")},
        {Reader::kReadSubDeviceResponse, Answer("COM_QUERY_DEV_INFO_YX", {sub, sub, sub})},
        {Reader::kReadVersionResponse,
         Answer("COM_READ_SYSTEM_VERSION_YX",
                {{{"appVersionInfo", "app 2.1", 0}, {"algVersionInfo", "alg 1.4", 0}}})},
        {Reader::kNotifyDeviceUpdate, Message({{"fileID", "file-0001", 0}}, {})},
        {Reader::kReadCertificateTotalCount,
         Answer("COM_READ_CERTIFICATE_COUNT_YX", {{{"count", nullptr, 42}}})},
        {Reader::kRemainSpace,
         Message({{"remaningSpace", nullptr, 12}, {"allSpace", nullptr, 300}}, {})},
        {Reader::kGateControlSend, Message({{"operateType", nullptr, 1},
                                            {"locationAddr", "gate 1", 0},
                                            {"userID", "U0001", 0},
                                            {"userType", nullptr, 2}},
                                           {})},
        {Reader::kSnapPictureReceive,
         Answer("COM_SNAP_PICTURE_YX", {{{"imageID", "img-0001", 0}}})},
        {Reader::kTextLedVoice, Message({{"text", "welcome", 0}}, {})},
        {Reader::kReportDeviceState,
         Message({{"command", "COM_UPLOAD_DEV_STATUS_YX", 0}}, {state, state, state})},
        {Reader::kRecordUploadSend, PassageRecord()},
        {Reader::kEventReportSend,
         Message({{"command", "COM_UPLOAD_EVENT_YX", 0}, {"eventCode", nullptr, 7}},
                 {{{"eventType", nullptr, 3},
                   {"deviceID", "DEV00000000000000001", 0},
                   {"address", "gate 1", 0},
                   {"time", "2026-12-24 03:00:00", 0},
                   {"description", "door forced", 0},
                   {"picID", "pic-0003", 0}}})},
        {Reader::kReadTime, ErrorAnswer("COM_READ_TIME_YX")},
        {Reader::kReadParameter, ErrorAnswer("COM_READ_PARAMETER_YX")},
    };
}

// Replaces an existing file but does not create directories, so a missing one makes fopen fail and
// the result false. Empty content counts as success and leaves an empty file.
bool WriteFile(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so the file is closed even after a short write. Its
    // result counts because buffered bytes may only reach the disk, and fail, at that point.
    return std::fclose(f) == 0 && ok;
}

std::string Encrypted(const std::string& text) {
    // Room for the next multiple of 16 above the text size, which leaves space for a full padding
    // block: 15 bytes get 16, but 16 bytes get 32.
    std::vector<char> out(16 * (text.size() / 16 + 1));
    int length = 0;
    if (CAES::Encode(kKey, text.data(), static_cast<int>(text.size()), out.data(), &length) != 0)
        return std::string();
    return std::string(out.data(), static_cast<size_t>(length));
}

// Identifiers of 20 bytes; a registering device carries its registration key in bytes 5 to 20.
constexpr char kDeviceId[] = "DEV00000000000000001";
// Four leading characters, then the 16 that serve as the key; FrameSeeds passes kRegisteringId + 4
// to encrypt the registration with them.
constexpr char kRegisteringId[] = "DEV0A1B2C3D4E5F6G7H8";

// Copies only the m_frameLen bytes in use. The copy is needed because both callers build the frame
// in a local CProtocol that is gone when they return.
std::string FrameBytes(const CProtocol& request) {
    return std::string(reinterpret_cast<const char*>(request.m_frame.data()),
                       static_cast<size_t>(request.m_frameLen));
}

// A device's frame: the payload encrypted under key (the connection's, or the registration key).
std::string DeviceFrame(const char* src, uint16_t command, const std::string& text,
                        const char* key) {
    CProtocol request;
    if (request.Make(src, frame::kHostId, 1, 7, command, 0, text.data(),
                     static_cast<int>(text.size()), key, 0) != 0)
        return std::string();
    return FrameBytes(request);
}

// The discovery counterpart of DeviceFrame: it takes no key. Like DeviceFrame it returns an empty
// string when the frame cannot be built, and the seed then holds only its prefix.
std::string Datagram(uint16_t command, const std::string& text) {
    CProtocol request;
    if (request.MakeUnAES(kDeviceId, frame::kHostId, 1, 0xFFFFFFFFu, command, 0, text.data(),
                          static_cast<int>(text.size()), 0) != 0)
        return std::string();
    return FrameBytes(request);
}

// Frame seeds: the connection key, then one or two frames: a registration under the key in the
// sender's identifier, a report, an answer.
std::vector<std::string> FrameSeeds(const std::vector<Seed>& seeds) {
    // Only the first 16 characters of kKey are the connection key; the explicit length keeps the
    // other half out of the prefix.
    const std::string key(kKey, 16);
    std::vector<std::string> out;
    for (const Seed& s : seeds) {
        // Every message travels under the heartbeat command, so these seeds vary the payload and
        // not the command.
        out.push_back(key + DeviceFrame(kDeviceId, cmd::kHeartbeat, s.text, kKey));
    }
    // front() here and back() below need a non-empty list, and they make the order in which main
    // joins the two lists part of the seeds' content.
    const std::string registration =
        DeviceFrame(kRegisteringId, cmd::kRegister, seeds.front().text, kRegisteringId + 4);
    out.push_back(key + registration);
    out.push_back(key + registration +
                  DeviceFrame(kDeviceId, cmd::kStatus, seeds.back().text, kKey));
    return out;
}

// Discovery seeds: flag (bit 0: an address change is pending), then a search answer, an
// address-change answer, a datagram of another command.
std::vector<std::string> DiscoverySeeds(const std::string& deviceText) {
    std::vector<std::string> out;
    for (const char flag : {'\0', '\1'}) {
        for (uint16_t command : {cmd::kSearch, cmd::kModifyAddress, cmd::kHeartbeat}) {
            // Building the flag with a count keeps the zero byte, which a C string would lose. Two
            // flags times three commands give six seeds, numbered 000 to 005; 003 is the first
            // with the flag set.
            out.push_back(std::string(1, flag) + Datagram(command, deviceText));
        }
    }
    return out;
}

// Returns the first match, or the first seed when no seed has this reader, so the list must not be
// empty. The reference points into seeds and is valid only while that list is unchanged.
const std::string& TextFor(const std::vector<Seed>& seeds, Reader reader) {
    for (const Seed& s : seeds) {
        if (s.reader == reader) return s.text;
    }
    return seeds.front().text;
}

bool WriteAll(const std::string& dir, const std::vector<std::string>& files) {
    bool ok = true;
    int n = 0;
    for (const std::string& bytes : files) {
        char name[16];
        std::snprintf(name, sizeof name, "%03d", n++);
        // After the first failure no further file is written, though the numbering runs on. Files
        // already written stay in place.
        ok = ok && WriteFile(dir + "/" + name, bytes);
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<Seed> seeds = BuilderSeeds();
    // The built messages go behind the converter seeds, which keeps the registration response at
    // the front. Moving is fine because the temporary list lives until the loop ends.
    for (Seed& s : MessageSeeds()) seeds.push_back(std::move(s));
    bool ok = true;
    int n = 0;
    for (const Seed& s : seeds) {
        char name[32];
        std::snprintf(name, sizeof name, "%02d-%03d", static_cast<int>(s.reader), n++);
        // The reader's number has to fit in this single byte. Giving the count also keeps a number
        // of 0 as a real byte.
        const std::string selector(1, static_cast<char>(s.reader));
        ok = ok && WriteFile(dir + "/records/" + name, selector + s.text);
        ok = ok && WriteFile(dir + "/json/" + name, s.text);
        // n was already advanced for the file name, so the file ending in 000 gets flag byte 1,
        // the next one 2, and so on. That varies the flags from seed to seed. The prefix is 34
        // bytes: the flag, the step seed 7 and all 32 key characters.
        const std::string prefix = std::string(1, static_cast<char>(n)) + "\x07" + kKey;
        ok = ok && WriteFile(dir + "/cipher/" + name, prefix + Encrypted(s.text));
    }
    ok = ok && WriteAll(dir + "/frame", FrameSeeds(seeds));
    // TextFor's reference into seeds is used only within this statement, while the list is no
    // longer being changed.
    ok = ok && WriteAll(dir + "/discovery", DiscoverySeeds(TextFor(seeds, Reader::kDeviceInfo)));
    if (!ok) std::fprintf(stderr, "%s: cannot write the seeds under %s\n", argv[0], dir.c_str());
    // 1 means a file could not be written, as opposed to 2 for a wrong argument count, so a build
    // step can tell the two apart.
    return ok ? 0 : 1;
}
