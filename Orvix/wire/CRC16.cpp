// The frame checksum (CRC-16, reflected polynomial 0x8408) and its exported table.
#include "wire/CRC16.h"

#include <array>
#include <cstring>

namespace {

// Feeds eight bits through the register, lowest first. Value 1 becomes 0x8408, then 0x4204,
// 0x2102, 0x1081, and after eight steps 0x1189.
constexpr uint16_t TableEntry(unsigned value) {
    unsigned reg = value;
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 1u) ? (reg >> 1) ^ 0x8408u : reg >> 1;
    return static_cast<uint16_t>(reg);
}

// Tk[x]: the register after byte x followed by k zero bytes; T0 is the byte-wise table.
using SliceTables = std::array<std::array<uint16_t, 256>, 8>;

constexpr SliceTables MakeSliceTables() {
    SliceTables t{};
    // The byte-wise table comes first because each further table is made by sending the previous
    // one through it for one more zero byte.
    for (unsigned i = 0; i < 256; ++i) t[0][i] = TableEntry(i);
    for (int k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu]);
    return t;
}

// Evaluated at compile time, so it is usable during static initialisation and needs no lock.
constexpr SliceTables kSlices = MakeSliceTables();

}  // namespace

#define ORVIX_CRC_ROW(b)                                                                      \
    TableEntry(b + 0), TableEntry(b + 1), TableEntry(b + 2), TableEntry(b + 3),               \
        TableEntry(b + 4), TableEntry(b + 5), TableEntry(b + 6), TableEntry(b + 7),           \
        TableEntry(b + 8), TableEntry(b + 9), TableEntry(b + 10), TableEntry(b + 11),         \
        TableEntry(b + 12), TableEntry(b + 13), TableEntry(b + 14), TableEntry(b + 15)

extern "C" ORVIX_API const uint16_t crc16_ccitt_table[256] = {
    ORVIX_CRC_ROW(0),   ORVIX_CRC_ROW(16),  ORVIX_CRC_ROW(32),  ORVIX_CRC_ROW(48),
    ORVIX_CRC_ROW(64),  ORVIX_CRC_ROW(80),  ORVIX_CRC_ROW(96),  ORVIX_CRC_ROW(112),
    ORVIX_CRC_ROW(128), ORVIX_CRC_ROW(144), ORVIX_CRC_ROW(160), ORVIX_CRC_ROW(176),
    ORVIX_CRC_ROW(192), ORVIX_CRC_ROW(208), ORVIX_CRC_ROW(224), ORVIX_CRC_ROW(240)};

#undef ORVIX_CRC_ROW

int CCRC16::CRCBytewise(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    unsigned reg = 0;
    // The low register byte XORed with the next input byte selects the entry; the high byte moves
    // down.
    for (size_t i = 0; i < len; ++i) reg = (reg >> 8) ^ crc16_ccitt_table[(reg ^ p[i]) & 0xFFu];
    return static_cast<int>(reg & 0xFFFFu);
}

int CCRC16::CRC(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    unsigned reg = 0;
    // 20 bytes take two of these steps and leave four for the byte loop.
    while (len >= 8) {
        // The register has 16 bits, so it overlaps only the first two bytes of the group; the
        // other six index their tables directly.
        reg ^= static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8);
        // The CRC is linear, so each byte's share is looked up separately and XORed. p[0] has
        // seven bytes after it and uses table 7, p[7] has none and uses table 0.
        reg = kSlices[7][reg & 0xFFu] ^ kSlices[6][reg >> 8] ^ kSlices[5][p[2]] ^
              kSlices[4][p[3]] ^ kSlices[3][p[4]] ^ kSlices[2][p[5]] ^ kSlices[1][p[6]] ^
              kSlices[0][p[7]];
        p += 8;
        len -= 8;
    }
    while (len-- > 0) reg = (reg >> 8) ^ kSlices[0][(reg ^ *p++) & 0xFFu];
    return static_cast<int>(reg & 0xFFFFu);
}
