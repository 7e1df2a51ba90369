// devsim frame layer: the 57-byte header, the CRC-16 of the payload, the AES-128-ECB payload
// cipher and the command codes, as a field device sees them. Knows no sockets. Written apart
// from the library's own frame code so that the simulator checks the library instead of
// sharing its mistakes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 16>;
using Identifier = std::array<uint8_t, 20>;

constexpr size_t kHeaderSize = 57;
constexpr size_t kIdSize = 20;
constexpr uint32_t kMaxPayload = 81920;
constexpr char kMagic[4] = {'Y', 'U', 'X', 'A'};

// Byte offsets of the header fields.
constexpr size_t kOffMagic = 0;
constexpr size_t kOffSrcId = 4;
constexpr size_t kOffDstId = 24;
constexpr size_t kOffFrameType = 44;
constexpr size_t kOffPacketId = 45;
constexpr size_t kOffLength = 49;
constexpr size_t kOffCmd = 53;
constexpr size_t kOffCrc = 55;

// Command codes the simulator treats specially.
constexpr uint16_t kCmdRegister = 3;
constexpr uint16_t kCmdQueryDevInfo = 4;
constexpr uint16_t kCmdReadTime = 21;
constexpr uint16_t kCmdReadVersion = 24;
constexpr uint16_t kCmdSnapPicture = 72;
constexpr uint16_t kCmdGateControl = 70;
constexpr uint16_t kCmdLedDisplay = 74;
constexpr uint16_t kCmdHeartbeat = 90;
constexpr uint16_t kCmdDevStatus = 91;
constexpr uint16_t kCmdRecord = 92;
constexpr uint16_t kCmdEvent = 93;

// Frame types: 0 for a frame that starts an exchange, 1 for an answer.
constexpr uint8_t kFrameRequest = 0;
constexpr uint8_t kFrameAnswer = 1;

// Big-endian field helpers.
void PutBE16(uint8_t* p, uint16_t v);
void PutBE32(uint8_t* p, uint32_t v);
uint16_t GetBE16(const uint8_t* p);
uint32_t GetBE32(const uint8_t* p);

// The header as plain numbers (host byte order).
struct Header {
    std::array<uint8_t, 4> magic{};
    Identifier srcId{};
    Identifier dstId{};
    uint8_t frameType = 0;
    uint32_t packetId = 0;
    uint32_t length = 0;
    uint16_t cmd = 0;
    uint16_t crc = 0;
};

// Writes h into out[0..56]. Thread safe.
void EncodeHeader(const Header& h, uint8_t* out);
// Reads 57 bytes at in. Thread safe.
Header DecodeHeader(const uint8_t* in);
bool HasMagic(const Header& h);

// CRC-16 with the reflected polynomial 0x8408, initial value 0, no final xor, computed bit by
// bit. Thread safe.
uint16_t Crc16(const uint8_t* data, size_t len);

// AES-128-ECB with PKCS#7 padding (OpenSSL EVP). Encrypt always yields 16 * (n / 16 + 1)
// bytes; Decrypt fails on a length that is not a positive multiple of 16 or on bad padding.
// Both return false on failure and leave out empty. Thread safe.
bool Encrypt(const Key& key, const uint8_t* plain, size_t len, Bytes& out);
bool Decrypt(const Key& key, const uint8_t* cipher, size_t len, Bytes& out);

// The 20-byte identifier field: the text's bytes, then NUL bytes up to 20. False (and the
// field all NUL) for a text longer than 20 bytes or one holding a NUL.
bool MakeIdentifier(const std::string& text, Identifier& out);
// The identifier field as text: up to the first NUL, at most 20 bytes.
std::string IdentifierText(const Identifier& id);
// Twenty '0' characters: how the host names itself.
Identifier HostIdentifier();
// Key of the registration message and its answer: bytes 5 to 20 of the identifier field.
Key RegistrationKey(const Identifier& id);
// A 16-character text as a key; false when the text does not have exactly 16 bytes.
bool KeyFromText(const std::string& text, Key& out);

// The addressing fields of a frame to build.
struct FrameFields {
    Identifier srcId{};
    Identifier dstId{};
    uint8_t frameType = kFrameRequest;
    uint32_t packetId = 0;
    uint16_t cmd = 0;
};

// Encrypts text with key and builds header + ciphertext. False when the ciphertext would
// exceed kMaxPayload or encryption fails. Thread safe.
bool BuildFrame(const FrameFields& fields, const std::string& text, const Key& key, Bytes& out);

enum class DecodeStatus { Ok, Short, BadMagic, BadLength, BadCrc, DecryptFailed };
const char* DecodeStatusName(DecodeStatus s);

// Takes one whole frame apart: checks magic, announced length against the bytes given and
// kMaxPayload, the CRC, then decrypts with key. On Ok, text holds the plaintext. Thread safe.
DecodeStatus DecodeFrame(const uint8_t* data, size_t len, const Key& key, Header& header,
                         std::string& text);

// The payload-independent checks of a received header: magic, then 1 <= length <= kMaxPayload.
DecodeStatus CheckHeader(const Header& h);

// Name of a command code ("COM_HEARTBEAT_YX"), or null for a code that is no command.
const char* CommandName(uint16_t code);
// True for the codes a device sends on its own (registration, heartbeat, reports).
bool IsDeviceMessage(uint16_t code);
// True for the catalogue's commands that a host sends to a device on its connection (4 to 76).
bool IsHostCommand(uint16_t code);

}  // namespace devsim
