// Watches the library's per-device count of answers that matched no waiting command (an answer
// that came after its command had timed out, or one for no command at all) and reports each
// increase, so that such an answer shows up as a "late" event instead of vanishing.
//
// Threads: Start and Stop from the console's thread; the watch runs on its own thread and calls
// the report function there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace host {

class LateWatch {
public:
    using Report = std::function<void(const std::string& id, uint64_t added, uint64_t total)>;

    explicit LateWatch(Report report);
    ~LateWatch();  // Stop()

    // Starts the watch (after Orvix_Init); it looks every half second.
    void Start();
    // Ends the watch and joins its thread (before Orvix_Release).
    void Stop();

private:
    void Loop();
    void Look();

    const Report m_report;
    std::map<uint64_t, uint64_t> m_seen;  // connection id -> answersLate (watch thread only)
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace host
