// A device connection on one end of a socket pair: packet identifiers, the connection key,
// queueing, matching answers to listed requests, dropping requests that outlived their
// time-out, and a frame the socket cannot take at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "device/DeviceSink.h"
#include "device/Orvix.h"
#include "support/Helper.h"

namespace {
// A sink that takes nothing in: these tests drive the connection's send side and answers.
class QuietSink : public CDeviceSink {
public:
    void OnDeviceMessage(COrvix&, const yuxa_head&, char*, int) override {}
    void OnEnded(COrvix&) override {}
};

class ConnectionPair {
public:
    ConnectionPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ADD_FAILURE() << "socketpair";
        m_peer = fds[1];
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(40000);
        connection = std::make_shared<COrvix>(fds[0], addr, sink, 6000);
    }
    ~ConnectionPair() {
        connection->Close();
        close(m_peer);
    }
    // Reads one whole frame that the connection wrote; false after timeoutMs.
    bool ReadFrame(std::string* frame, size_t size, int timeoutMs = 3000) {
        frame->clear();
        while (frame->size() < size) {
            pollfd p{m_peer, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return false;
            char buf[4096];
            ssize_t n = read(m_peer, buf, std::min(sizeof(buf), size - frame->size()));
            if (n <= 0) return false;
            frame->append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    QuietSink sink;  // declared first: it outlives the connection
    OrvixPtr connection;

private:
    int m_peer = -1;
};

ProtocolPtr Request(COrvix& c, uint16_t cmd, int wait, uint64_t timeOut) {
    auto request = std::make_shared<CProtocol>();
    const char text[] = "{\"command\":\"X\"}";
    EXPECT_EQ(0, request->Make(frame::kHostId, "DEVICE00000000000001", 0,
                               static_cast<uint64_t>(c.MakePacketID()), cmd, wait, text,
                               sizeof(text) - 1, c.GetDeviceKey(), timeOut));
    return request;
}

TEST(Connection, PacketIdentifiersRunFrom1To32767AndStartAgain) {
    ConnectionPair pair;
    for (int64_t expected = 1; expected <= 32767; ++expected)
        ASSERT_EQ(expected, pair.connection->MakePacketID());
    EXPECT_EQ(1, pair.connection->MakePacketID());
    EXPECT_EQ(1, pair.connection->GetPacketID());
}

TEST(Connection, KeysAreSixteenLettersFromAToYAndDifferPerConnection) {
    std::set<std::string> keys;
    for (int i = 0; i < 50; ++i) {
        ConnectionPair pair;
        std::string key(pair.connection->GetDeviceKey(), COrvix::kKeySize);
        for (char c : key) EXPECT_TRUE(c >= 'a' && c <= 'y') << key;
        keys.insert(key);
    }
    EXPECT_EQ(50u, keys.size());
}

TEST(Connection, RequestsQueuedBeforeRunAreDropped) {
    ConnectionPair pair;
    pair.connection->SendProtocol(Request(*pair.connection, 21, 1, 6000));
    pair.connection->SendProtocol(Request(*pair.connection, 90, 0, 6000));
    EXPECT_EQ(0u, pair.connection->QueuedCount());
}

TEST(Connection, SentRequestsAreListedAndCompletedByTheirIdentifierAndCommand) {
    ConnectionPair pair;
    COrvix& c = *pair.connection;
    ASSERT_TRUE(c.Run());
    ProtocolPtr waited = Request(c, 21, 1, 60000);
    ProtocolPtr unwaited = Request(c, 90, 0, 60000);
    c.SendProtocol(waited);
    c.SendProtocol(unwaited);
    std::string frame;
    ASSERT_TRUE(
        pair.ReadFrame(&frame, static_cast<size_t>(waited->m_frameLen + unwaited->m_frameLen)));
    EXPECT_EQ(1u, c.ListedCount());  // only the waited request awaits an answer

    const char answer[32] = "{\"result\":0}";
    c.CompleteRequests(static_cast<uint32_t>(waited->m_packetID), 22, answer, 32);
    c.CompleteRequests(static_cast<uint32_t>(waited->m_packetID + 1), 21, answer, 32);
    EXPECT_EQ(0, waited->AnswerLen());
    c.CompleteRequests(static_cast<uint32_t>(waited->m_packetID), 21, answer, 32);
    EXPECT_EQ(32, waited->AnswerLen());
    EXPECT_EQ(0u, c.ListedCount());  // an answered request leaves the list at once
}

TEST(Connection, ExpiredRequestsAreNotSentOrAreSweptAtTheNextAnswer) {
    ConnectionPair pair;
    COrvix& c = *pair.connection;
    ASSERT_TRUE(c.Run());
    ProtocolPtr stale = Request(c, 21, 1, 5);
    CHelper::Sleep(20);
    c.SendProtocol(stale);  // too old when it reaches the front: dropped unsent
    ProtocolPtr fresh = Request(c, 21, 1, 30);
    c.SendProtocol(fresh);
    std::string frame;
    ASSERT_TRUE(pair.ReadFrame(&frame, static_cast<size_t>(fresh->m_frameLen)));
    EXPECT_EQ(static_cast<uint32_t>(fresh->m_packetID),
              (uint32_t(uint8_t(frame[45])) << 24) | (uint32_t(uint8_t(frame[46])) << 16) |
                  (uint32_t(uint8_t(frame[47])) << 8) | uint8_t(frame[48]));
    EXPECT_EQ(1u, c.ListedCount());
    CHelper::Sleep(50);
    c.CompleteRequests(9999, 21, "{}", 16);  // any answer sweeps
    EXPECT_EQ(0u, c.ListedCount());
}
// The caller writes what the socket takes at once; the send thread, started for it, writes
// the rest while nobody reads yet, and the peer then reads the frame whole.
TEST(Connection, AFrameTheSocketCannotTakeAtOnceIsFinishedByTheSendThread) {
    ConnectionPair pair;
    COrvix& c = *pair.connection;
    const int small = 4096;
    ASSERT_EQ(0, setsockopt(c.GetSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)));
    ASSERT_TRUE(c.Run());
    const std::string text = "{\"command\":\"X\",\"pad\":\"" + std::string(60000, 'p') + "\"}";
    auto big = std::make_shared<CProtocol>();
    ASSERT_EQ(0, big->Make(frame::kHostId, "DEVICE00000000000001", 0,
                           static_cast<uint64_t>(c.MakePacketID()), 90, 0, text.data(),
                           static_cast<int>(text.size()), c.GetDeviceKey(), 60000));
    c.SendProtocol(big);
    ProtocolPtr after = Request(c, 90, 0, 60000);  // queued behind the unfinished frame
    c.SendProtocol(after);
    std::string frame;
    const size_t total = static_cast<size_t>(big->m_frameLen + after->m_frameLen);
    ASSERT_TRUE(pair.ReadFrame(&frame, total));
    EXPECT_EQ(0, memcmp(frame.data(), big->m_frame.data(), static_cast<size_t>(big->m_frameLen)));
    EXPECT_EQ(0, memcmp(frame.data() + big->m_frameLen, after->m_frame.data(),
                        static_cast<size_t>(after->m_frameLen)));
}
}  // namespace
