// Faults that peers and hosts can provoke, against the real listener and simulated devices:
// refused peers that must not stay for ever, the offline report of a connection that
// re-registers under another name, "result" values that do not fit 32 bits, device messages
// whose text is no JSON object, and the log lines that say what happened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <stdexcept>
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

// A blocking command whose request outlived the device's request time-out has left the lists;
// its caller still waits, and the end of the connection must reach it at once.
TEST_F(PeerFaults, CommandTakenOffTheListForItsAgeIsLostAtOnceWhenItsConnectionEnds) {
    devsim::DeviceSim& device = AddDevice("AGED00001");
    device.SetAnswerPolicy(devsim::AnswerPolicy::Never);
    ASSERT_EQ(ORVIX_OK, Orvix_SetDeviceTimeOut("AGED00001", 200));
    Orvix_SetTimeOut(8000);
    std::promise<int> rc;
    std::thread caller([&] { rc.set_value(Command("AGED00001", ORVIX_CMD_READ_TIME, kReadTime)); });
    ASSERT_TRUE(device.WaitCommandsReceived(1, kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Any answer frame makes the connection sweep its aged requests.
    ASSERT_TRUE(device.SendReport(ORVIX_CMD_READ_TIME, kReadTime, 0).has_value());
    EXPECT_TRUE(Eventually([] { return LibraryStats().answersLate == 1; }));
    const auto closed = std::chrono::steady_clock::now();
    device.Close();
    std::future<int> result = rc.get_future();
    EXPECT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(3)));
    caller.join();
    EXPECT_EQ(ORVIX_CONN_LOST, result.get());
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(3));
}

// Each completion and the offline report run once, whatever an earlier one throws.
TEST_F(PeerFaults, CompletionThatThrowsSkipsNeitherTheOthersNorTheOfflineReport) {
    devsim::DeviceSim& device = AddDevice("THROWS001");
    device.SetAnswerPolicy(devsim::AnswerPolicy::Never);
    struct Told {
        std::atomic<int> calls{0};
        std::atomic<int> lost{0};
    } told;
    auto throwing = [](void* user, const char*, uint16_t, int result, const char*, int32_t) {
        auto* t = static_cast<Told*>(user);
        t->calls.fetch_add(1);
        t->lost.fetch_add(result == ORVIX_CONN_LOST ? 1 : 0);
        throw std::runtime_error("host bug");
    };
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(ORVIX_OK,
                  Orvix_CommonAsync("THROWS001", ORVIX_CMD_READ_TIME, kReadTime.data(),
                                    static_cast<int32_t>(kReadTime.size()), throwing, &told));
    ASSERT_TRUE(device.WaitCommandsReceived(3, kWaitMs));
    device.Close();
    EXPECT_TRUE(
        Recorder::Get().WaitFor([] { return Recorder::Get().CountOffline("THROWS001") == 1; }));
    EXPECT_TRUE(Eventually([&] { return told.calls.load() == 3; })) << told.calls.load();
    EXPECT_EQ(3, told.lost.load());
}

// The key log restarted with ORVIX_KEYLOG naming path; the callbacks set again.
class KeyLogFile : public PeerFaults {
protected:
    // Restarts the library with the key log at path; false when Orvix_Init did not return
    // within 3 s (a FIFO without a reader is then opened for reading, which lets it go on).
    bool RestartWithKeyLog(const std::string& path) {
        m_devices.clear();
        Orvix_Release();
        setenv("ORVIX_KEYLOG", path.c_str(), 1);
        std::future<int> init = std::async(std::launch::async, [] { return Orvix_Init(0, 2); });
        const bool returned = init.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        if (!returned) {
            const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            init.wait();
            if (reader >= 0) close(reader);
        }
        unsetenv("ORVIX_KEYLOG");
        EXPECT_EQ(1, init.get());
        Orvix_SetCallBack(&Recorder::OnDevice);
        Orvix_SetNeedResponseCallBack(&Recorder::OnNeedResponse);
        Orvix_SetOfflineCallBack(&Recorder::OnOffline);
        m_port = CApplication::m_gpOVS->BoundPort();
        return returned;
    }
    static std::string Contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// Only a private regular file receives keys: a readable file is left alone, a FIFO does not
// hold the start up, and a fresh file is made 0600.
TEST_F(KeyLogFile, OnlyAPrivateRegularFileReceivesKeys) {
    const struct {
        const char* what;
        mode_t make;  // 0: nothing there; S_IFIFO | mode: a FIFO; else a regular file's mode
        bool written;
    } cases[] = {
        {"fresh path", 0, true},
        {"existing 0600 file", 0600, true},
        {"existing 0644 file", 0644, false},
        {"existing 0660 file", 0660, false},
        {"FIFO without a reader", S_IFIFO | 0600, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = m_logDir.Path() + "/keys" + std::to_string(n++);
        if ((c.make & S_IFIFO) != 0) {
            ASSERT_EQ(0, mkfifo(path.c_str(), c.make & 0777));
        } else if (c.make != 0) {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(0, fchmod(fd, c.make));
            close(fd);
        }
        EXPECT_TRUE(RestartWithKeyLog(path)) << "Orvix_Init blocked on the key log";
        AddDevice("KEYED0001");
        if ((c.make & S_IFIFO) != 0) continue;
        struct stat st {};
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(c.make == 0 ? 0600u : c.make, st.st_mode & 0777u);
        const std::string text = Contents(path);
        EXPECT_EQ(c.written, text.rfind("ORVIX_KEY KEYED0001 127.0.0.1:", 0) == 0) << text;
        if (!c.written) {
            EXPECT_EQ("", text);
        }
    }
}

// An identifier's control bytes cannot end a line: neither in the key log nor in a log line.
TEST_F(KeyLogFile, IdentifierBytesThatWouldForgeALineAreEscaped) {
    const std::string path = m_logDir.Path() + "/keys";
    ASSERT_TRUE(RestartWithKeyLog(path));
    LogLines log;
    const std::string forged = "AB\nORVIX_KEY VICTIM0";
    ASSERT_EQ(20u, forged.size());
    devsim::DeviceSim& device = AddDevice(forged);
    device.Close();
    ASSERT_TRUE(Recorder::Get().WaitFor([&] { return Recorder::Get().CountOffline(forged) == 1; }));
    const std::string text = Contents(path);
    EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n')) << text;
    EXPECT_EQ(0u, text.rfind("ORVIX_KEY AB\\x0AORVIX_KEY\\x20VICTIM0 127.0.0.1:", 0)) << text;
    EXPECT_TRUE(Eventually(
        [&] { return log.Count("DeviceID=AB\\x0AORVIX_KEY\\x20VICTIM0,IP=127.0.0.1") >= 1; }));
    EXPECT_EQ(0u, log.Count("DeviceID=AB\n"));
}

}  // namespace
