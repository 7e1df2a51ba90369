// The lifecycle shell: Orvix_Init / Orvix_Release, the callback slots, the settings that survive
// a release, the calls made before start-up, and the log across a quick restart.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/Application.h"
#include "support/Helper.h"
#include "support/Log.h"
#include "log_test_util.h"
#include "orvix.h"

namespace {

bool DeviceA(const char*, uint16_t, const char*, int32_t) { return true; }
bool DeviceB(const char*, uint16_t, const char*, int32_t) { return false; }
void NeedA(const char*, uint16_t, const char*, int32_t, char*, int32_t*) {}
void NeedB(const char*, uint16_t, const char*, int32_t, char*, int32_t* len) { *len = 0; }
void OfflineA(const char*) {}
void OfflineB(const char* id) { (void)id; }

DeviceCallBack DeviceSlot() { return CApplication::DeviceCb(); }
NeedResponseCallBack NeedSlot() { return CApplication::NeedResponseCb(); }
OfflineCallBack OfflineSlot() { return CApplication::OfflineCb(); }
std::string LogSetting() {
    char setting[CLog::kDirSettingSize];
    CLog::CopyDirectorySetting(setting);
    return setting;
}

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.Path().empty());
        Orvix_SetLogPath(m_dir.Path().c_str());
    }
    void TearDown() override {
        Orvix_Release();
        Orvix_SetLogPath("");
        Orvix_SetTimeOut(6000);
    }

    // The first callback set stays until Release, whatever is set after it and across Init.
    template <typename Callback>
    void ExpectFirstWins(void (*set)(Callback), Callback (*slot)(), Callback first,
                         Callback second) {
        ASSERT_EQ(slot(), nullptr);
        set(first);
        EXPECT_EQ(slot(), first);
        set(second);
        EXPECT_EQ(slot(), first);
        set(nullptr);
        EXPECT_EQ(slot(), first);
        ASSERT_EQ(Orvix_Init(0, 0), 1);
        EXPECT_EQ(slot(), first);
        set(second);
        EXPECT_EQ(slot(), first);
        Orvix_Release();
        EXPECT_EQ(slot(), nullptr);
        set(second);
        EXPECT_EQ(slot(), second);
        Orvix_Release();
        EXPECT_EQ(slot(), nullptr);
    }

    logtest::TempDir m_dir;
};

// The calls that need a running library, all of which must answer "not initialised".
void ExpectNotInitialisedAnswers() {
    const char id[21] = "DEV-0000000000000042";
    char answer[64] = {};
    int32_t answerLen = sizeof answer;
    EXPECT_EQ(Orvix_Common(id, 4, "{}", 2, answer, &answerLen), ORVIX_NOT_INIT);
    EXPECT_EQ(Orvix_ModifyDeviceIPAndPort("{}", 2, answer, &answerLen), ORVIX_NOT_INIT);
    EXPECT_EQ(answerLen, static_cast<int32_t>(sizeof answer));
    EXPECT_EQ(Orvix_IsOnline(id), ORVIX_NO_DEVICE);
    EXPECT_EQ(Orvix_SetDeviceTimeOut(id, 1000), ORVIX_NO_DEVICE);
}

}  // namespace

TEST_F(Lifecycle, CallsBeforeInitAndAfterReleaseReportNotInitialised) {
    ExpectNotInitialisedAnswers();
    ASSERT_EQ(Orvix_Init(0, 0), 1);
    Orvix_Release();
    ExpectNotInitialisedAnswers();
    EXPECT_EQ(CApplication::m_gpLog, nullptr);
    EXPECT_EQ(CApplication::m_gpDevMgr, nullptr);
    EXPECT_EQ(CApplication::m_gpFuncMgr, nullptr);
    EXPECT_EQ(CApplication::m_gpOVS, nullptr);
    EXPECT_EQ(CApplication::m_gpUDP, nullptr);
}

TEST_F(Lifecycle, CallbackSlotsKeepTheFirstFunctionUntilRelease) {
    ExpectFirstWins<DeviceCallBack>(Orvix_SetCallBack, DeviceSlot, DeviceA, DeviceB);
    ExpectFirstWins<NeedResponseCallBack>(Orvix_SetNeedResponseCallBack, NeedSlot, NeedA, NeedB);
    ExpectFirstWins<OfflineCallBack>(Orvix_SetOfflineCallBack, OfflineSlot, OfflineA, OfflineB);
}

TEST_F(Lifecycle, SecondInitKeepsTheRunningLibraryAsItIs) {
    ASSERT_EQ(Orvix_Init(0, 0), 1);
    CLog* log = CApplication::m_gpLog;
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(Orvix_Init(0, 2), 1);
    EXPECT_EQ(CApplication::m_gpLog, log);
    EXPECT_EQ(log->GetLevel(), 0);
}

TEST_F(Lifecycle, TimeOutAndLogPathSurviveRelease) {
    Orvix_SetTimeOut(2000);
    ASSERT_EQ(Orvix_Init(0, 0), 1);
    Orvix_Release();
    EXPECT_EQ(CApplication::m_gSettings.commandTimeOut.load(), 2000);
    EXPECT_STREQ(LogSetting().c_str(), m_dir.Path().c_str());

    Orvix_SetTimeOut(-5);  // widened with its sign
    EXPECT_EQ(CApplication::m_gSettings.commandTimeOut.load(), -5);
}

TEST_F(Lifecycle, LogPathOf1024BytesOrMoreIsRefused) {
    for (size_t len : {1024u, 1025u, 5000u}) {
        const std::string tooLong(len, 'p');
        Orvix_SetLogPath(tooLong.c_str());
        EXPECT_STREQ(LogSetting().c_str(), m_dir.Path().c_str()) << len;
    }
    const std::string longest(1023, 'q');
    Orvix_SetLogPath(longest.c_str());
    EXPECT_STREQ(LogSetting().c_str(), longest.c_str());
    // A shorter path replaces it completely, nothing of the longer one is left behind it.
    Orvix_SetLogPath("/tmp");
    char setting[CLog::kDirSettingSize];
    CLog::CopyDirectorySetting(setting);
    EXPECT_STREQ(setting, "/tmp");
    for (size_t i = 4; i < sizeof setting; ++i) ASSERT_EQ(setting[i], '\0') << i;
}

// Within one second a restart reuses the log file name; the file is appended to, so the
// lines of the first run stay.
TEST_F(Lifecycle, RestartWithinOneSecondKeepsTheFirstRunsLines) {
    const std::string started = logtest::IconvToGbk("初始化socket成功\r\n");
    const std::string stopped = logtest::IconvToGbk("反初始化socket通信\r\n");
    ASSERT_FALSE(started.empty());
    ASSERT_FALSE(stopped.empty());

    bool sameSecond = false;
    for (int attempt = 0; attempt < 3 && !sameSecond; ++attempt) {
        const std::string dir = m_dir.Path() + "/run" + std::to_string(attempt);
        Orvix_SetLogPath(dir.c_str());
        // Start right after a second boundary, so that both runs fall into the same second.
        const time_t begin = time(nullptr);
        for (int i = 0; i < 120 && time(nullptr) == begin; ++i) CHelper::Sleep(10);

        ASSERT_EQ(Orvix_Init(0, 0), 1);
        Orvix_Release();
        ASSERT_EQ(Orvix_Init(0, 0), 1);
        Orvix_Release();

        std::string all;
        const auto files = logtest::LogFiles(dir);
        for (const std::string& name : files) all += logtest::ReadFile(dir + "/" + name);
        EXPECT_EQ(logtest::CountOf(all, started), 2u);
        EXPECT_EQ(logtest::CountOf(all, stopped), 2u);
        sameSecond = files.size() == 1;
    }
    EXPECT_TRUE(sameSecond) << "no attempt ran both starts within one second";
}
