// Orvix_Common against simulated devices: every result code, answer matching, concurrency.
#include <atomic>

#include "device/DeviceMgr.h"
#include "HostHarness.h"

using harness::LibraryTest;
using harness::Recorder;

namespace {
// Runs commands through the library to simulated devices and checks the result code, the answer
// bytes and which caller gets which answer. A test adds devices, tells them how to answer through
// a policy or a hook, then issues commands with the fixture's Command, or with Orvix_Common
// directly where the buffer or the length is the point. For matching, Tagged puts a number in the
// request, EchoTag copies it into the answer and TagOf reads it back, so caller and answer can be
// compared. The fixture starts each test with a 1500 ms command time-out; tests that need another
// set it themselves.
const char kReadTime[] = "{\"command\":\"COM_READ_TIME_YX\"}";

// The number after "tag": in a text, or -1.
int TagOf(const std::string& text) {
    size_t at = text.find("\"tag\":");
    // The 6 skips the characters of "tag": with its quotes and colon; atoi then stops at the first
    // non-digit, so "tag":12} gives 12.
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + 6);
}

std::string Tagged(int tag) {
    return "{\"command\":\"COM_READ_TIME_YX\",\"tag\":" + std::to_string(tag) + "}";
}

// Answers every command with its own tag, so a mix-up of answers shows.
std::optional<std::string> EchoTag(uint16_t, const std::string& request) {
    // A request without a tag is answered with -1, because TagOf's result is passed on unchanged.
    return "{\"command\":\"COM_READ_TIME_YX\",\"result\":0,\"tag\":" +
           std::to_string(TagOf(request)) + "}";
}

class Commands : public LibraryTest {};

struct ResultCase {
    const char* name;
    // Runs after the device has registered and before the command is sent, so it shapes the
    // command's answer and not the registration.
    std::function<void(devsim::DeviceSim&)> setUp;
    int expected;
};

TEST_F(Commands, ResultCodes) {
    const std::vector<ResultCase> cases = {
        {"result 0", [](devsim::DeviceSim&) {}, ORVIX_OK},
        {"result 5", [](devsim::DeviceSim& d) { d.SetAnswerResult(5); }, ORVIX_FAILED},
        {"not JSON",
         [](devsim::DeviceSim& d) {
             // Broken JSON still counts as an answer: the command ends as failed, not as timed
             // out, and the text is handed over.
             d.SetAnswerHook([](uint16_t, const std::string&) { return std::string("[oops"); });
         },
         ORVIX_FAILED},
        {"no answer", [](devsim::DeviceSim& d) { d.SetAnswerPolicy(devsim::AnswerPolicy::Never); },
         ORVIX_TIMEOUT},
    };
    int n = 0;
    for (const ResultCase& c : cases) {
        // A new device for each case (RC0 to RC3) keeps one case's answer settings from reaching
        // the next.
        const std::string id = "RC" + std::to_string(n++);
        devsim::DeviceSim& device = AddDevice(id);
        c.setUp(device);
        std::string text;
        EXPECT_EQ(c.expected, Command(id, 21, kReadTime, &text)) << c.name;
        // Command fills text for ORVIX_OK and ORVIX_FAILED alone, so a refusal must still bring
        // the device's own words.
        if (c.expected == ORVIX_FAILED) {
            EXPECT_FALSE(text.empty()) << c.name;
        }
    }
    EXPECT_EQ(ORVIX_NO_DEVICE, Command("NOBODY", 21, kReadTime));
}

TEST_F(Commands, AnswerTooLongForTheBufferLeavesItAlone) {
    AddDevice("SMALL0001");
    char answer[16];
    // The fill pattern makes any byte written by the library visible; the length must stay 16 as
    // well.
    memset(answer, 'x', sizeof(answer));
    int32_t len = sizeof(answer);
    EXPECT_EQ(ORVIX_BUFFER_SMALL,
              Orvix_Common("SMALL0001", 21, kReadTime, sizeof(kReadTime) - 1, answer, &len));
    EXPECT_EQ(16, len);
    for (char c : answer) EXPECT_EQ('x', c);
}

TEST_F(Commands, StoredAnswerIsTheTextPaddedWithZerosToThePayloadLength) {
    devsim::DeviceSim& device = AddDevice("PAD00001");
    const std::string reply = "{\"command\":\"COM_READ_TIME_YX\",\"result\":0,\"x\":\"ab\"}";  // 50 B
    device.SetAnswerHook([&](uint16_t, const std::string&) { return reply; });
    // Filled with 'x' so that the zeros checked below must come from the library: the reply takes
    // bytes 0 to 49, the padding bytes 50 to 63.
    std::vector<char> answer(ORVIX_MAX_PAYLOAD, 'x');
    int32_t len = static_cast<int32_t>(answer.size());
    ASSERT_EQ(ORVIX_OK, Orvix_Common("PAD00001", 21, kReadTime, sizeof(kReadTime) - 1,
                                     answer.data(), &len));
    EXPECT_EQ(64, len);  // the ciphertext's length
    EXPECT_EQ(reply, std::string(answer.data(), reply.size()));
    for (int i = static_cast<int>(reply.size()); i < len; ++i) EXPECT_EQ('\0', answer[i]) << i;
}

TEST_F(Commands, UnbuildableCommandEndsAtOnce) {
    AddDevice("BIG00001");
    std::vector<char> json(ORVIX_MAX_PAYLOAD, ' ');
    std::vector<char> answer(64);
    int32_t len = 64;
    const auto start = std::chrono::steady_clock::now();
    // Three requests that cannot be sent: a text one byte longer than the largest that fits, a
    // negative length, and a null answer buffer.
    EXPECT_EQ(ORVIX_BAD_REQUEST,
              Orvix_Common("BIG00001", 21, json.data(), ORVIX_MAX_PAYLOAD, answer.data(), &len));
    EXPECT_EQ(ORVIX_BAD_REQUEST, Orvix_Common("BIG00001", 21, json.data(), -1, answer.data(), &len));
    EXPECT_EQ(ORVIX_BAD_REQUEST, Orvix_Common("BIG00001", 21, kReadTime, 5, nullptr, &len));
    // Well below the command time-out: the calls did not wait for an answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(kCommandTimeoutMs));
    // The largest text that fits a frame goes through.
    json.assign(ORVIX_MAX_PAYLOAD - 1, ' ');
    // The rest stays spaces, which JSON allows after the closing brace, so the device can still
    // read the command.
    memcpy(json.data(), kReadTime, sizeof(kReadTime) - 1);
    EXPECT_EQ(ORVIX_OK, Command("BIG00001", 21, std::string(json.begin(), json.end())));
}

TEST_F(Commands, ConcurrentCommandsAnsweredInReverseOrderGetTheirOwnAnswers) {
    devsim::DeviceSim& device = AddDevice("REV00001");
    device.SetAnswerHook(&EchoTag);
    device.SetHoldCount(2);
    device.SetAnswerPolicy(devsim::AnswerPolicy::HoldReverse);
    std::string first, second;
    int rc1 = -1, rc2 = -1;
    std::thread a([&] { rc1 = Command("REV00001", 21, Tagged(1), &first); });
    // The second command starts once the first has arrived; this fixes the order that the packet
    // identifiers are checked against below.
    ASSERT_TRUE(device.WaitCommandsReceived(1, 3000));
    std::thread b([&] { rc2 = Command("REV00001", 21, Tagged(2), &second); });
    a.join();
    b.join();
    EXPECT_EQ(ORVIX_OK, rc1);
    EXPECT_EQ(ORVIX_OK, rc2);
    EXPECT_EQ(1, TagOf(first));
    EXPECT_EQ(2, TagOf(second));
    auto commands = device.Commands();
    ASSERT_EQ(2u, commands.size());
    EXPECT_EQ(commands[0].packetId + 1, commands[1].packetId);  // consecutive identifiers
}

TEST_F(Commands, ManyHostThreadsTimesManyDevicesAllMatched) {
    struct Load {
        int devices, threads, perThread;
    };
    // The first load spreads 120 commands over 8 devices; the second puts 24000 on one connection,
    // where many commands wait side by side.
    const Load loads[] = {{8, 6, 20}, {1, 16, 1500}};
    int round = 0;
    for (const Load& load : loads) {
        const std::string prefix = "MT" + std::to_string(round++) + "-";
        for (int d = 0; d < load.devices; ++d)
            AddDevice(prefix + std::to_string(d)).SetAnswerHook(&EchoTag);
        std::atomic<int> wrong{0}, failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < load.threads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < load.perThread; ++i) {
                    // Unique within a round, since i stays below 100000: thread 3 at step 7 sends
                    // 300007.
                    const int tag = t * 100000 + i;
                    std::string text;
                    // Each thread moves to the next device at every step: with 8 devices, thread 2
                    // at step 7 uses number 9 % 8 = 1.
                    const std::string id = prefix + std::to_string((t + i) % load.devices);
                    const int rc = Command(id, 21, Tagged(tag), &text);
                    if (rc != ORVIX_OK) {
                        ++failed;
                        ADD_FAILURE() << "command " << tag << " to " << id << " ended with " << rc;
                    } else if (TagOf(text) != tag) {
                        ++wrong;
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(0, failed.load()) << load.threads << " threads x " << load.devices;
        EXPECT_EQ(0, wrong.load()) << load.threads << " threads x " << load.devices;
    }
}

TEST_F(Commands, FinishedCommandsLeaveTheConnectionsList) {
    devsim::DeviceSim& device = AddDevice("LIST0001");
    // Both ways of ending are covered: 50 answered commands, then one that times out. Neither may
    // leave an entry in the connection's list.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(ORVIX_OK, Command("LIST0001", 21, kReadTime));
    device.SetAnswerPolicy(devsim::AnswerPolicy::Never);
    Orvix_SetTimeOut(50);
    EXPECT_EQ(ORVIX_TIMEOUT, Command("LIST0001", 21, kReadTime));
    OrvixPtr connection = CApplication::m_gpDevMgr->GetDevice("LIST0001");
    ASSERT_TRUE(connection);
    EXPECT_EQ(0u, connection->ListedCount());
}

TEST_F(Commands, TimeOutSettingsApply) {
    devsim::DeviceSim& device = AddDevice("SLOW0001");
    // The same 600 ms delay is too long for a limit of 300 ms and well within one of 3000 ms, so
    // the setting alone changes the result.
    device.SetAnswerPolicy(devsim::AnswerPolicy::Delayed, 600);
    Orvix_SetTimeOut(300);
    EXPECT_EQ(ORVIX_TIMEOUT, Command("SLOW0001", 21, kReadTime));
    Orvix_SetTimeOut(3000);
    EXPECT_EQ(ORVIX_OK, Command("SLOW0001", 21, kReadTime));
    EXPECT_EQ(ORVIX_OK, Orvix_SetDeviceTimeOut("SLOW0001", 100));
    EXPECT_EQ(ORVIX_NO_DEVICE, Orvix_SetDeviceTimeOut("NOBODY", 100));
}
}  // namespace
