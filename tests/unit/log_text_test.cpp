// The log texts: each compiled text is the GBK form of its readable UTF-8 definition, and the
// build-time converter writes literals that the compiler reads back as exactly those bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "log_test_util.h"
#include "support/LogText.h"

namespace {

struct Compiled {
    const char* name;
    const char* bytes;
    size_t size;
};

#define ORVIX_LOG_TEXT(name, ...) {#name, LogText::name.text, strlen(LogText::name.text)},
#define ORVIX_LOG_PART(name, fileText, englishText) \
    {#name, LogText::name.text, strlen(LogText::name.text)},
const Compiled kCompiled[] = {
#include "LogTextGbk.h"
};
#undef ORVIX_LOG_TEXT
#undef ORVIX_LOG_PART

// Reads the body of a C string literal as a compiler does. False for an escape that a
// compiler would not take as one byte of the text.
bool Unescape(const std::string& body, std::string* out) {
    out->clear();
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (++i == body.size()) return false;
        const char e = body[i];
        if (e >= '0' && e <= '7') {
            int value = 0;
            size_t digits = 0;
            while (digits < 3 && i < body.size() && body[i] >= '0' && body[i] <= '7') {
                value = value * 8 + (body[i] - '0');
                ++i;
                ++digits;
            }
            --i;
            *out += static_cast<char>(value);
            continue;
        }
        switch (e) {
            case 'r': *out += '\r'; break;
            case 'n': *out += '\n'; break;
            case 't': *out += '\t'; break;
            case '\\': *out += '\\'; break;
            case '"': *out += '"'; break;
            default: return false;
        }
    }
    return true;
}

// The entries ORVIX_LOG_TEXT(name, ...) and ORVIX_LOG_PART(name, ...) of a definition file,
// each starting a line and perhaps running over several: name -> the body of its first string
// literal (the file text).
std::map<std::string, std::string> Entries(const std::string& text) {
    std::map<std::string, std::string> entries;
    for (const std::string tag : {"ORVIX_LOG_TEXT(", "ORVIX_LOG_PART("}) {
        for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
            if (at != 0 && text[at - 1] != '\n') continue;
            const size_t comma = text.find(',', at);
            const size_t open = text.find('"', comma);
            if (comma == std::string::npos || open == std::string::npos) continue;
            size_t close = open + 1;
            while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
            if (close >= text.size()) continue;
            entries[text.substr(at + tag.size(), comma - at - tag.size())] =
                text.substr(open + 1, close - open - 1);
        }
    }
    return entries;
}

}  // namespace

TEST(LogText, EveryCompiledTextIsTheGbkFormOfItsDefinition) {
    const auto definitions =
        Entries(logtest::ReadFile(std::string(ORVIX_SOURCE_DIR) + "/Orvix/support/LogText.def"));
    ASSERT_EQ(definitions.size(), sizeof kCompiled / sizeof kCompiled[0]);
    for (const Compiled& c : kCompiled) {
        SCOPED_TRACE(c.name);
        auto it = definitions.find(c.name);
        ASSERT_NE(it, definitions.end());
        std::string utf8;
        ASSERT_TRUE(Unescape(it->second, &utf8));
        const std::string gbk = logtest::IconvToGbk(utf8);
        ASSERT_FALSE(gbk.empty());
        EXPECT_EQ(std::string(c.bytes, c.size), gbk);
    }
}

// Some GBK characters end in the byte 0x5C, a backslash: written raw into a literal it would
// join the next character into an escape.
TEST(LogText, ConverterEscapesEveryByteOfADoubleByteCharacter) {
    logtest::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string def =
        "// a comment that ends in 淺\n"
        "ORVIX_LOG_TEXT(kNewline, \"淺n\")\n"
        "ORVIX_LOG_TEXT(kPercent, \"乗%d\\r\\n\")\n"
        "ORVIX_LOG_TEXT(kOctal, \"僜0僜\")\n"
        "ORVIX_LOG_TEXT(kAsciiTrail, \"丂@文件名\")\n";
    const std::string in = dir.Path() + "/in.def";
    const std::string out = dir.Path() + "/out.h";
    ASSERT_TRUE(logtest::WriteFile(in, def));
    const std::string command = std::string(ORVIX_BINARY_DIR) + "/orvix_gbkgen " + in + " " + out;
    ASSERT_EQ(system(command.c_str()), 0) << command;

    const std::string header = logtest::ReadFile(out);
    // A backslash at a line end would continue a comment into the next line.
    EXPECT_EQ(header.find("\\\n"), std::string::npos);
    const auto expected = Entries(def);
    const auto generated = Entries(header);
    ASSERT_EQ(generated.size(), expected.size());
    for (const auto& [name, body] : expected) {
        SCOPED_TRACE(name);
        std::string utf8;
        ASSERT_TRUE(Unescape(body, &utf8));
        auto it = generated.find(name);
        ASSERT_NE(it, generated.end());
        std::string compiled;
        ASSERT_TRUE(Unescape(it->second, &compiled)) << it->second;
        EXPECT_EQ(compiled, logtest::IconvToGbk(utf8));
    }
}
