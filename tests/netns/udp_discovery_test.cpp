// The discovery channel against a fake device inside a private network namespace: the search
// and address-change datagrams on the wire, the answers that reach the host, the result codes of
// Orvix_Search and Orvix_ModifyDeviceIPAndPort, and the end of the receive thread at release.
#include <cerrno>
#include <climits>

#include "UdpFixture.h"

namespace {

using namespace udptest;
using Clock = std::chrono::steady_clock;

// Compared byte for byte with what arrives on the wire, so the blanks and newlines count: the text
// is exactly 37 characters long, and the offsets checked in the search test rest on that.
const std::string kSearchText = "{ \n  \"command\":\"COM_DEV_SEARCH_YX\" \n}";
const std::string kModifyText =
    "{\"command\":\"COM_MODIFY_IP_PORT_YX\",\"data\":[{\"deviceID\":\"LANE-01\",\"port\":20001}]}";

// Uses the steady clock, so a change of the system time cannot bend a measurement. The cast cuts
// off fractions: 299.9 ms counts as 299.
int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The id goes into the JSON without escaping, so it must hold no quote or backslash.
std::string SearchAnswer(const std::string& id) {
    return "{\"command\":\"COM_DEV_SEARCH_YX\",\"result\":0,\"data\":[{\"deviceID\":\"" + id +
           "\",\"port\":20001}]}";
}

// With a one-digit result the text is 46 characters long; the test of the short answer buffer pads
// it from there.
std::string ModifyAnswer(int result) {
    return "{\"command\":\"COM_MODIFY_IP_PORT_YX\",\"result\":" + std::to_string(result) + "}";
}

TEST(UdpNotInitialised, SearchAndAddressChangeReturn7BeforeInitAndAfterRelease) {
    // Filled with 'x' and no NUL, so that a single byte written by a refused call shows up in the
    // comparison at the end, which for that reason passes explicit lengths.
    char answer[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    int32_t len = sizeof(answer);
    EXPECT_EQ(ORVIX_NOT_INIT, Orvix_Search());
    EXPECT_EQ(ORVIX_NOT_INIT,
              Orvix_ModifyDeviceIPAndPort(kModifyText.data(),
                                          static_cast<int32_t>(kModifyText.size()), answer, &len));
    EXPECT_EQ(int32_t{sizeof(answer)}, len);

    // Start and stop without a broadcast: the channel is gone again afterwards.
    TempDir dir;
    Orvix_SetLogPath(dir.Path().c_str());
    ASSERT_EQ(1, Orvix_Init(0, 0));
    Orvix_Release();
    EXPECT_EQ(ORVIX_NOT_INIT, Orvix_Search());
    EXPECT_EQ(ORVIX_NOT_INIT,
              Orvix_ModifyDeviceIPAndPort(kModifyText.data(),
                                          static_cast<int32_t>(kModifyText.size()), answer, &len));
    EXPECT_EQ(std::string(sizeof(answer), 'x'), std::string(answer, sizeof(answer)));
}

// The discovery channel's thread alone reads an address-change answer: called from the device
// callback of a search answer, the change returns 14 at once instead of waiting out its
// time-out, and the channel goes on handing datagrams on.
std::atomic<std::promise<std::pair<int, int64_t>>*> g_modifyFromCallback{nullptr};

// Runs on the channel's receive thread. Other commands, and search answers that come while no
// promise is waiting, pass through without a change being tried.
bool ModifyFromCallback(const char*, uint16_t cmd, const char*, int32_t) {
    if (cmd != ORVIX_CMD_DEV_SEARCH) return true;
    // The exchange takes the promise and clears the pointer in one step, so a second search answer
    // finds null. Setting the same promise twice would throw.
    std::promise<std::pair<int, int64_t>>* told = g_modifyFromCallback.exchange(nullptr);
    if (told == nullptr) return true;
    const Clock::time_point start = Clock::now();
    const ModifyResult r = Modify(kModifyText);
    told->set_value({r.rc, MsSince(start)});
    return true;
}

TEST(UdpCallback, AddressChangeFromADiscoveryCallbackReturns14AtOnce) {
    REQUIRE_NETNS();
    TempDir dir;
    FakeDevice device;
    std::string error;
    ASSERT_TRUE(device.Open(&error)) << error;
    Orvix_SetLogPath(dir.Path().c_str());
    // Far above the 1000 ms limit checked below, so a call that waits out its time-out cannot be
    // mistaken for one that returns at once.
    Orvix_SetTimeOut(5000);
    ASSERT_EQ(1, Orvix_Init(0, 0));
    Orvix_SetCallBack(&ModifyFromCallback);
    std::promise<std::pair<int, int64_t>> told;
    std::future<std::pair<int, int64_t>> result = told.get_future();
    // Published before the datagram is sent; a callback that found null here would return without
    // reporting, and the wait below would run out.
    g_modifyFromCallback.store(&told);
    // The answer goes straight to the channel's own port on loopback. The port is read from the
    // running channel, as no search was broadcast whose sender address could be used.
    sockaddr_in channel{};
    channel.sin_family = AF_INET;
    channel.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    channel.sin_port = htons(CApplication::m_gpUDP->BoundPort());
    EXPECT_TRUE(
        device.SendTo(kSearchPort, channel,
                      Frame("DEV-ASKS", ORVIX_CMD_DEV_SEARCH, 1, SearchAnswer("DEV-ASKS"))));
    // Ten seconds outlast the 5000 ms command time-out. A change that wrongly waits therefore
    // still reports its result and fails on the elapsed time, not as a callback that never ran.
    const bool answered = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the callback never ran";
    if (answered) {
        // Read only when ready, because get() on a promise that was never set would block the test
        // for good.
        const std::pair<int, int64_t> got = result.get();
        EXPECT_EQ(ORVIX_IN_CALLBACK, got.first);
        EXPECT_LT(got.second, 1000) << "waited for an answer that only this thread could read";
        FakeDevice::Datagram d;
        EXPECT_FALSE(device.Receive(kModifyPort, 200, &d)) << "the change was broadcast";
    }
    Orvix_Release();  // no callback runs past this: the promise may go
    g_modifyFromCallback.store(nullptr);
    Orvix_SetTimeOut(6000);
}

class UdpDiscovery : public LibraryInNetns {};

TEST_F(UdpDiscovery, SearchIsOneFrameAndNulBroadcastTo30001FromTheChannelPort) {
    // The sizes below follow from this one: 57 header bytes + 37 of text + 1 NUL = 95, with the
    // text at 57 to 93 and the NUL at 94.
    ASSERT_EQ(37u, kSearchText.size());
    ASSERT_EQ(ORVIX_OK, Orvix_Search());

    FakeDevice::Datagram d;
    ASSERT_TRUE(m_device.Receive(kSearchPort, 2000, &d));
    ASSERT_EQ(95u, d.bytes.size());
    const uint8_t* b = d.bytes.data();
    EXPECT_EQ("YUXA", std::string(b, b + 4));
    // The two 20-byte fields hold the character '0', not zero bytes.
    EXPECT_EQ(std::string(20, '0'), std::string(b + 4, b + 24));
    EXPECT_EQ(std::string(20, '0'), std::string(b + 24, b + 44));
    EXPECT_EQ(0, b[44]);
    EXPECT_EQ(0xFFFFFFFFu, LoadBE32(b + 45));
    // The length is big-endian, so 37 stands as 00 00 00 25 hex. It counts the text without the
    // NUL that follows it, which makes the datagram one byte longer than its header says.
    EXPECT_EQ(37u, LoadBE32(b + 49));
    EXPECT_EQ(0x00, b[53]);
    EXPECT_EQ(0x01, b[54]);
    EXPECT_EQ(kSearchText, std::string(b + 57, b + 94));
    EXPECT_EQ(0, b[94]);
    // The device answers to the address a datagram came from, so the search has to leave from the
    // port the channel listens on.
    EXPECT_EQ(m_channelPort, ntohs(d.from.sin_port));
    EXPECT_FALSE(m_device.Receive(kModifyPort, 100, &d)) << "the search also reached 30002";
    EXPECT_EQ(1u, CountOf(LogContents(), LogTail(LogText::kBroadcastSent, kSearchText.c_str())));
}

TEST_F(UdpDiscovery, AcceptedAnswersReachTheDeviceCallback) {
    ASSERT_EQ(ORVIX_OK, Orvix_Search());
    FakeDevice::Datagram search;
    ASSERT_TRUE(m_device.Receive(kSearchPort, 2000, &search));

    struct Case {
        const char* what;
        std::string srcID;  // as it stands in the header's 20 bytes (zero-filled)
        uint16_t cmd;
        std::string payload;
    };
    // The 20-character id fills its header field and leaves no room for a terminator, so the id
    // must be read by field width. The empty payload must still arrive, with length 0 and a
    // terminated text.
    const Case cases[] = {
        {"19 characters and a NUL", "DEV-19-CHARS-ABCDEF", 1, SearchAnswer("DEV-19-CHARS-ABCDEF")},
        {"20 characters, no NUL", "DEV-20-CHARS-ABCDEFG", 1, SearchAnswer("DEV-20-CHARS-ABCDEFG")},
        {"address-change answer while none is pending", "DEV-NOT-PENDING", 2, ModifyAnswer(0)},
        {"empty payload", "DEV-EMPTY", 1, ""},
    };
    size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_device.SendTo(kSearchPort, search.from, Frame(c.srcID, c.cmd, 7, c.payload)));
        ++expected;
        // Waiting after each send keeps one datagram in flight at a time, so the last entry of the
        // callback log belongs to the current case.
        ASSERT_TRUE(CallbackLog::Get().WaitCount(expected, 2000));
        const Heard h = CallbackLog::Get().All().back();
        EXPECT_EQ(c.srcID, h.id);
        EXPECT_EQ(c.cmd, h.cmd);
        EXPECT_EQ(static_cast<int32_t>(c.payload.size()), h.length);
        EXPECT_EQ(c.payload, h.payload);
        EXPECT_TRUE(h.terminated) << "the payload handed on is not NUL-terminated";
    }
}

TEST_F(UdpDiscovery, DatagramsWhoseSizeDiffersFromTheirHeaderAreLoggedAndDropped) {
    const std::string json = SearchAnswer("DEV-DROPPED");
    // None of these five agrees with its header: too long by one, too short by one, too long with
    // the other command, a huge stated length, and too few bytes for any header.
    const std::vector<std::vector<uint8_t>> dropped = {
        Frame("DEV-DROPPED", 1, 1, json, +1),  // like the library's own datagrams with their NUL
        Frame("DEV-DROPPED", 1, 2, json, -1),
        Frame("DEV-DROPPED", 2, 3, ModifyAnswer(0), +1),
        Frame("DEV-DROPPED", 1, 4, json, 0, 0xFFFFFFFFll),  // a length far beyond the datagram
        std::vector<uint8_t>(20, 'Y'),                      // shorter than a header
    };
    for (const auto& bytes : dropped) ASSERT_TRUE(m_device.SendTo(kSearchPort, Channel(), bytes));
    // A well-formed datagram sent last. Datagrams are taken in order, so once it is heard the five
    // before it have been dealt with.
    const std::string marker = SearchAnswer("DEV-MARKER");
    ASSERT_TRUE(m_device.SendTo(kSearchPort, Channel(), Frame("DEV-MARKER", 1, 5, marker)));

    ASSERT_TRUE(CallbackLog::Get().WaitCount(1, 3000));
    // Leaves time for a callback that should not come, which the count of exactly one would then
    // catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<Heard> heard = CallbackLog::Get().All();
    ASSERT_EQ(1u, heard.size()) << heard.back().id;
    EXPECT_EQ("DEV-MARKER", heard[0].id);
    EXPECT_EQ(marker, heard[0].payload);

    // Every datagram got the peer line; only the marker got the received-data line.
    const std::string log = LogContents();
    // The peer address and port vary, so the search is for the fixed text after the last %d of the
    // format; the +2 steps over the %d itself.
    std::string peerTail = LogText::kClientAccepted;
    peerTail = peerTail.substr(peerTail.rfind("%d") + 2);
    // Five dropped datagrams and the marker make six peer lines.
    EXPECT_EQ(dropped.size() + 1, CountOf(log, peerTail));
    EXPECT_EQ(1u, CountOf(log, LogHead(LogText::kUdpReceived)));
}

TEST_F(UdpDiscovery, AddressChangeGoesTo30002AndItsFirstAnswerCompletesIt) {
    // The call blocks until an answer or the time-out, so it runs on its own while this thread
    // plays the device.
    auto call = ModifyAsync(kModifyText);

    FakeDevice::Datagram d;
    ASSERT_TRUE(m_device.Receive(kModifyPort, 3000, &d));
    ASSERT_EQ(kHead + kModifyText.size() + 1, d.bytes.size());
    const uint8_t* b = d.bytes.data();
    EXPECT_EQ("YUXA", std::string(b, b + 4));
    EXPECT_EQ(std::string(40, '0'), std::string(b + 4, b + 44));
    EXPECT_EQ(0, b[44]);
    // One less than the search's FFFFFFFF in the same field; the fake device puts the same number
    // in its answers.
    EXPECT_EQ(0xFFFFFFFEu, LoadBE32(b + 45));
    EXPECT_EQ(kModifyText.size(), LoadBE32(b + 49));
    EXPECT_EQ(0x00, b[53]);
    EXPECT_EQ(0x02, b[54]);
    EXPECT_EQ(kModifyText, std::string(b + 57, b + 57 + kModifyText.size()));
    EXPECT_EQ(0, d.bytes.back());
    EXPECT_EQ(m_channelPort, ntohs(d.from.sin_port));
    FakeDevice::Datagram other;
    EXPECT_FALSE(m_device.Receive(kSearchPort, 50, &other)) << "the address change reached 30001";

    // Two answers: the first completes the call, the second finds nothing pending.
    const std::string first = ModifyAnswer(0);
    // The results differ, 0 and 1, so the checks below can tell which answer completed the call
    // and which went to the callback.
    const std::string second = ModifyAnswer(1);
    ASSERT_TRUE(m_device.SendTo(kModifyPort, d.from, Frame("DEV-MODIFIED", 2, 0xFFFFFFFE, first)));
    ASSERT_TRUE(m_device.SendTo(kModifyPort, d.from, Frame("DEV-MODIFIED", 2, 0xFFFFFFFE, second)));

    const ModifyResult r = call.get();
    EXPECT_EQ(ORVIX_OK, r.rc);
    ASSERT_EQ(static_cast<int32_t>(first.size()), r.length);
    EXPECT_EQ(first, r.buffer.substr(0, first.size()));
    // The first byte past the answer keeps its fill, so the length returned is the sole mark of
    // where the answer ends; no NUL is added.
    EXPECT_EQ('x', r.buffer[first.size()]) << "more than the answer was copied";

    ASSERT_TRUE(CallbackLog::Get().WaitCount(1, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<Heard> heard = CallbackLog::Get().All();
    // One entry, the second answer: the one that completed the call is not handed to the callback
    // as well.
    ASSERT_EQ(1u, heard.size());
    EXPECT_EQ("DEV-MODIFIED", heard[0].id);
    EXPECT_EQ(2, heard[0].cmd);
    EXPECT_EQ(second, heard[0].payload);
}

TEST_F(UdpDiscovery, AddressChangeWithoutAnswerReturns2AfterTheCommandTimeOut) {
    Orvix_SetTimeOut(300);
    // Taken before the call starts, so the elapsed time cannot come out shorter than the wait
    // itself.
    const Clock::time_point start = Clock::now();
    auto call = ModifyAsync(kModifyText);
    FakeDevice::Datagram d;
    EXPECT_TRUE(m_device.Receive(kModifyPort, 3000, &d));  // sent, but never answered
    const ModifyResult r = call.get();
    const int64_t elapsed = MsSince(start);
    EXPECT_EQ(ORVIX_TIMEOUT, r.rc);
    // Allows 5 ms below the 300 ms set for timer and rounding differences; the upper bound is wide
    // so that a busy machine does not fail the test.
    EXPECT_GE(elapsed, 295);
    EXPECT_LT(elapsed, 3000);
    EXPECT_EQ(ORVIX_MAX_PAYLOAD, r.length);
    EXPECT_EQ(std::string(ORVIX_MAX_PAYLOAD, 'x'), r.buffer);
}

TEST_F(UdpDiscovery, AnswerLongerThanTheBufferGives8AndLeavesBufferAndLengthAlone) {
    std::string answer = ModifyAnswer(0);
    // Puts two blanks before the closing brace, 46 + 2 = 48, so the answer stays valid JSON and is
    // three times the size of the 16-byte buffer.
    answer.insert(answer.size() - 1, 48 - answer.size(), ' ');
    ASSERT_EQ(48u, answer.size());

    auto call = ModifyAsync(kModifyText, 16);
    FakeDevice::Datagram d;
    ASSERT_TRUE(m_device.Receive(kModifyPort, 3000, &d));
    ASSERT_TRUE(m_device.SendTo(kModifyPort, d.from, Frame("DEV-LONG", 2, 0xFFFFFFFE, answer)));
    const ModifyResult r = call.get();
    EXPECT_EQ(ORVIX_BUFFER_SMALL, r.rc);
    // The length stays at the caller's 16 and does not report the 48 bytes needed; that figure is
    // found in the log line.
    EXPECT_EQ(16, r.length);
    EXPECT_EQ(std::string(16, 'x'), r.buffer);
    EXPECT_EQ(1u, CountOf(LogContents(), LogTail(LogText::kModifyAnswerTooLong, 16, 48)));
}

TEST_F(UdpDiscovery, TextsThatCannotBeBuiltAreRefusedWith9AndNothingIsSent) {
    const std::string tooLong(81863, 'a');  // frame and NUL would exceed 81920 bytes
    char answer[16];
    struct Case {
        const char* what;
        const char* json;
        int32_t jsonLen;
        char* answer;
        bool withLength;
    };
    // Each row spoils one argument and keeps the rest usable, so a refusal can be put down to that
    // argument. The largest length also catches 32-bit arithmetic: adding the 57-byte header and
    // the NUL to it would overflow.
    const Case cases[] = {
        {"81863 bytes of text", tooLong.data(), 81863, answer, true},
        {"negative length", kModifyText.data(), -1, answer, true},
        {"largest length", kModifyText.data(), INT32_MAX, answer, true},
        {"null text with a length", nullptr, 5, answer, true},
        {"null answer buffer", kModifyText.data(), 10, nullptr, true},
        {"null answer length", kModifyText.data(), 10, answer, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memset(answer, 'x', sizeof(answer));
        int32_t len = sizeof(answer);
        EXPECT_EQ(ORVIX_BAD_REQUEST, Orvix_ModifyDeviceIPAndPort(c.json, c.jsonLen, c.answer,
                                                                 c.withLength ? &len : nullptr));
        EXPECT_EQ(int32_t{sizeof(answer)}, len);
        EXPECT_EQ(std::string(sizeof(answer), 'x'), std::string(answer, sizeof(answer)));
    }
    FakeDevice::Datagram d;
    EXPECT_FALSE(m_device.Receive(kModifyPort, 100, &d)) << "a refused text was broadcast";
}

// 81862 bytes of text make the largest frame the buffer holds; no UDP datagram is that big, so
// the send fails and the call reports a failed broadcast.
TEST_F(UdpDiscovery, LongestTextIsBuiltButItsDatagramCannotBeSent) {
    // 57 + 81862 + 1 = 81920, exactly the limit, so the text passes the check that refuses 81863.
    // A UDP datagram over IPv4 carries at most 65507 bytes, hence EMSGSIZE from the send.
    const std::string longest(81862, 'a');
    const ModifyResult r = Modify(longest, 64);
    EXPECT_EQ(ORVIX_FAILED, r.rc);
    EXPECT_EQ(1u, CountOf(LogContents(), LogHead(LogText::kBroadcastFailed, EMSGSIZE)));
}

// Restores the namespace's default route when the test ends.
class RouteRemoved {
public:
    // Remembers whether the removal worked, so the destructor puts back a route only if this
    // object took it away.
    RouteRemoved() : m_removed(netns::SetDefaultRoute(false)) {}
    ~RouteRemoved() {
        if (m_removed) netns::SetDefaultRoute(true);
    }
    bool Removed() const { return m_removed; }

private:
    bool m_removed;
};

TEST_F(UdpDiscovery, UnreachableBroadcastGives11FromSearchAnd3FromAddressChange) {
    {
        // The inner block ends the object's life before the last search, which needs the route.
        // The destructor also runs when the ASSERT leaves the test early, so later tests get their
        // route back.
        RouteRemoved route;
        ASSERT_TRUE(route.Removed());
        EXPECT_EQ(ORVIX_SEARCH_FAILED, Orvix_Search());
        EXPECT_EQ(ORVIX_FAILED, Modify(kModifyText).rc);
    }
    // One line for each of the two failed calls.
    EXPECT_EQ(2u, CountOf(LogContents(), LogHead(LogText::kBroadcastFailed, ENETUNREACH)));

    // With the route back the same channel sends again.
    EXPECT_EQ(ORVIX_OK, Orvix_Search());
    FakeDevice::Datagram d;
    EXPECT_TRUE(m_device.Receive(kSearchPort, 2000, &d));
}

// The library is started and stopped by the tests themselves.
class UdpRelease : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NETNS();
        CallbackLog::Get().Reset();
        Orvix_SetLogPath(m_logDir.Path().c_str());
        std::string error;
        ASSERT_TRUE(m_device.Open(&error)) << error;
    }
    // GoogleTest calls this even when SetUp or an ASSERT ended the test early. After a test that
    // has already released, it is a second release.
    void TearDown() override { Orvix_Release(); }

    TempDir m_logDir;
    FakeDevice m_device;
};

TEST_F(UdpRelease, TwentyQuickCyclesEachEndTheReceiveThreadAtRelease) {
    // A sanitizer starts a helper thread of its own with the first thread; let it do so now.
    std::thread([] {}).join();
    const int before = ThreadCount();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(1, Orvix_Init(0, 0));
        // Read while the channel exists, then compared with the search's source port to show that
        // the search came from this cycle's channel.
        const uint16_t port = CApplication::m_gpUDP->BoundPort();
        ASSERT_EQ(ORVIX_OK, Orvix_Search());
        FakeDevice::Datagram d;
        // Also takes the search off the device's socket, so the next cycle does not read this
        // one's datagram.
        ASSERT_TRUE(m_device.Receive(kSearchPort, 2000, &d));
        EXPECT_EQ(port, ntohs(d.from.sin_port));
        const Clock::time_point start = Clock::now();
        Orvix_Release();
        EXPECT_LT(MsSince(start), 1000);
    }
    // A thread that pthread_join has seen end may linger in /proc for a moment.
    for (int waited = 0; waited < 1000 && ThreadCount() != before; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Equal counts mean that none of the twenty cycles left a thread behind; even one leftover
    // would show.
    EXPECT_EQ(before, ThreadCount());
}

TEST_F(UdpRelease, ReleaseWhileAnswersKeepArrivingReturnsOnceTheReceiveThreadHasEnded) {
    ASSERT_EQ(1, Orvix_Init(0, 0));
    Orvix_SetCallBack(&CallbackLog::OnDevice);
    CallbackLog::Get().SetDelay(20);  // the thread is inside the callback most of the time
    sockaddr_in channel{};
    channel.sin_family = AF_INET;
    channel.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    channel.sin_port = htons(CApplication::m_gpUDP->BoundPort());

    ScopedThread sender([&](const std::atomic<bool>& stop) {
        const std::vector<uint8_t> answer = Frame("DEV-STREAM", 1, 1, SearchAnswer("DEV-STREAM"));
        // At 2 ms a step the stream lasts at least 5 seconds unless stopped. The callback takes 20
        // ms, so about ten datagrams arrive during each one and more are waiting when the release
        // begins.
        for (int i = 0; i < 2500 && !stop.load(); ++i) {
            m_device.SendTo(kSearchPort, channel, answer);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_TRUE(CallbackLog::Get().WaitCount(3, 3000));
    // Release while the receive thread is inside a callback, not in its pause after one.
    for (int waited = 0; waited < 2000 && CallbackLog::Get().Inside() == 0; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Without a callback in progress at this point, the release would not be put to the test it is
    // meant for.
    ASSERT_EQ(1, CallbackLog::Get().Inside());

    const Clock::time_point start = Clock::now();
    Orvix_Release();
    const int64_t elapsed = MsSince(start);
    EXPECT_EQ(0, CallbackLog::Get().Inside()) << "a callback still runs after Orvix_Release";
    // The sender is still running during the 200 ms pause, so a receive thread that had outlived
    // the release would have datagrams to hand on and the count would rise.
    const size_t heard = CallbackLog::Get().Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(heard, CallbackLog::Get().Count()) << "a callback ran after Orvix_Release";
    sender.Join();
    // Well under the 5 seconds of the stream, so a release that waited for the datagrams to stop
    // would fail here.
    EXPECT_LT(elapsed, 2000);
}

}  // namespace
