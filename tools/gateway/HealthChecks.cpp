// gateway::HealthChecks: the library's state, the main loop's last turn and the broker's.
#include "HealthChecks.h"

#include "Metrics.h"
#include "orvix.h"

namespace gateway {
namespace {

// Judges liveness by a beat less than five seconds old on the steady clock, which wall-clock
// changes do not move, and by the library handing out its statistics. The constructor beats once,
// so the stall limit counts from construction. Readiness adds the broker's state.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool LibraryRunning() {
    OrvixStats stats{};
    stats.size = sizeof stats;
    return Orvix_GetStats(&stats) == ORVIX_OK;
}

}  // namespace

HealthChecks::HealthChecks(const Metrics& metrics) : m_metrics(metrics) { Beat(); }

// Relaxed order is enough, as no other data is published through this stamp.
void HealthChecks::Beat() { m_lastBeatMs.store(SteadyMs(), std::memory_order_relaxed); }

bool HealthChecks::Live() const {
    const int64_t silent = SteadyMs() - m_lastBeatMs.load(std::memory_order_relaxed);
    return silent < kStallLimit.count() && LibraryRunning();
}

bool HealthChecks::Ready() const { return Live() && m_metrics.BrokerReady(); }

}  // namespace gateway
