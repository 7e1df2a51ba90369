// The command reference against its sources: every ORVIX_CMD_ constant of orvix.h has its row
// and its line in the generated page, every code of the library's catalogue has a constant and
// a row under the same name, and the direction of each row agrees with the catalogue.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "CommandTable.h"
#include "Reference.h"
#include "wire/FuncMgr.h"

namespace {

// The constants of enum OrvixCommand as the header spells them: stem -> code.
std::map<std::string, int> HeaderConstants() {
    std::ifstream in(ORVIX_SOURCE_DIR "/include/orvix.h");
    std::stringstream text;
    text << in.rdbuf();
    std::string header = text.str();
    std::smatch enumBody;
    std::regex enumRe(R"(enum\s+OrvixCommand\s*\{([^}]*)\})");
    if (!std::regex_search(header, enumBody, enumRe)) return {};
    std::string body = enumBody[1];
    std::map<std::string, int> constants;
    std::regex constantRe(R"(ORVIX_CMD_([A-Z0-9_]+)\s*=\s*(\d+))");
    for (std::sregex_iterator it(body.begin(), body.end(), constantRe), end; it != end; ++it) {
        constants[(*it)[1]] = std::stoi((*it)[2]);
    }
    return constants;
}

std::string Page() {
    std::ostringstream page;
    cmdref::WriteReference(page);
    return page.str();
}

TEST(CommandReferenceTest, EveryHeaderConstantHasItsRowAndLine) {
    std::map<std::string, int> constants = HeaderConstants();
    ASSERT_FALSE(constants.empty()) << "no ORVIX_CMD_ constants found in include/orvix.h";
    std::string page = Page();
    for (const auto& [stem, code] : constants) {
        std::string constant = "ORVIX_CMD_" + stem;
        auto row = cmdref::FindCommand(static_cast<uint16_t>(code));
        ASSERT_TRUE(row) << constant << " = " << code << " has no row in tools/cmdref";
        EXPECT_EQ(row->constant, constant) << "code " << code;
        // The overview line of the code names the constant.
        std::string line = "| " + std::to_string(code) + " | ";
        std::size_t at = page.find("\n" + line);
        ASSERT_NE(at, std::string::npos) << "no overview line for code " << code;
        std::string overview = page.substr(at + 1, page.find('\n', at + 1) - at - 1);
        EXPECT_NE(overview.find("`" + constant + "`"), std::string::npos) << overview;
    }
    EXPECT_EQ(cmdref::AllCommands().size(), constants.size())
        << "the table has rows for codes without a constant in orvix.h";
}

TEST(CommandReferenceTest, EveryCatalogueCodeHasAConstantAndARowOfItsName) {
    std::map<int, std::string> byCode;
    for (const auto& [stem, code] : HeaderConstants()) byCode[code] = "ORVIX_CMD_" + stem;
    CFuncMgr catalogue;
    std::size_t named = 0;
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
        const char* name = catalogue.GetCmdDesc(static_cast<uint16_t>(code));
        auto row = cmdref::FindCommand(static_cast<uint16_t>(code));
        if (name == nullptr) {
            EXPECT_FALSE(row) << "row for code " << code << ", which the catalogue lacks";
            continue;
        }
        ++named;
        EXPECT_EQ(byCode.count(static_cast<int>(code)), 1u)
            << name << " (" << code << ") has no ORVIX_CMD_ constant";
        ASSERT_TRUE(row) << name << " (" << code << ") has no row";
        EXPECT_STREQ(row->name, name);
        bool devicesOwn = row->direction == cmdref::Direction::kDeviceToHost;
        EXPECT_EQ(devicesOwn, catalogue.IsDeviceSend(static_cast<uint16_t>(code))) << name;
    }
    EXPECT_EQ(named, catalogue.CmdCount());
}

}  // namespace
