// The library as a host program runs it: started on an ephemeral port of 127.0.0.1 with its log
// in a temporary directory, with callbacks that accept every registration and report and count
// what they see.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace bench {

class LibraryHost {
public:
    // Counters of the callbacks (process-wide, since the library's callbacks are plain
    // functions). Reset by Start.
    static std::atomic<uint64_t> s_registrations;
    static std::atomic<uint64_t> s_heartbeats;
    static std::atomic<uint64_t> s_reports;
    static std::atomic<uint64_t> s_offline;

    // Orvix_SetLogPath(logDir), Orvix_Init(0, logLevel) and the callbacks. False when the
    // library did not start.
    bool Start(const std::string& logDir, int logLevel);
    // Orvix_Release; returns the seconds it took.
    double Stop();
    uint16_t Port() const { return m_port; }

    // The socket of the device's live connection inside the library, or -1.
    static int ConnectionSocket(const std::string& id);
    // Requests listed as sent and awaiting an answer on the device's connection, or -1.
    static long ListedRequests(const std::string& id);

private:
    uint16_t m_port = 0;
    bool m_running = false;
};

}  // namespace bench
