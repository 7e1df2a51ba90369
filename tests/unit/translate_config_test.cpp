// Device configuration: reset, clock, version, update notice, parameters and volume schedule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "orvix_records.h"
#include "translate_test_util.h"

using tt::Build;
using tt::Lines;
using tt::Read;
using tt::Repeat;
using tt::Set;
using tt::Str;

namespace {

// The three builders share one layout and differ in the name of the single member inside data, so
// one table covers them.
TEST(SingleTextTest, EachBuilderNamesItsOneMember) {
    struct Case {
        void (*builder)(const TextRequest*, char*, int*);
        const char* command;
        const char* member;
    } cases[] = {
        {DeviceResetToChar, "COM_DEV_RESET_YX", "userID"},
        {SetTimeToChar, "COM_SET_TIME_YX", "time"},
        {NotifyDeviceUpdateToChar, "COM_NOTIFY_UPDATE_YX", "fileID"},
    };
    for (const Case& c : cases) {
        TextRequest rec{};
        Set(rec.command, c.command);
        Set(rec.content, "2024-01-02 03:04:05");  // 19 characters
        // The expected layout puts a space after each opening bracket and, where no comma follows,
        // after the last member and each inner closing bracket. The final brace has none.
        const std::string expected = std::string("{ \n  \"command\":\"") + c.command +
                                     "\",\n  \"data\":[ \n    { \n      \"" + c.member +
                                     "\":\"2024-01-02 03:04:05\" \n    } \n  ] \n}";
        EXPECT_EQ(Build(c.builder, rec), expected) << c.member;
    }
}

// Spells the whole text out line by line, so a change in spacing shows up even if the concatenated
// form above were changed along with the builder.
TEST(SingleTextTest, SetTimeTextByteForByte) {
    TextRequest rec{};
    Set(rec.command, "COM_SET_TIME_YX");
    Set(rec.content, "2024-01-02 03:04:05");
    const std::string expected = Lines({
        "{ ",
        "  \"command\":\"COM_SET_TIME_YX\",",
        "  \"data\":[ ",
        "    { ",
        "      \"time\":\"2024-01-02 03:04:05\" ",
        "    } ",
        "  ] ",
        "}",
    });
    EXPECT_EQ(Build(SetTimeToChar, rec), expected);
}

TEST(NotifyUpdateTest, FlatReaderTakesOnlyTheTopLevelFileID) {
    TextRequest flat =
        Read(CharToNotifyDeviceUpdate, "{\"command\":\"C\",\"fileID\":\"fw-2.1.bin\"}");
    EXPECT_STREQ(flat.content, "fw-2.1.bin");
    // This reader fills only the content; the command in the text is left unread.
    EXPECT_STREQ(flat.command, "");

    TextRequest built{};
    Set(built.command, "COM_NOTIFY_UPDATE_YX");
    Set(built.content, "fw-2.1.bin");
    TextRequest back = Read(CharToNotifyDeviceUpdate, Build(NotifyDeviceUpdateToChar, built));
    // The builder puts fileID inside data while the reader looks at the top level, so the two are
    // not inverses and the record stays all zero.
    EXPECT_TRUE(tt::AllZero(back));

    TextRequest longer =
        Read(CharToNotifyDeviceUpdate, "{\"fileID\":\"" + Repeat('f', 300) + "\"}");
    // Of the 300 characters 254 are kept, and the last byte of the field remains zero.
    EXPECT_EQ(Str(longer.content), Repeat('f', 254));
    EXPECT_EQ(longer.content[255], 0);
}

// The top-level time "top" and the second element's "x" are decoys: only data[0] may supply the
// value. The long texts show the limits, 40 characters cut to 31 and 70 cut to 63.
TEST(ReadTimeVersionTest, PayloadComesFromTheFirstDataElement) {
    ReadTimeResponse time = Read(CharToReadTime,
                                 "{\"result\":0,\"command\":\"COM_READ_TIME_YX\",\"time\":\"top\","
                                 "\"data\":[{\"time\":\"" +
                                     Repeat('t', 40) + "\"},{\"time\":\"x\"}]}");
    EXPECT_EQ(Str(time.time), Repeat('t', 31));

    ReadVersionResponse version =
        Read(CharToReadVersionResponse, "{\"data\":[{\"appVersionInfo\":\"" + Repeat('a', 70) +
                                            "\",\"algVersionInfo\":\"alg 1.0\"}]}");
    EXPECT_EQ(Str(version.appVersionInfo), Repeat('a', 63));
    EXPECT_STREQ(version.algVersionInfo, "alg 1.0");
}

// Neighbouring members of the same type get different values, such as 5060 and -1 for the two
// ports and 1 to 5 for the last five numbers, so a builder or reader that swaps two of them is
// caught. The record starts zeroed because a later test compares it byte by byte.
SetParameterRequest SampleParameters() {
    SetParameterRequest rec{};
    Set(rec.command, "COM_SET_PARAMETER_YX");
    DeviceParameter& p = rec.parameter;
    Set(p.deviceID, "DEV00000000000000001");
    Set(p.fileServerUrl, "http://files.example/up");
    Set(p.ntpServer, "ntp.example");
    Set(p.httpUserName, "admin");
    Set(p.httpPassword, "secret");
    Set(p.talkIP1, "192.0.2.7");
    p.talkPort1 = 5060;
    Set(p.startTime, "07:00:00");
    Set(p.endTime, "22:00:00");
    Set(p.talkIP2, "192.0.2.8");
    p.talkPort2 = -1;
    p.macNo = 3;
    Set(p.camera1RtspAddr, "rtsp://cam1/stream");
    Set(p.camera2RtspAddr, "rtsp://cam2/stream");
    p.deviceEntryType = 1;
    p.camerasSynergism = 2;
    p.openGateFlag = 3;
    p.permitCardType = 4;
    p.sensorTimeout = 5;
    return rec;
}

TEST(ParameterTest, WritesNineteenMembersWithSynergismBeforeEntryType) {
    tt::Doc doc(Build(SetParameterToChar, SampleParameters()));
    ASSERT_NE(doc.root(), nullptr);
    EXPECT_EQ(tt::Names(doc.root()), (std::vector<std::string>{"command", "data"}));
    const nx_json* data = nx_json_get(doc.root(), "data");
    ASSERT_EQ(data->child_count, 1);
    const nx_json* item = nx_json_item(data, 0);
    // The list is compared in order. camerasSynergism comes before deviceEntryType, the reverse of
    // the order in which SampleParameters sets them, and the values 2 and 1 below prove that the
    // names were not just exchanged.
    EXPECT_EQ(tt::Names(item),
              (std::vector<std::string>{
                  "deviceID", "fileServerUrl", "ntpServer", "httpUserName", "httpPassword",
                  "talkIP1", "talkPort1", "startTime", "endTime", "talkIP2", "talkPort2", "macNo",
                  "camera1RtspAddr", "camera2RtspAddr", "camerasSynergism", "deviceEntryType",
                  "openGateFlag", "permitCardType", "sensorTimeout"}));
    EXPECT_EQ(nx_json_get(item, "talkPort2")->int_value, -1);
    EXPECT_EQ(nx_json_get(item, "camerasSynergism")->int_value, 2);
    EXPECT_EQ(nx_json_get(item, "deviceEntryType")->int_value, 1);
}

// A built request serves as the answer text, since both carry the parameters in data. It has no
// result member, so result reads as 0.
TEST(ParameterTest, RoundTripsThroughTheAnswerReader) {
    const SetParameterRequest sent = SampleParameters();
    ReadParameterResponse got = Read(CharToReadParameter, Build(SetParameterToChar, sent));
    EXPECT_STREQ(got.command, "COM_SET_PARAMETER_YX");
    EXPECT_EQ(got.result, 0);
    // The comparison covers the bytes behind each text's end too, so it holds only if the reader
    // leaves them zero as in the sent record.
    EXPECT_EQ(memcmp(&got.parameter, &sent.parameter, sizeof(DeviceParameter)), 0);
    EXPECT_EQ(got.reserved[0], 0);
    EXPECT_EQ(got.reserved[11], 0);
}

TEST(ParameterTest, MembersOutsideDataAreNotReadAndTextsAreCut) {
    // Each text is longer than its field keeps: 40 characters are cut to 31, 30 to 20, and 255 to
    // 254, the last being exactly one too many.
    const std::string text = "{\"result\":0,\"talkPort1\":9,\"data\":[{\"httpPassword\":\"" +
                             Repeat('p', 40) + "\",\"deviceID\":\"" + Repeat('d', 30) +
                             "\",\"ntpServer\":\"" + Repeat('n', 255) +
                             "\",\"sensorTimeout\":-3}]}";
    ReadParameterResponse rec = Read(CharToReadParameter, text);
    EXPECT_EQ(rec.parameter.talkPort1, 0);
    EXPECT_EQ(Str(rec.parameter.httpPassword), Repeat('p', 31));
    EXPECT_EQ(Str(rec.parameter.deviceID), Repeat('d', 20));
    EXPECT_EQ(Str(rec.parameter.ntpServer), Repeat('n', 254));
    EXPECT_EQ(rec.parameter.sensorTimeout, -3);

    // Here the member stands in both places with the outer one last, and the value 9 from data
    // must still win.
    ReadParameterResponse inData =
        Read(CharToReadParameter, "{\"data\":[{\"talkPort1\":9}],\"talkPort1\":1}");
    EXPECT_EQ(inData.parameter.talkPort1, 9);
}

// Fills every level whatever levelCount says, so a writer that ignores the count would give itself
// away. For i = 3 the entry is level 4 from 03:00:00 to 13:00:00. The time texts rely on i being a
// single digit.
SetVolRequest VolRequest(int levelCount) {
    SetVolRequest rec{};
    Set(rec.command, "COM_SET_VOL_YX");
    rec.defualtLevel = 3;
    rec.levelCount = levelCount;
    for (int i = 0; i < ORVIX_VOL_LEVELS; ++i) {
        rec.level[i].settedLevel = i + 1;
        Set(rec.level[i].startTime, "0" + std::to_string(i) + ":00:00");
        Set(rec.level[i].endTime, "1" + std::to_string(i) + ":00:00");
    }
    return rec;
}

TEST(VolumeTest, WritesTheScheduleOfOnePeriodExactly) {
    SetVolRequest rec{};
    Set(rec.command, "COM_SET_VOL_YX");
    rec.defualtLevel = 3;
    rec.levelCount = 1;
    rec.level[0].settedLevel = 5;
    Set(rec.level[0].startTime, "08:00:00");
    Set(rec.level[0].endTime, "20:00:00");
    rec.level[1].settedLevel = 9;  // beyond levelCount: not written
    const std::string expected = Lines({
        "{ ",
        "  \"command\":\"COM_SET_VOL_YX\",",
        "  \"data\":[ ",
        "    { ",
        "      \"defualtLevel\":3,",
        "      \"levelCount\":1,",
        "      \"level\":[ ",
        "        { ",
        "          \"settedLevel\":5,",
        "          \"startTime\":\"08:00:00\",",
        "          \"endTime\":\"20:00:00\" ",
        "        } ",
        "      ] ",
        "    } ",
        "  ] ",
        "}",
    });
    const std::string text = Build(SetVolToChar, rec);
    EXPECT_EQ(text, expected);
    // The 16 lines hold 237 characters and are joined by 15 newlines, which gives 252; no newline
    // follows the last brace.
    EXPECT_EQ(text.size(), 252u);
}

TEST(VolumeTest, WritesLevelCountPeriodsAndNeverMoreThanTen) {
    struct Case {
        int levelCount;
        int written;
    } cases[] = {{0, 0}, {-4, 0}, {2, 2}, {10, 10}, {12, 10}};
    // A negative count writes nothing, and a count of 12 stops at the ten entries the record
    // holds.
    for (const Case& c : cases) {
        tt::Doc doc(Build(SetVolToChar, VolRequest(c.levelCount)));
        const nx_json* item = nx_json_item(nx_json_get(doc.root(), "data"), 0);
        EXPECT_EQ(tt::Names(item),
                  (std::vector<std::string>{"defualtLevel", "levelCount", "level"}));
        const nx_json* level = nx_json_get(item, "level");
        EXPECT_EQ(level->type, NX_JSON_ARRAY);
        ASSERT_EQ(level->child_count, c.written) << c.levelCount;
        for (int i = 0; i < c.written; ++i) {
            EXPECT_EQ(nx_json_get(nx_json_item(level, i), "settedLevel")->int_value, i + 1);
        }
        // The count is written as given, not as limited: with 12 the text says 12 beside an array
        // of ten, and -4 appears beside an empty one.
        EXPECT_EQ(nx_json_get(item, "levelCount")->int_value, c.levelCount);
    }
    const std::string empty = Build(SetVolToChar, VolRequest(0));
    // An empty array still opens and closes on separate lines, with nothing between them.
    EXPECT_NE(empty.find("      \"level\":[ \n      ] \n"), std::string::npos) << empty;
}

TEST(VolumeTest, RoundTripsThroughTheReader) {
    const SetVolRequest sent = VolRequest(4);
    ReadVolResponse got = Read(CharToReadVol, Build(SetVolToChar, sent));
    EXPECT_EQ(got.levelCount, 4);
    EXPECT_EQ(got.defualtLevel, 3);
    EXPECT_EQ(memcmp(got.level, sent.level, 4 * sizeof(VolLevel)), 0);
    // All ten levels were filled in the sent record, but only four were written, so the rest must
    // come back zero.
    for (int i = 4; i < ORVIX_VOL_LEVELS; ++i) EXPECT_TRUE(tt::AllZero(got.level[i]));
}

TEST(VolumeTest, ReaderFillsWhatTheArrayHoldsUpToTen) {
    // levelCount claims three periods while the array has one. The reader keeps the claimed number
    // but fills only level[0], so callers can't take levelCount as the number of filled entries.
    ReadVolResponse shortArray = Read(
        CharToReadVol,
        "{\"result\":1,\"errorCode\":4,\"data\":[{\"levelCount\":3,\"defualtLevel\":2,\"level\":"
        "[{\"settedLevel\":6,\"startTime\":\"a\",\"endTime\":\"b\"}]}]}");
    EXPECT_EQ(shortArray.result, 1);  // a failed result still carries the schedule
    EXPECT_EQ(shortArray.levelCount, 3);
    EXPECT_EQ(shortArray.defualtLevel, 2);
    EXPECT_EQ(shortArray.level[0].settedLevel, 6);
    EXPECT_STREQ(shortArray.level[0].startTime, "a");
    EXPECT_STREQ(shortArray.level[0].endTime, "b");
    EXPECT_TRUE(tt::AllZero(shortArray.level[1]));
    EXPECT_TRUE(tt::AllZero(shortArray.level[2]));

    std::string many = "{\"data\":[{\"levelCount\":12,\"level\":[";
    // Builds twelve elements, two more than the record holds, each with a start time that is too
    // long as well. The comma goes before every element but the first.
    for (int i = 0; i < 12; ++i) {
        many += std::string(i ? "," : "") + "{\"settedLevel\":" + std::to_string(i + 1) +
                ",\"startTime\":\"" + Repeat('s', 40) + "\"}";
    }
    many += "]}]}";
    ReadVolResponse capped = Read(CharToReadVol, many);
    EXPECT_EQ(capped.levelCount, 12);
    // The tenth element lands in the last slot, its text cut from 40 to 31 characters.
    EXPECT_EQ(capped.level[9].settedLevel, 10);
    EXPECT_EQ(Str(capped.level[9].startTime), Repeat('s', 31));
    EXPECT_EQ(capped.defualtLevel, 0);  // the field after the array was not overwritten

    ReadVolResponse negative =
        Read(CharToReadVol, "{\"data\":[{\"levelCount\":-1,\"level\":[{\"settedLevel\":6}]}]}");
    // A negative count is stored unchanged and stops the reader from taking any element, even
    // though the array has one.
    EXPECT_EQ(negative.levelCount, -1);
    EXPECT_EQ(negative.level[0].settedLevel, 0);
}

}  // namespace
