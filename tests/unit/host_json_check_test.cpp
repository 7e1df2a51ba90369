// The console's JSON syntax check (raw refuses what it rejects): a table of texts that are one
// JSON value and of texts that are not, with the offset and reason of the first problem.
#include <gtest/gtest.h>

#include <string>

#include "JsonCheck.h"

using host::CheckJson;
using host::JsonProblem;

TEST(HostJsonCheck, AcceptsOneValueWithWhiteSpaceAround) {
    const char* good[] = {
        "{}",
        " \t\r\n{\"command\":\"COM_READ_TIME_YX\"}\n",
        "{\"a\":[1,-2,3.5,-0.25e+3,1E9,0],\"b\":{\"c\":null,\"d\":true,\"e\":false}}",
        "[]",
        "\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\uD83D\\uDE00\"",
        "\"\xC3\xA9 \xB0\xA1\"",  // UTF-8 and GBK bytes pass as they are
        "0",
    };
    for (const char* text : good) EXPECT_TRUE(CheckJson(text, nullptr)) << text;
}

TEST(HostJsonCheck, ShowsWhereATextStopsBeingJson) {
    struct Case {
        std::string text;
        size_t offset;
        const char* what;
    } cases[] = {
        {"", 0, "expected a value"},
        {"{\"command\":\"X\"", 14, "expected ',' or '}'"},
        {"{\"command\":", 11, "expected a value"},
        {"{command:1}", 1, "expected a member name"},
        {"{\"a\" 1}", 5, "expected ':'"},
        {"[1,2", 4, "expected ',' or ']'"},
        {"[1,]", 3, "expected a value"},
        {"{\"a\":1} x", 8, "expected the end of the text"},
        {"{}{}", 2, "expected the end of the text"},
        {"\"abc", 4, "expected the closing"},
        {"\"a\tb\"", 2, "expected no control character"},
        {"\"\\x\"", 2, "expected an escape"},
        {"\"\\u12G4\"", 5, "expected four hexadecimal digits"},
        {"01", 1, "expected the end of the text"},
        {"1.", 2, "expected digits after the decimal point"},
        {"1e+", 3, "expected digits of the exponent"},
        {"-", 1, "expected a value"},
        {"tru", 0, "expected true"},
        {"nul", 0, "expected null"},
    };
    for (const Case& c : cases) {
        JsonProblem p;
        EXPECT_FALSE(CheckJson(c.text, &p)) << c.text;
        EXPECT_EQ(p.offset, c.offset) << c.text;
        EXPECT_EQ(p.what.compare(0, std::string(c.what).size(), c.what), 0)
            << c.text << ": " << p.what;
    }
}

TEST(HostJsonCheck, NestingIsBounded) {
    const std::string deepest =
        std::string(host::kMaxJsonDepth, '[') + std::string(host::kMaxJsonDepth, ']');
    EXPECT_TRUE(CheckJson(deepest, nullptr));
    const std::string tooDeep = "[" + deepest + "]";
    JsonProblem p;
    EXPECT_FALSE(CheckJson(tooDeep, &p));
    EXPECT_EQ(p.offset, static_cast<size_t>(host::kMaxJsonDepth));
    EXPECT_EQ(p.what, "expected less nesting (at most 64 levels)");
    // A hostile depth fails at the bound, without running deep.
    EXPECT_FALSE(CheckJson(std::string(1000000, '['), &p));
    EXPECT_EQ(p.offset, static_cast<size_t>(host::kMaxJsonDepth));
}
