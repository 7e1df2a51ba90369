// gen-dissector-codes: writes the dissector's table of command names (tools/wireshark/orvix.lua,
// between its two marker lines) from the library's catalogue, so that the dissector names every
// code the library names. `make dissector-codes` runs it; catalogue_front_ends_test fails while
// the committed table differs from the catalogue.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "orvix.h"

namespace {

const char kBegin[] = "local CMD_NAMES = {";
const char kEnd[] = "}";

std::string Table() {
    std::string rows;
    for (uint32_t code = 0; code <= UINT16_MAX; ++code) {
        const char* name = Orvix_CommandName(static_cast<uint16_t>(code));
        if (name != nullptr) rows += "    [" + std::to_string(code) + "] = \"" + name + "\",\n";
    }
    return rows;
}

// The file with the lines between kBegin and the next kEnd line replaced; "" without them.
std::string Rewrite(const std::string& text) {
    const size_t open = text.find(std::string("\n") + kBegin + "\n");
    if (open == std::string::npos) return std::string();
    const size_t body = open + 1 + sizeof kBegin;
    const size_t close = text.find(std::string("\n") + kEnd + "\n", body - 1);
    if (close == std::string::npos) return std::string();
    return text.substr(0, body) + Table() + text.substr(close + 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: gen-dissector-codes ORVIX_LUA\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    const std::string rewritten = Rewrite(text.str());
    if (!in || rewritten.empty()) {
        std::cerr << "gen-dissector-codes: " << argv[1] << " has no table \"" << kBegin
                  << "\" ... \"" << kEnd << "\"\n";
        return 1;
    }
    in.close();
    std::ofstream out(argv[1], std::ios::trunc);
    out << rewritten;
    return out.good() ? 0 : 1;
}
