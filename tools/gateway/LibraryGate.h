// gateway::LibraryGate: lets the gateway's threads call into the library only while it runs.
// Orvix_Release must overlap no other call, so Close waits for the calls in progress and turns
// every later Enter away. Thread safe.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace gateway {

class LibraryGate {
public:
    // Holds the gate open for one call; check Open() before calling the library.
    class Pass {
    public:
        explicit Pass(LibraryGate& gate) : m_lock(gate.m_mutex), m_open(gate.m_open) {}
        bool Open() const { return m_open; }

    private:
        std::shared_lock<std::shared_mutex> m_lock;
        bool m_open;
    };

    void OpenGate() {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        m_open = true;
    }
    // Waits for the calls in progress; no new ones pass afterwards.
    void Close() {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        m_open = false;
    }

private:
    std::shared_mutex m_mutex;
    bool m_open = false;
};

}  // namespace gateway
