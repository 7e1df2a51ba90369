// The log's records: the table of entries (codes, English texts, fields) and what the record
// callback receives beside the file and the line callback.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "host/Application.h"
#include "log_test_util.h"
#include "orvix.h"
#include "support/Log.h"
#include "support/LogText.h"

namespace {

// The conversions of a printf format in order ("d", "s", "llu", ...), without "%%".
std::vector<std::string> Conversions(const std::string& format) {
    std::vector<std::string> out;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (i + 1 < format.size() && format[i + 1] == '%') {
            // Steps over the second '%' too, or "%%d" would be counted as a "d" conversion.
            ++i;
            continue;
        }
        // Flags, width and precision are skipped, length letters are kept: in "%-5llu" j stops at
        // the first 'l' and conv at 'u', which stores "llu". Two texts may therefore differ in
        // width but not in argument type.
        size_t j = format.find_first_not_of("-+ #0123456789.", i + 1);
        const size_t conv = format.find_first_not_of("hlLqjzt", j);
        // A '%' with no conversion letter behind it leaves conv at npos and ends the scan.
        if (conv == std::string::npos) break;
        out.push_back(format.substr(j, conv - j + 1));
        i = conv;
    }
    return out;
}

// Only the last letter decides, so "llu" passes like "d". The empty check comes first because
// back() needs a non-empty string.
bool IsIntegerConversion(const std::string& c) {
    return !c.empty() && std::string("diuxX").find(c.back()) != std::string::npos;
}

TEST(LogTextTable, EveryEntryHasItsOwnCodeAnEnglishTextWithTheSameArgumentsAndValidFields) {
    std::set<int> codes;
    // With an empty table the loop below would check nothing and the test would pass.
    ASSERT_GT(LogText::kAllEntryCount, 0u);
    for (size_t i = 0; i < LogText::kAllEntryCount; ++i) {
        const char* name = LogText::kAllEntries[i].name;
        const LogText::Entry& e = *LogText::kAllEntries[i].entry;
        EXPECT_NE(ORVIX_EV_NONE, e.event)
            << "LogText.def entry " << name
            << " has no event code: give it an ORVIX_EV_ code and an English text";
        EXPECT_TRUE(codes.insert(e.event).second)
            << "LogText.def entry " << name << " shares its event code " << e.event;
        // This one is an ASSERT because the lines below read through the pointer and build a
        // std::string from it.
        ASSERT_NE(nullptr, e.english) << name;
        EXPECT_STRNE("", e.english) << "LogText.def entry " << name << " has no English text";

        const std::vector<std::string> inFile = Conversions(e.text);
        // An empty English text has already been reported above; comparing its arguments as well
        // would only add a second failure.
        if (e.english[0] != '\0') {
            EXPECT_EQ(inFile, Conversions(e.english))
                << "LogText.def entry " << name << ": the English text takes other arguments";
        }
        const std::string english = e.english;
        EXPECT_EQ(std::string::npos, english.find_first_of("\r\n")) << name;
        // A field is the zero-based position of an argument among the conversions, and a negative
        // value means the entry has no such field. With three conversions the valid positions are
        // 0 to 2; the ASSERT on the bound keeps inFile[at] in range.
        for (int at : {e.fields.id, e.fields.ip}) {
            if (at < 0) continue;
            ASSERT_LT(static_cast<size_t>(at), inFile.size()) << name;
            EXPECT_EQ("s", inFile[at]) << name << " field " << at;
        }
        if (e.fields.port >= 0) {
            ASSERT_LT(static_cast<size_t>(e.fields.port), inFile.size()) << name;
            EXPECT_TRUE(IsIntegerConversion(inFile[e.fields.port])) << name;
        }
    }
}

// Receives both callbacks through their user pointer. OnRecord appends to five vectors at once, so
// index i means the same record in each of them. There is no lock: the tests here log from one
// thread only.
struct Collected {
    std::vector<std::pair<int, std::string>> lines;
    std::vector<OrvixLogRecord> records;
    std::vector<std::string> texts, originals, ids, ips;
    static void OnLine(void* user, int level, const char* line) {
        static_cast<Collected*>(user)->lines.push_back({level, line});
    }
    static void OnRecord(void* user, const OrvixLogRecord* r) {
        auto* self = static_cast<Collected*>(user);
        self->records.push_back(*r);
        // The strings are copied during the callback, so later checks need nothing the record may
        // point to. A std::string cannot be built from null, so the record has to carry "" for a
        // missing field.
        self->texts.push_back(r->text);
        self->originals.push_back(r->original);
        self->ids.push_back(r->deviceId);
        self->ips.push_back(r->peerIp);
    }
};

// Uses the wall clock, not a monotonic one, so that the values can be compared with a record's
// timeMs.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives each test its own log directory and directs both callbacks to m_got. Path and callbacks
// are set through free functions and outlive the fixture object, so TearDown has to reset them.
class LogRecords : public ::testing::Test {
protected:
    void SetUp() override {
        Orvix_SetLogPath(m_dir.Path().c_str());
        Orvix_SetLogCallBack(&Collected::OnLine, &m_got);
        Orvix_SetLogCallBackEx(&Collected::OnRecord, &m_got);
    }
    void TearDown() override {
        // The callbacks hold a pointer to m_got, so they are removed before the fixture's members
        // are destroyed.
        Orvix_SetLogCallBack(nullptr, nullptr);
        Orvix_SetLogCallBackEx(nullptr, nullptr);
        Orvix_SetLogPath("");
    }
    logtest::TempDir m_dir;
    Collected m_got;
};

TEST_F(LogRecords, ALineBecomesARecordWithItsFieldsWhileTheFileKeepsItsGbkText) {
    std::string path;
    const int64_t before = NowMs();
    {
        CLog log;
        // The minimum of 1 drops the level 0 line below, which makes the level 2 line record 0 and
        // the level 1 line record 1.
        log.SetLevel(1);
        path = log.CurrentPath();
        log.Write(0, LogText::kSentData, "BELOW", "10.0.0.1", 1, "{}");
        log.Write(2, LogText::kConnectionEnded, "CAM00001", "127.0.0.9", 40001, LogText::kEndIdle);
        log.Write(1, LogText::kClientAccepted, LogText::kSrcTcpServer, 7, "127.0.0.8", 40002);
    }
    const int64_t after = NowMs();

    ASSERT_EQ(2u, m_got.records.size());
    const OrvixLogRecord& ended = m_got.records[0];
    EXPECT_EQ(sizeof(OrvixLogRecord), ended.size);
    EXPECT_EQ(2, ended.level);
    EXPECT_EQ(ORVIX_EV_CONNECTION_ENDED, ended.event);
    EXPECT_EQ("CAM00001", m_got.ids[0]);
    EXPECT_EQ("127.0.0.9", m_got.ips[0]);
    EXPECT_EQ(40001, ended.peerPort);
    // before and after enclose the writes, so timeMs must be a time in milliseconds taken while
    // the line was logged.
    EXPECT_GE(ended.timeMs, before);
    EXPECT_LE(ended.timeMs, after);
    EXPECT_EQ("device CAM00001 (127.0.0.9:40001): connection ended: idle too long", m_got.texts[0]);
    // The original is UTF-8 and has lost the line end, whereas the file text compared further down
    // still has its "\r\n".
    EXPECT_EQ("DeviceID=CAM00001,IP=127.0.0.9,Port=40001,连接结束,原因=空闲超时",
              m_got.originals[0]);

    // A line that names a peer but no device.
    EXPECT_EQ(ORVIX_EV_CONNECTION_ACCEPTED, m_got.records[1].event);
    EXPECT_EQ("", m_got.ids[1]);
    EXPECT_EQ("127.0.0.8", m_got.ips[1]);
    EXPECT_EQ(40002, m_got.records[1].peerPort);
    EXPECT_EQ("../Orvix/TCPServer:7: connection from 127.0.0.8:40002 accepted", m_got.texts[1]);

    // The line callback still gets the original, and the file its GBK bytes in the old form.
    ASSERT_EQ(2u, m_got.lines.size());
    EXPECT_EQ(m_got.originals[0], m_got.lines[0].second);
    const std::string content = logtest::ReadFile(path);
    const std::string gbk =
        logtest::IconvToGbk("DeviceID=CAM00001,IP=127.0.0.9,Port=40001,连接结束,原因=空闲超时\r\n");
    ASSERT_FALSE(gbk.empty());
    // The leading ':' is the end of the stamp, so the text has to follow it directly.
    EXPECT_NE(std::string::npos, content.find(":" + gbk)) << content;
    EXPECT_EQ(std::string::npos, content.find("idle too long"));
}

TEST_F(LogRecords, ParserErrorGoesToStandardErrorAndTheCallbacksButNotTheFile) {
    std::string path;
    std::string err;
    {
        CLog log;
        // The parser is given no log object; its error reaches this one through the installed
        // pointer.
        CLog::Install(&log);
        path = log.CurrentPath();
        // A writable array, because nxjson parses in place. "tru" is no JSON literal, so parsing
        // stops there.
        char text[] = "{\"a\": tru}";
        testing::internal::CaptureStderr();
        const nx_json* json = nx_json_parse_utf8(text);
        err = testing::internal::GetCapturedStderr();
        // Uninstalled before log goes out of scope, so that no pointer to a destroyed object stays
        // behind.
        CLog::Install(nullptr);
        EXPECT_EQ(nullptr, json);
    }
    EXPECT_NE(std::string::npos, err.find("NXJSON PARSE ERROR (")) << err;
    EXPECT_NE(std::string::npos, err.find("unexpected chars at tru}")) << err;
    ASSERT_EQ(1u, m_got.records.size());
    EXPECT_EQ(ORVIX_EV_JSON_PARSE_ERROR, m_got.records[0].event);
    EXPECT_EQ(2, m_got.records[0].level);
    // The first line on standard error, without its newline, must equal the record's original
    // text.
    EXPECT_EQ(err.substr(0, err.find('\n')), m_got.originals[0]);
    EXPECT_NE(std::string::npos, m_got.texts[0].find("unexpected chars at tru}"));
    EXPECT_EQ(std::string::npos, logtest::ReadFile(path).find("NXJSON"));
}

bool IgnoreDevice(const char*, uint16_t, const char*, int32_t) { return true; }
void IgnoreOffline(void*, const char*) {}

TEST_F(LogRecords, ASecondCallbackSetterCallIsReportedAndChangesNothing) {
    Orvix_SetCallBack(&IgnoreDevice);
    // Passing the same function again still counts as a second setting and is reported.
    Orvix_SetCallBack(&IgnoreDevice);
    Orvix_SetOfflineCallBackEx(&IgnoreOffline, nullptr);
    Orvix_SetOfflineCallBack(nullptr);  // removing nothing is no second setting
    // This call is reported too, which shows that the null call before it did not remove the
    // callback.
    Orvix_SetOfflineCallBackEx(&IgnoreOffline, nullptr);
    // The slots are static and would otherwise carry these callbacks into later tests.
    CApplication::m_gSlots.Clear();

    // Five setter calls give two records: the first setting of each kind and the null call are
    // silent. The test builds no CLog of its own, yet the records arrive.
    ASSERT_EQ(2u, m_got.records.size());
    EXPECT_EQ(ORVIX_EV_CALLBACK_ALREADY_SET, m_got.records[0].event);
    EXPECT_EQ(2, m_got.records[0].level);
    EXPECT_EQ("Orvix_SetCallBack: a callback is already set, this call is ignored", m_got.texts[0]);
    EXPECT_EQ("Orvix_SetOfflineCallBackEx: a callback is already set, this call is ignored",
              m_got.texts[1]);
}

}  // namespace
