// Writes the command reference (docs/COMMANDS.md) from the command table.
#pragma once

#include <ostream>

namespace cmdref {

// The whole Markdown page. Throws std::runtime_error when an example does not fit its command.
void WriteReference(std::ostream& out);

}  // namespace cmdref
