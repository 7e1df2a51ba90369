// orvix-host: an interactive host console on top of the library's public interface. It starts
// the library on a port, prints every device event as it happens, and runs line commands from
// a terminal, a pipe or a script file (help lists them). End of input quits.
//
//   orvix-host [--port P] [--log-dir DIR] [--log-level 0..3] [--timeout-ms MS]
//              [--allow FILE] [--script FILE] [--strict]
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "Console.h"
#include "HostState.h"
#include "Output.h"
#include "orvix.h"

namespace {

constexpr long kDefaultTimeoutMs = 6000;  // the library's own default
constexpr const char* kPrompt = "orvix> ";

// Set by the signal handler and read by ReadLine and the main loop; the console gets a reference
// to it too.
std::atomic<bool> g_stop{false};

// A store to an atomic flag is about as much as a signal handler may do, so the orderly stop is
// left to main.
void OnSignal(int) { g_stop.store(true); }

// An empty string means that the option was not given. The numbers are long to suit ParseLong and
// are cast down after its range check.
struct Settings {
    long port = 20001;
    std::string logDir;
    long logLevel = 2;
    long timeoutMs = kDefaultTimeoutMs;
    std::string allowFile;
    std::string scriptFile;
    bool strict = false;
};

void Usage(const char* prog) {
    std::fprintf(stderr,
                 "usage: %s [--port P] [--log-dir DIR] [--log-level 0..3] [--timeout-ms MS]\n"
                 "          [--allow FILE] [--script FILE] [--strict]\n"
                 "  --port P         TCP port the devices connect to (default 20001)\n"
                 "  --log-dir DIR    directory of the library's log files (default: the\n"
                 "                   directory of this program)\n"
                 "  --log-level L    0 everything, 1-2 errors only, 3 nothing (default 2)\n"
                 "  --timeout-ms MS  how long a command waits for its answer (default 6000)\n"
                 "  --allow FILE     accept only the device identifiers listed, one a line\n"
                 "  --script FILE    read the commands from FILE instead of standard input\n"
                 "  --strict         exit with status 3 when any command ended in an error\n\n"
                 "%s\n",
                 prog, host::Console::HelpText());
}

// Takes the whole text or nothing: "", "12x", an overflow and a value outside lo..hi all fail, and
// out then keeps its default. errno is cleared first because strtol sets it on overflow but does
// not reset it.
bool ParseLong(const char* text, long lo, long hi, long& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// False means that main prints the usage and exits with 2, which covers --help as well as
// mistakes. A mistake prints its own message first.
bool ParseArgs(int argc, char** argv, Settings& s) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") return false;
        if (a == "--strict") {
            s.strict = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", a.c_str());
            return false;
        }
        // Moving i on consumes the value, so the loop does not look at it again as an option.
        const char* v = argv[++i];
        bool ok = true;
        if (a == "--port") {
            ok = ParseLong(v, 1, 65535, s.port);
        } else if (a == "--log-level") {
            ok = ParseLong(v, 0, 3, s.logLevel);
        } else if (a == "--timeout-ms") {
            ok = ParseLong(v, 1, 600000, s.timeoutMs);
        } else if (a == "--log-dir") {
            s.logDir = v;
            // Limits the path to 1023 characters. An empty one is refused because main would take
            // it for "no directory given".
            ok = !s.logDir.empty() && s.logDir.size() < 1024;
        } else if (a == "--allow") {
            s.allowFile = v;
        } else if (a == "--script") {
            s.scriptFile = v;
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return false;
        }
        if (!ok) {
            std::fprintf(stderr, "bad value for %s: %s\n", a.c_str(), v);
            return false;
        }
    }
    return true;
}

// The allow list: one identifier a line; blank lines and lines starting with '#' are skipped.
bool ReadAllowList(const std::string& path, std::set<std::string>& ids) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read the allow list %s\n", path.c_str());
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // '\r' is trimmed with the blanks so that files with CRLF line ends are read correctly. If
        // a first character is found, a last one exists too, so testing b alone is enough.
        size_t b = line.find_first_not_of(" \t\r");
        size_t e = line.find_last_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#') continue;
        std::string id = line.substr(b, e - b + 1);
        // The length is that of the trimmed word: 20 characters pass and 21 fail. A blank still
        // inside means several words on the line.
        if (id.size() > 20 || id.find_first_of(" \t") != std::string::npos) {
            std::fprintf(stderr,
                         "%s:%d: not a device identifier (one word of at most 20 "
                         "characters)\n",
                         path.c_str(), number);
            return false;
        }
        // The set drops duplicates, so the device count shown at the start is of distinct
        // identifiers.
        ids.insert(id);
    }
    // A list without names would look just like having no list, which main reports as accepting
    // every device, so it is an error.
    if (ids.empty()) {
        std::fprintf(stderr, "the allow list %s names no device\n", path.c_str());
        return false;
    }
    return true;
}

// Reads one line without its line end; false at the end of input or when a signal asks to stop.
bool ReadLine(FILE* in, std::string& line) {
    // getline allocates and grows this buffer itself, so lines have no fixed length limit. It must
    // be released with free, on failure too, which is why there is one exit at the bottom.
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, in);
    // The read gives -1 at end of input and also when a signal interrupts it. Checking g_stop as
    // well discards a line that arrived just as the stop was requested.
    bool ok = n >= 0 && !g_stop.load();
    if (ok) {
        // Copies by length, so a zero byte does not cut the line. The line end is then stripped:
        // "help\r\n" gives "help", and a last line without a newline comes through unchanged.
        line.assign(buf, static_cast<size_t>(n));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    std::free(buf);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    if (!ParseArgs(argc, argv, s)) {
        Usage(argv[0]);
        return 2;
    }
    std::set<std::string> allow;
    // The list and the script are opened before the library starts, so a wrong path exits with 2
    // and needs no cleanup of the library.
    if (!s.allowFile.empty() && !ReadAllowList(s.allowFile, allow)) return 2;
    FILE* in = stdin;
    if (!s.scriptFile.empty()) {
        in = std::fopen(s.scriptFile.c_str(), "r");
        if (in == nullptr) {
            std::fprintf(stderr, "cannot read the script %s: %s\n", s.scriptFile.c_str(),
                         std::strerror(errno));
            return 2;
        }
    }

    // No SA_RESTART: a signal ends a blocking read of the input, and the console quits.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Without this, output to a pipe whose reader has gone would end the process before
    // Orvix_Release.
    signal(SIGPIPE, SIG_IGN);

    host::HostState state(allow);
    // The log path, the time-out and the callbacks are all set before Orvix_Init, so they are in
    // force by the time a device can connect.
    if (!s.logDir.empty()) Orvix_SetLogPath(s.logDir.c_str());
    Orvix_SetTimeOut(static_cast<int>(s.timeoutMs));
    state.InstallCallbacks();
    // Any result other than 1 is a failed start; the script is closed and Orvix_Release is not
    // called.
    if (Orvix_Init(static_cast<uint16_t>(s.port), static_cast<int>(s.logLevel)) != 1) {
        std::fprintf(stderr,
                     "orvix-host: the library could not start on port %ld (is the port "
                     "in use?)\n",
                     s.port);
        if (in != stdin) std::fclose(in);
        return 1;
    }
    host::Print("orvix-host: listening on TCP port " + std::to_string(s.port) +
                " (command time-out " + std::to_string(s.timeoutMs) + " ms, log level " +
                std::to_string(s.logLevel) + ")");
    host::Print(allow.empty() ? std::string("orvix-host: every device that registers is accepted")
                              : "orvix-host: accepting only the " + std::to_string(allow.size()) +
                                    " device(s) of " + s.allowFile);

    // Prompts need both standard input and a terminal. Scripts and pipes get their lines echoed
    // instead, so the output can be followed beside its commands.
    const bool interactive = in == stdin && isatty(fileno(stdin));
    if (interactive) host::Print("orvix-host: type help for the commands, quit to leave");
    host::Console console(state, static_cast<int>(s.timeoutMs), g_stop);
    int failures = 0;
    std::string line;
    while (!g_stop.load()) {
        // The prompt is up only while the read waits. It is hidden before the result is looked at,
        // so each ShowPrompt is paired with a HidePrompt even at end of input.
        if (interactive) host::ShowPrompt(kPrompt);
        bool got = ReadLine(in, line);
        if (interactive) host::HidePrompt();
        if (!got) {
            if (interactive) host::Print(std::string());  // leave the prompt's line
            break;
        }
        // Scripts and pipes: each line is shown before it runs, comments included.
        if (!interactive && line.find_first_not_of(" \t") != std::string::npos) {
            host::Print("> " + line);
        }
        // Execute reports three cases that matter here: Quit ends the loop, Failed is counted, and
        // anything else simply goes on to the next line.
        host::Console::Outcome outcome = console.Execute(line);
        if (outcome == host::Console::Outcome::Quit) break;
        if (outcome == host::Console::Outcome::Failed) ++failures;
    }
    // Standard input is not ours to close; a script opened above is.
    if (in != stdin) std::fclose(in);

    host::Print("orvix-host: stopping the library");
    // Reached by quit, end of input and signals alike, as each of them only leaves the loop.
    Orvix_Release();
    host::Print("orvix-host: stopped" +
                (failures > 0 ? ", " + std::to_string(failures) + " command(s) ended in an error"
                              : std::string()));
    // With --strict, two failed commands give 3, the same as one; the number itself appears in the
    // message above.
    return s.strict && failures > 0 ? 3 : 0;
}
