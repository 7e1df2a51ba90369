/*
 * Builds the console's help texts and a list of the command codes the library can name. The short
 * list and the one-command help both come from the kCommands table, with longer texts taking
 * precedence for a few commands. The code list is found by asking the library about every 16-bit
 * value, tagged with its sender and cached on first use. The texts are plain literals, so a change
 * to a command's syntax has to be repeated here by hand.
 */
#include "Help.h"

#include <cstdio>
#include <cstring>

#include "orvix.h"

namespace host {

namespace {

// Who sends a code, by the header's rule: devices send registration, heartbeat and the three
// reports on their own, search and address change are broadcast, the host sends the rest.
const char* SenderOf(uint16_t code) {
    // Codes not listed fall to "host", so a new code that devices send on their own needs a case
    // here or the catalogue names the wrong sender.
    switch (code) {
        case ORVIX_CMD_DEV_SEARCH:
        case ORVIX_CMD_MODIFY_IP_PORT:
            return "host, discovery broadcast";
        case ORVIX_CMD_DEV_REGISTER:
        case ORVIX_CMD_HEARTBEAT:
        case ORVIX_CMD_UPLOAD_DEV_STATUS:
        case ORVIX_CMD_UPLOAD_RECORD:
        case ORVIX_CMD_UPLOAD_EVENT:
            return "device";
        default:
            return "host";
    }
}

// One console command: its name, its usage line and, for some, a detailed help text.
struct CommandHelp {
    const char* name;
    const char* usage;
    // Filled for every command: the description that HelpText sets beside the usage. The long
    // texts are separate and come from DetailOf.
    const char* detail;
};

const char* const kGateDetail =
    "gate ID OPERATE [LOCATION [USER [USERTYPE]]]\n"
    "  Sends a gate control (code 70, COM_GATE_CONTROL_YX) with operateType OPERATE and,\n"
    "  when given, locationAddr LOCATION (the gate or lane, at most 20 bytes), userID USER\n"
    "  (at most 20 bytes) and userType USERTYPE.\n"
    "  operateType is the operation asked of the gate, a number from 0 to 4294967295 that\n"
    "  the library passes on unchanged. The protocol gives its values no meaning of their\n"
    "  own: what each value does (open, close, keep open, ...) is the device's, so take it\n"
    "  from the device's documentation. orvix-devsim echoes operateType and answers\n"
    "  gateState 0 for operateType 0 and 1 for any other value.";

const char* const kRawDetail =
    "raw [--force] ID CODE JSON\n"
    "  Sends command CODE (1 to 65535, or a name: COM_READ_TIME_YX, ORVIX_CMD_READ_TIME or\n"
    "  READ_TIME) with JSON as it stands. The text must be one JSON value (a command is an\n"
    "  object); otherwise raw says where it stops being JSON and sends nothing. --force\n"
    "  sends it all the same, for testing a device's parser.";

const char* const kLoadDetail =
    "load ID CODE COUNT [--async N] [JSON]\n"
    "  Sends command CODE (a number or a name, as for raw) to device ID COUNT times and\n"
    "  prints how long it took, the commands finished per second and how many ended with\n"
    "  each result code. Without\n"
    "  --async the commands go one after another (Orvix_Common); with --async N, N are kept\n"
    "  in flight at once (Orvix_CommonAsync, 1 to 4096). JSON defaults to\n"
    "  {\"command\":\"<the code's catalogue name>\"}. COUNT is at most 10000000; the\n"
    "  console waits for the last answers at most the command time-out and 2 s more.";

// HelpText prints the rows in this order. A description that runs over several lines indents its
// continuation by 28 spaces, the column where descriptions start (2 of margin and 26 of usage).
const CommandHelp kCommands[] = {
    {"list", "list", "devices on line (registered and accepted)"},
    {"devices", "devices", "devices reachable now, with the library's counters of each"},
    {"stats", "stats [ID]", "a device's counters, or without ID the library's totals"},
    {"codes", "codes", "the command codes of the catalogue with their names"},
    {"time", "time ID", "read the device's clock"},
    {"settime", "settime ID TEXT", "set the device's clock, e.g. settime ID 2025-01-31 08:00:00"},
    {"gate", "gate ID OPERATE ...", "gate control with operateType OPERATE (help gate)"},
    {"led", "led ID TEXT", "show TEXT on the LED display"},
    {"voice", "voice ID TEXT", "speak TEXT"},
    {"space", "space ID FREE ALL", "send the free and total parking spaces"},
    {"info", "info ID", "read the device's identity and network settings"},
    {"raw", "raw [--force] ID CODE JSON", "send command CODE with a JSON text (help raw)"},
    {"load", "load ID CODE COUNT [--async N] [JSON]", "send a command COUNT times (help load)"},
    {"search", "search", "broadcast a device search on the local network"},
    {"wait-online", "wait-online ID [MS]", "wait until the device is on line (default 10000 ms)"},
    {"wait-event", "wait-event KIND [MS]",
     "take one event of a kind, waiting for it if none is left\n"
     "                            (default 10000 ms); each wait takes one more: register,\n"
     "                            heartbeat, status, record, event, offline, discovered,\n"
     "                            message, late"},
    {"sleep", "sleep MS", "pause the command input"},
    {"help", "help [COMMAND]", "this text, or one command's"},
    {"quit", "quit", "stop the library and leave (also end of input)"},
};

// A null result sends HelpOf on to the table.
const char* DetailOf(const std::string& name) {
    if (name == "gate") return kGateDetail;
    if (name == "raw") return kRawDetail;
    if (name == "load") return kLoadDetail;
    return nullptr;
}

}  // namespace

std::string HelpText() {
    std::string text = "commands:";
    for (const CommandHelp& c : kCommands) {
        char head[64];
        // The usage is padded to 26 characters, so one of 25 still has a space before its
        // description, while "raw [--force] ID CODE JSON" with 26 would touch it and gets a line
        // break below. The buffer holds a usage of up to 60 characters besides the newline, the
        // two spaces and the NUL; a longer one would be cut.
        std::snprintf(head, sizeof head, "\n  %-26s", c.usage);
        std::string usage = head;
        // A usage too long for its column takes a line of its own.
        if (std::strlen(c.usage) > 25) usage += "\n                            ";
        text += usage + c.detail;
    }
    return text;
}

// The long text is tried first and returned alone, since it opens with its own usage line.
// Otherwise the table row is used: "sleep" gives "sleep MS", then the indented description on the
// next line. Names must match exactly, including case.
std::string HelpOf(const std::string& command) {
    if (const char* detail = DetailOf(command)) return detail;
    for (const CommandHelp& c : kCommands) {
        if (command == c.name) return std::string(c.usage) + "\n  " + c.detail;
    }
    return std::string();
}

const char* GateHelp() { return kGateDetail; }

// Every code that the library names, in ascending order.
std::vector<CatalogueCode> ReadCatalogue() {
    std::vector<CatalogueCode> codes;
    // The counter is wider than the code on purpose: a uint16_t would wrap from 65535 to 0 and the
    // loop would never end.
    for (uint32_t code = 0; code <= UINT16_MAX; ++code) {
        const auto c = static_cast<uint16_t>(code);
        if (Orvix_CommandName(c) != nullptr) codes.push_back({c, SenderOf(c)});
    }
    return codes;
}

// The scan of 65536 values runs once, at the first call; C++ makes the initialisation of a local
// static thread-safe. Callers share the one vector, and its sender pointers refer to string
// literals, so both stay valid while the program runs normally.
const std::vector<CatalogueCode>& Catalogue() {
    static const std::vector<CatalogueCode> codes = ReadCatalogue();
    return codes;
}

}  // namespace host
