// gen-commands: prints the command reference (docs/COMMANDS.md) to standard output. Its
// examples come from the library's converters, so the page follows the code; `make
// commands-doc` rewrites the committed page and the test tools.commands_doc compares them.
#include <exception>
#include <iostream>
#include <sstream>

#include "Reference.h"

int main() {
    std::ostringstream page;  // nothing is printed unless the whole page could be made
    try {
        cmdref::WriteReference(page);
    } catch (const std::exception& e) {
        std::cerr << "gen-commands: " << e.what() << "\n";
        return 1;
    }
    std::cout << page.str();
    return std::cout.good() ? 0 : 1;
}
