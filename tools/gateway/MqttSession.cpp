// gateway::MqttSession on libmosquitto: v5 client, threaded network loop, back-off reconnects,
// subscriptions replayed on each connect, and PUBACK waiters matched by message id.
#include "MqttSession.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "GatewayLog.h"

namespace gateway {
namespace {

constexpr int kReconnectFirstMs = 100;
constexpr int kReconnectMaxMs = 5000;
constexpr int kLoopSliceMs = 100;
constexpr int kDisconnectGraceMs = 1000;
constexpr int kInflightMaximum = 4096;  // QoS 1 messages in flight each way
constexpr int kFirstFailureReason = 0x80;
constexpr uint32_t kMaxIncomingPacket = 256 * 1024;  // a request of 81920 bytes and its headers

std::once_flag g_libInit;

void InitLibraryOnce() {
    std::call_once(g_libInit, [] {
        mosquitto_lib_init();
        std::atexit([] { mosquitto_lib_cleanup(); });
    });
}

// Reads the response topic and correlation data of an arriving message.
void ReadRequestProperties(const mosquitto_property* props, MqttMessage& out) {
    char* topic = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &topic, false) &&
        topic != nullptr) {
        out.responseTopic = topic;
    }
    std::free(topic);
    void* data = nullptr;
    uint16_t len = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
        out.hasCorrelation = true;
        if (data != nullptr) out.correlation.assign(static_cast<const char*>(data), len);
    }
    std::free(data);
}

// Builds the property list of an outgoing message; the caller frees it.
mosquitto_property* BuildProperties(const PublishProperties* props) {
    mosquitto_property* list = nullptr;
    if (props == nullptr) return nullptr;
    if (!props->responseTopic.empty()) {
        mosquitto_property_add_string(&list, MQTT_PROP_RESPONSE_TOPIC,
                                      props->responseTopic.c_str());
    }
    if (props->hasCorrelation) {
        mosquitto_property_add_binary(&list, MQTT_PROP_CORRELATION_DATA, props->correlation.data(),
                                      static_cast<uint16_t>(props->correlation.size()));
    }
    return list;
}

}  // namespace

MqttSession::MqttSession(MqttOptions options) : m_options(std::move(options)) {}

MqttSession::~MqttSession() {
    Stop(std::string(), 0);
    if (m_mosq != nullptr) mosquitto_destroy(m_mosq);
}

bool MqttSession::Configure(std::string& error) {
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_int_option(m_mosq, MOSQ_OPT_RECEIVE_MAXIMUM, kInflightMaximum);
    mosquitto_int_option(m_mosq, MOSQ_OPT_SEND_MAXIMUM, kInflightMaximum);
    if (!m_options.user.empty() &&
        mosquitto_username_pw_set(
            m_mosq, m_options.user.c_str(),
            m_options.password.empty() ? nullptr : m_options.password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        error = "the broker user name or password is not usable";
        return false;
    }
    if (!m_options.cafile.empty()) {
        int rc =
            mosquitto_tls_set(m_mosq, m_options.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "TLS set-up with CA file " + m_options.cafile +
                    " failed: " + mosquitto_strerror(rc);
            return false;
        }
    }
    if (!m_options.willTopic.empty() &&
        mosquitto_will_set(m_mosq, m_options.willTopic.c_str(),
                           static_cast<int>(m_options.willPayload.size()),
                           m_options.willPayload.data(), 1, true) != MOSQ_ERR_SUCCESS) {
        error = "the will topic " + m_options.willTopic + " is not valid";
        return false;
    }
    mosquitto_connect_v5_callback_set(m_mosq, &MqttSession::OnConnect);
    mosquitto_disconnect_v5_callback_set(m_mosq, &MqttSession::OnDisconnect);
    mosquitto_publish_v5_callback_set(m_mosq, &MqttSession::OnPublish);
    mosquitto_message_v5_callback_set(m_mosq, &MqttSession::OnMessage);
    return true;
}

bool MqttSession::Start(std::string& error) {
    InitLibraryOnce();
    m_mosq = mosquitto_new(m_options.clientId.c_str(), true, this);
    if (m_mosq == nullptr) {
        error = "the MQTT client could not be created";
        return false;
    }
    if (!Configure(error)) return false;
    mosquitto_threaded_set(m_mosq, true);
    m_stopping = false;
    m_thread = std::thread([this] { NetworkLoop(); });
    m_started = true;
    return true;
}

// One connect attempt, announcing the largest packet the gateway takes: the broker drops a
// bigger message for it instead of sending it.
int MqttSession::ConnectOnce() {
    mosquitto_property* props = nullptr;
    mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, kMaxIncomingPacket);
    int rc = mosquitto_connect_bind_v5(m_mosq, m_options.host.c_str(), m_options.port,
                                       m_options.keepAliveS, nullptr, props);
    mosquitto_property_free_all(&props);
    return rc;
}

// Connects, runs the client until the connection ends, waits the back-off, and again. Every
// failure (refused, TLS, authentication, broker gone) is retried; only Stop ends the loop.
void MqttSession::NetworkLoop() {
    int delayMs = kReconnectFirstMs;
    while (!m_stopping.load()) {
        int rc = ConnectOnce();
        if (rc == MOSQ_ERR_SUCCESS) {
            const uint64_t before = m_connects.load();
            while (!m_stopping.load() && rc == MOSQ_ERR_SUCCESS) {
                rc = mosquitto_loop(m_mosq, kLoopSliceMs, 1);
            }
            if (m_connected.load()) OnDisconnect(m_mosq, this, rc, nullptr);
            if (m_connects.load() != before) delayMs = kReconnectFirstMs;
        } else {
            LogLine(kLogError, "broker %s:%u not reachable (%s); retrying in %d ms",
                    m_options.host.c_str(), m_options.port, mosquitto_strerror(rc), delayMs);
        }
        if (m_stopping.load()) break;
        std::unique_lock<std::mutex> lock(m_loopMutex);
        m_loopCv.wait_for(lock, std::chrono::milliseconds(delayMs),
                          [this] { return m_stopping.load(); });
        delayMs = std::min(delayMs * 2, kReconnectMaxMs);
    }
    // Stop asked for a clean disconnect: let the loop send it, for a bounded time.
    const auto until = Clock::now() + std::chrono::milliseconds(kDisconnectGraceMs);
    while (mosquitto_socket(m_mosq) >= 0 && Clock::now() < until) {
        if (mosquitto_loop(m_mosq, kLoopSliceMs, 1) != MOSQ_ERR_SUCCESS) break;
    }
}

void MqttSession::Stop(const std::string& finalPayload, int timeoutMs) {
    if (!m_started) return;
    m_started = false;
    if (!finalPayload.empty() && IsConnected()) {
        PublishAcknowledged(m_options.willTopic, finalPayload, true, timeoutMs);
    }
    mosquitto_disconnect(m_mosq);
    {
        std::lock_guard<std::mutex> lock(m_loopMutex);
        m_stopping = true;
    }
    m_loopCv.notify_all();
    if (m_thread.joinable()) m_thread.join();
    m_connected = false;
    BreakWaiters();
}

int MqttSession::SendPublish(const std::string& topic, const std::string& payload, int qos,
                             bool retain, const PublishProperties* props, int* mid) {
    mosquitto_property* list = BuildProperties(props);
    int rc = mosquitto_publish_v5(m_mosq, mid, topic.c_str(), static_cast<int>(payload.size()),
                                  payload.data(), qos, retain, list);
    mosquitto_property_free_all(&list);
    if (rc != MOSQ_ERR_SUCCESS) {
        LogLine(kLogError, "publish to %s failed: %s", topic.c_str(), mosquitto_strerror(rc));
    }
    return rc;
}

bool MqttSession::ClaimOrPark(int mid, Clock::time_point sentAt, SlotState state, AckWaiter* waiter,
                              int& reason) {
    auto it = m_slots.find(mid);
    if (it != m_slots.end() && it->second.state == SlotState::Acked &&
        it->second.ackedAt >= sentAt) {
        reason = it->second.reason;
        m_slots.erase(it);
        return true;
    }
    AckSlot& slot = m_slots[mid];
    slot.state = state;
    slot.waiter = waiter;
    return false;
}

PublishOutcome MqttSession::PublishAcknowledged(const std::string& topic,
                                                const std::string& payload, bool retain,
                                                int timeoutMs, const PublishProperties* props) {
    if (!IsConnected() || m_mosq == nullptr) return PublishOutcome::NotConnected;
    if (Backlogged()) return PublishOutcome::Failed;
    const auto sentAt = Clock::now();
    const auto deadline = sentAt + std::chrono::milliseconds(timeoutMs);
    int mid = 0;
    if (SendPublish(topic, payload, 1, retain, props, &mid) != MOSQ_ERR_SUCCESS) {
        return PublishOutcome::Failed;
    }
    AckWaiter waiter;
    std::unique_lock<std::mutex> lock(m_ackMutex);
    int reason = 0;
    if (!ClaimOrPark(mid, sentAt, SlotState::Waiting, &waiter, reason)) {
        if (!waiter.cv.wait_until(lock, deadline, [&] { return waiter.done; })) {
            auto it = m_slots.find(mid);
            if (it != m_slots.end() && it->second.waiter == &waiter) {
                it->second.state = SlotState::Unwatched;
                it->second.waiter = nullptr;
            }
            return PublishOutcome::TimedOut;
        }
        if (waiter.broken) return PublishOutcome::Failed;
        reason = waiter.reason;
    }
    return reason < kFirstFailureReason ? PublishOutcome::Acknowledged : PublishOutcome::Refused;
}

bool MqttSession::Publish(const std::string& topic, const std::string& payload, int qos,
                          bool retain, const PublishProperties* props) {
    if (!IsConnected() || m_mosq == nullptr || (qos > 0 && Backlogged())) return false;
    const auto sentAt = Clock::now();
    int mid = 0;
    if (SendPublish(topic, payload, qos, retain, props, &mid) != MOSQ_ERR_SUCCESS) return false;
    if (qos > 0) {
        std::lock_guard<std::mutex> lock(m_ackMutex);
        int reason = 0;
        ClaimOrPark(mid, sentAt, SlotState::Unwatched, nullptr, reason);
    }
    return true;
}

// A broker that takes messages but does not acknowledge them would let the client library's
// queue grow without end; past kMaxUnacknowledged messages nothing more is queued.
bool MqttSession::Backlogged() {
    std::lock_guard<std::mutex> lock(m_ackMutex);
    if (m_slots.size() < kMaxUnacknowledged) return false;
    if (!m_backlogLogged.exchange(true)) {
        LogLine(kLogError,
                "%zu messages unacknowledged by the broker; refusing more until it "
                "catches up",
                m_slots.size());
    }
    return true;
}

void MqttSession::Subscribe(const std::string& topic) {
    {
        std::lock_guard<std::mutex> lock(m_subMutex);
        if (!m_subscriptions.insert(topic).second) return;
    }
    if (IsConnected()) mosquitto_subscribe_v5(m_mosq, nullptr, topic.c_str(), 1, 0, nullptr);
}

void MqttSession::Unsubscribe(const std::string& topic) {
    {
        std::lock_guard<std::mutex> lock(m_subMutex);
        if (m_subscriptions.erase(topic) == 0) return;
    }
    if (IsConnected()) mosquitto_unsubscribe_v5(m_mosq, nullptr, topic.c_str(), nullptr);
}

void MqttSession::Resubscribe() {
    std::vector<std::string> topics;
    {
        std::lock_guard<std::mutex> lock(m_subMutex);
        topics.assign(m_subscriptions.begin(), m_subscriptions.end());
    }
    for (const std::string& t : topics) {
        mosquitto_subscribe_v5(m_mosq, nullptr, t.c_str(), 1, 0, nullptr);
    }
}

void MqttSession::NoteAck(int mid, int reason) {
    std::lock_guard<std::mutex> lock(m_ackMutex);
    auto it = m_slots.find(mid);
    if (it == m_slots.end() || it->second.state == SlotState::Acked) {
        // Arrived before the publisher noted its message id.
        AckSlot& slot = m_slots[mid];
        slot.state = SlotState::Acked;
        slot.reason = reason;
        slot.ackedAt = Clock::now();
        return;
    }
    if (it->second.state == SlotState::Waiting) {
        it->second.waiter->reason = reason;
        it->second.waiter->done = true;
        it->second.waiter->cv.notify_one();
    }
    m_slots.erase(it);
    if (m_slots.size() < kMaxUnacknowledged / 2) m_backlogLogged = false;
}

void MqttSession::BreakWaiters() {
    std::lock_guard<std::mutex> lock(m_ackMutex);
    for (auto& entry : m_slots) {
        if (entry.second.state == SlotState::Waiting) {
            entry.second.waiter->broken = true;
            entry.second.waiter->done = true;
            entry.second.waiter->cv.notify_one();
        }
    }
    m_slots.clear();
}

void MqttSession::OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    auto* s = static_cast<MqttSession*>(self);
    if (rc != 0) {
        LogLine(kLogError, "broker refused the connection: %s", mosquitto_reason_string(rc));
        return;
    }
    ++s->m_connects;
    s->m_connected = true;
    LogLine(kLogInfo, "connected to broker %s:%u", s->m_options.host.c_str(), s->m_options.port);
    s->Resubscribe();
    if (s->m_onConnection) s->m_onConnection(true);
}

void MqttSession::OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    auto* s = static_cast<MqttSession*>(self);
    bool was = s->m_connected.exchange(false);
    s->BreakWaiters();
    if (was) {
        LogLine(rc == 0 ? kLogInfo : kLogError, "disconnected from broker (%s)",
                mosquitto_strerror(rc));
    }
    if (was && s->m_onConnection) s->m_onConnection(false);
}

void MqttSession::OnPublish(mosquitto*, void* self, int mid, int reason,
                            const mosquitto_property*) {
    static_cast<MqttSession*>(self)->NoteAck(mid, reason);
}

void MqttSession::OnMessage(mosquitto*, void* self, const mosquitto_message* msg,
                            const mosquitto_property* props) {
    auto* s = static_cast<MqttSession*>(self);
    if (!s->m_onMessage || msg == nullptr || msg->topic == nullptr) return;
    MqttMessage m;
    m.topic = msg->topic;
    if (msg->payload != nullptr && msg->payloadlen > 0) {
        m.payload.assign(static_cast<const char*>(msg->payload),
                         static_cast<size_t>(msg->payloadlen));
    }
    ReadRequestProperties(props, m);
    s->m_onMessage(m);
}

}  // namespace gateway
