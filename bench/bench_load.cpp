// Load benchmarks with the devices in a separate process (orvix-bench-fleet), so that this
// process holds the library alone and its CPU time and resident memory are the library's:
//   4. idle cost: N registered devices heartbeating every 30 s; CPU of this process per 10 s
//      and resident memory per connection (and what kind of memory it is: thread stacks,
//      allocator arenas, the rest), for N = 100, 1000, 10000 and 20000 or as many as the
//      machine allows (the limit that binds is printed);
//   5. connect storm: 1000 and 10000 devices connecting at once (the 10000 from four device
//      processes, so that one process's connect rate does not bound the storm); the time until
//      all have been accepted, have registered and are on line, beside the baseline host (a
//      thread per connection).
// Orvix_Release is timed with the devices still connected.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BaselineHost.h"
#include "BenchSupport.h"
#include "LibraryHost.h"
#include "orvix.h"

using namespace bench;

namespace {

constexpr long kHeartbeatMs = 30000;
constexpr double kIdleWindowSeconds = 10.0;
constexpr long kMaxDevices = 20000;
constexpr long kStormDevices = 1000;
constexpr long kBigStormDevices = 10000;
constexpr long kDevicesPerFleet = 2500;  // a storm's devices per device process
constexpr long kMaxFleets = 4;
constexpr double kBigStormTargetMs = 2000;
constexpr double kIdleTargetPercent1000 = 0.25;
constexpr double kIdleTargetPercent10000 = 1.5;
constexpr double kReleaseTargetSeconds20000 = 1.0;
constexpr double kIdleTargetRssKiB = 32;
constexpr long kPacedConnects = 32;
constexpr int kThreadsPerConnection = 1;  // an idle connection's receive thread (the send
                                          // thread starts only when a frame waits)

double g_scale = 1.0;
long g_onlyDevices = 0;
std::string g_why;                        // --why: the limit that bound an idle run's device count
constexpr int kIdleChildLineMs = 600000;  // an idle tier's process says nothing for this long

std::string FleetProgram() { return ExecutableDir() + "/orvix-bench-fleet"; }

std::string Id(const std::string& prefix, long i) {
    char num[32];
    snprintf(num, sizeof num, "%0*ld", static_cast<int>(20 - prefix.size()), i);
    return prefix + num;
}

struct FleetUp {
    bool ok = false;
    long registered = 0, failed = 0;
    uint64_t startNs = 0, firstNs = 0, lastNs = 0;
    std::string error;
};

std::vector<std::string> FleetArgs(uint16_t port, long count, const std::string& prefix,
                                   long parallel) {
    return {"--port",         std::to_string(port),
            "--count",        std::to_string(count),
            "--id-prefix",    prefix,
            "--heartbeat-ms", std::to_string(kHeartbeatMs),
            "--parallel",     std::to_string(parallel),
            "--max-seconds",  "600"};
}

// Reads the fleet's lines until its "up" line.
FleetUp AwaitFleet(Child& child, Clock::time_point deadline) {
    FleetUp up;
    std::string line;
    while (Clock::now() < deadline) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (!child.ReadLine(line, std::max(left, 1))) break;
        if (line.rfind("start ", 0) == 0) up.startNs = std::stoull(Field(line, "t", "0"));
        if (line.rfind("up ", 0) == 0) {
            up.ok = true;
            up.registered = std::stol(Field(line, "registered", "0"));
            up.failed = std::stol(Field(line, "failed", "0"));
            up.firstNs = std::stoull(Field(line, "first", "0"));
            up.lastNs = std::stoull(Field(line, "last", "0"));
            up.error = Field(line, "error", "-");
            std::replace(up.error.begin(), up.error.end(), '_', ' ');
            return up;
        }
    }
    up.error = "no answer from the fleet in time";
    return up;
}

// Starts the fleet and waits for its "up" line.
FleetUp StartFleet(Child& child, uint16_t port, long count, const std::string& prefix,
                   long parallel, int timeoutMs) {
    if (!child.Start(FleetProgram(), FleetArgs(port, count, prefix, parallel))) {
        FleetUp up;
        up.error = "the fleet program did not start";
        return up;
    }
    return AwaitFleet(child, Clock::now() + std::chrono::milliseconds(timeoutMs));
}

// The prefix of fleet i of several: the letter a, b, ... after the common prefix.
std::string FleetPrefix(const std::string& prefix, int i) {
    return prefix + static_cast<char>('a' + i);
}

// count devices over several fleets started together, so that one device process does not
// bound how fast a storm arrives. The figures are combined: the earliest start and first
// registration, the last registration, the sums.
FleetUp StartFleets(std::vector<Child>& kids, uint16_t port, long count, const std::string& prefix,
                    long parallel, int timeoutMs) {
    const int fleets = static_cast<int>(kids.size());
    FleetUp all;
    for (int i = 0; i < fleets; ++i) {
        const long share = count / fleets + (i < count % fleets ? 1 : 0);
        if (!kids[static_cast<size_t>(i)].Start(
                FleetProgram(), FleetArgs(port, share, FleetPrefix(prefix, i), parallel))) {
            all.error = "the fleet program did not start";
            return all;
        }
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    all.ok = true;
    all.startNs = UINT64_MAX;
    all.firstNs = UINT64_MAX;
    for (Child& kid : kids) {
        FleetUp up = AwaitFleet(kid, deadline);
        all.ok = all.ok && up.ok;
        all.registered += up.registered;
        all.failed += up.failed;
        all.startNs = std::min(all.startNs, up.startNs);
        all.firstNs = std::min(all.firstNs, up.firstNs);
        all.lastNs = std::max(all.lastNs, up.lastNs);
        if (up.error != "-" && all.error.empty()) all.error = up.error;
    }
    if (all.error.empty()) all.error = "-";
    return all;
}

// Waits until every identifier is on line in the library; returns the monotonic time (ns) at
// which the last one was seen on line, or 0 when not all were within the time.
uint64_t WaitAllOnline(const std::string& prefix, long count, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    long next = 0;  // devices below next are known to be on line
    while (next < count) {
        if (Orvix_IsOnline(Id(prefix, next).c_str()) == ORVIX_ONLINE) {
            ++next;
            continue;
        }
        if (Clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return MonotonicNs();
}

// The largest device count this machine allows, and which limit binds.
long MachineLimit(double rssPerConnKiB, std::string& why) {
    long limit = kMaxDevices;
    why = "the benchmark's cap of " + std::to_string(kMaxDevices);
    auto consider = [&](long value, const std::string& reason) {
        if (value < limit) {
            limit = std::max(0L, value);
            why = reason;
        }
    };
    const long fds = RaiseDescriptorLimit();
    consider(fds - 64, "open descriptors (RLIMIT_NOFILE " + std::to_string(fds) +
                           ", one socket per connection in each process)");
    const long pidMax = ReadProcLong("/proc/sys/kernel/pid_max", 32768);
    const long threadsMax = ReadProcLong("/proc/sys/kernel/threads-max", pidMax);
    const long tasks = SystemTaskCount();
    const long taskCap = std::min(pidMax, threadsMax);
    // A quarter of the machine's task numbers is left to everything else that runs here:
    // other programs on a shared machine must still be able to start threads.
    const long freeTasks = taskCap - tasks - taskCap / 4;
    consider(freeTasks / kThreadsPerConnection,
             "threads (kernel.pid_max " + std::to_string(pidMax) + ", " + std::to_string(tasks) +
                 " tasks running, a quarter kept free; one library thread per idle connection)");
    const long maps = ReadProcLong("/proc/sys/vm/max_map_count", 65530);
    consider((maps - 4096) / (2 * kThreadsPerConnection),
             "memory maps (vm.max_map_count " + std::to_string(maps) +
                 ": stack and guard of each library thread)");
    std::string ports;
    {
        FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
        long lo = 32768, hi = 60999;
        if (f) {
            if (fscanf(f, "%ld %ld", &lo, &hi) != 2) {
                lo = 32768;
                hi = 60999;
            }
            fclose(f);
        }
        consider(hi - lo + 1 - 1024, "local ports (ip_local_port_range " + std::to_string(lo) +
                                         "-" + std::to_string(hi) + ")");
    }
    if (std::isfinite(rssPerConnKiB) && rssPerConnKiB > 0) {
        // Half of the available memory, at the measured cost per connection plus the fleet's.
        const long avail = AvailableMemoryKiB();
        consider(static_cast<long>(static_cast<double>(avail) / 2 / (rssPerConnKiB + 64)),
                 "memory (" + std::to_string(avail / 1024) + " MiB available, half of it used)");
    }
    return limit;
}

// Resident memory of this process by kind, in KiB, from /proc/self/smaps: thread stacks
// (a writable mapping of the library's stack size right above its guard page), allocator
// arenas (the main heap and the 64 MiB heaps of other threads' arenas) and the rest.
struct MemoryKinds {
    long stacks = 0, arenas = 0, other = 0;
};

MemoryKinds ReadMemoryKinds() {
    MemoryKinds k;
    FILE* f = fopen("/proc/self/smaps", "r");
    if (f == nullptr) return k;
    constexpr unsigned long kArenaSize = 64ul << 20;
    constexpr unsigned long kStackSize = 256ul << 10;
    char line[512];
    unsigned long prevEnd = 0, prevSize = 0, lo = 0, hi = 0;
    bool prevGuard = false;
    long* kind = &k.other;
    while (fgets(line, sizeof line, f) != nullptr) {
        char perms[8] = {};
        unsigned long offset = 0;
        char path[256] = {};
        if (sscanf(line, "%lx-%lx %7s %lx %*s %*s %255s", &lo, &hi, perms, &offset, path) >= 4 &&
            strchr(line, '-') < strchr(line, ' ')) {
            const unsigned long size = hi - lo;
            const bool guard = strcmp(perms, "---p") == 0;
            if (strcmp(path, "[heap]") == 0)
                kind = &k.arenas;
            else if (path[0] == '\0' && prevGuard && prevEnd == lo && size == kStackSize)
                kind = &k.stacks;
            else if (path[0] == '\0' && lo % kArenaSize == 0 && size <= kArenaSize)
                kind = &k.arenas;
            else
                kind = &k.other;
            prevGuard = guard && prevSize != kArenaSize;
            prevEnd = hi;
            prevSize = size;
            path[0] = '\0';
            continue;
        }
        long kb = 0;
        if (sscanf(line, "Rss: %ld kB", &kb) == 1) *kind += kb;
    }
    fclose(f);
    return k;
}

struct IdleResult {
    bool ok = false;
    long devices = 0;
    double cpuPercent = NAN;  // of one core
    double cpuPer10s = NAN;   // CPU seconds per 10 s
    double rssPerConnKiB = NAN;
    double stacksKiB = NAN, arenasKiB = NAN, otherKiB = NAN;  // per connection
    double releaseSeconds = NAN;
    long threads = 0;
    std::string note;
};

IdleResult Idle(const std::string& logDir, long n, const std::string& prefix) {
    IdleResult r;
    LibraryHost library;
    if (!library.Start(logDir, 2)) {
        r.note = "the library did not start";
        return r;
    }
    const long rss0 = ResidentKiB();
    const MemoryKinds kinds0 = ReadMemoryKinds();
    Child fleet;
    FleetUp up =
        StartFleet(fleet, library.Port(), n, prefix, 256, static_cast<int>(60000 + n * 10));
    r.devices = up.registered;
    if (!up.ok || up.registered < n) {
        r.note = "only " + std::to_string(up.registered) + " of " + std::to_string(n) +
                 " registered; first failure: " + up.error;
    }
    if (up.registered == n && WaitAllOnline(prefix, n, 30000) == 0)
        r.note = "not every registered device is on line in the library";
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // accept and register settle
    const double cpu0 = ProcessCpuSeconds();
    auto t0 = Clock::now();
    const double window = kIdleWindowSeconds * g_scale;
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double wall = SecondsSince(t0);
    const double cpu = ProcessCpuSeconds() - cpu0;
    const long rss1 = ResidentKiB();
    const MemoryKinds kinds1 = ReadMemoryKinds();
    r.threads = ThreadCount();
    r.cpuPercent = 100.0 * cpu / wall;
    r.cpuPer10s = cpu * 10.0 / wall;
    if (up.registered > 0) {
        const double n = static_cast<double>(up.registered);
        r.rssPerConnKiB = static_cast<double>(rss1 - rss0) / n;
        r.stacksKiB = static_cast<double>(kinds1.stacks - kinds0.stacks) / n;
        r.arenasKiB = static_cast<double>(kinds1.arenas - kinds0.arenas) / n;
        r.otherKiB = static_cast<double>(kinds1.other - kinds0.other) / n;
    }
    r.releaseSeconds = library.Stop();
    fleet.Finish(10000);
    r.ok = up.registered > 0;
    Say("  N=%ld: %ld registered, CPU %.3f s in %.1f s (%.2f%% of one core), RSS +%ld KiB, "
        "%ld threads, Orvix_Release %.2f s%s%s",
        n, up.registered, cpu, wall, r.cpuPercent, rss1 - rss0, r.threads, r.releaseSeconds,
        r.note.empty() ? "" : "; ", r.note.c_str());
    return r;
}

void IdleRows(const IdleResult& r, long n, const std::string& why) {
    const std::string label = "N=" + std::to_string(n);
    const double cpuTarget = n == 1000    ? kIdleTargetPercent1000
                             : n == 10000 ? kIdleTargetPercent10000
                                          : NAN;
    const bool target = std::isfinite(cpuTarget);
    Row("4 idle", label + " CPU seconds per 10 s", Fmt(r.cpuPer10s, 3), "-", "-", "-", "-");
    Row("4 idle", label + " CPU % of one core", Fmt(r.cpuPercent, 2), "-", "-",
        target ? "<= " + Fmt(cpuTarget, 2) : "-",
        target ? Verdict(r.cpuPercent <= cpuTarget) : "-");
    Row("4 idle", label + " RSS per connection (KiB)", Fmt(r.rssPerConnKiB, 1), "-", "-",
        target ? "<= 32" : "-", target ? Verdict(r.rssPerConnKiB <= kIdleTargetRssKiB) : "-");
    Row("4 idle", "  " + label + " of it thread stacks / arenas / other (KiB)",
        Fmt(r.stacksKiB, 1) + " / " + Fmt(r.arenasKiB, 1) + " / " + Fmt(r.otherKiB, 1), "-", "-",
        "-", "-");
    const bool releaseTarget = n == kMaxDevices;
    Row("4 idle", label + " Orvix_Release with all connected (s)", Fmt(r.releaseSeconds, 2), "-",
        "-", releaseTarget ? "< " + Fmt(kReleaseTargetSeconds20000, 2) : "-",
        releaseTarget ? Verdict(r.releaseSeconds < kReleaseTargetSeconds20000) : "-");
    Row("4 idle", label + " Orvix_Release per connection (us)",
        Fmt(r.releaseSeconds * 1e6 / static_cast<double>(std::max(1L, r.devices)), 1), "-", "-",
        "-", "-");
    if (!why.empty())
        Row("4 idle", label + " machine limit (devices registered)", std::to_string(r.devices), "-",
            "-", "-", "bound by " + why + (r.note.empty() ? "" : "; " + r.note));
}

// One idle tier in a fresh process of this program, so that memory freed by an earlier run
// (kept by the allocator) does not hide what this one takes. Passes its rows on; returns its
// resident memory per connection.
double IdleInOwnProcess(long n, const std::string& why) {
    Child child;
    std::vector<std::string> args = {"--devices=" + std::to_string(n)};
    if (!why.empty()) args.push_back("--why=" + why);
    if (!child.Start(ExecutableDir() + "/bench_load", args)) {
        Say("  N=%ld: the idle run did not start", n);
        return NAN;
    }
    double rss = NAN;
    std::string line;
    while (child.ReadLine(line, kIdleChildLineMs)) {
        if (line.rfind("ROW\t", 0) != 0) continue;
        printf("%s\n", line.c_str());
        fflush(stdout);
        std::vector<std::string> fields;
        size_t from = 0;
        for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            fields.push_back(line.substr(from, tab - from));
        fields.push_back(line.substr(from));
        if (fields.size() > 3 && fields[2].find("RSS per connection") != std::string::npos)
            rss = atof(fields[3].c_str());
    }
    child.Finish(30000);
    return rss;
}

void IdleSection(const std::string& logDir) {
    Say("[4] idle cost: devices heartbeating every 30 s, %.0f s measured",
        kIdleWindowSeconds * g_scale);
    if (g_onlyDevices > 0) {  // one tier, in this process
        IdleResult r = Idle(logDir, g_onlyDevices, "IDLE1x");
        IdleRows(r, g_onlyDevices, g_why);
        return;
    }
    const std::vector<long> tiers = {100, 1000, 10000, kMaxDevices};
    double rssPerConn = NAN;
    long done = 0;
    for (long want : tiers) {
        std::string why;
        long n = want;
        if (n > 1000) {
            const long limit = MachineLimit(rssPerConn, why);
            if (limit < n) {
                Say("  machine limit: %ld devices (of %ld), bound by %s", limit, n, why.c_str());
                n = limit;
            } else {
                why.clear();
            }
        }
        if (n <= done) {
            Row("4 idle",
                "N=" + std::to_string(want) + " not run: machine limit " + std::to_string(n) +
                    " devices",
                "-", "-", "-", "-", "bound by " + why);
            continue;
        }
        const double rss = IdleInOwnProcess(n, why);
        if (std::isfinite(rss)) rssPerConn = rss;
        done = n;
    }
}

// Device processes for a storm: one for a paced one, otherwise one per kDevicesPerFleet.
int FleetsFor(long n, long parallel) {
    if (parallel != 0) return 1;
    return static_cast<int>(std::clamp(n / kDevicesPerFleet, 1L, kMaxFleets));
}

// One storm against the library: n devices connecting at once (parallel 0) or paced. Times
// count from the fleet's first connect; the library's counters are read every millisecond.
struct StormResult {
    double registerMs = NAN;    // first to last registration, as the devices saw it
    double acceptedMs = NAN;    // until the library had accepted all
    double registeredMs = NAN;  // until the library had accepted every registration
    double onlineMs = NAN;      // until every one was on line (Orvix_IsOnline)
    double releaseSeconds = NAN;
};

StormResult LibraryStorm(const std::string& logDir, long n, const std::string& prefix,
                         long parallel) {
    StormResult r;
    LibraryHost library;
    if (!library.Start(logDir, 2)) return r;
    // More devices may be unregistered at once in a storm than the default bound allows.
    Orvix_SetMaxUnregistered(static_cast<int>(2 * n));
    std::atomic<bool> watching{true};
    std::atomic<uint64_t> allAccepted{0}, allRegistered{0};
    std::thread watcher([&] {
        while (watching.load() && allRegistered.load() == 0) {
            OrvixStats st{};
            st.size = sizeof st;
            if (Orvix_GetStats(&st) == 0) {
                const uint64_t now = MonotonicNs();
                if (allAccepted.load() == 0 && st.connectionsAccepted >= static_cast<uint64_t>(n))
                    allAccepted.store(now);
                if (st.registrationsAccepted >= static_cast<uint64_t>(n)) allRegistered.store(now);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<Child> fleets(static_cast<size_t>(FleetsFor(n, parallel)));
    FleetUp up = StartFleets(fleets, library.Port(), n, prefix, parallel, 120000);
    if (up.ok && up.registered == n) {
        r.registerMs = static_cast<double>(up.lastNs - up.firstNs) / 1e6;
        uint64_t online = 0;
        for (size_t i = 0; i < fleets.size(); ++i) {
            const long share =
                n / static_cast<long>(fleets.size()) +
                (static_cast<long>(i) < n % static_cast<long>(fleets.size()) ? 1 : 0);
            online = WaitAllOnline(FleetPrefix(prefix, static_cast<int>(i)), share, 60000);
            if (online == 0) break;
        }
        if (online) r.onlineMs = static_cast<double>(online - up.startNs) / 1e6;
    } else {
        Say("  library: %ld registered, %ld failed: %s", up.registered, up.failed,
            up.error.c_str());
    }
    watching.store(false);
    watcher.join();
    if (allAccepted.load())
        r.acceptedMs = static_cast<double>(allAccepted.load() - up.startNs) / 1e6;
    if (allRegistered.load())
        r.registeredMs = static_cast<double>(allRegistered.load() - up.startNs) / 1e6;
    r.releaseSeconds = library.Stop();
    for (Child& fleet : fleets) fleet.Finish(10000);
    Say("  library, %ld devices%s: accepted in %.1f ms, registered in %.1f ms, on line in %.1f ms",
        n, parallel ? " paced" : "", r.acceptedMs, r.registeredMs, r.onlineMs);
    return r;
}

// The baseline host, with the given listen backlog: the time from the first to the last
// registration (and from the fleet's first connect to the last registration in *sinceStart).
double BaselineStorm(int backlog, long n, const char* prefix, long parallel,
                     double* sinceStart = nullptr) {
    double ms = NAN;
    BaselineHost baseline;
    if (baseline.Start(BaselineHost::Mode::Serve, backlog)) {
        std::vector<Child> fleets(static_cast<size_t>(FleetsFor(n, parallel)));
        FleetUp up = StartFleets(fleets, baseline.Port(), n, prefix, parallel, 120000);
        if (up.ok && up.registered == n) {
            ms = static_cast<double>(up.lastNs - up.firstNs) / 1e6;
            if (sinceStart) *sinceStart = static_cast<double>(up.lastNs - up.startNs) / 1e6;
        } else {
            Say("  baseline: %ld registered, %ld failed: %s", up.registered, up.failed,
                up.error.c_str());
        }
        baseline.Stop();
        for (Child& fleet : fleets) fleet.Finish(10000);
    }
    return ms;
}

double PerSecond(long n, double ms) { return static_cast<double>(n) * 1000.0 / ms; }

void StormSection(const std::string& logDir) {
    Say("[5] connect storm: %ld and %ld devices connecting at once", kStormDevices,
        kBigStormDevices);
    const long somaxconn = ReadProcLong("/proc/sys/net/core/somaxconn", 4096);
    const int bigBacklog = static_cast<int>(std::min(somaxconn, 4096L));
    // Paced: at most kPacedConnects connecting at once, so the accept queue never fills;
    // this shows the cost of accepting and registering alone.
    StormResult paced = LibraryStorm(logDir, kStormDevices, "STORMPx", kPacedConnects);
    StormResult small = LibraryStorm(logDir, kStormDevices, "STORMLx", 0);
    const double basePaced = BaselineStorm(bigBacklog, kStormDevices, "STORMQx", kPacedConnects);
    const double baseSmall = BaselineStorm(bigBacklog, kStormDevices, "STORMBx", 0);
    Row("5 storm", "1000 devices connected and registered (ms)", Fmt(small.registerMs, 1),
        Fmt(baseSmall, 1), Fmt(small.registerMs / baseSmall, 2), "-", "-");
    Row("5 storm",
        "  paced, at most " + std::to_string(kPacedConnects) + " connecting at once (ms)",
        Fmt(paced.registerMs, 1), Fmt(basePaced, 1), Fmt(paced.registerMs / basePaced, 2), "-",
        "-");
    Row("5 storm", "1000 devices until every one is on line (ms)", Fmt(small.onlineMs, 1), "-", "-",
        "-", "-");
    Row("5 storm", "Orvix_Release with 1000 connected (s)", Fmt(small.releaseSeconds, 2), "-", "-",
        "-", "-");

    StormResult big = LibraryStorm(logDir, kBigStormDevices, "STORMGx", 0);
    double baseBigSinceStart = NAN;
    const double baseBig =
        BaselineStorm(bigBacklog, kBigStormDevices, "STORMHx", 0, &baseBigSinceStart);
    const std::string tag = std::to_string(kBigStormDevices) + " devices";
    Row("5 storm", tag + " until every one is on line, from the first connect (ms)",
        Fmt(big.onlineMs, 1), Fmt(baseBigSinceStart, 1), Fmt(big.onlineMs / baseBigSinceStart, 2),
        "<= 2000 ms", Verdict(big.onlineMs <= kBigStormTargetMs));
    Row("5 storm", "  " + tag + " connected and registered, first to last (ms)",
        Fmt(big.registerMs, 1), Fmt(baseBig, 1), Fmt(big.registerMs / baseBig, 2), "-", "-");
    Row("5 storm", "  " + tag + " accept rate, library (accepted per s)",
        Fmt(PerSecond(kBigStormDevices, big.acceptedMs), 0), "-", "-", "-", "-");
    Row("5 storm", "  " + tag + " registration rate, library (registered per s)",
        Fmt(PerSecond(kBigStormDevices, big.registeredMs), 0),
        Fmt(PerSecond(kBigStormDevices, baseBigSinceStart), 0),
        Fmt(baseBigSinceStart / big.registeredMs, 2), "-", "-");
    Row("5 storm", "Orvix_Release with " + tag + " connected (s)", Fmt(big.releaseSeconds, 2), "-",
        "-", "-", "-");
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (const char* s = getenv("BENCH_SCALE")) g_scale = std::max(0.05, atof(s));
    RaiseDescriptorLimit();
    bool idle = true, storm = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--idle-only") storm = false;
        if (a == "--storm-only") idle = false;
        if (a.rfind("--devices=", 0) == 0) {  // one idle run of that many devices only
            g_onlyDevices = std::atol(a.c_str() + 10);
            storm = false;
        }
        if (a.rfind("--why=", 0) == 0) g_why = a.substr(6);  // the limit that bound the count
    }
    if (access(FleetProgram().c_str(), X_OK) != 0) {
        Say("bench_load: %s is missing", FleetProgram().c_str());
        return 1;
    }
    TempDir logs("orvix-bench-load");
    Say("bench_load: %d usable cores", UsableCores());
    // Idle first: each tier runs in a process of its own, before this one has held a storm.
    if (idle) IdleSection(logs.Path());
    if (storm) StormSection(logs.Path());
    return 0;
}
