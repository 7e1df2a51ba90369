// The console's help: the list of its commands, the detailed help of some, and the command
// codes of the library's catalogue with who sends each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// Every command with its usage, one a line.
std::string HelpText();
// One command's help, detailed for gate, raw and load; "" for a name that is no command.
std::string HelpOf(const std::string& command);
// What gate sends and what its operateType means.
const char* GateHelp();

struct CatalogueCode {
    uint16_t code;
    const char* sender;  // "host", "device", "host, discovery broadcast"
};
// The command codes of the library's catalogue (Orvix_CommandName), ascending.
const std::vector<CatalogueCode>& Catalogue();

}  // namespace host
