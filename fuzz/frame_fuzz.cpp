// libFuzzer target for the frame codec. An input is a 16-byte connection key followed by bytes
// as they might arrive on a device stream. They are taken apart frame by frame as the receive
// path does: every header's status must match its magic and announced length, and a complete
// payload behind an accepted header is opened into a buffer of exactly length + 1 bytes, which
// must then hold CAES's plaintext followed by zero bytes, with the checksum of the ciphertext
// and a status that follows from it. The same bytes as one datagram must be accepted exactly when
// their size is header plus announced payload. Last, a frame is built from the input (identifiers,
// command, the rest as payload) and must decode and open into the same fields and text.
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "support/ByteOrder.h"
#include "wire/AES.h"
#include "wire/CRC16.h"
#include "wire/FrameCodec.h"
#include "wire/FuncMgr.h"
#include "wire/Protocol.h"

namespace {

using frame::Status;
using fuzz::Check;

constexpr size_t kKeySize = 16;
constexpr size_t kHead = frame::kHeadSize;
constexpr size_t kMax = frame::kMaxPayload;

// What the header's own bytes say its status must be.
Status ExpectedHeadStatus(const uint8_t* raw) {
    if (std::memcmp(raw, frame::kMagic, frame::kMagicSize) != 0) return Status::BadMagic;
    const uint32_t length = byteorder::LoadBE32(raw + 49);
    if (length > kMax) return Status::Oversize;
    if (length == 0) return Status::Empty;
    return Status::Ok;
}

void CheckHeadFields(const uint8_t* raw, const yuxa_head& head) {
    Check(std::memcmp(head.srcID, raw + 4, frame::kIdSize) == 0, "source identifier");
    Check(std::memcmp(head.dstID, raw + 24, frame::kIdSize) == 0, "destination identifier");
    Check(head.frameType == raw[44], "frame type");
    Check(head.packetID == byteorder::LoadBE32(raw + 45), "packet identifier");
    Check(head.length == byteorder::LoadBE32(raw + 49), "length");
    Check(head.cmd == byteorder::LoadBE16(raw + 53), "command");
    Check(head.crc == byteorder::LoadBE16(raw + 55), "checksum");
}

// Opens a payload as the receive path does and checks the result against CAES and the CRC.
Status OpenChecked(const yuxa_head& head, const char* connectionKey, const uint8_t* payload) {
    const size_t length = head.length;
    const std::vector<char> cipher(payload, payload + length);  // exact: the sanitizer sees more
    std::vector<char> plain(length + 1, '\x5a');
    uint16_t crc = 0;
    const char* key = frame::ReceiveKey(head, connectionKey);
    const Status status = frame::OpenPayload(head, key, cipher.data(), plain.data(), &crc);
    Check(status == Status::Ok || status == Status::BadCrc || status == Status::DecryptFailed,
          "open: unexpected status");
    Check(crc == static_cast<uint16_t>(CCRC16::CRC(cipher.data(), length)), "open: checksum");
    std::vector<char> reference(length);
    int referenceLen = -1;
    const bool decrypts = CAES::Decode(key, cipher.data(), static_cast<int>(length),
                                       reference.data(), &referenceLen) == 0;
    Check(decrypts == (status != Status::DecryptFailed), "open: decryption verdict");
    if (!decrypts) return status;
    Check((status == Status::Ok) == (crc == head.crc), "open: checksum verdict");
    const size_t textLen = static_cast<size_t>(referenceLen);
    Check(std::memcmp(plain.data(), reference.data(), textLen) == 0, "open: plaintext");
    for (size_t i = textLen; i <= length; ++i) Check(plain[i] == '\0', "open: zero fill");
    return status;
}

// The bytes as a stream: header after header, as the receive loop consumes them.
void TakeApartStream(const char* key, const uint8_t* p, size_t size) {
    while (size >= kHead) {
        yuxa_head head;
        const Status status = frame::DecodeStreamHead(reinterpret_cast<const char*>(p), &head);
        Check(status == ExpectedHeadStatus(p), "stream header status");
        CheckHeadFields(p, head);
        if (status == Status::Empty) return;  // the connection ends
        p += kHead;
        size -= kHead;
        if (status != Status::Ok) continue;  // the header is dropped
        if (size < head.length) return;      // the rest has not arrived
        OpenChecked(head, key, p);
        p += head.length;
        size -= head.length;
    }
}

void CheckDatagram(const uint8_t* p, size_t size) {
    yuxa_head head;
    const Status status =
        frame::DecodeDatagram(reinterpret_cast<const char*>(p), static_cast<int>(size), &head);
    const bool whole = size >= kHead && size == kHead + byteorder::LoadBE32(p + 49);
    Check(status == (whole ? Status::Ok : Status::BadSize), "datagram status");
    if (size >= kHead) CheckHeadFields(p, head);
}

// Builds a frame the way the send path does and takes it apart again.
void CheckBuiltFrame(const char* connectionKey, const uint8_t* p, size_t size) {
    uint8_t fields[2 * frame::kIdSize + 8] = {};
    const size_t taken = std::min(size, sizeof fields);
    std::memcpy(fields, p, taken);
    const char* src = reinterpret_cast<const char*>(fields);
    const char* dst = src + frame::kIdSize;
    const uint8_t frameType = fields[40];
    const uint32_t packetID = byteorder::LoadBE32(fields + 41);
    const uint16_t cmd = byteorder::LoadBE16(fields + 45);
    const std::vector<char> text(p + taken, p + size);
    const size_t cipherRoom = 16 * (text.size() / 16 + 1);
    if (cipherRoom > kMax) return;

    std::vector<uint8_t> out(kHead + cipherRoom);
    frame::WriteHead(out.data(), src, dst, frameType, packetID, cmd);
    yuxa_head expected;
    std::memcpy(&expected, out.data(), kHead);
    expected.cmd = cmd;
    const char* key = frame::ReceiveKey(expected, connectionKey);
    int cipherLen = -1;
    Check(CAES::Encode(key, text.data(), static_cast<int>(text.size()),
                       reinterpret_cast<char*>(out.data() + kHead), &cipherLen) == 0,
          "build: encryption refused");
    Check(static_cast<size_t>(cipherLen) == cipherRoom, "build: ciphertext length");
    frame::Seal(out.data(), cipherLen);

    yuxa_head head;
    Check(frame::DecodeStreamHead(reinterpret_cast<const char*>(out.data()), &head) == Status::Ok,
          "built frame refused");
    Check(std::memcmp(head.srcID, src, frame::kIdSize) == 0 &&
              std::memcmp(head.dstID, dst, frame::kIdSize) == 0 && head.frameType == frameType &&
              head.packetID == packetID && head.cmd == cmd &&
              head.length == static_cast<uint32_t>(cipherLen),
          "built frame fields");
    std::vector<char> plain(head.length + 1);
    uint16_t crc = 0;
    Check(frame::OpenPayload(head, frame::ReceiveKey(head, connectionKey),
                             reinterpret_cast<const char*>(out.data() + kHead), plain.data(),
                             &crc) == Status::Ok,
          "built frame does not open");
    Check(text.empty() || std::memcmp(plain.data(), text.data(), text.size()) == 0,
          "built frame text");
    for (size_t i = text.size(); i < plain.size(); ++i) Check(plain[i] == '\0', "built zero fill");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kKeySize || size > kKeySize + 2 * (kHead + kMax)) return 0;
    const char* key = reinterpret_cast<const char*>(data);
    const uint8_t* bytes = data + kKeySize;
    const size_t length = size - kKeySize;
    TakeApartStream(key, bytes, length);
    CheckDatagram(bytes, length);
    CheckBuiltFrame(key, bytes, length);
    return 0;
}
