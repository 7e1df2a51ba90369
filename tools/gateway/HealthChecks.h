// gateway::HealthChecks: the two answers a supervisor and a balancer ask for. Live: the process
// serves its devices (the library runs and the main loop turns); a broker outage alone never
// makes it false, so a liveness probe does not restart a gateway that only waits for its
// broker. Ready: live, and the broker acknowledges what the gateway publishes.
//
// Threads: Beat from the main loop; Live and Ready from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace gateway {

class Metrics;

class HealthChecks {
public:
    explicit HealthChecks(const Metrics& metrics);

    // The main loop is turning; called on every tick.
    void Beat();
    bool Live() const;
    bool Ready() const;

    // A main loop silent this long counts as wedged.
    static constexpr std::chrono::milliseconds kStallLimit{5000};

private:
    const Metrics& m_metrics;
    std::atomic<int64_t> m_lastBeatMs{0};
};

}  // namespace gateway
