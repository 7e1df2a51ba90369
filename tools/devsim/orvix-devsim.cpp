// orvix-devsim: plays a number of field devices against a host. Each device connects,
// registers, sends heartbeats, passage records, status and event reports at the rates asked,
// answers every command, and reconnects with a bounded backoff when the host goes away.
// Records are numbered per device and sent again until the host acknowledges them. Fault
// options make the devices misbehave the way devices in the field do. With --discovery the
// same identities also answer the host's discovery broadcasts (search and address change) on
// the UDP discovery ports; --discovery-only plays them there alone, without TCP connections.
// One summary line per second on standard output, and a final one with a line per fault
// option; ends on SIGINT or SIGTERM, or after --duration-s.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DeviceSim.h"
#include "DiscoveryResponder.h"
#include "Lane.h"
#include "OptionTable.h"
#include "Payloads.h"
#include "PcapWriter.h"

namespace {

// The one stop signal of the program: set by the signal handler or by the main loop when the
// duration is over, and handed to each lane's Run().
std::atomic<bool> g_stop{false};

// Does nothing but store the flag, because very little may be called from a signal handler; the
// main loop does the actual shutdown.
void OnSignal(int) { g_stop.store(true); }

// Sleep of the main loop between two looks at g_stop and the clock, so a signal or the end of the
// duration is noticed after about 50 ms.
constexpr int kSliceMs = 50;
constexpr long kMaxCount = 10000;
// 24 hours, the upper bound of the interval options.
constexpr long kMaxMs = 86400000;

// Everything the command line can set, with the defaults in place before parsing. Numbers are long
// because the table's rows point at long members; the bounds given in OptionTable() fit the
// narrower types that DeviceOptions(), LaneSettingsOf() and main() cast them to. A new numeric
// option needs bounds that fit its target type in the same way.
struct Settings {
    std::string host = "127.0.0.1";
    long port = 20001;
    long count = 1;
    long firstIndex = 1;  // the number from which device i's address and MAC address are made
    std::string idPrefix = "LANE";
    long heartbeatMs = 5000;
    long recordEveryMs = 0;
    long recordAckMs = 3000;
    long statusEveryMs = 0;
    long eventEveryMs = 0;
    long answerResult = 0;
    long answerDelayMs = 0;
    long durationS = 0;  // 0: until a signal
    bool verbose = false;
    bool discovery = false;      // answer discovery datagrams as well
    bool discoveryOnly = false;  // ... and open no TCP connections
    long searchPort = devsim::kSearchPort;
    long modifyPort = devsim::kModifyPort;
    long modifyResult = 0;
    // Read from a default profile, so the default of the option and that of DeviceProfile cannot
    // drift apart.
    std::string name = devsim::DeviceProfile().name;  // what the devices call themselves
    long type = devsim::DeviceProfile().type;
    // Field faults (0 / false: off).
    long badCrcEvery = 0;
    long badMagicEvery = 0;
    long closeMidFrameEvery = 0;
    bool wrongKey = false;
    long stopReadingAfterS = 0;
    long silentAfterS = 0;
    bool reconnectSameId = false;
    bool refuseUnknownCodes = false;
    std::string pcap;         // capture file of the TCP connections; empty: none
    std::string keylog;       // key log appended at each registration; empty: none
    std::string recordsFile;  // per-device record counts written at the end; empty: none
};

// One command-line option: its name, the placeholder of its value (null for a flag), the help
// text, and what it does to the settings (false for a value it does not take).
using OptionRow = tools::OptionRow<Settings>;

using tools::Number;

// Makes a row that stores its value as given, the counterpart of Number and Flag for strings. It
// accepts any text, so a wrong host or file name shows only when it is used.
OptionRow Text(const char* name, const char* value, std::string Settings::*field,
               const char* help) {
    // Captures by copy: the row is kept for the life of the program, long after the parameters of
    // this call are gone.
    return {name, value, help, [=](Settings& s, const char* v) {
                s.*field = v;
                return true;
            }};
}

using tools::Flag;

// The single list behind both parsing and the help text, so an option added here appears in both.
// It is built on the first call and lives until the program ends, which keeps the returned
// reference valid. The defaults named in the help texts are plain words and must be changed
// together with those in Settings.
const std::vector<OptionRow>& OptionTable() {
    static const std::vector<OptionRow> rows = {
        Text("--host", "A.B.C.D", &Settings::host, "host address (default 127.0.0.1)"),
        Number("--port", "P", &Settings::port, 1, 65535, "host TCP port (default 20001)"),
        Number("--count", "N", &Settings::count, 1, kMaxCount, "devices to play (default 1)"),
        Number("--first-index", "I", &Settings::firstIndex, 1, 0xFFFFFF,
               "the first device's number for its address and MAC address (default 1), so that "
               "several runs play devices of distinct addresses"),
        Text("--id-prefix", "TEXT", &Settings::idPrefix,
             "identifiers: TEXT, then the device's number, 20 bytes in all (default LANE)"),
        Number("--heartbeat-ms", "MS", &Settings::heartbeatMs, 0, kMaxMs,
               "heartbeat interval, 0 none (default 5000)"),
        Number("--record-every-ms", "MS", &Settings::recordEveryMs, 0, kMaxMs,
               "a passage record every MS, 0 none (default 0)"),
        Number("--record-ack-ms", "MS", &Settings::recordAckMs, 1, 600000,
               "how long a record waits for its answer before it is sent again (default 3000)"),
        Number("--status-every-ms", "MS", &Settings::statusEveryMs, 0, kMaxMs,
               "a status report every MS, 0 none (default 0)"),
        Number("--event-every-ms", "MS", &Settings::eventEveryMs, 0, kMaxMs,
               "an event report every MS, 0 none (default 0)"),
        Number("--answer-result", "R", &Settings::answerResult, INT32_MIN, INT32_MAX,
               "\"result\" of every answer (default 0)"),
        Number("--answer-delay-ms", "MS", &Settings::answerDelayMs, 0, 600000,
               "answer commands after MS (default 0)"),
        Number("--duration-s", "S", &Settings::durationS, 0, 31536000,
               "stop after S seconds, 0 at SIGINT or SIGTERM (default 0)"),
        Flag("--verbose", &Settings::verbose, "one line on standard error per frame"),
        {"--discovery", nullptr, "answer discovery broadcasts as well (see below)",
         [](Settings& s, const char*) { return s.discovery = true; }},
        {"--discovery-only", nullptr, "answer discovery broadcasts, open no TCP connection",
         [](Settings& s, const char*) { return s.discovery = s.discoveryOnly = true; }},
        Number("--search-port", "P", &Settings::searchPort, 1, 65535,
               "UDP port of searches (default 30001)"),
        Number("--modify-port", "P", &Settings::modifyPort, 1, 65535,
               "UDP port of address changes (default 30002)"),
        Number("--modify-result", "R", &Settings::modifyResult, INT32_MIN, INT32_MAX,
               "refuse every address change with this \"result\" (default 0: apply)"),
        Text("--name", "TEXT", &Settings::name, "what the devices call themselves"),
        Number("--type", "N", &Settings::type, 0, INT32_MAX, "device type (default 1)"),
        Text("--pcap", "FILE", &Settings::pcap,
             "write every byte of the TCP connections, both ways, into FILE as a pcap capture "
             "(synthetic Ethernet/IPv4/TCP headers, one segment per write)"),
        Text("--keylog", "FILE", &Settings::keylog,
             "append \"ORVIX_KEY <id> <ip>:<port> <key>\" at each registration, so that a "
             "capture started later can be decrypted"),
        // Field faults.
        Number("--bad-crc-every", "N", &Settings::badCrcEvery, 0, INT32_MAX,
               "every Nth frame after the registration has a wrong CRC"),
        Number("--bad-magic-every", "N", &Settings::badMagicEvery, 0, INT32_MAX,
               "every Nth frame after the registration is only a header without the magic"),
        Number("--close-mid-frame-every", "N", &Settings::closeMidFrameEvery, 0, INT32_MAX,
               "every Nth frame after the registration is cut in half, then the device "
               "closes the connection (and reconnects)"),
        Flag("--wrong-key", &Settings::wrongKey,
             "frames after the registration are encrypted with a wrong key"),
        Number("--stop-reading-after-s", "S", &Settings::stopReadingAfterS, 0, 31536000,
               "S seconds after registering, stop reading the socket (keep sending)"),
        Number("--silent-after-s", "S", &Settings::silentAfterS, 0, 31536000,
               "S seconds after registering, send nothing more (keep the socket, keep reading)"),
        Flag("--reconnect-same-id", &Settings::reconnectSameId,
             "1 s after registering, register again on a second connection under the same "
             "identifier; the first stays open and answers nothing"),
        Flag("--refuse-unknown-codes", &Settings::refuseUnknownCodes,
             "answer \"result\" 1 to a code that is not one of the host commands (4 to 76)"),
        Text("--records-file", "FILE", &Settings::recordsFile,
             "at the end, write one line per device to FILE: its identifier, the records it "
             "made and the records the host acknowledged (numbers 1 to that count)"),
    };
    return rows;
}

// Follows from the format in Usage(): two blanks, a 26-character option field and one blank make
// 29. Changing one means changing the other.
constexpr size_t kHelpColumn = 29;  // where an option's help text starts
constexpr size_t kHelpWidth = 79;

// An option's help text broken into lines that end before kHelpWidth, the ones after the
// first indented to kHelpColumn.
std::string WrapHelp(const std::string& text) {
    std::string out, line;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(pos, end - pos);
        // A line of help takes another word while it stays within 79 - 29 = 50 characters. A word
        // longer than that gets a line of its own, because an empty line is never broken off.
        if (!line.empty() && kHelpColumn + line.size() + 1 + word.size() > kHelpWidth) {
            out += line + "\n" + std::string(kHelpColumn, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        // Steps over the blank. After the last word this lands beyond the end of the text, which
        // ends the loop.
        pos = end + 1;
    }
    // The last line has not been added to out yet; only full ones were.
    return out + line;
}

void Usage(const char* prog) {
    std::printf("usage: %s [OPTION]...\nPlays N simulated devices against a host.\n\n", prog);
    for (const OptionRow& row : OptionTable()) {
        // A flag has a null value placeholder, which must not reach the string constructor.
        std::string head = std::string(row.name) + (row.value ? std::string(" ") + row.value : "");
        std::printf("  %-26s %s\n", head.c_str(), WrapHelp(row.help).c_str());
    }
    // --help has no row in the table, since the parser reports it as an outcome of its own, so its
    // line is printed here by hand.
    std::printf(
        "  %-26s %s\n\n"
        "Records: numbered per device from 1 (\"credenceNo\" C and ten digits); one that the\n"
        "  host refuses (\"result\" not 0) or leaves unanswered stays first in line and goes\n"
        "  again, with its number, at the next record time.\n"
        "Discovery: the N identities answer every search on UDP port 30001 (--search-port)\n"
        "  with one answer per identity, and an address change on UDP port 30002\n"
        "  (--modify-port) naming one of them, whose ip, mask, gateWay and port it takes\n"
        "  over. The TCP devices keep their own settings. The ports are shared (SO_REUSEPORT)\n"
        "  with other programs that listen on them.\n"
        "Device i reports the address 127.x.y.z and the MAC address 02-00-00-xx-xx-xx made\n"
        "  from i, and machine number i.\n"
        "Exit status: 0 done, 1 start-up failed, 2 bad command line.\n",
        "--help", "this text");
}

// The identifier of device i: the prefix, then i in decimal, zero-padded to 20 bytes.
bool MakeId(const std::string& prefix, long i, long count, std::string& out) {
    // The width is checked against the digits of count, not of i. A prefix that is too long for
    // the last device therefore already fails at the first one. With 10000 devices the number
    // needs 5 digits, so the prefix may have up to 15 bytes.
    int digits = static_cast<int>(std::to_string(count).size());
    int width = 20 - static_cast<int>(prefix.size());
    // Also catches a prefix of more than 20 bytes, where width is negative. Since i is at most
    // count, the padding length below cannot become negative either.
    if (width < digits) return false;
    std::string num = std::to_string(i);
    // With the prefix LANE the width is 16, so device 7 becomes LANE0000000000000007.
    out = prefix + std::string(static_cast<size_t>(width) - num.size(), '0') + num;
    return true;
}

// Gathers what is the same for all devices. The identifier, the device's own address and the
// capture are missing here; main() adds them, the first two per device on a copy.
devsim::Options DeviceOptions(const Settings& s) {
    devsim::Options o;
    o.profile.name = s.name;
    o.profile.type = s.type;
    o.host = s.host;
    o.port = static_cast<uint16_t>(s.port);
    o.answerResult = static_cast<int>(s.answerResult);
    // There is no option for the policy itself: a delay above 0 selects Delayed, and 0 answers at
    // once.
    o.answerPolicy =
        s.answerDelayMs > 0 ? devsim::AnswerPolicy::Delayed : devsim::AnswerPolicy::Immediate;
    o.answerDelayMs = static_cast<int>(s.answerDelayMs);
    o.verbose = s.verbose;
    o.badCrcEvery = static_cast<uint32_t>(s.badCrcEvery);
    o.badMagicEvery = static_cast<uint32_t>(s.badMagicEvery);
    o.closeMidFrameEvery = static_cast<uint32_t>(s.closeMidFrameEvery);
    o.wrongKey = s.wrongKey;
    o.refuseUnknownCodes = s.refuseUnknownCodes;
    return o;
}

// The timing side of a device: intervals, the time limits of the faults and the key log. A new
// setting belongs here if the lane's schedule needs it, and in DeviceOptions() if it shapes the
// frames or answers.
devsim::LaneSettings LaneSettingsOf(const Settings& s) {
    devsim::LaneSettings l;
    l.heartbeatMs = s.heartbeatMs;
    l.recordEveryMs = s.recordEveryMs;
    l.recordAckMs = static_cast<int>(s.recordAckMs);
    l.statusEveryMs = s.statusEveryMs;
    l.eventEveryMs = s.eventEveryMs;
    l.stopReadingAfterS = s.stopReadingAfterS;
    l.silentAfterS = s.silentAfterS;
    l.reconnectSameId = s.reconnectSameId;
    l.verbose = s.verbose;
    l.keylog = s.keylog;
    return l;
}

// Sums over all lanes, in the same counter types the lanes use. A counter added to one of those
// types stays 0 here until Sum() adds it as well.
struct Totals {
    uint64_t connected = 0, heartbeats = 0, reconnects = 0, stoppedReading = 0, silenced = 0,
             sameId = 0;
    devsim::Counters device;
    devsim::RecordCounts records;
};

// Reads lane after lane while their threads may still be counting, so the figures of a running
// line are not from one instant and can differ slightly from each other. After the threads are
// joined they are exact.
Totals Sum(const std::vector<std::unique_ptr<devsim::Lane>>& lanes) {
    Totals t;
    for (const auto& lane : lanes) {
        devsim::LaneCounts c = lane->Counts();
        // The only figure that describes the present state and not a running count, so it can fall
        // again when devices lose their connection.
        t.connected += c.registered ? 1 : 0;
        t.heartbeats += c.heartbeats;
        t.reconnects += c.reconnects;
        t.stoppedReading += c.stoppedReading;
        t.silenced += c.silenced;
        t.sameId += c.sameIdConnections;
        t.device.commandsReceived += c.device.commandsReceived;
        t.device.commandsAnswered += c.device.commandsAnswered;
        t.device.answersReceived += c.device.answersReceived;
        t.device.badCrcSent += c.device.badCrcSent;
        t.device.badMagicSent += c.device.badMagicSent;
        t.device.midFrameCloses += c.device.midFrameCloses;
        t.device.wrongKeyFrames += c.device.wrongKeyFrames;
        t.device.refusedCodes += c.device.refusedCodes;
        t.records.made += c.records.made;
        t.records.acknowledged += c.records.acknowledged;
        t.records.resent += c.records.resent;
        t.records.refused += c.records.refused;
        t.records.unanswered += c.records.unanswered;
        t.records.notMade += c.records.notMade;
        t.records.pending += c.records.pending;
    }
    return t;
}

// One line per fault option in use: what it did, over all devices.
void PrintFaultLines(const Settings& s, const Totals& t) {
    // The test is on the option, not on the counter: a fault that was asked for but never struck
    // still gets its line, with 0.
    if (s.badCrcEvery > 0) {
        std::printf("fault bad-crc-every=%ld: %" PRIu64 " frame(s) sent with a wrong CRC\n",
                    s.badCrcEvery, t.device.badCrcSent);
    }
    if (s.badMagicEvery > 0) {
        std::printf("fault bad-magic-every=%ld: %" PRIu64 " header(s) sent without the magic\n",
                    s.badMagicEvery, t.device.badMagicSent);
    }
    if (s.closeMidFrameEvery > 0) {
        std::printf("fault close-mid-frame-every=%ld: %" PRIu64
                    " connection(s) closed in the middle of a frame\n",
                    s.closeMidFrameEvery, t.device.midFrameCloses);
    }
    if (s.wrongKey) {
        std::printf("fault wrong-key: %" PRIu64 " frame(s) encrypted with a wrong key\n",
                    t.device.wrongKeyFrames);
    }
    if (s.stopReadingAfterS > 0) {
        std::printf("fault stop-reading-after-s=%ld: %" PRIu64 " connection(s) stopped reading\n",
                    s.stopReadingAfterS, t.stoppedReading);
    }
    if (s.silentAfterS > 0) {
        std::printf("fault silent-after-s=%ld: %" PRIu64 " connection(s) fell silent\n",
                    s.silentAfterS, t.silenced);
    }
    if (s.reconnectSameId) {
        std::printf("fault reconnect-same-id: %" PRIu64
                    " second connection(s) registered under the same identifier\n",
                    t.sameId);
    }
    if (s.refuseUnknownCodes) {
        std::printf("fault refuse-unknown-codes: %" PRIu64 " command(s) refused with result 1\n",
                    t.device.refusedCodes);
    }
}

// Prints the running line and the final one from the same figures, so both can be read by the same
// script. discovery is null when discovery was not asked for, and its columns are then left out.
void PrintSummary(const Settings& s, const std::vector<std::unique_ptr<devsim::Lane>>& lanes,
                  const devsim::DiscoveryResponder* discovery, long seconds, bool final) {
    const Totals t = Sum(lanes);
    // No line end yet, as the discovery figures may follow on the same line. With --discovery-only
    // there are no lanes and this shows connected=0/0.
    std::printf("%s t=%lds connected=%" PRIu64 "/%zu commands=%" PRIu64 " answered=%" PRIu64
                " heartbeats=%" PRIu64 " records=%" PRIu64 " acked=%" PRIu64 " resent=%" PRIu64
                " pending=%" PRIu64 " host-answers=%" PRIu64 " reconnects=%" PRIu64,
                final ? "final" : "devsim", seconds, t.connected, lanes.size(),
                t.device.commandsReceived, t.device.commandsAnswered, t.heartbeats, t.records.made,
                t.records.acknowledged, t.records.resent, t.records.pending,
                t.device.answersReceived, t.reconnects);
    if (discovery != nullptr) {
        devsim::DiscoveryCounters d = discovery->GetCounters();
        std::printf(" searches=%" PRIu64 " search-answers=%" PRIu64 " addr-changes=%" PRIu64
                    " addr-applied=%" PRIu64 " addr-refused=%" PRIu64,
                    d.searchesReceived, d.searchAnswersSent, d.addressChangesReceived,
                    d.addressChangesApplied, d.addressChangesRefused);
    }
    std::printf("\n");
    if (final) {
        std::printf("records: %" PRIu64 " made, %" PRIu64 " acknowledged, %" PRIu64
                    " sent again, %" PRIu64 " refused by the host, %" PRIu64
                    " not answered in time, %" PRIu64 " still waiting, %" PRIu64
                    " not made (outbox full)\n",
                    t.records.made, t.records.acknowledged, t.records.resent, t.records.refused,
                    t.records.unanswered, t.records.pending, t.records.notMade);
        PrintFaultLines(s, t);
    }
    // When standard output is a pipe or a file it is fully buffered; without the flush the lines
    // would arrive in bursts, long after their second.
    std::fflush(stdout);
}

// One line per device: "ID made acknowledged". Records are acknowledged in order, so the
// acknowledged ones are exactly the numbers 1 to that count.
bool WriteRecordsFile(const std::string& path, const std::vector<std::string>& ids,
                      const std::vector<std::unique_ptr<devsim::Lane>>& lanes) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    // ids and lanes are matched by position, so both must have been filled in step, as main()
    // does.
    for (size_t i = 0; i < lanes.size(); ++i) {
        // Taken once per lane, so that both numbers of a line come from the same call.
        const devsim::RecordCounts r = lanes[i]->Counts().records;
        std::fprintf(f, "%s %" PRIu64 " %" PRIu64 "\n", ids[i].c_str(), r.made, r.acknowledged);
    }
    // Closing writes out what is still buffered, so a full disk may show only here. errno is left
    // for the caller's message.
    return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    // Parsing comes before any file, thread or socket is touched, so a wrong command line leaves
    // nothing behind.
    switch (tools::ParseOptions("orvix-devsim", OptionTable(), argc, argv, s)) {
        case tools::ParseOutcome::Help:
            Usage(argv[0]);
            return 0;
        case tools::ParseOutcome::Bad:
            return 2;
        case tools::ParseOutcome::Run:
            break;
    }
    // Zero-initialised, so sa_flags is 0 and SA_RESTART is not set: a system call that a signal
    // interrupts can return with EINTR.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a connection the host has closed would otherwise end the whole process; ignored,
    // the write fails with EPIPE and only that call is affected.
    signal(SIGPIPE, SIG_IGN);

    devsim::PcapWriter capture;  // outlives the lanes: declared before them
    std::string error;
    // Opened before any device is built, so an unwritable path ends the run before it begins.
    if (!s.pcap.empty() && !capture.Open(s.pcap, error)) {
        std::fprintf(stderr, "pcap: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::unique_ptr<devsim::Lane>> lanes;
    std::vector<std::string> laneIds;
    std::vector<devsim::DiscoveryIdentity> identities;
    devsim::Options base = DeviceOptions(s);
    // The copies made for each device share this pointer, so all lanes write into the one capture.
    // Without --pcap it keeps the default of Options.
    if (!s.pcap.empty()) base.capture = &capture;
    const devsim::LaneSettings laneSettings = LaneSettingsOf(s);
    for (long i = 1; i <= s.count; ++i) {
        devsim::Options o = base;
        // Starts from the base profile each time, so nothing carries over from the device before.
        // With --first-index 101 and three devices the indexes are 101 to 103, but the identifiers
        // still count from 1; runs side by side therefore need different prefixes as well.
        o.profile =
            devsim::IndexedProfile(base.profile, static_cast<uint32_t>(s.firstIndex + i - 1));
        if (!MakeId(s.idPrefix, i, s.count, o.id)) {
            std::fprintf(stderr, "orvix-devsim: --id-prefix too long for %ld devices in 20 bytes\n",
                         s.count);
            // Still before the first thread, so returning here needs no shutdown.
            return 2;
        }
        // Each identity takes a copy of the profile, beside the host and port the device is set to
        // use.
        if (s.discovery) {
            devsim::DiscoveryIdentity identity;
            identity.id = o.id;
            identity.profile = o.profile;
            identity.masterIP = s.host;
            identity.port = static_cast<int>(s.port);
            identities.push_back(identity);
        }
        // The identifier and the lane are added together, which keeps laneIds in step with lanes
        // for WriteRecordsFile().
        if (!s.discoveryOnly) {
            laneIds.push_back(o.id);
            lanes.push_back(std::make_unique<devsim::Lane>(o, laneSettings));
        }
    }
    std::unique_ptr<devsim::DiscoveryResponder> discovery;
    if (s.discovery) {
        devsim::DiscoveryOptions d;
        d.searchPort = static_cast<uint16_t>(s.searchPort);
        d.modifyPort = static_cast<uint16_t>(s.modifyPort);
        d.modifyResult = static_cast<int>(s.modifyResult);
        d.verbose = s.verbose;
        // identities is moved away and must not be used after this.
        discovery = std::make_unique<devsim::DiscoveryResponder>(std::move(identities), d);
        // Discovery starts ahead of the lane threads. A failure can then simply return, whereas
        // leaving main() with running std::thread objects would terminate the program.
        if (!discovery->Start()) {
            std::fprintf(stderr, "discovery: %s\n", discovery->LastError().c_str());
            return 1;
        }
    }
    std::vector<std::thread> drivers;
    for (auto& lane : lanes) {
        // Each lane gets a thread of its own, so --count is also the number of driver threads. The
        // pointer is captured by value because the loop variable is gone after each round; lanes
        // keeps the object alive until after the join.
        devsim::Lane* l = lane.get();
        drivers.emplace_back([l] { l->Run(g_stop); });
    }

    // The steady clock does not jump when the system time is set, so neither the duration nor the
    // summary lines are disturbed by that.
    auto start = std::chrono::steady_clock::now();
    auto nextLine = start + std::chrono::seconds(1);
    long elapsed = 0;
    while (!g_stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
        auto now = std::chrono::steady_clock::now();
        elapsed = static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
        if (now >= nextLine) {
            PrintSummary(s, lanes, discovery.get(), elapsed, false);
            // Moves on from the planned time and not from now, so the sleep slices add no drift.
            // After a stall of several seconds the lines that are due follow one per slice until
            // they have caught up.
            nextLine += std::chrono::seconds(1);
        }
        // Uses the same flag as a signal, so the lanes stop in the same way in both cases.
        if (s.durationS > 0 && elapsed >= s.durationS) g_stop.store(true);
    }
    // The order of the end matters: the threads use the lanes and the capture, so they must be
    // finished before either is destroyed, and only then do the counters stand still for the final
    // summary.
    for (auto& t : drivers) t.join();
    // Stopped before its last figures are read, but not destroyed, because the final summary still
    // asks it for its counters.
    if (discovery) discovery->Stop();
    PrintSummary(s, lanes, discovery.get(), elapsed, true);
    // Written after the join, so the file agrees with the final summary. With --discovery-only
    // there are no lanes and the file is created empty.
    if (!s.recordsFile.empty() && !WriteRecordsFile(s.recordsFile, laneIds, lanes)) {
        std::fprintf(stderr, "orvix-devsim: cannot write %s: %s\n", s.recordsFile.c_str(),
                     std::strerror(errno));
        return 1;
    }
    return 0;
}
