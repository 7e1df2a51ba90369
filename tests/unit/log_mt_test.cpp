// CLog under concurrent writers: every line reaches the file whole, its stamp directly before
// its text, never split by another thread's line.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/Log.h"
#include "log_test_util.h"
#include "orvix.h"

// Starts kThreads threads that each write kLines numbered lines through one shared CLog, then
// reads the file back and parses it line by line. The log path is set before the CLog is built,
// since CurrentPath() is read right after construction. A line torn by another thread fails the
// regex or the filler comparison, while a lost or repeated line shows up in the set of (thread,
// line) pairs.
TEST(LogThreads, ConcurrentLinesStayWhole) {
    logtest::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    Orvix_SetLogPath(dir.Path().c_str());
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::string path;
    {
        CLog log;
        path = log.CurrentPath();
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&log, t] {
                // Letter and length both depend on t: thread 2 writes 200 times 'c', so a
                // shortened or mixed filler is noticed.
                const std::string filler(100 + 50 * t, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i)
                    log.Write(0, LogText::MakeEntry("T%d-%d-%s\r\n"), t, i, filler.c_str());
            });
        for (std::thread& w : writers) w.join();
    }
    Orvix_SetLogPath("");

    const std::string content = logtest::ReadFile(path);
    const std::regex line("[0-9]+-[0-9]+-[0-9]+-[0-9]+-[0-9]+-[0-9]+:T([0-9])-([0-9]+)-([a-z]+)");
    std::set<std::pair<int, int>> seen;
    size_t start = 0;
    while (start < content.size()) {
        const size_t end = content.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        std::smatch m;
        const std::string text = content.substr(start, end - start);
        ASSERT_TRUE(std::regex_match(text, m, line)) << text.substr(0, 200);
        const int t = std::stoi(m[1]);
        EXPECT_EQ(m[3].str(), std::string(100 + 50 * t, static_cast<char>('a' + t)));
        EXPECT_TRUE(seen.emplace(t, std::stoi(m[2])).second);
        start = end + 2;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}
