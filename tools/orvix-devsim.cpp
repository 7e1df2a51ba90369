// orvix-devsim: plays a number of field devices against a host. Each device connects,
// registers, sends heartbeats and passage records at the rates asked, answers every command,
// and reconnects with a bounded backoff when the host goes away. With --discovery the same
// identities also answer the host's discovery broadcasts (search and address change) on the
// UDP discovery ports; --discovery-only plays them there alone, without TCP connections. One
// summary line per second on standard output; ends on SIGINT or SIGTERM, or after --duration-s.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DeviceSim.h"
#include "DiscoveryResponder.h"
#include "KeyLog.h"
#include "Payloads.h"

namespace {

// The one stop signal of the program: set by the handler or by main when --duration-s is over, and
// polled by main, the device threads and their sleeps.
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

// The numbers are long so that ParseLong can fill them directly. The ranges given in ParseArgs are
// what make the later casts to int and uint16_t lossless.
struct Settings {
    std::string host = "127.0.0.1";
    long port = 20001;
    long count = 1;
    std::string idPrefix = "LANE";
    long heartbeatMs = 5000;
    long recordEveryMs = 0;
    long answerResult = 0;
    long answerDelayMs = 0;
    long durationS = 0;  // 0: until a signal
    bool verbose = false;
    bool discovery = false;      // answer discovery datagrams as well
    // ParseArgs sets discovery along with this one, so code that asks whether to answer datagrams
    // tests discovery alone.
    bool discoveryOnly = false;  // ... and open no TCP connections
    long searchPort = devsim::kSearchPort;
    long modifyPort = devsim::kModifyPort;
    long modifyResult = 0;
    // Name and type start from a default DeviceProfile, so a run without --name or --type plays
    // the profile's own values.
    std::string name = devsim::DeviceProfile().name;  // what the devices call themselves
    long type = devsim::DeviceProfile().type;
    std::string pcap;    // capture file of the TCP connections; empty: none
    std::string keylog;  // key log appended at each registration; empty: none
};

constexpr int kConnectTimeoutMs = 2000;
constexpr int kRegisterTimeoutMs = 5000;
// Failed attempts wait 200, 400, 800, 1600, 3200 and then 5000 ms each, since 6400 is cut to the
// maximum. A successful registration starts again at 200.
constexpr int kBackoffFirstMs = 200;
constexpr int kBackoffMaxMs = 5000;
// The upper limit of one sleep, and so roughly how long a sleeping thread takes to notice g_stop.
constexpr int kSliceMs = 50;

void Usage(const char* prog) {
    std::fprintf(stderr,
                 "usage: %s [--host A.B.C.D] [--port P] [--count N] [--id-prefix TEXT]\n"
                 "          [--heartbeat-ms MS] [--record-every-ms MS] [--answer-result R]\n"
                 "          [--answer-delay-ms MS] [--duration-s S] [--verbose]\n"
                 "          [--discovery | --discovery-only] [--search-port P]\n"
                 "          [--modify-port P] [--modify-result R] [--name TEXT] [--type N]\n"
                 "          [--pcap FILE] [--keylog FILE]\n"
                 "Plays N devices with the identifiers TEXT followed by a number, 20 bytes in\n"
                 "all. A rate of 0 turns heartbeats or records off; --duration-s 0 runs until\n"
                 "SIGINT or SIGTERM.\n"
                 "--discovery: the N identities also answer discovery broadcasts: every search\n"
                 "  on UDP port 30001 (--search-port) with one answer per identity, and an\n"
                 "  address change on UDP port 30002 (--modify-port) naming one of them, whose\n"
                 "  ip, mask, gateWay and port it takes over, answered with \"result\" 0; with\n"
                 "  --modify-result R other than 0 it refuses every change with that result.\n"
                 "  The TCP devices keep their own settings. --discovery-only: the\n"
                 "  same without any TCP connection. The ports are shared (SO_REUSEPORT) with\n"
                 "  other programs that listen on them.\n"
                 "--pcap FILE: writes every byte of the TCP connections, both ways, into FILE as\n"
                 "  a pcap capture (synthetic Ethernet/IPv4/TCP headers, one segment per write).\n"
                 "--keylog FILE: appends \"ORVIX_KEY <id> <ip>:<port> <key>\" at each\n"
                 "  registration, so that a capture started later can be decrypted.\n",
                 prog);
}

// Accepts a whole decimal number within lo..hi and leaves out untouched on failure, so a default
// survives a bad value.
bool ParseLong(const char* text, long lo, long hi, long& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // strtol reports overflow through errno, which is why it is cleared first. end == text means
    // there were no digits, as in "", and a character left at *end means trailing text, as in
    // "80x".
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Options without a value are handled first and continue; whatever gets past them takes the next
// argument. False makes main print the usage and exit with 2, for --help too. When an option is
// repeated, the last value wins.
bool ParseArgs(int argc, char** argv, Settings& s) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--verbose") {
            s.verbose = true;
            continue;
        }
        if (a == "--discovery") {
            s.discovery = true;
            continue;
        }
        if (a == "--discovery-only") {
            s.discovery = s.discoveryOnly = true;
            continue;
        }
        if (a == "--help" || a == "-h") return false;
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", a.c_str());
            return false;
        }
        // The next argument is taken as it is, even if it looks like an option: "--name --verbose"
        // names the devices "--verbose".
        const char* v = argv[++i];
        bool ok = true;
        if (a == "--host") {
            s.host = v;
        } else if (a == "--id-prefix") {
            s.idPrefix = v;
        } else if (a == "--pcap") {
            s.pcap = v;
        } else if (a == "--keylog") {
            s.keylog = v;
        } else if (a == "--name") {
            s.name = v;
        } else if (a == "--type") {
            ok = ParseLong(v, 0, INT32_MAX, s.type);
        } else if (a == "--port") {
            ok = ParseLong(v, 1, 65535, s.port);
        } else if (a == "--count") {
            ok = ParseLong(v, 1, 10000, s.count);
        } else if (a == "--heartbeat-ms") {
            ok = ParseLong(v, 0, 86400000, s.heartbeatMs);
        } else if (a == "--record-every-ms") {
            ok = ParseLong(v, 0, 86400000, s.recordEveryMs);
        } else if (a == "--answer-result") {
            ok = ParseLong(v, INT32_MIN, INT32_MAX, s.answerResult);
        } else if (a == "--answer-delay-ms") {
            ok = ParseLong(v, 0, 600000, s.answerDelayMs);
        } else if (a == "--duration-s") {
            ok = ParseLong(v, 0, 31536000, s.durationS);
        } else if (a == "--search-port") {
            ok = ParseLong(v, 1, 65535, s.searchPort);
        } else if (a == "--modify-port") {
            ok = ParseLong(v, 1, 65535, s.modifyPort);
        } else if (a == "--modify-result") {
            ok = ParseLong(v, INT32_MIN, INT32_MAX, s.modifyResult);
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

// The identifier of device i: the prefix, then i in decimal, zero-padded to 20 bytes.
bool MakeId(const std::string& prefix, long i, long count, std::string& out) {
    // The width is checked against the digits of the largest number, so the answer is the same for
    // every device of a run. With 10000 devices the number needs 5 digits, which leaves at most 15
    // bytes for the prefix.
    int digits = static_cast<int>(std::to_string(count).size());
    int width = 20 - static_cast<int>(prefix.size());
    // A prefix of more than 20 bytes makes width negative and fails here too. Past this test num
    // is no longer than width, as i does not exceed count, so the subtraction below cannot wrap
    // around.
    if (width < digits) return false;
    std::string num = std::to_string(i);
    // With "LANE" and device 1 the width is 16: fifteen zeros and "1" follow the prefix, 20 bytes
    // in all.
    out = prefix + std::string(static_cast<size_t>(width) - num.size(), '0') + num;
    return true;
}

// Sleeps up to ms, in slices, returning early once the program is to stop.
void SleepUnlessStopped(int ms) {
    // The steady clock keeps the wait right when the system time is changed. The sleep can overrun
    // ms by up to one slice.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!g_stop.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    }
}

// One simulated device and the thread that drives it. The driver writes the atomics while main
// reads them for the summary. Atomics and the address held by the thread rule out moving a Lane,
// so lanes are kept by pointer. The driver must be joined before the Lane is destroyed, or
// std::thread ends the program.
struct Lane {
    std::unique_ptr<devsim::DeviceSim> dev;
    std::thread driver;
    std::atomic<bool> registered{false};
    std::atomic<uint64_t> heartbeats{0};
    std::atomic<uint64_t> records{0};
    std::atomic<uint64_t> reconnects{0};  // registered again after losing the host
};

// Appends the connection key that the registration answer carried to the key log.
void LogKey(const devsim::DeviceSim& dev, const std::string& path) {
    std::optional<devsim::Key> key = dev.ConnectionKey();
    std::string error;
    // No key means nothing to write. A failed write is reported, and the device carries on.
    if (key && !devsim::AppendKeyLog(path, dev.IdText(), dev.LocalAddress(), *key, error)) {
        std::fprintf(stderr, "keylog: %s\n", error.c_str());
    }
}

// One device's life: (re)connect and register, then heartbeats and records on their clocks.
void Drive(Lane& lane, const Settings& s) {
    using Clock = std::chrono::steady_clock;
    devsim::DeviceSim& dev = *lane.dev;
    int backoff = kBackoffFirstMs;
    // Tells the first registration from later ones, so that the first is not counted as a
    // reconnect.
    bool everConnected = false;
    Clock::time_point nextHeartbeat, nextRecord;
    uint64_t seq = 0;
    // The loop wakes often enough for the faster of the two clocks.
    long stepMs = kSliceMs;
    // A rate of 0 means off and must stay out of the minimum. A record every 20 ms gives a 20 ms
    // step; the default heartbeat of 5000 ms leaves it at 50.
    if (s.heartbeatMs > 0) stepMs = std::min(stepMs, s.heartbeatMs);
    if (s.recordEveryMs > 0) stepMs = std::min(stepMs, s.recordEveryMs);
    const auto step = std::chrono::milliseconds(std::max(1L, stepMs));
    while (!g_stop.load()) {
        if (!dev.IsConnected()) {
            // The flag drops before the old connection is closed, so the summary stops counting
            // this lane while it tries again.
            lane.registered = false;
            dev.Close();
            // Register runs only if Connect succeeded. Either failure takes the same path: close,
            // wait, double the wait, try again.
            bool up = dev.Connect(kConnectTimeoutMs) && dev.Register(kRegisterTimeoutMs);
            if (!up) {
                if (s.verbose) {
                    std::fprintf(stderr, "%s: %s; retrying in %d ms\n", dev.IdText().c_str(),
                                 dev.LastError().c_str(), backoff);
                }
                dev.Close();
                SleepUnlessStopped(backoff);
                backoff = std::min(backoff * 2, kBackoffMaxMs);
                continue;
            }
            if (!s.keylog.empty()) LogKey(dev, s.keylog);
            if (everConnected) ++lane.reconnects;
            everConnected = true;
            lane.registered = true;
            backoff = kBackoffFirstMs;
            // Both clocks restart at each registration, so the first heartbeat and record come one
            // full interval later, and time spent disconnected leaves nothing overdue.
            nextHeartbeat = Clock::now() + std::chrono::milliseconds(s.heartbeatMs);
            nextRecord = Clock::now() + std::chrono::milliseconds(s.recordEveryMs);
        }
        auto now = Clock::now();
        if (s.heartbeatMs > 0 && now >= nextHeartbeat) {
            // Counted only when sent. The next one is set from now in either case, so a failed
            // heartbeat is not repeated before its next turn, and a late one shifts those after
            // it.
            if (dev.Heartbeat(0)) ++lane.heartbeats;
            nextHeartbeat = now + std::chrono::milliseconds(s.heartbeatMs);
        }
        if (s.recordEveryMs > 0 && now >= nextRecord) {
            // seq goes up before the send and lives outside the connection, so numbers carry on
            // after a reconnect, and a failed send uses one up.
            if (dev.SendReport(devsim::kCmdRecord, devsim::RecordReportText(dev.IdText(), ++seq),
                               0)) {
                ++lane.records;
            }
            // Records advance from the planned time rather than from now, which keeps the average
            // rate despite the coarse step.
            nextRecord += std::chrono::milliseconds(s.recordEveryMs);
            // Take records every 100 ms, one due at 1000 and the loop stalled until 1450. That one
            // is sent, the next falls at 1100 and is moved to 1450, so one record follows on the
            // next pass instead of a run of four.
            if (nextRecord < now) nextRecord = now;  // do not burst after a stall
        }
        std::this_thread::sleep_for(step);
    }
    dev.Close();
    lane.registered = false;
}

void PrintSummary(const std::vector<std::unique_ptr<Lane>>& lanes,
                  const devsim::DiscoveryResponder* discovery, long seconds, bool final) {
    uint64_t connected = 0, commands = 0, answered = 0, heartbeats = 0, records = 0, answers = 0,
             reconnects = 0;
    for (const auto& l : lanes) {
        // Both tests are needed. A device may be connected but not yet registered, and after a
        // lost connection registered stays true until the driver comes round again.
        if (l->registered.load() && l->dev->IsConnected()) ++connected;
        devsim::Counters c = l->dev->GetCounters();
        commands += c.commandsReceived;
        answered += c.commandsAnswered;
        answers += c.answersReceived;
        heartbeats += l->heartbeats.load();
        records += l->records.load();
        reconnects += l->reconnects.load();
    }
    std::printf("%s t=%lds connected=%" PRIu64 "/%zu commands=%" PRIu64 " answered=%" PRIu64
                " heartbeats=%" PRIu64 " records=%" PRIu64 " host-answers=%" PRIu64
                " reconnects=%" PRIu64,
                final ? "final" : "devsim", seconds, connected, lanes.size(), commands, answered,
                heartbeats, records, answers, reconnects);
    if (discovery != nullptr) {
        devsim::DiscoveryCounters d = discovery->GetCounters();
        std::printf(" searches=%" PRIu64 " search-answers=%" PRIu64 " addr-changes=%" PRIu64
                    " addr-applied=%" PRIu64 " addr-refused=%" PRIu64,
                    d.searchesReceived, d.searchAnswersSent, d.addressChangesReceived,
                    d.addressChangesApplied, d.addressChangesRefused);
    }
    std::printf("\n");
    // Output to a pipe or file is buffered in blocks; the flush makes each line visible at once.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    if (!ParseArgs(argc, argv, s)) {
        Usage(argv[0]);
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A host that closes the connection then makes a write fail, which the device can recover
    // from, instead of killing the simulator.
    signal(SIGPIPE, SIG_IGN);

    devsim::PcapWriter capture;  // outlives the lanes: declared before them
    std::string error;
    if (!s.pcap.empty() && !capture.Open(s.pcap, error)) {
        std::fprintf(stderr, "pcap: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::unique_ptr<Lane>> lanes;
    std::vector<devsim::DiscoveryIdentity> identities;
    for (long i = 1; i <= s.count; ++i) {
        devsim::Options o;
        o.profile.name = s.name;
        o.profile.type = s.type;
        o.host = s.host;
        o.port = static_cast<uint16_t>(s.port);
        // As the check depends on the prefix and the count alone, it fails on the first device,
        // before any thread has started.
        if (!MakeId(s.idPrefix, i, s.count, o.id)) {
            std::fprintf(stderr, "--id-prefix too long for %ld devices in 20 bytes\n", s.count);
            return 2;
        }
        // The discovery identity shares the identifier and profile of the TCP device, and takes
        // the host address and port as its starting master settings.
        if (s.discovery) {
            devsim::DiscoveryIdentity identity;
            identity.id = o.id;
            identity.profile = o.profile;
            identity.masterIP = s.host;
            identity.port = static_cast<int>(s.port);
            identities.push_back(identity);
        }
        // No lane is made in this mode, so the summary shows connected=0/0 and the thread loops
        // below do nothing.
        if (s.discoveryOnly) continue;
        o.answerResult = static_cast<int>(s.answerResult);
        o.answerPolicy =
            s.answerDelayMs > 0 ? devsim::AnswerPolicy::Delayed : devsim::AnswerPolicy::Immediate;
        o.answerDelayMs = static_cast<int>(s.answerDelayMs);
        o.verbose = s.verbose;
        // The lanes share this single writer; a null capture stays in place when --pcap is not
        // given.
        if (!s.pcap.empty()) o.capture = &capture;
        auto lane = std::make_unique<Lane>();
        lane->dev = std::make_unique<devsim::DeviceSim>(o);
        lanes.push_back(std::move(lane));
    }
    std::unique_ptr<devsim::DiscoveryResponder> discovery;
    if (s.discovery) {
        devsim::DiscoveryOptions d;
        d.searchPort = static_cast<uint16_t>(s.searchPort);
        d.modifyPort = static_cast<uint16_t>(s.modifyPort);
        d.modifyResult = static_cast<int>(s.modifyResult);
        d.verbose = s.verbose;
        discovery = std::make_unique<devsim::DiscoveryResponder>(std::move(identities), d);
        // Started before the drivers, so a port that cannot be opened ends the program while there
        // is no thread to join.
        if (!discovery->Start()) {
            std::fprintf(stderr, "discovery: %s\n", discovery->LastError().c_str());
            return 1;
        }
    }
    // Threads start after the list is complete. Each holds references to its Lane and to s; both
    // stay valid because main joins the threads before it returns, and s is not changed meanwhile.
    for (auto& l : lanes) {
        Lane& lane = *l;
        lane.driver = std::thread([&lane, &s] { Drive(lane, s); });
    }

    auto start = std::chrono::steady_clock::now();
    auto nextLine = start + std::chrono::seconds(1);
    long elapsed = 0;
    while (!g_stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
        auto now = std::chrono::steady_clock::now();
        elapsed = static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
        if (now >= nextLine) {
            PrintSummary(lanes, discovery.get(), elapsed, false);
            // Stepping from the planned time keeps the lines one second apart on average, where
            // stepping from now would add up to a slice each time.
            nextLine += std::chrono::seconds(1);
        }
        // elapsed is in whole seconds, rounded down. Setting g_stop here ends the drivers just as
        // a signal would.
        if (s.durationS > 0 && elapsed >= s.durationS) g_stop.store(true);
    }
    // Joining first makes the final totals complete. The drivers clear registered as they leave,
    // so the final line shows 0 connected.
    for (auto& l : lanes) l->driver.join();
    // The responder stops before the last summary but is not destroyed, since PrintSummary still
    // reads its counters.
    if (discovery) discovery->Stop();
    PrintSummary(lanes, discovery.get(), elapsed, true);
    return 0;
}
