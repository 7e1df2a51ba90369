// orvix-host: an interactive host console on top of the library's public interface. It starts
// the library on a port, prints every device event as it happens, and runs line commands from
// a terminal, a pipe or a script file (help lists them). End of input quits. Answers that
// arrive after their command timed out show up as "late" events. --help lists the options.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Console.h"
#include "Help.h"
#include "HostState.h"
#include "LateWatch.h"
#include "LineReader.h"
#include "LogDirectory.h"
#include "OptionTable.h"
#include "Output.h"
#include "orvix.h"

namespace {

constexpr long kDefaultTimeoutMs = 6000;  // the library's own default
constexpr const char* kPrompt = "orvix> ";

// Set by the signal handler and polled by the main loop; the line reader and the console hold
// references to it as well.
std::atomic<bool> g_stop{false};

// Stores a flag and nothing more, because very little else may be done inside a signal handler.
// The shutdown itself runs in main.
void OnSignal(int) { g_stop.store(true); }

struct Settings {
    long port = 20001;
    std::string logDir;
    long logLevel = 2;
    long timeoutMs = kDefaultTimeoutMs;
    std::string allowFile;
    std::string scriptFile;
    bool strict = false;
};

// One command-line option: its name, the placeholder of its value (null for a flag), the help
// text, and what it does to the settings (false for a value it does not take).
using OptionRow = tools::OptionRow<Settings>;

using tools::Number;

// Builds the row of an option that takes text. The lambda copies the member pointer, so it stays
// valid after this function returns. An empty value is refused because main reads an empty string
// as "option not given".
OptionRow Text(const char* name, const char* value, std::string Settings::*field,
               const char* help) {
    return {name, value, help, [=](Settings& s, const char* v) {
                s.*field = v;
                return !(s.*field).empty();
            }};
}

// Both the parser and Usage walk this one table, so an option added here is accepted and listed in
// the help together. The static is built on the first call, and the returned reference stays valid
// until the program ends.
const std::vector<OptionRow>& OptionTable() {
    static const std::vector<OptionRow> rows = {
        Number("--port", "P", &Settings::port, 0, 65535,
               "TCP port the devices connect to (default 20001; 0 picks a free one)"),
        {"--log-dir", "DIR",
         "directory of the library's log files (default: $LOGS_DIRECTORY or $STATE_DIRECTORY "
         "under systemd, else $XDG_STATE_HOME/orvix-host or ~/.local/state/orvix-host)",
         [](Settings& s, const char* v) {
             // The value is stored before it is checked; a refusal therefore leaves it in the
             // settings. The longest path taken has 1023 characters.
             s.logDir = v;
             return !s.logDir.empty() && s.logDir.size() < 1024;
         }},
        Number("--log-level", "L", &Settings::logLevel, 0, 3,
               "0 everything, 1 information, 2 errors, 3 nothing (default 2)"),
        Number("--timeout-ms", "MS", &Settings::timeoutMs, 1, 600000,
               "how long a command waits for its answer (default 6000)"),
        Text("--allow", "FILE", &Settings::allowFile,
             "accept only the device identifiers listed, one a line"),
        Text("--script", "FILE", &Settings::scriptFile,
             "read the commands from FILE instead of standard input"),
        {"--strict", nullptr, "exit with status 3 when any command ended in an error",
         [](Settings& s, const char*) { return s.strict = true; }},
    };
    return rows;
}

void Usage(const char* prog) {
    std::printf(
        "usage: %s [OPTION]...\n"
        "An interactive host: starts the library, prints every device event and runs\n"
        "the commands read from a terminal, a pipe or a script.\n\n",
        prog);
    for (const OptionRow& row : OptionTable()) {
        // A flag has a null value and shows its bare name; an option with a value shows both, as
        // in "--port P". The pair is padded to 16 columns, to line up with the --help row printed
        // by hand below.
        std::string head = std::string(row.name) + (row.value ? std::string(" ") + row.value : "");
        std::printf("  %-16s %s\n", head.c_str(), row.help);
    }
    std::printf(
        "  %-16s %s\n\n%s\n\n"
        "On a terminal, lines are edited and kept in a history when the program was\n"
        "built with libedit. Exit status: 0 done, 1 the library did not start, 2 bad\n"
        "command line, 3 (--strict) a command ended in an error.\n",
        "--help", "this text", host::HelpText().c_str());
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
        // Trimming '\r' along with blanks lets files with CRLF line ends work: "  LANE01 \r" gives
        // "LANE01". On a blank line both searches return npos, which is tested before line[b] is
        // read.
        size_t b = line.find_first_not_of(" \t\r");
        size_t e = line.find_last_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#') continue;
        std::string id = line.substr(b, e - b + 1);
        // Blanks at the ends are gone by now, so one found here means two words, as in "LANE 01".
        // One bad line rejects the whole list, and the message gives its line number, counted with
        // blank and comment lines included.
        if (id.size() > 20 || id.find_first_of(" \t") != std::string::npos) {
            std::fprintf(stderr,
                         "%s:%d: not a device identifier (one word of at most 20 "
                         "characters)\n",
                         path.c_str(), number);
            return false;
        }
        // A repeated identifier is kept once, so the number of devices printed at the start counts
        // distinct names.
        ids.insert(id);
    }
    // An empty set is what main announces as "every device is accepted". A file holding nothing
    // but comments must therefore fail instead of passing as no restriction.
    if (ids.empty()) {
        std::fprintf(stderr, "the allow list %s names no device\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    // Help goes out with status 0 and a bad command line with 2, both before the library is
    // touched.
    switch (tools::ParseOptions("orvix-host", OptionTable(), argc, argv, s)) {
        case tools::ParseOutcome::Help:
            Usage(argv[0]);
            return 0;
        case tools::ParseOutcome::Bad:
            return 2;
        case tools::ParseOutcome::Run:
            break;
    }
    std::set<std::string> allow;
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
    // With SIGPIPE ignored, writing to a closed pipe or socket returns an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);

    host::HostState state(allow);
    // An explicit --log-dir wins. If the default comes back empty as well, no path is set, and the
    // message below names the program's own directory.
    if (s.logDir.empty()) s.logDir = tools::DefaultLogDirectory("orvix-host");
    if (!s.logDir.empty()) Orvix_SetLogPath(s.logDir.c_str());
    Orvix_SetTimeOut(static_cast<int>(s.timeoutMs));
    // The callbacks go in before Orvix_Init opens the port, so that they are in place when the
    // first device connects.
    state.InstallCallbacks();
    // Success is exactly 1. The casts lose nothing, as the option table limits the port to
    // 0..65535 and the level to 0..3.
    if (Orvix_Init(static_cast<uint16_t>(s.port), static_cast<int>(s.logLevel)) != 1) {
        std::fprintf(stderr,
                     "orvix-host: the library could not start on port %ld (is the port "
                     "in use?)\n",
                     s.port);
        if (in != stdin) std::fclose(in);
        return 1;
    }
    // The port is asked of the library because with --port 0 the setting is still 0 while the
    // library listens on one the system picked.
    host::Print(std::string("orvix-host: liborvix ") + Orvix_Version() + " listening on TCP port " +
                std::to_string(Orvix_GetListenPort()) + " (command time-out " +
                std::to_string(s.timeoutMs) + " ms, log level " + std::to_string(s.logLevel) + ")");
    host::Print("orvix-host: the library's log goes to " +
                (s.logDir.empty() ? std::string("the directory of this program") : s.logDir));
    host::Print(allow.empty() ? std::string("orvix-host: every device that registers is accepted")
                              : "orvix-host: accepting only the " + std::to_string(allow.size()) +
                                    " device(s) of " + s.allowFile);

    // A script is never interactive, even when the program was started from a terminal.
    const bool interactive = in == stdin && isatty(fileno(stdin));
    host::LineReader reader(in, interactive, kPrompt, g_stop);
    if (interactive) {
        host::Print(std::string("orvix-host: type help for the commands, quit to leave") +
                    (reader.Editing() ? " (line editing and history on)" : ""));
    }
    // The callback holds a reference to state, which is declared earlier and so outlives the
    // watch.
    host::LateWatch late([&state](const std::string& id, uint64_t added, uint64_t total) {
        state.OnLateAnswers(id, added, total);
    });
    // Started after Orvix_Init succeeded and stopped before Orvix_Release, so the watch is active
    // only while the library is up.
    late.Start();
    host::Console console(state, static_cast<int>(s.timeoutMs), g_stop);
    int failures = 0;
    std::string line;
    while (!g_stop.load()) {
        if (!reader.Next(line)) {
            if (interactive && !reader.Editing()) host::Print(std::string());  // leave the prompt
            break;
        }
        // Scripts and pipes: each line is shown before it runs, comments included.
        if (!interactive && line.find_first_not_of(" \t") != std::string::npos) {
            host::Print("> " + line);
        }
        // A failed command is counted and the loop goes on, so one error does not cut a script
        // short. Quit leaves at once, and the lines after it are not read.
        host::Console::Outcome outcome = console.Execute(line);
        if (outcome == host::Console::Outcome::Quit) break;
        if (outcome == host::Console::Outcome::Failed) ++failures;
    }
    if (in != stdin) std::fclose(in);
    late.Stop();

    host::Print("orvix-host: stopping the library");
    Orvix_Release();
    host::Print("orvix-host: stopped" +
                (failures > 0 ? ", " + std::to_string(failures) + " command(s) ended in an error"
                              : std::string()));
    // Without --strict, failed commands show in the closing message but the status stays 0.
    return s.strict && failures > 0 ? 3 : 0;
}
