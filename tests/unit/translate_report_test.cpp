// Reports that devices send on their own: device status, passage records and events.
#include <gtest/gtest.h>

#include <string>

#include "orvix_records.h"
#include "translate_test_util.h"

using tt::Read;
using tt::Repeat;
using tt::Str;

namespace {

// Feeds reports to their readers and checks the records field by field. The command and the event
// code come from the top level, the other fields from elements of the data array: the status
// reader fills up to three entries, the event reader uses the first element. StatusReport,
// RecordReport and Pictures compose the input with values derived from the index, so an entry in
// the wrong place is noticed, and ExpectFieldsAroundPictures checks that odd picture lists leave
// the rest of a passage record alone.
std::string StatusReport(int elements) {
    std::string text = "{\"command\":\"COM_UPLOAD_DEV_STATUS_YX\",\"result\":5,\"data\":[";
    for (int i = 0; i < elements; ++i) {
        // Element 2 gets type 3, ID D2 and status -2. The type starts at 1 so that a filled entry
        // 0 differs from a cleared one in its numbers too. The std::string around the comma is
        // needed because two plain char pointers cannot be joined with +.
        text += std::string(i ? "," : "") + "{\"deviceType\":" + std::to_string(i + 1) +
                ",\"deviceID\":\"D" + std::to_string(i) +
                "\",\"deviceStatus\":" + std::to_string(-i) + "}";
    }
    return text + "]}";
}

// A fourth element is dropped and count stays at 3, the number of entries the record holds.
TEST(DeviceStateTest, CountsUpToThreeElements) {
    struct Case {
        int elements;
        int count;
    } cases[] = {{0, 0}, {2, 2}, {3, 3}, {4, 3}};
    for (const Case& c : cases) {
        DeviceStateReport rec = Read(CharToReportDeviceState, StatusReport(c.elements));
        EXPECT_STREQ(rec.command, "COM_UPLOAD_DEV_STATUS_YX");
        EXPECT_EQ(rec.count, c.count) << c.elements;
        EXPECT_EQ(rec.reserved, 0);
        // Goes through the three entries whatever count says, so leftovers behind count are found
        // as well.
        for (int i = 0; i < 3; ++i) {
            const DeviceState& s = rec.deviceState[i];
            if (i < c.count) {
                EXPECT_EQ(s.deviceType, i + 1);
                EXPECT_EQ(Str(s.deviceID), "D" + std::to_string(i));
                EXPECT_EQ(s.deviceStatus, -i);
            } else {
                EXPECT_TRUE(tt::AllZero(s)) << c.elements << " entry " << i;
            }
        }
    }
}

// Without data the record still tells which command arrived, and count is 0.
TEST(DeviceStateTest, MissingDataKeepsTheCommandAndLongIDsAreCut) {
    DeviceStateReport none =
        Read(CharToReportDeviceState, "{\"command\":\"COM_UPLOAD_DEV_STATUS_YX\"}");
    EXPECT_STREQ(none.command, "COM_UPLOAD_DEV_STATUS_YX");
    EXPECT_EQ(none.count, 0);

    // An ID of 25 bytes is cut to 20. The element has no deviceStatus, which reads 0 and so cannot
    // be told from a status of 0 that was sent.
    DeviceStateReport longID =
        Read(CharToReportDeviceState, "{\"data\":[{\"deviceID\":\"" + Repeat('d', 25) + "\"}]}");
    EXPECT_EQ(Str(longID.deviceState[0].deviceID), Repeat('d', 20));
    EXPECT_EQ(longID.deviceState[0].deviceStatus, 0);
}

// A passage record whose "picture" member is given as JSON text.
std::string RecordReport(const std::string& picture) {
    // The picture text is inserted without quotes, so a caller can pass an array, an object or a
    // quoted string. It stands in the middle of the element, with members before and after it, so
    // that a bad picture value would also be noticed in what follows. It must be valid JSON, or
    // the whole report fails to parse.
    return "{\"command\":\"COM_UPLOAD_RECORD_YX\",\"eventCode\":7,\"data\":[{"
           "\"deviceID\":\"DEV00000000000000001\",\"onlineFlag\":1,"
           "\"recordTime\":\"2024-05-06 07:08:09\",\"recordType\":2,\"credenceType\":4294967295,"
           "\"userID\":\"U001\",\"userType\":3,\"picture\":" +
           picture +
           ",\"gateOpenMode\":4,\"credenceNo\":\"AB-1234\",\"recCarNOColor\":\"blue\","
           "\"carLogo\":\"make\",\"carType\":\"van\",\"deviceEntryType\":1}]}";
}

// For n = 2 this gives p0.jpg and p1.jpg, and for n = 0 an empty array.
std::string Pictures(int n) {
    std::string text = "[";
    for (int i = 0; i < n; ++i) {
        text += std::string(i ? "," : "") + "{\"picName\":\"p" + std::to_string(i) + ".jpg\"}";
    }
    return text + "]";
}

// Expects the fixed values of RecordReport, so the two must be changed together. The credenceType
// of 4294967295 checks that the field is read as unsigned.
void ExpectFieldsAroundPictures(const RecordUploadReport& rec) {
    EXPECT_STREQ(rec.command, "COM_UPLOAD_RECORD_YX");
    EXPECT_EQ(rec.eventCode, 7);
    EXPECT_STREQ(rec.deviceID, "DEV00000000000000001");
    EXPECT_EQ(rec.onlineFlag, 1);
    EXPECT_STREQ(rec.recordTime, "2024-05-06 07:08:09");
    EXPECT_EQ(rec.recordType, 2);
    EXPECT_EQ(rec.credenceType, 4294967295u);
    EXPECT_STREQ(rec.userID, "U001");
    EXPECT_EQ(rec.userType, 3u);
    EXPECT_EQ(rec.gateOpenMode, 4);
    EXPECT_STREQ(rec.credenceNo, "AB-1234");
    EXPECT_STREQ(rec.recCarNOColor, "blue");
    EXPECT_STREQ(rec.carLogo, "make");
    EXPECT_STREQ(rec.carType, "van");
    EXPECT_EQ(rec.deviceEntryType, 1);
    // Two positions in the reserved area must still be zero after the names and texts have been
    // copied.
    EXPECT_EQ(rec.reserved[0], 0);
    EXPECT_EQ(rec.reserved[259], 0);
}

// Twelve pictures give the first ten names. An object or a string in place of the array gives no
// names, even if the object has a picName of its own, and the other fields are read as usual.
TEST(RecordUploadTest, PictureNamesUpToTenAndEveryOtherField) {
    struct Case {
        std::string picture;
        int names;
    } cases[] = {
        {Pictures(2), 2}, {Pictures(10), 10},         {Pictures(12), 10},
        {"[]", 0},        {"{\"picName\":\"x\"}", 0}, {"\"p.jpg\"", 0},
    };
    for (const Case& c : cases) {
        RecordUploadReport rec = Read(CharToRecordUploadSend, RecordReport(c.picture));
        ExpectFieldsAroundPictures(rec);
        // The record has no picture count that is checked here, so the empty entries are what
        // shows how many names were taken.
        for (int k = 0; k < ORVIX_PICTURES; ++k) {
            if (k < c.names) {
                EXPECT_EQ(Str(rec.picName[k]), "p" + std::to_string(k) + ".jpg");
            } else {
                EXPECT_EQ(rec.picName[k][0], 0) << c.picture << " entry " << k;
            }
        }
    }
}

// A name keeps the position of its element: the second element has no picName, so entry 1 is empty
// and "c" stays in entry 2. An empty entry therefore does not mark the end of the list. The number
// 9 is not a text and leaves entry 3 empty.
TEST(RecordUploadTest, ElementWithoutNameLeavesItsEntryEmpty) {
    RecordUploadReport rec =
        Read(CharToRecordUploadSend,
             RecordReport(
                 "[{\"picName\":\"a\"},{\"other\":\"b\"},{\"picName\":\"c\"},{\"picName\":9}]"));
    EXPECT_STREQ(rec.picName[0], "a");
    EXPECT_STREQ(rec.picName[1], "");
    EXPECT_STREQ(rec.picName[2], "c");
    EXPECT_STREQ(rec.picName[3], "");
}

// The cuts are 40 to 31, 30 to 20, 300 to 254 and 255 to 254. The last is the tightest case, one
// byte too long.
TEST(RecordUploadTest, TextsAreCutToTheirFields) {
    const std::string text = "{\"data\":[{\"recordTime\":\"" + Repeat('t', 40) +
                             "\",\"userID\":\"" + Repeat('u', 30) +
                             "\",\"picture\":[{\"picName\":\"" + Repeat('p', 300) +
                             "\"}],\"carType\":\"" + Repeat('c', 255) + "\"}]}";
    RecordUploadReport rec = Read(CharToRecordUploadSend, text);
    EXPECT_EQ(Str(rec.recordTime), Repeat('t', 31));
    EXPECT_EQ(Str(rec.userID), Repeat('u', 20));
    EXPECT_EQ(Str(rec.picName[0]), Repeat('p', 254));
    // The second name lies directly behind the first, so a copy running over its field would show
    // here.
    EXPECT_EQ(rec.picName[1][0], 0);
    EXPECT_EQ(Str(rec.carType), Repeat('c', 254));
    EXPECT_EQ(rec.deviceEntryType, 0);
}

// The event code does not depend on data: -3 is read from a report that has none.
TEST(RecordUploadTest, EventCodeIsReadFromTheTopLevelOnly) {
    RecordUploadReport noData =
        Read(CharToRecordUploadSend, "{\"eventCode\":-3,\"command\":\"C\"}");
    EXPECT_EQ(noData.eventCode, -3);
    EXPECT_STREQ(noData.command, "C");
    // The same member inside the data element is ignored and the field keeps 0.
    EXPECT_EQ(Read(CharToRecordUploadSend, "{\"data\":[{\"eventCode\":4}]}").eventCode, 0);
}

// The second element holds an eventType of 5, which must not replace the -1 of the first.
TEST(EventReportTest, ReadsTheEventFromTheFirstDataElement) {
    EventReport rec =
        Read(CharToEventReportSend,
             "{\"command\":\"COM_UPLOAD_EVENT_YX\",\"eventCode\":9,\"data\":[{\"eventType\":-1,"
             "\"deviceID\":\"DEV1\",\"address\":\"North gate\",\"time\":\"2024-05-06 07:08:09\","
             "\"description\":\"barrier hit\",\"picID\":\"pic-77\"},{\"eventType\":5}]}");
    EXPECT_STREQ(rec.command, "COM_UPLOAD_EVENT_YX");
    EXPECT_EQ(rec.eventCode, 9);
    EXPECT_EQ(rec.eventType, -1);
    EXPECT_STREQ(rec.deviceID, "DEV1");
    EXPECT_STREQ(rec.address, "North gate");
    EXPECT_STREQ(rec.time, "2024-05-06 07:08:09");
    EXPECT_STREQ(rec.description, "barrier hit");
    EXPECT_STREQ(rec.picID, "pic-77");

    // The two codes are looked up in different places: eventCode is found at the top level, while
    // an eventType there is ignored.
    EventReport top = Read(CharToEventReportSend, "{\"eventCode\":2,\"eventType\":3}");
    EXPECT_EQ(top.eventCode, 2);
    EXPECT_EQ(top.eventType, 0);
}

// Three of the texts are one byte or so beyond their limit: 21 bytes become 20, 32 become 31 and
// 255 become 254. The address, with 300 bytes, is cut to 254 as well.
TEST(EventReportTest, TextsAreCutToTheirFields) {
    const std::string text = "{\"data\":[{\"deviceID\":\"" + Repeat('d', 21) + "\",\"address\":\"" +
                             Repeat('a', 300) + "\",\"time\":\"" + Repeat('t', 32) +
                             "\",\"picID\":\"" + Repeat('p', 255) + "\"}]}";
    EventReport rec = Read(CharToEventReportSend, text);
    EXPECT_EQ(Str(rec.deviceID), Repeat('d', 20));
    EXPECT_EQ(Str(rec.address), Repeat('a', 254));
    EXPECT_EQ(Str(rec.time), Repeat('t', 31));
    EXPECT_EQ(Str(rec.picID), Repeat('p', 254));
    EXPECT_EQ(rec.eventType, 0);
    // Looks far into the reserved area, which must stay zero however long the texts are.
    EXPECT_EQ(rec.reserved[1022], 0);
}

}  // namespace
