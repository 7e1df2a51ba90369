// The hand-over of the pending address change under load: a device answers every address
// change while a second sender keeps firing address-change answers at the channel, and the host
// thread issues one short address change after the other, so that answers land while the
// pending request is being replaced. Every answer must reach at most one place, intact.
#include <set>

#include "UdpFixture.h"

namespace {

using namespace udptest;
using Clock = std::chrono::steady_clock;

const std::string kPrefix = "{\"command\":\"COM_MODIFY_IP_PORT_YX\",\"result\":0,\"from\":\"";

std::string Answer(const char* from, int n) {
    return kPrefix + from + "\",\"n\":" + std::to_string(n) + "}";
}

// One of the texts that Answer makes.
bool IsAnswer(const std::string& s) {
    if (s.compare(0, kPrefix.size(), kPrefix) != 0 || s.back() != '}') return false;
    const size_t digits = s.find("\",\"n\":");
    if (digits == std::string::npos) return false;
    const std::string from = s.substr(kPrefix.size(), digits - kPrefix.size());
    const std::string n = s.substr(digits + 6, s.size() - digits - 7);
    return (from == "device" || from == "hammer") && !n.empty() &&
           n.find_first_not_of("0123456789") == std::string::npos;
}

class UdpHandover : public LibraryInNetns {};

TEST_F(UdpHandover, AnswersRacingReplacedAddressChangesArriveOnceAndIntact) {
    Orvix_SetTimeOut(30);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);

    ScopedThread device([&](const std::atomic<bool>& stop) {
        for (int n = 0; !stop.load() && Clock::now() < deadline;) {
            FakeDevice::Datagram d;
            if (m_device.Receive(kModifyPort, 20, &d))
                m_device.SendTo(kModifyPort, d.from,
                                Frame("DEV-ANSWERS", 2, 0xFFFFFFFE, Answer("device", n++)));
        }
    });
    ScopedThread hammer([&](const std::atomic<bool>& stop) {
        const sockaddr_in channel = Channel();
        for (int n = 0; n < 4000 && !stop.load() && Clock::now() < deadline; ++n) {
            m_device.SendTo(kSearchPort, channel,
                            Frame("DEV-HAMMER", 2, 0xFFFFFFFE, Answer("hammer", n)));
            // Slower than the channel drains (one datagram per 10 ms), so no backlog builds up
            // and answers also meet an empty slot.
            std::this_thread::sleep_for(std::chrono::milliseconds(12));
        }
    });

    std::vector<std::string> answered;
    int calls = 0;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    for (; calls < 150 && Clock::now() < end; ++calls) {
        const std::string text =
            "{\"command\":\"COM_MODIFY_IP_PORT_YX\",\"n\":" + std::to_string(calls) + "}";
        const ModifyResult r = Modify(text);
        if (r.rc == ORVIX_OK) {
            EXPECT_GT(r.length, 0);
            answered.push_back(
                r.buffer.substr(0, static_cast<size_t>(r.length > 0 ? r.length : 0)));
        } else {
            EXPECT_EQ(ORVIX_TIMEOUT, r.rc) << "call " << calls;
        }
        // A varying gap, so that answers land before, during and after the next replacement.
        std::this_thread::sleep_for(std::chrono::milliseconds(calls % 5 * 3));
    }
    device.Join();
    hammer.Join();
    Orvix_Release();  // no callback after this

    std::set<std::string> seen;
    for (const std::string& a : answered) {
        EXPECT_TRUE(IsAnswer(a)) << "torn answer: " << a;
        EXPECT_TRUE(seen.insert(a).second) << "answer delivered twice: " << a;
    }
    for (const Heard& h : CallbackLog::Get().All()) {
        EXPECT_EQ(2, h.cmd);
        EXPECT_TRUE(IsAnswer(h.payload)) << "torn answer: " << h.payload;
        EXPECT_TRUE(seen.insert(h.payload).second) << "answer delivered twice: " << h.payload;
    }
    EXPECT_GT(answered.size(), 0u) << calls << " calls, none answered";
    printf("%d address changes, %zu answered, %zu answers to the callback\n", calls,
           answered.size(), CallbackLog::Get().Count());
}

}  // namespace
