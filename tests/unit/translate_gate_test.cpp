// Lane commands: remaining spaces, gate control, manual passage, snapshot, LED and voice text.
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

// Checks the lane command builders against their exact text and the readers against the fields
// they fill. The builders nest their fields in an object inside a data array, while the readers
// for remaining spaces, gate control and display text look at the top level, so they are not
// inverses: a built command read back gives an all-zero record. The snapshot reader does the
// opposite and takes its field from the first data element. SampleGate supplies the gate record
// for two tests; otherwise the tests make their own.
TEST(RemainSpaceTest, BuilderWritesSignedCounts) {
    RemainSpaceRequest rec{};
    Set(rec.command, "PAK_LOAD_LEFT_CAR_SEAT_YX");
    rec.remaningSpace = -1;
    rec.allSpace = 500;
    // The member names, with the spelling used here, and the trailing spaces belong to the
    // compared text, so changing either in the builder breaks this check.
    const std::string expected = Lines({
        "{ ",
        "  \"command\":\"PAK_LOAD_LEFT_CAR_SEAT_YX\",",
        "  \"data\":[ ",
        "    { ",
        "      \"remaningSpace\":-1,",
        "      \"allSpace\":500 ",
        "    } ",
        "  ] ",
        "}",
    });
    EXPECT_EQ(Build(RemainSpaceToChar, rec), expected);
}

// The members come in the reverse of the builder's order, which must not matter. The command is
// present as "C" but this reader does not copy it.
TEST(RemainSpaceTest, FlatReaderTakesTopLevelOnly) {
    RemainSpaceRequest flat =
        Read(CharToRemainSpace, "{\"command\":\"C\",\"allSpace\":500,\"remaningSpace\":-2}");
    EXPECT_EQ(flat.remaningSpace, -2);
    EXPECT_EQ(flat.allSpace, 500);
    EXPECT_STREQ(flat.command, "");

    RemainSpaceRequest built{};
    Set(built.command, "PAK_LOAD_LEFT_CAR_SEAT_YX");
    built.remaningSpace = 12;
    built.allSpace = 500;
    // In the built text both counts sit inside data, where this reader does not look, and the
    // command is ignored too, so not one byte is set.
    EXPECT_TRUE(tt::AllZero(Read(CharToRemainSpace, Build(RemainSpaceToChar, built))));
}

GateControlRequest SampleGate() {
    GateControlRequest rec{};
    Set(rec.command, "COM_GATE_CONTROL_YX");
    // The largest 32-bit unsigned value. Widened as a signed number it would be written as -1,
    // which the builder test rules out.
    rec.operateType = 4294967295u;
    Set(rec.locationAddr, "Lane 1");
    Set(rec.userID, "U001");
    rec.userType = 3;
    return rec;
}

TEST(GateControlTest, BuilderWritesUnsignedFieldsZeroExtended) {
    const std::string expected = Lines({
        "{ ",
        "  \"command\":\"COM_GATE_CONTROL_YX\",",
        "  \"data\":[ ",
        "    { ",
        "      \"operateType\":4294967295,",
        "      \"locationAddr\":\"Lane 1\",",
        "      \"userID\":\"U001\",",
        "      \"userType\":3 ",
        "    } ",
        "  ] ",
        "}",
    });
    EXPECT_EQ(Build(GateControlSendToChar, SampleGate()), expected);
}

// Texts of 30 and 21 bytes are both cut to 20, and 4294967295 must survive the reading as
// unsigned.
TEST(GateControlTest, FlatReaderCutsTextsAndIgnoresData) {
    const std::string text = "{\"operateType\":4294967295,\"userType\":2,\"locationAddr\":\"" +
                             Repeat('l', 30) + "\",\"userID\":\"" + Repeat('u', 21) + "\"}";
    GateControlRequest rec = Read(CharToGateControlSend, text);
    EXPECT_EQ(rec.operateType, 4294967295u);
    EXPECT_EQ(rec.userType, 2u);
    EXPECT_EQ(Str(rec.locationAddr), Repeat('l', 20));
    EXPECT_EQ(Str(rec.userID), Repeat('u', 20));

    // The built command has the same member names one level deeper, inside data, and leaves the
    // record empty.
    EXPECT_TRUE(
        tt::AllZero(Read(CharToGateControlSend, Build(GateControlSendToChar, SampleGate()))));
}

// Puts an unsigned and a signed field side by side: userType goes out as 4294967295, throughType
// as -2.
TEST(ManualThroughTest, WritesSixMembersInOrder) {
    ManualThroughRequest rec{};
    Set(rec.command, "COM_MANUAL_THROUGH_YX");
    Set(rec.credenceNo, "AB-1234");
    Set(rec.userID, "U001");
    rec.userType = 4294967295u;
    rec.throughType = -2;
    Set(rec.ledDisplayText, "Welcome");
    // Fills the field up to the last byte before its NUL, so a builder that cut long texts or had
    // too small a work buffer would fail the comparison.
    Set(rec.speakText, Repeat('s', ORVIX_SPEAK_TEXT_SIZE - 1));
    const std::string expected = Lines({
        "{ ",
        "  \"command\":\"COM_MANUAL_THROUGH_YX\",",
        "  \"data\":[ ",
        "    { ",
        "      \"credenceNo\":\"AB-1234\",",
        "      \"userID\":\"U001\",",
        "      \"userType\":4294967295,",
        "      \"throughType\":-2,",
        "      \"ledDisplayText\":\"Welcome\",",
        "      \"speakText\":\"" + Repeat('s', ORVIX_SPEAK_TEXT_SIZE - 1) + "\" ",
        "    } ",
        "  ] ",
        "}",
    });
    EXPECT_EQ(Build(ManualThroughSendToChar, rec), expected);
}

// Of 300 image ID bytes 254 are kept.
TEST(SnapPictureTest, ImageIDComesFromTheFirstDataElement) {
    SnapPictureResponse rec =
        Read(CharToSnapPictureReceive,
             "{\"result\":0,\"command\":\"COM_SNAP_PICTURE_YX\",\"data\":[{\"imageID\":\"" +
                 Repeat('i', 300) + "\"}]}");
    EXPECT_STREQ(rec.command, "COM_SNAP_PICTURE_YX");
    EXPECT_EQ(Str(rec.imageID), Repeat('i', 254));

    // The same member at the top level is not used as a fallback when data is empty.
    SnapPictureResponse top =
        Read(CharToSnapPictureReceive, "{\"result\":0,\"imageID\":\"img\",\"data\":[]}");
    EXPECT_STREQ(top.imageID, "");
}

TEST(TextLedVoiceTest, BuilderPassesBytesAndEscapesControls) {
    // GBK bytes pass unchanged; quote, backslash and control characters are escaped.
    const std::string content = "a\"b\nc\x01\\\xC4\xE3\xBA\xC3/";
    TextRequest rec{};
    Set(rec.command, "PAK_LED_DISPLAY_YX");
    Set(rec.content, content);
    const std::string expected = Lines({
        "{ ",
        "  \"command\":\"PAK_LED_DISPLAY_YX\",",
        "  \"data\":[ ",
        "    { ",
        "      \"text\":\"a\\\"b\\nc\\u0001\\\\\xC4\xE3\xBA\xC3/\" ",
        "    } ",
        "  ] ",
        "}",
    });
    const std::string text = Build(TextLedVoiceToChar, rec);
    EXPECT_EQ(text, expected);

    // Parsing undoes the escapes, so the original bytes come back, the control byte included.
    tt::Doc doc(text);
    const nx_json* item = nx_json_item(nx_json_get(doc.root(), "data"), 0);
    EXPECT_EQ(std::string(nx_json_get(item, "text")->text), content);
}

// The field has 256 bytes but takes 254, so indexes 254 and 255 are both zero.
TEST(TextLedVoiceTest, FlatReaderKeeps254Bytes) {
    TextRequest rec = Read(CharToTextLedVoice, "{\"text\":\"" + Repeat('t', 300) + "\"}");
    EXPECT_EQ(Str(rec.content), Repeat('t', 254));
    EXPECT_EQ(rec.content[254], 0);
    EXPECT_EQ(rec.content[255], 0);
    EXPECT_STREQ(rec.command, "");

    // The same word is tried twice: nested in data by the builder it is not found, and in a flat
    // text it is.
    TextRequest built{};
    Set(built.command, "COM_PLAY_VOICE_YX");
    Set(built.content, "hello");
    EXPECT_TRUE(tt::AllZero(Read(CharToTextLedVoice, Build(TextLedVoiceToChar, built))));
    EXPECT_STREQ(Read(CharToTextLedVoice, "{\"text\":\"hello\"}").content, "hello");
}

// The markers cover the four builders in turn; since they share one buffer and one length, a write
// by any of them shows at the end.
TEST(GateBuildersTest, NullRecordTouchesNothing) {
    char text[16] = "untouched";
    int length = 42;
    RemainSpaceToChar(nullptr, text, &length);
    GateControlSendToChar(nullptr, text, &length);
    ManualThroughSendToChar(nullptr, text, &length);
    TextLedVoiceToChar(nullptr, text, &length);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(length, 42);
}

}  // namespace
