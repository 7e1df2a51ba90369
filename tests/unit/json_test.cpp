// The JSON tree: writer layout, parser dialect and error lines, lookups, builders, the nesting
// limit on a device-sized thread stack, and the third-party parsing corpus.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/Thread.h"
#include "support/nxjson.h"
#include "orvix_json.h"

namespace {

// Collects what is written to file descriptor 2 between construction and Take().
class StderrCapture {
public:
    // The redirection works on the descriptor and not on the stream, so it catches output however
    // it was written. Flushing first keeps earlier buffered text out of the capture, and m_saved
    // holds the real target until Take() puts it back.
    StderrCapture() {
        fflush(stderr);
        m_file = tmpfile();
        m_saved = dup(2);
        dup2(fileno(m_file), 2);
    }
    ~StderrCapture() { Take(); }
    // Only the first call restores descriptor 2 and reads the file; later calls return the same
    // text. The destructor can therefore call it unconditionally, and descriptor 2 is also
    // restored when a test leaves early.
    std::string Take() {
        if (m_file == nullptr) return m_text;
        // Buffered output has to reach the temporary file before descriptor 2 is switched back, or
        // it would appear on the real stderr.
        fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        // The duplicated descriptor shares its file position with m_file, so the position stands
        // behind the last byte written and reading must start again at the front.
        rewind(m_file);
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, m_file)) > 0) m_text.append(chunk, n);
        fclose(m_file);
        m_file = nullptr;
        return m_text;
    }

private:
    // Null once the text has been taken, which marks the capture as finished.
    FILE* m_file = nullptr;
    int m_saved = -1;
    std::string m_text;
};

// A parsed text together with the buffer its tree points into.
class Parsed {
public:
    // The parser rewrites its input and the tree keeps pointers into it, so the text is copied
    // into a buffer that lives as long as the tree. Without an encoder the parser gets a null
    // function pointer and leaves unicode escapes alone.
    explicit Parsed(const std::string& text, bool withEncoder = true)
        : m_buffer(text.begin(), text.end()) {
        // The terminator is the only end mark the parser gets. It must be added before parsing,
        // since a growing vector could move the bytes away from under the tree.
        m_buffer.push_back('\0');
        StderrCapture capture;
        m_root = withEncoder ? my_char_to_json(m_buffer.data())
                             : nx_json_parse(m_buffer.data(), nullptr);
        m_error = capture.Take();
    }
    // The root is null for each refused text, so freeMyJson has to accept null.
    ~Parsed() { freeMyJson(m_root); }
    // A copy would free the same tree twice and point into the buffer of the other object.
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;

    const nx_json* root() const { return m_root; }
    const std::string& error() const { return m_error; }
    const char* begin() const { return m_buffer.data(); }
    // One past the terminator, so the terminator itself counts as part of the buffer.
    const char* end() const { return m_buffer.data() + m_buffer.size(); }

private:
    std::vector<char> m_buffer;
    const nx_json* m_root = nullptr;
    std::string m_error;
};

// Writes quotes, backslashes, control bytes and bytes from 0x7F up as \x and two hexadecimal
// digits, so that expected trees stay unambiguous in any encoding: the bytes of an e with acute
// accent become \xc3\xa9.
std::string Visible(const char* s) {
    std::string out;
    for (; *s != '\0'; ++s) {
        // Without the cast a byte such as 0xC3 could be negative, pass for a control character and
        // print as ffffffc3.
        unsigned char c = static_cast<unsigned char>(*s);
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Compact description of a tree: {name:value,...}, [value,...], i<int>, d<int>:<double>,
// "<text>", true, false, null.
std::string Describe(const nx_json* js) {
    // Serves as the comparison form of the parser tests. A null tree becomes NULL in capitals,
    // which keeps it apart from null, the description of a JSON null node.
    if (js == nullptr) return "NULL";
    std::string out;
    char number[64];
    switch (js->type) {
        case NX_JSON_OBJECT:
        case NX_JSON_ARRAY: {
            out += js->type == NX_JSON_OBJECT ? "{" : "[";
            for (const nx_json* c = js->first_child; c != nullptr; c = c->next_sibling) {
                if (c != js->first_child) out += ",";
                // An empty name is still a name and prints as a bare colon, as in {:i0}; array
                // elements have a null name and print none.
                if (c->name != nullptr) out += Visible(c->name) + ":";
                out += Describe(c);
            }
            out += js->type == NX_JSON_OBJECT ? "}" : "]";
            return out;
        }
        case NX_JSON_STRING:
            return "\"" + Visible(js->text) + "\"";
        case NX_JSON_INTEGER:
            snprintf(number, sizeof number, "i%lld", static_cast<long long>(js->int_value));
            return number;
        case NX_JSON_DOUBLE:
            // Both number fields are shown, because a double also fills int_value with its
            // truncated value: 1.5 gives d1:1.5 and -0.125 gives d0 or whatever sign the parser's
            // integer part left.
            snprintf(number, sizeof number, "d%lld:%.17g", static_cast<long long>(js->int_value),
                     js->double_value);
            return number;
        case NX_JSON_BOOL:
            return js->int_value != 0 ? "true" : "false";
        case NX_JSON_NULL:
            return "null";
    }
    return "?";
}

// The error line shows at most this much of the text that the parser could not take.
constexpr size_t kShownRest = 64;

// True when output is exactly one parser error line with this message and remaining text.
::testing::AssertionResult IsParseError(const std::string& output, const std::string& message,
                                        const std::string& rest) {
    const std::string head = "NXJSON PARSE ERROR (";
    const std::string tail = "): " + message + " at " + rest + "\n";
    // The size test comes first: it demands at least one byte between head and tail and keeps the
    // subtractions below from wrapping.
    bool ok = output.size() > head.size() + tail.size() &&
              output.compare(0, head.size(), head) == 0 &&
              output.compare(output.size() - tail.size(), tail.size(), tail) == 0;
    if (ok) {
        // What remains between the fixed parts must be digits only. A second error line would put
        // other characters there and fail, while the number itself is left open.
        std::string line = output.substr(head.size(), output.size() - head.size() - tail.size());
        ok = line.find_first_not_of("0123456789") == std::string::npos;
    }
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "stderr was [" << output << "], expected [" << head << "<line>" << tail << "]";
}

std::string Repeat(const std::string& part, size_t count) {
    std::string out;
    out.reserve(part.size() * count);
    for (size_t i = 0; i < count; ++i) out += part;
    return out;
}

// The writer takes no buffer size, so the caller must provide enough room; 65536 bytes cover the
// small trees of these tests.
std::string Write(const nx_json* tree, char** endOut = nullptr) {
    std::vector<char> buffer(1 << 16, '\x7f');
    char* end = my_json_to_char(tree, buffer.data());
    if (endOut != nullptr) *endOut = end;
    // The returned position counts the terminator and the line feed behind it: an empty object is
    // 4 bytes of text, so the end lies at 6.
    EXPECT_EQ(end, buffer.data() + strlen(buffer.data()) + 2);
    return std::string(buffer.data());
}

// ---------------------------------------------------------------- writer

TEST(JsonWriter, WorkedExampleIsExactly252Bytes) {
    // The builders link each node to the parent given last, so the order of the calls is the order
    // in the text. Elements of an array get a null name.
    nx_json* root = initMyJson();
    addMyJson_string("command", "COM_SET_VOL_YX", root);
    nx_json* data = createMyJson_array("data", root);
    nx_json* item = addMyJson_object(nullptr, data);
    addMyJson_int("defualtLevel", 3, item);
    addMyJson_int("levelCount", 1, item);
    nx_json* level = createMyJson_array("level", item);
    nx_json* slot = addMyJson_object(nullptr, level);
    addMyJson_int("settedLevel", 5, slot);
    addMyJson_string("startTime", "08:00:00", slot);
    addMyJson_string("endTime", "20:00:00", slot);

    const std::string expected =
        "{ \n"
        "  \"command\":\"COM_SET_VOL_YX\",\n"
        "  \"data\":[ \n"
        "    { \n"
        "      \"defualtLevel\":3,\n"
        "      \"levelCount\":1,\n"
        "      \"level\":[ \n"
        "        { \n"
        "          \"settedLevel\":5,\n"
        "          \"startTime\":\"08:00:00\",\n"
        "          \"endTime\":\"20:00:00\" \n"
        "        } \n"
        "      ] \n"
        "    } \n"
        "  ] \n"
        "}";
    ASSERT_EQ(expected.size(), 252u);

    std::vector<char> buffer(400, '\x7f');
    char* end = my_json_to_char(root, buffer.data());
    EXPECT_EQ(std::string(buffer.data()), expected);
    // The returned position lies two bytes past the terminator; the line feed stays there.
    EXPECT_EQ(end, buffer.data() + 254);
    // A nested node ends with a comma and a line feed. At the root the terminator stands where
    // that comma would be, at 252, followed by the line feed at 253.
    EXPECT_EQ(buffer[252], '\0');
    EXPECT_EQ(buffer[253], '\n');
    EXPECT_EQ(buffer[254], '\x7f');
    freeMyJson(root);
}

// The last member of a container ends with a blank where the others have a comma, so both endings
// take two bytes. A length of 0 in the table means that only the text is compared.
TEST(JsonWriter, SmallAnswers) {
    struct Case {
        const char* command;
        bool withResult;
        const char* expected;
        size_t length;
    } cases[] = {
        {nullptr, false, "{ \n}", 4},
        {"COM_HEARTBEAT_YX", false, "{ \n  \"command\":\"COM_HEARTBEAT_YX\" \n}", 36},
        {"COM_DEV_SEARCH_YX", false, "{ \n  \"command\":\"COM_DEV_SEARCH_YX\" \n}", 37},
        {"COM_UPLOAD_RECORD_YX", true,
         "{ \n  \"command\":\"COM_UPLOAD_RECORD_YX\",\n  \"result\":0 \n}", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        nx_json* root = initMyJson();
        if (c.command != nullptr) addMyJson_string("command", c.command, root);
        if (c.withResult) addMyJson_int("result", 0, root);
        std::string text = Write(root);
        EXPECT_EQ(text, c.expected);
        if (c.length != 0) {
            EXPECT_EQ(text.size(), c.length);
        }
        freeMyJson(root);
    }
}

TEST(JsonWriter, ValuesAndEmptyContainers) {
    nx_json* root = initMyJson();
    createMyJson_array("data", root);
    addMyJson_object("o", root);
    // The two extremes have to be printed in 64 bits; negating the smallest value to print its
    // digits would overflow.
    addMyJson_int("min", INT64_MIN, root);
    addMyJson_int("max", INT64_MAX, root);
    addMyJson_int("neg", -42, root);
    // There is no builder for doubles, so the value is set on the node afterwards. The writer
    // prints six decimals with an exponent, which limits how precisely a double survives.
    my_create_json(NX_JSON_DOUBLE, "d", root)->double_value = 1.5;
    my_create_json(NX_JSON_NULL, "n", root);
    my_create_json(NX_JSON_STRING, "s", root);  // a string node without text
    nx_json* list = createMyJson_array("list", root);
    addMyJson_int(nullptr, 7, list);
    addMyJson_string(nullptr, "x", list);
    EXPECT_EQ(Write(root),
              "{ \n"
              "  \"data\":[ \n  ],\n"
              "  \"o\":{ \n  },\n"
              "  \"min\":-9223372036854775808,\n"
              "  \"max\":9223372036854775807,\n"
              "  \"neg\":-42,\n"
              "  \"d\":1.500000e+00,\n"
              "  \"n\":null,\n"
              "  \"s\":\"\",\n"
              "  \"list\":[ \n    7,\n    \"x\" \n  ] \n"
              "}");
    freeMyJson(root);
}

TEST(JsonWriter, RecursiveStepAlone) {
    char buffer[64];
    memset(buffer, 'z', sizeof buffer);
    char* end = nullptr;
    // A null node writes nothing, yet end is still set, to the start of the buffer, so a caller
    // can go on writing from there.
    my_json_to_char_func(nullptr, buffer, &end, 4);
    EXPECT_EQ(end, buffer);
    EXPECT_EQ(buffer[0], 'z');

    nx_json* root = initMyJson();
    nx_json* data = createMyJson_array("data", root);
    // A single step starts with the indentation it is given and ends with the comma and line feed.
    // It writes no terminator, which is why the text is cut out with end.
    my_json_to_char_func(data, buffer, &end, 2);
    EXPECT_EQ(std::string(buffer, end), "  \"data\":[ \n  ],\n");
    freeMyJson(root);
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
    nx_json* root = initMyJson();
    // Quote, backslash and the control bytes are escaped, in the name as well as in the value. The
    // slash, 0x7F and bytes from 0x80 up pass unchanged, so GBK and UTF-8 texts keep their bytes.
    addMyJson_string("k\"\\", "a\"b\\c\x01\x1f\b\f\n\r\t/\x7f\xc4\xe3\xe4\xbd\xa0", root);
    EXPECT_EQ(
        Write(root),
        "{ \n  \"k\\\"\\\\\":\"a\\\"b\\\\c\\u0001\\u001f\\b\\f\\n\\r\\t/\x7f\xc4\xe3\xe4\xbd\xa0\" "
        "\n}");
    freeMyJson(root);
}

// Texts given to the builders come back byte for byte after writing and parsing.
TEST(JsonWriter, RoundTripThroughParser) {
    std::string allBytes;
    // Zero is left out because it would end the C string.
    for (int c = 1; c < 256; ++c) allBytes += static_cast<char>(c);
    const std::vector<std::pair<std::string, std::string>> members = {
        {"quote", "say \"hi\""},
        {"back\\slash", "C:\\dir\\"},
        {"controls", "line1\nline2\r\n\ttab\b\f\x01\x1f\x7f"},
        {"\xb3\xb5\xc5\xc6", "\xc4\xe3\xba\xc3 GBK"},
        {"utf8", "\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80"},
        {"slash", "/a/b/"},
        {"empty", ""},
        {"all", allBytes},
        {allBytes, "name with every byte"},
    };
    nx_json* root = initMyJson();
    // The nodes keep these pointers and copy nothing, so members must outlive the tree up to the
    // end of Write.
    for (const auto& m : members) addMyJson_string(m.first.c_str(), m.second.c_str(), root);
    nx_json* list = createMyJson_array("list", root);
    for (const auto& m : members) addMyJson_string(nullptr, m.second.c_str(), list);
    std::string text = Write(root);
    freeMyJson(root);

    Parsed parsed(text);
    ASSERT_NE(parsed.root(), nullptr) << parsed.error();
    EXPECT_EQ(parsed.error(), "");
    ASSERT_EQ(parsed.root()->child_count, static_cast<int32_t>(members.size() + 1));
    const nx_json* parsedList = nx_json_get(parsed.root(), "list");
    for (size_t i = 0; i < members.size(); ++i) {
        // Members are fetched by position, which checks their order too and does not depend on the
        // names that are under test.
        const nx_json* member = nx_json_item(parsed.root(), static_cast<int32_t>(i));
        ASSERT_EQ(member->type, NX_JSON_STRING);
        EXPECT_EQ(std::string(member->name), members[i].first);
        EXPECT_EQ(std::string(member->text), members[i].second);
        EXPECT_EQ(std::string(nx_json_item(parsedList, static_cast<int32_t>(i))->text),
                  members[i].second);
    }
}

// ---------------------------------------------------------------- parser dialect

struct DialectCase {
    const char* text;
    const char* tree;     // Describe() of the result, "NULL" for none
    const char* message;  // expected error message, nullptr for none
    const char* rest;     // text from the reported position on
};

// A null message demands silence, even without a tree: a leading "]" returns null and prints
// nothing. As commas are optional, a number that ends early is followed by another value: in
// "[08]" base 0 reads the octal number 0, stops at the 8 and takes it as a second element. The
// surrogates d83d and de00 combine to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes in
// UTF-8.
const DialectCase kDialect[] = {
    // Commas are separators, at any place and in any number.
    {"[1,,2,]", "[i1,i2]", nullptr, nullptr},
    {"[,]", "[]", nullptr, nullptr},
    {"{,}", "{}", nullptr, nullptr},
    {",,[1]", "[i1]", nullptr, nullptr},
    {"[1 2]", "[i1,i2]", nullptr, nullptr},
    {"[1/*x*/2]", "[i1,i2]", nullptr, nullptr},
    {"{\"a\":1 \"b\":\"x\"}", "{a:i1,b:\"x\"}", nullptr, nullptr},
    {"{\"a\":1,\"a\":2}", "{a:i1,a:i2}", nullptr, nullptr},
    {"{\"\":0}", "{:i0}", nullptr, nullptr},
    {"{\"a\":{\"b\":[true,false,null,\"s\",1.5,[]]}}", "{a:{b:[true,false,null,\"s\",d1:1.5,[]]}}",
     nullptr, nullptr},
    // A name followed by ":}" is dropped; with a blank in between it is an error.
    {"{\"a\":}", "{}", nullptr, nullptr},
    {"{\"b\":1,\"a\":}", "{b:i1}", nullptr, nullptr},
    {"{\"a\": }", "NULL", "unexpected chars", "}"},
    // Objects skip every byte up to the space; values skip four whitespace bytes only.
    {"{\x01\x1f\"a\" \x01\t:1\x0b}", "{a:i1}", nullptr, nullptr},
    {" \t\r\n[1]", "[i1]", nullptr, nullptr},
    {"\x0b"
     "1",
     "NULL", "unexpected chars",
     "\x0b"
     "1"},
    {"[\x01]", "NULL", "unexpected chars", "\x01]"},
    // Numbers: strtol with base 0, doubles by their "." or exponent.
    {"010", "i8", nullptr, nullptr},
    {"0x1F", "i31", nullptr, nullptr},
    {"-0x10", "i-16", nullptr, nullptr},
    {"[08]", "[i0,i8]", nullptr, nullptr},
    {"[0,-0,7]", "[i0,i0,i7]", nullptr, nullptr},
    {"1.5", "d1:1.5", nullptr, nullptr},
    {"1e3", "d1:1000", nullptr, nullptr},
    {"-1.25E-1", "d-1:-0.125", nullptr, nullptr},
    {"123456789012345678", "i123456789012345678", nullptr, nullptr},
    {"-1234567890123456789", "i-1234567890123456789", nullptr, nullptr},
    {"9223372036854775807", "i9223372036854775807", nullptr, nullptr},
    {"-9223372036854775808", "i-9223372036854775808", nullptr, nullptr},
    {"9223372036854775808", "NULL", "invalid number", "9223372036854775808"},
    {"99999999999999999999", "NULL", "invalid number", "99999999999999999999"},
    {"-", "NULL", "invalid number", "-"},
    {"[- 1]", "NULL", "invalid number", "- 1]"},
    {"[-.5]", "NULL", "invalid number", "-.5]"},
    {"1e999", "NULL", "invalid number", "1e999"},
    {"[1.5e]", "NULL", "unexpected chars", "e]"},
    // Strings are unescaped in place.
    {R"("a\"b\/c\\d\b\f\n\r\t")", R"("a\x22b/c\x5cd\x08\x0c\x0a\x0d\x09")", nullptr, nullptr},
    {R"("\x\q")", R"("\x5cx\x5cq")", nullptr, nullptr},
    {"\"\x01\x7f\xff\"", R"("\x01\x7f\xff")", nullptr, nullptr},
    {R"("\u00e9\u00E9\u0041")", R"("\xc3\xa9\xc3\xa9A")", nullptr, nullptr},
    {R"("\u20ac")", R"("\xe2\x82\xac")", nullptr, nullptr},
    {R"("\ud83d\ude00")", R"("\xf0\x9f\x98\x80")", nullptr, nullptr},
    {R"("\uDBFF\uDFFF")", R"("\xf4\x8f\xbf\xbf")", nullptr, nullptr},
    {R"("\ude00")", "NULL", "invalid codepoint", R"(\ude00")"},
    {R"("\ud83d\u0041")", "NULL", "invalid unicode surrogate", R"(\ud83d\u0041")"},
    {R"("\ud83dx")", "NULL", "invalid unicode surrogate", R"(\ud83dx")"},
    {R"("\ud83d\ue000")", "NULL", "invalid unicode surrogate", R"(\ud83d\ue000")"},
    {R"("\ud83d\u12")", "NULL", "invalid unicode surrogate", R"(\ud83d\u12")"},
    {R"("\u12G4")", "NULL", "invalid unicode escape", R"(\u12G4")"},
    {R"(["\u12"])", "NULL", "invalid unicode escape", R"(\u12"])"},
    {"\"abc", "NULL", "no closing quote for string", "abc"},
    // The message shows the text as far as it has been rewritten.
    {"\"ab\\\"", "NULL", "no closing quote for string", "ab\"\""},
    {"{\"abc", "NULL", "no closing quote for string", "abc"},
    // Words: the byte after the word is not examined.
    {"truex", "true", nullptr, nullptr},
    {"[false]", "[false]", nullptr, nullptr},
    {"null", "null", nullptr, nullptr},
    {"nul", "NULL", "unexpected chars", "nul"},
    {"True", "NULL", "unexpected chars", "True"},
    {"[tru]", "NULL", "unexpected chars", "tru]"},
    // Empty texts, a leading "]", text after the value.
    {"", "NULL", "unexpected end of text", ""},
    {"  \t\r\n", "NULL", "unexpected end of text", ""},
    {"]", "NULL", nullptr, nullptr},
    {" ,]", "NULL", nullptr, nullptr},
    {"[", "NULL", "unexpected end of text", ""},
    {"[1", "NULL", "unexpected end of text", ""},
    {"[1] x", "[i1]", nullptr, nullptr},
    {"{} }", "{}", nullptr, nullptr},
    // Comments.
    {"// c\n1", "i1", nullptr, nullptr},
    {"/* c */1", "i1", nullptr, nullptr},
    {"/*/ 1 */2", "i2", nullptr, nullptr},
    {"/**/3", "i3", nullptr, nullptr},
    {"{/*c*/\"a\":1 // c\n}", "{a:i1}", nullptr, nullptr},
    {"//x", "NULL", "endless comment", "//x"},
    {"/*", "NULL", "endless comment", "/*"},
    {"/*/", "NULL", "endless comment", "/*/"},
    {"/* x *", "NULL", "endless comment", "/* x *"},
    {"{//", "NULL", "endless comment", "//"},
    {"{/*", "NULL", "endless comment", "/*"},
    {"/x", "NULL", "unexpected chars", "/x"},
    {"/", "NULL", "unexpected chars", "/"},
    {"{/x}", "NULL", "unexpected chars", "/x}"},
    // Structure errors.
    {"{\"a\" 1}", "NULL", "unexpected chars", "1}"},
    {"{\"a\"", "NULL", "unexpected chars", ""},
    {"{\"a\":", "NULL", "unexpected end of text", ""},
    {"{\"a\":1", "NULL", "unexpected chars", ""},
    {"{1}", "NULL", "unexpected chars", "1}"},
    {"{\"a\":]}", "NULL", "unexpected chars", "]}"},
    {"{\"a\":1]", "NULL", "unexpected chars", "]"},
    {"[1}", "NULL", "unexpected chars", "}"},
    {":", "NULL", "unexpected chars", ":"},
    {"}", "NULL", "unexpected chars", "}"},
    {"'a'", "NULL", "unexpected chars", "'a'"},
    {"\xc3\xa9", "NULL", "unexpected chars", "\xc3\xa9"},
};

TEST(JsonParser, DialectTable) {
    for (const DialectCase& c : kDialect) {
        SCOPED_TRACE(std::string("text: ") + c.text);
        Parsed parsed(c.text);
        EXPECT_EQ(Describe(parsed.root()), c.tree);
        if (c.message == nullptr) {
            // An accepted text must not print anything, so a stray error line fails the row even
            // when the tree is right.
            EXPECT_EQ(parsed.error(), "");
        } else {
            EXPECT_TRUE(IsParseError(parsed.error(), c.message, c.rest));
        }
    }
}

TEST(JsonParser, ErrorLineShowsOnlyTheStartOfALongRest) {
    const std::string rest = "x" + std::string(80000, 'y');
    Parsed parsed("{\"a\":" + rest);
    EXPECT_EQ(parsed.root(), nullptr);
    // Of the 80001 bytes left over, the line shows the x and the first 63 of the y.
    EXPECT_TRUE(IsParseError(parsed.error(), "unexpected chars", rest.substr(0, kShownRest)));
}

TEST(JsonParser, WithoutEncoderUnicodeEscapesStay) {
    // Without an encoder the escapes are not validated either: the lone surrogate and the
    // two-digit escape, both errors in the table above, stay in the text with their backslash.
    Parsed parsed(R"(["\u00e9", "\ude00", "\u12"])", false);
    EXPECT_EQ(Describe(parsed.root()), R"(["\x5cu00e9","\x5cude00","\x5cu12"])");
    EXPECT_EQ(parsed.error(), "");
}

TEST(JsonParser, ExportedEncoderIsUtf8) {
    char out[8];
    char* end = nullptr;
    // These are the last code points that fit one, two, three and four bytes. The encoder returns
    // 1 and sets end behind the last byte; it returns 0 for surrogates and for values above
    // 0x10FFFF. The expected strings are cut at end, so no terminator is needed.
    ASSERT_EQ(nx_json_unicode_to_utf8(0x7F, out, &end), 1);
    EXPECT_EQ(std::string(out, end), "\x7f");
    ASSERT_EQ(nx_json_unicode_to_utf8(0x7FF, out, &end), 1);
    EXPECT_EQ(std::string(out, end), "\xdf\xbf");
    ASSERT_EQ(nx_json_unicode_to_utf8(0xFFFF, out, &end), 1);
    EXPECT_EQ(std::string(out, end), "\xef\xbf\xbf");
    ASSERT_EQ(nx_json_unicode_to_utf8(0x10FFFF, out, &end), 1);
    EXPECT_EQ(std::string(out, end), "\xf4\x8f\xbf\xbf");
    EXPECT_EQ(nx_json_unicode_to_utf8(0xD800, out, &end), 0);
    EXPECT_EQ(nx_json_unicode_to_utf8(0xDFFF, out, &end), 0);
    EXPECT_EQ(nx_json_unicode_to_utf8(0x110000, out, &end), 0);

    std::string text = R"({"k":"\u00e9"})";
    // The tree points into text, so text has to stay unchanged until the tree is freed.
    const nx_json* root = nx_json_parse(&text[0], nx_json_unicode_to_utf8);
    EXPECT_EQ(Describe(root), R"({k:"\xc3\xa9"})");
    nx_json_free(root);
}

TEST(JsonParser, RewritesTextInPlace) {
    // The parser writes into its argument, so this must be an array and not a pointer to a
    // literal.
    char text[] = "{\"name\":\"a\\nb\", \"n\":5}";
    const nx_json* root = nx_json_parse_utf8(text);
    ASSERT_NE(root, nullptr);
    const nx_json* name = nx_json_get(root, "name");
    EXPECT_EQ(name->name, text + 2);
    EXPECT_EQ(name->text, text + 9);
    EXPECT_STREQ(name->text, "a\nb");
    // The closing quote of the name, at 6, has become its terminator. The escape shrank from two
    // bytes to one, so the value occupies 9 to 11 and its terminator lies at 12, before the old
    // closing quote.
    EXPECT_EQ(memcmp(text, "{\"name\0:\"a\nb\0", 13), 0);
    EXPECT_EQ(root->name, nullptr);
    EXPECT_EQ(root->next_sibling, nullptr);
    const nx_json* n = nx_json_get(root, "n");
    EXPECT_EQ(n->int_value, 5);
    // The parser fills both number fields for an integer, unlike addMyJson_int, which leaves
    // double_value at 0.
    EXPECT_EQ(n->double_value, 5.0);
    EXPECT_EQ(n->text, nullptr);
    nx_json_free(root);
}

TEST(JsonParser, RangeErrorDoesNotLeakIntoLaterNumbers) {
    {
        Parsed tooBig("99999999999999999999");
        EXPECT_EQ(tooBig.root(), nullptr);
    }
    // The conversion reports a range error through errno and does not reset it on success. The
    // parser must clear it before each number, or the plain 5 would be refused because of an older
    // error.
    errno = ERANGE;
    Parsed parsed("[5, 1.5, 1234567890123456789, 010]");
    EXPECT_EQ(Describe(parsed.root()), "[i5,d1:1.5,i1234567890123456789,i8]");
}

// ---------------------------------------------------------------- lookups and builders

TEST(JsonLookup, NeverNull) {
    Parsed parsed(R"({"a":{"b":[10,20]},"s":"text","t":true,"d":3.75,"Case":1})");
    const nx_json* root = parsed.root();
    ASSERT_NE(root, nullptr);
    // Failed lookups return one shared node of type null, compared here by address. Lookups can
    // therefore be chained without checks: a missing step leads to the same node, whose value
    // fields are zero.
    const nx_json* empty = nx_json_get(nullptr, "a");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->type, NX_JSON_NULL);
    EXPECT_EQ(empty->child_count, 0);
    EXPECT_EQ(empty->first_child, nullptr);
    EXPECT_EQ(empty->name, nullptr);
    EXPECT_EQ(empty->int_value, 0);
    EXPECT_EQ(nx_json_get(root, nullptr), empty);
    EXPECT_EQ(nx_json_get(root, "missing"), empty);
    EXPECT_EQ(nx_json_get(root, "case"), empty);  // case-sensitive
    EXPECT_EQ(my_nx_json_get(nx_json_get(nx_json_get(root, "x"), "y"), "z"), empty);
    EXPECT_EQ(nx_json_item(nullptr, 0), empty);
    EXPECT_EQ(nx_json_item(root, -1), empty);
    // The root has five members, 0 to 4, so 5 is the first index past the end.
    EXPECT_EQ(nx_json_item(root, 5), empty);
    EXPECT_EQ(my_nx_json_item(nx_json_get(nx_json_get(root, "a"), "b"), 2), empty);
    EXPECT_EQ(my_nx_json_item(nx_json_get(nx_json_get(root, "a"), "b"), 1)->int_value, 20);
    EXPECT_STREQ(nx_json_item(root, 1)->name, "s");  // members by position
    // Array elements have no name and never match.
    EXPECT_EQ(nx_json_get(nx_json_get(nx_json_get(root, "a"), "b"), ""), empty);
    freeMyJson(empty);  // ignored
    // Shows that the shared node still works after the attempt to free it; releasing it would
    // break each later failed lookup.
    EXPECT_EQ(nx_json_get(root, "zz")->type, NX_JSON_NULL);
}

TEST(JsonLookup, GetInt) {
    Parsed parsed(R"({"i":-7,"t":true,"f":false,"s":"12","d":3.75,"n":null})");
    struct {
        const char* name;
        int64_t expected;
    } cases[] = {{"i", -7}, {"t", 1}, {"f", 0}, {"s", 0}, {"d", 3}, {"n", 0}, {"missing", 0}};
    for (const auto& c : cases) {
        // The starting value 99 shows that the result is written in each case, also for a missing
        // member.
        int64_t out = 99;
        // The return value is 1 whether or not the member exists, so a caller cannot tell a
        // missing member from a zero. Strings are not converted, "12" gives 0, and 3.75 is cut to
        // 3.
        EXPECT_EQ(my_nx_json_get_int(parsed.root(), c.name, &out), 1) << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
    }
    int64_t out = 99;
    EXPECT_EQ(my_nx_json_get_int(nullptr, "i", &out), 1);
    EXPECT_EQ(out, 0);
}

TEST(JsonLookup, GetString) {
    Parsed parsed(R"({"s":"abcd","e":"","i":5})");
    char dest[8];

    memset(dest, 'x', sizeof dest);
    // The size counts the terminator: with 4, the text "abcd" is cut to "abc" and the call still
    // reports 1, so a caller learns nothing of the loss.
    EXPECT_EQ(my_nx_json_get_string(parsed.root(), "s", dest, 4), 1);  // as long as the size
    EXPECT_EQ(std::string(dest, 5), std::string("abc\0x", 5));

    memset(dest, 'x', sizeof dest);
    EXPECT_EQ(my_nx_json_get_string(parsed.root(), "s", dest, 8), 1);
    // The rest of the destination is filled with zeros up to the given size, and the bytes behind
    // it stay as they were.
    EXPECT_EQ(std::string(dest, 8), std::string("abcd\0\0\0\0", 8));

    memset(dest, 'x', sizeof dest);
    EXPECT_EQ(my_nx_json_get_string(parsed.root(), "e", dest, 3), 1);
    EXPECT_EQ(std::string(dest, 4), std::string("\0\0\0x", 4));

    memset(dest, 'x', sizeof dest);
    EXPECT_EQ(my_nx_json_get_string(parsed.root(), "s", dest, 1), 1);
    EXPECT_EQ(std::string(dest, 2), std::string("\0x", 2));

    for (const char* name : {"missing", "i"}) {
        memset(dest, 'x', sizeof dest);
        // A missing member and one that is not a string both return 0 and leave the destination
        // alone, so a default placed there before the call survives.
        EXPECT_EQ(my_nx_json_get_string(parsed.root(), name, dest, 8), 0) << name;
        EXPECT_EQ(std::string(dest, 8), "xxxxxxxx") << name;
    }
    // With size 0 there is no room even for a terminator, so the call is refused and writes
    // nothing.
    EXPECT_EQ(my_nx_json_get_string(parsed.root(), "s", dest, 0), 0);
    EXPECT_EQ(std::string(dest, 8), "xxxxxxxx");
}

TEST(JsonBuilder, NodesAndLinks) {
    nx_json* root = initMyJson();
    EXPECT_EQ(root->type, NX_JSON_OBJECT);
    EXPECT_EQ(root->name, nullptr);
    const char* text = "value";
    nx_json* s = addMyJson_string("s", text, root);
    nx_json* i = addMyJson_int("i", -5, root);
    nx_json* a = createMyJson_array("a", root);
    nx_json* o = addMyJson_object(nullptr, a);
    nx_json* z = my_create_json(NX_JSON_BOOL, "z", root);
    // The caller has to keep the text alive for as long as the tree is written or read.
    EXPECT_EQ(s->text, text);  // not copied
    EXPECT_EQ(i->int_value, -5);
    EXPECT_EQ(i->double_value, 0.0);
    EXPECT_EQ(z->int_value, 0);
    EXPECT_EQ(z->text, nullptr);
    // The grandchild o counts only for its own parent, so the root has four children.
    EXPECT_EQ(root->child_count, 4);
    EXPECT_EQ(root->first_child, s);
    EXPECT_EQ(s->next_sibling, i);
    EXPECT_EQ(i->next_sibling, a);
    EXPECT_EQ(a->next_sibling, z);
    EXPECT_EQ(z->next_sibling, nullptr);
    EXPECT_EQ(root->last_child, z);
    EXPECT_EQ(a->child_count, 1);
    EXPECT_EQ(a->first_child, o);
    EXPECT_EQ(a->last_child, o);
    EXPECT_EQ(o->child_count, 0);
    EXPECT_EQ(nx_json_get(root, "i"), i);
    nx_json_free(root);
    nx_json_free(nullptr);
}

// ---------------------------------------------------------------- allocation failure

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVIX_JSON_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
// GCC announces its sanitizers with macros and Clang through __has_feature. Sanitizers reserve
// very large address ranges for their own records, so a limit on the address space would stop them
// before the test begins.
#define ORVIX_JSON_SANITIZED 1
#endif
#endif

#ifndef ORVIX_JSON_SANITIZED
// Leaves the process 32 MB of address space beyond what it uses now.
void LimitAddressSpace() {
    // The first number in statm is the total size of the process in pages. If it cannot be read it
    // stays 0, and the limit is then 32 MB in all.
    long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
        if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
        fclose(statm);
    }
    rlim_t limit =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (32u << 20);
    // Soft and hard limit are lowered together, which an ordinary process cannot undo. The
    // function therefore belongs in the child process of a death test.
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
}
#endif

// A node that cannot be allocated stops the process with the assertion on the new node.
TEST(JsonAllocationDeathTest, FailedNodeAllocationAsserts) {
#ifdef ORVIX_JSON_SANITIZED
    GTEST_SKIP() << "address-space limits do not apply under sanitizers";
#else
    // In this style the child starts the test program afresh instead of going on from a fork, so
    // its heap does not carry the leftovers of earlier tests, and the limit ends with the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The line number is left open, while the path, the function and the condition must appear as
    // the assertion prints them.
    const char* kAssertion =
        "\\.\\./Orvix/nxjson\\.cpp:[0-9]+: .*create_json.*Assertion `js' failed";
    // Once the small node allocations have used up the heap, the C library may be unable to
    // format the assertion text and prints a fixed line instead; the process aborts either way.
    EXPECT_EXIT(
        {
            LimitAddressSpace();
            nx_json* root = initMyJson();
            for (int i = 0; i < 10000000; ++i) addMyJson_int(nullptr, i, root);
        },
        ::testing::KilledBySignal(SIGABRT), std::string(kAssertion) + "|Unexpected error");
    // The text is built before the limit is set, so only the parser runs short. 4000001 nodes in
    // 32 MB would leave about 8 bytes for each, less than the pointers of one node take.
    EXPECT_DEATH(
        {
            std::string text = "[" + Repeat("0,", 4000000) + "0]";
            LimitAddressSpace();
            my_char_to_json(&text[0]);
        },
        kAssertion);
#endif
}

// ---------------------------------------------------------------- nesting limit

TEST(JsonNesting, LimitIsExact) {
    struct Case {
        std::string open, close;
        size_t levels;  // containers per repetition
    } cases[] = {{"[", "]", 1}, {"{\"a\":", "}", 1}, {"[{\"a\":", "}]", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.open);
        // The mixed row opens two containers per repetition and needs half as many. It reaches the
        // limit exactly only while kNxJsonMaxDepth is even.
        size_t repeats = static_cast<size_t>(kNxJsonMaxDepth) / c.levels;
        {
            Parsed ok(Repeat(c.open, repeats) + "1" + Repeat(c.close, repeats));
            ASSERT_NE(ok.root(), nullptr) << ok.error();
            int depth = 0;
            // Each container has one child, so following first_child down to the integer counts
            // the levels.
            for (const nx_json* js = ok.root(); js->type != NX_JSON_INTEGER; js = js->first_child) {
                ++depth;
            }
            EXPECT_EQ(depth, kNxJsonMaxDepth);
        }
        // The innermost 1 becomes an array and adds exactly one level. The error must point at the
        // bracket of that array, the first one over the limit.
        std::string deeper = Repeat(c.open, repeats) + "[1]" + Repeat(c.close, repeats);
        Parsed tooDeep(deeper);
        EXPECT_EQ(tooDeep.root(), nullptr);
        EXPECT_TRUE(
            IsParseError(tooDeep.error(), "nesting too deep",
                         ("[1]" + Repeat(c.close, repeats)).substr(0, kShownRest)));
    }
}

// Carries the text to the thread and the result back. It lives on the stack of the test, which
// must join the thread before leaving.
struct ThreadParse {
    std::string text;
    const nx_json* root;
};

void* ParseOnThread(void* arg) {
    auto* job = static_cast<ThreadParse*>(arg);
    job->root = my_char_to_json(&job->text[0]);
    return nullptr;
}

// A hostile device text is refused on a thread with the library's 256 KB stack.
TEST(JsonNesting, HugeNestingOnDeviceThreadStack) {
    const size_t kCount = 100000;
    const std::string opens[] = {"[", "{\"a\":"};
    for (const std::string& open : opens) {
        SCOPED_TRACE(open);
        // The root starts as a pointer that is not null, so the null found later proves that the
        // thread ran and stored its result.
        ThreadParse job{Repeat(open, kCount), reinterpret_cast<const nx_json*>(1)};
        // Descriptor 2 belongs to the whole process, so a capture made here also receives what the
        // other thread prints.
        StderrCapture capture;
        pthread_t thread;
        ASSERT_TRUE(thread::Start(&thread, ParseOnThread, &job));
        // The join has to come before job.root and the captured text are read, since only then has
        // the thread finished writing both.
        ASSERT_EQ(pthread_join(thread, nullptr), 0);
        std::string error = capture.Take();
        EXPECT_EQ(job.root, nullptr);
        // The first kNxJsonMaxDepth containers are accepted, so the remaining text begins with the
        // next one. Stopping there keeps the recursion within the small stack, however long the
        // input is.
        EXPECT_TRUE(IsParseError(
            error, "nesting too deep",
            Repeat(open, kCount - static_cast<size_t>(kNxJsonMaxDepth)).substr(0, kShownRest)));
    }
}

// ---------------------------------------------------------------- corpus

// Length that the writer produces for a subtree, including its closing "," and line feed.
size_t WrittenLength(const nx_json* js, int indent) {
    auto quoted = [](const char* s) {
        size_t n = 2;
        for (; s != nullptr && *s != '\0'; ++s) {
            unsigned char c = static_cast<unsigned char>(*s);
            if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' ||
                c == '\t') {
                n += 2;
            } else if (c < 0x20) {
                n += 6;
            } else {
                n += 1;
            }
        }
        return n;
    };
    size_t n = static_cast<size_t>(indent) + (js->name != nullptr ? quoted(js->name) + 1 : 0);
    char number[64];
    switch (js->type) {
        case NX_JSON_OBJECT:
        case NX_JSON_ARRAY:
            // The opening bracket, blank and line feed make 3 bytes; the closing bracket stands on
            // its own line with the same indentation.
            n += 3 + static_cast<size_t>(indent) + 1;
            for (const nx_json* c = js->first_child; c != nullptr; c = c->next_sibling) {
                n += WrittenLength(c, indent + 2);
            }
            break;
        case NX_JSON_STRING:
            n += quoted(js->text);
            break;
        case NX_JSON_INTEGER:
            n += static_cast<size_t>(
                snprintf(number, sizeof number, "%lld", static_cast<long long>(js->int_value)));
            break;
        case NX_JSON_DOUBLE:
            n += static_cast<size_t>(snprintf(number, sizeof number, "%le", js->double_value));
            break;
        case NX_JSON_BOOL:
            n += js->int_value != 0 ? 4 : 5;
            break;
        case NX_JSON_NULL:
            n += 4;
            break;
    }
    // The two bytes are a comma or blank with a line feed, or at the root the terminator with a
    // line feed. For {"a":1} the member takes 2 + 4 + 1 + 2 = 9 and the root 4 + 2, together 15,
    // of which 13 are text.
    return n + 2;
}

// Checks the links and values of a parsed subtree; every name and text lies in the buffer.
void CheckTree(const nx_json* js, const Parsed& parsed, int depth) {
    // The root counts as level 1. A failed assertion leaves only the current call of the
    // recursion, so the test has to ask for fatal failures afterwards.
    ASSERT_LE(depth, kNxJsonMaxDepth);
    ASSERT_GE(static_cast<int>(js->type), NX_JSON_NULL);
    ASSERT_LE(static_cast<int>(js->type), NX_JSON_BOOL);
    auto inBuffer = [&](const char* s) {
        // The range is tested before strlen runs, so a stray pointer is reported and not followed.
        // The terminator must lie inside the buffer as well.
        return s >= parsed.begin() && s < parsed.end() && s + strlen(s) < parsed.end();
    };
    if (js->name != nullptr) {
        ASSERT_TRUE(inBuffer(js->name));
    }
    if (js->type == NX_JSON_STRING) {
        ASSERT_NE(js->text, nullptr);
        ASSERT_TRUE(inBuffer(js->text));
    } else {
        ASSERT_EQ(js->text, nullptr);
    }
    if (js->type == NX_JSON_INTEGER) {
        ASSERT_EQ(js->double_value, static_cast<double>(js->int_value));
    }
    if (js->type == NX_JSON_DOUBLE) {
        ASSERT_TRUE(std::isfinite(js->double_value));
    }
    if (js->type == NX_JSON_BOOL) {
        ASSERT_TRUE(js->int_value == 0 || js->int_value == 1);
    }
    bool container = js->type == NX_JSON_OBJECT || js->type == NX_JSON_ARRAY;
    int32_t count = 0;
    const nx_json* last = nullptr;
    for (const nx_json* c = js->first_child; c != nullptr; c = c->next_sibling) {
        // Only objects and arrays may have children, and a name is present exactly when the parent
        // is an object.
        ASSERT_TRUE(container);
        ASSERT_EQ(c->name != nullptr, js->type == NX_JSON_OBJECT);
        CheckTree(c, parsed, depth + 1);
        last = c;
        ++count;
    }
    // Walking the siblings must agree with the stored count and the stored last child, which the
    // builders use when they append.
    ASSERT_EQ(count, js->child_count);
    ASSERT_EQ(last, js->last_child);
}

// Same shape, names, texts and integers; doubles within the writer's precision.
void ExpectSameTree(const nx_json* a, const nx_json* b) {
    ASSERT_EQ(a->type, b->type);
    ASSERT_EQ(a->name == nullptr, b->name == nullptr);
    if (a->name != nullptr) {
        ASSERT_STREQ(a->name, b->name);
    }
    if (a->text != nullptr) {
        ASSERT_STREQ(a->text, b->text);
    }
    ASSERT_EQ(a->child_count, b->child_count);
    if (a->type == NX_JSON_DOUBLE) {
        // Six decimals behind the leading digit cause a relative error of at most 5e-7, within
        // this tolerance: 1.23456789 is written as 1.234568e+00. For 0 the tolerance is 0 and the
        // values must be equal.
        ASSERT_NEAR(a->double_value, b->double_value, std::fabs(a->double_value) * 1e-6);
    } else {
        ASSERT_EQ(a->int_value, b->int_value);
    }
    // Testing x alone is enough, because the child counts were compared before.
    for (const nx_json *x = a->first_child, *y = b->first_child; x != nullptr;
         x = x->next_sibling, y = y->next_sibling) {
        ExpectSameTree(x, y);
    }
}

std::string ReadFile(const std::filesystem::path& path) {
    // Binary mode keeps each byte as it is in the file. A file that cannot be opened yields an
    // empty text and no error here.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every corpus file parses without a crash or leak into a consistent tree (or is refused with
// one error line), and a parsed tree survives writing and parsing again.
TEST(JsonCorpus, EveryFileYieldsASaneTree) {
    const std::filesystem::path dir =
        std::filesystem::path(ORVIX_TESTDATA_DIR) / "json/test_parsing";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    int files = 0;
    std::vector<std::string> refusedValid;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        ++files;
        Parsed parsed(ReadFile(entry.path()));
        if (parsed.root() == nullptr) {
            // A refusal may be silent, as for a text that begins with "]", so only an existing
            // message is checked.
            if (!parsed.error().empty()) {
                EXPECT_EQ(parsed.error().rfind("NXJSON PARSE ERROR (", 0), 0u) << parsed.error();
            }
            // File names that begin with y mark texts a parser has to accept. They are collected
            // first, so one run reports all that were refused.
            if (name[0] == 'y') refusedValid.push_back(name);
            continue;
        }
        EXPECT_EQ(parsed.error(), "");
        CheckTree(parsed.root(), parsed, 1);
        // Stops here because the steps below walk the same tree and rely on its links.
        if (::testing::Test::HasFatalFailure()) return;

        // The buffer has exactly the predicted size, so a sanitizer notices a single byte written
        // too far, and the end position checks the prediction itself.
        std::vector<char> out(WrittenLength(parsed.root(), 0));
        char* end = my_json_to_char(parsed.root(), out.data());
        ASSERT_EQ(end, out.data() + out.size());
        ASSERT_EQ(strlen(out.data()), out.size() - 2);
        // Parses a copy of the written text, so the new tree shares no memory with the first one.
        Parsed again(out.data());
        ASSERT_NE(again.root(), nullptr) << again.error();
        ExpectSameTree(parsed.root(), again.root());
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Without a fixed count, an incomplete corpus directory would let the loop pass while testing
    // little or nothing.
    EXPECT_EQ(files, 318);
    // Every valid text of the corpus is accepted.
    for (const std::string& name : refusedValid) ADD_FAILURE() << "refused valid text " << name;
}

}  // namespace
