// The frame header record, CProtocol::Make / MakeUnAES and the pending request's answer slot.
// Payloads are decrypted with OpenSSL, CRCs recomputed bit by bit, header bytes read by hand.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "wire/CRC16.h"
#include "support/Helper.h"
#include "wire/Protocol.h"
#include "openssl_oracle.h"

namespace {

const char kKey[] = "abcdefghijklmnop";
// The array size makes the compiler reject a longer literal; the 21st byte is the terminator,
// which the 20-byte header field does not carry.
const char kDevice[21] = "DEV-0000000000000042";  // exactly 20 characters

// Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or more does not run
// into the sign bit of int. The bytes 00 00 01 2C give 300.
uint32_t Be32(const std::vector<uint8_t>& f, size_t at) {
    return (uint32_t{f[at]} << 24) | (uint32_t{f[at + 1]} << 16) | (uint32_t{f[at + 2]} << 8) |
           f[at + 3];
}
uint16_t Be16(const std::vector<uint8_t>& f, size_t at) {
    return static_cast<uint16_t>((f[at] << 8) | f[at + 1]);
}

// The register starts at 0, takes the lowest bit first with the reflected polynomial 0x8408 and
// gets no final inversion. Without input it therefore returns 0, which the empty discovery frame
// relies on.
int BitwiseCrc(const uint8_t* p, size_t len) {
    uint16_t reg = 0;
    for (size_t i = 0; i < len; ++i) {
        reg ^= p[i];
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) ? (reg >> 1) ^ 0x8408 : reg >> 1;
    }
    return reg;
}

// Copies by length and not up to a zero byte, so binary header fields compare completely.
std::string Field(const std::vector<uint8_t>& f, size_t at, size_t len) {
    return std::string(reinterpret_cast<const char*>(f.data() + at), len);
}

// The payload of a frame built by Make, decrypted by the oracle.
std::string Decrypted(const CProtocol& p) {
    std::vector<uint8_t> plain;
    // 57 is the header size. The frame must have been built before: for a shorter m_frameLen the
    // unsigned subtraction would wrap to a huge length.
    const size_t n = static_cast<size_t>(p.m_frameLen) - 57;
    if (!OracleEcbDecrypt(reinterpret_cast<const uint8_t*>(kKey), 16, p.m_frame.data() + 57, n,
                          &plain))
        return "<not decryptable>";
    return std::string(plain.begin(), plain.end());
}

// The parts of a built frame that do not depend on the cipher.
void ExpectWellFormed(const CProtocol& p, size_t payloadLen) {
    // A fatal assertion leaves only this helper, which protects the reads below it; the calling
    // test carries on.
    ASSERT_EQ(p.m_frameLen, static_cast<int>(57 + payloadLen));
    // The vector holds one zero byte more than m_frameLen counts.
    ASSERT_EQ(p.m_frame.size(), 57 + payloadLen + 1);
    EXPECT_EQ(p.m_frame.back(), 0);
    EXPECT_EQ(Field(p.m_frame, 0, 4), "YUXA");
    EXPECT_EQ(Be32(p.m_frame, 49), payloadLen);
    // The checksum is taken over the payload as it stands in the frame, so over the encrypted
    // bytes for Make and over the clear text for MakeUnAES.
    EXPECT_EQ(Be16(p.m_frame, 55), BitwiseCrc(p.m_frame.data() + 57, payloadLen));
}

}  // namespace

TEST(FrameHead, Is57PackedBytesInWireOrder) {
    // The fields add up to 4 + 20 + 20 + 1 + 4 + 4 + 2 + 2 = 57. With natural alignment packetID
    // could not lie at 45, and copying received bytes straight into the record would misplace the
    // fields behind frameType.
    EXPECT_EQ(sizeof(yuxa_head), 57u);
    EXPECT_EQ(offsetof(yuxa_head, headFlag), 0u);
    EXPECT_EQ(offsetof(yuxa_head, srcID), 4u);
    EXPECT_EQ(offsetof(yuxa_head, dstID), 24u);
    EXPECT_EQ(offsetof(yuxa_head, frameType), 44u);
    EXPECT_EQ(offsetof(yuxa_head, packetID), 45u);
    EXPECT_EQ(offsetof(yuxa_head, length), 49u);
    EXPECT_EQ(offsetof(yuxa_head, cmd), 53u);
    EXPECT_EQ(offsetof(yuxa_head, crc), 55u);
}

TEST(FrameMake, EncryptedFrameCarriesBigEndianHeaderAndDecryptablePayload) {
    const std::string json = "{\"command\":\"xy\",\"a\"}";  // 20 bytes
    ASSERT_EQ(json.size(), 20u);
    CProtocol p;
    const uint64_t before = CHelper::GetTickCount();
    ASSERT_EQ(p.Make(frame::kHostId, kDevice, 0, 300, 90, 1, json.data(),
                     static_cast<int>(json.size()), kKey, 6000),
              0);
    const uint64_t after = CHelper::GetTickCount();

    // Padding fills up the last block of 16 bytes: 20 bytes of text become 32, and with the header
    // 57 + 32 = 89. The length field carries 32, not the 20 of the text.
    ExpectWellFormed(p, 32);  // two cipher blocks
    EXPECT_EQ(p.m_frameLen, 89);
    const std::vector<uint8_t>& f = p.m_frame;
    EXPECT_EQ(Field(f, 4, 20), std::string(20, '0'));
    EXPECT_EQ(Field(f, 24, 20), kDevice);
    EXPECT_EQ(f[44], 0);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 45, f.begin() + 49),
              (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x2C}));
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 49, f.begin() + 53),
              (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x20}));
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 53, f.begin() + 55),
              (std::vector<uint8_t>{0x00, 0x5A}));
    EXPECT_EQ(Decrypted(p), json);

    EXPECT_EQ(p.m_packetID, 300u);
    EXPECT_EQ(p.m_cmd, 90);
    EXPECT_EQ(p.m_callerWaits, 1);
    EXPECT_EQ(p.m_timeOut, 6000u);
    EXPECT_GE(p.m_createTick, before);
    EXPECT_LE(p.m_createTick, after);

    // The receive path turns the wire numbers back into host order.
    yuxa_head head;
    memcpy(&head, f.data(), sizeof head);
    frame::HeadToHostOrder(&head);
    // Packed fields are copied out before comparing (no references to unaligned members).
    const uint32_t packetID = head.packetID, length = head.length;
    const uint16_t cmd = head.cmd, crc = head.crc;
    EXPECT_EQ(packetID, 300u);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(cmd, 90);
    EXPECT_EQ(crc, BitwiseCrc(f.data() + 57, 32));
}

TEST(FrameMake, PayloadSizesUpToTheLimit) {
    // Answers of the host: frame type 1, the received identifiers swapped, no waiter.
    for (int len : {0, 1, 15, 16, 17, 4095, 81919}) {
        SCOPED_TRACE(len);
        std::string json(static_cast<size_t>(len), '\0');
        for (int i = 0; i < len; ++i) json[static_cast<size_t>(i)] = static_cast<char>('A' + i % 26);
        CProtocol p;
        // The identifier is computed in 64 bits as 0x100000006, so the header must keep only its
        // low half, 6.
        ASSERT_EQ(p.Make(kDevice, frame::kHostId, 1, 0xFFFFFFFFu + uint64_t{7}, 0x5D, 0,
                         json.data(), len, kKey, 100),
                  0);
        ExpectWellFormed(p, static_cast<size_t>(16 * (len / 16 + 1)));
        EXPECT_EQ(p.m_frame[44], 1);
        EXPECT_EQ(Be32(p.m_frame, 45), 6u);  // the low 32 bits of the identifier
        EXPECT_EQ(Field(p.m_frame, 4, 20), kDevice);
        EXPECT_EQ(Field(p.m_frame, 24, 20), std::string(20, '0'));
        EXPECT_EQ(p.m_callerWaits, 0);
        EXPECT_EQ(Decrypted(p), json);
    }
}

TEST(FrameMake, RefusesTextsThatDoNotFitOneFrame) {
    const std::vector<char> big(81921, 'x');
    // A text of 81920 bytes already needs 81936 after padding, one block over the limit. The
    // vector really holds 81921 bytes, so the positive lengths never describe memory that is not
    // there.
    for (int len : {-1, -81920, 81920, 81921}) {
        SCOPED_TRACE(len);
        CProtocol p;
        // A frame built earlier does not survive a refused one.
        ASSERT_EQ(p.Make(frame::kHostId, kDevice, 0, 1, 4, 1, "{}", 2, kKey, 6000), 0);
        // A refusal returns 1 and clears frame, length and creation tick together, so no caller
        // can take the earlier frame for the new one.
        EXPECT_EQ(p.Make(frame::kHostId, kDevice, 0, 2, 4, 1, big.data(), len, kKey, 6000), 1);
        EXPECT_TRUE(p.m_frame.empty());
        EXPECT_EQ(p.m_frameLen, 0);
        EXPECT_EQ(p.m_createTick, 0u);
    }
    CProtocol noKey;
    EXPECT_EQ(noKey.Make(frame::kHostId, kDevice, 0, 1, 4, 1, "{}", 2, nullptr, 6000), 1);
    EXPECT_TRUE(noKey.m_frame.empty());
    EXPECT_EQ(noKey.m_frameLen, 0);
}

TEST(FrameMakeUnAES, DiscoveryFrameCarriesClearPayload) {
    const std::string json = "{\"command\":\"COM_DEV_SEARCH_YX\"}";
    CProtocol p;
    ASSERT_EQ(p.MakeUnAES(frame::kHostId, frame::kHostId, 0, 0xFFFFFFFF, 1, 0, json.data(),
                          static_cast<int>(json.size()), 5000),
              0);
    // Without a cipher there is no padding: the payload length equals the length of the text.
    ExpectWellFormed(p, json.size());
    const std::vector<uint8_t>& f = p.m_frame;
    EXPECT_EQ(Field(f, 4, 40), std::string(40, '0'));
    EXPECT_EQ(f[44], 0);
    EXPECT_EQ(Be32(f, 45), 0xFFFFFFFFu);
    EXPECT_EQ(Be16(f, 53), 1);
    EXPECT_EQ(Field(f, 57, json.size()), json);
    EXPECT_EQ(p.m_timeOut, 5000u);

    CProtocol empty;
    // A null text is accepted together with length 0 and gives a bare header of 57 bytes.
    ASSERT_EQ(empty.MakeUnAES(frame::kHostId, frame::kHostId, 0, 0xFFFFFFFE, 2, 1, nullptr, 0, 5000),
              0);
    ExpectWellFormed(empty, 0);
    EXPECT_EQ(Be16(empty.m_frame, 55), 0);
    EXPECT_EQ(Be32(empty.m_frame, 45), 0xFFFFFFFEu);

    CProtocol negative;
    EXPECT_EQ(negative.MakeUnAES(frame::kHostId, frame::kHostId, 0, 1, 1, 0, "x", -1, 5000), 1);
    EXPECT_TRUE(negative.m_frame.empty());
}

TEST(PendingRequest, AnswerStoredBeforeTheWaitIsFound) {
    CProtocol p;
    ASSERT_EQ(p.Make(frame::kHostId, kDevice, 0, 1, 4, 1, "{}", 2, kKey, 6000), 0);
    p.StoreAnswer("{\"result\":0}", 12);
    const uint64_t start = CHelper::GetTickCount();
    // The stored answer is a lasting state and not a passing signal: a wait that begins later
    // still finds it, and the first wait does not use it up for the second.
    EXPECT_TRUE(p.WaitAnswer(5000));
    EXPECT_TRUE(p.WaitAnswer(UINT64_MAX));  // "for ever" must not overflow the deadline
    EXPECT_LT(CHelper::GetTickCount() - start, 1000u);
    char out[32] = {};
    // The result is the answer's length. CopyAnswer adds no terminator, so the string comparison
    // below depends on the zeroed buffer.
    EXPECT_EQ(p.CopyAnswer(out, sizeof out), 12);
    EXPECT_STREQ(out, "{\"result\":0}");
}

TEST(PendingRequest, SecondAnswerReplacesTheFirst) {
    CProtocol p;
    p.StoreAnswer("{\"result\":0,\"long\":1}", 21);
    p.StoreAnswer("{\"result\":5}", 12);
    EXPECT_EQ(p.AnswerLen(), 12);
    char out[32];
    memset(out, '#', sizeof out);
    EXPECT_EQ(p.CopyAnswer(out, sizeof out), 12);
    EXPECT_EQ(std::string(out, 12), "{\"result\":5}");
    EXPECT_EQ(out[12], '#');

    // A buffer too small for the answer is left untouched.
    char small[4] = {'#', '#', '#', '#'};
    // The full length is returned although nothing was copied, so a caller has to compare it with
    // its buffer size before using the bytes.
    EXPECT_EQ(p.CopyAnswer(small, sizeof small), 12);
    EXPECT_EQ(std::string(small, 4), "####");
}

TEST(PendingRequest, WaitWithoutAnswerEndsAtItsDeadline) {
    CProtocol p;
    const uint64_t start = CHelper::GetTickCount();
    EXPECT_FALSE(p.WaitAnswer(150));
    const uint64_t waited = CHelper::GetTickCount() - start;
    // The lower bound is strict because a wait must not end early; the upper one leaves room for a
    // busy machine.
    EXPECT_GE(waited, 150u);
    EXPECT_LT(waited, 1500u);
    EXPECT_EQ(p.AnswerLen(), 0);
}

TEST(PendingRequest, ExpiresOnlyAfterItsTimeOut) {
    CProtocol p;
    ASSERT_EQ(p.Make(frame::kHostId, kDevice, 0, 1, 4, 1, "{}", 2, kKey, 500), 0);
    EXPECT_FALSE(p.IsExpired(p.m_createTick));
    // A request is still valid at an age of exactly 500 ms and expires from 501 on.
    EXPECT_FALSE(p.IsExpired(p.m_createTick + 500));
    EXPECT_TRUE(p.IsExpired(p.m_createTick + 501));
    // A tick read by another thread just before the request was made means a young request.
    EXPECT_FALSE(p.IsExpired(p.m_createTick - 1));
}
