// gateway::DevicePresence: per-device subscription and retained state, driven by the
// library's device list and stats.
#include "DevicePresence.h"

#include <chrono>
#include <cstring>
#include <set>
#include <vector>

#include "GatewayLog.h"
#include "GatewayPayloads.h"
#include "MqttSession.h"
#include "Topics.h"
#include "orvix.h"

namespace gateway {
namespace {

constexpr int kFirstListSize = 1024;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The library's reachable devices.
std::set<std::string> ReachableDevices() {
    std::vector<char> ids(static_cast<size_t>(kFirstListSize) * ORVIX_ID_SIZE);
    int capacity = kFirstListSize;
    int n = Orvix_ListDevices(ids.data(), capacity);
    if (n > capacity) {
        capacity = n + kFirstListSize;
        ids.resize(static_cast<size_t>(capacity) * ORVIX_ID_SIZE);
        n = Orvix_ListDevices(ids.data(), capacity);
    }
    std::set<std::string> out;
    for (int i = 0; i < n && i < capacity; ++i) {
        const char* id = ids.data() + static_cast<size_t>(i) * ORVIX_ID_SIZE;
        out.emplace(id, strnlen(id, ORVIX_ID_SIZE - 1));
    }
    return out;
}

}  // namespace

DevicePresence::DevicePresence(MqttSession& session, const Topics& topics)
    : m_session(session), m_topics(topics) {}

void DevicePresence::Announce(const std::string& id, const Entry& e) {
    m_session.Subscribe(m_topics.CommandFilter(id));
    m_session.Publish(m_topics.GatewayDevice(id), DeviceStateJson(true, e.ip, e.port, e.sinceMs), 1,
                      true);
    LogLine(kLogInfo, "device %s reachable from %s:%u", id.c_str(), e.ip.c_str(), e.port);
}

void DevicePresence::Retire(const std::string& id, const Entry& e) {
    m_session.Unsubscribe(m_topics.CommandFilter(id));
    m_session.Publish(m_topics.GatewayDevice(id), DeviceStateJson(false, e.ip, e.port, NowMs()), 1,
                      true);
    LogLine(kLogInfo, "device %s gone", id.c_str());
}

void DevicePresence::Seen(const std::string& id) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_devices.count(id) != 0) return;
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
        if (it != m_devices.end() && it->second.connectionId == st.connectionId) return;
        Entry e;
        e.ip.assign(st.ip, strnlen(st.ip, sizeof st.ip));
        e.port = st.port;
        e.sinceMs = st.connectedAtMs;
        e.connectionId = st.connectionId;
        m_devices[id] = e;
        Announce(id, e);
    } else if (it != m_devices.end()) {
        Entry e = it->second;
        m_devices.erase(it);
        Retire(id, e);
    }
}

void DevicePresence::Reconcile() {
    const std::set<std::string> reachable = ReachableDevices();
    std::vector<std::string> differ;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& d : m_devices) {
            if (reachable.count(d.first) == 0) differ.push_back(d.first);
        }
        for (const std::string& id : reachable) {
            if (m_devices.count(id) == 0) differ.push_back(id);
        }
        if (m_republish.exchange(false)) {
            for (const auto& d : m_devices) Announce(d.first, d.second);
        }
    }
    for (const std::string& id : differ) Check(id);
}

void DevicePresence::PublishAllOffline() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& d : m_devices) Retire(d.first, d.second);
    m_devices.clear();
}

size_t DevicePresence::Held() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devices.size();
}

}  // namespace gateway
