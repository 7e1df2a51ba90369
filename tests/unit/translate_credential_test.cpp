// Credentials: single certificates, certificate lists, batch deletion, count and list entries.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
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

// The order counts as well as the names, because tests compare this list directly with the member
// names in the order they were written.
const std::vector<std::string> kCertificateMembers = {
    "startTime", "endTime", "subDeviceID", "userType", "credenceType", "credenceNo",
    "userName",  "userID",  "opTime",      "placeNo",  "placeLockNo"};

Certificate SampleCertificate() {
    Certificate c{};
    Set(c.startTime, "2024-01-01 00:00:00");
    Set(c.endTime, "2024-12-31 23:59:59");
    Set(c.subDeviceID, "SUB01");
    // This is 2^32 - 1, the largest 32-bit unsigned value. Code that treated the field as signed
    // would write -1, so the texts built from this sample also check the sign handling.
    c.userType = 4294967295u;
    c.credenceType = 2;
    Set(c.credenceNo, "A12345");
    Set(c.userName, "Li");
    Set(c.userID, "U001");
    Set(c.opTime, "2024-05-06 07:08:09");
    Set(c.placeNo, "P-7");
    Set(c.placeLockNo, "L-7");
    return c;
}

// This builder writes a certificate on its own, with no command and no data array around it, so
// the members are indented by two spaces instead of six.
TEST(CertificateTest, BareObjectByteForByte) {
    const std::string expected = Lines({
        "{ ",
        "  \"startTime\":\"2024-01-01 00:00:00\",",
        "  \"endTime\":\"2024-12-31 23:59:59\",",
        "  \"subDeviceID\":\"SUB01\",",
        "  \"userType\":4294967295,",
        "  \"credenceType\":2,",
        "  \"credenceNo\":\"A12345\",",
        "  \"userName\":\"Li\",",
        "  \"userID\":\"U001\",",
        "  \"opTime\":\"2024-05-06 07:08:09\",",
        "  \"placeNo\":\"P-7\",",
        "  \"placeLockNo\":\"L-7\" ",
        "}",
    });
    EXPECT_EQ(Build(CertificateToChar, SampleCertificate()), expected);
}

TEST(CertificateTest, LoadRoundTripsThroughTheAnswerReader) {
    LoadCertificateRequest sent{};
    Set(sent.command, "COM_LOAD_CERTIFICATE_YX");
    sent.certificate = SampleCertificate();
    const std::string text = Build(LoadCertificateToChar, sent);

    tt::Doc doc(text);
    EXPECT_EQ(tt::Names(doc.root()), (std::vector<std::string>{"command", "data"}));
    // The single data element carries exactly the members of the bare certificate, in the same
    // order.
    EXPECT_EQ(tt::Names(nx_json_item(nx_json_get(doc.root(), "data"), 0)), kCertificateMembers);

    ReadCertificateResponse got = Read(CharToReadCertificateResponse, text);
    EXPECT_STREQ(got.command, "COM_LOAD_CERTIFICATE_YX");
    // The raw comparison includes the unused bytes behind each text, so the reader must leave them
    // zero, as they are in the sample.
    EXPECT_EQ(memcmp(&got.certificate, &sent.certificate, sizeof(Certificate)), 0);
}

TEST(CertificateTest, AnswerTextsAreCutAndMissingDataLeavesItZero) {
    // Most texts are exactly one character too long for their field: 21 is cut to 20, 32 to 31 and
    // 255 to 254. Only userID is further over, 25 cut to 20.
    const std::string text = "{\"result\":0,\"command\":\"C\",\"data\":[{\"userID\":\"" +
                             Repeat('u', 25) + "\",\"subDeviceID\":\"" + Repeat('s', 21) +
                             "\",\"opTime\":\"" + Repeat('o', 32) + "\",\"placeLockNo\":\"" +
                             Repeat('l', 255) + "\",\"userType\":4294967295}]}";
    ReadCertificateResponse rec = Read(CharToReadCertificateResponse, text);
    EXPECT_EQ(Str(rec.certificate.userID), Repeat('u', 20));
    EXPECT_EQ(Str(rec.certificate.subDeviceID), Repeat('s', 20));
    EXPECT_EQ(Str(rec.certificate.opTime), Repeat('o', 31));
    EXPECT_EQ(Str(rec.certificate.placeLockNo), Repeat('l', 254));
    // The number must also survive reading as unsigned, not be clamped or turned negative.
    EXPECT_EQ(rec.certificate.userType, 4294967295u);
    EXPECT_EQ(rec.certificate.reserved[0], 0);

    // There is no data array here, and a userID at the top level is no substitute, so the
    // certificate stays all zero while the result is still read.
    ReadCertificateResponse headOnly =
        Read(CharToReadCertificateResponse, "{\"result\":3,\"command\":\"C\",\"userID\":\"U\"}");
    EXPECT_EQ(headOnly.result, 3);
    EXPECT_TRUE(tt::AllZero(headOnly.certificate));
}

// Both builders get the same record with the same command, so any difference between the texts
// would come from the builders themselves. The command is written as the caller set it; neither
// builder puts in one of its own.
TEST(CertificateTest, ReadAndDeleteDifferOnlyInTheCommand) {
    TextRequest rec{};
    Set(rec.command, "SAME");
    Set(rec.content, "A12345");
    EXPECT_EQ(Build(ReadCertificateToChar, rec), Build(DeleteCertificateToChar, rec));
    const std::string expected = Lines({
        "{ ",
        "  \"command\":\"SAME\",",
        "  \"data\":[ ",
        "    { ",
        "      \"credenceNo\":\"A12345\" ",
        "    } ",
        "  ] ",
        "}",
    });
    EXPECT_EQ(Build(ReadCertificateToChar, rec), expected);
}

// The record holds ORVIX_BATCH_CERTIFICATES whole certificates, so it is kept on the heap rather
// than on the test's stack.
std::unique_ptr<LoadCertificateInBatchRequest> BatchRequest(int count) {
    auto rec = std::make_unique<LoadCertificateInBatchRequest>();
    memset(rec.get(), 0, sizeof(*rec));
    Set(rec->command, "COM_LOAD_CERTIFICATE_IN_BATCH_YX");
    rec->count = count;
    // Fills the whole array and no more, whatever count says. A count above the capacity is
    // therefore only a false claim in the record, which the builder has to limit itself.
    for (int i = 0; i < ORVIX_BATCH_CERTIFICATES; ++i) {
        rec->certificate[i] = SampleCertificate();
        // Numbers the certificates C0, C1 and so on, so a test can tell whether each one was
        // written, and in its place.
        Set(rec->certificate[i].credenceNo, "C" + std::to_string(i));
    }
    return rec;
}

TEST(CertificateBatchTest, OneDataElementPerCertificate) {
    // The last row claims 50 more certificates than the array holds. The builder must stop at the
    // capacity, or it would read past the end of the record.
    struct Case {
        int count;
        int written;
    } cases[] = {{2, 2},
                 {1, 1},
                 {ORVIX_BATCH_CERTIFICATES, ORVIX_BATCH_CERTIFICATES},
                 {ORVIX_BATCH_CERTIFICATES + 50, ORVIX_BATCH_CERTIFICATES}};
    for (const Case& c : cases) {
        // The temporary record lives until the end of this full expression, long enough for Build
        // to read it; the document then works on the finished text.
        tt::Doc doc(Build(LoadCertificateInBatchToChar, *BatchRequest(c.count)));
        ASSERT_NE(doc.root(), nullptr);
        EXPECT_EQ(tt::Names(doc.root()), (std::vector<std::string>{"command", "data"}));
        const nx_json* data = nx_json_get(doc.root(), "data");
        // Stops the test on a wrong count, because the loop below looks up each expected element
        // by index.
        ASSERT_EQ(data->child_count, c.written) << c.count;
        for (int i = 0; i < c.written; ++i) {
            const nx_json* item = nx_json_item(data, i);
            EXPECT_EQ(item->type, NX_JSON_OBJECT);
            EXPECT_EQ(tt::Names(item), kCertificateMembers);
            EXPECT_EQ(std::string(nx_json_get(item, "credenceNo")->text), "C" + std::to_string(i));
        }
    }
}

TEST(CertificateBatchTest, NoCertificateGivesAnEmptyDataArray) {
    const std::string expected = Lines({
        "{ ",
        "  \"command\":\"COM_LOAD_CERTIFICATE_IN_BATCH_YX\",",
        "  \"data\":[ ",
        "  ] ",
        "}",
    });
    EXPECT_EQ(Build(LoadCertificateInBatchToChar, *BatchRequest(0)), expected);
    // A negative count gives the same text as zero: the array is present but empty, rather than
    // left out.
    EXPECT_EQ(Build(LoadCertificateInBatchToChar, *BatchRequest(-1)), expected);
}

TEST(CertificateBatchTest, FileRequestAndAnswer) {
    LoadCertificateInBatchSendRequest rec{};
    Set(rec.command, "COM_LOAD_CERTIFICATE_IN_BATCH_YX");
    Set(rec.fileID, "certs-0001.json");
    // Fills the field to its last usable character, leaving one byte for the terminator. The row
    // of nines in the expected text has that length, so it must change along with the constant.
    Set(rec.opTime, Repeat('9', ORVIX_BATCH_OPTIME_SIZE - 1));
    const std::string expected = Lines({
        "{ ",
        "  \"command\":\"COM_LOAD_CERTIFICATE_IN_BATCH_YX\",",
        "  \"data\":[ ",
        "    { ",
        "      \"fileID\":\"certs-0001.json\",",
        "      \"opTime\":\"9999999999999999999999999999999\" ",
        "    } ",
        "  ] ",
        "}",
    });
    EXPECT_EQ(Build(LoadCertificateInBatchSendToChar, rec), expected);

    ReadCertificateInBatchResponse answer = Read(
        CharToReadCertificateInBatchReceive,
        "{\"result\":0,\"command\":\"COM_READ_CERTIFICATE_IN_BATCH_YX\",\"data\":[{\"fileID\":\"" +
            Repeat('f', 300) + "\"}]}");
    EXPECT_STREQ(answer.command, "COM_READ_CERTIFICATE_IN_BATCH_YX");
    // The answer's fileID keeps 254 of the 300 characters.
    EXPECT_EQ(Str(answer.fileID), Repeat('f', 254));
}

// This request has neither command nor data: the type sits in an object of its own and opTime
// beside it. Here the reader does reverse the builder, so the record must come back byte for byte.
TEST(DeleteBatchTest, OwnShapeByteForByteAndBack) {
    DeleteCertificateInBatchRequest rec{};
    rec.credenceType = 4294967295u;
    Set(rec.opTime, "2024-05-06 07:08:09");
    const std::string expected = Lines({
        "{ ",
        "  \"CredenceType\":{ ",
        "    \"credenceType\":4294967295 ",
        "  },",
        "  \"opTime\":\"2024-05-06 07:08:09\" ",
        "}",
    });
    const std::string text = Build(DeleteCertificateInBatchSendToChar, rec);
    EXPECT_EQ(text, expected);
    DeleteCertificateInBatchRequest back = Read(CharToDeleteCertificateInBatchSend, text);
    EXPECT_EQ(memcmp(&back, &rec, sizeof(rec)), 0);
}

// The reader takes the type from whatever object comes first and looks up opTime by name. So
// "kind" works as well as "CredenceType", but the same object in second place gives 0. A plain
// number or an array in first place gives 0 too, as does an object without credenceType.
TEST(DeleteBatchTest, KindComesFromTheFirstMemberWhateverItsName) {
    struct Case {
        const char* text;
        unsigned int credenceType;
        const char* opTime;
    } cases[] = {
        {"{\"kind\":{\"credenceType\":5},\"opTime\":\"t\"}", 5, "t"},
        {"{\"opTime\":\"t\",\"CredenceType\":{\"credenceType\":5}}", 0, "t"},
        {"{\"credenceType\":5,\"opTime\":\"t\"}", 0, "t"},
        {"{\"CredenceType\":[{\"credenceType\":5}]}", 0, ""},
        {"{\"CredenceType\":{\"other\":1}}", 0, ""},
        {"{}", 0, ""},
    };
    for (const Case& c : cases) {
        DeleteCertificateInBatchRequest rec = Read(CharToDeleteCertificateInBatchSend, c.text);
        EXPECT_EQ(rec.credenceType, c.credenceType) << c.text;
        EXPECT_STREQ(rec.opTime, c.opTime) << c.text;
    }
    // opTime is found even when it is the first member, and 50 characters are cut to 31.
    DeleteCertificateInBatchRequest longer =
        Read(CharToDeleteCertificateInBatchSend, "{\"opTime\":\"" + Repeat('o', 50) + "\"}");
    EXPECT_EQ(Str(longer.opTime), Repeat('o', 31));
}

// The count of 1 at the top level is a decoy; the value 1234 inside data must win.
TEST(CountTest, ReadsCountFromData) {
    ReadCertificateCountResponse rec =
        Read(CharToReadCertificateTotalCount,
             "{\"result\":0,\"command\":\"COM_READ_CERTIFICATE_COUNT_YX\",\"count\":1,\"data\":[{"
             "\"count\":1234}]}");
    EXPECT_EQ(rec.count, 1234);
    EXPECT_STREQ(rec.command, "COM_READ_CERTIFICATE_COUNT_YX");
    // With no data array the top-level count is not used as a fallback, and the result is 0.
    EXPECT_EQ(Read(CharToReadCertificateTotalCount, "{\"count\":7}").count, 0);
}

// The userID and opTime fields are wider here than in a certificate: both take 254 characters,
// where a certificate's userID is cut at 20 and its opTime at 31. The status of -1 shows that this
// number is written as signed.
TEST(BlackWhiteListTest, WritesNineMembersInOrderWithWideTexts) {
    BlackAndWhiteListRequest rec{};
    Set(rec.command, "COM_DOWNLOAD_BLACK_AND_WHITE_LIST_YX");
    rec.status = -1;
    Set(rec.startTime, "2024-01-01");
    Set(rec.endTime, "2024-12-31");
    Set(rec.carNo, "AB-1234");
    Set(rec.userID, Repeat('u', 254));
    Set(rec.userName, "Wang");
    Set(rec.opTime, Repeat('o', 254));
    Set(rec.remark, "vip");
    rec.sheetType = 2;
    const std::string expected = Lines({
        "{ ",
        "  \"command\":\"COM_DOWNLOAD_BLACK_AND_WHITE_LIST_YX\",",
        "  \"data\":[ ",
        "    { ",
        "      \"status\":-1,",
        "      \"startTime\":\"2024-01-01\",",
        "      \"endTime\":\"2024-12-31\",",
        "      \"carNo\":\"AB-1234\",",
        "      \"userID\":\"" + Repeat('u', 254) + "\",",
        "      \"userName\":\"Wang\",",
        "      \"opTime\":\"" + Repeat('o', 254) + "\",",
        "      \"remark\":\"vip\",",
        "      \"sheetType\":2 ",
        "    } ",
        "  ] ",
        "}",
    });
    EXPECT_EQ(Build(DownloadBlackAndWhiteListToChar, rec), expected);
}

// With a null record each builder must return before it writes, leaving both text and length as
// they were. The marker values 42 and "untouched" would reveal even a length reset to 0 or an
// emptied text. The buffer can be this small only because nothing is written to it.
TEST(CredentialBuildersTest, NullRecordTouchesNothing) {
    char text[16] = "untouched";
    int length = 42;
    LoadCertificateToChar(nullptr, text, &length);
    ReadCertificateToChar(nullptr, text, &length);
    DeleteCertificateToChar(nullptr, text, &length);
    CertificateToChar(nullptr, text, &length);
    LoadCertificateInBatchToChar(nullptr, text, &length);
    LoadCertificateInBatchSendToChar(nullptr, text, &length);
    DeleteCertificateInBatchSendToChar(nullptr, text, &length);
    DownloadBlackAndWhiteListToChar(nullptr, text, &length);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(length, 42);
}

}  // namespace
