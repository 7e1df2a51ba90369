// The registry's watch sleeps while no limit or deadline is due, and whatever brings one closer
// wakes it: a limit set while devices are on line, an asynchronous command, a connection's end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "HostHarness.h"
#include "device/DeviceMgr.h"
#include "orvix.h"

namespace {
using harness::LibraryTest;
using harness::Recorder;

const std::string kReadTime = "{\"command\":\"COM_READ_TIME_YX\"}";

std::atomic<int> g_asyncResult{-1};

void OnAnswer(void*, const char*, uint16_t, int result, const char*, int32_t) {
    g_asyncResult = result;
}

class Watch : public LibraryTest {
protected:
    void TearDown() override {
        Orvix_SetIdleTimeOut(0);
        LibraryTest::TearDown();
    }
    static uint64_t Passes() { return CApplication::m_gpDevMgr->WatchPasses(); }
};

TEST_F(Watch, SleepsWhileNothingIsDueAndWakesForWhatBringsALimitCloser) {
    devsim::DeviceSim& silent = AddDevice("WATCH001");
    devsim::DeviceSim& mute = AddDevice("WATCH002");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t before = Passes();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(before, Passes()) << "passes with nothing due";

    // An asynchronous command that is never answered times out, though nothing else is due.
    mute.SetAnswerPolicy(devsim::AnswerPolicy::Never);
    Orvix_SetTimeOut(300);
    g_asyncResult = -1;
    ASSERT_EQ(ORVIX_OK,
              Orvix_CommonAsync("WATCH002", 21, kReadTime.c_str(),
                                static_cast<int32_t>(kReadTime.size()), &OnAnswer, nullptr));
    EXPECT_TRUE(Recorder::Get().WaitFor([] { return g_asyncResult.load() != -1; }, 3000));
    EXPECT_EQ(ORVIX_TIMEOUT, g_asyncResult.load());

    // An idle limit set while both are on line ends both silent devices.
    Orvix_SetIdleTimeOut(300);
    EXPECT_TRUE(Recorder::Get().WaitFor(
        [] {
            return Recorder::Get().CountOffline("WATCH001") == 1 &&
                   Recorder::Get().CountOffline("WATCH002") == 1;
        },
        3000));
    EXPECT_TRUE(silent.WaitDisconnected(1000));
    // Their ends wake the watch to reap them, with no new connection to do it.
    for (int i = 0; i < 60 && CApplication::m_gpDevMgr->Count() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0u, CApplication::m_gpDevMgr->Count());
}
}  // namespace
