/*
 * Sends one command repeatedly to a device and tallies the result codes, either blocking on each
 * call or keeping several commands outstanding. In the second mode the calling thread claims a
 * slot under the mutex, sends without it, and the library's callback frees the slot and wakes the
 * sender. Once sending ends, the run waits a bounded time for the remaining answers before it
 * fills in the report. Slots still taken at that point carry over into the next run.
 */
#include "Load.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "orvix.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// Beyond the command time-out, how long the last answers may take: the library reports an
// asynchronous time-out up to half a second late.
constexpr auto kDrainMargin = std::chrono::seconds(2);
// Nothing notifies m_cv when the stop flag is set, so waits are cut into slices to notice it.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

}  // namespace

Load::Load(int timeoutMs, const std::atomic<bool>& stop) : m_timeoutMs(timeoutMs), m_stop(stop) {}

uint64_t Load::InFlight() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inFlight;
}

LoadReport Load::Run(const LoadPlan& plan) {
    LoadReport report;
    const auto start = Clock::now();
    // A negative number also selects the synchronous way.
    if (plan.inFlight <= 0) {
        RunSync(plan, report);
    } else {
        RunAsync(plan, report);
    }
    // Includes the wait for the last answers, not just the sending.
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return report;
}

void Load::RunSync(const LoadPlan& plan, LoadReport& report) {
    char id[ORVIX_ID_SIZE + 8] = {0};
    // Copies at most sizeof id - 1 bytes into a zeroed buffer, so the identifier is terminated
    // even when it had to be cut.
    std::memcpy(id, plan.id.data(), std::min(plan.id.size(), sizeof id - 1));
    std::vector<char> answer(ORVIX_MAX_PAYLOAD, '\0');
    for (uint64_t i = 0; i < plan.count; ++i) {
        if (m_stop.load()) {
            report.stopped = true;
            break;
        }
        // Set anew for each command, because the library gets its address and may change it.
        int32_t answerLen = ORVIX_MAX_PAYLOAD;
        int rc = Orvix_Common(id, plan.cmd, plan.json.data(),
                              static_cast<int32_t>(plan.json.size()), answer.data(), &answerLen);
        ++report.issued;
        ++report.finished;
        ++report.results[rc];
    }
}

void Load::OnAnswer(void* user, const char*, uint16_t, int result, const char*, int32_t) {
    // user is the Load object that RunAsync passed along with the command; the answer text is not
    // used.
    static_cast<Load*>(user)->Finish(result);
}

void Load::Finish(int result) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_results[result];
        ++m_finished;
        if (m_inFlight > 0) --m_inFlight;
    }
    m_cv.notify_all();
}

void Load::RunAsync(const LoadPlan& plan, LoadReport& report) {
    char id[ORVIX_ID_SIZE + 8] = {0};
    std::memcpy(id, plan.id.data(), std::min(plan.id.size(), sizeof id - 1));
    {
        // m_inFlight is not cleared here: callbacks still due from an earlier run will count it
        // down.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results.clear();
        m_finished = 0;
    }
    std::map<int, uint64_t> refused;  // results of commands the library did not take
    // With a time-out of 5000 ms this is 7 seconds, used both while sending and for the final
    // wait.
    const auto bound = std::chrono::milliseconds(m_timeoutMs) + kDrainMargin;
    auto lastProgress = Clock::now();
    while (report.issued < plan.count && !m_stop.load()) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_inFlight >= static_cast<uint64_t>(plan.inFlight)) {
                m_cv.wait_for(lock, kWaitSlice);
                if (m_inFlight >= static_cast<uint64_t>(plan.inFlight)) {
                    // Measured from the last time a slot was obtained. Leaving here makes issued
                    // smaller than count, which marks the run as stopped.
                    if (Clock::now() - lastProgress > bound) break;  // answers stopped coming
                    continue;
                }
            }
            // Counted before the call, since the answer may arrive on another thread before
            // Orvix_CommonAsync returns. The lock is released first because Finish takes the same
            // mutex.
            ++m_inFlight;
        }
        lastProgress = Clock::now();
        int rc = Orvix_CommonAsync(id, plan.cmd, plan.json.data(),
                                   static_cast<int32_t>(plan.json.size()), &Load::OnAnswer, this);
        ++report.issued;
        if (rc != ORVIX_OK) {
            // Not taken: the callback will not come.
            ++refused[rc];
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_inFlight;
        }
    }
    // The last answers, each within its time-out; a signal or a library that never calls back
    // ends the wait.
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = Clock::now() + bound;
    while (m_inFlight > 0 && !m_stop.load() && Clock::now() < deadline) {
        m_cv.wait_for(lock, kWaitSlice);
    }
    report.stopped = m_inFlight > 0 || report.issued < plan.count;
    report.results = m_results;
    report.finished = m_finished;
    // Refused commands count as finished: with 10 issued, 3 refused and 7 answered, finished is
    // 10.
    for (const auto& r : refused) {
        report.results[r.first] += r.second;
        report.finished += r.second;
    }
}

}  // namespace host
