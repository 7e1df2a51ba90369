// Every reader against texts a faulty or hostile device might send: null and broken texts,
// over-long texts in every member, members of the wrong kind and arrays far longer than the
// records hold. A reader must clear its record, stay inside it and keep every text within its
// field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "orvix_records.h"
#include "translate_test_util.h"

namespace {

// Every member name that some reader looks up.
// clang-format off
const char* const kMemberNames[] = {
    "address", "aesKey", "algVersionInfo", "allSpace", "appVersionInfo", "camera1RtspAddr",
    "camera2RtspAddr", "camerasSynergism", "carLogo", "carNo", "carType", "command", "count",
    "credenceNo", "credenceType", "defualtLevel", "description", "deviceEntryType", "deviceID",
    "deviceName", "deviceStatus", "deviceType", "endTime", "errorCode", "errorMessage",
    "eventCode", "eventType", "fileID", "fileServerUrl", "gateOpenMode", "gateWay", "hasInit",
    "httpPassword", "httpUserName", "imageID", "ip", "ledDisplayText", "levelCount",
    "locationAddr", "mac", "macNO", "macNo", "manufacturer", "mask", "masterIP", "name",
    "ntpServer", "onlineFlag", "opTime", "openGateFlag", "operateType", "permitCardType", "picID",
    "picName", "placeLockNo", "placeNo", "port", "recCarNOColor", "recordTime", "recordType",
    "remaningSpace", "remark", "sensorTimeout", "settedLevel", "sheetType", "speakText",
    "startTime", "status", "subDeviceID", "subDeviceType", "talkIP1", "talkIP2", "talkPort1",
    "talkPort2", "text", "throughType", "time", "type", "userID", "userName", "userType",
    "version"};
// clang-format on

// An object whose every member holds value, after the given leading members.
std::string ObjectOf(const std::string& leading, const std::string& value) {
    std::string text = "{" + leading;
    for (const char* name : kMemberNames) {
        if (text.size() > 1) text += ",";
        text += std::string("\"") + name + "\":" + value;
    }
    return text + "}";
}

std::string ArrayOf(const std::string& element, int n) {
    std::string text = "[";
    for (int i = 0; i < n; ++i) text += (i ? "," : "") + element;
    return text + "]";
}

// The longest run of byte c in the record.
std::size_t LongestRun(const std::vector<unsigned char>& bytes, unsigned char c) {
    std::size_t longest = 0, run = 0;
    for (unsigned char b : bytes) {
        run = (b == c) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

bool AllZero(const std::vector<unsigned char>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

TEST(HostileTextTest, NullBrokenAndEmptyTextsLeaveTheRecordAllZero) {
    const char* const texts[] = {"",
                                 " \t\n",
                                 "[",
                                 "{",
                                 "{\"a\":",
                                 "{\"s\":\"open",
                                 "{\"a\" 1}",
                                 "/* never closed",
                                 "{\"x\":-}",
                                 "\x01",
                                 "}",
                                 "]",
                                 "{}",
                                 "[]",
                                 "[1,2]",
                                 "17",
                                 "\"text\"",
                                 "null",
                                 "{\"data\":[]}"};
    for (const tt::ReaderCase& c : tt::AllReaders()) {
        for (const char* text : texts) {
            bool guard = false;
            std::vector<unsigned char> bytes = tt::RunReader(c, text, &guard);
            EXPECT_TRUE(guard) << c.name << " on " << text;
            EXPECT_TRUE(AllZero(bytes)) << c.name << " on " << text;
        }
        // A null text: the garbage in the record is cleared all the same.
        std::vector<unsigned char> memory(c.size, 0xA5);
        c.read(memory.data(), nullptr);
        EXPECT_TRUE(AllZero(memory)) << c.name << " on a null text";
    }
}

TEST(HostileTextTest, NullRecordIsIgnoredAndTheTextNotParsed) {
    for (const tt::ReaderCase& c : tt::AllReaders()) {
        char text[] = "{\"command\":\"C\",\"data\":[{}]}";
        c.read(nullptr, text);
        EXPECT_STREQ(text, "{\"command\":\"C\",\"data\":[{}]}") << c.name;
    }
}

TEST(HostileTextTest, OverLongTextsEverywhereStayInsideTheirFields) {
    const std::string x = "\"" + std::string(1000, 'x') + "\"";
    const std::string level = "{\"settedLevel\":1,\"startTime\":" + x + ",\"endTime\":" + x + "}";
    const std::string element =
        ObjectOf("\"levelCount\":2000000000,\"level\":" + ArrayOf(level, 15) +
                     ",\"picture\":" + ArrayOf("{\"picName\":" + x + "}", 15),
                 x);
    // Once with the batch-deletion kind first, once with a failed result first (so that the
    // error members are read too).
    const std::string texts[] = {
        ObjectOf("\"CredenceType\":{\"credenceType\":1},\"data\":" + ArrayOf(element, 8), x),
        ObjectOf("\"result\":1,\"data\":" + ArrayOf(element, 8), x),
    };
    for (const std::string& text : texts) {
        for (const tt::ReaderCase& c : tt::AllReaders()) {
            bool guard = false;
            std::vector<unsigned char> bytes = tt::RunReader(c, text, &guard);
            EXPECT_TRUE(guard) << c.name;
            // Every field is at most 256 bytes wide and always ends with its NUL.
            EXPECT_LE(LongestRun(bytes, 'x'), 254u) << c.name;
            if (std::string(c.name) != "CharToRemainSpace") {  // the only record without texts
                EXPECT_GT(LongestRun(bytes, 'x'), 0u) << c.name << " copied no text at all";
            }
        }
    }
}

TEST(HostileTextTest, MembersOfTheWrongKindCopyNoText) {
    const std::string nested = "{\"a\":[1,{\"b\":\"x\"}],\"command\":\"x\"}";
    const std::string texts[] = {
        ObjectOf("\"data\":" + ArrayOf(ObjectOf("", nested), 4), nested),
        ObjectOf("\"data\":" + ArrayOf(ObjectOf("", "[\"x\",\"x\"]"), 4), "[\"x\"]"),
        ObjectOf("\"data\":\"x\"", "12.5e3"),
    };
    for (const std::string& text : texts) {
        for (const tt::ReaderCase& c : tt::AllReaders()) {
            bool guard = false;
            std::vector<unsigned char> bytes = tt::RunReader(c, text, &guard);
            EXPECT_TRUE(guard) << c.name;
            EXPECT_EQ(LongestRun(bytes, 'x'), 0u) << c.name;
        }
    }
}

TEST(HostileTextTest, HugeArraysAreReadOnlyUpToTheRecordsCapacity) {
    const std::string many = "{\"data\":" + ArrayOf("{\"deviceID\":\"D\"}", 10000) + "}";
    bool guard = false;
    for (const tt::ReaderCase& c : tt::AllReaders()) {
        tt::RunReader(c, many, &guard);
        EXPECT_TRUE(guard) << c.name;
    }
    DeviceStateReport states = tt::Read(CharToReportDeviceState, many);
    EXPECT_EQ(states.count, ORVIX_DEVICE_STATES);
    ReadSubDeviceResponse subs = tt::Read(CharToReadSubDeviceResponse, many);
    EXPECT_EQ(subs.count, ORVIX_SUB_DEVICES);
}

}  // namespace
