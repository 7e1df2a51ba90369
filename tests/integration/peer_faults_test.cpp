// Faults that peers and hosts can provoke, against the real listener and simulated devices:
// refused peers that must not stay for ever, the offline report of a connection that
// re-registers under another name, "result" values that do not fit 32 bits, device messages
// whose text is no JSON object, and the log lines that say what happened.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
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

// Texts that are no JSON object reach the device callback as they are and are answered; the
// device would otherwise send them again for ever.
TEST_F(PeerFaults, RecordsThatAreNoJsonObjectAreHandedOnAndAnswered) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string heartbeat = bom + "{\"command\":\"COM_HEARTBEAT_YX\"}";
    const std::string record = bom + "{\"command\":\"COM_UPLOAD_RECORD_YX\"}";
    const std::string array = "[{\"command\":\"COM_UPLOAD_EVENT_YX\"}]";
    devsim::DeviceSim& device = AddDevice("BOMDEV001");
    const std::optional<std::string> beat = device.Heartbeat(3000, heartbeat);
    ASSERT_TRUE(beat.has_value());
    EXPECT_NE(std::string::npos, beat->find("\"COM_HEARTBEAT_YX\""));
    const std::optional<std::string> accepted = device.SendReport(92, record, 3000);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_NE(std::string::npos, accepted->find("\"result\":0"));
    Recorder::Get().SetVerdict(false);
    const std::optional<std::string> refused = device.SendReport(93, array, 3000);
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(std::string::npos, refused->find("\"result\":1"));

    const std::vector<harness::Event> seen = Recorder::Get().Device();
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(heartbeat, seen[0].json);
    EXPECT_EQ(record, seen[1].json);
    EXPECT_EQ(array, seen[2].json);
    EXPECT_EQ(3u, LibraryStats().droppedJson);
}

// A host without a need-response callback admits nobody; one line per connection says why.
class NoNeedResponse : public LibraryTest {
protected:
    void SetUp() override {
        Recorder::Get().Reset();
        Orvix_SetLogPath(m_logDir.Path().c_str());
        ASSERT_EQ(1, Orvix_Init(0, 2));
        Orvix_SetCallBack(&Recorder::OnDevice);
        Orvix_SetOfflineCallBack(&Recorder::OnOffline);
        m_port = CApplication::m_gpOVS->BoundPort();
    }
};

TEST_F(NoNeedResponse, RegistrationsAreNeitherAnsweredNorAdmittedAndOneLinePerConnectionSaysSo) {
    LogLines log;
    const std::string line = "未设置注册回调";
    devsim::DeviceSim& first = AddDevice("NOBODY001", false);
    EXPECT_FALSE(first.Register(500));
    EXPECT_FALSE(first.Register(500));  // the same connection again: no second line
    EXPECT_TRUE(Eventually([&] { return log.Count(line) == 1; }));
    devsim::DeviceSim& second = AddDevice("NOBODY002", false);
    EXPECT_FALSE(second.Register(500));
    EXPECT_TRUE(Eventually([&] { return log.Count(line) == 2; }));
    EXPECT_EQ(1u, log.Count("DeviceID=NOBODY002,IP=127.0.0.1"));
    EXPECT_EQ(ORVIX_NO_DEVICE, Orvix_IsOnline("NOBODY001"));
    EXPECT_TRUE(Recorder::Get().Device().empty());
}

}  // namespace
