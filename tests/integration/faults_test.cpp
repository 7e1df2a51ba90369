// Faults a host must see, against the real listener and simulated devices: access control while
// a registration is decided, registrations that fail closed, offline reports that agree with
// who is on line, calls that return as soon as their connection is gone, a listener that never
// waits for a host callback, descriptor 0, the idle limit, and the log lines of each fault.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Frame.h"
#include "HostHarness.h"
#include "orvix.h"

namespace {
using harness::LibraryTest;
using harness::LogLines;
using harness::LogRecord;
using harness::LogRecords;
using harness::Recorder;
using harness::RegistrationFrame;

// Provokes faults between host, library and device, and checks what the host is told and who stays
// reachable. The Recorder plays the host: tests set its registration answers, verdicts, delays and
// hooks before the event that triggers the callback, then wait on its counts instead of guessing
// at timing. Reachability is checked from both ends, through result codes and through the
// simulated devices' counts of commands received. Order matters throughout, since many cases
// depend on a callback still running or a command still waiting when the next step happens.
const std::string kReadTime = "{\"command\":\"COM_READ_TIME_YX\"}";

class Faults : public LibraryTest {
protected:
    // The base SetUp sets the command time-out again for each test but not the idle limit, so the
    // limit is cleared here to keep it out of the next test.
    void TearDown() override {
        Orvix_SetIdleTimeOut(0);
        LibraryTest::TearDown();
    }
};

TEST_F(Faults, ConnectionRegisteringUnderAnotherIdentifierIsReachableAsNeitherMeanwhile) {
    devsim::DeviceSim& real = AddDevice("REAL0001");
    devsim::DeviceSim& other = AddDevice("OTHER001");
    // Set after the real device has registered, so this refusal meets the second claim alone. The
    // 1500 ms in the callback are the window in which the checks below run.
    Recorder::Get().SetRegistrationAnswer(
        "REAL0001", "{\"command\":\"COM_DEV_REGISTER_YX\",\"result\":1}", 1500);
    ASSERT_TRUE(other.SendRaw(RegistrationFrame("REAL0001")));
    // Two registrations came from AddDevice and the third is the raw frame. The recorder notes it
    // before it sleeps, so a count of 3 means that the callback is still deciding.
    ASSERT_TRUE(Recorder::Get().WaitFor(
        [] { return Recorder::Get().CountRegistrations() == 3; }));  // deciding now

    EXPECT_EQ(ORVIX_ONLINE, Orvix_IsOnline("REAL0001"));
    EXPECT_EQ(ORVIX_OK, Command("REAL0001", 21, kReadTime));
    EXPECT_EQ(1u, real.GetCounters().commandsReceived);
    // Claiming another identifier costs the connection its old one at once, before the host has
    // answered.
    EXPECT_EQ(ORVIX_NO_DEVICE, Orvix_IsOnline("OTHER001"));
    EXPECT_EQ(0u, other.GetCounters().commandsReceived);

    // 200 ms more than the callback's delay. The refusal must neither disturb the real device nor
    // give the other connection its first identifier back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));  // refused by now
    EXPECT_EQ(ORVIX_OK, Command("REAL0001", 21, kReadTime));
    EXPECT_EQ(2u, real.GetCounters().commandsReceived);
    EXPECT_EQ(0u, other.GetCounters().commandsReceived);
    EXPECT_EQ(ORVIX_NO_DEVICE, Orvix_IsOnline("OTHER001"));
}

TEST_F(Faults, RegistrationAnswersThatAreNoJsonWithAnIntegerResultRefuse) {
    const struct {
        const char* id;
        const char* answer;
    } cases[] = {
        {"EMPTY001", ""},
        {"NOTJSON1", "accepted, please"},
        {"NORESULT", "{\"command\":\"COM_DEV_REGISTER_YX\"}"},
        {"TEXTRES1", "{\"command\":\"COM_DEV_REGISTER_YX\",\"result\":\"0\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The recorder hands this text over as it stands, so the library has to judge it. The last
        // case has a result of "0" as a string, which must not pass for the integer 0.
        Recorder::Get().SetRegistrationAnswer(c.id, c.answer);
        devsim::DeviceSim& device = AddDevice(c.id);
        // A refusal still reaches the device as result 1; the -1 would show that no result came at
        // all.
        EXPECT_EQ(1, device.RegistrationResult().value_or(-1));
        EXPECT_EQ(ORVIX_NO_DEVICE, Orvix_IsOnline(c.id));
        EXPECT_FALSE(device.SendReport(92, "{\"command\":\"COM_UPLOAD_RECORD_YX\"}", 300));
    }
    EXPECT_TRUE(Recorder::Get().Device().empty());
}

TEST_F(Faults, OfflineReportNamesTheDeviceOnlyWhenNoOtherConnectionOfItRuns) {
    devsim::DeviceSim& older = AddDevice("TWICE001");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    devsim::DeviceSim& newer = AddDevice("TWICE001");
    // Takes effect for the third connection; the two before it have already been accepted.
    Recorder::Get().Reject("TWICE001");
    devsim::DeviceSim& refused = AddDevice("TWICE001");  // claims the identifier, refused
    EXPECT_EQ(1, refused.RegistrationResult().value_or(-1));

    const struct {
        const char* what;
        devsim::DeviceSim* ending;
        // Both counts are totals since the start of the test, not per step: the blank reports go
        // 1, 2, 2 while the named one appears with the last connection.
        size_t named;   // reports naming the device after this end
        size_t blank;   // reports with ""
    } steps[] = {
        {"refused peer ends", &refused, 0, 1},
        {"older ends while the newer runs", &older, 0, 2},
        {"last connection ends", &newer, 1, 2},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.ending->Close();
        EXPECT_TRUE(Recorder::Get().WaitFor([&] {
            // CountOffline takes no lock, as WaitFor already holds it here; CountOfflineLocked
            // would lock the same mutex a second time.
            return Recorder::Get().CountOffline("TWICE001") == s.named &&
                   Recorder::Get().CountOffline("") == s.blank;
        }));
    }
}

TEST_F(Faults, CommandWaitingOnAConnectionThatEndsReturnsConnectionLost) {
    Orvix_SetTimeOut(20000);  // a time-out would take 20 s
    devsim::DeviceSim& device = AddDevice("GONE0001");
    device.SetAnswerPolicy(devsim::AnswerPolicy::Never);
    std::atomic<int> rc{-1};
    std::thread waiter([&] { rc = Command("GONE0001", 21, kReadTime); });
    // The command must be on the device before the connection closes; otherwise the call might
    // find no device instead of losing its connection.
    ASSERT_TRUE(device.WaitCommandsReceived(1, 3000));
    device.Close();
    waiter.join();
    EXPECT_EQ(ORVIX_CONN_LOST, rc.load());
    EXPECT_STRNE("unknown result code", Orvix_StrError(ORVIX_CONN_LOST));
}

TEST_F(Faults, CommandToTheDeviceWhoseCallbackRunsReturnsAtOnceAnotherDeviceIsServed) {
    Orvix_SetTimeOut(20000);
    AddDevice("OTHER002");
    devsim::DeviceSim& device = AddDevice("SELF0001");
    std::mutex m;
    std::vector<int> results;
    Recorder::Get().SetDeviceHook([&](const std::string& id, uint16_t cmd) {
        // The hook runs for the events of every device, so it picks out the heartbeat (90) of the
        // one under test.
        if (id != "SELF0001" || cmd != 90) return;
        const int self = Command("SELF0001", 21, kReadTime);
        const int other = Command("OTHER002", 21, kReadTime);
        std::lock_guard<std::mutex> lock(m);
        results = {self, other};
    });
    // The heartbeat may take 5 s and a command 20 s, so a command to the device itself that waited
    // for its answer would fail this line.
    ASSERT_TRUE(device.Heartbeat(5000).has_value());
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ((std::vector<int>{ORVIX_IN_CALLBACK, ORVIX_OK}), results);
    EXPECT_EQ(0u, device.GetCounters().commandsReceived);
}

TEST_F(Faults, SlowOfflineCallbackDoesNotHoldUpANewDevice) {
    devsim::DeviceSim& first = AddDevice("SLOWOFF1");
    Recorder::Get().SetOfflineDelay(3000);
    first.Close();
    ASSERT_TRUE(Recorder::Get().WaitFor([] { return Recorder::Get().CountOffline("SLOWOFF1") == 1; }));
    // The offline callback sleeps for 3 s; the new device is answered meanwhile.
    devsim::DeviceSim second(DeviceOptions("AFTER001"));
    ASSERT_TRUE(second.Connect());
    // The 1 s limit is shorter than the 3 s callback, so a registration held up by that callback
    // fails here. AddDevice would allow 3 s, too long to tell the two apart.
    EXPECT_TRUE(second.Register(1000)) << second.LastError();
    Recorder::Get().SetOfflineDelay(0);
}

// The device runs in a process of its own, so that the only descriptor this process opens
// meanwhile is the listener's accepted socket, which takes the free descriptor 0.
TEST_F(Faults, DeviceOnDescriptorZeroWorksAndReleaseReturns) {
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    // A new descriptor takes the lowest free number, so the next one opened in this process
    // becomes 0. The duplicate keeps the old standard input for the end of the test.
    close(0);
    const std::string port = std::to_string(m_port);
    const std::string devsimPath = std::string(ORVIX_BINARY_DIR) + "/tools/orvix-devsim";
    // The strings are built before the fork: the library's threads may hold the allocator's lock
    // at that moment, and the child could then hang in an allocation.
    const pid_t child = fork();
    if (child == 0) {
        execl(devsimPath.c_str(), "orvix-devsim", "--port", port.c_str(), "--count", "1",
              "--id-prefix", "FDZERO", "--heartbeat-ms", "0", "--duration-s", "20",
              static_cast<char*>(nullptr));
        // Reached when the program could not be started; _exit leaves without running the exit
        // handlers copied from the parent.
        _exit(127);
    }
    ASSERT_GT(child, 0);
    char id[ORVIX_ID_SIZE] = {};
    // Waits up to about 3 s (100 times 30 ms). The list also supplies the identifier, which the
    // other process makes from its prefix.
    for (int i = 0; i < 100 && Orvix_ListDevices(id, 1) < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(1, Orvix_ListDevices(id, 1));
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    EXPECT_EQ(0, getsockname(0, reinterpret_cast<sockaddr*>(&local), &len)) << "not a socket";
    // An accepted socket has the listener's port as its local port, which tells it from a client's
    // socket with a port of its own.
    EXPECT_EQ(m_port, ntohs(local.sin_port));  // the accepted socket's own end
    EXPECT_EQ(ORVIX_OK, Command(id, 21, kReadTime));
    Orvix_Release();  // ends the connection on its own, without waiting for the device
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    // Comes after the release: while the library still uses descriptor 0, dup2 would close its
    // socket.
    dup2(saved, 0);
    close(saved);
    ASSERT_EQ(1, Orvix_Init(0, 0));  // for the fixture's own release
}

TEST_F(Faults, IdleLimitEndsASilentDeviceAndKeepsOneThatTalks) {
    Orvix_SetIdleTimeOut(700);
    devsim::DeviceSim& silent = AddDevice("SILENT01");
    devsim::DeviceSim& talker = AddDevice("TALKER01");
    // The loop lasts more than twice the 700 ms limit, while the gaps between the talker's
    // heartbeats stay far below it.
    for (int i = 0; i < 12; ++i) {  // 1.8 s of heartbeats, one every 150 ms
        ASSERT_TRUE(talker.Heartbeat(1000).has_value());
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_EQ(1u, Recorder::Get().Offline().size());
    EXPECT_EQ(1u, Recorder::Get().CountOfflineLocked("SILENT01"));
    EXPECT_TRUE(silent.WaitDisconnected(1000));
    EXPECT_EQ(ORVIX_ONLINE, Orvix_IsOnline("TALKER01"));
}

// Uses the system clock because the records' times are compared with it; a steady clock counts
// from another starting point.
int64_t NowEpochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(Faults, EachFaultLeavesItsLine) {
    // Both collectors are in place before the first device connects, so its registration is
    // recorded too. They see the same events, one as text lines and the other as records.
    LogLines log;
    LogRecords records;
    const int64_t startMs = NowEpochMs();
    Orvix_SetTimeOut(200);
    devsim::DeviceSim& late = AddDevice("LATE0001");
    // The answer comes 300 ms after the 200 ms time-out, so this one command yields both the
    // time-out line and the late-answer line.
    late.SetAnswerPolicy(devsim::AnswerPolicy::Delayed, 500);
    EXPECT_EQ(ORVIX_TIMEOUT, Command("LATE0001", 21, kReadTime));
    ASSERT_TRUE(late.WaitCommandsAnswered(1, 3000));

    devsim::DeviceSim& bad = AddDevice("BADFRM01");
    // One frame for each fault, sent without waiting for an answer, since a dropped frame gets
    // none. The connection must survive all three.
    for (devsim::FrameFault fault : {devsim::FrameFault::WrongMagic, devsim::FrameFault::WrongCrc,
                                     devsim::FrameFault::OversizeLength}) {
        devsim::SendShape shape;
        shape.fault = fault;
        bad.SetSendShape(shape);
        bad.SendReport(92, "{\"command\":\"COM_UPLOAD_RECORD_YX\"}", 0);
    }
    bad.ClearSendShape();
    ASSERT_TRUE(bad.Heartbeat(3000).has_value());  // the bad frames are behind us
    late.Close();
    // The offline report shows that the library has noticed the end of the connection before its
    // lines are searched.
    ASSERT_TRUE(Recorder::Get().WaitFor([] { return Recorder::Get().CountOffline("LATE0001") == 1; }));

    const struct {
        const char* what;
        std::string part;
    } lines[] = {
        {"time-out with code, packet and wait", "DeviceID=LATE0001,IP=127.0.0.1"},
        {"time-out", "命令21超时,包号=1,等待"},
        {"late answer", "命令21回应过迟,包号=1"},
        {"bad magic", "丢弃数据帧,原因=帧头标志错误"},
        {"bad crc", "丢弃数据帧,原因=CRC校验出错"},
        {"oversize", "丢弃数据帧,原因=数据长度超限"},
        {"end and why", "DeviceID=LATE0001,IP=127.0.0.1"},
        {"peer closed", "连接结束,原因=对方关闭连接"},
    };
    // At least one and not exactly one, because several lines can hold the same part: every line
    // about LATE0001 names the device and its address.
    for (const auto& l : lines) EXPECT_GE(log.Count(l.part), 1u) << l.what << ": " << l.part;

    // The same lines as records: code, device, peer and English text.
    const struct {
        // The three dropped frames share one event code, so the English text is needed to tell
        // them apart.
        int event;
        const char* id;
        const char* english;
    } expected[] = {
        {ORVIX_EV_REGISTRATION_ACCEPTED, "LATE0001", "registration accepted"},
        {ORVIX_EV_COMMAND_TIMED_OUT, "LATE0001", "command 21 timed out (packet 1, waited"},
        {ORVIX_EV_LATE_ANSWER, "LATE0001", "late answer to command 21 (packet 1)"},
        {ORVIX_EV_FRAME_DROPPED, "BADFRM01", "frame dropped: bad magic"},
        {ORVIX_EV_FRAME_DROPPED, "BADFRM01", "frame dropped: bad checksum"},
        {ORVIX_EV_FRAME_DROPPED, "BADFRM01", "frame dropped: length over the limit"},
        {ORVIX_EV_CONNECTION_ENDED, "LATE0001", "connection ended: closed by the device"},
    };
    for (const auto& e : expected) {
        std::unique_ptr<LogRecord> r = records.Find(e.event, e.english);
        // Stops the test here, because the checks below read through the pointer.
        ASSERT_NE(nullptr, r) << e.english;
        EXPECT_EQ(e.id, r->id) << e.english;
        EXPECT_EQ("127.0.0.1", r->ip) << e.english;
        EXPECT_NE(0, r->port) << e.english;
        EXPECT_EQ("device " + std::string(e.id) + " (127.0.0.1:" + std::to_string(r->port) + ")",
                  r->text.substr(0, r->text.find(')') + 1));
        // The record's time must lie between the start of the test and now, which also shows that
        // it counts milliseconds since the epoch.
        EXPECT_GE(r->timeMs, startMs) << e.english;
        EXPECT_LE(r->timeMs, NowEpochMs()) << e.english;
        EXPECT_EQ(std::string::npos, r->original.find('\r')) << r->original;
    }
    // Every line of this run, the level-0 frame lines included, carries a code of its own.
    for (const LogRecord& r : records.All())
        EXPECT_NE(ORVIX_EV_NONE, r.event) << "a line without an event code: " << r.original;
}

}  // namespace
