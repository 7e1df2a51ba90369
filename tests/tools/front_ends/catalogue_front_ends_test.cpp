// Every front end knows every code of the library's catalogue: the console's code list (with who
// sends each), the names the gateway and the console take (tools/common/CommandNames.h), the
// dissector's table of names and the Python package's Command enum. A code added to the
// catalogue and missing from one of them fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "CommandNames.h"
#include "Help.h"
#include "wire/FuncMgr.h"

namespace {

using Names = std::map<uint16_t, std::string>;

Names Catalogue() {
    Names names;
    for (size_t i = 0; i < cmd::Count(); ++i) names[cmd::CodeAt(i)] = cmd::NameOf(cmd::CodeAt(i));
    return names;
}

std::string ReadSource(const char* path) {
    std::ifstream in(std::string(ORVIX_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text from the line `open` up to the next `end`, or "".
std::string Block(const std::string& text, const std::string& open, const std::string& end) {
    const size_t from = text.find("\n" + open + "\n");
    if (from == std::string::npos) return std::string();
    const size_t to = text.find(end, from + 1);
    return to == std::string::npos ? std::string() : text.substr(from, to - from);
}

// Every "KEY = VALUE" pair of a block, by the regex's two groups.
std::map<std::string, std::string> Pairs(const std::string& block, const std::string& pattern) {
    std::map<std::string, std::string> pairs;
    std::regex re(pattern);
    for (std::sregex_iterator it(block.begin(), block.end(), re), end; it != end; ++it)
        pairs[(*it)[1]] = (*it)[2];
    return pairs;
}

// "COM_READ_TIME_YX" -> "READ_TIME": the stem that the C and Python constants carry.
std::string Stem(const std::string& name) {
    std::smatch m;
    return std::regex_match(name, m, std::regex("(?:COM|PAK)_(.+)_YX")) ? std::string(m[1]) : "";
}

TEST(CatalogueFrontEnds, ConsoleListsEveryCodeWithItsSender) {
    Names listed;
    for (const host::CatalogueCode& c : host::Catalogue()) {
        listed[c.code] = cmd::NameOf(c.code) != nullptr ? cmd::NameOf(c.code) : "";
        const bool discovery = c.code == cmd::kSearch || c.code == cmd::kModifyAddress;
        const char* sender = discovery                   ? "host, discovery broadcast"
                             : cmd::IsDeviceSend(c.code) ? "device"
                                                         : "host";
        EXPECT_STREQ(c.sender, sender) << "code " << c.code;
    }
    EXPECT_EQ(listed, Catalogue());
}

TEST(CatalogueFrontEnds, GatewayAndConsoleTakeEveryCodeByEveryName) {
    for (const auto& [code, name] : Catalogue()) {
        const std::string stem = Stem(name);
        for (const std::string& form : {name, stem, "ORVIX_CMD_" + stem, std::to_string(code)}) {
            uint16_t resolved = 0;
            EXPECT_TRUE(tools::CommandCodeOf(form, resolved)) << form;
            EXPECT_EQ(resolved, code) << form;
        }
        EXPECT_EQ(tools::CommandNameOf(code), name);
    }
    uint16_t unknown = 0;
    EXPECT_FALSE(tools::CommandCodeOf("COM_NO_SUCH_COMMAND_YX", unknown));
}

TEST(CatalogueFrontEnds, DissectorNamesEveryCode) {
    const std::string table =
        Block(ReadSource("tools/wireshark/orvix.lua"), "local CMD_NAMES = {", "\n}\n");
    ASSERT_FALSE(table.empty()) << "no CMD_NAMES table in tools/wireshark/orvix.lua";
    Names named;
    for (const auto& [code, name] : Pairs(table, R"re(\[(\d+)\] = "([A-Z_]+)")re"))
        named[static_cast<uint16_t>(std::stoi(code))] = name;
    EXPECT_EQ(named, Catalogue()) << "run `make dissector-codes` and commit orvix.lua";
}

TEST(CatalogueFrontEnds, PythonEnumHasEveryCode) {
    const std::string enumBody =
        Block(ReadSource("python/orvix/_generated.py"), "class Command(IntEnum):", "\n\n\n");
    ASSERT_FALSE(enumBody.empty()) << "no class Command in python/orvix/_generated.py";
    Names members;
    for (const auto& [member, code] : Pairs(enumBody, R"(\n    ([A-Z0-9_]+) = (\d+))"))
        members[static_cast<uint16_t>(std::stoi(code))] = member;
    Names expected;
    for (const auto& [code, name] : Catalogue()) expected[code] = Stem(name);
    EXPECT_EQ(members, expected) << "run python/tools/generate_bindings.py and commit";
}

}  // namespace
