// devsim::Lane: the life of one simulated device in orvix-devsim: (re)connect and register
// with a bounded backoff, heartbeats, passage records, status and event reports on their
// clocks (records through a RecordOutbox, so unacknowledged ones are sent again), and the
// lane-level field faults: stop reading, fall silent, and open a second connection under the
// same identifier.
//
// Threads: Run is the lane's own thread; Counts may be called from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "DeviceSim.h"
#include "RecordOutbox.h"

namespace devsim {

struct LaneSettings {
    long heartbeatMs = 5000;  // 0: no heartbeats
    long recordEveryMs = 0;   // 0: no records
    int recordAckMs = 3000;   // how long a record waits for the host's answer
    size_t recordCapacity = 10000;
    long statusEveryMs = 0;        // 0: no device status reports
    long eventEveryMs = 0;         // 0: no event reports (both sent without waiting for an answer)
    long stopReadingAfterS = 0;    // after registering, stop reading the socket; 0: never
    long silentAfterS = 0;         // after registering, send nothing, keep the socket; 0: never
    bool reconnectSameId = false;  // once, a second connection under the same identifier,
                                   // the first left open and mute
    bool verbose = false;
    std::string keylog;  // key log appended at each registration; empty: none
};

struct LaneCounts {
    bool registered = false;  // registered on a connection the host has not ended
    uint64_t heartbeats = 0;
    uint64_t reconnects = 0;  // registered again after losing the host
    uint64_t stoppedReading = 0;
    uint64_t silenced = 0;
    uint64_t sameIdConnections = 0;  // second connections opened under the same identifier
    Counters device;                 // over both connections
    RecordCounts records;
};

class Lane {
public:
    Lane(const Options& device, const LaneSettings& settings);
    ~Lane();

    // Runs until stop is set, then closes the connections.
    void Run(const std::atomic<bool>& stop);
    LaneCounts Counts() const;

private:
    using Clock = std::chrono::steady_clock;

    bool BringUp(DeviceSim& dev, const std::atomic<bool>& stop);
    void LogKey(const DeviceSim& dev);
    void ApplyFaults(DeviceSim& dev, Clock::duration sinceRegistered);
    void OpenSecondConnection(const std::atomic<bool>& stop);
    void SendDue(DeviceSim& dev, Clock::time_point now);
    DeviceSim& Active() { return *m_devices[m_active.load()]; }

    const LaneSettings m_settings;
    std::unique_ptr<DeviceSim> m_devices[2];  // [1] only with reconnectSameId
    std::atomic<int> m_active{0};
    RecordOutbox m_outbox;
    int m_backoffMs;
    bool m_everConnected = false;
    bool m_readingStopped = false;
    bool m_silent = false;
    bool m_secondOpened = false;
    Clock::time_point m_registeredAt, m_nextHeartbeat, m_nextRecord, m_nextStatus, m_nextEvent;
    uint64_t m_eventSeq = 0;
    std::atomic<bool> m_registered{false};
    std::atomic<uint64_t> m_heartbeats{0}, m_reconnects{0}, m_stoppedReading{0}, m_silenced{0},
        m_sameIdConnections{0};
};

}  // namespace devsim
