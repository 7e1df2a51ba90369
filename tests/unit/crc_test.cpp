// CCRC16: CRC-16/KERMIT against a bit-at-a-time reference written from the definition
// (reflected polynomial 0x8408, initial value 0, no final xor), and the exported table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "wire/CRC16.h"
#include "orvix.h"

namespace {

uint16_t ShiftByte(uint16_t reg) {
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) ? (reg >> 1) ^ 0x8408 : reg >> 1;
    return reg;
}

// One bit at a time, no table.
int BitwiseCrc(const uint8_t* p, size_t len) {
    uint16_t reg = 0;
    for (size_t i = 0; i < len; ++i) reg = ShiftByte(static_cast<uint16_t>(reg ^ p[i]));
    return reg;
}

}  // namespace

TEST(Crc, CheckValueAndEmptyInput) {
    const char check[] = "123456789";
    const auto* bytes = reinterpret_cast<const uint8_t*>(check);
    EXPECT_EQ(BitwiseCrc(bytes, 9), 0x2189);
    EXPECT_EQ(CCRC16::CRC(check, 9), 0x2189);
    EXPECT_EQ(CCRC16::CRCBytewise(check, 9), 0x2189);
    EXPECT_EQ(CCRC16::CRC(check, 0), 0);
    EXPECT_EQ(CCRC16::CRC(nullptr, 0), 0);
}

TEST(Crc, ExportedTableHoldsEachByteShiftedThroughEightSteps) {
    EXPECT_EQ(crc16_ccitt_table[0], 0x0000);
    EXPECT_EQ(crc16_ccitt_table[1], 0x1189);
    EXPECT_EQ(crc16_ccitt_table[128], 0x8408);
    for (unsigned i = 0; i < 256; ++i)
        EXPECT_EQ(crc16_ccitt_table[i], ShiftByte(static_cast<uint16_t>(i))) << i;

    // Hosts find the table by its unmangled name in the shared library.
    const std::string lib = std::string(ORVIX_BINARY_DIR) + "/liborvix.so";
    void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto* exported = static_cast<const uint16_t*>(dlsym(handle, "crc16_ccitt_table"));
    ASSERT_NE(exported, nullptr) << dlerror();
    for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(exported[i], crc16_ccitt_table[i]) << i;
    dlclose(handle);
}

// The checksum consumes eight bytes a step; every length and start alignment must give the
// result of the byte-wise and the bit-wise computation.
TEST(Crc, EightBytePathEqualsReferencesForEveryLengthAndAlignment) {
    std::mt19937 rng(20240305);
    std::vector<uint8_t> buffer(81920 + 8);
    for (uint8_t& b : buffer) b = static_cast<uint8_t>(rng());
    for (size_t len = 0; len <= 300; ++len) {
        const size_t offset = len % 8;
        const uint8_t* p = buffer.data() + offset;
        const int expected = BitwiseCrc(p, len);
        ASSERT_EQ(CCRC16::CRCBytewise(p, len), expected) << len;
        ASSERT_EQ(CCRC16::CRC(p, len), expected) << len;
    }
    for (size_t offset : {0u, 3u}) {
        const uint8_t* p = buffer.data() + offset;
        const int expected = BitwiseCrc(p, 81920);
        EXPECT_EQ(CCRC16::CRCBytewise(p, 81920), expected);
        EXPECT_EQ(CCRC16::CRC(p, 81920), expected);
    }
    // All-ones bytes drive every table index to its top.
    const std::vector<uint8_t> ones(300, 0xFF);
    for (size_t len = 0; len <= ones.size(); ++len)
        ASSERT_EQ(CCRC16::CRC(ones.data(), len), BitwiseCrc(ones.data(), len)) << len;
}
