// Network benchmarks in one process, each beside its baseline in the same run:
//   1. command round trip (median and 99th percentile) for payloads of 50 B, 1 KB and 16 KB;
//   2. command throughput for K host threads x M devices, and one host thread keeping 1000
//      asynchronous commands in flight over 256 devices beside 16 threads of blocking calls;
//   3. report ingestion: M devices sending passage records as fast as the answers come back;
// and the suspects that the figures may point at: Nagle's algorithm on the library's sockets,
// and logging at level 0.
//
// The devices are simulated in this process (devsim::DeviceSim, answering at once on their
// reader threads). The library runs as a host would run it (LibraryHost); the baseline host
// (BaselineHost) answers registrations and then does the least a host must do: a blocking
// client writes an encrypted frame on its own socket and reads the answer. With more host
// threads than devices the baseline's threads take turns on a connection (one exchange at a
// time), while the library keeps several commands in flight on it.
//
// Options: --only=roundtrip|throughput|async|nagle|ingest|log0 runs one part; --config=KxM one
// throughput configuration; --library-only skips the baseline runs (for profiling).
// BENCH_SCALE multiplies every measuring time.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BaselineHost.h"
#include "BenchSupport.h"
#include "DeviceSim.h"
#include "LibraryHost.h"
#include "Payloads.h"
#include "orvix.h"

using namespace bench;

namespace {

constexpr uint16_t kCmd = 22;  // COM_SET_TIME_YX: the device answers with an empty payload
// Capacity of the answer buffers. LibraryCommand tells the library that it may write this many
// bytes, so a buffer handed to it must be at least this large.
constexpr int kAnswerCap = ORVIX_MAX_PAYLOAD;
constexpr int kRoundTripRounds = 6;
constexpr int kRoundTripCallsPerRound = 500;
// Ends a side early when its calls are slow: 6 x 500 = 3000 calls fit into 4 s as long as one
// takes no more than about 1.33 ms on average. BENCH_SCALE changes this cap, not the number of
// calls.
constexpr double kRoundTripMaxSecondsPerSide = 4.0;
// At scale 1 a round lasts 1.5 s / 3 = 0.5 s. Nagle does not split the time: it spends the whole
// 1.5 s on a single run per socket setting.
constexpr double kThroughputSeconds = 1.5;  // per side, in kThroughputRounds rounds
constexpr int kThroughputRounds = 3;
constexpr double kIngestSeconds = 1.0;

struct Settings {
    double scale = 1.0;  // BENCH_SCALE: multiplies the measuring times (e.g. 0.2 for a quick look)
    std::string only;    // --only=roundtrip|throughput|async|nagle|ingest|log0: that part alone
    // Zero in onlyK means that no configuration was chosen. A chosen pair has to be one that
    // Throughput loops over, K of 1, 4 or 16 and M of 1, 16, 64 or 256; another pair matches none
    // and measures nothing.
    int onlyK = 0, onlyM = 0;  // --config=KxM: that throughput configuration alone
    bool libraryOnly = false;  // --library-only: no baseline runs (for profiling the library)
};
Settings g_settings;

// A command text of exactly size bytes (at least 50): the set-time command with its text
// padded by digits.
std::string Payload(size_t size) {
    // Head and tail are 46 and 4 bytes, 50 together, which is where the lower limit comes from.
    // Payload(50) therefore carries an empty time text and Payload(1024) 974 digits.
    const std::string head = "{\"command\":\"COM_SET_TIME_YX\",\"data\":[{\"time\":\"";
    const std::string tail = "\"}]}";
    std::string pad;
    size_t fixed = head.size() + tail.size();
    for (size_t i = 0; fixed + i < size; ++i) pad.push_back(static_cast<char>('0' + i % 10));
    return head + pad + tail;
}

// Builds a 20-character id by padding n with zeros behind the prefix: "LTP1x" and n = 7 give
// "LTP1x" followed by 000000000000007. The prefix has to be short enough to leave room for the
// digits of n.
std::string DeviceId(const std::string& prefix, int n) {
    char num[32];
    snprintf(num, sizeof num, "%0*d", static_cast<int>(20 - prefix.size()), n);
    return prefix + num;
}

// Returns a device that has connected and registered, or null after saying why. Register is not
// tried when Connect fails, and a device that fails either step is destroyed here, so callers
// never hold a half-started one.
std::unique_ptr<devsim::DeviceSim> MakeDevice(uint16_t port, const std::string& id) {
    devsim::Options o;
    o.port = port;
    o.id = id;
    auto d = std::make_unique<devsim::DeviceSim>(o);
    if (!d->Connect(3000) || !d->Register(5000)) {
        Say("device %s could not connect and register: %s", id.c_str(), d->LastError().c_str());
        return nullptr;
    }
    return d;
}

// M devices registered with the library (waits until every one is on line) and M with the
// baseline host; false when any is missing.
struct DeviceSet {
    // The four vectors run in parallel: index i stands for one library device, its id, one
    // baseline device and the baseline's connection to it.
    std::vector<std::unique_ptr<devsim::DeviceSim>> lib, base;
    std::vector<std::string> libIds;
    std::vector<std::shared_ptr<BaselineConn>> baseConns;

    // Fills an empty set. The devices are created one after another; then both hosts are polled,
    // because a device that has finished registering is not yet proof that the host lists it. On
    // false the set may be partly filled, and the destructor closes what was made.
    bool Make(const LibraryHost& library, BaselineHost& baseline, const std::string& tag, int m) {
        // Makes the ids of every set in this process different, so a host cannot mistake new
        // devices for those of an earlier set.
        static int serial = 0;
        ++serial;
        for (int i = 0; i < m; ++i) {
            std::string lid = DeviceId("L" + tag + std::to_string(serial) + "x", i);
            std::string bid = DeviceId("B" + tag + std::to_string(serial) + "x", i);
            auto l = MakeDevice(library.Port(), lid);
            auto b = MakeDevice(baseline.Port(), bid);
            if (!l || !b) return false;
            lib.push_back(std::move(l));
            base.push_back(std::move(b));
            libIds.push_back(lid);
            baseConns.push_back(nullptr);
        }
        // One deadline for all devices together, not 10 s for each, so a set that cannot come up
        // costs about 10 s of polling at most.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (int i = 0; i < m; ++i) {
            while (Orvix_IsOnline(libIds[i].c_str()) != ORVIX_ONLINE && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (Orvix_IsOnline(libIds[i].c_str()) != ORVIX_ONLINE) return false;
            while (!(baseConns[i] = baseline.Find(base[i]->IdText())) && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!baseConns[i]) return false;
        }
        return true;
    }
    // Closes every device before any is destroyed and empties the set. A second call finds empty
    // vectors and does nothing, which matters because the destructor calls it too.
    void Close() {
        for (auto& d : lib) d->Close();
        for (auto& d : base) d->Close();
        lib.clear();
        base.clear();
        libIds.clear();
        baseConns.clear();
    }
    ~DeviceSet() { Close(); }
};

// One blocking command through the library's C interface. len carries the buffer's capacity in and
// is not read afterwards, since success is all that counts here. Threads that call this at the
// same time need separate answer buffers.
bool LibraryCommand(const std::string& id, const std::string& text, std::vector<char>& answer) {
    int32_t len = kAnswerCap;
    int rc = Orvix_Common(id.c_str(), kCmd, text.c_str(), static_cast<int32_t>(text.size()),
                          answer.data(), &len);
    return rc == ORVIX_OK;
}

double Micros(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

// Times of the successful calls in microseconds. Failed calls are counted apart and leave no
// sample, so a time-out does not show up in the percentiles.
struct Latencies {
    std::vector<double> lib, base;
    uint64_t libFailed = 0, baseFailed = 0;
};

// Alternating blocks of calls on each side, so that both see the same machine.
Latencies MeasureRoundTrip(const std::string& libId, BaselineConn& conn, const std::string& text) {
    Latencies r;
    std::vector<char> answer(kAnswerCap);
    std::string baseAnswer;
    // These 100 calls to each side leave no sample. RoundTrip adds the same 100 to its count of
    // answered calls, so the two numbers have to change together.
    for (int i = 0; i < 100; ++i) {  // warm-up
        LibraryCommand(libId, text, answer);
        BaselineHost::Command(conn, kCmd, text, &baseAnswer);
    }
    double libSeconds = 0, baseSeconds = 0;
    const double cap = kRoundTripMaxSecondsPerSide * g_settings.scale;
    for (int round = 0; round < kRoundTripRounds; ++round) {
        auto start = Clock::now();
        // Time used in earlier blocks counts against the cap along with the current block. Once a
        // side has used it up, its later blocks end before their first call, while the other side
        // goes on.
        for (int i = 0; i < kRoundTripCallsPerRound && libSeconds + SecondsSince(start) < cap;
             ++i) {
            auto t0 = Clock::now();
            bool ok = LibraryCommand(libId, text, answer);
            auto t1 = Clock::now();
            if (ok)
                r.lib.push_back(Micros(t0, t1));
            else
                ++r.libFailed;
        }
        libSeconds += SecondsSince(start);
        start = Clock::now();
        for (int i = 0; i < kRoundTripCallsPerRound && baseSeconds + SecondsSince(start) < cap;
             ++i) {
            auto t0 = Clock::now();
            bool ok = BaselineHost::Command(conn, kCmd, text, &baseAnswer);
            auto t1 = Clock::now();
            if (ok)
                r.base.push_back(Micros(t0, t1));
            else
                ++r.baseFailed;
        }
        baseSeconds += SecondsSince(start);
    }
    return r;
}

std::string SizeName(size_t size) {
    if (size >= 1024) return std::to_string(size / 1024) + " KB";
    return std::to_string(size) + " B";
}

// Quotients are library over baseline, so lower is better: 60 us beside 50 us gives 1.20, within
// 1.50. Without targets the last two columns show a dash and no verdict is given.
void RoundTripRows(const std::string& label, Latencies& r, bool withTargets) {
    double lp50 = Percentile(r.lib, 0.5), bp50 = Percentile(r.base, 0.5);
    double lp99 = Percentile(r.lib, 0.99), bp99 = Percentile(r.base, 0.99);
    double q50 = lp50 / bp50, q99 = lp99 / bp99;
    Row("1 round trip", label + " p50 (us)", Fmt(lp50, 1), Fmt(bp50, 1), Fmt(q50, 2),
        withTargets ? "<= 1.50" : "-", withTargets ? Verdict(q50 <= 1.5) : "-");
    Row("1 round trip", label + " p99 (us)", Fmt(lp99, 1), Fmt(bp99, 1), Fmt(q99, 2),
        withTargets ? "<= 2.00" : "-", withTargets ? Verdict(q99 <= 2.0) : "-");
    if (r.libFailed || r.baseFailed)
        Say("  %s: %llu library calls and %llu baseline calls failed", label.c_str(),
            static_cast<unsigned long long>(r.libFailed),
            static_cast<unsigned long long>(r.baseFailed));
}

void RoundTrip(const LibraryHost& library, BaselineHost& baseline) {
    Say("[1] command round trip, one device answering at once");
    for (size_t size : {size_t{50}, size_t{1024}, size_t{16384}}) {
        DeviceSet set;
        if (!set.Make(library, baseline, "RT", 1)) {
            Say("  devices for %s missing; skipped", SizeName(size).c_str());
            continue;
        }
        const std::string text = Payload(size);
        Latencies r = MeasureRoundTrip(set.libIds[0], *set.baseConns[0], text);
        RoundTripRows(SizeName(size), r, size <= 1024);
        long listed = LibraryHost::ListedRequests(set.libIds[0]);
        Say("  %s: %zu + %zu samples; %ld requests still listed on the library's connection",
            SizeName(size).c_str(), r.lib.size(), r.base.size(), listed);
        // The label counts the timed successes and the warm-up calls: 3000 + 100 = 3100 when no
        // call failed and the cap was not reached. A listed number close to that would mean that
        // answered requests stay in the connection's list.
        if (size == 1024)
            Row("1 round trip",
                "requests listed after " + std::to_string(r.lib.size() + 100) + " answered calls",
                std::to_string(listed), "-", "-", "-", "-");
    }
}

// K threads issue commands back to back for the given time; returns commands per second.
// The process's CPU seconds per command of the last RunThreads (devices included: they do
// the same work for both sides, so the difference is the host's).
thread_local double t_cpuPerCall = 0;

// Starts k threads that wait for go, releases them together and joins them when the time is over.
// call(t, i) gets the thread's number and its running call number and returns success. It runs on
// k threads at once, so data it writes must be split by t. The rate counts successes; failures go
// to *failed unless that is null.
template <typename Call>
double RunThreads(int k, double seconds, Call call, uint64_t* failed) {
    const double cpu0 = ProcessCpuSeconds();
    std::atomic<uint64_t> done{0}, bad{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // A plain variable, written once before go is set. The threads read it after seeing go true,
    // and that atomic store and load put the two in order; setting end after go would be a data
    // race.
    Clock::time_point end;
    for (int t = 0; t < k; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            uint64_t n = 0, b = 0;
            // The clock is checked between calls, so a blocking call begun just before end is
            // finished and counted. The elapsed time below is measured after the joins and
            // includes that overrun.
            for (uint64_t i = 0; Clock::now() < end; ++i) {
                if (call(t, i))
                    ++n;
                else
                    ++b;
            }
            // Counted locally and added once at the end, so the threads do not fight over one
            // cache line during the measurement.
            done += n;
            bad += b;
        });
    }
    auto start = Clock::now();
    end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto& th : threads) th.join();
    double elapsed = SecondsSince(start);
    // Overwritten by every run and visible to the calling thread alone, so a caller must read it
    // on the same thread before its next run. The CPU time of failed calls is spread over the
    // successful ones, and max keeps the divisor at 1 when none succeeded.
    t_cpuPerCall = (ProcessCpuSeconds() - cpu0) / static_cast<double>(std::max<uint64_t>(1, done));
    if (failed) *failed = bad.load();
    return static_cast<double>(done.load()) / elapsed;
}

struct ThroughputResult {
    double lib = 0, base = 0;
    double libCpuUs = 0, baseCpuUs = 0;  // process CPU per command, microseconds
    uint64_t libFailed = 0, baseFailed = 0;
};

// Alternating rounds on each side; the median round of each side counts.
ThroughputResult MeasureThroughput(DeviceSet& set, int k, const std::string& text) {
    const int m = static_cast<int>(set.libIds.size());
    const double seconds = kThroughputSeconds * g_settings.scale / kThroughputRounds;
    ThroughputResult r;
    std::vector<std::vector<char>> answers(static_cast<size_t>(k), std::vector<char>(kAnswerCap));
    std::vector<double> lib, base, libCpu, baseCpu;
    for (int round = 0; round < kThroughputRounds; ++round) {
        uint64_t failed = 0;
        lib.push_back(RunThreads(
            k, seconds,
            [&](int t, uint64_t i) {
                // Thread t starts at device t and moves on by k. With k = 4 and m = 16, thread 1
                // takes devices 1, 5, 9, 13 and then 1 again, so no two threads share a device.
                // With m = 1 every thread comes out at device 0 and the commands overlap on one
                // connection.
                size_t d = static_cast<size_t>((static_cast<uint64_t>(t) + i * k) % m);
                return LibraryCommand(set.libIds[d], text, answers[static_cast<size_t>(t)]);
            },
            &failed));
        libCpu.push_back(t_cpuPerCall * 1e6);
        r.libFailed += failed;
        if (g_settings.libraryOnly) continue;
        base.push_back(RunThreads(
            k, seconds,
            [&](int t, uint64_t i) {
                size_t d = static_cast<size_t>((static_cast<uint64_t>(t) + i * k) % m);
                return BaselineHost::Command(*set.baseConns[d], kCmd, text, nullptr);
            },
            &failed));
        baseCpu.push_back(t_cpuPerCall * 1e6);
        r.baseFailed += failed;
    }
    r.lib = Percentile(lib, 0.5);
    r.base = Percentile(base, 0.5);
    r.libCpuUs = Percentile(libCpu, 0.5);
    r.baseCpuUs = Percentile(baseCpu, 0.5);
    return r;
}

void Throughput(const LibraryHost& library, BaselineHost& baseline) {
    Say("[2] command throughput, K host threads x M devices, %.1f s per side in %d rounds",
        kThroughputSeconds * g_settings.scale, kThroughputRounds);
    const std::string text = Payload(50);
    for (int k : {1, 4, 16}) {
        for (int m : {1, 16, 64, 256}) {
            if (g_settings.onlyK != 0 && (k != g_settings.onlyK || m != g_settings.onlyM)) continue;
            DeviceSet set;
            if (!set.Make(library, baseline, "TP", m)) {
                Say("  devices for K=%d M=%d missing; skipped", k, m);
                continue;
            }
            ThroughputResult r = MeasureThroughput(set, k, text);
            // With more threads than devices the library has one connection per device and
            // the baseline one per thread: shown, held to nothing.
            const double q = r.lib / r.base;
            const bool target = k <= m;
            Row("2 throughput",
                "K=" + std::to_string(k) + " M=" + std::to_string(m) + " (commands/s)",
                Fmt(r.lib, 0), Fmt(r.base, 0), Fmt(q, 2), target ? ">= 0.80" : "-",
                target ? Verdict(q >= 0.8) : "-");
            if (k == 16)
                Row("2 throughput",
                    "  K=16 M=" + std::to_string(m) + " CPU per command, devices incl. (us)",
                    Fmt(r.libCpuUs, 1), Fmt(r.baseCpuUs, 1), Fmt(r.libCpuUs / r.baseCpuUs, 2), "-",
                    "-");
            long listed = LibraryHost::ListedRequests(set.libIds[0]);
            Say("  K=%d M=%d: library %.0f/s (%llu failed, %.1f us CPU each), baseline %.0f/s "
                "(%llu failed, %.1f us CPU each); %ld requests listed on the first device's "
                "connection",
                k, m, r.lib, static_cast<unsigned long long>(r.libFailed), r.libCpuUs, r.base,
                static_cast<unsigned long long>(r.baseFailed), r.baseCpuUs, listed);
        }
    }
}

// ---- Asynchronous commands ----------------------------------------------------------------

// One host thread keeps up to kAsyncInFlight asynchronous commands in flight over the devices:
// it issues while fewer are open and otherwise waits briefly for completions.
constexpr int kAsyncInFlight = 1000;
constexpr int kAsyncDevices = 256;
// An absolute rate, unlike the quotients that judge the round trip and blocking throughput. The
// target text in Async's row repeats the number and has to change with it.
constexpr double kAsyncTargetPerSecond = 100000;

// Shared between the issuing thread and the callback. open counts the slots taken, at most
// kAsyncInFlight, because a single thread takes them and checks the count first.
struct AsyncState {
    std::atomic<int64_t> open{0};
    std::atomic<uint64_t> answered{0}, failed{0};
};

// Counts the outcome first and frees the slot last, with release order. A thread that then reads
// open as 0 with acquire order also sees all the answered and failed counts, although those are
// relaxed.
void OnAsyncAnswer(void* user, const char*, uint16_t, int result, const char*, int32_t) {
    auto* state = static_cast<AsyncState*>(user);
    if (result == ORVIX_OK)
        state->answered.fetch_add(1, std::memory_order_relaxed);
    else
        state->failed.fetch_add(1, std::memory_order_relaxed);
    state->open.fetch_sub(1, std::memory_order_release);
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct AsyncResult {
    double perSecond = 0, cpuUs = 0, issuerCpuUs = 0;
    uint64_t failed = 0, refused = 0;
};

AsyncResult RunAsync(const std::vector<std::string>& ids, const std::string& text, double seconds) {
    AsyncState state;
    AsyncResult r;
    const double cpu0 = ProcessCpuSeconds(), thread0 = ThreadCpuSeconds();
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    size_t next = 0;
    while (Clock::now() < end) {
        if (state.open.load(std::memory_order_acquire) >= kAsyncInFlight) {
            std::this_thread::yield();
            continue;
        }
        // The slot is taken before the call, because an answer may arrive on another thread before
        // the call returns; counting afterwards could take open below zero. For a refused call the
        // slot is given back below, which counts on no callback coming for it.
        state.open.fetch_add(1, std::memory_order_relaxed);
        // Takes the devices in turn: with 256 of them and 1000 slots, about four commands are open
        // on each.
        const std::string& id = ids[next++ % ids.size()];
        if (Orvix_CommonAsync(id.c_str(), kCmd, text.c_str(), static_cast<int32_t>(text.size()),
                              &OnAsyncAnswer, &state) != ORVIX_OK) {
            state.open.fetch_sub(1, std::memory_order_relaxed);
            ++r.refused;
        }
    }
    // The commands still open count once they end (bounded by the command time-out).
    const auto drainBy = Clock::now() + std::chrono::seconds(10);
    while (state.open.load() > 0 && Clock::now() < drainBy)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double elapsed = SecondsSince(start);
    const uint64_t done = state.answered.load();
    r.perSecond = static_cast<double>(done) / elapsed;
    r.cpuUs = (ProcessCpuSeconds() - cpu0) * 1e6 / static_cast<double>(std::max<uint64_t>(1, done));
    r.issuerCpuUs =
        (ThreadCpuSeconds() - thread0) * 1e6 / static_cast<double>(std::max<uint64_t>(1, done));
    r.failed = state.failed.load();
    return r;
}

void Async(const LibraryHost& library, BaselineHost& baseline) {
    Say("[2c] asynchronous commands: 1 host thread, %d in flight, over %d devices, beside 16 "
        "threads of blocking calls",
        kAsyncInFlight, kAsyncDevices);
    DeviceSet set;
    if (!set.Make(library, baseline, "AS", kAsyncDevices)) {
        Say("  devices missing; skipped");
        return;
    }
    const std::string text = Payload(50);
    const double seconds = kThroughputSeconds * g_settings.scale / kThroughputRounds;
    std::vector<double> async, asyncCpu, issuerCpu;
    uint64_t failed = 0, refused = 0;
    for (int round = 0; round < kThroughputRounds; ++round) {
        AsyncResult a = RunAsync(set.libIds, text, seconds);
        async.push_back(a.perSecond);
        asyncCpu.push_back(a.cpuUs);
        issuerCpu.push_back(a.issuerCpuUs);
        failed += a.failed;
        refused += a.refused;
    }
    ThroughputResult blocking = MeasureThroughput(set, 16, text);
    const double rate = Percentile(async, 0.5);
    const double cpu = Percentile(asyncCpu, 0.5);
    Row("2 throughput", "async 1 thread x 1000 in flight, M=256 (commands/s)", Fmt(rate, 0),
        Fmt(blocking.base, 0), Fmt(rate / blocking.base, 2), ">= 100000/s",
        Verdict(rate >= kAsyncTargetPerSecond));
    Row("2 throughput", "  library blocking K=16 M=256 beside async (commands/s)",
        Fmt(blocking.lib, 0), Fmt(blocking.base, 0), Fmt(blocking.lib / blocking.base, 2), "-",
        "-");
    Row("2 throughput", "  async CPU per command, devices incl. (us)", Fmt(cpu, 1),
        Fmt(blocking.baseCpuUs, 1), Fmt(cpu / blocking.baseCpuUs, 2), "-", "-");
    Row("2 throughput", "  library blocking K=16 CPU per command, devices incl. (us)",
        Fmt(blocking.libCpuUs, 1), Fmt(blocking.baseCpuUs, 1),
        Fmt(blocking.libCpuUs / blocking.baseCpuUs, 2), "-", "-");
    Row("2 throughput", "  async issuing thread CPU per command (us)",
        Fmt(Percentile(issuerCpu, 0.5), 2), "-", "-", "-", "-");
    Say("  async: %.0f/s (%llu failed, %llu refused), %.1f us CPU each; blocking 16 threads: "
        "library %.0f/s, baseline %.0f/s",
        rate, static_cast<unsigned long long>(failed), static_cast<unsigned long long>(refused),
        cpu, blocking.lib, blocking.base);
}

// Clears TCP_NODELAY on the library's sockets of these devices (Nagle's algorithm on).
void EnableNagle(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
        int fd = LibraryHost::ConnectionSocket(id);
        int zero = 0;
        if (fd > 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &zero, sizeof zero);
    }
}

void Nagle(const LibraryHost& library, BaselineHost& baseline) {
    Say("[2b] library sockets with and without TCP_NODELAY, several commands in flight");
    const std::string text = Payload(50);
    for (int k : {4, 16}) {
        DeviceSet with, without;
        if (!with.Make(library, baseline, "ND", 1) || !without.Make(library, baseline, "NG", 1)) {
            Say("  devices missing; skipped");
            continue;
        }
        EnableNagle(without.libIds);
        std::vector<std::vector<char>> answers(static_cast<size_t>(k),
                                               std::vector<char>(kAnswerCap));
        const double seconds = kThroughputSeconds * g_settings.scale;
        uint64_t f1 = 0, f2 = 0;
        // All k threads use the one device, so several small frames can be waiting on one socket.
        // That is the case where Nagle's algorithm may hold a frame back until earlier data is
        // acknowledged.
        double on = RunThreads(
            k, seconds,
            [&](int t, uint64_t) {
                return LibraryCommand(with.libIds[0], text, answers[static_cast<size_t>(t)]);
            },
            &f1);
        double off = RunThreads(
            k, seconds,
            [&](int t, uint64_t) {
                return LibraryCommand(without.libIds[0], text, answers[static_cast<size_t>(t)]);
            },
            &f2);
        Row("2 throughput", "K=" + std::to_string(k) + " M=1 Nagle on / TCP_NODELAY (commands/s)",
            Fmt(off, 0), Fmt(on, 0), Fmt(off / on, 2), "-", "-");
    }
}

// Here the devices drive the load: one thread per device sends a record, waits for the host's
// answer and sends the next, so at most one record per device is open. Thread t uses device t and
// text t and nothing of another thread.
void Ingestion(const LibraryHost& library, BaselineHost& baseline) {
    Say("[3] report ingestion: passage records as fast as the answers come back, %.1f s per side",
        kIngestSeconds * g_settings.scale);
    for (int m : {1, 16, 256}) {
        DeviceSet set;
        if (!set.Make(library, baseline, "IN", m)) {
            Say("  devices for M=%d missing; skipped", m);
            continue;
        }
        std::vector<std::string> libTexts, baseTexts;
        for (int i = 0; i < m; ++i) {
            libTexts.push_back(devsim::RecordReportText(set.lib[i]->IdText(), 1));
            baseTexts.push_back(devsim::RecordReportText(set.base[i]->IdText(), 1));
        }
        const double seconds = kIngestSeconds * g_settings.scale;
        // The counter is not reset between runs, so the delivered number is the difference taken
        // around this run.
        const uint64_t delivered0 = LibraryHost::s_reports.load();
        uint64_t f1 = 0, f2 = 0;
        double lib = RunThreads(
            m, seconds,
            [&](int t, uint64_t) {
                return set.lib[t]->SendReport(devsim::kCmdRecord, libTexts[t], 3000).has_value();
            },
            &f1);
        const uint64_t delivered = LibraryHost::s_reports.load() - delivered0;
        const uint64_t base0 = baseline.m_reports.load();
        double base = RunThreads(
            m, seconds,
            [&](int t, uint64_t) {
                return set.base[t]->SendReport(devsim::kCmdRecord, baseTexts[t], 3000).has_value();
            },
            &f2);
        const uint64_t baseDelivered = baseline.m_reports.load() - base0;
        Row("3 ingestion", "M=" + std::to_string(m) + " (records/s answered)", Fmt(lib, 0),
            Fmt(base, 0), Fmt(lib / base, 2), "-", "-");
        Say("  M=%d: library %llu delivered to the callback, %.0f/s answered (%llu unanswered); "
            "baseline %llu delivered, %.0f/s answered (%llu unanswered)",
            m, static_cast<unsigned long long>(delivered), lib, static_cast<unsigned long long>(f1),
            static_cast<unsigned long long>(baseDelivered), base,
            static_cast<unsigned long long>(f2));
    }
}

// The same round trip and throughput with the library logging everything (level 0).
void LogLevelZero(const std::string& logDir, BaselineHost& baseline) {
    Say("[1b] log level 0: every payload logged");
    // main has stopped its own library host before it calls this. The one here starts at level 0
    // in place of main's level 2 and uses the same log directory.
    LibraryHost library;
    if (!library.Start(logDir, 0)) {
        Say("  the library did not start; skipped");
        return;
    }
    {
        DeviceSet set;
        if (set.Make(library, baseline, "LG", 1)) {
            Latencies r = MeasureRoundTrip(set.libIds[0], *set.baseConns[0], Payload(1024));
            double q = Percentile(r.lib, 0.5) / Percentile(r.base, 0.5);
            Row("1 round trip", "1 KB p50 at log level 0 (us)", Fmt(Percentile(r.lib, 0.5), 1),
                Fmt(Percentile(r.base, 0.5), 1), Fmt(q, 2), "-", "-");
        }
    }
    {
        DeviceSet set;
        if (set.Make(library, baseline, "LT", 16)) {
            ThroughputResult r = MeasureThroughput(set, 4, Payload(50));
            Row("2 throughput", "K=4 M=16 at log level 0 (commands/s)", Fmt(r.lib, 0),
                Fmt(r.base, 0), Fmt(r.lib / r.base, 2), "-", "-");
        }
    }
    library.Stop();
}

}  // namespace

// Without --only every part is wanted. A name that fits no part selects nothing, and the program
// starts the hosts and ends without measuring.
bool Wanted(const char* part) { return g_settings.only.empty() || g_settings.only == part; }

int main(int argc, char** argv) {
    // A write to a socket whose other end has closed then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // The floor also catches text that is no number: atof gives 0 for it and the scale becomes
    // 0.05.
    if (const char* s = getenv("BENCH_SCALE")) g_settings.scale = std::max(0.05, atof(s));
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--only=", 0) == 0) g_settings.only = a.substr(7);
        if (a == "--library-only") g_settings.libraryOnly = true;
        // A valid KxM also selects the throughput part. Options are taken in order, so a later
        // --only replaces that choice.
        if (a.rfind("--config=", 0) == 0 &&
            sscanf(a.c_str() + 9, "%dx%d", &g_settings.onlyK, &g_settings.onlyM) == 2)
            g_settings.only = "throughput";
    }
    // Both ends of every connection live in this process: M=256 needs 256 connections to each
    // host, 1024 sockets in all.
    RaiseDescriptorLimit();
    TempDir logs("orvix-bench-net");
    Say("bench_net: %d usable cores; logs in %s", UsableCores(), logs.Path().c_str());

    // Takes the baseline devices of the command parts and stays up to the end, because the level 0
    // part needs it after the first library host has stopped.
    BaselineHost clientHost;
    if (!clientHost.Start(BaselineHost::Mode::Client)) {
        Say("the baseline host did not start");
        return 1;
    }
    {
        LibraryHost library;
        if (!library.Start(logs.Path(), 2)) {
            Say("the library did not start");
            return 1;
        }
        if (Wanted("roundtrip")) RoundTrip(library, clientHost);
        if (Wanted("throughput")) Throughput(library, clientHost);
        if (Wanted("async")) Async(library, clientHost);
        if (Wanted("nagle")) Nagle(library, clientHost);
        // Ingestion has a baseline host of its own, in serving mode, started when that part is
        // wanted. Stop is called in either case.
        BaselineHost serveHost;
        if (Wanted("ingest") && serveHost.Start(BaselineHost::Mode::Serve))
            Ingestion(library, serveHost);
        serveHost.Stop();
        library.Stop();
    }
    if (Wanted("log0")) LogLevelZero(logs.Path(), clientHost);
    clientHost.Stop();
    return 0;
}
