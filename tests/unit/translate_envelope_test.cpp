// The answer envelope, GetResult, registration, device information, sub-devices and the
// address change.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvix_records.h"
#include "translate_test_util.h"

using tt::Build;
using tt::Lines;
using tt::Read;
using tt::Repeat;
using tt::Set;
using tt::Str;

namespace {

// Feeds JSON text to GetResult and to the CharTo readers and checks the records they fill, then
// checks the builders by comparing their text exactly or by parsing it again. The envelope rules
// run over the table from tt::AnswerReaders, so one test covers a whole family of readers; the
// later tests look at single record types. No state passes between tests: they make their own
// records, and SampleRegisterAnswer, kDeviceInfoAnswer and SubDeviceAnswer supply inputs. ResultOf
// gives GetResult a writable copy because parsing may change the text in place.
int ResultOf(const char* text) {
    // The + 1 takes the closing NUL along, so the empty text becomes a buffer of one byte and not
    // an empty vector.
    std::vector<char> buffer(text, text + strlen(text) + 1);
    return GetResult(buffer.data());
}

// Two kinds of fallback are told apart: text that yields no value gives 1, while a value without a
// usable top-level result gives 0. A genuine result of 1 therefore looks the same as a parse
// failure.
TEST(GetResultTest, ReadsTheLow32BitsOfResult) {
    // The wide cases show the cut to 32 bits: 4294967298 is 2^32 + 2 and reads 2, and 2147483648
    // is 2^31, which becomes the lowest int. That value is spelled -2147483647 - 1 because
    // 2147483648 itself does not fit an int.
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"[", 1},             // does not parse
        {"", 1},              // empty text
        {"{\"result\":", 1},  // cut short
        {"]", 1},             // no value at all
        {"{}", 0},            // no "result"
        {"{\"result\":-1}", -1},
        {"{\"result\":\"1\"}", 0},  // a string reads 0
        {"{\"result\":true}", 1},
        {"{\"result\":2.75}", 2},        // integer prefix
        {"{\"result\":4294967298}", 2},  // low 32 bits
        {"{\"result\":2147483648}", -2147483647 - 1},
        {"{\"command\":\"X\",\"result\":3,\"data\":[]}", 3},
        {"{\"data\":{\"result\":5}}", 0},  // only the top level counts
        {"[{\"result\":5}]", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ResultOf(c.text), c.expected) << c.text;
    // Null is passed directly, since ResultOf would run strlen on it. It gives the same 1 as
    // broken text.
    EXPECT_EQ(GetResult(nullptr), 1);
}

// The head as every answer record holds it at its start.
ResponseHead HeadOf(const std::vector<unsigned char>& bytes) {
    ResponseHead head;
    // Copying avoids reading the byte buffer through a pointer of another type. There is no length
    // check, so bytes must hold at least sizeof(ResponseHead) bytes.
    memcpy(&head, bytes.data(), sizeof(head));
    return head;
}

// The text carries error members next to a result of 0. A reader that copied them regardless of
// the result would leave 7 and "busy" in the head.
TEST(AnswerEnvelopeTest, ErrorMembersAreReadOnlyForAFailedResult) {
    const std::string ok =
        "{\"result\":0,\"errorCode\":7,\"errorMessage\":\"busy\",\"command\":\"C\",\"data\":[]}";
    for (const tt::ReaderCase& c : tt::AnswerReaders()) {
        // Starts as false so that the check below fails unless RunReader sets it.
        bool guard = false;
        ResponseHead head = HeadOf(tt::RunReader(c, ok, &guard));
        EXPECT_TRUE(guard) << c.name;
        EXPECT_EQ(head.result, 0) << c.name;
        EXPECT_STREQ(head.command, "C") << c.name;
        // The registration answer carries its error members whatever the result.
        const bool always = std::string(c.name) == "CharToDeviceRegisterResponse";
        // The exception hangs on the name in the reader table: if that entry is renamed there, the
        // string compared above must change with it, or 0 and an empty message are expected here.
        EXPECT_EQ(head.errorCode, always ? 7u : 0u) << c.name;
        EXPECT_STREQ(head.errorMessage, always ? "busy" : "") << c.name;
    }
}

// In the second text result comes last, after both error members. A reader that decided member by
// member in text order would not yet know that the result is a failure when it met errorCode, so
// the decision must not depend on position.
TEST(AnswerEnvelopeTest, FailedResultCarriesErrorWhateverTheMemberOrder) {
    const std::string texts[] = {
        "{\"result\":2,\"errorCode\":7,\"errorMessage\":\"m\",\"command\":\"C\"}",
        "{\"errorMessage\":\"m\",\"errorCode\":7,\"command\":\"C\",\"result\":2}",
    };
    for (const std::string& text : texts) {
        for (const tt::ReaderCase& c : tt::AnswerReaders()) {
            bool guard = false;
            ResponseHead head = HeadOf(tt::RunReader(c, text, &guard));
            EXPECT_EQ(head.result, 2) << c.name;
            EXPECT_EQ(head.errorCode, 7u) << c.name;
            EXPECT_STREQ(head.errorMessage, "m") << c.name;
            EXPECT_STREQ(head.command, "C") << c.name;
        }
    }
}

// The result is 1 so that the error members are read for the whole table. Of 60 command bytes 47
// remain, and of 300 message bytes 254. The errorCode is the largest unsigned 32-bit value, which
// would show a signed or clamped conversion.
TEST(AnswerEnvelopeTest, HeadTextsAreCutToTheirFields) {
    const std::string text = "{\"result\":1,\"errorCode\":4294967295,\"command\":\"" +
                             Repeat('c', 60) + "\",\"errorMessage\":\"" + Repeat('e', 300) + "\"}";
    for (const tt::ReaderCase& c : tt::AnswerReaders()) {
        bool guard = false;
        std::vector<unsigned char> bytes = tt::RunReader(c, text, &guard);
        ResponseHead head = HeadOf(bytes);
        EXPECT_EQ(Str(head.command), Repeat('c', 47)) << c.name;
        EXPECT_EQ(Str(head.errorMessage), Repeat('e', 254)) << c.name;
        // The message field has an index 255, yet the text stops after 254 bytes, so the last two
        // bytes are both zero.
        EXPECT_EQ(head.errorMessage[254], 0) << c.name;
        EXPECT_EQ(head.errorMessage[255], 0) << c.name;
        EXPECT_EQ(head.errorCode, 4294967295u) << c.name;
    }
}

// Here data is an object whose members have the right names. The readers must not take it for a
// first element: time stays empty although the object holds "12:00", while the command outside it
// is still read.
TEST(AnswerEnvelopeTest, DataThatIsNoArrayFillsOnlyTheHead) {
    const std::string text =
        "{\"result\":0,\"command\":\"COM_READ_TIME_YX\",\"data\":{\"time\":\"12:00\"}}";
    ReadTimeResponse time = Read(CharToReadTime, text);
    EXPECT_STREQ(time.command, "COM_READ_TIME_YX");
    EXPECT_STREQ(time.time, "");

    // This text has no result member either. The object in data must not be counted as one
    // sub-device, so count stays 0.
    ReadSubDeviceResponse subs =
        Read(CharToReadSubDeviceResponse, "{\"data\":{\"deviceID\":\"X\"},\"command\":\"C\"}");
    EXPECT_EQ(subs.count, 0);
    EXPECT_STREQ(subs.subDevice[0].deviceID, "");
}

// A text can be read once. Parsing writes into the caller's buffer, so whoever needs the same
// answer twice has to keep a copy and parse that.
TEST(AnswerEnvelopeTest, ReaderRewritesItsText) {
    std::string original = "{\"command\":\"COM_READ_TIME_YX\",\"result\":3}";
    std::vector<char> buffer(original.begin(), original.end());
    // The iterator range leaves out the string's NUL, and the reader needs a terminated text.
    buffer.push_back('\0');
    ReadTimeResponse first;
    CharToReadTime(&first, buffer.data());
    EXPECT_EQ(first.result, 3);
    // The string made from the buffer ends at the first NUL, so this detects both changed bytes
    // and terminators written into the text.
    EXPECT_NE(std::string(buffer.data()), original);
    // The second read gets the same buffer, now altered, and no longer finds the command or the
    // result of 3 that the first read found.
    ReadTimeResponse second;
    CharToReadTime(&second, buffer.data());
    EXPECT_STRNE(second.command, first.command);
    EXPECT_NE(second.result, first.result);
}

// Starting from a zeroed record matters for the round trip: the bytes behind the short texts take
// part in a memcmp and must be zero, as they are in a record the reader has cleared.
DeviceRegisterResponse SampleRegisterAnswer() {
    DeviceRegisterResponse rec{};
    Set(rec.command, "COM_DEV_REGISTER_YX");
    rec.result = -1;
    rec.errorCode = 4294967295u;
    Set(rec.errorMessage, "bad key");
    Set(rec.aesKey, "ABCDEFGHIJKLMNOP");
    return rec;
}

// The layout is compared byte for byte, including the space after an opening bracket and the space
// that stands in place of a comma after the last member. The two numbers differ in sign handling:
// result is written as -1, errorCode as 4294967295.
TEST(RegisterResponseTest, WritesAnswerMembersThenDataWithKey) {
    const std::string expected = Lines({
        "{ ",
        "  \"command\":\"COM_DEV_REGISTER_YX\",",
        "  \"result\":-1,",
        "  \"errorCode\":4294967295,",
        "  \"errorMessage\":\"bad key\",",
        "  \"data\":[ ",
        "    { ",
        "      \"aesKey\":\"ABCDEFGHIJKLMNOP\" ",
        "    } ",
        "  ] ",
        "}",
    });
    EXPECT_EQ(Build(DeviceRegisterResponseToChar, SampleRegisterAnswer()), expected);
}

TEST(RegisterResponseTest, RoundTripsThroughTheReader) {
    const DeviceRegisterResponse sent = SampleRegisterAnswer();
    DeviceRegisterResponse got =
        Read(CharToDeviceRegisterResponse, Build(DeviceRegisterResponseToChar, sent));
    // Comparing whole records also covers the unused tail of the text fields, which
    // member-by-member checks would miss.
    EXPECT_EQ(memcmp(&got, &sent, sizeof(got)), 0);
}

// The key shares the limit of the long texts: 400 bytes come in and 254 are kept, without an error
// being reported in the record.
TEST(RegisterResponseTest, KeepsAtMost254BytesOfTheKey) {
    const std::string text = "{\"result\":0,\"data\":[{\"aesKey\":\"" + Repeat('k', 400) + "\"}]}";
    DeviceRegisterResponse rec = Read(CharToDeviceRegisterResponse, text);
    EXPECT_EQ(Str(rec.aesKey), Repeat('k', 254));
}

// The text and the 42 are markers. A builder without a record leaves the length as it was, so a
// caller that looks at it afterwards sees its own old value and not 0.
TEST(RegisterResponseTest, NullRecordTouchesNothing) {
    char text[16] = "untouched";
    int length = 42;
    DeviceRegisterResponseToChar(nullptr, text, &length);
    ModifyIpPortSendToChar(nullptr, text, &length);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(length, 42);
    CharToDeviceRegisterResponse(nullptr, text);
    CharToDeviceRegister(nullptr, text);
    CharToReadSubDeviceResponse(nullptr, text);
    EXPECT_STREQ(text, "untouched");  // not even parsed
}

// Holds a non-empty locationAddr and masterIP and a non-zero port, so a reader that skips them can
// be told from one that found nothing. The type is 2^32, whose low 32 bits are 0, so a cut to 32
// bits would show.
const char kDeviceInfoAnswer[] =
    "{\"result\":0,\"command\":\"COM_QUERY_DEV_INFO_YX\",\"data\":[{"
    "\"type\":4294967296,\"hasInit\":1,\"deviceID\":\"DEV00000000000000001\","
    "\"manufacturer\":\"Maker\",\"macNO\":12,\"locationAddr\":\"Gate 3\",\"name\":\"Lane A\","
    "\"gateWay\":\"192.0.2.1\",\"ip\":\"192.0.2.20\",\"mac\":\"00:11:22:33:44:55\","
    "\"mask\":\"255.255.255.0\",\"version\":\"V1.2.3\",\"masterIP\":\"192.0.2.2\","
    "\"port\":20001}]}";

TEST(DeviceInfoTest, ReadsIdentityButNotLocationMasterOrPort) {
    // Both readers have the same signature and are held to the same expectations; a change to one
    // that is not made in the other fails here.
    for (auto reader : {CharToDeviceRegister, CharToDeviceInfo}) {
        DeviceInfo rec = Read(reader, kDeviceInfoAnswer);
        EXPECT_STREQ(rec.command, "COM_QUERY_DEV_INFO_YX");
        EXPECT_EQ(rec.type, 4294967296LL);
        EXPECT_EQ(rec.hasInit, 1);
        EXPECT_STREQ(rec.deviceID, "DEV00000000000000001");
        EXPECT_STREQ(rec.manufacturer, "Maker");
        EXPECT_EQ(rec.macNO, 12);
        EXPECT_STREQ(rec.name, "Lane A");
        EXPECT_STREQ(rec.gateWay, "192.0.2.1");
        EXPECT_STREQ(rec.ip, "192.0.2.20");
        EXPECT_STREQ(rec.mac, "00:11:22:33:44:55");
        EXPECT_STREQ(rec.mask, "255.255.255.0");
        EXPECT_STREQ(rec.version, "V1.2.3");
        EXPECT_STREQ(rec.locationAddr, "");
        EXPECT_STREQ(rec.masterIP, "");
        EXPECT_EQ(rec.port, 0);
        EXPECT_EQ(rec.reserved, 0);
    }
}

// Each text is longer than its field keeps: 21 bytes become 20, 300 become 254, 20 become 15, 30
// become 20 and 64 become 63.
TEST(DeviceInfoTest, CutsEveryTextToItsField) {
    const std::string text = "{\"command\":\"COM_DEV_REGISTER_YX\",\"data\":[{\"deviceID\":\"" +
                             Repeat('d', 21) + "\",\"manufacturer\":\"" + Repeat('m', 300) +
                             "\",\"ip\":\"" + Repeat('1', 20) + "\",\"mac\":\"" + Repeat('a', 30) +
                             "\",\"version\":\"" + Repeat('v', 64) + "\"}]}";
    DeviceInfo rec = Read(CharToDeviceRegister, text);
    EXPECT_EQ(Str(rec.deviceID), Repeat('d', 20));
    EXPECT_EQ(Str(rec.manufacturer), Repeat('m', 254));
    EXPECT_EQ(Str(rec.ip), Repeat('1', 15));
    EXPECT_EQ(Str(rec.mac), Repeat('a', 20));
    EXPECT_EQ(Str(rec.version), Repeat('v', 63));
    EXPECT_EQ(rec.macNO, 0);  // neighbours of the long texts stay intact
}

// Follows the path of a host that reads a device's data, changes the address and sends it back.
// The fields the reader skipped are not left out of the command: they go out as empty texts and
// port 0 unless the host sets them first.
TEST(ModifyIpPortTest, WritesEveryFieldOfARecordReadFromTheDevice) {
    DeviceInfo rec = Read(CharToDeviceInfo, kDeviceInfoAnswer);
    Set(rec.command, "COM_MODIFY_IP_PORT_YX");
    Set(rec.ip, "192.0.2.30");
    const std::string expected = Lines({
        "{ ",
        "  \"command\":\"COM_MODIFY_IP_PORT_YX\",",
        "  \"data\":[ ",
        "    { ",
        "      \"type\":4294967296,",
        "      \"hasInit\":1,",
        "      \"deviceID\":\"DEV00000000000000001\",",
        "      \"manufacturer\":\"Maker\",",
        "      \"macNO\":12,",
        "      \"locationAddr\":\"\",",
        "      \"name\":\"Lane A\",",
        "      \"gateWay\":\"192.0.2.1\",",
        "      \"ip\":\"192.0.2.30\",",
        "      \"mac\":\"00:11:22:33:44:55\",",
        "      \"mask\":\"255.255.255.0\",",
        "      \"version\":\"V1.2.3\",",
        "      \"masterIP\":\"\",",
        "      \"port\":0 ",
        "    } ",
        "  ] ",
        "}",
    });
    EXPECT_EQ(Build(ModifyIpPortSendToChar, rec), expected);
}

// Sets the three fields that reading leaves empty, and negative numbers, then parses the built
// text again, so this test depends on the values and not on the layout.
TEST(ModifyIpPortTest, WritesNegativeAndHostSetFields) {
    DeviceInfo rec{};
    Set(rec.command, "COM_MODIFY_IP_PORT_YX");
    rec.type = -5;
    rec.macNO = -1;
    Set(rec.locationAddr, "North");
    Set(rec.masterIP, "192.0.2.2");
    rec.port = 20001;
    tt::Doc doc(Build(ModifyIpPortSendToChar, rec));
    // The item points into the tree that doc holds, so doc has to stay in scope for the checks
    // below.
    const nx_json* item = nx_json_item(nx_json_get(doc.root(), "data"), 0);
    EXPECT_EQ(nx_json_get(item, "type")->int_value, -5);
    EXPECT_EQ(nx_json_get(item, "macNO")->int_value, -1);
    EXPECT_STREQ(nx_json_get(item, "locationAddr")->text, "North");
    EXPECT_STREQ(nx_json_get(item, "masterIP")->text, "192.0.2.2");
    EXPECT_EQ(nx_json_get(item, "port")->int_value, 20001);
}

std::string SubDeviceAnswer(int elements) {
    std::string text = "{\"result\":0,\"command\":\"C\",\"data\":[";
    for (int i = 0; i < elements; ++i) {
        // The comma goes before an element and not after it, so 0 elements give a valid empty
        // array. Element 2 reads SUB2, name2, type 12 and v2.
        if (i > 0) text += ",";
        text += "{\"deviceID\":\"SUB" + std::to_string(i) + "\",\"deviceName\":\"name" +
                std::to_string(i) +
                "\",\"manufacturer\":\"mk\",\"subDeviceType\":" + std::to_string(10 + i) +
                ",\"version\":\"v" + std::to_string(i) + "\"}";
    }
    return text + "]}";
}

// With five elements the first three are kept and count says 3, so the record does not show that
// more were sent.
TEST(SubDeviceTest, CountsAtMostThreeElements) {
    struct Case {
        int elements;
        int count;
    } cases[] = {{0, 0}, {1, 1}, {3, 3}, {5, 3}};
    for (const Case& c : cases) {
        ReadSubDeviceResponse rec = Read(CharToReadSubDeviceResponse, SubDeviceAnswer(c.elements));
        EXPECT_EQ(rec.count, c.count) << c.elements;
        // Runs over the three entries and not just up to count, so that entries behind count are
        // checked to be zero.
        for (int i = 0; i < 3; ++i) {
            const SubDevice& sub = rec.subDevice[i];
            if (i < c.count) {
                EXPECT_EQ(Str(sub.deviceID), "SUB" + std::to_string(i));
                EXPECT_EQ(Str(sub.deviceName), "name" + std::to_string(i));
                EXPECT_STREQ(sub.manufacturer, "mk");
                EXPECT_EQ(sub.subDeviceType, 10 + i);
                EXPECT_EQ(Str(sub.version), "v" + std::to_string(i));
            } else {
                EXPECT_TRUE(tt::AllZero(sub)) << c.elements << " entry " << i;
            }
        }
    }
    ReadSubDeviceResponse none = Read(CharToReadSubDeviceResponse, "{\"command\":\"C\"}");
    EXPECT_EQ(none.count, 0);
    EXPECT_STREQ(none.command, "C");
}

// Count follows the length of the array, not the number of usable entries: the 5 and the [1,2] are
// counted but leave zeroed entries, so a caller must expect an empty deviceID below count. The
// type "7" is a string and reads 0; 40 name bytes become 31 and 16 manufacturer bytes become 15.
TEST(SubDeviceTest, CutsTextsAndIgnoresElementsOfAnotherKind) {
    const std::string text = "{\"data\":[{\"deviceName\":\"" + Repeat('n', 40) +
                             "\",\"manufacturer\":\"" + Repeat('m', 16) +
                             "\",\"subDeviceType\":\"7\"},5,[1,2]]}";
    ReadSubDeviceResponse rec = Read(CharToReadSubDeviceResponse, text);
    EXPECT_EQ(rec.count, 3);  // three elements, whatever their kind
    EXPECT_EQ(Str(rec.subDevice[0].deviceName), Repeat('n', 31));
    EXPECT_EQ(Str(rec.subDevice[0].manufacturer), Repeat('m', 15));
    EXPECT_EQ(rec.subDevice[0].subDeviceType, 0);
    EXPECT_TRUE(tt::AllZero(rec.subDevice[1]));
    EXPECT_TRUE(tt::AllZero(rec.subDevice[2]));
}

}  // namespace
