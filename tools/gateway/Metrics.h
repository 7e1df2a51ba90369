// gateway::Metrics: the gateway's counters, updated from any thread without locks, and their
// rendering in the Prometheus text format together with the library's own counters.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

struct OrvixStats;

namespace gateway {

// Indexes follow the event kinds of Topics::EventKind.
enum class ReportKind { Heartbeat, Status, Record, Event };
constexpr size_t kReportKinds = 4;

enum class RegistrationOutcome {
    Accepted,
    NotListed,      // allow file: identifier not in the list
    Refused,        // registrar answered without "accept": true
    NoAnswer,       // registrar silent within the time-out, or broker down
    BadIdentifier,  // identifier cannot stand in a topic
};
constexpr size_t kRegistrationOutcomes = 5;

class Metrics {
public:
    Metrics();

    void CountReport(ReportKind kind, bool published);
    void CountRegistration(RegistrationOutcome outcome);
    // A command answered with `result`, `seconds` after its request arrived.
    void CountCommand(int result, double seconds);
    void CountPublishFailure() { ++m_publishFailures; }
    void SetBrokerConnected(bool connected) { m_brokerConnected = connected; }
    bool BrokerConnected() const { return m_brokerConnected.load(); }
    // True while the broker acknowledges: connected, and no QoS 1 publish or probe left
    // without its PUBACK for more than a few seconds.
    void SetBrokerReady(bool ready) { m_brokerReady = ready; }
    bool BrokerReady() const { return m_brokerReady.load(); }
    // A command answered at once because too many wait for devices.
    void CountCommandBusy() { ++m_commandsBusy; }
    // A response topic refused (inside the gateway's prefix, or outside the reply prefix).
    void CountResponseTopicRefused() { ++m_responseTopicsRefused; }
    uint64_t ResponseTopicsRefused() const { return m_responseTopicsRefused.load(); }

    // The exposition text; `library` may be null (the library is not running).
    std::string Render(const OrvixStats* library) const;

    static constexpr size_t kLatencyBuckets = 13;
    static const std::array<double, kLatencyBuckets> kLatencyBoundsS;
    static constexpr int kMaxTrackedResult = 15;  // larger result codes count as "other"

private:
    std::string RenderGateway() const;

    std::array<std::atomic<uint64_t>, kReportKinds> m_published{};
    std::array<std::atomic<uint64_t>, kReportKinds> m_refused{};
    std::array<std::atomic<uint64_t>, kRegistrationOutcomes> m_registrations{};
    std::array<std::atomic<uint64_t>, kMaxTrackedResult + 2> m_commands{};
    std::array<std::atomic<uint64_t>, kLatencyBuckets> m_latency{};  // not cumulative
    std::atomic<uint64_t> m_latencyCount{0};
    std::atomic<uint64_t> m_latencySumUs{0};
    std::atomic<uint64_t> m_publishFailures{0};
    std::atomic<uint64_t> m_commandsBusy{0};
    std::atomic<uint64_t> m_responseTopicsRefused{0};
    std::atomic<bool> m_brokerConnected{false};
    std::atomic<bool> m_brokerReady{false};
};

}  // namespace gateway
