// Micro benchmarks (Google Benchmark), each beside its baseline in the same binary:
//   - the payload cipher CAES::Encode / Decode, table path and AES-instruction path, beside
//     OpenSSL's EVP AES-128-ECB (key set up on every call, as CAES does), 16 B to 80 KB;
//   - the frame CRC (8 bytes a step) beside the byte-wise table over 16 KB and 80 KB;
//   - JSON parse and write of protocol payloads (a registration, a parameter answer, a batch
//     of 100 certificates) beside cJSON on the same texts;
//   - every converter's builder and reader.
// Google Benchmark's own report goes to standard error; the rows of bench/run.sh to standard
// output. Medians of 3 repetitions.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wire/AES.h"
#include "BenchSupport.h"
#include "wire/CRC16.h"
#include "Frame.h"
#include "Payloads.h"
#include "orvix.h"

using namespace bench;

namespace {

// Multiplies the minimum measuring time of every benchmark. Register reads it at registration, so
// main has to set it from BENCH_SCALE before the first Register call; a later change would have no
// effect.
double g_scale = 1.0;
// Sixteen key characters plus the terminator. EvpRun hands the same array to AES-128, which reads
// exactly 16 bytes and ignores the terminator.
const char kKey[17] = "8316479052738164";
// All sizes are multiples of the 16-byte AES block. The last one is a block short of 80 KB: 81904
// + 16 = 81920, which is what OpenSSL's padding makes of it.
const std::vector<int> kSizes = {16, 64, 256, 1024, 4096, 16384, 81904};

// Integer division would turn 81904 into "79 KB", hence the special case. 81920, the size used for
// the CRC, reaches "80 KB" through the division, so both print alike.
std::string SizeName(int size) {
    if (size == 81904) return "80 KB";
    if (size >= 1024) return std::to_string(size / 1024) + " KB";
    return std::to_string(size) + " B";
}

// A xorshift generator, so the same n and seed give the same bytes in each run and competing
// benchmarks can work on equal data. A xorshift state of 0 stays 0 for good; the + 1 makes seed 0
// start from 1 instead.
std::vector<char> RandomBytes(size_t n, unsigned seed) {
    std::vector<char> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return v;
}

// ---- cipher -------------------------------------------------------------------------------

enum class Path { Table, Hardware };

// The path is a switch outside the CAES calls, not an argument to them, so it has to be set before
// the first Encode or Decode of a benchmark. Path::Hardware merely lifts the forced table path; it
// cannot provide instructions the processor lacks, which is why main registers those benchmarks
// conditionally.
void SetPath(Path p) { orvix_aes::ForceTablePath(p == Path::Table); }

// Buffers and input are made before the loop, so the timing covers the Encode calls alone. The
// output has one block of 16 bytes more than the input, as ciphertext can be longer than the
// plaintext.
void CaesEncode(benchmark::State& state, Path path, int size) {
    SetPath(path);
    std::vector<char> in = RandomBytes(static_cast<size_t>(size), 1);
    std::vector<char> out(static_cast<size_t>(size) + 16);
    int outLen = 0;
    for (auto _ : state) {
        if (CAES::Encode(kKey, in.data(), size, out.data(), &outLen) != 0) {
            state.SkipWithError("CAES::Encode failed");
            // SkipWithError does not end a range-based loop by itself, so the break is required.
            // It leaves the loop but not the function, and the table path is still released below.
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    // Undoes SetPath, so that a forced table path does not carry over into whatever uses CAES
    // next.
    orvix_aes::ForceTablePath(false);
}

// Encrypts once outside the timed loop and then decrypts that same ciphertext repeatedly. Decode
// is given cipherLen, the length Encode reported, and not the plaintext size.
void CaesDecode(benchmark::State& state, Path path, int size) {
    SetPath(path);
    std::vector<char> plain = RandomBytes(static_cast<size_t>(size), 2);
    std::vector<char> cipher(static_cast<size_t>(size) + 16);
    int cipherLen = 0;
    CAES::Encode(kKey, plain.data(), size, cipher.data(), &cipherLen);
    std::vector<char> out(static_cast<size_t>(cipherLen));
    int outLen = 0;
    for (auto _ : state) {
        if (CAES::Decode(kKey, cipher.data(), cipherLen, out.data(), &outLen) != 0) {
            state.SkipWithError("CAES::Decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Counts plaintext bytes, not the cipherLen bytes read, so that encode and decode rates for
    // one size are directly comparable.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    orvix_aes::ForceTablePath(false);
}

// Holds the fetched algorithm and one context for a whole benchmark, which keeps the provider
// lookup and the allocation out of the timed loop. The destructor frees both handles, so the
// object is passed by reference; a copy would free them a second time.
struct EvpCipher {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~EvpCipher() {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    }
};

// Runs one complete message and returns the bytes written, or -1 if an OpenSSL step fails. Init
// gets the key on each call, so the key schedule is part of the measured cost. Padding is left on:
// 16 bytes encrypt to n = 16 from Update plus m = 16 from Final, 32 in all, so out needs room
// beyond len. ECB takes no IV, hence the null pointer.
int EvpRun(EvpCipher& e, bool encrypt, const unsigned char* in, int len, unsigned char* out) {
    const auto* key = reinterpret_cast<const unsigned char*>(kKey);
    int n = 0, m = 0;
    if (encrypt) {
        if (EVP_EncryptInit_ex2(e.ctx, e.cipher, key, nullptr, nullptr) != 1 ||
            EVP_EncryptUpdate(e.ctx, out, &n, in, len) != 1 ||
            EVP_EncryptFinal_ex(e.ctx, out + n, &m) != 1)
            return -1;
    } else {
        // With padding on, Update holds back the last block until Final has checked and removed
        // the padding. For 32 bytes of ciphertext Update gives n = 16 and Final m = 0, so the
        // result is the 16 bytes of plaintext.
        if (EVP_DecryptInit_ex2(e.ctx, e.cipher, key, nullptr, nullptr) != 1 ||
            EVP_DecryptUpdate(e.ctx, out, &n, in, len) != 1 ||
            EVP_DecryptFinal_ex(e.ctx, out + n, &m) != 1)
            return -1;
    }
    return n + m;
}

// Uses seed 1 like CaesEncode, so both ciphers encrypt identical bytes at each size.
void OpenSslEncode(benchmark::State& state, int size) {
    EvpCipher e;
    std::vector<char> in = RandomBytes(static_cast<size_t>(size), 1);
    std::vector<unsigned char> out(static_cast<size_t>(size) + 32);
    for (auto _ : state) {
        if (EvpRun(e, true, reinterpret_cast<unsigned char*>(in.data()), size, out.data()) < 0) {
            state.SkipWithError("EVP encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void OpenSslDecode(benchmark::State& state, int size) {
    EvpCipher e;
    std::vector<char> plain = RandomBytes(static_cast<size_t>(size), 2);
    std::vector<unsigned char> cipher(static_cast<size_t>(size) + 32);
    int clen = EvpRun(e, true, reinterpret_cast<unsigned char*>(plain.data()), size, cipher.data());
    // The ciphertext is size + 16 bytes long, and EVP_DecryptUpdate may need room for its input
    // plus one more block, which adds up to size + 32.
    std::vector<unsigned char> out(static_cast<size_t>(size) + 32);
    for (auto _ : state) {
        if (EvpRun(e, false, cipher.data(), clen, out.data()) < 0) {
            state.SkipWithError("EVP decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// ---- CRC ----------------------------------------------------------------------------------

void Crc(benchmark::State& state, int which, int size) {
    std::vector<char> data = RandomBytes(static_cast<size_t>(size), 3);
    for (auto _ : state) {
        // which selects the routine: 0 for CCRC16::CRC, 1 for its byte-wise table, 2 for the
        // devsim routine. main passes these numbers when it registers, so they must stay in step
        // with the crc/ names there.
        int v = which == 0   ? CCRC16::CRC(data.data(), data.size())
                : which == 1 ? CCRC16::CRCBytewise(data.data(), data.size())
                             : devsim::Crc16(reinterpret_cast<const uint8_t*>(data.data()),
                                             data.size());
        // Without a use of v the compiler would be free to drop a calculation whose result nobody
        // reads.
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// ---- JSON ---------------------------------------------------------------------------------

template <typename T>
void Set(T& field, const std::string& text) {
    // Taking the field by reference keeps its array type, so sizeof yields the capacity of the
    // array. With a plain char pointer it would yield the size of the pointer. Longer text is cut
    // to fit, and the field ends up terminated either way.
    snprintf(field, sizeof field, "%s", text.c_str());
}

// Derives the numbers from i so that the records of a batch differ: i = 7 gives credenceNo
// "C1000000007" and userID "U10000007". Place numbers repeat after 500, so i = 503 would give
// "P-3" again.
void FillCertificate(Certificate& c, int i) {
    Set(c.startTime, "2024-01-01 00:00:00");
    Set(c.endTime, "2025-12-31 23:59:59");
    Set(c.subDeviceID, "SUBDEV0000000000001");
    c.userType = 1;
    c.credenceType = 2;
    Set(c.credenceNo, "C" + std::to_string(1000000000 + i));
    Set(c.userName, "holder " + std::to_string(i));
    Set(c.userID, "U" + std::to_string(10000000 + i));
    Set(c.opTime, "2024-05-01 08:00:00");
    Set(c.placeNo, "P-" + std::to_string(i % 500));
    Set(c.placeLockNo, "L-" + std::to_string(i % 500));
}

std::string RegistrationText() {
    return devsim::RegisterText("LANE0000000000000001", devsim::DeviceProfile());
}

// Has the same envelope as Answer builds, with a single object in data. It serves both as a JSON
// case and as the input of the CharToReadParameter benchmark, so an edit here changes both
// results.
std::string ParameterAnswerText() {
    return "{\"command\":\"COM_READ_PARAMETER_YX\",\"result\":0,\"errorCode\":0,"
           "\"errorMessage\":\"\",\"data\":[{\"deviceID\":\"LANE0000000000000001\","
           "\"fileServerUrl\":\"http://192.0.2.10:8080/upload\",\"ntpServer\":\"192.0.2.1\","
           "\"httpUserName\":\"admin\",\"httpPassword\":\"secret\",\"talkIP1\":\"192.0.2.20\","
           "\"talkPort1\":5060,\"startTime\":\"07:00:00\",\"endTime\":\"22:00:00\","
           "\"talkIP2\":\"192.0.2.21\",\"talkPort2\":5061,\"macNo\":3,"
           "\"camera1RtspAddr\":\"rtsp://192.0.2.30:554/stream1\","
           "\"camera2RtspAddr\":\"rtsp://192.0.2.31:554/stream1\",\"camerasSynergism\":1,"
           "\"deviceEntryType\":0,\"openGateFlag\":1,\"permitCardType\":7,\"sensorTimeout\":30}]}";
}

// Lets the library's own builder write the text, so the parse benchmarks see the layout the
// protocol code produces. The record sits on the heap because it embeds the full array of
// certificates. Converters also calls this function and cuts one certificate out of the result.
std::string CertificateBatchText() {
    auto rec = std::make_unique<LoadCertificateInBatchRequest>();
    memset(rec.get(), 0, sizeof *rec);
    Set(rec->command, "COM_LOAD_CERTIFICATE_IN_BATCH_YX");
    rec->count = ORVIX_BATCH_CERTIFICATES;
    for (int i = 0; i < rec->count; ++i) FillCertificate(rec->certificate[i], i);
    // The builder receives no buffer size and cannot check for room, so the buffer is sized
    // generously beforehand. RunBuilder uses the same size for the same reason.
    std::vector<char> text(4 * ORVIX_MAX_PAYLOAD);
    int len = 0;
    LoadCertificateInBatchToChar(rec.get(), text.data(), &len);
    return std::string(text.data(), static_cast<size_t>(len));
}

struct JsonCase {
    std::string name;
    std::string text;
};

// The vector is built on the first call and lives until the program ends. main stores pointers to
// the text members in the registered benchmarks, so the vector must not grow or be reordered after
// registration.
std::vector<JsonCase>& JsonCases() {
    static std::vector<JsonCase> cases = {
        {"registration", RegistrationText()},
        {"parameter answer", ParameterAnswerText()},
        {"100 certificates", CertificateBatchText()},
    };
    return cases;
}

// The copy has to be repeated in each iteration, since a text that was already parsed is no longer
// valid input. It is therefore part of the measured time, whereas cJSON reads the constant text
// directly and pays for no copy. The + 1 takes the terminator along.
void NxParse(benchmark::State& state, const std::string& text) {
    std::vector<char> buf(text.size() + 1);
    for (auto _ : state) {
        memcpy(buf.data(), text.c_str(), text.size() + 1);  // the parser rewrites its input
        const nx_json* root = nx_json_parse_utf8(buf.data());
        if (root == nullptr) {
            state.SkipWithError("nx_json_parse failed");
            break;
        }
        benchmark::DoNotOptimize(root);
        nx_json_free(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void CjsonParse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        cJSON* root = cJSON_ParseWithLength(text.c_str(), text.size());
        if (root == nullptr) {
            state.SkipWithError("cJSON_Parse failed");
            break;
        }
        benchmark::DoNotOptimize(root);
        // Freeing the tree is timed here as it is in NxParse, so both figures cover building and
        // releasing the document.
        cJSON_Delete(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Parses once before the loop, so only the writing is timed. The parser needs a writable,
// terminated text, which is why the string is first copied into a vector.
void NxWrite(benchmark::State& state, const std::string& text) {
    std::vector<char> in(text.begin(), text.end());
    in.push_back('\0');
    const nx_json* root = nx_json_parse_utf8(in.data());
    // my_json_to_char is not told the buffer size, so the room must suffice from the start. The
    // factor 8 allows for output longer than the input, and the 1024 helps very short texts: 1000
    // bytes of input get 9024 bytes.
    std::vector<char> out(8 * text.size() + 1024);
    for (auto _ : state) {
        char* end = my_json_to_char(root, out.data());
        benchmark::DoNotOptimize(end);
    }
    nx_json_free(root);
}

void CjsonWrite(benchmark::State& state, const std::string& text) {
    cJSON* root = cJSON_ParseWithLength(text.c_str(), text.size());
    std::vector<char> out(8 * text.size() + 1024);
    for (auto _ : state) {
        // Prints into a buffer supplied by the caller, like my_json_to_char, so no allocation of
        // the output text distorts the comparison. The last argument, 1, asks for formatted output
        // with line breaks and tabs, which is longer than compact text.
        cJSON_bool ok = cJSON_PrintPreallocated(root, out.data(), static_cast<int>(out.size()), 1);
        benchmark::DoNotOptimize(ok);
    }
    cJSON_Delete(root);
}

// ---- converters ---------------------------------------------------------------------------

struct Converter {
    // Becomes part of the benchmark name and thus the key under which the median is found again.
    // Two entries with the same name would overwrite each other's result.
    std::string name;
    // Either build or read is set and the other stays empty. main tests build to choose between
    // RunBuilder and RunReader, and to word the report row.
    std::function<void(char* text, int* len)> build;  // builders
    std::function<void(char* text)> read;             // readers (text is a writable copy)
    std::string input;                                // readers: the text read
};

// Gives a record with empty strings and zero counts, so a converter entry sets only the fields it
// cares about. The memset requires R to be a plain structure without members that have
// constructors. A shared_ptr is used because the lambdas that capture it go into std::function,
// which must be copyable.
template <typename R>
std::shared_ptr<R> Zeroed() {
    auto r = std::shared_ptr<R>(new R);
    memset(r.get(), 0, sizeof(R));
    return r;
}

std::shared_ptr<TextRequest> TextRec(const char* command, const char* content) {
    auto r = Zeroed<TextRequest>();
    Set(r->command, command);
    Set(r->content, content);
    return r;
}

std::shared_ptr<DeviceInfo> Info() {
    auto r = Zeroed<DeviceInfo>();
    Set(r->command, "COM_MODIFY_IP_PORT_YX");
    r->type = 1;
    r->hasInit = 1;
    Set(r->deviceID, "LANE0000000000000001");
    Set(r->manufacturer, "maker");
    r->macNO = 1;
    Set(r->locationAddr, "north gate");
    Set(r->name, "lane controller");
    Set(r->gateWay, "192.0.2.1");
    Set(r->ip, "192.0.2.50");
    Set(r->mac, "02-00-00-00-00-01");
    Set(r->mask, "255.255.255.0");
    Set(r->version, "1.2.3");
    Set(r->masterIP, "192.0.2.10");
    r->port = 20001;
    return r;
}

// Wraps members in a successful answer whose data array holds one object. members is raw JSON
// without the outer braces: "\"count\":1234" ends up as "data":[{"count":1234}], and an empty
// string as "data":[{}]. Nothing is escaped, so the caller must pass valid text.
std::string Answer(const char* command, const std::string& members) {
    return std::string("{\"command\":\"") + command +
           "\",\"result\":0,\"errorCode\":0,\"errorMessage\":\"\",\"data\":[{" + members + "}]}";
}

// Each block prepares one record and captures its shared_ptr by value, so the record outlives the
// block and lives as long as the Converter does. The helpers B and R append to v by reference and
// are used only within this function. Record setup happens here, outside any timing.
std::vector<Converter> Converters() {
    std::vector<Converter> v;
    auto B = [&](const std::string& name, std::function<void(char*, int*)> f) {
        v.push_back({name, std::move(f), nullptr, std::string()});
    };
    auto R = [&](const std::string& name, std::function<void(char*)> f, const std::string& text) {
        v.push_back({name, nullptr, std::move(f), text});
    };
    // Builders.
    {
        auto r = Zeroed<DeviceRegisterResponse>();
        Set(r->command, "COM_DEV_REGISTER_YX");
        Set(r->aesKey, "abcdefghijklmnop");
        B("DeviceRegisterResponseToChar", [r](char* t, int* l) { DeviceRegisterResponseToChar(r.get(), t, l); });
    }
    {
        auto r = Info();
        B("ModifyIpPortSendToChar", [r](char* t, int* l) { ModifyIpPortSendToChar(r.get(), t, l); });
    }
    {
        auto r = TextRec("COM_DEV_RESET_YX", "U00000001");
        B("DeviceResetToChar", [r](char* t, int* l) { DeviceResetToChar(r.get(), t, l); });
    }
    {
        auto r = TextRec("COM_SET_TIME_YX", "2024-05-01 08:00:00");
        B("SetTimeToChar", [r](char* t, int* l) { SetTimeToChar(r.get(), t, l); });
    }
    {
        auto r = TextRec("COM_NOTIFY_UPDATE_YX", "firmware-1.2.4.bin");
        B("NotifyDeviceUpdateToChar", [r](char* t, int* l) { NotifyDeviceUpdateToChar(r.get(), t, l); });
    }
    {
        auto r = Zeroed<SetParameterRequest>();
        Set(r->command, "COM_SET_PARAMETER_YX");
        // A reference, so the assignments fill the record that the lambda captures. Fields not
        // mentioned stay zero from Zeroed.
        DeviceParameter& p = r->parameter;
        Set(p.deviceID, "LANE0000000000000001");
        Set(p.fileServerUrl, "http://192.0.2.10:8080/upload");
        Set(p.ntpServer, "192.0.2.1");
        Set(p.httpUserName, "admin");
        Set(p.httpPassword, "secret");
        Set(p.talkIP1, "192.0.2.20");
        p.talkPort1 = 5060;
        Set(p.startTime, "07:00:00");
        Set(p.endTime, "22:00:00");
        Set(p.talkIP2, "192.0.2.21");
        p.talkPort2 = 5061;
        p.macNo = 3;
        Set(p.camera1RtspAddr, "rtsp://192.0.2.30:554/stream1");
        Set(p.camera2RtspAddr, "rtsp://192.0.2.31:554/stream1");
        p.openGateFlag = 1;
        p.permitCardType = 7;
        p.sensorTimeout = 30;
        B("SetParameterToChar", [r](char* t, int* l) { SetParameterToChar(r.get(), t, l); });
    }
    {
        auto r = Zeroed<SetVolRequest>();
        Set(r->command, "COM_SET_VOL_YX");
        r->levelCount = 3;
        // Makes three adjoining one-hour periods: i = 0 is level 3 from 06:00:00 to 07:00:00, i =
        // 2 is level 5 from 08:00:00 to 09:00:00. The fixed "0" in front suits single-digit hours
        // only; a fourth period would end at "010:00:00".
        for (int i = 0; i < 3; ++i) {
            r->level[i].settedLevel = 3 + i;
            Set(r->level[i].startTime, "0" + std::to_string(6 + i) + ":00:00");
            Set(r->level[i].endTime, "0" + std::to_string(7 + i) + ":00:00");
        }
        r->defualtLevel = 5;
        B("SetVolToChar", [r](char* t, int* l) { SetVolToChar(r.get(), t, l); });
    }
    {
        auto r = Zeroed<LoadCertificateRequest>();
        Set(r->command, "COM_LOAD_CERTIFICATE_YX");
        FillCertificate(r->certificate, 1);
        B("LoadCertificateToChar", [r](char* t, int* l) { LoadCertificateToChar(r.get(), t, l); });
        // A separate copy of the filled certificate, so this entry measures the certificate alone,
        // without the command around it, and does not depend on the request record.
        auto c = std::make_shared<Certificate>(r->certificate);
        B("CertificateToChar", [c](char* t, int* l) { CertificateToChar(c.get(), t, l); });
    }
    {
        auto r = TextRec("COM_READ_CERTIFICATE_YX", "C1000000001");
        B("ReadCertificateToChar", [r](char* t, int* l) { ReadCertificateToChar(r.get(), t, l); });
        auto d = TextRec("COM_DELETE_CERTIFICATE_YX", "C1000000001");
        B("DeleteCertificateToChar", [d](char* t, int* l) { DeleteCertificateToChar(d.get(), t, l); });
    }
    {
        auto r = Zeroed<LoadCertificateInBatchRequest>();
        Set(r->command, "COM_LOAD_CERTIFICATE_IN_BATCH_YX");
        r->count = ORVIX_BATCH_CERTIFICATES;
        for (int i = 0; i < r->count; ++i) FillCertificate(r->certificate[i], i);
        // The 100 in the name is fixed text, while the number of records comes from
        // ORVIX_BATCH_CERTIFICATES. Change the two together.
        B("LoadCertificateInBatchToChar (100)",
          [r](char* t, int* l) { LoadCertificateInBatchToChar(r.get(), t, l); });
    }
    {
        auto r = Zeroed<LoadCertificateInBatchSendRequest>();
        Set(r->command, "COM_LOAD_CERTIFICATE_IN_BATCH_YX");
        Set(r->fileID, "certificates-20240501.dat");
        Set(r->opTime, "2024-05-01 08:00:00");
        B("LoadCertificateInBatchSendToChar",
          [r](char* t, int* l) { LoadCertificateInBatchSendToChar(r.get(), t, l); });
    }
    {
        auto r = Zeroed<DeleteCertificateInBatchRequest>();
        r->credenceType = 2;
        Set(r->opTime, "2024-05-01 08:00:00");
        B("DeleteCertificateInBatchSendToChar",
          [r](char* t, int* l) { DeleteCertificateInBatchSendToChar(r.get(), t, l); });
    }
    {
        auto r = Zeroed<BlackAndWhiteListRequest>();
        Set(r->command, "COM_DOWNLOAD_BLACK_AND_WHITE_LIST_YX");
        r->status = 1;
        Set(r->startTime, "2024-01-01 00:00:00");
        Set(r->endTime, "2025-01-01 00:00:00");
        Set(r->carNo, "AB-1234");
        Set(r->userID, "U10000001");
        Set(r->userName, "holder");
        Set(r->opTime, "2024-05-01 08:00:00");
        Set(r->remark, "visitor");
        r->sheetType = 1;
        B("DownloadBlackAndWhiteListToChar",
          [r](char* t, int* l) { DownloadBlackAndWhiteListToChar(r.get(), t, l); });
    }
    {
        auto r = Zeroed<RemainSpaceRequest>();
        Set(r->command, "PAK_LOAD_LEFT_CAR_SEAT_YX");
        r->remaningSpace = 42;
        r->allSpace = 300;
        B("RemainSpaceToChar", [r](char* t, int* l) { RemainSpaceToChar(r.get(), t, l); });
    }
    {
        auto r = Zeroed<GateControlRequest>();
        Set(r->command, "COM_GATE_CONTROL_YX");
        r->operateType = 1;
        Set(r->locationAddr, "north gate");
        Set(r->userID, "U10000001");
        r->userType = 1;
        B("GateControlSendToChar", [r](char* t, int* l) { GateControlSendToChar(r.get(), t, l); });
    }
    {
        auto r = Zeroed<ManualThroughRequest>();
        Set(r->command, "COM_MANUAL_THROUGH_YX");
        Set(r->credenceNo, "C1000000001");
        Set(r->userID, "U10000001");
        r->userType = 1;
        r->throughType = 1;
        Set(r->ledDisplayText, "Welcome");
        Set(r->speakText, "Welcome");
        B("ManualThroughSendToChar", [r](char* t, int* l) { ManualThroughSendToChar(r.get(), t, l); });
    }
    {
        auto r = TextRec("PAK_LED_DISPLAY_YX", "Welcome, free spaces 42");
        B("TextLedVoiceToChar", [r](char* t, int* l) { TextLedVoiceToChar(r.get(), t, l); });
    }

    // Readers.
    R("GetResult", [](char* t) { benchmark::DoNotOptimize(GetResult(t)); },
      Answer("COM_SET_TIME_YX", ""));
    {
        auto r = Zeroed<DeviceRegisterResponse>();
        R("CharToDeviceRegisterResponse", [r](char* t) { CharToDeviceRegisterResponse(r.get(), t); },
          Answer("COM_DEV_REGISTER_YX", "\"aesKey\":\"abcdefghijklmnop\""));
    }
    {
        auto r = Zeroed<DeviceInfo>();
        R("CharToDeviceRegister", [r](char* t) { CharToDeviceRegister(r.get(), t); },
          RegistrationText());
        auto q = Zeroed<DeviceInfo>();
        std::string members = RegistrationText();
        // Cuts out what lies between the outer "[{" and "}]", so that Answer can put the same
        // members into another envelope. In {"data":[{"a":1}]} open is 8 + 2 = 10 and close is 15,
        // which leaves the five characters "a":1. This relies on the registration text holding its
        // members in an array with one object.
        size_t open = members.find("[{") + 2, close = members.rfind("}]");
        R("CharToDeviceInfo", [q](char* t) { CharToDeviceInfo(q.get(), t); },
          Answer("COM_QUERY_DEV_INFO_YX", members.substr(open, close - open)));
    }
    {
        auto r = Zeroed<ReadSubDeviceResponse>();
        // Written out in full because Answer can only produce a data array with one object, and
        // this reader is to be measured with two.
        std::string text =
            "{\"command\":\"COM_QUERY_DEV_INFO_YX\",\"result\":0,\"data\":["
            "{\"deviceID\":\"SUB01\",\"deviceName\":\"camera\",\"manufacturer\":\"maker\","
            "\"subDeviceType\":2,\"version\":\"1.0\"},"
            "{\"deviceID\":\"SUB02\",\"deviceName\":\"display\",\"manufacturer\":\"maker\","
            "\"subDeviceType\":3,\"version\":\"1.1\"}]}";
        R("CharToReadSubDeviceResponse", [r](char* t) { CharToReadSubDeviceResponse(r.get(), t); },
          text);
    }
    {
        auto r = Zeroed<ReadTimeResponse>();
        R("CharToReadTime", [r](char* t) { CharToReadTime(r.get(), t); },
          Answer("COM_READ_TIME_YX", "\"time\":\"2024-05-01 08:00:00\""));
    }
    {
        auto r = Zeroed<ReadVersionResponse>();
        R("CharToReadVersionResponse", [r](char* t) { CharToReadVersionResponse(r.get(), t); },
          Answer("COM_READ_SYSTEM_VERSION_YX",
                 "\"appVersionInfo\":\"app-1.2.3\",\"algVersionInfo\":\"alg-4.5.6\""));
    }
    {
        auto r = Zeroed<TextRequest>();
        R("CharToNotifyDeviceUpdate", [r](char* t) { CharToNotifyDeviceUpdate(r.get(), t); },
          "{\"fileID\":\"firmware-1.2.4.bin\"}");
    }
    {
        auto r = Zeroed<ReadParameterResponse>();
        R("CharToReadParameter", [r](char* t) { CharToReadParameter(r.get(), t); },
          ParameterAnswerText());
    }
    {
        auto r = Zeroed<ReadVolResponse>();
        R("CharToReadVol", [r](char* t) { CharToReadVol(r.get(), t); },
          Answer("COM_READ_VOL_YX",
                 "\"defualtLevel\":5,\"levelCount\":2,\"level\":[{\"settedLevel\":3,"
                 "\"startTime\":\"06:00:00\",\"endTime\":\"08:00:00\"},{\"settedLevel\":4,"
                 "\"startTime\":\"20:00:00\",\"endTime\":\"23:00:00\"}]"));
    }
    {
        auto r = Zeroed<ReadCertificateResponse>();
        std::string cert = CertificateBatchText();
        // Takes the first certificate out of the batch. For a text starting [{"a":1}, open and
        // first are 1 and end is 7, so substr(2, 5) yields "a":1. The search stops at the first
        // closing brace, so it works only as long as a certificate contains no nested object and
        // no brace in a value.
        size_t open = cert.find("[") + 1;
        size_t first = cert.find('{', open), end = cert.find('}', first);
        std::string members = cert.substr(first + 1, end - first - 1);
        R("CharToReadCertificateResponse",
          [r](char* t) { CharToReadCertificateResponse(r.get(), t); },
          Answer("COM_READ_CERTIFICATE_YX", members));
    }
    {
        auto r = Zeroed<ReadCertificateInBatchResponse>();
        R("CharToReadCertificateInBatchReceive",
          [r](char* t) { CharToReadCertificateInBatchReceive(r.get(), t); },
          Answer("COM_READ_CERTIFICATE_IN_BATCH_YX", "\"fileID\":\"certificates-20240501.dat\""));
    }
    {
        auto r = Zeroed<DeleteCertificateInBatchRequest>();
        R("CharToDeleteCertificateInBatchSend",
          [r](char* t) { CharToDeleteCertificateInBatchSend(r.get(), t); },
          "{\"CredenceType\":{\"credenceType\":2},\"opTime\":\"2024-05-01 08:00:00\"}");
    }
    {
        auto r = Zeroed<ReadCertificateCountResponse>();
        R("CharToReadCertificateTotalCount",
          [r](char* t) { CharToReadCertificateTotalCount(r.get(), t); },
          Answer("COM_READ_CERTIFICATE_COUNT_YX", "\"count\":1234"));
    }
    {
        auto r = Zeroed<RemainSpaceRequest>();
        R("CharToRemainSpace", [r](char* t) { CharToRemainSpace(r.get(), t); },
          "{\"remaningSpace\":42,\"allSpace\":300}");
    }
    {
        auto r = Zeroed<GateControlRequest>();
        R("CharToGateControlSend", [r](char* t) { CharToGateControlSend(r.get(), t); },
          "{\"userType\":1,\"operateType\":1,\"locationAddr\":\"north gate\","
          "\"userID\":\"U10000001\"}");
    }
    {
        auto r = Zeroed<SnapPictureResponse>();
        R("CharToSnapPictureReceive", [r](char* t) { CharToSnapPictureReceive(r.get(), t); },
          Answer("COM_SNAP_PICTURE_YX", "\"imageID\":\"LANE0000000000000001-20240501080000\""));
    }
    {
        auto r = Zeroed<TextRequest>();
        R("CharToTextLedVoice", [r](char* t) { CharToTextLedVoice(r.get(), t); },
          "{\"text\":\"Welcome, free spaces 42\"}");
    }
    {
        auto r = Zeroed<DeviceStateReport>();
        R("CharToReportDeviceState", [r](char* t) { CharToReportDeviceState(r.get(), t); },
          devsim::StatusReportText("LANE0000000000000001", 0));
    }
    {
        auto r = Zeroed<RecordUploadReport>();
        R("CharToRecordUploadSend", [r](char* t) { CharToRecordUploadSend(r.get(), t); },
          devsim::RecordReportText("LANE0000000000000001", 7));
    }
    {
        auto r = Zeroed<EventReport>();
        R("CharToEventReportSend", [r](char* t) { CharToEventReportSend(r.get(), t); },
          devsim::EventReportText("LANE0000000000000001", 7));
    }
    return v;
}

// The buffer and the record are reused in each iteration, so the time is that of the conversion
// alone. The pointer target of c must stay alive until the benchmarks have run.
void RunBuilder(benchmark::State& state, const Converter& c) {
    std::vector<char> text(4 * ORVIX_MAX_PAYLOAD);
    int len = 0;
    for (auto _ : state) {
        c.build(text.data(), &len);
        benchmark::DoNotOptimize(len);
    }
}

// The input is restored before each read, and that copy is inside the measured time; the report
// rows say so with "incl. copy". The target record is not cleared between iterations.
void RunReader(benchmark::State& state, const Converter& c) {
    std::vector<char> text(c.input.size() + 1);
    for (auto _ : state) {
        memcpy(text.data(), c.input.c_str(), c.input.size() + 1);  // the reader rewrites it
        c.read(text.data());
    }
}

// ---- collection of the medians ------------------------------------------------------------

class Collector : public benchmark::ConsoleReporter {
public:
    // OO_Tabular without the colour option keeps terminal colour codes out of the report.
    Collector() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, double> m_ns;  // median real time per iteration, nanoseconds

    // Receives the results of a benchmark as the library finishes it and keeps the median,
    // skipping the other aggregates such as mean and standard deviation. A plain run is stored
    // only while its name has no entry, so it fills a gap but never replaces a median.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            // The adjusted time is per iteration in the run's own unit, and the multiplier is the
            // number of such units in a second. 2.5 microseconds become 2.5 / 1e6 * 1e9 = 2500 ns.
            const double ns =
                r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
            // This is the bare name given to Register. The full benchmark name also carries the
            // minimum time and the repetitions as suffixes, and lookups through Ns would not match
            // it.
            const std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate || m_ns.count(name) == 0) m_ns[name] = ns;
        }
        // The base class still prints its table; without this call the library's own report would
        // be missing.
        ConsoleReporter::ReportRuns(runs);
    }
    // A benchmark that did not run, for instance because a filter on the command line excluded it,
    // yields NaN. That carries through the divisions, and comparisons such as table >= 150 come
    // out false.
    double Ns(const std::string& name) const {
        auto it = m_ns.find(name);
        return it == m_ns.end() ? NAN : it->second;
    }
};

// The name is later the key for Collector::Ns, so the report code in main and CipherRows must
// build the same string. The minimum time is in seconds and applies to each of the three
// repetitions: 0.05 s at scale 1, 0.0025 s at the smallest scale.
template <typename F>
void Register(const std::string& name, F f) {
    benchmark::RegisterBenchmark(name.c_str(), f)
        ->MinTime(0.05 * g_scale)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
}

// Bytes per nanosecond are thousands of MB per second, with 1 MB = 1,000,000 bytes. 16384 bytes in
// 8192 ns give 2 * 1e3 = 2000 MB/s.
double MBps(int bytes, double ns) { return static_cast<double>(bytes) / ns * 1e3; }

// op must be "enc" or "dec", as it is spliced into the benchmark names; its first letter also
// selects the wording of the row. Call it after the benchmarks have run, since it reads their
// medians.
void CipherRows(const Collector& c, const char* op) {
    const bool hw = orvix_aes::HardwarePathAvailable();
    for (int size : kSizes) {
        const std::string s = std::to_string(size);
        double table = MBps(size, c.Ns(std::string("aes/") + op + "/table/" + s));
        double ossl = MBps(size, c.Ns(std::string("aes/") + op + "/openssl/" + s));
        // The table path has an absolute target, judged from 1024 bytes up. Smaller sizes are
        // listed with "-" and get no verdict.
        const bool tableTarget = size >= 1024;
        Row("6 cipher", std::string("CAES::") + (op[0] == 'e' ? "Encode" : "Decode") +
                            " table path " + SizeName(size) + " (MB/s)",
            Fmt(table, 0), Fmt(ossl, 0), Fmt(table / ossl, 2),
            tableTarget ? ">= 150 MB/s" : "-", tableTarget ? Verdict(table >= 150) : "-");
        // No aes/.../hw/ benchmark was registered in this case, so a lookup would only give NaN. A
        // single row after the loop states the reason instead.
        if (!hw) continue;
        double hwv = MBps(size, c.Ns(std::string("aes/") + op + "/hw/" + s));
        // This path is judged against OpenSSL and not by a fixed rate, and only from 4096 bytes
        // up: 3000 MB/s beside 5000 MB/s is 0.60 and meets the 0.50.
        const bool hwTarget = size >= 4096;
        Row("6 cipher", std::string("CAES::") + (op[0] == 'e' ? "Encode" : "Decode") +
                            " AES-NI path " + SizeName(size) + " (MB/s)",
            Fmt(hwv, 0), Fmt(ossl, 0), Fmt(hwv / ossl, 2), hwTarget ? ">= 0.50" : "-",
            hwTarget ? Verdict(hwv / ossl >= 0.5) : "-");
    }
    if (!hw) Row("6 cipher", "AES instructions", "not available", "-", "-", "-", "-");
}

}  // namespace

int main(int argc, char** argv) {
    // Must precede the Register calls, which read g_scale. Text that is not a number makes atof
    // return 0; the lower bound of 0.05 then applies, which also keeps the minimum time above zero
    // as the library demands.
    if (const char* s = getenv("BENCH_SCALE")) g_scale = std::max(0.05, atof(s));
    // Takes the library's own --benchmark_ options out of argv, so filters and similar settings
    // are in force before anything runs.
    benchmark::Initialize(&argc, argv);
    Say("bench_micro: %d usable cores; AES instructions %s", UsableCores(),
        orvix_aes::HardwarePathAvailable() ? "available" : "not available");

    for (int size : kSizes) {
        const std::string s = std::to_string(size);
        // Registration only stores the lambda; it runs much later, inside RunSpecifiedBenchmarks.
        // size is therefore captured by value, since the loop variable is gone by then.
        Register("aes/enc/table/" + s, [size](benchmark::State& st) { CaesEncode(st, Path::Table, size); });
        Register("aes/dec/table/" + s, [size](benchmark::State& st) { CaesDecode(st, Path::Table, size); });
        if (orvix_aes::HardwarePathAvailable()) {
            Register("aes/enc/hw/" + s, [size](benchmark::State& st) { CaesEncode(st, Path::Hardware, size); });
            Register("aes/dec/hw/" + s, [size](benchmark::State& st) { CaesDecode(st, Path::Hardware, size); });
        }
        Register("aes/enc/openssl/" + s, [size](benchmark::State& st) { OpenSslEncode(st, size); });
        Register("aes/dec/openssl/" + s, [size](benchmark::State& st) { OpenSslDecode(st, size); });
    }
    // The report loop further down repeats this list, and both must hold the same sizes for the
    // medians to be found.
    for (int size : {16384, 81920}) {
        const std::string s = std::to_string(size);
        Register("crc/sliced/" + s, [size](benchmark::State& st) { Crc(st, 0, size); });
        Register("crc/bytewise/" + s, [size](benchmark::State& st) { Crc(st, 1, size); });
    }
    Register("crc/devsim/16384", [](benchmark::State& st) { Crc(st, 2, 16384); });
    for (const JsonCase& jc : JsonCases()) {
        // Points into the static vector of JsonCases, which outlives the benchmark run. The
        // lambdas capture the pointer and so avoid copying the text.
        const std::string* text = &jc.text;
        Register("json/parse/nx/" + jc.name, [text](benchmark::State& st) { NxParse(st, *text); });
        Register("json/parse/cjson/" + jc.name, [text](benchmark::State& st) { CjsonParse(st, *text); });
        Register("json/write/nx/" + jc.name, [text](benchmark::State& st) { NxWrite(st, *text); });
        Register("json/write/cjson/" + jc.name, [text](benchmark::State& st) { CjsonWrite(st, *text); });
    }
    // The lambdas below keep pointers to the elements, so the vector must not be modified after
    // this loop has started.
    static std::vector<Converter> converters = Converters();
    for (const Converter& c : converters) {
        const Converter* p = &c;
        if (c.build) Register("conv/" + c.name, [p](benchmark::State& st) { RunBuilder(st, *p); });
        else Register("conv/" + c.name, [p](benchmark::State& st) { RunReader(st, *p); });
    }

    // Both streams go to standard error, which leaves standard output to the result rows. The
    // medians exist only once RunSpecifiedBenchmarks has returned, so all the rows follow it.
    Collector collector;
    collector.SetOutputStream(&std::cerr);
    collector.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&collector);

    CipherRows(collector, "enc");
    CipherRows(collector, "dec");
    for (int size : {16384, 81920}) {
        const std::string s = std::to_string(size);
        // Ns gives nanoseconds and the row shows microseconds, hence the division by 1e3. The
        // ratio puts CCRC16::CRC over the byte-wise table, so a value below 1 means that it is
        // faster.
        double sliced = collector.Ns("crc/sliced/" + s) / 1e3;
        double bytewise = collector.Ns("crc/bytewise/" + s) / 1e3;
        Row("6 crc", "CCRC16::CRC " + SizeName(size) + " (us), byte-wise table beside",
            Fmt(sliced, 2), Fmt(bytewise, 2), Fmt(sliced / bytewise, 2), "-", "-");
    }
    Row("6 crc", "devsim bit-wise CRC 16 KB, paid per frame by devices (us)",
        Fmt(collector.Ns("crc/devsim/16384") / 1e3, 1), "-", "-", "-", "-");
    // The ratio is this library's time over cJSON's, so lower is better: 3 us beside 4 us gives
    // 0.75 and meets the target of 1.00. The input copy made in NxParse counts against this
    // library here.
    for (const JsonCase& jc : JsonCases()) {
        double nx = collector.Ns("json/parse/nx/" + jc.name) / 1e3;
        double cj = collector.Ns("json/parse/cjson/" + jc.name) / 1e3;
        Row("6 json", "parse " + jc.name + " (" + std::to_string(jc.text.size()) + " B, us)",
            Fmt(nx, 2), Fmt(cj, 2), Fmt(nx / cj, 2), "<= 1.00", Verdict(nx / cj <= 1.0));
    }
    // Writing is reported with its ratio to cJSON but has no target, so no verdict is given.
    for (const JsonCase& jc : JsonCases()) {
        double nx = collector.Ns("json/write/nx/" + jc.name) / 1e3;
        double cj = collector.Ns("json/write/cjson/" + jc.name) / 1e3;
        Row("6 json", "write " + jc.name + " (us)", Fmt(nx, 2), Fmt(cj, 2), Fmt(nx / cj, 2), "-",
            "-");
    }
    // Converters have no counterpart to compare with, so only their time appears. The names are
    // rebuilt from the same vector used for registration, which keeps the lookups in step.
    for (const Converter& c : converters) {
        Row("6 converters", c.name + (c.build ? " (us)" : " (us, incl. copy)"),
            Fmt(collector.Ns("conv/" + c.name) / 1e3, 2), "-", "-", "-", "-");
    }
    benchmark::Shutdown();
    return 0;
}
