// Load benchmarks with the devices in a separate process (orvix-bench-fleet), so that this
// process holds the library alone and its CPU time and resident memory are the library's:
//   4. idle cost: N registered devices heartbeating every 30 s; CPU of this process per 10 s
//      and resident memory per connection, for N = 100, 1000 and as many as the machine
//      allows up to 10000 (the limit that binds is printed);
//   5. connect storm: 1000 devices connecting at once; the time until all have registered and
//      until every one is on line, beside the baseline host (a thread per connection).
// Orvix_Release is timed with the devices still connected.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BaselineHost.h"
#include "BenchSupport.h"
#include "LibraryHost.h"
#include "net/TCPServer.h"
#include "orvix.h"

using namespace bench;

namespace {

constexpr long kHeartbeatMs = 30000;
constexpr double kIdleWindowSeconds = 10.0;
constexpr long kMaxDevices = 10000;
constexpr long kStormDevices = 1000;
constexpr long kPacedConnects = 32;
constexpr int kThreadsPerConnection = 2;  // the library's send and receive thread
constexpr int kLibraryBacklog = CTCPServer::kBacklog;

double g_scale = 1.0;
long g_onlyDevices = 0;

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

// Starts the fleet and waits for its "up" line.
FleetUp StartFleet(Child& child, uint16_t port, long count, const std::string& prefix,
                   long parallel, int timeoutMs) {
    FleetUp up;
    std::vector<std::string> args = {"--port", std::to_string(port), "--count",
                                     std::to_string(count), "--id-prefix", prefix,
                                     "--heartbeat-ms", std::to_string(kHeartbeatMs),
                                     "--parallel", std::to_string(parallel), "--max-seconds",
                                     "600"};
    if (!child.Start(FleetProgram(), args)) {
        up.error = "the fleet program did not start";
        return up;
    }
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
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
    why = "the benchmark's cap of 10000";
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
    // A quarter of the machine's task numbers is left to everything else that runs here.
    const long freeTasks = taskCap - tasks - taskCap / 4;
    consider(freeTasks / kThreadsPerConnection,
             "threads (kernel.pid_max " + std::to_string(pidMax) + ", " + std::to_string(tasks) +
                 " tasks running, a quarter kept free; 2 library threads per connection)");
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

struct IdleResult {
    bool ok = false;
    long devices = 0;
    double cpuPercent = NAN;    // of one core
    double cpuPer10s = NAN;     // CPU seconds per 10 s
    double rssPerConnKiB = NAN;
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
    Child fleet;
    FleetUp up = StartFleet(fleet, library.Port(), n, prefix, 256,
                            static_cast<int>(60000 + n * 10));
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
    r.threads = ThreadCount();
    r.cpuPercent = 100.0 * cpu / wall;
    r.cpuPer10s = cpu * 10.0 / wall;
    if (up.registered > 0)
        r.rssPerConnKiB = static_cast<double>(rss1 - rss0) / static_cast<double>(up.registered);
    r.releaseSeconds = library.Stop();
    fleet.Finish(10000);
    r.ok = up.registered > 0;
    Say("  N=%ld: %ld registered, CPU %.3f s in %.1f s (%.2f%% of one core), RSS +%ld KiB, "
        "%ld threads, Orvix_Release %.2f s%s%s",
        n, up.registered, cpu, wall, r.cpuPercent, rss1 - rss0, r.threads, r.releaseSeconds,
        r.note.empty() ? "" : "; ", r.note.c_str());
    return r;
}

void IdleSection(const std::string& logDir) {
    Say("[4] idle cost: devices heartbeating every 30 s, %.0f s measured",
        kIdleWindowSeconds * g_scale);
    std::string why;
    std::vector<long> tiers = {100, 1000, 0};  // 0: the machine's limit, found after 1000
    if (g_onlyDevices > 0) tiers = {g_onlyDevices};
    double rssAt1000 = NAN;
    int serial = 0;
    for (long n : tiers) {
        if (n == 0) {
            n = MachineLimit(rssAt1000, why);
            Say("  machine limit: %ld devices, bound by %s", n, why.c_str());
            if (n <= 1000) {
                Row("4 idle", "machine limit " + std::to_string(n) + " devices", "-", "-", "-",
                    "-", "bound by " + why);
                break;
            }
        }
        IdleResult r = Idle(logDir, n, "IDLE" + std::to_string(++serial) + "x");
        const std::string label = "N=" + std::to_string(n);
        const bool target = n == 1000;
        Row("4 idle", label + " CPU seconds per 10 s", Fmt(r.cpuPer10s, 3), "-", "-", "-", "-");
        Row("4 idle", label + " CPU % of one core", Fmt(r.cpuPercent, 2), "-", "-",
            target ? "< 2.00" : "-", target ? Verdict(r.cpuPercent < 2.0) : "-");
        Row("4 idle", label + " RSS per connection (KiB)", Fmt(r.rssPerConnKiB, 0), "-", "-",
            target ? "< 300" : "-", target ? Verdict(r.rssPerConnKiB < 300.0) : "-");
        Row("4 idle", label + " Orvix_Release with all connected (s)", Fmt(r.releaseSeconds, 2),
            "-", "-", "-", "-");
        if (n == 1000) rssAt1000 = r.rssPerConnKiB;
        if (n > 1000) {
            Row("4 idle", label + " machine limit (devices registered)",
                std::to_string(r.devices), "-", "-", "-",
                "bound by " + why + (r.note.empty() ? "" : "; " + r.note));
        }
    }
}

void StormSection(const std::string& logDir) {
    Say("[5] connect storm: %ld devices connecting at once", kStormDevices);
    double libRegister = NAN, libOnline = NAN, baseRegister = NAN, release = NAN;
    double libPaced = NAN;
    {
        // Paced: at most kPacedConnects connecting at once, so the accept queue never fills;
        // this shows the cost of accepting and registering alone.
        LibraryHost library;
        if (library.Start(logDir, 2)) {
            Child fleet;
            FleetUp up = StartFleet(fleet, library.Port(), kStormDevices, "STORMPx",
                                    kPacedConnects, 120000);
            if (up.ok && up.registered == kStormDevices)
                libPaced = static_cast<double>(up.lastNs - up.firstNs) / 1e6;
            library.Stop();
            fleet.Finish(10000);
        }
    }
    {
        LibraryHost library;
        if (library.Start(logDir, 2)) {
            Child fleet;
            const std::string prefix = "STORMLx";
            FleetUp up = StartFleet(fleet, library.Port(), kStormDevices, prefix, 0, 120000);
            if (up.ok && up.registered == kStormDevices) {
                libRegister = static_cast<double>(up.lastNs - up.firstNs) / 1e6;
                uint64_t online = WaitAllOnline(prefix, kStormDevices, 60000);
                if (online) libOnline = static_cast<double>(online - up.firstNs) / 1e6;
            } else {
                Say("  library: %ld registered, %ld failed: %s", up.registered, up.failed,
                    up.error.c_str());
            }
            release = library.Stop();
            fleet.Finish(10000);
        }
    }
    // The baseline host, with a listen backlog as large as the kernel allows here and with the
    // library's backlog: the difference shows what a full accept queue costs (dropped
    // handshakes that the devices retry after 1 s, 3 s, ...).
    auto baselineStorm = [](int backlog, const char* prefix, long parallel) {
        double ms = NAN;
        BaselineHost baseline;
        if (baseline.Start(BaselineHost::Mode::Serve, backlog)) {
            Child fleet;
            FleetUp up =
                StartFleet(fleet, baseline.Port(), kStormDevices, prefix, parallel, 120000);
            if (up.ok && up.registered == kStormDevices) {
                ms = static_cast<double>(up.lastNs - up.firstNs) / 1e6;
            } else {
                Say("  baseline: %ld registered, %ld failed: %s", up.registered, up.failed,
                    up.error.c_str());
            }
            baseline.Stop();
            fleet.Finish(10000);
        }
        return ms;
    };
    const long somaxconn = ReadProcLong("/proc/sys/net/core/somaxconn", 4096);
    const int bigBacklog = static_cast<int>(std::min(somaxconn, 4096L));
    baseRegister = baselineStorm(bigBacklog, "STORMBx", 0);
    const double baseSmallBacklog = baselineStorm(kLibraryBacklog, "STORMSx", 0);
    const double basePaced = baselineStorm(bigBacklog, "STORMQx", kPacedConnects);
    Row("5 storm", "1000 devices connected and registered (ms)", Fmt(libRegister, 1),
        Fmt(baseRegister, 1), Fmt(libRegister / baseRegister, 2), "-", "-");
    Row("5 storm", "  the same, baseline with a listen backlog of " +
                       std::to_string(kLibraryBacklog) + " (ms)",
        Fmt(libRegister, 1), Fmt(baseSmallBacklog, 1), Fmt(libRegister / baseSmallBacklog, 2),
        "-", "-");
    Row("5 storm", "  paced, at most " + std::to_string(kPacedConnects) +
                       " connecting at once (ms)",
        Fmt(libPaced, 1), Fmt(basePaced, 1), Fmt(libPaced / basePaced, 2), "-", "-");
    Row("5 storm", "1000 devices until every one is on line (ms)", Fmt(libOnline, 1), "-", "-",
        "-", "-");
    Row("5 storm", "Orvix_Release with 1000 connected (s)", Fmt(release, 2), "-", "-", "-", "-");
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
    }
    if (access(FleetProgram().c_str(), X_OK) != 0) {
        Say("bench_load: %s is missing", FleetProgram().c_str());
        return 1;
    }
    TempDir logs("orvix-bench-load");
    Say("bench_load: %d usable cores", UsableCores());
    if (storm) StormSection(logs.Path());
    if (idle) IdleSection(logs.Path());
    return 0;
}
