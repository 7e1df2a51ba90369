// The frame codec as a table of good and bad frames, built by the device simulator's own frame
// code (an independent oracle): each frame gets the status that says what the receive loop does
// with it, and a good payload opens to its text followed by zero bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Frame.h"
#include "wire/Protocol.h"

namespace {

const std::string kText = "{\"command\":\"COM_HEARTBEAT_YX\"}";

// The copy takes k.size() bytes without looking for the end of the text, so text must hold at
// least that many; both keys used below have 16 characters.
devsim::Key KeyOf(const char* text) {
    devsim::Key k{};
    memcpy(k.data(), text, k.size());
    return k;
}

// A failed build only records a failure and still returns out, so the caller goes on with whatever
// BuildFrame left there. The table loop expects the packet identifier 7 back.
devsim::Bytes Build(uint16_t cmd, const devsim::Key& key, const std::string& id = "CODEC01") {
    devsim::FrameFields f;
    devsim::MakeIdentifier(id, f.srcId);
    f.dstId = devsim::HostIdentifier();
    f.cmd = cmd;
    f.packetId = 7;
    devsim::Bytes out;
    EXPECT_TRUE(devsim::BuildFrame(f, kText, key, out));
    return out;
}

// Rewrites only bytes 49 to 52, the big-endian length field; the payload and the checksum keep
// their values.
void PutLength(devsim::Bytes& frame, uint32_t length) { devsim::PutBE32(&frame[49], length); }

struct Case {
    const char* what;
    devsim::Bytes frame;
    frame::Status head;     // of DecodeStreamHead
    frame::Status payload;  // of OpenPayload, when the header is Ok
};

TEST(FrameCodec, StatusTable) {
    const char* connectionKey = "abcdefghijklmnop";
    const devsim::Key key = KeyOf(connectionKey);
    std::vector<Case> cases;
    cases.push_back({"good heartbeat", Build(90, key), frame::Status::Ok, frame::Status::Ok});
    devsim::Bytes magic = Build(90, key);
    magic[0] = 'Z';
    cases.push_back({"wrong magic", magic, frame::Status::BadMagic, frame::Status::Ok});
    devsim::Bytes oversize = Build(90, key);
    PutLength(oversize, frame::kMaxPayload + 1);
    cases.push_back({"81921 bytes announced", oversize, frame::Status::Oversize, frame::Status::Ok});
    devsim::Bytes empty = Build(90, key);
    PutLength(empty, 0);
    cases.push_back({"no payload", empty, frame::Status::Empty, frame::Status::Ok});
    devsim::Bytes crc = Build(90, key);
    // Byte 56 is the low half of the checksum field at 55. Flipping all its bits cannot give the
    // right value again, and the header still decodes, because the checksum is compared only when
    // the payload is opened.
    crc[56] ^= 0xFF;
    cases.push_back({"wrong checksum", crc, frame::Status::Ok, frame::Status::BadCrc});
    // The checksum covers the encrypted bytes, so it matches here and the wrong key shows only at
    // decryption.
    cases.push_back({"other key", Build(90, KeyOf("yyyyyyyyyyyyyyyy")), frame::Status::Ok,
                     frame::Status::DecryptFailed});
    // A registration opens with bytes 5 to 20 of its own identifier, whatever the connection key.
    devsim::Identifier id{};
    devsim::MakeIdentifier("REGISTER000000000001", id);
    cases.push_back({"registration", Build(3, devsim::RegistrationKey(id), "REGISTER000000000001"),
                     frame::Status::Ok, frame::Status::Ok});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        yuxa_head head;
        ASSERT_EQ(c.head, frame::DecodeStreamHead(reinterpret_cast<const char*>(c.frame.data()),
                                                  &head));
        // A refused header gives no usable payload size: the oversize row announces 81921 bytes
        // while its frame holds one short text, so opening it would read past the vector.
        if (c.head != frame::Status::Ok) continue;
        const uint32_t packetId = head.packetID;  // a copy: the record is packed
        EXPECT_EQ(7u, packetId);
        // The extra byte leaves room for a terminator, and the 'x' filling proves that the zero
        // bytes checked below were written by OpenPayload.
        std::vector<char> plain(head.length + 1, 'x');
        uint16_t computed = 0;
        const char* cipher = reinterpret_cast<const char*>(c.frame.data() + frame::kHeadSize);
        const frame::Status opened = frame::OpenPayload(
            head, frame::ReceiveKey(head, connectionKey), cipher, plain.data(), &computed);
        EXPECT_EQ(c.payload, opened) << frame::StatusText(opened);
        // A row with BadCrc is not skipped: OpenPayload must report the wrong checksum and still
        // deliver the decrypted text.
        if (opened == frame::Status::DecryptFailed) continue;
        EXPECT_EQ(kText, std::string(plain.data()));
        for (size_t i = kText.size(); i < plain.size(); ++i) ASSERT_EQ('\0', plain[i]) << i;
    }
}

TEST(FrameCodec, DatagramsAreTakenAtExactlyTheirAnnouncedSize) {
    devsim::Bytes frame(frame::kHeadSize, 0);
    memcpy(frame.data(), "JUNK", 4);  // the magic is not examined on this channel
    const std::string text = "{\"command\":\"COM_DEV_SEARCH_YX\"}";
    PutLength(frame, static_cast<uint32_t>(text.size()));
    frame.insert(frame.end(), text.begin(), text.end());
    yuxa_head head;
    const char* data = reinterpret_cast<const char*>(frame.data());
    const int size = static_cast<int>(frame.size());
    // The size is 57 + 31 = 88 bytes, so 87 and 89 are refused, and 56 bytes cannot even hold the
    // header.
    EXPECT_EQ(frame::Status::Ok, frame::DecodeDatagram(data, size, &head));
    EXPECT_EQ(frame::Status::BadSize, frame::DecodeDatagram(data, size - 1, &head));
    EXPECT_EQ(frame::Status::BadSize, frame::DecodeDatagram(data, size + 1, &head));
    EXPECT_EQ(frame::Status::BadSize, frame::DecodeDatagram(data, frame::kHeadSize - 1, &head));
}

TEST(FrameCodec, HeaderWrittenForSendingDecodesToItsFields) {
    uint8_t out[frame::kHeadSize + 4] = {};
    frame::WriteHead(out, frame::kHostId, "DEVICE00000000000009", 1, 0x01020304u, 21);
    // The payload has to be in place before Seal, because the checksum expected below covers these
    // four bytes.
    memcpy(out + frame::kHeadSize, "abcd", 4);
    frame::Seal(out, 4);
    const devsim::Header h = devsim::DecodeHeader(out);
    EXPECT_TRUE(devsim::HasMagic(h));
    EXPECT_EQ(1, h.frameType);
    EXPECT_EQ(0x01020304u, h.packetId);
    EXPECT_EQ(4u, h.length);
    EXPECT_EQ(21, h.cmd);
    EXPECT_EQ(devsim::Crc16(out + frame::kHeadSize, 4), h.crc);
    EXPECT_EQ("DEVICE00000000000009", devsim::IdentifierText(h.dstId));
}

}  // namespace
