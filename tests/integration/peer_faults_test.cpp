// Faults that peers and hosts can provoke, against the real listener and simulated devices:
// refused peers that must not stay for ever, the offline report of a connection that
// re-registers under another name, "result" values that do not fit 32 bits, device messages
// whose text is no JSON object, and the log lines that say what happened.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "HostHarness.h"
#include "orvix.h"

namespace {
using harness::LibraryTest;
using harness::LogLines;
using harness::Recorder;
using harness::RegistrationFrame;

constexpr int kWaitMs = 5000;
const std::string kReadTime = "{\"command\":\"COM_READ_TIME_YX\"}";

OrvixStats LibraryStats() {
    OrvixStats s;
    memset(&s, 0, sizeof s);
    s.size = sizeof s;
    EXPECT_EQ(ORVIX_OK, Orvix_GetStats(&s));
    return s;
}

bool Eventually(const std::function<bool()>& pred, int timeoutMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class PeerFaults : public LibraryTest {
protected:
    int LogLevel() const override { return 2; }
    void TearDown() override {
        LibraryTest::TearDown();
        Orvix_SetRegisterTimeOut(60000);
        Orvix_SetMaxUnregistered(1024);
    }
};

// Refused peers count as unregistered from their refusal on: beyond the bound the oldest are
// closed at once, the rest at the deadline, while a registered device is served throughout.
TEST_F(PeerFaults, RefusedPeersAreClosedByTheBoundAndTheDeadline) {
    constexpr int kBound = 3;
    constexpr int kRefused = 5;
    constexpr int kDeadlineMs = 800;
    Orvix_SetRegisterTimeOut(kDeadlineMs);
    Orvix_SetMaxUnregistered(kBound);
    AddDevice("SERVED0001");
    std::vector<devsim::DeviceSim*> refused;
    for (int i = 0; i < kRefused; ++i) {
        const std::string id = "REFUSED" + std::to_string(i);
        Recorder::Get().Reject(id);
        refused.push_back(&AddDevice(id));
        EXPECT_EQ(1, refused.back()->RegistrationResult().value_or(-1)) << id;
    }
    // The two refused first are over the bound; the newest three wait for the deadline.
    for (int i = 0; i < kRefused - kBound; ++i)
        EXPECT_TRUE(refused[i]->WaitDisconnected(kWaitMs)) << "peer " << i;
    for (int i = kRefused - kBound; i < kRefused; ++i)
        EXPECT_TRUE(refused[i]->IsConnected()) << "peer " << i << " closed before its deadline";
    EXPECT_EQ(ORVIX_OK, Command("SERVED0001", ORVIX_CMD_READ_TIME, kReadTime));

    for (int i = kRefused - kBound; i < kRefused; ++i)
        EXPECT_TRUE(refused[i]->WaitDisconnected(kDeadlineMs + kWaitMs)) << "peer " << i;
    EXPECT_TRUE(Recorder::Get().WaitFor(
        [] { return Recorder::Get().CountOffline("") == static_cast<size_t>(kRefused); }));
    const OrvixStats s = LibraryStats();
    EXPECT_EQ(static_cast<uint64_t>(kRefused), s.registrationsRefused);
    EXPECT_EQ(static_cast<uint64_t>(kRefused), s.unregisteredClosed);
    EXPECT_EQ(ORVIX_OK, Command("SERVED0001", ORVIX_CMD_READ_TIME, kReadTime));
    EXPECT_EQ(0u, Recorder::Get().CountOfflineLocked("SERVED0001"));
}

TEST_F(PeerFaults, ConnectionRefusedUnderANewNameIsReportedOfflineUnderItsOldOne) {
    devsim::DeviceSim& device = AddDevice("FIRST0001");
    Recorder::Get().Reject("SECOND001");
    ASSERT_TRUE(device.SendRaw(RegistrationFrame("SECOND001")));
    ASSERT_TRUE(Recorder::Get().WaitFor([] { return Recorder::Get().CountRegistrations() == 2; }));
    EXPECT_TRUE(Eventually([] { return LibraryStats().registrationsRefused == 1; }));
    EXPECT_EQ(ORVIX_NO_DEVICE, Orvix_IsOnline("FIRST0001"));
    device.Close();
    ASSERT_TRUE(Recorder::Get().WaitFor([] { return !Recorder::Get().m_offline.empty(); }));
    EXPECT_EQ(std::vector<std::string>{"FIRST0001"}, Recorder::Get().Offline());
}

// Only an integer "result" of 0 admits a device or makes a command succeed: values beyond 32
// bits do not wrap to 0, and a fraction is no integer.
TEST_F(PeerFaults, ResultsBeyondThirtyTwoBitsOrWithAFractionFail) {
    const struct {
        const char* id;
        const char* result;
        int command;  // what Orvix_Common returns for an answer with this "result"
    } cases[] = {
        {"WRAPS0001", "4294967296", ORVIX_FAILED},
        {"NEGWRAP01", "-4294967296", ORVIX_FAILED},
        {"FRACTION1", "0.5", ORVIX_FAILED},
        {"ZEROFRAC1", "0.0", ORVIX_FAILED},
    };
    AddDevice("ANSWERS01");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Recorder::Get().SetRegistrationAnswer(
            c.id, std::string("{\"command\":\"COM_DEV_REGISTER_YX\",\"result\":") + c.result + "}");
        devsim::DeviceSim& device = AddDevice(c.id);
        EXPECT_EQ(1, device.RegistrationResult().value_or(-1));
        EXPECT_EQ(ORVIX_NO_DEVICE, Orvix_IsOnline(c.id));
    }
    const struct {
        const char* answer;
        int rc;
    } answers[] = {
        {"{\"command\":\"COM_READ_TIME_YX\",\"result\":4294967296}", ORVIX_FAILED},
        {"{\"command\":\"COM_READ_TIME_YX\",\"result\":-4294967295}", ORVIX_FAILED},
        {"{\"command\":\"COM_READ_TIME_YX\",\"result\":0.25}", ORVIX_FAILED},
        {"{\"command\":\"COM_READ_TIME_YX\",\"result\":2147483647}", ORVIX_FAILED},
        {"{\"command\":\"COM_READ_TIME_YX\",\"result\":0}", ORVIX_OK},
        {"{\"command\":\"COM_READ_TIME_YX\"}", ORVIX_OK},                   // missing: reads as 0
        {"{\"command\":\"COM_READ_TIME_YX\",\"result\":\"7\"}", ORVIX_OK},  // text: reads as 0
    };
    devsim::DeviceSim& device = *m_devices.front();
    for (const auto& a : answers) {
        SCOPED_TRACE(a.answer);
        const std::string reply = a.answer;
        device.SetAnswerHook([reply](uint16_t, const std::string&) { return reply; });
        EXPECT_EQ(a.rc, Command("ANSWERS01", ORVIX_CMD_READ_TIME, kReadTime));
        std::promise<int> told;
        auto cb = [](void* user, const char*, uint16_t, int result, const char*, int32_t) {
            static_cast<std::promise<int>*>(user)->set_value(result);
        };
        ASSERT_EQ(ORVIX_OK, Orvix_CommonAsync("ANSWERS01", ORVIX_CMD_READ_TIME, kReadTime.data(),
                                              static_cast<int32_t>(kReadTime.size()), cb, &told));
        std::future<int> result = told.get_future();
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(5)));
        EXPECT_EQ(a.rc, result.get());
    }
}

}  // namespace
