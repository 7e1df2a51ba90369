// The one table of the command reference: for every code of the catalogue its constant, its
// direction, and the records and converters of its request and its answer, each with the
// function that makes its example. Reference.cpp turns it into docs/COMMANDS.md.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Examples.h"

namespace cmdref {

enum class Direction {
    kHostToDevice,  // Orvix_Common / Orvix_CommonAsync; the device answers
    kDeviceToHost,  // the device starts it; the host's callback and the library answer
    kDiscovery      // UDP broadcast on the local network, before a device has connected
};

// How the text of one side of a command comes about.
enum class SideKind {
    kNone,        // no record and no converter
    kBuilder,     // a builder writes the text from the record
    kReader,      // the device writes the text; a reader decodes it into the record
    kResultOnly,  // an answer without payload record; GetResult reads its "result"
    kPlainText    // no converter: `origin` says who writes the text shown
};

struct Side {
    SideKind kind = SideKind::kNone;
    const char* record = nullptr;     // the record's type name
    const char* converter = nullptr;  // the builder or reader
    const char* origin = nullptr;     // for a plain text: who writes it
    Example (*example)(const char* name) = nullptr;
};

struct CommandRow {
    uint16_t code;
    const char* constant;  // ORVIX_CMD_... of orvix.h
    const char* name;      // the catalogue name, as the "command" member carries it
    Direction direction;
    Side request;      // for a device's own message: that message
    Side alternative;  // a second form of the request (one code has two)
    Side answer;       // for a device's own message: the answer it gets
    const char* note;  // nullptr or one sentence for the reader of the reference
};

// The row of a catalogue code, none for any other code.
std::optional<CommandRow> FindCommand(uint16_t code);

// Every row, in ascending code order.
std::vector<CommandRow> AllCommands();

// Converters that belong to no single command's request or answer.
struct OtherConverter {
    const char* converter;
    const char* record;
    const char* use;
};
const std::vector<OtherConverter>& OtherConverters();

}  // namespace cmdref
