// The simulator's field faults (the options of orvix-devsim, played by devsim::Lane) against
// the library, one case each, checked against the library's own counters: what the device
// damaged, the library counts under the right reason, exactly once, and what it can survive
// it survives. Also the record outbox against the library's acknowledgements.
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "HostHarness.h"
#include "Json.h"
#include "Lane.h"

using harness::LibraryTest;
using harness::Recorder;

namespace {

constexpr int kWaitMs = 8000;  // bound of every wait for the library or the simulator
constexpr char kId[] = "FAULT000000000000001";
constexpr char kReadTime[] = "{\"command\":\"COM_READ_TIME_YX\"}";

OrvixStats LibraryStats() {
    OrvixStats s;
    std::memset(&s, 0, sizeof s);
    s.size = sizeof s;
    EXPECT_EQ(ORVIX_OK, Orvix_GetStats(&s));
    return s;
}

// The device's counters, or nullopt while it is not reachable.
std::optional<OrvixDeviceStats> DeviceStats(const char* id) {
    OrvixDeviceStats s;
    std::memset(&s, 0, sizeof s);
    s.size = sizeof s;
    if (Orvix_GetDeviceStats(id, &s) != ORVIX_OK) return std::nullopt;
    return s;
}

// Orvix_Common to the device; the answer text lands in *text.
int Command(uint16_t cmd, const std::string& json, std::string* text = nullptr) {
    std::vector<char> answer(ORVIX_MAX_PAYLOAD);
    int32_t len = static_cast<int32_t>(answer.size());
    int rc =
        Orvix_Common(kId, cmd, json.data(), static_cast<int32_t>(json.size()), answer.data(), &len);
    if (text != nullptr && (rc == ORVIX_OK || rc == ORVIX_FAILED)) {
        *text = std::string(answer.data(), strnlen(answer.data(), answer.size()));
    }
    return rc;
}

int ReadTime() { return Command(ORVIX_CMD_READ_TIME, kReadTime); }

// Polls pred every 20 ms until it holds or kWaitMs pass.
bool Eventually(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A lane on its own thread, stopped and joined at the end.
class RunningLane {
public:
    RunningLane(const devsim::Options& o, const devsim::LaneSettings& s) : m_lane(o, s) {
        m_thread = std::thread([this] { m_lane.Run(m_stop); });
    }
    ~RunningLane() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    devsim::LaneCounts Counts() const { return m_lane.Counts(); }

private:
    devsim::Lane m_lane;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct FaultCase {
    const char* name;
    std::function<void(devsim::Options&, devsim::LaneSettings&)> configure;
    // Runs while the lane plays; the lane's counters are at hand.
    std::function<void(RunningLane&)> check;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FieldFaults : public LibraryTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    int LogLevel() const override { return 2; }
};

// Every damaged frame the device sent is counted once under its reason; the heartbeats
// between them still arrive. (Checked once the lane has stopped and the library has read
// everything it sent.)
void DropsMatch(RunningLane& lane, uint64_t devsim::Counters::*sent,
                uint64_t OrvixStats::*dropped) {
    ASSERT_TRUE(Eventually([&] { return lane.Counts().device.*sent >= 3; }));
    ASSERT_TRUE(Eventually([] { return LibraryStats().heartbeats >= 3; }));
    lane.Stop();
    const uint64_t damaged = lane.Counts().device.*sent;
    EXPECT_TRUE(Eventually([&] { return LibraryStats().*dropped == damaged; }))
        << "damaged " << damaged << ", the library dropped " << LibraryStats().*dropped;
}

const FaultCase kCases[] = {
    {"BadCrcEvery", [](devsim::Options& o, devsim::LaneSettings&) { o.badCrcEvery = 2; },
     [](RunningLane& lane) {
         DropsMatch(lane, &devsim::Counters::badCrcSent, &OrvixStats::droppedCrc);
         EXPECT_EQ(0u, LibraryStats().droppedMagic);
     }},
    {"BadMagicEvery", [](devsim::Options& o, devsim::LaneSettings&) { o.badMagicEvery = 2; },
     [](RunningLane& lane) {
         DropsMatch(lane, &devsim::Counters::badMagicSent, &OrvixStats::droppedMagic);
         EXPECT_EQ(0u, LibraryStats().droppedCrc);
     }},
    {"WrongKey", [](devsim::Options& o, devsim::LaneSettings&) { o.wrongKey = true; },
     [](RunningLane& lane) {
         // The answer to a command cannot be read either: it times out, or, when the wrong key
         // happens to leave a valid padding (about 1 in 256), the garbage is the answer and its
         // "result" is missing: failed, as for any answer that is no JSON.
         ASSERT_TRUE(Eventually([] { return Orvix_IsOnline(kId) == ORVIX_ONLINE; }));
         const int rc = ReadTime();
         EXPECT_TRUE(rc == ORVIX_TIMEOUT || rc == ORVIX_FAILED) << rc;
         const uint64_t garbledAnswers = rc == ORVIX_FAILED ? 1 : 0;
         ASSERT_TRUE(Eventually([&] { return lane.Counts().device.wrongKeyFrames >= 4; }));
         lane.Stop();
         const uint64_t sent = lane.Counts().device.wrongKeyFrames;
         // A wrong key fails the padding check, or rarely decrypts into bytes that are no JSON.
         EXPECT_TRUE(Eventually([&] {
             OrvixStats s = LibraryStats();
             return s.droppedDecrypt + s.droppedJson + garbledAnswers == sent;
         })) << "sent "
             << sent << ", dropped " << LibraryStats().droppedDecrypt << " + "
             << LibraryStats().droppedJson << ", garbled answers " << garbledAnswers;
         // A heartbeat that decrypted into bytes that are no JSON is handed on as it is.
         EXPECT_EQ(LibraryStats().droppedJson, LibraryStats().heartbeats + LibraryStats().reports);
         EXPECT_EQ(1u - garbledAnswers, LibraryStats().commandsTimedOut);
     }},
    {"CloseMidFrameEvery",
     [](devsim::Options& o, devsim::LaneSettings&) { o.closeMidFrameEvery = 3; },
     [](RunningLane& lane) {
         // Each cut ends the connection; the device comes back and registers again.
         ASSERT_TRUE(Eventually([&] { return lane.Counts().device.midFrameCloses >= 2; }));
         ASSERT_TRUE(Eventually([] { return LibraryStats().registrationsAccepted >= 3; }));
         EXPECT_GE(Recorder::Get().Offline().size(), 2u);
         OrvixStats s = LibraryStats();
         EXPECT_GE(s.connectionsAccepted, 3u);
         EXPECT_LE(s.devicesReachable, 1u);
         EXPECT_EQ(0u, s.droppedCrc + s.droppedMagic + s.droppedDecrypt + s.droppedJson);
     }},
    {"StopReadingAfterS",
     [](devsim::Options&, devsim::LaneSettings& l) { l.stopReadingAfterS = 1; },
     [](RunningLane& lane) {
         ASSERT_TRUE(Eventually([&] { return lane.Counts().stoppedReading == 1; }));
         // Commands go unanswered, but the device stays reachable: its heartbeats go on.
         EXPECT_EQ(ORVIX_TIMEOUT, ReadTime());
         EXPECT_EQ(ORVIX_TIMEOUT, ReadTime());
         std::optional<OrvixDeviceStats> d = DeviceStats(kId);
         ASSERT_TRUE(d.has_value());
         EXPECT_EQ(2u, d->commandsTimedOut);
         EXPECT_EQ(0u, d->commandsAnswered);
         const uint64_t beats = d->heartbeats;
         EXPECT_TRUE(Eventually([&] {
             std::optional<OrvixDeviceStats> now = DeviceStats(kId);
             return now && now->heartbeats > beats;
         }));
     }},
    {"SilentAfterS", [](devsim::Options&, devsim::LaneSettings& l) { l.silentAfterS = 1; },
     [](RunningLane& lane) {
         // With an idle limit the library ends the silent connection; the device comes back.
         Orvix_SetIdleTimeOut(700);
         ASSERT_TRUE(Eventually([&] { return lane.Counts().silenced >= 1; }));
         // A command meanwhile ends when the connection does (or, on a slow machine, by its
         // own time-out first); the library counts it under what happened.
         const int rc = ReadTime();
         EXPECT_TRUE(rc == ORVIX_CONN_LOST || rc == ORVIX_TIMEOUT) << Orvix_StrError(rc);
         EXPECT_TRUE(Recorder::Get().WaitFor([] { return Recorder::Get().CountOffline(kId) >= 1; },
                                             kWaitMs));
         OrvixStats s = LibraryStats();
         EXPECT_EQ(rc == ORVIX_CONN_LOST ? 1u : 0u, s.commandsLost);
         EXPECT_EQ(rc == ORVIX_TIMEOUT ? 1u : 0u, s.commandsTimedOut);
         EXPECT_TRUE(Eventually([] { return LibraryStats().registrationsAccepted >= 2; }));
         Orvix_SetIdleTimeOut(0);
     }},
    {"ReconnectSameId", [](devsim::Options&, devsim::LaneSettings& l) { l.reconnectSameId = true; },
     [](RunningLane& lane) {
         ASSERT_TRUE(Eventually([] { return DeviceStats(kId).has_value(); }));
         const uint64_t first = DeviceStats(kId)->connectionId;
         ASSERT_TRUE(Eventually([&] { return lane.Counts().sameIdConnections == 1; }));
         ASSERT_TRUE(Eventually([&] {
             std::optional<OrvixDeviceStats> d = DeviceStats(kId);
             return d && d->connectionId != first;
         }));
         // The new connection serves the identifier; the old, mute one does not.
         EXPECT_EQ(ORVIX_OK, ReadTime());
         OrvixStats s = LibraryStats();
         EXPECT_EQ(1u, s.devicesReachable);
         EXPECT_EQ(2u, s.connectionsAccepted);
         EXPECT_EQ(2u, s.registrationsAccepted);
         EXPECT_EQ(1u, DeviceStats(kId)->commandsAnswered);
     }},
    {"RefuseUnknownCodes",
     [](devsim::Options& o, devsim::LaneSettings&) { o.refuseUnknownCodes = true; },
     [](RunningLane& lane) {
         ASSERT_TRUE(Eventually([] { return Orvix_IsOnline(kId) == ORVIX_ONLINE; }));
         std::string text;
         EXPECT_EQ(ORVIX_FAILED, Command(999, "{\"command\":\"X\"}", &text));
         int64_t result = 0;
         EXPECT_TRUE(devsim::json::FindInt(text, "result", result, devsim::json::Scope::TopLevel));
         EXPECT_EQ(1, result);
         EXPECT_EQ(ORVIX_OK, ReadTime());
         EXPECT_EQ(1u, lane.Counts().device.refusedCodes);
         EXPECT_EQ(2u, DeviceStats(kId)->commandsAnswered);
     }},
};

TEST_P(FieldFaults, LibraryCountsWhatTheDeviceDid) {
    const FaultCase& c = GetParam();
    devsim::Options o = DeviceOptions(kId);
    devsim::LaneSettings l;
    l.heartbeatMs = 50;
    c.configure(o, l);
    RunningLane lane(o, l);
    c.check(lane);
}

INSTANTIATE_TEST_SUITE_P(Table, FieldFaults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

// Records: the host refuses the first ones, then accepts; every record number reaches the
// host, the refused ones again, and each is acknowledged exactly once.
class RecordResend : public LibraryTest {
protected:
    int LogLevel() const override { return 2; }
};

TEST_F(RecordResend, RefusedRecordsComeAgainUntilAcknowledged) {
    Recorder::Get().SetVerdict(false);
    devsim::Options o = DeviceOptions(kId);
    devsim::LaneSettings l;
    l.heartbeatMs = 0;
    l.recordEveryMs = 40;
    l.recordAckMs = 1000;
    RunningLane lane(o, l);
    ASSERT_TRUE(Eventually([&] { return lane.Counts().records.refused >= 3; }));
    Recorder::Get().SetVerdict(true);
    ASSERT_TRUE(Eventually([&] { return lane.Counts().records.acknowledged >= 5; }));
    lane.Stop();
    const devsim::RecordCounts rc = lane.Counts().records;

    std::map<std::string, int> seen;  // credenceNo -> times the host got it
    uint64_t reports = 0;
    for (const harness::Event& e : Recorder::Get().Device()) {
        if (e.id != kId || e.cmd != ORVIX_CMD_UPLOAD_RECORD) continue;
        std::string number;
        ASSERT_TRUE(devsim::json::FindString(e.json, "credenceNo", number));
        ++seen[number];
        ++reports;
    }
    // Every record the device made and had acknowledged reached the host, numbered 1 to n
    // without a gap, and the host saw each send: the first sends and the resends.
    EXPECT_EQ(rc.made - rc.pending, rc.acknowledged);
    for (uint64_t n = 1; n <= rc.acknowledged; ++n) {
        char number[16];
        std::snprintf(number, sizeof number, "C%010llu", static_cast<unsigned long long>(n));
        EXPECT_GE(seen[number], 1) << number;
    }
    EXPECT_GE(seen["C0000000001"], 3);  // refused at least three times, then acknowledged
    EXPECT_EQ(reports, rc.acknowledged + rc.refused + rc.unanswered);
    EXPECT_EQ(LibraryStats().reports, reports);
}

}  // namespace
