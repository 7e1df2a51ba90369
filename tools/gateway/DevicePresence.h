// gateway::DevicePresence: which devices this gateway holds, kept in line with the library's
// list of reachable devices. For each it keeps the command subscription and the retained
// P/gateways/G/devices/ID state: subscribed and announced online when the device becomes
// reachable, unsubscribed and announced offline when it goes.
//
// Threads: Check and Seen from device callbacks (inside a LibraryGate pass), Reconcile and
// PublishAllOffline from the main thread; all thread safe (one mutex, held while the session
// queues its packets, which never calls back).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace gateway {

class MqttSession;
class Topics;

class DevicePresence {
public:
    DevicePresence(MqttSession& session, const Topics& topics);

    // A device sent something: announce it if it is not held yet.
    void Seen(const std::string& id);
    // Brings one device in line with the library (reachable or not, same connection or new).
    void Check(const std::string& id);
    // Compares the whole list with the library's; republishes every state after RepublishAll.
    void Reconcile();
    // The broker was (re)connected: its retained states may be gone.
    void RepublishAll() { m_republish = true; }
    // The library has stopped: every held device is offline now.
    void PublishAllOffline();
    size_t Held();

private:
    struct Entry {
        std::string ip;
        uint16_t port = 0;
        int64_t sinceMs = 0;
        uint64_t connectionId = 0;
    };

    void Announce(const std::string& id, const Entry& e);
    void Retire(const std::string& id, const Entry& e);

    MqttSession& m_session;
    const Topics& m_topics;
    std::mutex m_mutex;
    std::map<std::string, Entry> m_devices;
    std::atomic<bool> m_republish{false};
};

}  // namespace gateway
