// gateway::DevicePresence: per-device subscription and retained state, driven by the
// library's device list and stats and by the states the broker hands back.
#include "DevicePresence.h"

#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "DeviceList.h"
#include "GatewayLog.h"
#include "GatewayPayloads.h"
#include "MqttSession.h"
#include "Topics.h"
#include "orvix.h"

namespace gateway {
namespace {

// Keeps a table of the devices held here and those that left, and publishes each one's state as a
// retained message. Seen, Check and Reconcile bring the table in line with the library; OnState
// takes in what the broker hands back, which tells of devices claimed by other gateways and of
// gateways that are down. Where combines both views into one answer. The table, the claims and the
// counters share m_mutex, while calls into the library are made without it.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

DevicePresence::DevicePresence(MqttSession& session, const Topics& topics,
                               CommandSubscription commands, SessionFn commandSession)
    : m_session(session),
      m_topics(topics),
      m_commands(commands),
      m_commandSession(std::move(commandSession)) {}

// The device filter also brings back this gateway's own retained states, which OnState uses to
// find devices from an earlier run. With PerGateway one filter covers all commands, and
// HoldCommands and ReleaseCommands do nothing.
void DevicePresence::Start() {
    m_session.Subscribe(m_topics.GatewayDeviceFilter());
    m_session.Subscribe(m_topics.GatewayStateFilter());
    if (m_commands == CommandSubscription::PerGateway)
        m_session.Subscribe(m_topics.AllCommandsFilter());
}

void DevicePresence::HoldCommands(const std::string& id) {
    if (m_commands == CommandSubscription::PerDevice)
        CommandSession(id).Subscribe(m_topics.CommandFilter(id));
}

void DevicePresence::ReleaseCommands(const std::string& id) {
    if (m_commands == CommandSubscription::PerDevice)
        CommandSession(id).Unsubscribe(m_topics.CommandFilter(id));
}

// Only command subscriptions may use another session; states and the filters of Start stay on
// m_session.
MqttSession& DevicePresence::CommandSession(const std::string& id) {
    return m_commandSession ? m_commandSession(id) : m_session;
}

// Call with m_mutex held. A failed publish leaves `published` false, and Reconcile tries again.
void DevicePresence::Publish(const std::string& id, Entry& e) {
    e.published = m_session.Publish(m_topics.GatewayDevice(id),
                                    DeviceStateJson(e.online, e.ip, e.port, e.sinceMs), 1, true);
}

void DevicePresence::Forget(const std::string& id) {
    auto it = m_devices.find(id);
    if (it == m_devices.end()) return;
    // m_gone counts the entries that are off line, so it must change whenever such an entry is
    // removed or comes on line.
    if (!it->second.online) --m_gone;
    m_devices.erase(it);
    ReleaseCommands(id);
}

// Picks the off-line entry with the smallest wentAt, walking the whole table; devices on line are
// never chosen.
void DevicePresence::ForgetOldest() {
    auto oldest = m_devices.end();
    for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
        if (!it->second.online &&
            (oldest == m_devices.end() || it->second.wentAt < oldest->second.wentAt))
            oldest = it;
    }
    if (oldest != m_devices.end()) Forget(oldest->first);
}

void DevicePresence::Seen(const std::string& id) {
    {
        // The block ends before Check is called, since Check locks the same mutex. A device
        // already on line costs one lookup and no library call.
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(id);
        if (it != m_devices.end() && it->second.online) return;
    }
    Check(id);
}

void DevicePresence::Check(const std::string& id) {
    OrvixDeviceStats st{};
    st.size = sizeof st;
    const bool reachable = Orvix_GetDeviceStats(id.c_str(), &st) == ORVIX_OK;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(id);
    if (reachable) {
        // A new connectionId means the device reconnected without being seen to leave: going from
        // connection 7 to 9, it is published again with its new address and time.
        if (it != m_devices.end() && it->second.online &&
            it->second.connectionId == st.connectionId)
            return;
        if (it != m_devices.end() && !it->second.online) --m_gone;
        Entry& e = m_devices[id];
        e.ip.assign(st.ip, strnlen(st.ip, sizeof st.ip));
        e.port = st.port;
        e.sinceMs = st.connectedAtMs;
        e.connectionId = st.connectionId;
        e.online = true;
        // The library holds the device now, so another gateway's earlier claim no longer counts.
        m_elsewhere.erase(id);
        HoldCommands(id);
        Publish(id, e);
        LogLine(kLogInfo, "device %s reachable from %s:%u", id.c_str(), e.ip.c_str(), e.port);
    } else if (it != m_devices.end() && it->second.online) {
        Entry& e = it->second;
        e.online = false;
        e.sinceMs = NowMs();
        // A running number, not a time: it gives the order of departures even if the clock is set
        // back.
        e.wentAt = ++m_goings;
        ++m_gone;
        Publish(id, e);
        LogLine(kLogInfo, "device %s gone", id.c_str());
        if (m_gone > kMaxRemembered) ForgetOldest();
    }
}

void DevicePresence::Reconcile() {
    const std::vector<std::string> listed = tools::ReachableDevices();
    const std::set<std::string> reachable(listed.begin(), listed.end());
    std::vector<std::string> differ;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Reads and clears the request in one step, so one made during this pass is kept for the
        // next.
        const bool all = m_republish.exchange(false);
        for (auto& d : m_devices) {
            if (d.second.online && reachable.count(d.first) == 0) differ.push_back(d.first);
            if (all || !d.second.published) Publish(d.first, d.second);
        }
        for (const std::string& id : reachable) {
            auto it = m_devices.find(id);
            if (it == m_devices.end() || !it->second.online) differ.push_back(id);
        }
    }
    // Done after the lock is released, as Check takes it. With A on line and B off line in the
    // table, and B and C listed, all three are checked: A may have gone, B and C may have come.
    for (const std::string& id : differ) Check(id);
}

void DevicePresence::PublishAllOffline() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& d : m_devices) {
        // Done for devices off line too, since they keep their command subscription while
        // remembered.
        ReleaseCommands(d.first);
        if (!d.second.online) continue;
        d.second.online = false;
        d.second.sinceMs = NowMs();
        Publish(d.first, d.second);
    }
    m_devices.clear();
    m_gone = 0;
    // Makes OnState ignore device states from now on; the broker's echo of the messages above
    // would otherwise fill the emptied table again.
    m_stopped = true;
}

// P/gateways/GW/state: "online" once GW is up, "offline" on its clean stop or as its will.
bool DevicePresence::OnGatewayState(const std::string& topic, const std::string& payload) {
    std::string gateway;
    if (!m_topics.ParseGatewayState(topic, gateway)) return false;
    if (gateway == m_topics.GatewayId()) return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (payload == "offline") {
        // When the set is full a further gateway is not noted, and its devices stay Elsewhere
        // instead of becoming Orphaned.
        if (m_gatewaysDown.size() < kMaxGatewaysDown) m_gatewaysDown.insert(gateway);
    } else {
        m_gatewaysDown.erase(gateway);
    }
    return true;
}

bool DevicePresence::OnState(const std::string& topic, const std::string& payload) {
    std::string gateway, id;
    if (!m_topics.ParseGatewayDevice(topic, gateway, id)) return OnGatewayState(topic, payload);
    bool online = false;
    if (payload.empty() || !OnlineMember(payload, online)) return true;  // cleared, or not ours
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped) return true;
    auto it = m_devices.find(id);
    if (gateway != m_topics.GatewayId()) {
        auto claim = m_elsewhere.find(id);
        if (!online) {
            // Only the claimant's own word ends its claim: a gateway restarting after a kill
            // sets its stale states offline after the device has moved on.
            if (claim != m_elsewhere.end() && claim->second == gateway) m_elsewhere.erase(claim);
        } else {
            m_elsewhere[id] = gateway;
            // A device on line here keeps its entry, and Where goes on answering Here despite the
            // claim.
            if (it != m_devices.end() && !it->second.online) Forget(id);  // it moved there
        }
        return true;
    }
    // For a device already in the table the message is ignored: the table is newer than the
    // broker's copy.
    if (it == m_devices.end()) {
        // A state left by an earlier run of this gateway: the device is not here now.
        Entry& e = m_devices[id];
        e.wentAt = ++m_goings;
        ++m_gone;
        e.sinceMs = NowMs();
        // Commands for the remembered device keep arriving here although it is off line.
        HoldCommands(id);
        if (online) {
            LogLine(kLogInfo, "retained state claims device %s on line here; set off line",
                    id.c_str());
            Publish(id, e);
        } else {
            // The broker already holds the off-line state, so Reconcile need not send it.
            e.published = true;
        }
        if (m_gone > kMaxRemembered) ForgetOldest();
    }
    return true;
}

// The order decides: a live connection here beats any claim, and a claim beats the memory that the
// device was here last. If gateway G2 claims a device and is then reported off line, the answer
// changes from Elsewhere to Orphaned.
Whereabouts DevicePresence::Where(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(id);
    if (it != m_devices.end() && it->second.online) return Whereabouts::Here;
    auto claim = m_elsewhere.find(id);
    if (claim != m_elsewhere.end())
        return m_gatewaysDown.count(claim->second) != 0 ? Whereabouts::Orphaned
                                                        : Whereabouts::Elsewhere;
    return it != m_devices.end() ? Whereabouts::WentAway : Whereabouts::Unknown;
}

size_t DevicePresence::Held() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Five entries with two off line give 3, without walking the table.
    return m_devices.size() - m_gone;
}

}  // namespace gateway
