// The payload cipher: block function, key schedules, the ECB context, the wrappers with the
// current key and CAES. Every behaviour that depends on the block function runs on both the
// table path and the AES instruction path.
#include "wire/AES.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "openssl_oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The message is spelled as UTF-8 bytes in octal escapes, so the comparison with captured output
// does not depend on the encoding the compiler assumes for this source.
const char kKeyError[] = "\347\247\230\351\222\245\351\224\231\350\257\257\n";  // "秘钥错误\n"

// Each pair of digits becomes one byte, so "0f10" gives 0x0F and 0x10. An odd last digit is
// ignored, and an empty string gives an empty vector.
Bytes Hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The generator is taken by reference, so successive calls continue one sequence. With the fixed
// seeds used by the tests, a failing input comes back on every run.
Bytes RandomBytes(size_t n, std::mt19937& rng) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// The cipher wrappers take char pointers while the tests hold uint8_t vectors. The pointer is
// valid only until the vector is resized or destroyed.
const char* Chars(const Bytes& b) { return reinterpret_cast<const char*>(b.data()); }
char* Chars(Bytes& b) { return reinterpret_cast<char*>(b.data()); }

// Runs a whole message through the context layer, feeding it in pieces of `piece` bytes.
// Returns the result code of the first failing step (0 when all succeed).
uint32_t RunContext(bool encrypt, const Bytes& key, uint32_t padding, const Bytes& in, size_t piece,
                    Bytes* out) {
    // The steps run in a fixed order: algorithm, key schedule, init, updates, final. Encryption
    // and decryption need different schedules, so the direction is chosen at every step.
    AES_ALG_INFO ctx;
    uint32_t rc = AES_SetAlgInfo(AES_MODE_ECB, padding, nullptr, &ctx);
    if (rc == 0)
        rc = encrypt ? AES_EncKeySchedule(key.data(), static_cast<uint32_t>(key.size()), &ctx)
                     : AES_DecKeySchedule(key.data(), static_cast<uint32_t>(key.size()), &ctx);
    if (rc == 0) rc = encrypt ? AES_EncInit(&ctx) : AES_DecInit(&ctx);
    if (rc != 0) return rc;
    // The extra 32 bytes leave room for a padding block. The 0xEE filler makes it visible when a
    // step reports more bytes than it wrote, because the filler then stays in the compared result.
    out->assign(in.size() + 32, 0xEE);
    size_t written = 0;
    // For a non-empty message the piece must be at least 1, otherwise the position never advances.
    // The last piece is cut to what is left: 1000 bytes in pieces of 129 end with one of 97.
    for (size_t pos = 0; pos < in.size(); pos += piece) {
        const auto n = static_cast<uint32_t>(std::min(piece, in.size() - pos));
        uint32_t got = 0;
        rc = encrypt ? AES_EncUpdate(&ctx, in.data() + pos, n, out->data() + written, &got)
                     : AES_DecUpdate(&ctx, in.data() + pos, n, out->data() + written, &got);
        if (rc != 0) return rc;
        // An update may only hand out whole blocks. 0xBAD is this helper's own result for a breach
        // of that rule, so callers that expect 0 fail.
        if (got % 16 != 0) return 0xBAD;
        written += got;
    }
    // The final step delivers what the updates kept back: the padding block when encrypting, the
    // unpadded rest of the last block when decrypting. Its count adds to the bytes already
    // written.
    uint32_t got = 0;
    rc = encrypt ? AES_EncFinal(&ctx, out->data() + written, &got)
                 : AES_DecFinal(&ctx, out->data() + written, &got);
    if (rc != 0) return rc;
    out->resize(written + got);
    return 0;
}

enum class Path { kTable, kHardware };

// Runs a test on one block-function path; the hardware case is skipped where the processor
// lacks the AES instructions.
class CipherPath : public testing::TestWithParam<Path> {
protected:
    // The skip returns from SetUp before a path is forced, and the test body is then not run.
    // Otherwise the table path is forced or released according to the parameter.
    void SetUp() override {
        if (GetParam() == Path::kHardware && !orvix_aes::HardwarePathAvailable())
            GTEST_SKIP() << "this processor has no AES instructions";
        orvix_aes::ForceTablePath(GetParam() == Path::kTable);
    }
    // Releases the forced table path so that the choice made for one case does not reach the tests
    // that run after it.
    void TearDown() override { orvix_aes::ForceTablePath(false); }
};

// Supplies the last part of the generated test name, which makes one path selectable by filter.
// GoogleTest accepts only letters, digits and underscores here.
std::string PathName(const testing::TestParamInfo<Path>& info) {
    return info.param == Path::kTable ? "Table" : "Hardware";
}

TEST_P(CipherPath, Fips197ExampleVectorsForAllKeyLengths) {
    const Bytes plain = Hex("00112233445566778899aabbccddeeff");
    const struct {
        size_t keyLen;
        const char* cipher;
    } cases[] = {{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                 {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                 {32, "8ea2b7ca516745bfeafc49904b496089"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyLen);
        Bytes key(c.keyLen);
        // The key of the published example counts upwards from zero: 00 01 02 and so on to 0f, 17
        // or 1f, depending on its length.
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
        AES_ALG_INFO enc;
        AES_ALG_INFO dec;
        ASSERT_EQ(AES_EncKeySchedule(key.data(), static_cast<uint32_t>(c.keyLen), &enc), AES_OK);
        ASSERT_EQ(AES_DecKeySchedule(key.data(), static_cast<uint32_t>(c.keyLen), &dec), AES_OK);
        // The schedule records the key length in 32-bit words, so 16, 24 and 32 bytes give 4, 6
        // and 8.
        EXPECT_EQ(enc.key_words, c.keyLen / 4);
        EXPECT_EQ(dec.key_words, c.keyLen / 4);
        Bytes block = plain;
        // The block functions get the address of the word count and find the round keys behind it.
        // They work in place, so the same block is encrypted, compared and then decrypted back.
        ASSERT_EQ(AES_Encrypt(&enc.key_words, block.data()), AES_OK);
        EXPECT_EQ(block, Hex(c.cipher));
        ASSERT_EQ(AES_Decrypt(&dec.key_words, block.data()), AES_OK);
        EXPECT_EQ(block, plain);
    }
}

// The NIST known-answer and multi-block files, both directions of every vector, through the
// context (whole message, no padding) and block by block through AES_Encrypt / AES_Decrypt.
TEST_P(CipherPath, NistEcbVectors) {
    const std::string dir = std::string(ORVIX_TESTDATA_DIR) + "/aes/";
    const char* kinds[] = {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"};
    size_t total = 0;
    size_t files = 0;
    for (const char* kind : kinds) {
        for (int bits : {128, 192, 256}) {
            const std::string name = "ECB" + std::string(kind) + std::to_string(bits) + ".rsp";
            std::ifstream file(dir + name);
            // A missing file is passed over, so a partial data set still tests what it has. The
            // file count after the loops decides what can be concluded.
            if (!file) continue;
            ++files;
            size_t vectors = 0;
            std::string line;
            Bytes key, plain, cipher;
            while (std::getline(file, line)) {
                std::istringstream words(line);
                std::string field, eq, value;
                // Only lines of the form "NAME = value" are used. Blank lines, comments and
                // section headings such as "[ENCRYPT]" fail the three-word read or the test for
                // the equals sign.
                if (!(words >> field >> eq >> value) || eq != "=") continue;
                // A new vector starts here. Clearing all three values keeps an incomplete vector
                // from lending its fields to the next one.
                if (field == "COUNT") {
                    key.clear();
                    plain.clear();
                    cipher.clear();
                } else if (field == "KEY") {
                    key = Hex(value);
                } else if (field == "PLAINTEXT") {
                    plain = Hex(value);
                } else if (field == "CIPHERTEXT") {
                    cipher = Hex(value);
                }
                // The vector runs as soon as its third value arrives, whichever that is, so it
                // does not matter whether the plaintext or the ciphertext is listed first.
                if (key.empty() || plain.empty() || cipher.empty()) continue;
                SCOPED_TRACE(name + " vector " + std::to_string(vectors));
                // Ties the file name to its contents: a 32-digit key is 16 bytes, which must match
                // the 128 in the name.
                ASSERT_EQ(key.size() * 8, static_cast<size_t>(bits));
                Bytes out;
                ASSERT_EQ(RunContext(true, key, AES_PAD_NONE, plain, plain.size(), &out), 0u);
                EXPECT_EQ(out, cipher);
                ASSERT_EQ(RunContext(false, key, AES_PAD_NONE, cipher, cipher.size(), &out), 0u);
                EXPECT_EQ(out, plain);
                AES_ALG_INFO enc, dec;
                ASSERT_EQ(AES_EncKeySchedule(key.data(), static_cast<uint32_t>(key.size()), &enc),
                          AES_OK);
                ASSERT_EQ(AES_DecKeySchedule(key.data(), static_cast<uint32_t>(key.size()), &dec),
                          AES_OK);
                Bytes blocks = plain;
                // ECB treats each block on its own, so encrypting the 16-byte blocks of a
                // multi-block message one at a time must give the same ciphertext as the context.
                for (size_t i = 0; i < blocks.size(); i += 16)
                    ASSERT_EQ(AES_Encrypt(&enc.key_words, blocks.data() + i), AES_OK);
                EXPECT_EQ(blocks, cipher);
                for (size_t i = 0; i < blocks.size(); i += 16)
                    ASSERT_EQ(AES_Decrypt(&dec.key_words, blocks.data() + i), AES_OK);
                EXPECT_EQ(blocks, plain);
                ++vectors;
                // Without this, the next recognised line would find all three values still set and
                // could run a mixture of two vectors.
                key.clear();
                plain.clear();
                cipher.clear();
            }
            // A file that opens but yields no vector is a failure, since a parsing mistake would
            // otherwise pass unnoticed.
            EXPECT_GT(vectors, 0u) << name;
            total += vectors;
        }
    }
    // Without any file nothing was checked, so the test reports itself as skipped rather than
    // passed.
    if (files == 0) GTEST_SKIP() << "no NIST vector files in " << dir;
    // Five kinds times three key lengths make 15 files. The total is only meaningful when all of
    // them were read.
    if (files == 15) {
        EXPECT_EQ(total, 2138u);  // the count the data set documents
    }
}

// CAES against OpenSSL for every short length and the largest payload; the buffers sit at odd
// addresses so that neither path may rely on alignment.
TEST_P(CipherPath, Aes128AgreesWithOracleOnEveryLength) {
    std::mt19937 rng(1234);
    std::vector<int> lengths;
    for (int len = 0; len <= 100; ++len) lengths.push_back(len);
    // 81919 is 5119 whole blocks plus 15 bytes, so a single padding byte fills it up to 81920.
    lengths.push_back(81919);
    for (int len : lengths) {
        SCOPED_TRACE(len);
        const Bytes key = RandomBytes(16, rng);
        // The spare first byte lets the message start at offset 1, and it keeps the vector
        // non-empty when the length is 0.
        Bytes in = RandomBytes(len + 1, rng);
        const Bytes expected = OracleEcbEncrypt(key.data(), 16, in.data() + 1, len);
        // Padding adds between 1 and 16 bytes: 15 bytes become 16, but 16 become 32. This checks
        // the oracle before its result is used as the reference.
        ASSERT_EQ(expected.size(), 16 * (static_cast<size_t>(len) / 16 + 1));
        Bytes out(expected.size() + 3);
        int outLen = -1;
        ASSERT_EQ(CAES::Encode(Chars(key), Chars(in) + 1, len, Chars(out) + 3, &outLen), 0);
        ASSERT_EQ(outLen, static_cast<int>(expected.size()));
        ASSERT_EQ(0, std::memcmp(out.data() + 3, expected.data(), expected.size()));

        // Decoding needs room for the whole ciphertext length, not just the plaintext, because the
        // padding bytes are written too. For 20 bytes of text, 32 are written and the last twelve
        // hold 12.
        Bytes back(expected.size() + 1);
        int backLen = -1;
        ASSERT_EQ(CAES::Decode(Chars(key), Chars(out) + 3, outLen, Chars(back) + 1, &backLen), 0);
        ASSERT_EQ(backLen, len);
        ASSERT_EQ(0, std::memcmp(back.data() + 1, in.data() + 1, len));
        // Behind the plaintext lie the decrypted padding bytes.
        for (int i = len; i < outLen; ++i) ASSERT_EQ(back[1 + i], outLen - len);
    }
}

// CAES has no parameter for the key length, so 24 and 32 byte keys are tested through the context.
// The lengths include the empty message, one byte short of a block boundary (63) and one past it
// (4097).
TEST_P(CipherPath, LongerKeysAgreeWithOracle) {
    std::mt19937 rng(99);
    for (int keyLen : {24, 32}) {
        for (size_t len :
             {size_t(0), size_t(1), size_t(16), size_t(63), size_t(200), size_t(4097)}) {
            SCOPED_TRACE(testing::Message() << keyLen << " byte key, " << len << " bytes");
            const Bytes key = RandomBytes(keyLen, rng);
            const Bytes plain = RandomBytes(len, rng);
            Bytes out, back;
            ASSERT_EQ(RunContext(true, key, AES_PAD_PKCS7, plain, len + 1, &out), 0u);
            EXPECT_EQ(out, OracleEcbEncrypt(key.data(), keyLen, plain.data(), len));
            ASSERT_EQ(RunContext(false, key, AES_PAD_PKCS7, out, out.size(), &back), 0u);
            EXPECT_EQ(back, plain);
        }
    }
}

// Feeding the context in pieces of any size gives the one-shot result: the pending input of
// encryption and the held-back last block of decryption carry over correctly.
TEST_P(CipherPath, StreamingInPiecesMatchesOneShot) {
    std::mt19937 rng(7);
    const Bytes key = RandomBytes(16, rng);
    const Bytes plain = RandomBytes(1000, rng);
    const Bytes cipher = OracleEcbEncrypt(key.data(), 16, plain.data(), plain.size());
    // The sizes lie below, on and above one and two blocks. With pieces of 5, encryption returns
    // nothing three times, then 16 bytes with 4 left pending. With pieces of 16, the first
    // decryption update returns nothing because its block may be the last.
    for (size_t piece : {1, 5, 15, 16, 17, 31, 32, 129, 999}) {
        SCOPED_TRACE(piece);
        Bytes out;
        ASSERT_EQ(RunContext(true, key, AES_PAD_PKCS7, plain, piece, &out), 0u);
        EXPECT_EQ(out, cipher);
        ASSERT_EQ(RunContext(false, key, AES_PAD_PKCS7, cipher, piece, &out), 0u);
        EXPECT_EQ(out, plain);
    }
}

// Every CipherPath test runs once per value, under names such as
// BothPaths/CipherPath.NistEcbVectors/Table.
INSTANTIATE_TEST_SUITE_P(BothPaths, CipherPath, testing::Values(Path::kTable, Path::kHardware),
                         PathName);

// The round keys are words in the byte order of the key, and the decryption schedule is the
// encryption schedule reversed (FIPS-197 A.1 key).
TEST(AesKeySchedule, RoundKeyLayout) {
    const Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes last = Hex("d014f9a8c9ee2589e13f0cc8b6630ca6");
    AES_ALG_INFO enc, dec;
    ASSERT_EQ(AES_EncKeySchedule(key.data(), 16, &enc), AES_OK);
    ASSERT_EQ(AES_DecKeySchedule(key.data(), 16, &dec), AES_OK);
    EXPECT_EQ(0, std::memcmp(enc.round_keys, key.data(), 16));
    // A 128-bit key gives eleven round keys of four words each, so the last one starts at word 40.
    // Only the first and last round keys are compared here, in both schedules.
    EXPECT_EQ(0, std::memcmp(enc.round_keys + 40, last.data(), 16));
    EXPECT_EQ(0, std::memcmp(dec.round_keys, last.data(), 16));
    EXPECT_EQ(0, std::memcmp(dec.round_keys + 40, key.data(), 16));
}

TEST(AesKeySchedule, RefusesKeyLengthsOtherThan16_24_32) {
    // The buffer is as long as the largest length tried, so even a schedule that wrongly accepted
    // 64 would read inside it.
    const Bytes key(64, 0x5A);
    for (uint32_t len : {0u, 1u, 15u, 17u, 20u, 31u, 33u, 64u}) {
        SCOPED_TRACE(len);
        AES_ALG_INFO ctx;
        EXPECT_EQ(AES_EncKeySchedule(key.data(), len, &ctx), AES_ERR_KEY_LENGTH);
        EXPECT_EQ(AES_DecKeySchedule(key.data(), len, &ctx), AES_ERR_KEY_LENGTH);
    }
    // A schedule whose word count is not 4, 6 or 8 is refused by the block functions.
    uint32_t schedule[1 + AES_MAX_ROUND_KEYS] = {5};
    uint8_t block[16] = {};
    EXPECT_EQ(AES_Encrypt(schedule, block), AES_ERR_KEY_LENGTH);
    EXPECT_EQ(AES_Decrypt(schedule, block), AES_ERR_KEY_LENGTH);
}

// The table pairs each accepted or refused mode with a padding. Rows with a refused mode carry a
// known padding and rows with a refused padding carry ECB, so each refusal has a single cause.
TEST(AesContext, AlgInfoAcceptsEcbWithKnownPaddingOnly) {
    const struct {
        uint32_t mode, padding, rc;
    } cases[] = {{AES_MODE_ECB, AES_PAD_NONE, AES_OK},
                 {AES_MODE_ECB, AES_PAD_PKCS7, AES_OK},
                 {0, AES_PAD_PKCS7, AES_ERR_PARAM},
                 {AES_MODE_CBC, AES_PAD_PKCS7, AES_ERR_PARAM},
                 {AES_MODE_CFB, AES_PAD_NONE, AES_ERR_PARAM},
                 {5, AES_PAD_PKCS7, AES_ERR_PARAM},
                 {AES_MODE_ECB, 0, AES_ERR_PARAM},
                 {AES_MODE_ECB, 3, AES_ERR_PARAM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " padding " << c.padding);
        AES_ALG_INFO ctx;
        EXPECT_EQ(AES_SetAlgInfo(c.mode, c.padding, nullptr, &ctx), c.rc);
    }
    AES_ALG_INFO ctx;
    // Every byte starts as 0xFF, so the vector found afterwards can only have been written by the
    // call.
    std::memset(&ctx, 0xFF, sizeof ctx);
    const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
    ASSERT_EQ(AES_SetAlgInfo(AES_MODE_ECB, AES_PAD_PKCS7, iv.data(), &ctx), AES_OK);
    EXPECT_EQ(0, std::memcmp(ctx.iv, iv.data(), 16));
    // The context still holds the vector from the previous call. A null pointer must replace it
    // with zeros and not leave it in place.
    ASSERT_EQ(AES_SetAlgInfo(AES_MODE_ECB, AES_PAD_PKCS7, nullptr, &ctx), AES_OK);
    EXPECT_EQ(Bytes(ctx.iv, ctx.iv + 16), Bytes(16, 0));
}

// A context ready for use with a fixed key.
class AesContextRun : public testing::Test {
protected:
    // May be called again within a test to begin a new message on the same context. A failed
    // assertion leaves only this helper, and the calling test goes on.
    void Start(bool encrypt, uint32_t padding) {
        ASSERT_EQ(AES_SetAlgInfo(AES_MODE_ECB, padding, nullptr, &ctx_), AES_OK);
        ASSERT_EQ(encrypt ? AES_EncKeySchedule(key_.data(), 16, &ctx_)
                          : AES_DecKeySchedule(key_.data(), 16, &ctx_),
                  AES_OK);
        ASSERT_EQ(encrypt ? AES_EncInit(&ctx_) : AES_DecInit(&ctx_), AES_OK);
    }
    const Bytes key_ = Bytes(16, 0x42);
    AES_ALG_INFO ctx_;
    uint8_t buf_[64] = {};
    uint8_t out_[96] = {};
    // Starts at an unlikely value so that a count of 0 seen later must have been written by the
    // call.
    uint32_t len_ = 12345;
};

TEST_F(AesContextRun, SameBufferFailsOnceABlockIsDue) {
    Start(true, AES_PAD_PKCS7);
    EXPECT_EQ(AES_EncUpdate(&ctx_, buf_, 5, buf_, &len_), AES_OK);  // buffered only
    EXPECT_EQ(len_, 0u);
    // 5 pending bytes plus 11 complete a block, so output is now due and the shared buffer is
    // refused. The same 11 bytes are then accepted with a separate output.
    EXPECT_EQ(AES_EncUpdate(&ctx_, buf_, 11, buf_, &len_), AES_ERR_PARAM);
    EXPECT_EQ(AES_EncUpdate(&ctx_, buf_, 11, out_, &len_), AES_OK);
    EXPECT_EQ(len_, 16u);

    Start(false, AES_PAD_PKCS7);
    EXPECT_EQ(AES_DecUpdate(&ctx_, buf_, 16, buf_, &len_), AES_OK);  // held back
    EXPECT_EQ(len_, 0u);
    // The second block shows that the held-back one was not the last, so it would have to be
    // written now, and the shared buffer is refused.
    EXPECT_EQ(AES_DecUpdate(&ctx_, buf_, 16, buf_, &len_), AES_ERR_PARAM);
}

TEST_F(AesContextRun, EncryptionWithoutPaddingNeedsWholeBlocks) {
    Start(true, AES_PAD_NONE);
    // Of 20 bytes, 16 leave as a block and 4 stay pending. Without padding nothing can complete
    // them, so the final step reports the partial block.
    ASSERT_EQ(AES_EncUpdate(&ctx_, buf_, 20, out_, &len_), AES_OK);
    EXPECT_EQ(len_, 16u);
    EXPECT_EQ(AES_EncFinal(&ctx_, out_ + 16, &len_), AES_ERR_PARTIAL_BLOCK);

    Start(true, AES_PAD_NONE);
    ASSERT_EQ(AES_EncUpdate(&ctx_, buf_, 32, out_, &len_), AES_OK);
    EXPECT_EQ(len_, 32u);
    EXPECT_EQ(AES_EncFinal(&ctx_, out_ + 32, &len_), AES_OK);
    EXPECT_EQ(len_, 0u);
}

TEST_F(AesContextRun, DecryptionFinalChecksLengthAndEmptyInput) {
    Start(false, AES_PAD_PKCS7);
    EXPECT_EQ(AES_DecFinal(&ctx_, out_, &len_), AES_OK);  // no input at all
    EXPECT_EQ(len_, 0u);

    Start(false, AES_PAD_PKCS7);
    // The 17th byte proves that the first block is not the last, so it is released. The single
    // byte left is no whole block, and the failing final step must leave the length at 777.
    ASSERT_EQ(AES_DecUpdate(&ctx_, buf_, 17, out_, &len_), AES_OK);
    EXPECT_EQ(len_, 16u);
    len_ = 777;
    EXPECT_EQ(AES_DecFinal(&ctx_, out_ + 16, &len_), AES_ERR_CIPHER_LENGTH);
    EXPECT_EQ(len_, 777u);
}

// The last decrypted block must end in n bytes of value n, 1 <= n <= 16.
TEST_F(AesContextRun, PaddingCheckOfTheLastBlock) {
    // Each tail is in hex. In "030203" the last byte asks for three bytes of 3, but the middle one
    // is 2. In "02030303" only the final three count, leaving 13 bytes. 0x11 is 17, more than a
    // block holds. The length column is used only for rows that succeed.
    const struct {
        const char* tail;  // the last bytes of the decrypted block
        uint32_t rc;
        uint32_t len;
    } cases[] = {{"01", AES_OK, 15},
                 {"030303", AES_OK, 13},
                 {"10101010101010101010101010101010", AES_OK, 0},
                 {"00", AES_ERR_PADDING, 0},
                 {"11", AES_ERR_PADDING, 0},
                 {"ff", AES_ERR_PADDING, 0},
                 {"030203", AES_ERR_PADDING, 0},
                 {"02030303", AES_OK, 13},
                 {"0f101010101010101010101010101010", AES_ERR_PADDING, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        // The filler 0x61 is 97, outside the range of padding values, so only the tail decides the
        // outcome.
        Bytes plain(16, 0x61);
        const Bytes tail = Hex(c.tail);
        ASSERT_LE(tail.size(), 16u);
        std::memcpy(plain.data() + 16 - tail.size(), tail.data(), tail.size());
        Bytes cipher;
        // Encrypting without padding keeps the chosen tail as the true end of the block. With
        // PKCS7 a valid padding block would follow it.
        ASSERT_EQ(RunContext(true, key_, AES_PAD_NONE, plain, 16, &cipher), 0u);

        Start(false, AES_PAD_PKCS7);
        ASSERT_EQ(AES_DecUpdate(&ctx_, cipher.data(), 16, out_, &len_), AES_OK);
        len_ = 4242;
        EXPECT_EQ(AES_DecFinal(&ctx_, out_, &len_), c.rc);
        EXPECT_EQ(len_, c.rc == AES_OK ? c.len : 4242u);
        EXPECT_EQ(0, std::memcmp(out_, plain.data(), 16));  // the block is written either way
    }
}

const char kKeyA[] = "abcdefghijklmnop";
const char kKeyB[] = "qrstuvwxyzabcdef";

TEST(AesCAES, CiphertextLengthsAndPaddingBlock) {
    const Bytes plain(17, 0x33);
    const struct { int len, cipherLen; } cases[] = {{0, 16}, {15, 16}, {16, 32}, {17, 32}};
    Bytes empty(16);
    int n = 0;
    ASSERT_EQ(CAES::Encode(kKeyA, Chars(plain), 0, Chars(empty), &n), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        Bytes out(32);
        int outLen = -1;
        ASSERT_EQ(CAES::Encode(kKeyA, Chars(plain), c.len, Chars(out), &outLen), 0);
        EXPECT_EQ(outLen, c.cipherLen);
        // ECB turns equal blocks into equal ciphertext. The padding block behind a 16-byte message
        // is sixteen bytes of 16, exactly what the empty message encrypts.
        if (c.len == 16) {  // a whole block of padding, as the empty message alone gets
            EXPECT_EQ(Bytes(out.begin() + 16, out.end()), empty);
        }
    }
}

TEST(AesCAES, EmptyCiphertextDecodesToEmptyPlaintext) {
    char out[16];
    int outLen = -1;
    EXPECT_EQ(CAES::Decode(kKeyA, "", 0, out, &outLen), 0);
    EXPECT_EQ(outLen, 0);
    outLen = -1;
    EXPECT_EQ(CAES::Decode(kKeyA, nullptr, 0, out, &outLen), 0);
    EXPECT_EQ(outLen, 0);
}

// The text has 34 bytes, so its ciphertext has 48 and its last block carries 14 bytes of padding.
TEST(AesCAES, DecodeFailuresLeaveTheOutputLength) {
    const std::string text = "{\"command\":\"heartbeat\",\"result\":0}";
    Bytes cipher(64);
    int cipherLen = 0;
    ASSERT_EQ(
        CAES::Encode(kKeyA, text.data(), static_cast<int>(text.size()), Chars(cipher), &cipherLen),
        0);
    cipher.resize(cipherLen);
    Bytes damaged = cipher;
    // One flipped ciphertext bit scrambles the whole decrypted block, including its padding. The
    // result could still end in valid padding by chance, so the oracle confirms below that it does
    // not.
    damaged[cipherLen - 1] ^= 0x01;
    // The chosen inputs really lack valid padding, whatever implementation decrypts them.
    Bytes scratch;
    ASSERT_FALSE(OracleEcbDecrypt(reinterpret_cast<const uint8_t*>(kKeyB), 16, cipher.data(),
                                  cipher.size(), &scratch));
    ASSERT_FALSE(OracleEcbDecrypt(reinterpret_cast<const uint8_t*>(kKeyA), 16, damaged.data(),
                                  damaged.size(), &scratch));
    // The data member is a reference, so the vectors must outlive the table. The length -16 is
    // divisible by 16 and therefore is not caught by a check for whole blocks alone.
    const struct {
        const char* what;
        const char* key;
        const Bytes& data;
        int len;
    } cases[] = {{"17 bytes", kKeyA, cipher, 17},
                 {"15 bytes", kKeyA, cipher, 15},
                 {"wrong key", kKeyB, cipher, cipherLen},
                 {"damaged last block", kKeyA, damaged, cipherLen},
                 {"negative length", kKeyA, cipher, -16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out(64);
        int outLen = -99;
        EXPECT_EQ(CAES::Decode(c.key, Chars(c.data), c.len, Chars(out), &outLen), -1);
        EXPECT_EQ(outLen, -99);
    }
}

TEST(AesCAES, RefusesBadArguments) {
    char in[32] = "payload";
    char out[64];
    int outLen = -99;
    EXPECT_EQ(CAES::Encode(kKeyA, in, -1, out, &outLen), -1);
    // The padded length would be 16 * (134217727 + 1) = 2147483648, one more than an int can hold.
    // The refusal has to come before any input is read, as the buffer has only 32 bytes.
    EXPECT_EQ(CAES::Encode(kKeyA, in, INT_MAX, out, &outLen), -1);  // length not representable
    EXPECT_EQ(CAES::Encode(kKeyA, nullptr, 5, out, &outLen), -1);
    EXPECT_EQ(CAES::Encode(kKeyA, in, 5, nullptr, &outLen), -1);
    EXPECT_EQ(CAES::Encode(kKeyA, in, 5, out, nullptr), -1);
    EXPECT_EQ(CAES::Encode(kKeyA, in, 16, in, &outLen), -1);  // in place
    EXPECT_EQ(CAES::Decode(kKeyA, out, 16, nullptr, &outLen), -1);
    EXPECT_EQ(outLen, -99);

    // Only the null-key calls are captured. Each must print the key message once, so two calls
    // give it twice.
    testing::internal::CaptureStdout();
    EXPECT_EQ(CAES::Encode(nullptr, in, 5, out, &outLen), -1);
    EXPECT_EQ(CAES::Decode(nullptr, out, 16, in, &outLen), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kKeyError) + kKeyError);
    EXPECT_EQ(outLen, -99);
}

// A key scheduled once gives the same ciphertext as the key given with every call, for every
// length around the block size, and it stays usable: it is used repeatedly, in both directions.
TEST(AesCAESKey, ScheduledKeyAgreesWithThePerCallKeyAndIsReusable) {
    const CAESKey key(kKeyA);
    ASSERT_TRUE(key.Valid());
    for (int len : {0, 1, 15, 16, 17, 31, 32, 100, 1000}) {
        SCOPED_TRACE(len);
        const std::string plain(static_cast<size_t>(len), 'x');
        // Padding adds at most 16 bytes, so this size is enough for every length, and for the
        // padding that decoding writes as well.
        std::vector<char> once(static_cast<size_t>(len) + 16), each(once.size()), back(once.size());
        int onceLen = 0, eachLen = 0, backLen = 0;
        ASSERT_EQ(0, CAES::Encode(key, plain.data(), len, once.data(), &onceLen));
        ASSERT_EQ(0, CAES::Encode(kKeyA, plain.data(), len, each.data(), &eachLen));
        ASSERT_EQ(eachLen, onceLen);
        EXPECT_EQ(0, memcmp(once.data(), each.data(), static_cast<size_t>(onceLen)));
        ASSERT_EQ(0, CAES::Decode(key, once.data(), onceLen, back.data(), &backLen));
        EXPECT_EQ(plain, std::string(back.data(), static_cast<size_t>(backLen)));
    }
    char out[32];
    int outLen = -99;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, CAES::Encode(CAESKey(nullptr), "payload", 7, out, &outLen));
    // Input and output are separate halves of the buffer, so the refusal cannot be put down to
    // working in place.
    EXPECT_EQ(-1, CAES::Decode(CAESKey(), out, 16, out + 16, &outLen));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kKeyError) + kKeyError);
    EXPECT_EQ(-99, outLen);
}

// Tests that change the current key put it back afterwards.
class AesCurrentKey : public testing::Test {
protected:
    // UserKey is shared by the whole process. Saving all 32 bytes and putting them back keeps the
    // build default in place for the test that expects it.
    void SetUp() override { std::memcpy(saved_, UserKey, sizeof saved_); }
    void TearDown() override { std::memcpy(UserKey, saved_, sizeof saved_); }

    // The wrappers' ciphertext of `text` must be CAES's with `key`.
    static void ExpectCurrentKey(const char* key) {
        // The probe has 17 characters, so its ciphertext takes two blocks. Comparing ciphertexts
        // shows which key the wrappers really use, and the last check shows that it is also stored
        // in UserKey.
        const char text[] = "current key probe";
        char viaWrapper[32], viaCaes[32];
        int32_t wrapperLen = 0;
        int caesLen = 0;
        ASSERT_EQ(ZOLT_AESEncode(text, 17, viaWrapper, &wrapperLen), 0);
        ASSERT_EQ(CAES::Encode(key, text, 17, viaCaes, &caesLen), 0);
        ASSERT_EQ(wrapperLen, 32);
        ASSERT_EQ(caesLen, 32);
        EXPECT_EQ(0, std::memcmp(viaWrapper, viaCaes, 32));
        EXPECT_EQ(0, std::memcmp(UserKey, key, 16));
    }

    uint8_t saved_[32];
};

TEST_F(AesCurrentKey, StartsWithTheBuildDefault) {
    // The size of a string literal includes its terminator, so 17 means 16 key characters.
    static_assert(sizeof(ORVIX_DEFAULT_USER_KEY) == 17, "16 key characters");
    ExpectCurrentKey(ORVIX_DEFAULT_USER_KEY);
    EXPECT_EQ(Bytes(UserKey + 16, UserKey + 32), Bytes(16, 0));
}

TEST_F(AesCurrentKey, SettersTakeA16ByteKey) {
    // The keys alternate between A and B, so each setter has to make a visible change to pass.
    ASSERT_EQ(ZOLT_AESSetKey(kKeyA, 16), 0);
    ExpectCurrentKey(kKeyA);
    ASSERT_EQ(AESSetKey(kKeyB, 16), 0);
    ExpectCurrentKey(kKeyB);
    ASSERT_EQ(CAES::SetKey(kKeyA, 16), 0);
    ExpectCurrentKey(kKeyA);
    EXPECT_EQ(0, std::memcmp(CAES::m_aesKey, kKeyA, 16));

    const char text[] = "round trip through the current key";
    // 34 bytes encrypt to 48, and the plaintext buffer is equally large because decoding also
    // writes the padding.
    char cipher[48], plain[48];
    int32_t cipherLen = 0, plainLen = 0;
    ASSERT_EQ(ZOLT_AESEncode(text, 34, cipher, &cipherLen), 0);
    ASSERT_EQ(ZOLT_AESDecode(cipher, cipherLen, plain, &plainLen), 0);
    ASSERT_EQ(plainLen, 34);
    EXPECT_EQ(0, std::memcmp(plain, text, 34));
}

TEST_F(AesCurrentKey, RefusedKeyPrintsMessageAndKeepsCurrentKey) {
    ASSERT_EQ(ZOLT_AESSetKey(kKeyA, 16), 0);
    std::memcpy(CAES::m_aesKey, kKeyA, 16);
    using Setter = int (*)(const char*, int);
    // The three setters share one signature, so the same refusals run on each. The key offered
    // differs from the current one, so a key taken by mistake would show.
    const Setter setters[] = {ZOLT_AESSetKey, AESSetKey, CAES::SetKey};
    for (Setter set : setters) {
        for (int len : {15, 17, 0}) {
            SCOPED_TRACE(len);
            testing::internal::CaptureStdout();
            EXPECT_EQ(set(kKeyB, len), -1);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), kKeyError);
        }
        testing::internal::CaptureStdout();
        // The length is right here, so the null pointer alone causes the refusal.
        EXPECT_EQ(set(nullptr, 16), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), kKeyError);
        ExpectCurrentKey(kKeyA);
    }
    EXPECT_EQ(0, std::memcmp(CAES::m_aesKey, kKeyA, 16));
}

TEST_F(AesCurrentKey, AllocatingWrappers) {
    ASSERT_EQ(ZOLT_AESSetKey(kKeyA, 16), 0);
    const std::string text(40, 'j');
    for (int len : {0, 15, 16, 33}) {
        SCOPED_TRACE(len);
        char* cipher = nullptr;
        int32_t cipherLen = 0;
        ASSERT_EQ(AESEncode(text.data(), len, &cipher, &cipherLen), 0);
        ASSERT_NE(cipher, nullptr);
        ASSERT_EQ(cipherLen, 16 * (len / 16 + 1));
        char expected[64];
        int32_t expectedLen = 0;
        ASSERT_EQ(ZOLT_AESEncode(text.data(), len, expected, &expectedLen), 0);
        EXPECT_EQ(0, std::memcmp(cipher, expected, cipherLen));
        // The upper bound is the ciphertext length plus 4. For 33 bytes the ciphertext is 48 long
        // and bytes 48 to 51 must be zero.
        for (int i = cipherLen; i < 16 * (len / 16) + 20; ++i) EXPECT_EQ(cipher[i], 0);

        char* plain = nullptr;
        int32_t plainLen = 0;
        ASSERT_EQ(AESDecode(cipher, cipherLen, &plain, &plainLen), 0);
        ASSERT_NE(plain, nullptr);
        ASSERT_EQ(plainLen, len);
        EXPECT_EQ(std::string(plain, len), text.substr(0, len));
        // The terminating zeros lie behind the full ciphertext length, not directly behind the
        // plaintext, where the padding bytes may still be.
        EXPECT_EQ(plain[cipherLen], 0);
        EXPECT_EQ(plain[cipherLen + 1], 0);
        // The wrappers allocate both results and the caller owns them, releasing each with free.
        std::free(plain);
        std::free(cipher);
    }
    char sentinel = 0;
    char* result = &sentinel;
    int32_t resultLen = -5;
    // 17 is no whole number of blocks, and the next call has a negative length. Both must fail
    // without touching the result pointer or the length, which the sentinel and -5 make visible.
    EXPECT_EQ(AESDecode(text.data(), 17, &result, &resultLen), -1);
    EXPECT_EQ(AESEncode(text.data(), -1, &result, &resultLen), -1);
    EXPECT_EQ(result, &sentinel);
    EXPECT_EQ(resultLen, -5);
}

}  // namespace
