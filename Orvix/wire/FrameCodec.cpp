// The frame codec: header checks, payload opening and header layout, with no socket in sight.
#include "wire/FrameCodec.h"

#include <cstring>

#include "support/ByteOrder.h"
#include "wire/AES.h"
#include "wire/CRC16.h"
#include "wire/FuncMgr.h"

namespace frame {

namespace {
// These offsets follow from the packed yuxa_head: 4 + 20 + 20 + 1 = 45, then 4, 4 and 2 bytes
// further. They must change together with the struct.
constexpr int kPacketIdAt = 45;
constexpr int kLengthAt = 49;
constexpr int kCmdAt = 53;
constexpr int kCrcAt = 55;
}  // namespace

const char* StatusText(Status status) {
    switch (status) {
        case Status::Ok:
            return "ok";
        case Status::BadMagic:
            return "bad magic";
        case Status::Oversize:
            return "oversize";
        case Status::Empty:
            return "empty";
        case Status::BadCrc:
            return "bad crc";
        case Status::DecryptFailed:
            return "decrypt failed";
        case Status::BadSize:
            return "bad size";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

void HeadToHostOrder(yuxa_head* head) {
    // Each field is read as wire bytes and overwritten in place, so this must run exactly once per
    // header; on a little-endian host a second run would swap the numbers back.
    auto* raw = reinterpret_cast<uint8_t*>(head);
    head->packetID = byteorder::LoadBE32(raw + kPacketIdAt);
    head->length = byteorder::LoadBE32(raw + kLengthAt);
    head->cmd = byteorder::LoadBE16(raw + kCmdAt);
    head->crc = byteorder::LoadBE16(raw + kCrcAt);
}

Status DecodeStreamHead(const char* raw, yuxa_head* head) {
    memcpy(head, raw, sizeof(yuxa_head));
    HeadToHostOrder(head);
    if (memcmp(head->headFlag, kMagic, kMagicSize) != 0) return Status::BadMagic;
    // Compared unsigned, so a length of 2^31 or more is Oversize too and cannot turn negative when
    // OpenPayload casts it to int.
    if (head->length > static_cast<uint32_t>(kMaxPayload)) return Status::Oversize;
    if (head->length == 0) return Status::Empty;
    return Status::Ok;
}

Status DecodeDatagram(const char* data, int size, yuxa_head* head) {
    // Checked before the copy, which reads 57 bytes.
    if (size < kHeadSize) return Status::BadSize;
    memcpy(head, data, sizeof(yuxa_head));
    HeadToHostOrder(head);
    // Added in 64 bits so that a huge announced length cannot wrap round to a matching size. A
    // bare header of 57 bytes with length 0 is Ok.
    if (static_cast<int64_t>(size) != kHeadSize + static_cast<int64_t>(head->length))
        return Status::BadSize;
    return Status::Ok;
}

const char* ReceiveKey(const yuxa_head& head, const char* connectionKey) {
    // For a registration the result points into head, is not NUL-terminated and lives only as long
    // as head.
    return head.cmd == cmd::kRegister ? head.srcID + kRegisterKeyAt : connectionKey;
}

Status OpenPayload(const yuxa_head& head, const char* key, const char* cipher, char* plain,
                   uint16_t* crc) {
    // Schedules the key anew on each call. A null key makes every frame except a registration end
    // in DecryptFailed.
    return OpenPayload(head, CAESKey(key), cipher, plain, crc);
}

Status OpenPayload(const yuxa_head& head, const CAESKey& connectionKey, const char* cipher,
                   char* plain, uint16_t* crc) {
    // Relies on a length already limited by DecodeStreamHead.
    const int length = static_cast<int>(head.length);
    *crc = static_cast<uint16_t>(CCRC16::CRC(reinterpret_cast<const uint8_t*>(cipher), length));
    int plainLen = 0;
    const int rc = head.cmd == cmd::kRegister
                       ? CAES::Decode(head.srcID + kRegisterKeyAt, cipher, length, plain, &plainLen)
                       : CAES::Decode(connectionKey, cipher, length, plain, &plainLen);
    // Takes precedence over a checksum mismatch; *crc is already set by then.
    if (rc != 0) return Status::DecryptFailed;
    // Overwrites the decrypted padding and adds the NUL. A 5-byte text in a 16-byte payload clears
    // 12 bytes, plain[5] to plain[16].
    memset(plain + plainLen, 0, static_cast<size_t>(length - plainLen + 1));
    return *crc == head.crc ? Status::Ok : Status::BadCrc;
}

void WriteHead(uint8_t* out, const char* srcID, const char* dstID, uint8_t frameType,
               uint32_t packetID, uint16_t cmd) {
    memcpy(out, kMagic, kMagicSize);
    memcpy(out + 4, srcID, kIdSize);
    memcpy(out + 24, dstID, kIdSize);
    out[44] = frameType;
    // Bytes 49 to 52 and 55 to 56 stay unwritten until Seal.
    byteorder::StoreBE32(out + kPacketIdAt, packetID);
    byteorder::StoreBE16(out + kCmdAt, cmd);
}

void Seal(uint8_t* out, int payloadLen) {
    byteorder::StoreBE32(out + kLengthAt, static_cast<uint32_t>(payloadLen));
    // Covers the payload only, so the payload must be in its final, encrypted form: OpenPayload
    // checks the ciphertext.
    byteorder::StoreBE16(out + kCrcAt,
                         static_cast<uint16_t>(CCRC16::CRC(out + kHeadSize, payloadLen)));
}

}  // namespace frame
