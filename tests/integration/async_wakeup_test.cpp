// Asynchronous commands are written by the connections' send threads, which sleep between
// frames and are woken for each one queued while they sleep. A wake-up lost on the way leaves
// a frame in its queue with nobody to write it: the command would only end at its time-out,
// far beyond what this test waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "HostHarness.h"
#include "orvix.h"

namespace {
using harness::LibraryTest;

constexpr uint16_t kCmd = 21;
constexpr int kDevices = 6;
constexpr int kRounds = 400;
constexpr int kIssuers = 2;

struct Outcomes {
    std::atomic<int> answered{0};
    std::atomic<int> other{0};
};

void OnAnswer(void* user, const char*, uint16_t, int result, const char*, int32_t) {
    auto* outcomes = static_cast<Outcomes*>(user);
    (result == ORVIX_OK ? outcomes->answered : outcomes->other).fetch_add(1);
}

class AsyncWakeups : public LibraryTest {};

// Two host threads issue round after round over the same devices, with pauses of varied
// length between rounds, so that a command finds its send thread awake, just gone to sleep,
// asleep, or already asked to wake by the other thread.
TEST_F(AsyncWakeups, EveryCommandLeavesWhileSendThreadsSleepAndWakeBetweenThem) {
    Orvix_SetTimeOut(120000);  // far beyond the wait below: only a write ends a command here
    std::vector<std::string> ids;
    for (int d = 0; d < kDevices; ++d) {
        ids.push_back("WAKE" + std::to_string(1000 + d));
        AddDevice(ids.back());
    }
    const std::string text = "{\"command\":\"COM_READ_TIME_YX\"}";
    Outcomes outcomes;
    std::atomic<int> refused{0};
    std::vector<std::thread> issuers;
    for (int t = 0; t < kIssuers; ++t) {
        issuers.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                for (const std::string& id : ids) {
                    if (Orvix_CommonAsync(id.c_str(), kCmd, text.c_str(),
                                          static_cast<int32_t>(text.size()), &OnAnswer,
                                          &outcomes) != ORVIX_OK)
                        refused.fetch_add(1);
                }
                std::this_thread::sleep_for(std::chrono::microseconds((r * 37 + t * 11) % 300));
            }
        });
    }
    for (auto& i : issuers) i.join();
    ASSERT_EQ(0, refused.load());
    const int total = kIssuers * kRounds * kDevices;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (outcomes.answered.load() + outcomes.other.load() < total &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(total, outcomes.answered.load()) << outcomes.other.load() << " ended otherwise";
    EXPECT_EQ(0, outcomes.other.load());
}

}  // namespace
