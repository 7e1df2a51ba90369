// gateway::DevicePresence: which devices this gateway holds, kept in line with the library's
// list of reachable devices, and the retained P/gateways/G/devices/ID states that say so.
//
// Rules it keeps: a device is announced online (with its newest connection's address, port
// and time) when it becomes reachable and offline when it goes; a state that could not be
// published is published again on the next Reconcile, and after each reconnect to the broker
// every state is; a state retained under this gateway's id that claims a device it does not
// hold (left by a killed gateway) is set offline as soon as it is seen; a clean stop sets every
// held device offline. The command subscription of a device stays after it went, so that its
// commands are answered "not on line" at once, until another gateway announces it online or
// the gateway stops.
//
// Threads: Check and Seen from device callbacks (inside a LibraryGate pass), Reconcile and
// PublishAllOffline from the main thread, OnState and Whereabouts on the MQTT network thread;
// all thread safe (one mutex, held while the session queues its packets, which never calls
// back).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace gateway {

class MqttSession;
class Topics;

enum class Whereabouts {
    Here,       // held by this gateway now
    WentAway,   // held here last, not reachable now
    Elsewhere,  // another gateway announces it online
    Unknown,    // never seen
};

class DevicePresence {
public:
    DevicePresence(MqttSession& session, const Topics& topics);

    // Subscribes to the device states of every gateway under the prefix.
    void Start();
    // A device sent something: announce it if it is not held yet.
    void Seen(const std::string& id);
    // Brings one device in line with the library (reachable or not, same connection or new).
    void Check(const std::string& id);
    // Compares the whole list with the library's; publishes the states that are due.
    void Reconcile();
    // The broker was (re)connected: its retained states may be gone or stale.
    void RepublishAll() { m_republish = true; }
    // The library has stopped: every held device is offline now; the subscriptions go.
    void PublishAllOffline();
    // A message on P/gateways/GW/devices/ID; false when the topic is not one.
    bool OnState(const std::string& topic, const std::string& payload);
    Whereabouts Where(const std::string& id);
    size_t Held();

    // Devices that went are remembered up to this many; the oldest go first beyond it.
    static constexpr size_t kMaxRemembered = 100000;

private:
    struct Entry {
        std::string ip;
        uint16_t port = 0;
        int64_t sinceMs = 0;
        uint64_t connectionId = 0;
        bool online = false;
        bool published = false;  // the broker has been handed the state
        uint64_t wentAt = 0;     // order of going, for forgetting the oldest
    };

    void Publish(const std::string& id, Entry& e);
    void Forget(const std::string& id);
    void ForgetOldest();

    MqttSession& m_session;
    const Topics& m_topics;
    std::mutex m_mutex;
    std::map<std::string, Entry> m_devices;
    std::set<std::string> m_elsewhere;  // announced online by another gateway
    uint64_t m_goings = 0;
    size_t m_gone = 0;  // entries not online
    bool m_stopped = false;
    std::atomic<bool> m_republish{false};
};

}  // namespace gateway
