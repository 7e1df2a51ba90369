// What a device may send that is not a good frame: the connection survives what can be
// skipped, ends on what cannot, and nothing is read past a buffer.
#include "HostHarness.h"

using harness::LibraryTest;
using harness::Recorder;

namespace {
const char kRecord[] = "{\"command\":\"COM_UPLOAD_RECORD_YX\",\"seq\":7}";

struct FaultCase {
    const char* name;
    devsim::SendShape shape;
    bool reachesHost;      // the damaged report is handed to the host
    bool connectionLives;  // a good heartbeat afterwards is answered
};

devsim::SendShape Shape(devsim::FrameFault fault, devsim::Segmenting seg = devsim::Segmenting::Whole,
                        std::vector<size_t> splitAt = {}) {
    devsim::SendShape s;
    s.fault = fault;
    s.segmenting = seg;
    s.splitAt = std::move(splitAt);
    s.frames = 1;
    return s;
}

class ReceivePath : public LibraryTest {};

TEST_F(ReceivePath, BadInputTable) {
    using devsim::FrameFault;
    using devsim::Segmenting;
    const std::vector<FaultCase> cases = {
        {"split into single bytes", Shape(FrameFault::None, Segmenting::SingleBytes), true, true},
        {"split inside header and payload",
         Shape(FrameFault::None, Segmenting::AtPositions, {3, 56, 57, 70}), true, true},
        {"wrong magic", Shape(FrameFault::WrongMagic), false, true},
        {"wrong CRC", Shape(FrameFault::WrongCrc), false, true},
        {"length above 81920", Shape(FrameFault::OversizeLength), false, true},
        {"zero length", Shape(FrameFault::ZeroLength), false, false},
        {"closed mid-frame", Shape(FrameFault::CloseMidFrame), false, false},
    };
    int n = 0;
    for (const FaultCase& c : cases) {
        const std::string id = "BAD" + std::to_string(n++);
        devsim::DeviceSim& device = AddDevice(id);
        device.SetSendShape(c.shape);
        device.SendReport(92, kRecord, 0);
        if (c.connectionLives) {
            EXPECT_TRUE(device.Heartbeat(3000).has_value()) << c.name;
        } else {
            EXPECT_TRUE(Recorder::Get().WaitFor([&] { return Recorder::Get().CountOffline(id) == 1; }))
                << c.name;
        }
        Recorder::Get().WaitFor([] { return false; }, 50);
        std::vector<harness::Event> events = Recorder::Get().Device();
        size_t reports = 0;
        for (const auto& e : events) reports += (e.id == id && e.cmd == 92) ? 1 : 0;
        EXPECT_EQ(c.reachesHost ? 1u : 0u, reports) << c.name;
    }
}

TEST_F(ReceivePath, OversizePayloadBytesAreSkippedAsHeaders) {
    // A header announcing 81921 bytes, followed by those bytes: the payload is never read as
    // one; its bytes arrive as 57-byte "headers" without magic and are dropped.
    devsim::DeviceSim& device = AddDevice("BIGLEN01");
    devsim::SendShape shape = Shape(devsim::FrameFault::OversizeLength);
    shape.withPayload = true;
    device.SetSendShape(shape);
    device.SendReport(92, std::string(ORVIX_MAX_PAYLOAD / 2, ' '), 0);
    // The stream is now out of step by an unknown amount; the connection must still be alive
    // and the host unharmed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ORVIX_ONLINE, Orvix_IsOnline("BIGLEN01"));
    EXPECT_TRUE(Recorder::Get().Device().empty());
}

TEST_F(ReceivePath, LargestPayloadIsReadInFull) {
    devsim::DeviceSim& device = AddDevice("MAXLEN01");
    // 81919 bytes of text encrypt to exactly 81920.
    std::string text = "{\"command\":\"COM_UPLOAD_RECORD_YX\",\"pad\":\"";
    text += std::string(ORVIX_MAX_PAYLOAD - 1 - text.size() - 2, 'p');
    text += "\"}";
    ASSERT_EQ(static_cast<size_t>(ORVIX_MAX_PAYLOAD - 1), text.size());
    auto answer = device.SendReport(92, text, 3000);
    ASSERT_TRUE(answer.has_value());
    auto events = Recorder::Get().Device();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(text, events[0].json);
}

TEST_F(ReceivePath, AnswerCompletesOnlyTheRequestWithItsIdentifierAndCommand) {
    devsim::DeviceSim& device = AddDevice("MATCH001");
    device.SetAnswerPolicy(devsim::AnswerPolicy::Never);
    std::thread waiter([] { EXPECT_EQ(ORVIX_OK, Command("MATCH001", 21, "{\"command\":\"COM_READ_TIME_YX\"}")); });
    ASSERT_TRUE(device.WaitCommandsReceived(1, 3000));
    const uint32_t packetId = device.Commands()[0].packetId;
    // Same identifier with another command, and the command with another identifier, would
    // make the waiter see "result" 5; they complete nothing. Then the right answer.
    EXPECT_TRUE(device.SendMessage(22, "{\"command\":\"COM_SET_TIME_YX\",\"result\":5}", 0, nullptr,
                                   packetId)
                    .has_value());
    EXPECT_TRUE(device.SendMessage(21, "{\"command\":\"COM_READ_TIME_YX\",\"result\":5}", 0, nullptr,
                                   packetId + 1)
                    .has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(device.SendMessage(21, "{\"command\":\"COM_READ_TIME_YX\",\"result\":0}", 0, nullptr,
                                   packetId)
                    .has_value());
    waiter.join();
}
}  // namespace
