// What orvix-host knows about its devices, filled by the library's callbacks: the devices that
// registered and were accepted, the registration policy, and a count of each kind of event for
// the console's wait commands. The callbacks print one event line each.
//
// Threads: the callbacks run on the library's threads; the console reads from its own thread.
// Every method takes m_mutex (a leaf, never held while printing or calling the library).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace host {

enum class EventKind {
    Register,
    Heartbeat,
    Status,
    Record,
    Event,
    Offline,
    Discovery,
    Other,
    Late
};
constexpr int kEventKinds = 9;

// "register", "heartbeat", ... as used in the event lines and by wait-event.
const char* EventKindName(EventKind kind);
bool ParseEventKind(const std::string& name, EventKind& kind);

struct KnownDevice {
    std::string id;
    std::string summary;     // fields of the registration message
    std::string registered;  // local time of the (last) registration
};

class HostState {
public:
    // allow: the identifiers whose registration is accepted; empty accepts every device.
    explicit HostState(std::set<std::string> allow);

    // Installs the three callbacks of the library; they report to this object. Call once,
    // before Orvix_Init. The object must outlive Orvix_Release.
    void InstallCallbacks();

    // Answers that came after their command had timed out (the library's count of answers
    // that matched no waiting command grew by `added` to `total`): prints a "late" event.
    // Any thread.
    void OnLateAnswers(const std::string& id, uint64_t added, uint64_t total);

    // Devices accepted at registration so far, by identifier (on line or not).
    std::vector<KnownDevice> KnownDevices() const;

    // Waits until more than `after` events of the kind have arrived since start, or until the
    // deadline or until stop() returns true (polled every 50 ms). True when they have.
    template <typename Stop>
    bool WaitEvent(EventKind kind, uint64_t after, std::chrono::steady_clock::time_point deadline,
                   Stop stop) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_counts[static_cast<int>(kind)] <= after) {
            if (stop() || std::chrono::steady_clock::now() >= deadline) return false;
            m_cv.wait_for(lock, std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    static bool OnDevice(const char* id, uint16_t cmd, const char* json, int32_t len);
    static void OnNeedResponse(const char* id, uint16_t cmd, const char* json, int32_t len,
                               char* answer, int32_t* answerLen);
    static void OnOffline(const char* id);

    bool Accepts(const std::string& id) const;
    void Count(EventKind kind);

    static HostState* s_instance;

    const std::set<std::string> m_allow;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::map<std::string, KnownDevice> m_known;
    uint64_t m_counts[kEventKinds] = {};
};

}  // namespace host
