/*
 * Helpers that the benchmark programs share: output lines, sample statistics, figures read from
 * the kernel, and owners for temporary directories and child processes. Row and Say build their
 * line first and write it under one mutex, so lines of different threads do not mix. Failure is
 * told by value: the /proc readers give -1 or the caller's fallback, and an empty sample set gives
 * NAN, which Fmt prints as a dash. A Child goes from Start through ReadLine calls to Finish, which
 * its destructor calls as well.
 */
#include "BenchSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace bench {

namespace {
std::mutex g_outMutex;

// Works depth first, since rmdir removes only an empty directory. The entry type comes from
// readdir, so a symbolic link is itself unlinked and its target left alone. Errors are ignored and
// leave behind whatever could not be removed.
void RemoveTree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string p = path + "/" + e->d_name;
        if (e->d_type == DT_DIR) RemoveTree(p);
        else unlink(p.c_str());
    }
    closedir(d);
    rmdir(path.c_str());
}

// The colon must follow the key at once, so a key that is just the beginning of a longer field
// name does not match. strtol skips the blanks and stops at the unit: "VmRSS:   2048 kB" gives
// 2048. A missing field gives -1.
long StatusField(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t keyLen = strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, keyLen, key) == 0 && line.size() > keyLen && line[keyLen] == ':')
            return std::strtol(line.c_str() + keyLen + 1, nullptr, 10);
    }
    return -1;
}
}  // namespace

void Row(const std::string& section, const std::string& name, const std::string& library,
         const std::string& baseline, const std::string& ratio, const std::string& target,
         const std::string& verdict) {
    // Fields are joined unescaped, so a tab or line feed inside one would shift the columns for
    // the reader. The flush hands the row on at once even when stdout is a pipe.
    std::string line = "ROW\t" + section + "\t" + name + "\t" + library + "\t" + baseline + "\t" +
                       ratio + "\t" + target + "\t" + verdict + "\n";
    std::lock_guard<std::mutex> lock(g_outMutex);
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

std::string Fmt(double v, int digits) {
    if (!std::isfinite(v)) return "-";
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

std::string Verdict(bool met) { return met ? "met" : "NOT MET"; }

void Say(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_outMutex);
    fprintf(stderr, "%s\n", buf);
}

double Percentile(std::vector<double>& samples, double q) {
    if (samples.empty()) return NAN;
    std::sort(samples.begin(), samples.end());
    // The rank may fall between two samples and is then interpolated: for 10, 20, 30, 40 and q =
    // 0.5, pos is 1.5, so the result is 20 + 10 * 0.5 = 25. hi is clamped so that q = 1 stays on
    // the last sample.
    double pos = q * static_cast<double>(samples.size() - 1);
    size_t lo = static_cast<size_t>(pos);
    size_t hi = std::min(lo + 1, samples.size() - 1);
    double frac = pos - static_cast<double>(lo);
    return samples[lo] + (samples[hi] - samples[lo]) * frac;
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

uint64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int UsableCores() {
    // The affinity mask counts, not the hardware: a process pinned to 4 of 16 cores gets 4.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(std::thread::hardware_concurrency());
}

long RaiseDescriptorLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    // With the privilege for it the hard limit rises too (children inherit it): the load
    // benchmark holds one socket per device in each of two processes.
    if (rl.rlim_max < kWantedDescriptors) {
        rlimit raised{kWantedDescriptors, kWantedDescriptors};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    // Raising the soft limit up to the hard one needs no privilege. The limits are read back so
    // that the result is what the kernel holds, even if the call failed.
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    return static_cast<long>(rl.rlim_cur);
}

long ResidentKiB() { return StatusField("VmRSS"); }
long ThreadCount() { return StatusField("Threads"); }

double ProcessCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long ReadProcLong(const char* path, long fallback) {
    std::ifstream in(path);
    long v = 0;
    if (in >> v) return v;
    return fallback;
}

long SystemTaskCount() {
    long n = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string task = std::string("/proc/") + e->d_name + "/task";
        DIR* t = opendir(task.c_str());
        if (t == nullptr) continue;
        while (dirent* te = readdir(t)) {
            if (te->d_name[0] >= '0' && te->d_name[0] <= '9') ++n;
        }
        closedir(t);
    }
    closedir(proc);
    return n;
}

long AvailableMemoryKiB() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    long value = 0;
    std::string unit;
    while (in >> key >> value >> unit) {
        if (key == "MemAvailable:") return value;
    }
    return -1;
}

TempDir::TempDir(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkdtemp writes the chosen name into its argument, hence the writable copy. On failure m_path
    // stays empty and the destructor removes nothing.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) m_path = buf.data();
}

TempDir::~TempDir() {
    if (!m_path.empty()) RemoveTree(m_path);
}

std::string ExecutableDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string path(buf);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

Child::~Child() { Finish(2000); }

bool Child::Start(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2];
    // Close-on-exec keeps these pipe ends out of other programs started later; a stray copy of the
    // write end would hide the end of input from this child. dup2 clears the flag on descriptors 0
    // and 1.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: the parent has threads.
        dup2(in[0], 0);
        dup2(out[1], 1);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_pid = pid;
    m_in = in[1];
    m_out = out[0];
    return true;
}

bool Child::ReadLine(std::string& line, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The buffer is searched before the deadline is checked, so a line already received is
        // returned even with a time-out of 0. Text after the last line feed stays buffered and is
        // not returned at end of output.
        size_t nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return true;
        }
        if (m_out < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count();
        if (left <= 0) return false;
        pollfd p{m_out, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(std::min<long>(left, 1000)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) continue;
        char buf[4096];
        ssize_t n = read(m_out, buf, sizeof buf);
        if (n <= 0) {
            close(m_out);
            m_out = -1;
            continue;
        }
        m_buffer.append(buf, static_cast<size_t>(n));
    }
}

int Child::Finish(int timeoutMs) {
    // Also the way out for a second call, such as the destructor's after an explicit Finish.
    if (m_pid <= 0) return -1;
    if (m_in >= 0) {
        close(m_in);
        m_in = -1;
    }
    int status = -1;
    // The output pipe stays open while waiting, so a child that is still printing gets no SIGPIPE;
    // one blocked on a full pipe is killed at the deadline.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool reaped = false;
    while (Clock::now() < deadline) {
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            reaped = true;
            break;
        }
        if (r < 0 && errno != EINTR) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
    if (m_out >= 0) {
        close(m_out);
        m_out = -1;
    }
    return status;
}

std::string Field(const std::string& line, const std::string& key, const std::string& fallback) {
    const std::string needle = key + "=";
    size_t pos = 0;
    while ((pos = line.find(needle, pos)) != std::string::npos) {
        // A match counts only at the start of a word: looking up "registered" in "up
        // unregistered=3 registered=1000" passes over the first hit, which follows an 'n', and
        // returns "1000".
        if (pos == 0 || line[pos - 1] == ' ') {
            size_t start = pos + needle.size();
            size_t end = line.find(' ', start);
            return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
        pos += needle.size();
    }
    return fallback;
}

}  // namespace bench
