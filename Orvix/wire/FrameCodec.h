// The frame codec: takes received frames apart and lays out the header of frames to send. It
// knows no sockets: the receive loop hands it the bytes it read, the discovery channel a whole
// datagram, and each gets back a status that says what to do with the frame.
//
// yuxa_head is the 57-byte frame header as it travels (all numbers big-endian on the wire).
#pragma once

#include <cstdint>

class CAESKey;

#pragma pack(push, 1)
struct yuxa_head {
    char headFlag[4];
    char srcID[20];
    char dstID[20];
    uint8_t frameType;
    uint32_t packetID;
    uint32_t length;
    uint16_t cmd;
    uint16_t crc;
};
#pragma pack(pop)
static_assert(sizeof(yuxa_head) == 57, "the frame header is 57 bytes");

namespace frame {

constexpr char kMagic[] = "YUXA";  // the first bytes of every frame
constexpr int kMagicSize = 4;
constexpr int kHeadSize = 57;
constexpr int kMaxPayload = 81920;  // every payload, answer and frame buffer has this size
constexpr int kIdSize = 20;
constexpr char kHostId[kIdSize + 1] = "00000000000000000000";
// A registration is encrypted with the registration key: the 16 bytes of the sender's
// identifier from this offset on.
constexpr int kRegisterKeyAt = 4;

// Converts packetID, length, cmd and crc of a header read from the wire to host order.
void HeadToHostOrder(yuxa_head* head);

enum class Status {
    Ok,             // the frame may be handled
    BadMagic,       // the header does not begin with the magic: its 57 bytes are dropped
    Oversize,       // the announced payload exceeds kMaxPayload: the header is dropped
    Empty,          // a stream frame announces no payload: the connection ends
    BadCrc,         // the payload's checksum differs from the header's: the frame is dropped
    DecryptFailed,  // the payload does not decrypt with its key: the frame is dropped
    BadSize,        // a datagram's size is not header plus announced payload: dropped
};

// A short English name of a status ("bad magic", ...), for tests and tools.
const char* StatusText(Status status);

// A header received on a device stream (kHeadSize bytes at raw): converted to host order into
// *head, then its magic and announced length checked. Returns Ok, BadMagic, Oversize or Empty.
Status DecodeStreamHead(const char* raw, yuxa_head* head);

// A whole datagram of the discovery channel: its header converted into *head. Ok when the
// datagram holds exactly the header and the announced payload (the payload travels in clear;
// magic and checksum are not examined on this channel), otherwise BadSize.
Status DecodeDatagram(const char* data, int size, yuxa_head* head);

// The key of a received frame: the registration key, bytes 5 to 20 of the sender's identifier,
// for a registration; the connection key for every other frame.
const char* ReceiveKey(const yuxa_head& head, const char* connectionKey);

// Opens the encrypted payload of a checked header: head.length bytes at cipher are decrypted
// into plain (which holds head.length + 1 bytes) as the text followed by zero bytes up to
// head.length and one NUL beyond; then the ciphertext's checksum, stored in *crc, is compared
// with the header's. Returns Ok, DecryptFailed (plain undefined) or BadCrc (plain holds the text).
Status OpenPayload(const yuxa_head& head, const char* key, const char* cipher, char* plain,
                   uint16_t* crc);
// The same on a connection: a registration with its registration key, every other frame with
// the connection's key, scheduled once.
Status OpenPayload(const yuxa_head& head, const CAESKey& connectionKey, const char* cipher,
                   char* plain, uint16_t* crc);

// Writes the header of a frame to send at out (kHeadSize bytes): the magic, both identifiers
// (20 bytes are read from each), the frame type, the packet identifier and the command. Length
// and checksum follow with Seal once the payload is in place behind the header.
void WriteHead(uint8_t* out, const char* srcID, const char* dstID, uint8_t frameType,
               uint32_t packetID, uint16_t cmd);
// Stores the payload length and the checksum of the payloadLen bytes behind the header.
void Seal(uint8_t* out, int payloadLen);

}  // namespace frame
