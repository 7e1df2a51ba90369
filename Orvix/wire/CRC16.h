// CCRC16: the frame checksum, CRC-16/KERMIT (polynomial 0x1021 bit-reversed to 0x8408, initial
// value 0, reflected, no final xor; check value 0x2189 for "123456789"). The byte-wise table is
// the exported crc16_ccitt_table; the checksum itself consumes 8 bytes a step with tables
// derived from it, which gives identical results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvix.h"

class CCRC16 {
public:
    CCRC16() = default;
    // CRC of len bytes (0 for an empty input). Thread safe (read-only tables).
    static int CRC(const void* data, size_t len);
    // The same with one table lookup per byte; kept as the reference for tests and benchmarks.
    static int CRCBytewise(const void* data, size_t len);
};
