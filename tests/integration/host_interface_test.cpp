// The host interface of version 1.1 against simulated devices: every asynchronous outcome
// exactly once, the device list and the counters after a known exchange, callbacks with user
// data, the log callback beside the GBK file, names and texts, and bad arguments.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostHarness.h"
#include "orvix.h"
#include "support/Log.h"
#include "wire/FuncMgr.h"

namespace {
using harness::LibraryTest;
using harness::Recorder;

// Request sent with command code 21 in these tests. The outcome test looks for the same command
// name in the answers.
const std::string kReadTime = "{\"command\":\"COM_READ_TIME_YX\"}";

// Collects what the answer callback is told, by the user pointer it was given.
struct Answers {
    // One call of the callback, with its texts copied so the tests can look at them after the
    // callback has returned.
    struct Call {
        std::string id;
        uint16_t cmd;
        int result;
        std::string answer;
        // Keeps a null answer apart from an empty one, since both leave an empty string in answer.
        bool hadAnswer;
    };
    // user must point to an Answers that outlives the last call. The text is cut at the first zero
    // byte or at len, whichever comes first, so an answer without a terminator is not read past
    // its length.
    static void On(void* user, const char* id, uint16_t cmd, int result, const char* answer,
                   int32_t len) {
        auto* self = static_cast<Answers*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->calls.push_back({id, cmd, result,
                               answer != nullptr ? std::string(answer, strnlen(answer, len)) : "",
                               answer != nullptr});
        self->cv.notify_all();
    }
    // True as soon as at least n calls are in, including those that came before the wait, and
    // false after ms. More than n calls also pass, so a test for "exactly once" has to look again
    // later.
    bool WaitCount(size_t n, int ms = 5000) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return calls.size() >= n; });
    }
    // Returns a copy and leaves the calls in place: a second Take sees the earlier calls as well
    // as any new ones.
    std::vector<Call> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Call> calls;
};

class HostInterface : public LibraryTest {};

TEST_F(HostInterface, ListenPortTellsThePortPickedForZeroAndZeroOnceReleased) {
    const uint16_t port = Orvix_GetListenPort();
    ASSERT_NE(0, port);
    EXPECT_EQ(m_port, port);
    AddDevice("PORT0001");  // a device reaches the library on it
    EXPECT_EQ(ORVIX_ONLINE, Orvix_IsOnline("PORT0001"));
    m_devices.clear();
    Orvix_Release();
    EXPECT_EQ(0, Orvix_GetListenPort());
}

TEST_F(HostInterface, EachAsynchronousOutcomeIsToldExactlyOnce) {
    // Short, so that the mute device's command ends well within the 5 s of WaitCount. It also
    // bounds the leaving device: its connection has to close within 400 ms of the command, or the
    // outcome would be a time-out instead of a lost connection.
    Orvix_SetTimeOut(400);
    AddDevice("ASYNCOK1");
    AddDevice("ASYNCOK2000000000020");  // an identifier of all 20 bytes
    devsim::DeviceSim& failing = AddDevice("ASYNCNO1");
    // A result other than 0 makes the command fail, although the device did answer and its text is
    // handed on.
    failing.SetAnswerResult(4);
    devsim::DeviceSim& mute = AddDevice("ASYNCTO1");
    mute.SetAnswerPolicy(devsim::AnswerPolicy::Never);
    devsim::DeviceSim& leaving = AddDevice("ASYNCLO1");
    leaving.SetAnswerPolicy(devsim::AnswerPolicy::Never);

    Answers answers;
    for (const char* id : {"ASYNCOK1", "ASYNCOK2000000000020", "ASYNCNO1", "ASYNCTO1", "ASYNCLO1"})
        ASSERT_EQ(ORVIX_OK,
                  Orvix_CommonAsync(id, 21, kReadTime.data(),
                                    static_cast<int32_t>(kReadTime.size()), &Answers::On, &answers))
            << id;
    // The command has to be at the device before the connection closes, so that the close hits a
    // command in flight.
    ASSERT_TRUE(leaving.WaitCommandsReceived(1, 3000));
    leaving.Close();
    ASSERT_TRUE(answers.WaitCount(5));
    // Longer than the 400 ms time-out, so a timer still running for a command already told, such
    // as the one lost with its connection, would show up as a second call.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // nothing told twice

    std::map<std::string, Answers::Call> byId;
    for (const Answers::Call& c : answers.Take()) {
        // emplace refuses an identifier it already holds, which is how a second call for the same
        // device is noticed.
        EXPECT_TRUE(byId.emplace(c.id, c).second) << c.id << " told twice";
        EXPECT_EQ(21, c.cmd);
    }
    // A failed command still carries the device's text; a time-out or a lost connection comes with
    // a null answer.
    const struct {
        const char* id;
        int result;
        bool hadAnswer;
    } expected[] = {{"ASYNCOK1", ORVIX_OK, true},
                    {"ASYNCOK2000000000020", ORVIX_OK, true},
                    {"ASYNCNO1", ORVIX_FAILED, true},
                    {"ASYNCTO1", ORVIX_TIMEOUT, false},
                    {"ASYNCLO1", ORVIX_CONN_LOST, false}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        // Has to stop the test here: operator[] below would otherwise insert an empty Call for a
        // missing identifier and compare its unset result.
        ASSERT_EQ(1u, byId.count(e.id));
        EXPECT_EQ(e.result, byId[e.id].result);
        EXPECT_EQ(e.hadAnswer, byId[e.id].hadAnswer);
        if (e.hadAnswer) {
            EXPECT_NE(std::string::npos, byId[e.id].answer.find("COM_READ_TIME_YX"));
        }
    }
}

TEST_F(HostInterface, ReleaseTellsEveryPendingCommandOnceAndNothingAfter) {
    // A minute, so that no time-out can end a command before the release does and ORVIX_CONN_LOST
    // is the one outcome expected.
    Orvix_SetTimeOut(60000);
    devsim::DeviceSim& mute = AddDevice("PENDING1");
    mute.SetAnswerPolicy(devsim::AnswerPolicy::Never);
    Answers answers;
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(ORVIX_OK, Orvix_CommonAsync("PENDING1", 21, kReadTime.data(),
                                              static_cast<int32_t>(kReadTime.size()), &Answers::On,
                                              &answers));
    ASSERT_TRUE(mute.WaitCommandsReceived(50, 3000));
    Orvix_Release();
    // Taken without any wait: all 50 callbacks must have run by the time Orvix_Release returns.
    const std::vector<Answers::Call> told = answers.Take();
    EXPECT_EQ(50u, told.size());
    for (const Answers::Call& c : told) EXPECT_EQ(ORVIX_CONN_LOST, c.result);
    // Gives a late or repeated callback time to arrive. Take did not empty the list, so the count
    // must still be 50.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(50u, answers.Take().size());
    ASSERT_EQ(1, Orvix_Init(0, 0));  // for the fixture's own release
}

TEST_F(HostInterface, AsynchronousCallsThatCannotStartSayWhyAndTellNothing) {
    Answers answers;
    const char* json = kReadTime.data();
    const int32_t len = static_cast<int32_t>(kReadTime.size());
    EXPECT_EQ(ORVIX_NO_DEVICE,
              Orvix_CommonAsync("NOBODY01", 21, json, len, &Answers::On, &answers));
    // Bad arguments are reported ahead of an unknown device: the calls below name NOBODY01 too,
    // yet expect ORVIX_BAD_REQUEST and not ORVIX_NO_DEVICE.
    EXPECT_EQ(ORVIX_BAD_REQUEST, Orvix_CommonAsync(nullptr, 21, json, len, &Answers::On, &answers));
    EXPECT_EQ(ORVIX_BAD_REQUEST, Orvix_CommonAsync("NOBODY01", 21, json, len, nullptr, nullptr));
    EXPECT_EQ(ORVIX_BAD_REQUEST,
              Orvix_CommonAsync("NOBODY01", 21, json, -1, &Answers::On, &answers));
    // The limit itself is already too long for a request.
    EXPECT_EQ(ORVIX_BAD_REQUEST,
              Orvix_CommonAsync("NOBODY01", 21, json, ORVIX_MAX_PAYLOAD, &Answers::On, &answers));
    Orvix_Release();
    EXPECT_EQ(ORVIX_NOT_INIT, Orvix_CommonAsync("NOBODY01", 21, json, len, &Answers::On, &answers));
    ASSERT_EQ(1, Orvix_Init(0, 0));
    // Checked after the release, which tells every command still pending: a refused call that had
    // left one behind would have reached answers by now.
    EXPECT_TRUE(answers.Take().empty());
}

TEST_F(HostInterface, ListAndCountersAfterAKnownExchange) {
    devsim::DeviceSim& device = AddDevice("COUNTED1");
    AddDevice("COUNTED2");
    ASSERT_TRUE(device.Heartbeat(3000).has_value());
    ASSERT_TRUE(device.Heartbeat(3000).has_value());
    ASSERT_EQ(ORVIX_OK, Command("COUNTED1", 21, kReadTime));
    devsim::SendShape badCrc;
    badCrc.fault = devsim::FrameFault::WrongCrc;
    // The shape holds until it is cleared, so the report is the one damaged frame and the
    // heartbeat after it goes out sound.
    device.SetSendShape(badCrc);
    device.SendReport(92, "{\"command\":\"COM_UPLOAD_RECORD_YX\"}", 0);
    device.ClearSendShape();
    ASSERT_TRUE(device.Heartbeat(3000).has_value());  // the bad frame has been read

    // Room for four entries, filled with a marker that shows which bytes the library wrote.
    std::vector<char> ids(ORVIX_ID_SIZE * 4, 'x');
    ASSERT_EQ(2, Orvix_ListDevices(ids.data(), 4));
    // Entries lie ORVIX_ID_SIZE bytes apart, each ended by a zero byte. Comparing sets leaves
    // their order open.
    std::set<std::string> listed = {ids.data(), ids.data() + ORVIX_ID_SIZE};
    EXPECT_EQ((std::set<std::string>{"COUNTED1", "COUNTED2"}), listed);
    EXPECT_EQ('x', ids[2 * ORVIX_ID_SIZE]);  // nothing written past the entries filled
    // The return value is the number of devices, not of entries written: room for one still gives
    // 2, and a null list with room for none asks for the number alone.
    EXPECT_EQ(2, Orvix_ListDevices(ids.data(), 1));
    EXPECT_EQ(2, Orvix_ListDevices(nullptr, 0));

    // A frame is counted once its write has returned, which may be just after the device has
    // read it: wait (bounded) for the last answer's count.
    OrvixDeviceStats s{};
    // At most 100 rounds of 10 ms, about a second. If the count never gets to 5, the loop just
    // ends and the check of framesOut below fails.
    for (int i = 0; i < 100; ++i) {
        s.size = sizeof s;
        ASSERT_EQ(ORVIX_OK, Orvix_GetDeviceStats("COUNTED1", &s));
        if (s.framesOut >= 5) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(sizeof s, s.size);
    EXPECT_STREQ("COUNTED1", s.id);
    EXPECT_STREQ("127.0.0.1", s.ip);
    EXPECT_NE(0, s.port);
    EXPECT_NE(0u, s.connectionId);
    EXPECT_GT(s.connectedAtMs, 0);
    EXPECT_GE(s.lastFrameAtMs, s.connectedAtMs);
    EXPECT_EQ(3u, s.heartbeats);
    EXPECT_EQ(0u, s.reports);  // the only report had a bad checksum
    EXPECT_EQ(1u, s.droppedCrc);
    EXPECT_EQ(1u, s.commandsSent);
    EXPECT_EQ(1u, s.commandsAnswered);
    EXPECT_EQ(0u, s.commandsTimedOut + s.commandsLost + s.answersLate);
    EXPECT_EQ(6u, s.framesIn);   // registration, three heartbeats, the bad report, the answer
    EXPECT_EQ(5u, s.framesOut);  // registration answer, three heartbeat answers, the command
    EXPECT_GT(s.lastRttUs, 0u);

    OrvixStats all{};
    all.size = sizeof all;
    ASSERT_EQ(ORVIX_OK, Orvix_GetStats(&all));
    EXPECT_EQ(2u, all.devicesReachable);
    EXPECT_EQ(2u, all.connectionsAccepted);
    EXPECT_EQ(2u, all.registrationsAccepted);
    EXPECT_EQ(1u, all.droppedCrc);
    // 6 + 1 = 7: the frame with the bad checksum counts as read here too, although it was dropped.
    EXPECT_EQ(s.framesIn + 1, all.framesIn);  // the other device's registration
}

TEST_F(HostInterface, CountersRefuseBadArgumentsAndWriteNoMoreThanTheCallerHas) {
    AddDevice("SIZED001");
    // A caller compiled with the first version of the record, inside a larger buffer.
    std::vector<unsigned char> buffer(ORVIX_DEVICE_STATS_SIZE_V1 + 16, 0xAB);
    OrvixDeviceStats* s = reinterpret_cast<OrvixDeviceStats*>(buffer.data());
    // The size tells the library how much of the record the caller has, and it must be set before
    // the call.
    s->size = ORVIX_DEVICE_STATS_SIZE_V1;
    EXPECT_EQ(ORVIX_OK, Orvix_GetDeviceStats("SIZED001", s));
    // The 16 bytes behind the first version's record must keep their 0xAB.
    for (size_t i = ORVIX_DEVICE_STATS_SIZE_V1; i < buffer.size(); ++i) ASSERT_EQ(0xAB, buffer[i]);

    OrvixDeviceStats small{};
    // One byte less than the smallest record accepted. The refusal must also leave the record
    // alone, so connectionId stays 0.
    small.size = ORVIX_DEVICE_STATS_SIZE_V1 - 1;
    EXPECT_EQ(ORVIX_BAD_REQUEST, Orvix_GetDeviceStats("SIZED001", &small));
    EXPECT_EQ(0u, small.connectionId);
    EXPECT_EQ(ORVIX_BAD_REQUEST, Orvix_GetDeviceStats("SIZED001", nullptr));
    EXPECT_EQ(ORVIX_BAD_REQUEST, Orvix_GetDeviceStats(nullptr, s));
    OrvixDeviceStats ok{};
    ok.size = sizeof ok;
    EXPECT_EQ(ORVIX_NO_DEVICE, Orvix_GetDeviceStats("NOBODY01", &ok));
    OrvixStats all{};
    all.size = ORVIX_STATS_SIZE_V1 - 8;
    EXPECT_EQ(ORVIX_BAD_REQUEST, Orvix_GetStats(&all));
    EXPECT_EQ(ORVIX_BAD_REQUEST, Orvix_GetStats(nullptr));
    // The list call returns a count, so its errors come negated to stay apart from one. A null
    // list is refused once it claims room for entries.
    EXPECT_EQ(-ORVIX_BAD_REQUEST, Orvix_ListDevices(nullptr, 3));
    EXPECT_EQ(-ORVIX_BAD_REQUEST, Orvix_ListDevices(nullptr, -1));
    Orvix_Release();
    // A valid size again, so that the missing initialisation is the only reason left to refuse.
    all.size = sizeof all;
    EXPECT_EQ(ORVIX_NOT_INIT, Orvix_GetStats(&all));
    EXPECT_EQ(ORVIX_NOT_INIT, Orvix_GetDeviceStats("SIZED001", &ok));
    EXPECT_EQ(-ORVIX_NOT_INIT, Orvix_ListDevices(nullptr, 0));
    ASSERT_EQ(1, Orvix_Init(0, 0));
}

// Lines of the log callback, with the user pointer the test gave.
struct Lines {
    // Copies the line under the lock; user must stay valid until the callback is removed.
    static void On(void* user, int level, const char* line) {
        auto* self = static_cast<Lines*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back({level, line});
    }
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
};

TEST(LogCallback, LinesArriveInUtf8WithoutLineEndWhileTheFileKeepsGbk) {
    Lines lines;
    Orvix_SetLogCallBack(&Lines::On, &lines);
    {
        CLog log;
        log.SetLevel(1);
        // Level 0 is under the log's level of 1, so this line must not reach the callback.
        log.Write(0, LogText::MakeEntry("below the level\r\n"));
        // Format and argument both hold GBK bytes. The file gets them unchanged with the line end,
        // the callback gets the whole line converted and without it.
        log.Write(2, LogText::MakeEntry("DeviceID=%s,\xC9\xE8\xB1\xB8%s\r\n"), "X1",
                  "\xB2\xBB\xD4\xDA\xCF\xDF");
        // Removed while the log is still in use: the next line must no longer reach lines.
        Orvix_SetLogCallBack(nullptr, nullptr);
        log.Write(2, LogText::MakeEntry("after removal\r\n"));

        // Read while the log still exists, so the line must be in the file once Write has
        // returned. Binary mode keeps the \r\n as written.
        std::ifstream file(log.CurrentPath(), std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        EXPECT_NE(std::string::npos,
                  content.str().find("DeviceID=X1,\xC9\xE8\xB1\xB8\xB2\xBB\xD4\xDA\xCF\xDF\r\n"));
    }
    // Of the three lines written, one was below the level and one came after the removal.
    ASSERT_EQ(1u, lines.lines.size());
    EXPECT_EQ(2, lines.lines[0].first);
    EXPECT_EQ("DeviceID=X1,设备不在线", lines.lines[0].second);
}

TEST(Names, EveryResultCodeHasATextAndEveryCatalogueCodeAName) {
    // 4 is not a result code, so this is the text shared by all unknown codes. A real code must
    // have a text that differs from it.
    const std::string unknown = Orvix_StrError(4);
    for (int code : {0, 1, 2, 3, 7, 8, 9, 10, 11, 12, 13, 14}) {
        ASSERT_NE(nullptr, Orvix_StrError(code));
        EXPECT_NE(unknown, Orvix_StrError(code)) << code;
    }
    for (int code : {-1, 4, 5, 6, 15, 1000}) EXPECT_EQ(unknown, Orvix_StrError(code)) << code;
    for (size_t i = 0; i < cmd::Count(); ++i) {
        const uint16_t code = cmd::CodeAt(i);
        ASSERT_NE(nullptr, Orvix_CommandName(code)) << code;
    }
    EXPECT_STREQ("COM_READ_TIME_YX", Orvix_CommandName(ORVIX_CMD_READ_TIME));
    // A code outside the catalogue gives null, unlike Orvix_StrError with its common text.
    EXPECT_EQ(nullptr, Orvix_CommandName(0));
    EXPECT_EQ(nullptr, Orvix_CommandName(94));
    EXPECT_STREQ(ORVIX_VERSION_FOR_TEST, Orvix_Version());
}

// The Ex setters fill the same set-once slots and hand the user pointer back.
bool g_exSawUser = false;
bool OnDeviceEx(void* user, const char*, uint16_t, const char*, int32_t) {
    g_exSawUser = user == &g_exSawUser;
    return true;
}
// Accepts the registration only when the pointer came back, so the device's registration result
// shows what this callback was given.
void OnRegisterEx(void* user, const char*, uint16_t, const char*, int32_t, char* answer,
                  int32_t* answerLen) {
    const char* text = user == &g_exSawUser ? "{\"command\":\"COM_DEV_REGISTER_YX\",\"result\":0}"
                                            : "{\"result\":1}";
    *answerLen = static_cast<int32_t>(strlen(text));
    // Copies the terminating zero as well, though answerLen does not count it.
    memcpy(answer, text, strlen(text) + 1);
}

TEST(CallbacksWithUserData, ReachTheHostWithItsPointer) {
    harness::TempDir dir;
    Orvix_SetLogPath(dir.Path().c_str());
    ASSERT_EQ(1, Orvix_Init(0, 2));
    Orvix_SetCallBackEx(&OnDeviceEx, &g_exSawUser);
    Orvix_SetNeedResponseCallBackEx(&OnRegisterEx, &g_exSawUser);
    // Had this replaced OnDeviceEx, g_exSawUser would stay false and the check below would fail.
    Orvix_SetCallBack(&Recorder::OnDevice);  // the slot is taken: ignored
    devsim::Options o;
    // Orvix_Init was given port 0, so the port really bound has to be asked for.
    o.port = CApplication::m_gpOVS->BoundPort();
    o.id = "EXUSER01";
    devsim::DeviceSim device(o);
    ASSERT_TRUE(device.Connect());
    ASSERT_TRUE(device.Register(3000));
    // -1 stands for a missing result, so that it cannot pass for an accepted registration.
    EXPECT_EQ(0, device.RegistrationResult().value_or(-1));
    EXPECT_TRUE(device.Heartbeat(3000).has_value());
    // Read only after the heartbeat was answered; OnDeviceEx must have run by then.
    EXPECT_TRUE(g_exSawUser);
    device.Close();
    Orvix_Release();
}

}  // namespace
