// Tests of the device simulator on its own: its frame code, CRC, cipher and JSON helpers, and
// its device behaviour against a minimal host made in this file from the same frame code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "DeviceSim.h"
#include "Frame.h"
#include "Json.h"
#include "Payloads.h"
#include "RecordOutbox.h"

using namespace devsim;

namespace {

// Takes the digits two at a time, so "0a0b" gives 0x0A, 0x0B. A single digit left at the end is
// dropped, and a pair that is not hex leaves v at 0 and adds a zero byte.
Bytes FromHex(const char* hex) {
    Bytes out;
    // Testing hex[i] before hex[i + 1] keeps the loop from reading past the terminator when the
    // string is empty or has an odd length.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        unsigned v = 0;
        std::sscanf(hex + i, "%2x", &v);
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// Copies exactly 16 bytes without the terminator, so the argument must hold at least 16
// characters; a shorter literal would be read past its end.
Key KeyOf(const char* text16) {
    Key k;
    std::memcpy(k.data(), text16, 16);
    return k;
}

// The pointer is into the string's own storage, so the string must outlive its use. A temporary
// passed inside a call lasts until that full expression ends.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

// ---- CRC ----

TEST(DevsimCrc, KnownValues) {
    // 0x01: the register takes 0x01; its low bit shifts out at once (0x8408), then seven zero
    // bits and one more set bit follow: 0x4204, 0x2102, 0x1081, 0x8C48 (0x0840 ^ 0x8408),
    // 0x4624, 0x2312, 0x1189. 0x80: seven zero bits bring the set bit down, the eighth step
    // shifts it out: 0x8408. "123456789" is the usual check value of this CRC.
    struct Case {
        std::string data;
        uint16_t crc;
    } cases[] = {
        {"", 0x0000},
        {std::string(1, '\x01'), 0x1189},
        {std::string(1, '\x80'), 0x8408},
        {"123456789", 0x2189},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Crc16(U8(c.data), c.data.size()), c.crc) << "length " << c.data.size();
    }
}

// ---- cipher ----

TEST(DevsimCipher, FipsVectorAndPadding) {
    Key key;
    Bytes k = FromHex("000102030405060708090a0b0c0d0e0f");
    std::memcpy(key.data(), k.data(), 16);
    Bytes plain = FromHex("00112233445566778899aabbccddeeff");
    Bytes cipher;
    ASSERT_TRUE(Encrypt(key, plain.data(), plain.size(), cipher));
    ASSERT_EQ(cipher.size(), 32u);  // a whole block of padding follows 16 bytes
    // The first block is compared with the published AES-128 example, which pins down the key and
    // byte order as well as the algorithm; a round trip alone would not.
    EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + 16),
              FromHex("69c4e0d86a7b0430d8cdb78070b4c55a"));
    Bytes empty;
    ASSERT_TRUE(Encrypt(key, nullptr, 0, empty));
    // The second block holds nothing but padding, as does the encryption of an empty text. The two
    // are equal because each block is enciphered on its own, without chaining from the block
    // before. The empty input is passed as a null pointer with length 0, which Encrypt must
    // accept.
    EXPECT_EQ(Bytes(cipher.begin() + 16, cipher.end()), empty);
}

TEST(DevsimCipher, RoundTripAndRefusals) {
    const Key key = KeyOf("abcdefghijklmnop");
    const Key other = KeyOf("qrstuvwxyabcdefg");
    // Lengths 0 to 48 pass through every remainder modulo 16 and reach the block boundaries at 16,
    // 32 and 48, where padding grows by a whole block.
    for (size_t n = 0; n <= 48; ++n) {
        std::string text(n, 'x');
        // The letters repeat every 26, not every 16, so neighbouring blocks differ and a swapped
        // or repeated block would show up in the comparison.
        for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
        Bytes c, p;
        ASSERT_TRUE(Encrypt(key, U8(text), n, c));
        // Padding adds 1 to 16 bytes: n = 15 gives 16, n = 16 gives 32 and n = 48 gives 64.
        EXPECT_EQ(c.size(), 16 * (n / 16 + 1));
        ASSERT_TRUE(Decrypt(key, c.data(), c.size(), p)) << n;
        EXPECT_EQ(std::string(p.begin(), p.end()), text);
        // Another key gives garbage or a padding failure, never the text.
        if (Decrypt(other, c.data(), c.size(), p)) {
            // Garbage can end in bytes that happen to form valid padding, so a successful return
            // with the other key is allowed and just the text is compared.
            EXPECT_NE(std::string(p.begin(), p.end()), text);
        }
    }
    Bytes c, p;
    ASSERT_TRUE(Encrypt(key, U8(std::string("seventeen bytes!!")), 17, c));
    // The buffer holds 32 bytes, so reading 17 is within bounds; the refusal is due to 17 not
    // being a multiple of the 16-byte block.
    EXPECT_FALSE(Decrypt(key, c.data(), 17, p));
    // p was empty before the call, so this shows that a refused decryption leaves no partial text
    // behind.
    EXPECT_TRUE(p.empty());
}

// ---- identifiers and keys ----

TEST(DevsimIdentifier, PaddingAndRegistrationKey) {
    Identifier id;
    ASSERT_TRUE(MakeIdentifier("ABCD0123456789XYZ012", id));
    // The key is bytes 4 to 19 of the identifier: the first four characters are skipped and the
    // remaining 16 are used as they are.
    Key k = RegistrationKey(id);
    EXPECT_EQ(std::string(k.begin(), k.end()), "0123456789XYZ012");
    EXPECT_EQ(IdentifierText(id), "ABCD0123456789XYZ012");

    // The same id object is used again on purpose: it still holds 20 characters from above, so the
    // zero check below also proves that the old tail is cleared.
    ASSERT_TRUE(MakeIdentifier("LANE7", id));
    EXPECT_EQ(IdentifierText(id), "LANE7");
    for (size_t i = 5; i < kIdSize; ++i) EXPECT_EQ(id[i], 0) << i;
    k = RegistrationKey(id);
    // "LANE7" has its '7' at index 4, which becomes the first key byte; the other 15 come from the
    // zero padding.
    EXPECT_EQ(k[0], '7');
    for (size_t i = 1; i < 16; ++i) EXPECT_EQ(k[i], 0) << i;

    EXPECT_FALSE(MakeIdentifier("ABCD0123456789XYZ0123", id));  // 21 bytes
    // The explicit length 5 keeps the embedded zero in the string; built from the literal alone it
    // would end after "AB". A zero inside the text is refused, since zero is also the byte that
    // pads short identifiers.
    EXPECT_FALSE(MakeIdentifier(std::string("AB\0CD", 5), id));
}

// ---- frames ----

class DevsimFrame : public ::testing::Test {
protected:
    // Builds one valid frame that each test starts from. Packet identifier 300 is 0x012C, so its
    // two low bytes differ and a wrong byte order would be seen. A failed ASSERT here keeps the
    // test body from running.
    void SetUp() override {
        ASSERT_TRUE(MakeIdentifier("DEV00000000000000001", fields.srcId));
        fields.dstId = HostIdentifier();
        fields.frameType = kFrameRequest;
        fields.packetId = 300;
        fields.cmd = kCmdHeartbeat;
        ASSERT_TRUE(BuildFrame(fields, text, key, frame));
    }
    FrameFields fields;
    // 20 bytes are padded to 32, so the text length and the encrypted length differ and cannot be
    // confused in the header checks.
    const std::string text = "{\"a\":\"0123456789ab\"}";  // 20 bytes
    const Key key = KeyOf("abcdefghijklmnop");
    Bytes frame;
};

TEST_F(DevsimFrame, LayoutOfABuiltFrame) {
    ASSERT_EQ(text.size(), 20u);
    // 57 header bytes plus 32 encrypted bytes.
    ASSERT_EQ(frame.size(), 89u);
    EXPECT_EQ(std::memcmp(frame.data(), "YUXA", 4), 0);
    EXPECT_EQ(std::memcmp(frame.data() + 4, "DEV00000000000000001", 20), 0);
    // The host's identifier is twenty '0' characters, not twenty zero bytes.
    EXPECT_EQ(std::memcmp(frame.data() + 24, "00000000000000000000", 20), 0);
    EXPECT_EQ(frame[44], 0);
    // Multi-byte header fields are big-endian: 300 is 0x0000012C.
    EXPECT_EQ(Bytes(frame.begin() + 45, frame.begin() + 49), (Bytes{0x00, 0x00, 0x01, 0x2C}));
    // The length field counts the encrypted payload, 32 = 0x20, and not the 20 bytes of text or
    // the header.
    EXPECT_EQ(Bytes(frame.begin() + 49, frame.begin() + 53), (Bytes{0x00, 0x00, 0x00, 0x20}));
    EXPECT_EQ(Bytes(frame.begin() + 53, frame.begin() + 55), (Bytes{0x00, 0x5A}));
    // The checksum covers the encrypted payload alone, from offset 57; the header is outside it.
    // It can therefore be checked before decryption and without the key.
    uint16_t crc = Crc16(frame.data() + 57, 32);
    EXPECT_EQ(frame[55], crc >> 8);
    EXPECT_EQ(frame[56], crc & 0xFF);
}

TEST_F(DevsimFrame, DecodeRoundTripAndDamage) {
    Header h;
    std::string out;
    ASSERT_EQ(DecodeFrame(frame.data(), frame.size(), key, h, out), DecodeStatus::Ok);
    EXPECT_EQ(out, text);
    EXPECT_EQ(h.packetId, 300u);
    EXPECT_EQ(h.cmd, kCmdHeartbeat);
    EXPECT_EQ(h.srcId, fields.srcId);

    // Each case also fixes the order of the checks. A changed payload byte must be reported as
    // BadCrc, not as a decryption failure, and a wrong length must be reported before the checksum
    // is looked at. Length 48 is an acceptable value, but 16 bytes more than the frame holds,
    // hence Short.
    struct Case {
        const char* what;
        size_t offset;  // byte to change; SIZE_MAX: cut the frame instead
        uint8_t value;
        DecodeStatus expected;
    } cases[] = {
        {"magic", 0, 'Z', DecodeStatus::BadMagic},
        {"crc", 56, static_cast<uint8_t>(frame[56] ^ 1), DecodeStatus::BadCrc},
        {"payload", 70, static_cast<uint8_t>(frame[70] ^ 1), DecodeStatus::BadCrc},
        {"length 0", 52, 0x00, DecodeStatus::BadLength},
        {"length 48", 52, 0x30, DecodeStatus::Short},
        {"cut", SIZE_MAX, 0, DecodeStatus::Short},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that the damage of one does not carry over into the next.
        Bytes f = frame;
        if (c.offset == SIZE_MAX) {
            // 80 bytes leave the header whole and 23 of the 32 payload bytes.
            f.resize(80);
        } else {
            f[c.offset] = c.value;
        }
        EXPECT_EQ(DecodeFrame(f.data(), f.size(), key, h, out), c.expected) << c.what;
    }
    Bytes f = frame;
    // This length is both above the limit and beyond the bytes present. BadLength must win, so
    // that a receiver rejects the frame at once and does not wait for more data.
    PutBE32(f.data() + kOffLength, kMaxPayload + 1);
    EXPECT_EQ(DecodeFrame(f.data(), f.size(), key, h, out), DecodeStatus::BadLength);
    // The checksum still matches because it is taken over the encrypted bytes, so a wrong key
    // shows up in the decryption step. Key and text are fixed, which makes the outcome repeatable
    // although another key could by chance yield valid padding.
    EXPECT_EQ(DecodeFrame(frame.data(), frame.size(), KeyOf("0000000000000000"), h, out),
              DecodeStatus::DecryptFailed);
}

TEST(DevsimFrameLimits, LargestText) {
    FrameFields f;
    const Key key = KeyOf("abcdefghijklmnop");
    Bytes frame;
    // Padding adds at least one byte, so kMaxPayload - 1 bytes of text fill the payload exactly.
    // One byte more would need a further whole block of padding and pass the limit.
    EXPECT_TRUE(BuildFrame(f, std::string(kMaxPayload - 1, 'x'), key, frame));
    EXPECT_EQ(frame.size(), kHeaderSize + kMaxPayload);
    EXPECT_FALSE(BuildFrame(f, std::string(kMaxPayload, 'x'), key, frame));
}

// ---- JSON helpers ----

TEST(DevsimJson, FindsMembersInAnyLayout) {
    // Both texts hold the same members, first without spaces and then with blanks, tabs and line
    // breaks around every kind of separator, so the same expectations apply to each.
    const std::string texts[] = {
        "{\"command\":\"COM_X\",\"result\":-3,\"data\":[{\"aesKey\":\"k\\\"ey\"}]}",
        "{ \n  \"command\" :\t\"COM_X\" ,\r\n  \"result\"\n:\n-3 , \"data\" : [ { \"aesKey\" : "
        "\"k\\\"ey\" } ] \n}",
    };
    for (const auto& t : texts) {
        std::string s;
        int64_t v = 0;
        EXPECT_TRUE(json::FindString(t, "command", s));
        EXPECT_EQ(s, "COM_X");
        EXPECT_TRUE(json::FindInt(t, "result", v));
        EXPECT_EQ(v, -3);
        // aesKey sits in an object inside the data array; without a scope argument the search goes
        // into nested values.
        EXPECT_TRUE(json::FindString(t, "aesKey", s));
        EXPECT_EQ(s, "k\"ey");
        // The raw form keeps the backslash before the quote, while FindString above has resolved
        // the escape.
        EXPECT_TRUE(json::FindRawString(t, "aesKey", s));
        EXPECT_EQ(s, "k\\\"ey");
        EXPECT_FALSE(json::FindString(t, "aesKey", s, json::Scope::TopLevel));
        EXPECT_FALSE(json::FindString(t, "result", s));  // not a string
        EXPECT_FALSE(json::FindInt(t, "missing", v));
    }
}

TEST(DevsimJson, ValuesAreNotMistakenForNames) {
    // "result" as a string value, and inside a nested object before the top-level one.
    const std::string t =
        "{\"note\":\"result\",\"data\":[{\"result\":7}],\"result\":2,\"u\":"
        "\"\\u00e9\\ud83d\\ude00\"}";
    int64_t v = 0;
    EXPECT_TRUE(json::FindInt(t, "result", v));
    // The search follows text order at any depth, so the nested 7 comes before the top-level 2.
    // The string value "result" of note must not be taken for a member name.
    EXPECT_EQ(v, 7);
    EXPECT_TRUE(json::FindInt(t, "result", v, json::Scope::TopLevel));
    EXPECT_EQ(v, 2);
    std::string s;
    EXPECT_TRUE(json::FindString(t, "u", s));
    EXPECT_EQ(s, "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_FALSE(json::FindInt("{\"n\":99999999999999999999}", "n", v));  // beyond 64 bits
    // Quote, backslash and control characters are escaped, with the short form for the newline.
    // The byte 0xB0 is not valid UTF-8 by itself and passes through unchanged.
    EXPECT_EQ(json::Escape("a\"b\\c\n\x01\xB0"), "a\\\"b\\\\c\\n\\u0001\xB0");
}

// ---- the device against a minimal host ----

namespace {

// A listening socket on 127.0.0.1 that accepts one device and speaks frames to it with the
// simulator's own frame code. Every wait is bounded.
class MiniHost {
public:
    MiniHost() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so the system picks a free one and tests can
        // run side by side; getsockname then reads the choice back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 4);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~MiniHost() {
        Drop();
        ::close(m_listen);
    }
    uint16_t Port() const { return m_port; }

    // Waits for a pending connection with poll first, so a device that does not connect costs
    // timeoutMs and not a hang in accept.
    bool Accept(int timeoutMs = 2000) {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return false;
        m_conn = ::accept(m_listen, nullptr, nullptr);
        return m_conn >= 0;
    }

    // Reads exactly n bytes; returns how many arrived before the time-out, end or error.
    // errnoOut receives the error of a failed read (0 for end of stream).
    size_t Read(uint8_t* buf, size_t n, int timeoutMs, int* errnoOut = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t got = 0;
        while (got < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_conn, POLLIN, 0};
            // Short waits of 20 ms bring the loop back to the deadline test; the call can overrun
            // its time-out by about one such wait.
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t k = ::recv(m_conn, buf + got, n - got, 0);
            if (k <= 0) {
                // Written just for an end of stream or a failed read. On a time-out it keeps the
                // caller's value, so a caller can tell the cases apart by presetting it.
                if (errnoOut) *errnoOut = k == 0 ? 0 : errno;
                break;
            }
            got += static_cast<size_t>(k);
            // Counts successful recv calls, not frames, which lets a test see whether a frame
            // arrived in pieces.
            ++m_reads;
        }
        return got;
    }

    // Reads one frame and decrypts it; false on time-out or a frame that does not decode.
    bool ReadFrame(const Key& key, Header& h, std::string& text, int timeoutMs = 2000) {
        // The header is read alone first because the payload length is inside it. timeoutMs
        // applies to each of the two reads, so the whole call may take up to twice as long.
        Bytes buf(kHeaderSize);
        if (Read(buf.data(), kHeaderSize, timeoutMs) != kHeaderSize) return false;
        h = DecodeHeader(buf.data());
        // The length comes from the peer, so it is checked before it sizes the buffer. A bad
        // header leaves anything after it unread in the stream.
        if (CheckHeader(h) != DecodeStatus::Ok) return false;
        buf.resize(kHeaderSize + h.length);
        if (Read(buf.data() + kHeaderSize, h.length, timeoutMs) != h.length) return false;
        return DecodeFrame(buf.data(), buf.size(), key, h, text) == DecodeStatus::Ok;
    }

    // Sends text as an answer (frame type 1) or a command (frame type 0).
    bool Send(const Identifier& device, uint8_t frameType, uint32_t packetId, uint16_t cmd,
              const std::string& text, const Key& key) {
        FrameFields f;
        f.srcId = HostIdentifier();
        f.dstId = device;
        f.frameType = frameType;
        f.packetId = packetId;
        f.cmd = cmd;
        Bytes frame;
        if (!BuildFrame(f, text, key, frame)) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process. A partial send counts as failure.
        return ::send(m_conn, frame.data(), frame.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(frame.size());
    }

    int reads() const { return m_reads; }

    // Closes the accepted connection.
    void Drop() {
        if (m_conn >= 0) ::close(m_conn);
        // Resetting to -1 lets Drop run again, as the destructor does, without closing a
        // descriptor number that may since belong to something else.
        m_conn = -1;
    }

private:
    int m_listen = -1;
    int m_conn = -1;
    uint16_t m_port = 0;
    int m_reads = 0;
};

// Must equal the aesKey text in the registration answer sent by ConnectAndRegister; the host uses
// it for the frames after that.
const Key kConnKey = KeyOf("kqwertyuiopasdfg");

// Tests change opts first and then construct the DeviceSim from it. The host is a fixture member,
// so it outlives a device declared in the test body.
class DevsimDevice : public ::testing::Test {
protected:
    void SetUp() override {
        opts.port = host.Port();
        opts.id = "LANE0000000000000042";
    }
    // Connects, registers and answers the registration the way a host does.
    void ConnectAndRegister(DeviceSim& dev) {
        // Connect can finish before Accept is called, since the system completes the handshake on
        // the listening socket; both can run on this thread.
        ASSERT_TRUE(dev.Connect()) << dev.LastError();
        ASSERT_TRUE(host.Accept());
        bool ok = false;
        // Register blocks until its answer arrives, so it runs on its own thread while this one
        // plays the host. ok is read after the join, which makes the access ordered.
        std::thread t([&] { ok = dev.Register(3000); });
        Header h;
        std::string text;
        // The result is kept and asserted after the join: an ASSERT here would return while the
        // thread is still joinable, and its destructor would terminate the process.
        bool read = host.ReadFrame(RegistrationKey(dev.Id()), h, text);
        if (read) {
            // The answer repeats the request's packet identifier and is still encrypted with the
            // key derived from the identifier, because the device learns the connection key from
            // this very text.
            host.Send(h.srcId, kFrameAnswer, h.packetId, kCmdRegister,
                      "{ \n  \"command\":\"COM_DEV_REGISTER_YX\",\n  \"result\":0,\n  "
                      "\"errorCode\":0,\n  \"errorMessage\":\"\",\n  \"data\":[{\n    "
                      "\"aesKey\":\"kqwertyuiopasdfg\" \n  }] \n}",
                      RegistrationKey(dev.Id()));
        }
        t.join();
        ASSERT_TRUE(read);
        EXPECT_EQ(h.cmd, kCmdRegister);
        EXPECT_EQ(IdentifierText(h.srcId), opts.id);
        std::string cmdName;
        EXPECT_TRUE(json::FindString(text, "command", cmdName));
        EXPECT_EQ(cmdName, "COM_DEV_REGISTER_YX");
        ASSERT_TRUE(ok) << dev.LastError();
        ASSERT_TRUE(dev.ConnectionKey().has_value());
        EXPECT_EQ(*dev.ConnectionKey(), kConnKey);
        EXPECT_EQ(dev.RegistrationResult(), 0);
    }
    MiniHost host;
    Options opts;
};

}  // namespace

TEST_F(DevsimDevice, RegistersSendsHeartbeatAndAnswersCommands) {
    DeviceSim dev(opts);
    ConnectAndRegister(dev);

    std::optional<std::string> answer;
    std::thread t([&] { answer = dev.Heartbeat(3000); });
    Header h;
    std::string text;
    ASSERT_TRUE(host.ReadFrame(kConnKey, h, text));
    EXPECT_EQ(h.cmd, kCmdHeartbeat);
    // An answer with another packet identifier must not complete the heartbeat.
    host.Send(h.srcId, kFrameAnswer, h.packetId + 1, kCmdHeartbeat, "{\"x\":1}", kConnKey);
    // The matching answer is sent second, so the device has to skip the other one and go on
    // waiting.
    host.Send(h.srcId, kFrameAnswer, h.packetId, kCmdHeartbeat,
              "{\"command\":\"COM_HEARTBEAT_YX\"}", kConnKey);
    t.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "{\"command\":\"COM_HEARTBEAT_YX\"}");

    ASSERT_TRUE(host.Send(dev.Id(), kFrameRequest, 77, kCmdReadTime,
                          "{\"command\":\"COM_READ_TIME_YX\",\"data\":[{}]}", kConnKey));
    ASSERT_TRUE(host.ReadFrame(kConnKey, h, text));
    EXPECT_EQ(h.packetId, 77u);
    EXPECT_EQ(h.cmd, kCmdReadTime);
    EXPECT_EQ(h.frameType, kFrameAnswer);
    EXPECT_EQ(h.dstId, HostIdentifier());
    int64_t result = -1;
    std::string time;
    EXPECT_TRUE(json::FindInt(text, "result", result));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(json::FindString(text, "time", time));
    EXPECT_EQ(time.size(), 19u);

    Counters c = dev.GetCounters();
    EXPECT_EQ(c.commandsReceived, 1u);
    EXPECT_EQ(c.commandsAnswered, 1u);
    // This is the answer sent with packetId + 1. It is counted here and not among the commands,
    // which stay at one.
    EXPECT_EQ(c.unmatchedAnswers, 1u);
    ASSERT_EQ(dev.Commands().size(), 1u);
    EXPECT_EQ(dev.Commands()[0].packetId, 77u);
}

TEST_F(DevsimDevice, HeldAnswersGoOutNewestFirstAndResultIsApplied) {
    opts.answerPolicy = AnswerPolicy::HoldReverse;
    opts.holdCount = 3;
    opts.answerResult = 5;
    DeviceSim dev(opts);
    ConnectAndRegister(dev);
    for (uint32_t pid = 1; pid <= 3; ++pid) {
        ASSERT_TRUE(host.Send(
            dev.Id(), kFrameRequest, pid, kCmdGateControl,
            "{\"command\":\"COM_GATE_CONTROL_YX\",\"data\":[{\"operateType\":1}]}", kConnKey));
    }
    // Commands 1, 2, 3 are held until the third arrives and then answered 3, 2, 1. The unsigned
    // counter stops at 0 and does not wrap.
    for (uint32_t expected = 3; expected >= 1; --expected) {
        Header h;
        std::string text;
        ASSERT_TRUE(host.ReadFrame(kConnKey, h, text));
        EXPECT_EQ(h.packetId, expected);
        int64_t result = 0;
        EXPECT_TRUE(json::FindInt(text, "result", result));
        EXPECT_EQ(result, 5);
    }
}

TEST_F(DevsimDevice, SplitAndDamagedFramesOnTheWire) {
    DeviceSim dev(opts);
    ConnectAndRegister(dev);
    // Registration already used some reads, so later counts are taken relative to this value.
    const int readsBefore = host.reads();

    SendShape split;
    split.segmenting = Segmenting::SingleBytes;
    split.segmentGapMs = 1;
    split.frames = 1;
    dev.SetSendShape(split);
    std::optional<std::string> sent;
    // The sender pauses 1 ms between bytes, so it runs beside the reader. The text is 38 bytes,
    // padded to 48, which makes a frame of 105 bytes.
    std::thread t([&] {
        sent = dev.SendReport(kCmdDevStatus, "{\"command\":\"COM_UPLOAD_DEV_STATUS_YX\"}", 0);
    });
    Header h;
    std::string text;
    bool read = host.ReadFrame(kConnKey, h, text, 5000);
    t.join();
    ASSERT_TRUE(sent.has_value());
    ASSERT_TRUE(read);
    EXPECT_EQ(text, "{\"command\":\"COM_UPLOAD_DEV_STATUS_YX\"}");
    // The system may merge neighbouring bytes into one read, so the test asks for more than 20
    // pieces and not for 105.
    EXPECT_GT(host.reads() - readsBefore, 20);  // arrived in many pieces

    SendShape zero;
    zero.fault = FrameFault::ZeroLength;
    zero.frames = 1;
    dev.SetSendShape(zero);
    ASSERT_TRUE(dev.SendReport(kCmdRecord, "{}", 0));
    uint8_t head[kHeaderSize];
    // Just a header is read for this frame: with length 0 no payload follows, and the next frame
    // must start right behind it.
    ASSERT_EQ(host.Read(head, kHeaderSize, 2000), kHeaderSize);
    EXPECT_EQ(DecodeHeader(head).length, 0u);

    SendShape crc;
    crc.fault = FrameFault::WrongCrc;
    crc.frames = 1;
    dev.SetSendShape(crc);
    ASSERT_TRUE(dev.SendReport(kCmdEvent, "{}", 0));
    // The two bytes "{}" are padded to one block of 16.
    Bytes frame(kHeaderSize + 16);
    ASSERT_EQ(host.Read(frame.data(), frame.size(), 2000), frame.size());
    std::string out;
    EXPECT_EQ(DecodeFrame(frame.data(), frame.size(), kConnKey, h, out), DecodeStatus::BadCrc);

    // The shapes were used up: the next frame is whole and sound.
    ASSERT_TRUE(dev.SendReport(kCmdEvent, "{}", 0));
    ASSERT_TRUE(host.ReadFrame(kConnKey, h, text));
    EXPECT_EQ(text, "{}");
}

TEST_F(DevsimDevice, AbortResetsAndDelayedAnswerIsDroppedOnClose) {
    opts.answerPolicy = AnswerPolicy::Delayed;
    // Far longer than the test runs, so the answer is certain to be still pending when the
    // connection is aborted.
    opts.answerDelayMs = 60000;
    DeviceSim dev(opts);
    ConnectAndRegister(dev);
    ASSERT_TRUE(host.Send(dev.Id(), kFrameRequest, 9, kCmdLedDisplay,
                          "{\"command\":\"PAK_LED_DISPLAY_YX\",\"data\":[{\"text\":\"hi\"}]}",
                          kConnKey));
    // Without this wait the abort could come before the command was received, and there would be
    // no pending answer to drop.
    ASSERT_TRUE(dev.WaitCommandsReceived(1, 2000));
    auto start = std::chrono::steady_clock::now();
    dev.Abort();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(dev.IsConnected());
    EXPECT_EQ(dev.GetCounters().commandsAnswered, 0u);
    uint8_t b;
    int err = -1;
    EXPECT_EQ(host.Read(&b, 1, 2000, &err), 0u);
    // A reset gives ECONNRESET, an orderly close would give 0 and a time-out would leave -1.
    EXPECT_EQ(err, ECONNRESET);
}

TEST_F(DevsimDevice, NoAnswerTimesOutAndHostCloseIsSeen) {
    DeviceSim dev(opts);
    ConnectAndRegister(dev);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(dev.Heartbeat(200).has_value());
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound is 10 ms under the time-out to allow for timer rounding.
    EXPECT_GE(took, std::chrono::milliseconds(190));
    EXPECT_LT(took, std::chrono::seconds(2));
    Header h;
    std::string text;
    // This also removes the first heartbeat from the stream; otherwise the next ReadFrame would
    // return it before the second one was sent.
    ASSERT_TRUE(host.ReadFrame(kConnKey, h, text));  // the heartbeat did go out

    // Starts with a value, so finding none after the join proves that Heartbeat returned and
    // reported failure.
    std::optional<std::string> answer = std::string("unset");
    std::thread t([&] { answer = dev.Heartbeat(10000); });
    ASSERT_TRUE(host.ReadFrame(kConnKey, h, text));
    host.Drop();  // the host goes away while the device waits
    t.join();
    EXPECT_FALSE(answer.has_value());
    EXPECT_TRUE(dev.WaitDisconnected(2000));
    EXPECT_FALSE(dev.IsConnected());
}

// Recurring faults fall on every Nth frame after the registration, over the device's life, and
// the registration itself always goes out whole. Six heartbeats with bad CRC every 2 and bad
// magic every 3: frames 2 and 4 (CRC), 3 (magic), 6 (both: the CRC wins).
TEST_F(DevsimDevice, RecurringFaultsFallOnEveryNthFrame) {
    opts.badCrcEvery = 2;
    opts.badMagicEvery = 3;
    DeviceSim dev(opts);
    ConnectAndRegister(dev);
    // A time-out of 0 does not wait for an answer: the host sends none, yet each call must return
    // a value.
    for (int i = 1; i <= 6; ++i) ASSERT_TRUE(dev.Heartbeat(0));
    const char* expected[] = {"ok", "crc", "magic", "crc", "ok", "crc"};
    for (const char* want : expected) {
        Bytes head(kHeaderSize);
        ASSERT_EQ(host.Read(head.data(), kHeaderSize, 2000), kHeaderSize) << want;
        Header h = DecodeHeader(head.data());
        if (std::string(want) == "magic") {
            EXPECT_EQ(CheckHeader(h), DecodeStatus::BadMagic);
            // Reading a payload here would take bytes of the next frame and put all later reads
            // out of step.
            continue;  // only the header was sent
        }
        // The header check does not cover the checksum, so frames with a bad CRC pass it and fail
        // in DecodeFrame below.
        ASSERT_EQ(CheckHeader(h), DecodeStatus::Ok) << want;
        head.resize(kHeaderSize + h.length);
        ASSERT_EQ(host.Read(head.data() + kHeaderSize, h.length, 2000), h.length);
        std::string text;
        EXPECT_EQ(DecodeFrame(head.data(), head.size(), kConnKey, h, text),
                  std::string(want) == "ok" ? DecodeStatus::Ok : DecodeStatus::BadCrc)
            << want;
    }
    Counters c = dev.GetCounters();
    // Frames 2, 4 and 6. Frame 6 is due for both faults but counts as a CRC fault alone, which
    // leaves one for the magic.
    EXPECT_EQ(c.badCrcSent, 3u);
    EXPECT_EQ(c.badMagicSent, 1u);
}

TEST_F(DevsimDevice, CloseMidFrameCutsTheFrameAndEndsTheConnection) {
    opts.closeMidFrameEvery = 1;
    DeviceSim dev(opts);
    ConnectAndRegister(dev);
    ASSERT_TRUE(dev.SendReport(kCmdEvent, EventReportText(opts.id, 1), 0));  // half of it went out
    Bytes buf(4096);
    // Asks for more than a frame holds, so the read runs on to the end of the stream and returns
    // all that was sent.
    size_t got = host.Read(buf.data(), buf.size(), 2000);
    // The cut must fall behind the header, or the length used below would be unreadable; the
    // report text has to be long enough for that.
    ASSERT_GE(got, kHeaderSize);
    Header h = DecodeHeader(buf.data());
    EXPECT_LT(got, kHeaderSize + h.length);  // cut, then the end of the stream
    EXPECT_TRUE(dev.WaitDisconnected(2000));
    EXPECT_EQ(dev.GetCounters().midFrameCloses, 1u);
}

// With a wrong key the device's frames do not decrypt with the connection key, while the
// device still reads the host's commands; a code outside the host commands is refused.
TEST_F(DevsimDevice, WrongKeyAndRefusedUnknownCodes) {
    opts.wrongKey = true;
    opts.refuseUnknownCodes = true;
    DeviceSim dev(opts);
    ConnectAndRegister(dev);
    Key wrong = kConnKey;
    // Repeats the change the simulator makes to its key, each byte xor 0x5A, so that the test can
    // read the device's frames.
    for (uint8_t& b : wrong) b = static_cast<uint8_t>(b ^ 0x5a);

    ASSERT_TRUE(host.Send(dev.Id(), kFrameRequest, 5, 999, "{\"command\":\"X\"}", kConnKey));
    Header h;
    std::string text;
    // The frame is read whole and fails at decryption, so the stream stays at a frame boundary.
    // That answer is used up, which is why a second command follows.
    EXPECT_FALSE(host.ReadFrame(kConnKey, h, text));
    ASSERT_TRUE(host.Send(dev.Id(), kFrameRequest, 6, 999, "{\"command\":\"X\"}", kConnKey));
    ASSERT_TRUE(host.ReadFrame(wrong, h, text));
    EXPECT_EQ(h.packetId, 6u);
    int64_t result = 0;
    EXPECT_TRUE(json::FindInt(text, "result", result, json::Scope::TopLevel));
    EXPECT_EQ(result, 1);
    EXPECT_NE(text.find("unknown command code 999"), std::string::npos);

    // A host command is answered as usual.
    ASSERT_TRUE(host.Send(dev.Id(), kFrameRequest, 7, kCmdReadTime, "{}", kConnKey));
    ASSERT_TRUE(host.ReadFrame(wrong, h, text));
    EXPECT_TRUE(json::FindInt(text, "result", result, json::Scope::TopLevel));
    EXPECT_EQ(result, 0);
    Counters c = dev.GetCounters();
    EXPECT_EQ(c.refusedCodes, 2u);
    // The answers to packets 5, 6 and 7; the registration is not among them.
    EXPECT_EQ(c.wrongKeyFrames, 3u);
}

// ---- records and profiles ----

// The outbox keeps a record until it is acknowledged and sends it again with its number.
TEST(DevsimRecordOutbox, UnacknowledgedRecordsGoAgainInOrder) {
    // Room for three unacknowledged records.
    RecordOutbox box("LANE0000000000000001", 3);
    std::vector<std::string> sent;
    std::vector<std::optional<std::string>> answers;  // consumed front first
    // Stands in for the device: it notes each record number and returns the next prepared answer,
    // nullopt meaning that none came. answers must hold at least one entry per send, since front()
    // on an empty vector is undefined.
    auto send = [&](const std::string& text) -> std::optional<std::string> {
        std::string number;
        json::FindString(text, "credenceNo", number);
        sent.push_back(number);
        std::optional<std::string> a = answers.front();
        answers.erase(answers.begin());
        return a;
    };
    const std::string ok = "{\"command\":\"COM_UPLOAD_RECORD_YX\",\"result\":0}";
    const std::string refused = "{\"command\":\"COM_UPLOAD_RECORD_YX\",\"result\":1}";

    box.Add();
    box.Add();
    answers = {ok, refused};  // the first acknowledged, the second refused
    // The acknowledged record leaves the box; the refused one stays and is sent again by the next
    // flush.
    EXPECT_EQ(box.Flush(send, 10), 1u);
    answers = {std::nullopt};  // the second again, unanswered
    EXPECT_EQ(box.Flush(send, 10), 0u);
    box.Add();
    answers = {ok, ok};
    EXPECT_EQ(box.Flush(send, 10), 2u);
    EXPECT_TRUE(box.Empty());
    // The second record goes out three times under one number: refused, unanswered, then
    // acknowledged. That makes the two resends counted below.
    EXPECT_EQ(sent, (std::vector<std::string>{"C0000000001", "C0000000002", "C0000000002",
                                              "C0000000002", "C0000000003"}));
    RecordCounts c = box.Counts();
    EXPECT_EQ(c.made, 3u);
    EXPECT_EQ(c.acknowledged, 3u);
    EXPECT_EQ(c.resent, 2u);
    EXPECT_EQ(c.refused, 1u);
    EXPECT_EQ(c.unanswered, 1u);
    EXPECT_EQ(c.pending, 0u);

    // Full: a record due is not made, and counted.
    for (int i = 0; i < 4; ++i) box.Add();
    c = box.Counts();
    // The box was empty, so three of the four Add calls made records 4 to 6 and the last found it
    // full.
    EXPECT_EQ(c.made, 6u);
    EXPECT_EQ(c.notMade, 1u);
    EXPECT_EQ(c.pending, 3u);
    answers = {ok};
    EXPECT_EQ(box.Flush(send, 1), 1u);  // maxSends bounds one flush
    // The oldest pending record goes first.
    EXPECT_EQ(sent.back(), "C0000000004");
}

TEST(DevsimProfile, EachIndexHasItsOwnAddresses) {
    DeviceProfile base;
    struct Case {
        uint32_t index;
        const char* ip;
        const char* mac;
    } cases[] = {{1, "127.0.0.1", "02-00-00-00-00-01"},
                 {255, "127.0.0.255", "02-00-00-00-00-FF"},
                 {256, "127.0.1.0", "02-00-00-00-01-00"},
                 {10000, "127.0.39.16", "02-00-00-00-27-10"}};
    for (const Case& c : cases) {
        DeviceProfile p = IndexedProfile(base, c.index);
        EXPECT_EQ(p.ip, c.ip);
        EXPECT_EQ(p.mac, c.mac);
        EXPECT_EQ(p.macNO, static_cast<int>(c.index));
        EXPECT_EQ(p.mask, base.mask);
    }
}
