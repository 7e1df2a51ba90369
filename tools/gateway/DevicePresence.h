// gateway::DevicePresence: which devices this gateway holds, kept in line with the library's
// list of reachable devices, and the retained P/gateways/G/devices/ID states that say so.
//
// Rules it keeps: a device is announced online (with its newest connection's address, port
// and time) when it becomes reachable and offline when it goes; a state that could not be
// published is published again on the next Reconcile, and after each reconnect to the broker
// every state is; a state retained under this gateway's id that claims a device it does not
// hold (left by a killed gateway) is set offline as soon as it is seen; a clean stop sets every
// held device offline.
//
// Commands reach a gateway in one of two ways. With a subscription per device (held on the
// session `commandSession` names for the device), a device's command subscription stays after
// it went, so that its commands are answered "not on line" at once, until another gateway
// announces it online or the gateway stops. With one subscription per gateway every gateway
// sees every command. The gateways' own states tell a device claimed by a live gateway from one
// whose gateway has died.
//
// Threads: Check and Seen from device callbacks (inside a LibraryGate pass), Reconcile and
// PublishAllOffline from the main thread, OnState and Whereabouts on the MQTT network thread;
// all thread safe (one mutex, held while the session queues its packets, which never calls
// back).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
    Orphaned,   // announced online by a gateway whose own state is offline now
    Unknown,    // never seen
};

enum class CommandSubscription {
    PerDevice,   // P/devices/ID/commands/+ for each device held (or held last)
    PerGateway,  // P/devices/+/commands/+ once
};

class DevicePresence {
public:
    using SessionFn = std::function<MqttSession&(const std::string& id)>;

    // States on `session`; with a subscription per device, each on `commandSession(id)`.
    DevicePresence(MqttSession& session, const Topics& topics,
                   CommandSubscription commands = CommandSubscription::PerDevice,
                   SessionFn commandSession = nullptr);

    // Subscribes to the device states and the states of every gateway under the prefix (and,
    // with one command subscription per gateway, to every device's commands).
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
    // A message on P/gateways/GW/devices/ID or P/gateways/GW/state; false for other topics.
    bool OnState(const std::string& topic, const std::string& payload);
    Whereabouts Where(const std::string& id);
    size_t Held();

    // Devices that went are remembered up to this many; the oldest go first beyond it.
    static constexpr size_t kMaxRemembered = 100000;
    // Gateways remembered as down (a broker's word; beyond it they count as up).
    static constexpr size_t kMaxGatewaysDown = 4096;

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
    void HoldCommands(const std::string& id);
    void ReleaseCommands(const std::string& id);
    MqttSession& CommandSession(const std::string& id);
    bool OnGatewayState(const std::string& topic, const std::string& payload);
    void Forget(const std::string& id);
    void ForgetOldest();

    MqttSession& m_session;
    const Topics& m_topics;
    std::mutex m_mutex;
    const CommandSubscription m_commands;
    const SessionFn m_commandSession;
    std::map<std::string, Entry> m_devices;
    std::map<std::string, std::string> m_elsewhere;  // device -> the other gateway announcing it
    std::set<std::string> m_gatewaysDown;            // other gateways whose state is offline
    uint64_t m_goings = 0;
    size_t m_gone = 0;  // entries not online
    bool m_stopped = false;
    std::atomic<bool> m_republish{false};
};

}  // namespace gateway
