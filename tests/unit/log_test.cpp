// CLog (file naming, directory choice, level filter, line cutting, hourly switch, failures) and
// CHelper (tick count, sleep, executable path).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "host/Application.h"
#include "support/Helper.h"
#include "support/Log.h"
#include "support/LogText.h"
#include "log_test_util.h"
#include "orvix.h"

using logtest::LogFiles;
using logtest::ReadFile;
using logtest::TempDir;

namespace {

std::string Basename(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Dirname(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Year, month, day, hour, minute and second as decimal numbers without leading zeros.
const char kDateTime[] =
    "([1-9][0-9]{3})-([1-9][0-9]?)-([1-9][0-9]?)-(0|[1-9][0-9]?)-(0|[1-9][0-9]?)-(0|[1-9][0-9]?)";

// The local calendar time named by the six captured numbers of kDateTime.
time_t TimeOf(const std::smatch& m) {
    tm parts{};
    parts.tm_year = std::stoi(m[1]) - 1900;
    parts.tm_mon = std::stoi(m[2]) - 1;
    parts.tm_mday = std::stoi(m[3]);
    parts.tm_hour = std::stoi(m[4]);
    parts.tm_min = std::stoi(m[5]);
    parts.tm_sec = std::stoi(m[6]);
    parts.tm_isdst = -1;
    return mktime(&parts);
}

// Sleeps until the wall clock has passed into a new second (at most about 1.1 s).
void WaitForNextSecond() {
    const time_t start = time(nullptr);
    for (int i = 0; i < 120 && time(nullptr) == start; ++i) CHelper::Sleep(10);
}

// Each test gets its own log directory through the log-path setting; the setting is cleared
// again afterwards.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.Path().empty());
        Orvix_SetLogPath(m_dir.Path().c_str());
    }
    void TearDown() override { Orvix_SetLogPath(""); }

    TempDir m_dir;
};

// Selects a time zone in which the local hour has one digit, so that a leading zero would
// show; restores the previous zone afterwards.
class SingleDigitHourZone {
public:
    SingleDigitHourZone() {
        const char* old = getenv("TZ");
        m_hadTz = old != nullptr;
        if (m_hadTz) m_oldTz = old;
        time_t now = time(nullptr);
        tm utc{};
        gmtime_r(&now, &utc);
        const int offset = ((5 - utc.tm_hour) % 24 + 24) % 24;  // local hour 5
        std::string zone = "ORV-" + std::to_string(offset);
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    ~SingleDigitHourZone() {
        if (m_hadTz)
            setenv("TZ", m_oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_hadTz = false;
    std::string m_oldTz;
};

}  // namespace

TEST_F(LogTest, FileNameAndStampCarryNoLeadingZeros) {
    SingleDigitHourZone zone;
    const time_t before = time(nullptr);
    CLog log;
    log.Write(0, LogText::MakeEntry("line\r\n"));
    const time_t after = time(nullptr);

    const std::string path = log.CurrentPath();
    EXPECT_EQ(Dirname(path), m_dir.Path());
    const std::string name = Basename(path);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, std::regex(std::string("OrvixLog-") + kDateTime + "\\.log")))
        << name;
    EXPECT_TRUE(m[4] == "5" || m[4] == "6") << name;  // "05" would be a leading zero
    EXPECT_GE(TimeOf(m), before);
    EXPECT_LE(TimeOf(m), after);

    const std::string content = ReadFile(path);
    std::smatch s;
    ASSERT_TRUE(std::regex_match(content, s, std::regex(std::string(kDateTime) + ":line\r\n")))
        << content;
    EXPECT_TRUE(s[4] == "5" || s[4] == "6") << content;
    EXPECT_GE(TimeOf(s), before);
    EXPECT_LE(TimeOf(s), after);
}

TEST_F(LogTest, ChineseTextIsWrittenAsTheGbkBytesOfIconv) {
    CLog log;
    log.Write(0, LogText::kSocketInit, LogText::kSrcTcpServer, 38);
    const std::string expected =
        logtest::IconvToGbk("文件名../Orvix/TCPServer,行号38,初始化socket成功\r\n");
    ASSERT_FALSE(expected.empty()) << "iconv failed";

    const std::string content = ReadFile(log.CurrentPath());
    const size_t colon = content.find(':');
    ASSERT_NE(colon, std::string::npos) << content;
    EXPECT_EQ(content.substr(colon + 1), expected);
}

TEST_F(LogTest, LevelFilterKeepsLinesAtOrAboveTheMinimum) {
    struct Case {
        int minimum;
        bool level0;
        bool level2;
    };
    const Case cases[] = {{INT_MIN, true, true}, {-1, true, true}, {0, true, true},
                          {1, false, true},      {2, false, true}, {3, false, false},
                          {INT_MAX, false, false}};
    CLog log;
    EXPECT_EQ(log.GetLevel(), 0);
    for (const Case& c : cases) {
        log.SetLevel(c.minimum);
        EXPECT_EQ(log.GetLevel(), c.minimum);
        EXPECT_EQ(log.Write(0, LogText::MakeEntry("<%d:0>\r\n"), c.minimum), 1);
        EXPECT_EQ(log.Write(2, LogText::MakeEntry("<%d:2>\r\n"), c.minimum), 1);
    }
    const std::string content = ReadFile(log.CurrentPath());
    for (const Case& c : cases) {
        const std::string tag = "<" + std::to_string(c.minimum);
        EXPECT_EQ(content.find(tag + ":0>") != std::string::npos, c.level0) << c.minimum;
        EXPECT_EQ(content.find(tag + ":2>") != std::string::npos, c.level2) << c.minimum;
    }
}

TEST_F(LogTest, LongTextIsCutTo4095BytesAfterItsStampAndKeepsItsLineEnd) {
    CLog log;
    const std::string text(5000, 'x');
    log.Write(0, LogText::MakeEntry("%s"), text.c_str());
    log.Write(0, LogText::MakeEntry("|next"));

    const std::string content = ReadFile(log.CurrentPath());
    const size_t stampEnd = content.find(':');
    ASSERT_NE(stampEnd, std::string::npos);
    EXPECT_TRUE(std::regex_match(content.substr(0, stampEnd), std::regex(kDateTime)));
    const size_t textEnd = content.find_first_not_of('x', stampEnd + 1);
    ASSERT_NE(textEnd, std::string::npos);
    EXPECT_EQ(textEnd - stampEnd - 1, 4093u);
    EXPECT_EQ(content.substr(textEnd, 2), "\r\n");  // 4095 bytes with the line end
    // The next line's stamp follows on a line of its own.
    const size_t nextEnd = content.find(':', textEnd);
    ASSERT_NE(nextEnd, std::string::npos);
    EXPECT_TRUE(std::regex_match(content.substr(textEnd + 2, nextEnd - textEnd - 2),
                                 std::regex(kDateTime)));
    EXPECT_EQ(content.substr(nextEnd + 1), "|next");
}

TEST_F(LogTest, MissingDirectoryIsCreatedWithMode0755) {
    const std::string dir = m_dir.Path() + "/made";
    Orvix_SetLogPath(dir.c_str());
    const mode_t oldMask = umask(0);
    CLog log;
    umask(oldMask);

    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(Dirname(log.CurrentPath()), dir);
    EXPECT_EQ(LogFiles(dir).size(), 1u);
}

TEST_F(LogTest, EmptySettingPutsTheFileBesideTheExecutable) {
    Orvix_SetLogPath("");
    char exe[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string path;
    {
        CLog log;
        log.Write(0, LogText::MakeEntry("beside the executable\r\n"));
        path = log.CurrentPath();
    }
    EXPECT_EQ(Dirname(path), Dirname(exe));
    EXPECT_NE(ReadFile(path).find("beside the executable"), std::string::npos);
    unlink(path.c_str());
}

TEST_F(LogTest, UnopenableFileDropsLinesAndTheNextSwitchRetries) {
    // Only the last component is created, so a directory below a missing one cannot be made.
    const std::string parent = m_dir.Path() + "/missing";
    const std::string dir = parent + "/log";
    Orvix_SetLogPath(dir.c_str());
    CLog log;
    EXPECT_STREQ(log.CurrentPath(), "");
    EXPECT_EQ(log.Write(2, LogText::MakeEntry("dropped\r\n")), 1);
    EXPECT_STREQ(log.CurrentPath(), "");

    ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
    log.AgeCurrentFileForTest(CLog::kFileAgeMs + 1);
    EXPECT_EQ(log.Write(2, LogText::MakeEntry("kept\r\n")), 1);
    ASSERT_EQ(Dirname(log.CurrentPath()), dir);
    const std::string content = ReadFile(log.CurrentPath());
    EXPECT_NE(content.find("kept"), std::string::npos);
    EXPECT_EQ(content.find("dropped"), std::string::npos);
}

TEST_F(LogTest, PathLongerThanItsBufferIsRefusedNotCut) {
    // An existing directory whose path leaves no room for the file name within 254 bytes: a
    // cut path would create a file with a shortened name inside it.
    const std::string dir = m_dir.Path() + "/" + std::string(240 - m_dir.Path().size(), 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    Orvix_SetLogPath(dir.c_str());
    {
        CLog log;
        EXPECT_STREQ(log.CurrentPath(), "");
        EXPECT_EQ(log.Write(2, LogText::MakeEntry("nowhere\r\n")), 1);
    }
    EXPECT_TRUE(LogFiles(dir).empty());
    EXPECT_TRUE(LogFiles(m_dir.Path()).empty());

    // The longest setting the library accepts.
    const std::string longest = m_dir.Path() + "/" + std::string(1022 - m_dir.Path().size(), 'e');
    ASSERT_EQ(longest.size(), 1023u);
    Orvix_SetLogPath(longest.c_str());
    char setting[CLog::kDirSettingSize];
    CLog::CopyDirectorySetting(setting);
    ASSERT_STREQ(setting, longest.c_str());
    CLog log;
    EXPECT_STREQ(log.CurrentPath(), "");
    EXPECT_EQ(log.Write(2, LogText::MakeEntry("nowhere\r\n")), 1);
}

TEST_F(LogTest, FileIsSwitchedOnlyByALineWrittenMoreThanAnHourAfterOpening) {
    CLog log;
    log.Write(0, LogText::MakeEntry("first\r\n"));
    const std::string firstPath = log.CurrentPath();
    // From here on a new file would get a name of its own.
    WaitForNextSecond();
    CHelper::Sleep(2);

    // Just under an hour old (the test itself takes far less than the 2 s margin).
    log.AgeCurrentFileForTest(CLog::kFileAgeMs - 2000);
    log.Write(0, LogText::MakeEntry("same\r\n"));
    EXPECT_EQ(log.CurrentPath(), firstPath);

    // Now older than an hour by the few milliseconds the test has run; time alone starts no
    // file, the next line does.
    log.AgeCurrentFileForTest(2000);
    EXPECT_EQ(LogFiles(m_dir.Path()).size(), 1u);
    log.Write(0, LogText::MakeEntry("second\r\n"));
    const std::string secondPath = log.CurrentPath();
    EXPECT_NE(secondPath, firstPath);
    EXPECT_EQ(Dirname(secondPath), m_dir.Path());
    EXPECT_EQ(LogFiles(m_dir.Path()).size(), 2u);

    const std::string first = ReadFile(firstPath);
    const std::string second = ReadFile(secondPath);
    EXPECT_NE(first.find("first"), std::string::npos);
    EXPECT_NE(first.find("same"), std::string::npos);
    EXPECT_EQ(first.find("second"), std::string::npos);
    EXPECT_NE(second.find("second"), std::string::npos);
    EXPECT_EQ(second.find("first"), std::string::npos);

    // The new file is fresh again: a further line stays in it.
    log.Write(0, LogText::MakeEntry("third\r\n"));
    EXPECT_EQ(log.CurrentPath(), secondPath);
}

TEST(Clock, TickCountFollowsTheMonotonicClockInMilliseconds) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t before = static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    const uint64_t tick = CHelper::GetTickCount();
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t after = static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    EXPECT_GE(tick, before);
    EXPECT_LE(tick, after);
}

TEST(Clock, SleepLastsAtLeastTheGivenMilliseconds) {
    for (unsigned ms : {0u, 30u, 1100u}) {
        const uint64_t start = CHelper::GetTickCount();
        CHelper::Sleep(ms);
        const uint64_t slept = CHelper::GetTickCount() - start;
        EXPECT_GE(slept, ms);
        EXPECT_LT(slept, ms + 500u);
    }
}

TEST(Clock, AppPathNeedsRoomForItsTerminatingNul) {
    char exe[PATH_MAX] = {};
    const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(len, 0);

    EXPECT_EQ(CHelper::GetAppPath(nullptr, 100), nullptr);

    std::string exact(static_cast<size_t>(len) + 1, '#');
    EXPECT_EQ(CHelper::GetAppPath(&exact[0], exact.size()), &exact[0]);
    EXPECT_STREQ(exact.c_str(), exe);

    std::string tight(static_cast<size_t>(len), '#');  // no room for the NUL
    EXPECT_EQ(CHelper::GetAppPath(&tight[0], tight.size()), nullptr);
    EXPECT_EQ(tight[0], '\0');
}
