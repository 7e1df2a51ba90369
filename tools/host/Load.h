// The console's load command: sends one command to one device a number of times, either one
// after another with Orvix_Common or keeping N in flight with Orvix_CommonAsync, and counts
// the results by code and the commands finished per second.
//
// Threads: Run on the console's thread; the answer callbacks run on the library's threads and
// take m_mutex (a leaf). The object must outlive Orvix_Release when a run left commands in
// flight (Orvix_Release calls their callbacks), so the console keeps it for its whole life.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace host {

struct LoadPlan {
    std::string id;
    uint16_t cmd = 0;
    std::string json;
    uint64_t count = 0;
    int inFlight = 0;  // 0: one after another with Orvix_Common
};

struct LoadReport {
    uint64_t issued = 0;              // commands handed to the library
    uint64_t finished = 0;            // ... with a result
    std::map<int, uint64_t> results;  // result code -> commands
    double seconds = 0;
    bool stopped = false;  // the run was cut short (signal, or in-flight answers not in time)
};

class Load {
public:
    // timeoutMs: the command time-out in force; the wait for the last answers is bounded by it.
    Load(int timeoutMs, const std::atomic<bool>& stop);

    LoadReport Run(const LoadPlan& plan);
    // Commands of an earlier run still waiting for their callbacks.
    uint64_t InFlight() const;

private:
    static void OnAnswer(void* user, const char* id, uint16_t cmd, int result, const char* answer,
                         int32_t answerLen);
    void RunSync(const LoadPlan& plan, LoadReport& report);
    void RunAsync(const LoadPlan& plan, LoadReport& report);
    void Finish(int result);

    const int m_timeoutMs;
    const std::atomic<bool>& m_stop;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_inFlight = 0;
    std::map<int, uint64_t> m_results;  // of the current asynchronous run
    uint64_t m_finished = 0;
};

}  // namespace host
