/*
 * Converts between command text and wire frames, which are a fixed big-endian header followed by
 * an AES-128 payload. BuildFrame encrypts first, then measures and checksums the cipher text;
 * DecodeFrame checks header, length and CRC before it decrypts. The header and CRC routines also
 * serve the clear-text discovery frames. Identifier, key and command-table helpers stand around
 * that path, and calls share no mutable state.
 */
#include "Frame.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace devsim {

// Shifts make the byte order independent of the machine: 30001 is 0x7531 and is written as 75 31.
void PutBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t GetBE32(const uint8_t* p) {
    // Each byte is widened first, because a uint8_t promotes to int and a shift by 24 could reach
    // its sign bit.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Copying field by field keeps struct padding and host byte order off the wire. out needs room for
// kHeaderSize bytes.
void EncodeHeader(const Header& h, uint8_t* out) {
    std::memcpy(out + kOffMagic, h.magic.data(), 4);
    std::memcpy(out + kOffSrcId, h.srcId.data(), kIdSize);
    std::memcpy(out + kOffDstId, h.dstId.data(), kIdSize);
    out[kOffFrameType] = h.frameType;
    PutBE32(out + kOffPacketId, h.packetId);
    PutBE32(out + kOffLength, h.length);
    PutBE16(out + kOffCmd, h.cmd);
    PutBE16(out + kOffCrc, h.crc);
}

// Reads kHeaderSize bytes and judges none of them; the caller ensures they exist and checks the
// result.
Header DecodeHeader(const uint8_t* in) {
    Header h;
    std::memcpy(h.magic.data(), in + kOffMagic, 4);
    std::memcpy(h.srcId.data(), in + kOffSrcId, kIdSize);
    std::memcpy(h.dstId.data(), in + kOffDstId, kIdSize);
    h.frameType = in[kOffFrameType];
    h.packetId = GetBE32(in + kOffPacketId);
    h.length = GetBE32(in + kOffLength);
    h.cmd = GetBE16(in + kOffCmd);
    h.crc = GetBE16(in + kOffCrc);
    return h;
}

bool HasMagic(const Header& h) { return std::memcmp(h.magic.data(), kMagic, 4) == 0; }

// Bitwise CRC-16, low bit first, with the reflected polynomial 0x8408, a zero start value and no
// final inversion. The single byte 01 gives 0x1189; empty input gives 0.
uint16_t Crc16(const uint8_t* data, size_t len) {
    uint16_t reg = 0;
    for (size_t i = 0; i < len; ++i) {
        reg ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 1) ? static_cast<uint16_t>((reg >> 1) ^ 0x8408) : (reg >> 1);
        }
    }
    return reg;
}

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// One EVP run in either direction; out is sized for the worst case and trimmed.
bool RunCipher(bool encrypt, const Key& key, const uint8_t* in, size_t len, Bytes& out) {
    out.clear();
    // EVP takes lengths as int, so the limit keeps len and the enlarged buffer within that range.
    if (len > static_cast<size_t>(INT32_MAX) - 32) return false;
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr,
                          encrypt ? 1 : 0) != 1) {
        return false;
    }
    // Padding adds 1 to 16 bytes: 20 bytes encrypt to 32, 16 also to 32, and an empty input to 16.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 1);
    Bytes buf(len + 32);
    int n1 = 0;
    int n2 = 0;
    static const uint8_t kEmpty[1] = {0};
    if (EVP_CipherUpdate(ctx.get(), buf.data(), &n1, len ? in : kEmpty, static_cast<int>(len)) !=
        1) {
        return false;
    }
    // Decryption fails here when the padding of the last block is invalid, as it usually is with a
    // wrong key. out then stays empty, since it is swapped in only on success.
    if (EVP_CipherFinal_ex(ctx.get(), buf.data() + n1, &n2) != 1) return false;
    buf.resize(static_cast<size_t>(n1) + static_cast<size_t>(n2));
    out.swap(buf);
    return true;
}

}  // namespace

bool Encrypt(const Key& key, const uint8_t* plain, size_t len, Bytes& out) {
    return RunCipher(true, key, plain, len, out);
}

bool Decrypt(const Key& key, const uint8_t* cipher, size_t len, Bytes& out) {
    out.clear();
    if (len == 0 || len % 16 != 0) return false;
    return RunCipher(false, key, cipher, len, out);
}

// Pads with zero bytes up to kIdSize. An embedded NUL is refused because IdentifierText would stop
// there; an empty text succeeds and gives all zeros.
bool MakeIdentifier(const std::string& text, Identifier& out) {
    out.fill(0);
    if (text.size() > kIdSize || text.find('\0') != std::string::npos) return false;
    std::memcpy(out.data(), text.data(), text.size());
    return true;
}

std::string IdentifierText(const Identifier& id) {
    size_t n = 0;
    while (n < kIdSize && id[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(id.data()), n);
}

// Uses the character '0', not zero bytes, so IdentifierText returns it at full length.
Identifier HostIdentifier() {
    Identifier id;
    id.fill('0');
    return id;
}

// The key is the identifier from byte 4 on; for a short id it includes the zero padding.
Key RegistrationKey(const Identifier& id) {
    Key k;
    std::memcpy(k.data(), id.data() + 4, k.size());
    return k;
}

bool KeyFromText(const std::string& text, Key& out) {
    if (text.size() != out.size()) return false;
    std::memcpy(out.data(), text.data(), out.size());
    return true;
}

bool BuildFrame(const FrameFields& fields, const std::string& text, const Key& key, Bytes& out) {
    out.clear();
    Bytes cipher;
    if (!Encrypt(key, reinterpret_cast<const uint8_t*>(text.data()), text.size(), cipher)) {
        return false;
    }
    // The limit applies after padding, so a text of exactly kMaxPayload bytes does not fit.
    if (cipher.size() > kMaxPayload) return false;
    Header h;
    std::memcpy(h.magic.data(), kMagic, 4);
    h.srcId = fields.srcId;
    h.dstId = fields.dstId;
    h.frameType = fields.frameType;
    h.packetId = fields.packetId;
    h.length = static_cast<uint32_t>(cipher.size());
    h.cmd = fields.cmd;
    h.crc = Crc16(cipher.data(), cipher.size());
    out.resize(kHeaderSize + cipher.size());
    EncodeHeader(h, out.data());
    std::memcpy(out.data() + kHeaderSize, cipher.data(), cipher.size());
    return true;
}

const char* DecodeStatusName(DecodeStatus s) {
    switch (s) {
        case DecodeStatus::Ok:
            return "ok";
        case DecodeStatus::Short:
            return "short";
        case DecodeStatus::BadMagic:
            return "bad magic";
        case DecodeStatus::BadLength:
            return "bad length";
        case DecodeStatus::BadCrc:
            return "bad crc";
        case DecodeStatus::DecryptFailed:
            return "decrypt failed";
    }
    // Reached only by a value outside the enum; without a default case, compilers can warn about a
    // status that has no name.
    return "?";
}

DecodeStatus CheckHeader(const Header& h) {
    if (!HasMagic(h)) return DecodeStatus::BadMagic;
    // Zero is refused because encryption yields at least one block. Clear-text frames may be
    // empty, and HandleDatagram does not use this check.
    if (h.length == 0 || h.length > kMaxPayload) return DecodeStatus::BadLength;
    return DecodeStatus::Ok;
}

// header is filled unless the data is shorter than a header, and text stays empty unless the
// result is Ok. Bytes after the payload are ignored.
DecodeStatus DecodeFrame(const uint8_t* data, size_t len, const Key& key, Header& header,
                         std::string& text) {
    text.clear();
    if (len < kHeaderSize) return DecodeStatus::Short;
    header = DecodeHeader(data);
    DecodeStatus st = CheckHeader(header);
    if (st != DecodeStatus::Ok) return st;
    if (len - kHeaderSize < header.length) return DecodeStatus::Short;
    const uint8_t* payload = data + kHeaderSize;
    // Checked before decryption, so damaged data is reported as BadCrc and not as DecryptFailed.
    if (Crc16(payload, header.length) != header.crc) return DecodeStatus::BadCrc;
    Bytes plain;
    if (!Decrypt(key, payload, header.length, plain)) return DecodeStatus::DecryptFailed;
    text.assign(reinterpret_cast<const char*>(plain.data()), plain.size());
    return DecodeStatus::Ok;
}

namespace {

struct CommandEntry {
    uint16_t code;
    const char* name;
};

constexpr CommandEntry kCommands[] = {
    {1, "COM_DEV_SEARCH_YX"},
    {2, "COM_MODIFY_IP_PORT_YX"},
    {3, "COM_DEV_REGISTER_YX"},
    {4, "COM_QUERY_DEV_INFO_YX"},
    {5, "COM_READ_PARAMETER_YX"},
    {6, "COM_SET_PARAMETER_YX"},
    {7, "COM_READ_VOL_YX"},
    {8, "COM_SET_VOL_YX"},
    {20, "COM_DEV_RESET_YX"},
    {21, "COM_READ_TIME_YX"},
    {22, "COM_SET_TIME_YX"},
    {23, "COM_CORRECTION_YX"},
    {24, "COM_READ_SYSTEM_VERSION_YX"},
    {25, "COM_NOTIFY_UPDATE_YX"},
    {50, "COM_LOAD_CERTIFICATE_YX"},
    {51, "COM_READ_CERTIFICATE_YX"},
    {52, "COM_DELETE_CERTIFICATE_YX"},
    {53, "COM_LOAD_CERTIFICATE_IN_BATCH_YX"},
    {54, "COM_READ_CERTIFICATE_IN_BATCH_YX"},
    {55, "COM_DELETE_CERTIFICATE_IN_BATCH_YX"},
    {56, "COM_READ_CERTIFICATE_COUNT_YX"},
    {60, "COM_DOWNLOAD_BLACK_AND_WHITE_LIST_YX"},
    {65, "PAK_LOAD_LEFT_CAR_SEAT_YX"},
    {70, "COM_GATE_CONTROL_YX"},
    {71, "COM_MANUAL_THROUGH_YX"},
    {72, "COM_SNAP_PICTURE_YX"},
    {73, "PAK_RESET_DG_YX"},
    {74, "PAK_LED_DISPLAY_YX"},
    {75, "PAK_LOAD_LED_INFO_YX"},
    {76, "COM_PLAY_VOICE_YX"},
    {90, "COM_HEARTBEAT_YX"},
    {91, "COM_UPLOAD_DEV_STATUS_YX"},
    {92, "COM_UPLOAD_RECORD_YX"},
    {93, "COM_UPLOAD_EVENT_YX"},
};

}  // namespace

// The codes have gaps, so the table is scanned, not indexed. An unlisted code such as 30 gives
// nullptr, which callers must test for.
const char* CommandName(uint16_t code) {
    for (const auto& e : kCommands) {
        if (e.code == code) return e.name;
    }
    return nullptr;
}

bool IsDeviceMessage(uint16_t code) {
    return code == kCmdRegister || code == kCmdHeartbeat || code == kCmdDevStatus ||
           code == kCmdRecord || code == kCmdEvent;
}

bool IsHostCommand(uint16_t code) {
    // The codes below the registration's travel on the discovery channel.
    return code > kCmdRegister && CommandName(code) != nullptr && !IsDeviceMessage(code);
}

}  // namespace devsim
