// The receive loop of a connection over a socket pair, with a sink of the test's own and no
// listener: the bad-frame table (what reaches the sink, what is counted, whether the
// connection lives), and the registry's decisions over such connections.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Frame.h"
#include "device/DeviceMgr.h"
#include "device/DeviceSink.h"
#include "device/DeviceSettings.h"
#include "device/Orvix.h"
#include "support/Helper.h"

namespace {

// Notes what the connection reports.
class RecordingSink : public CDeviceSink {
public:
    // The text is appended as a C string and the length goes unused, so an entry stops at the
    // first NUL. Command 90 with text {} is noted as "90:{}", which lets a test compare number and
    // text in one string.
    void OnDeviceMessage(COrvix&, const yuxa_head& head, char* text, int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(std::to_string(head.cmd) + ":" + text);
        m_cv.notify_all();
    }
    // Ends are counted rather than flagged, because several connections may share one sink, as in
    // the registry test.
    void OnEnded(COrvix&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_ended;
        m_cv.notify_all();
    }
    // Both numbers are minimums, and the predicate is checked before sleeping, so reports that
    // came in before the call count too. WaitFor(0, 1) waits for an end alone. The result is false
    // when ms runs out first.
    bool WaitFor(size_t messages, int ended, int ms = 3000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            return m_messages.size() >= messages && m_ended >= ended;
        });
    }
    // Returns a copy made under the lock, so the caller can look through it while the connection
    // goes on adding entries.
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_messages;
    int m_ended = 0;
};

// Two ends of a TCP connection on 127.0.0.1 (the registry's watch reads TCP state).
void TcpPair(int fds[2]) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one and parallel test runs don't collide;
    // getsockname below reads it back for connect.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, listen(listener, 1));
    EXPECT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
    fds[1] = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the handshake into the listen queue, so connect returns before accept
    // is called and one thread can do both.
    EXPECT_EQ(0, connect(fds[1], reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    fds[0] = accept(listener, nullptr, nullptr);
    // The accepted socket is independent of the listener, so the pair stays connected.
    close(listener);
}

// A running connection on one end of a TCP pair; the test writes device bytes to the other.
struct Pair {
    // The sink is passed by reference and must outlive the Pair. The tests declare it first, so it
    // is destroyed last.
    explicit Pair(RecordingSink& sink) {
        int fds[2];
        TcpPair(fds);
        peer = fds[1];
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        connection = std::make_shared<COrvix>(fds[0], addr, sink, 6000);
        EXPECT_TRUE(connection->Run());
        // Frames from the test must be encrypted with this connection's own key, so it is copied
        // here for Frame to use.
        memcpy(key.data(), connection->GetDeviceKey(), key.size());
    }
    ~Pair() {
        connection->Close();
        close(peer);
    }
    // Builds a valid frame from the test device to the host. With otherKey the frame is well
    // formed but encrypted with a key the connection doesn't hold, so it fails only at decryption.
    devsim::Bytes Frame(uint16_t cmd, const std::string& text, bool otherKey = false) const {
        devsim::FrameFields f;
        devsim::MakeIdentifier("LOOP0001", f.srcId);
        f.dstId = devsim::HostIdentifier();
        f.cmd = cmd;
        devsim::Key other;
        other.fill('z');  // "z" never occurs in a connection key
        devsim::Bytes out;
        EXPECT_TRUE(devsim::BuildFrame(f, text, otherKey ? other : key, out));
        return out;
    }
    // A piece of 0 means one single write. With piece 4, a frame of 10 bytes goes out as 4, 4 and
    // 2. A failed assertion leaves only this function, and the calling test runs on.
    void Write(const devsim::Bytes& bytes, size_t piece = 0) const {
        piece = piece == 0 ? bytes.size() : piece;
        for (size_t at = 0; at < bytes.size(); at += piece) {
            const size_t n = std::min(piece, bytes.size() - at);
            ASSERT_EQ(static_cast<ssize_t>(n), write(peer, bytes.data() + at, n));
        }
    }
    int peer = -1;
    devsim::Key key{};
    OrvixPtr connection;
};

const std::string kBeat = "{\"command\":\"COM_HEARTBEAT_YX\"}";

TEST(ReceiveLoop, BadFrameTable) {
    struct Case {
        const char* what;
        // Null stands for the row that damages nothing and encrypts with the other key instead.
        void (*damage)(devsim::Bytes&);
        size_t piece;     // write in pieces of this size (0: whole)
        bool reaches;     // the frame reaches the sink
        bool lives;       // the connection goes on
        // A pointer to member lets each row name the counter that one shared check reads at the
        // end.
        uint64_t CounterValues::*counter;
    };
    // A header is 57 bytes, with the payload length in big-endian order from byte 49. Rows marked
    // header only cut the payload off, because the loop drops such a frame without reading
    // further, and leftover bytes would be taken for the next header. The checksum row keeps its
    // payload, which the loop must consume to stay in step. An announced length of 0 ends the
    // connection, while 81921 only drops the frame, yet both count as droppedLength.
    const Case cases[] = {
        {"whole", [](devsim::Bytes&) {}, 0, true, true, &CounterValues::framesIn},
        {"single bytes", [](devsim::Bytes&) {}, 1, true, true, &CounterValues::framesIn},
        {"wrong magic (header only)", [](devsim::Bytes& f) { f.resize(57); f[0] = 'Z'; }, 0,
         false, true, &CounterValues::droppedMagic},
        {"wrong checksum", [](devsim::Bytes& f) { f[56] ^= 0x5A; }, 0, false, true,
         &CounterValues::droppedCrc},
        {"81921 announced (header only)",
         [](devsim::Bytes& f) { f.resize(57); devsim::PutBE32(&f[49], 81921); }, 0, false, true,
         &CounterValues::droppedLength},
        {"other key", nullptr, 0, false, true, &CounterValues::droppedDecrypt},
        {"no payload", [](devsim::Bytes& f) { f.resize(57); devsim::PutBE32(&f[49], 0); }, 0,
         false, false, &CounterValues::droppedLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingSink sink;
        Pair pair(sink);
        devsim::Bytes frame = pair.Frame(90, kBeat, c.damage == nullptr);
        if (c.damage != nullptr) c.damage(frame);
        pair.Write(frame, c.piece);
        if (c.lives) {
            pair.Write(pair.Frame(90, kBeat));  // the stream is in step again
            // Frames are handled in order, so once the good second frame is noted, a damaged first
            // one would already be in the list. That makes the exact count below reliable without
            // an extra delay.
            ASSERT_TRUE(sink.WaitFor(c.reaches ? 2 : 1, 0));
            EXPECT_EQ(c.reaches ? 2u : 1u, sink.Messages().size());
            EXPECT_EQ("90:" + kBeat, sink.Messages().back());
        } else {
            EXPECT_TRUE(sink.WaitFor(0, 1));
            EXPECT_TRUE(sink.Messages().empty());
        }
        const CounterValues counted = pair.connection->Counters().Read();
        // At least one, not exactly one, since the good follow-up frame raises framesIn as well.
        EXPECT_GE(counted.*(c.counter), 1u);
    }
}

TEST(ReceiveLoop, AnswerCompletesItsListedRequestAndALateOneIsCounted) {
    RecordingSink sink;
    Pair pair(sink);
    char answer[256];
    int32_t len = sizeof answer;
    int tooLong = 0;
    // The device needs its own thread because Command blocks this one until the answer comes or
    // the deadline passes.
    std::thread device([&] {
        // Read the command's header, then answer it with its packet identifier.
        uint8_t head[57];
        size_t got = 0;
        // TCP may deliver the header in parts, so read until all 57 bytes are there. On a closed
        // or failed socket the thread returns, and the join below can't hang.
        while (got < sizeof head) {
            const ssize_t n = read(pair.peer, head + got, sizeof head - got);
            if (n <= 0) return;
            got += static_cast<size_t>(n);
        }
        const devsim::Header h = devsim::DecodeHeader(head);
        devsim::FrameFields f;
        f.cmd = h.cmd;
        // The packet identifier is what ties the answer to the waiting request, so it must be
        // copied back unchanged.
        f.packetId = h.packetId;
        f.frameType = 1;
        devsim::Bytes out;
        devsim::BuildFrame(f, "{\"command\":\"COM_READ_TIME_YX\",\"result\":0}", pair.key, out);
        pair.Write(out);
        pair.Write(out);  // the same answer again: nobody waits for it any more
    });
    // The deadline is a point on the GetTickCount clock, three seconds ahead, not a duration.
    const uint64_t deadline = CHelper::GetTickCount() + 3000;
    EXPECT_EQ(COrvix::CallOutcome::Answered,
              pair.connection->Command(21, "{}", 2, deadline, answer, &len, &tooLong));
    device.join();
    EXPECT_NE(nullptr, strstr(answer, "COM_READ_TIME_YX"));
    // After the join the second answer is written but perhaps not yet received, so poll for up to
    // 100 times 10 ms, about one second.
    for (int i = 0; i < 100 && pair.connection->Counters().answersLate.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(1u, pair.connection->Counters().answersLate.load());
    EXPECT_EQ(1u, pair.connection->Counters().commandsAnswered.load());
}

TEST(Registry, NewestReachableWinsAndOnlyTheLastEndingConnectionIsOffline) {
    DeviceSettings settings;
    CDeviceMgr registry(settings);
    RecordingSink sink;
    Pair older(sink);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // later connect times
    Pair newer(sink);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    Pair refused(sink);
    for (Pair* p : {&older, &newer, &refused}) {
        p->connection->SetDeviceID("SAME0000000000000001");
        registry.AddDevice(p->connection);
    }
    older.connection->SetRegistration(COrvix::Registration::kAccepted);
    // Only the oldest is accepted so far, so it is found although two later connections carry the
    // same identifier.
    EXPECT_EQ(older.connection, registry.GetDevice("SAME0000000000000001"));
    newer.connection->SetRegistration(COrvix::Registration::kAccepted);
    refused.connection->SetRegistration(COrvix::Registration::kRejected);
    // Identifiers are compared on their first 20 characters, whatever follows.
    EXPECT_EQ(newer.connection, registry.GetDevice("SAME0000000000000001-and-more"));
    // This one has 19 characters, one short of the identifier, so a mere prefix doesn't match.
    EXPECT_EQ(nullptr, registry.GetDevice("SAME000000000000000"));
    // Two accepted connections share the identifier, yet it is listed once.
    EXPECT_EQ(std::vector<std::string>{"SAME0000000000000001"}, registry.ReachableIds());

    // The order of these three calls matters: each one takes its connection out of those that
    // still count, so only the third can report the device as offline.
    EXPECT_FALSE(registry.EndIsOffline(*refused.connection));  // the others still run
    EXPECT_FALSE(registry.EndIsOffline(*older.connection));
    EXPECT_TRUE(registry.EndIsOffline(*newer.connection));  // the last one
}

}  // namespace
