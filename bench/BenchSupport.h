// Shared pieces of the benchmark programs: the rows they print for bench/run.sh, statistics of
// samples, the machine's figures (cores, limits, resident memory, CPU time), a temporary log
// directory and child processes that are started and ended by their pid.
//
// Rows go to standard output, one per line, tab-separated:
//   ROW <section> <case> <library> <baseline> <ratio> <target> <verdict>
// Everything else the programs say goes to standard error. Fields without a value hold "-".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Prints one row. Thread safe (one write per row).
void Row(const std::string& section, const std::string& name, const std::string& library,
         const std::string& baseline, const std::string& ratio, const std::string& target,
         const std::string& verdict);

// A number with the given digits after the point; "-" for a value that is not finite.
std::string Fmt(double v, int digits);
std::string Verdict(bool met);

// Progress line on standard error.
void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Median and percentiles of a set of samples (sorted in place). q in [0, 1].
double Percentile(std::vector<double>& samples, double q);

double SecondsSince(Clock::time_point start);
uint64_t MonotonicNs();

// Cores this process may run on, and the cores of the machine.
int UsableCores();

// Raises the soft limit of open descriptors to the hard limit, and the hard limit to
// kWantedDescriptors where the process may; returns the new soft limit.
constexpr unsigned long kWantedDescriptors = 65536;
long RaiseDescriptorLimit();

// Resident memory of this process in KiB (VmRSS), and its thread count.
long ResidentKiB();
long ThreadCount();
// CPU seconds (user + system) this process has used so far.
double ProcessCpuSeconds();

// A kernel setting read from /proc (e.g. "/proc/sys/kernel/pid_max"), or fallback.
long ReadProcLong(const char* path, long fallback);
// Tasks (threads) that exist on the machine now, counted from /proc.
long SystemTaskCount();
// Available memory in KiB (MemAvailable).
long AvailableMemoryKiB();

// A fresh directory under /tmp, removed with its files by the destructor.
class TempDir {
public:
    explicit TempDir(const char* prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The directory of the running executable (where its sibling programs are).
std::string ExecutableDir();

// A child program with a pipe to its standard input and one from its standard output.
// The child is ended by its pid only: Finish closes its input (the child's signal to stop),
// waits up to the given time and then kills it.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Start(const std::string& program, const std::vector<std::string>& args);
    // Reads one line of the child's output (without the line feed), waiting at most timeoutMs.
    // False on time-out or end of output.
    bool ReadLine(std::string& line, int timeoutMs);
    // Closes the child's input, waits up to timeoutMs for it to exit, kills it if needed.
    // Returns the exit status as waitpid gives it, or -1.
    int Finish(int timeoutMs);
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

// Splits "key=value key2=value2" words of a line into a lookup; missing keys give fallback.
std::string Field(const std::string& line, const std::string& key,
                  const std::string& fallback = std::string());

}  // namespace bench
