// gateway::MqttSession on libmosquitto: v5 or 3.1.1 client, threaded network loop, jittered
// back-off reconnects along the broker list, subscriptions replayed on each connect, and PUBACK
// waiters matched by message id.
#include "MqttSession.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "GatewayLog.h"

namespace gateway {
namespace {

// Keeps one client connected to one of several brokers and follows each publish until the library
// reports it done. Start sets the client up and launches NetworkLoop, the thread that connects,
// drives the library and runs its callbacks. SendNoted files each message in m_slots under its id;
// NoteAck removes it and wakes its waiter, if any. m_ackMutex guards the slots and their counts,
// m_subMutex the topics, m_loopMutex the back-off wait. PublishAcknowledged must not be called
// from a callback, because it would block the thread that delivers its acknowledgement.
constexpr int kReconnectFirstMs = 100;
constexpr int kReconnectMaxMs = 5000;
constexpr auto kStableConnection = std::chrono::seconds(10);  // resets the back-off
constexpr auto kDownSummaryEvery = std::chrono::seconds(30);
// Also bounds how long the network thread takes to notice m_stopping while a connection is up.
constexpr int kLoopSliceMs = 100;
constexpr int kDisconnectGraceMs = 1000;
// In MQTT v5 reason codes from 0x80 up are failures; lower ones, such as 0x10 for no matching
// subscriber, are successes.
constexpr int kFirstFailureReason = 0x80;
constexpr uint32_t kMaxIncomingPacket = 256 * 1024;  // a request of 81920 bytes and its headers

std::once_flag g_libInit;

void InitLibraryOnce() {
    // The library's set-up is global to the process, so all sessions share one call, and the
    // clean-up waits for the process to exit rather than for a session to end.
    std::call_once(g_libInit, [] {
        mosquitto_lib_init();
        std::atexit([] { mosquitto_lib_cleanup(); });
    });
}

// Reads the response topic and correlation data of an arriving message.
void ReadRequestProperties(const mosquitto_property* props, MqttMessage& out) {
    char* topic = nullptr;
    // The library returns allocated copies that the caller must free; when the property is absent
    // the pointer stays null, which free accepts.
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &topic, false) &&
        topic != nullptr) {
        out.responseTopic = topic;
    }
    std::free(topic);
    void* data = nullptr;
    uint16_t len = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
        // Set apart from the bytes, so that empty correlation data remains distinct from none at
        // all.
        out.hasCorrelation = true;
        if (data != nullptr) out.correlation.assign(static_cast<const char*>(data), len);
    }
    std::free(data);
}

// Builds the property list of an outgoing message (MQTT v5 only); the caller frees it.
mosquitto_property* BuildProperties(const PublishProperties* props, MqttVersion version) {
    mosquitto_property* list = nullptr;
    // MQTT 3.1.1 has no properties, so there the response topic and correlation data are dropped
    // without an error.
    if (props == nullptr || version != MqttVersion::V5) return nullptr;
    if (!props->responseTopic.empty()) {
        mosquitto_property_add_string(&list, MQTT_PROP_RESPONSE_TOPIC,
                                      props->responseTopic.c_str());
    }
    if (props->hasCorrelation) {
        // MQTT gives binary data a 16-bit length, so the correlation data must not exceed 65535
        // bytes.
        mosquitto_property_add_binary(&list, MQTT_PROP_CORRELATION_DATA, props->correlation.data(),
                                      static_cast<uint16_t>(props->correlation.size()));
    }
    return list;
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

MqttSession::MqttSession(MqttOptions options) : m_options(std::move(options)) {}

MqttSession::~MqttSession() {
    // Stop joins the network thread before the client is destroyed under it. The empty payload
    // means that no final message is published. When Start failed after creating the client, Stop
    // returns at once and the destroy below still frees it.
    Stop(std::string(), 0);
    if (m_mosq != nullptr) mosquitto_destroy(m_mosq);
}

// Must run before the first connect, since the protocol version, login, TLS and will all take
// effect while connecting. On false, error says which setting was not accepted.
bool MqttSession::Configure(std::string& error) {
    const bool v5 = m_options.version == MqttVersion::V5;
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION,
                         v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // The same limit is used both ways: for QoS 1 messages the broker may have open towards the
    // gateway, and for those the gateway may have open towards the broker.
    mosquitto_int_option(m_mosq, MOSQ_OPT_RECEIVE_MAXIMUM, m_options.inflight);
    mosquitto_int_option(m_mosq, MOSQ_OPT_SEND_MAXIMUM, m_options.inflight);
    if (!m_options.user.empty() &&
        mosquitto_username_pw_set(
            m_mosq, m_options.user.c_str(),
            m_options.password.empty() ? nullptr : m_options.password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        error = "the broker user name or password is not usable";
        return false;
    }
    if (!m_options.cafile.empty()) {
        // Empty file names become null, which means TLS without a client certificate: the broker
        // is checked against the CA file and the client does not present one.
        const char* cert = m_options.certfile.empty() ? nullptr : m_options.certfile.c_str();
        const char* key = m_options.keyfile.empty() ? nullptr : m_options.keyfile.c_str();
        int rc = mosquitto_tls_set(m_mosq, m_options.cafile.c_str(), nullptr, cert, key, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "TLS set-up with CA file " + m_options.cafile +
                    (cert != nullptr ? ", certificate " + m_options.certfile : std::string()) +
                    " failed: " + mosquitto_strerror(rc);
            return false;
        }
    }
    // The will is sent with QoS 1 and retained, so a client that subscribes after the connection
    // was lost still learns of it.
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
    if (m_options.brokers.empty()) {
        error = "no broker address";
        return false;
    }
    // The broker finds a kept session by its client id, so without a fixed id there would be
    // nothing to come back to.
    if (m_options.persistent && m_options.clientId.empty()) {
        error = "a persistent session needs a client id";
        return false;
    }
    // The second argument asks for a clean session, hence the negation. The last one comes back as
    // self in the static callbacks.
    m_mosq = mosquitto_new(m_options.clientId.c_str(), !m_options.persistent, this);
    if (m_mosq == nullptr) {
        error = "the MQTT client could not be created";
        return false;
    }
    if (!Configure(error)) return false;
    // Tells the library that it is called from several threads: publishers call in from theirs
    // while NetworkLoop runs the client.
    mosquitto_threaded_set(m_mosq, true);
    m_stopping = false;
    m_downSince = m_lastSummary = Clock::now();
    m_thread = std::thread([this] { NetworkLoop(); });
    m_started = true;
    return true;
}

const BrokerAddress& MqttSession::CurrentBroker() const {
    // m_broker only counts up and the remainder picks the address: with three brokers, 4 gives
    // index 1. Start turns an empty list away, so the divisor is not 0.
    return m_options.brokers[m_broker % m_options.brokers.size()];
}

// One connect attempt to the current broker. In v5 it announces the largest packet the gateway
// takes (the broker drops a bigger message for it instead of sending it) and, for a persistent
// session, how long the broker keeps it.
int MqttSession::ConnectOnce() {
    const BrokerAddress& b = CurrentBroker();
    if (m_options.version != MqttVersion::V5)
        return mosquitto_connect(m_mosq, b.host.c_str(), b.port, m_options.keepAliveS);
    mosquitto_property* props = nullptr;
    mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, kMaxIncomingPacket);
    if (m_options.persistent)
        mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                     m_options.sessionExpiryS);
    int rc = mosquitto_connect_bind_v5(m_mosq, b.host.c_str(), b.port, m_options.keepAliveS,
                                       nullptr, props);
    // The list stays with the caller of connect, so it is freed here whether or not the attempt
    // succeeded.
    mosquitto_property_free_all(&props);
    return rc;
}

// A connection failed or ended: one line when it goes down, then a summary now and then.
void MqttSession::NoteDown(const char* why) {
    const BrokerAddress& b = CurrentBroker();
    const auto now = Clock::now();
    // m_downLogged stays set until OnConnect clears it, so a long outage gives one first line and
    // then a summary at most every 30 seconds, however many attempts fail.
    if (!m_downLogged) {
        m_downLogged = true;
        m_downSince = m_lastSummary = now;
        LogLine(kLogError, "broker connection %s to %s:%u down (%s); retrying",
                m_options.clientId.c_str(), b.host.c_str(), b.port, why);
    } else if (now - m_lastSummary >= kDownSummaryEvery) {
        m_lastSummary = now;
        LogLine(kLogError,
                "broker connection %s still down after %.0f s and %d attempts (last: %s:%u, %s)",
                m_options.clientId.c_str(), SecondsSince(m_downSince), m_failures, b.host.c_str(),
                b.port, why);
    }
}

// Waits the back-off of the attempt'th failure in a row: half of the doubled delay, plus a
// random part of the other half, so that the connections do not retry in step.
void MqttSession::WaitBackOff(int attempt) {
    thread_local std::minstd_rand random(std::random_device{}());
    int cap = kReconnectFirstMs;
    // Doubles once per failure after the first: attempt 1 keeps 100 ms and waits 50 to 100,
    // attempt 4 reaches 800 and waits 400 to 800, and from attempt 7 on 6400 is cut to 5000, so
    // the wait is 2500 to 5000.
    for (int i = 1; i < attempt && cap < kReconnectMaxMs; ++i) cap *= 2;
    cap = std::min(cap, kReconnectMaxMs);
    const int delayMs = cap / 2 + static_cast<int>(random() % static_cast<unsigned>(cap / 2 + 1));
    std::unique_lock<std::mutex> lock(m_loopMutex);
    // Stop sets the flag and notifies, so a shutdown does not have to sit out the back-off.
    m_loopCv.wait_for(lock, std::chrono::milliseconds(delayMs),
                      [this] { return m_stopping.load(); });
}

// Connects, runs the client until the connection ends, moves to the next broker, waits the
// back-off, and again. Every failure (refused, TLS, authentication, broker gone) is retried;
// only Stop ends the loop. The back-off starts over only after a connection that stayed up.
void MqttSession::NetworkLoop() {
    while (!m_stopping.load()) {
        int rc = ConnectOnce();
        if (rc == MOSQ_ERR_SUCCESS) {
            while (!m_stopping.load() && rc == MOSQ_ERR_SUCCESS) {
                rc = mosquitto_loop(m_mosq, kLoopSliceMs, 1);
            }
            // Covers a loop that ended without the library's own disconnect callback. Without this
            // call the publishers waiting for a PUBACK would stay until their time-outs and
            // m_connected would remain true.
            if (m_connected.load()) OnDisconnect(m_mosq, this, rc, nullptr);
        }
        if (m_stopping.load()) break;
        // OnConnect sets m_upSince and the line below clears it, so an attempt that never got
        // through cannot count as stable. After 12 s up the failures restart at 1; after 8 s they
        // go on growing, which slows down a broker that accepts and drops in turn.
        const bool stable = m_everUp && m_upSince != Clock::time_point() &&
                            Clock::now() - m_upSince >= kStableConnection;
        m_upSince = Clock::time_point();
        if (stable) m_failures = 0;
        ++m_failures;
        NoteDown(mosquitto_strerror(rc));
        // Moves on after every ended connection, even a stable one, so the broker just lost is
        // tried last.
        ++m_broker;
        WaitBackOff(m_failures);
    }
    // Stop asked for a clean disconnect: let the loop send it, for a bounded time.
    const auto until = Clock::now() + std::chrono::milliseconds(kDisconnectGraceMs);
    // The socket closes once the disconnect has gone out, which ends the wait early; a broker that
    // does not react costs at most the grace time.
    while (mosquitto_socket(m_mosq) >= 0 && Clock::now() < until) {
        if (mosquitto_loop(m_mosq, kLoopSliceMs, 1) != MOSQ_ERR_SUCCESS) break;
    }
}

void MqttSession::Stop(const std::string& finalPayload, int timeoutMs) {
    if (!m_started) return;
    m_started = false;
    if (!finalPayload.empty() && IsConnected()) {
        // Sent while the network thread still runs, because it has to bring the PUBACK. A clean
        // disconnect makes the broker discard the will, so the session itself must put its last
        // state on the will topic, retained as the will would be.
        PublishAcknowledged(m_options.willTopic, finalPayload, true, timeoutMs);
    }
    {
        // The flag changes under the mutex of the back-off wait. Otherwise it could change between
        // that wait's check and its sleep, and the notify would be lost.
        std::lock_guard<std::mutex> lock(m_loopMutex);
        m_stopping = true;
    }
    mosquitto_disconnect(m_mosq);
    m_loopCv.notify_all();
    if (m_thread.joinable()) m_thread.join();
    m_connected = false;
    // Comes after the join, when no callback can add or finish a slot any more.
    DropSlots();
}

int MqttSession::SendPublish(const std::string& topic, const std::string& payload, int qos,
                             bool retain, const PublishProperties* props, int* mid) {
    mosquitto_property* list = BuildProperties(props, m_options.version);
    int rc = mosquitto_publish_v5(m_mosq, mid, topic.c_str(), static_cast<int>(payload.size()),
                                  payload.data(), qos, retain, list);
    mosquitto_property_free_all(&list);
    if (rc != MOSQ_ERR_SUCCESS) {
        LogLine(kLogError, "publish to %s failed: %s", topic.c_str(), mosquitto_strerror(rc));
    }
    return rc;
}

// The caller holds m_ackMutex. QoS 1 and QoS 0 have separate limits, so a backlog of one does not
// shut out the other. Each refusal is logged once, until NoteAck sees the backlog fall below half
// its limit.
bool MqttSession::HasRoom(int qos) {
    if (qos > 0) {
        if (m_qos1 < kMaxUnacknowledged) return true;
        if (!m_backlogLogged) {
            m_backlogLogged = true;
            LogLine(kLogError,
                    "%zu messages on %s unacknowledged by the broker; refusing more until it "
                    "catches up",
                    m_qos1, m_options.clientId.c_str());
        }
        return false;
    }
    const size_t qos0 = m_slots.size() - m_qos1;
    if (qos0 < m_options.maxQueuedQos0) return true;
    if (!m_qos0Logged) {
        m_qos0Logged = true;
        LogLine(kLogError,
                "%zu unconfirmed messages queued on %s; dropping heartbeats until the broker "
                "catches up",
                qos0, m_options.clientId.c_str());
    }
    return false;
}

// The caller must hold m_ackMutex from before the send until the slot is filled. The network
// thread may report the message at once, and NoteAck then has to wait for the lock; otherwise it
// would find no slot, and the one made afterwards would never be removed.
bool MqttSession::SendNoted(const std::string& topic, const std::string& payload, int qos,
                            bool retain, const PublishProperties* props, AckWaiter* waiter,
                            int& mid) {
    if (!HasRoom(qos)) return false;
    if (SendPublish(topic, payload, qos, retain, props, &mid) != MOSQ_ERR_SUCCESS) return false;
    AckSlot& slot = m_slots[mid];
    slot.waiter = waiter;
    slot.sentAt = Clock::now();
    slot.qos0 = qos == 0;
    if (qos > 0) ++m_qos1;
    return true;
}

PublishOutcome MqttSession::PublishAcknowledged(const std::string& topic,
                                                const std::string& payload, bool retain,
                                                int timeoutMs, const PublishProperties* props) {
    if (!IsConnected() || m_mosq == nullptr) return PublishOutcome::NotConnected;
    // Taken before the lock, so time spent waiting for other publishers counts against the
    // time-out too.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    AckWaiter waiter;
    std::unique_lock<std::mutex> lock(m_ackMutex);
    int mid = 0;
    if (!SendNoted(topic, payload, 1, retain, props, &waiter, mid)) return PublishOutcome::Failed;
    if (!waiter.cv.wait_until(lock, deadline, [&] { return waiter.done; })) {
        // The waiter lives on this stack frame, so the slot must let go of it before the return,
        // or a late PUBACK would write to dead memory. The slot itself stays and keeps counting as
        // unacknowledged.
        auto it = m_slots.find(mid);
        if (it != m_slots.end() && it->second.waiter == &waiter) it->second.waiter = nullptr;
        return PublishOutcome::TimedOut;
    }
    // Failed after a broken connection does not rule out delivery, so a caller that sends again
    // may cause a duplicate.
    if (waiter.broken) return PublishOutcome::Failed;
    return waiter.reason < kFirstFailureReason ? PublishOutcome::Acknowledged
                                               : PublishOutcome::Refused;
}

// True means only that the library took the message; its acknowledgement shows up in the counts
// alone. False means not connected, no room or a library error.
bool MqttSession::Publish(const std::string& topic, const std::string& payload, int qos,
                          bool retain, const PublishProperties* props) {
    if (m_mosq == nullptr || !IsConnected()) return false;
    std::lock_guard<std::mutex> lock(m_ackMutex);
    int mid = 0;
    return SendNoted(topic, payload, qos, retain, props, nullptr, mid);
}

bool MqttSession::Acknowledging(std::chrono::milliseconds limit) {
    if (!IsConnected()) return false;
    const auto oldest = Clock::now() - limit;
    std::lock_guard<std::mutex> lock(m_ackMutex);
    for (const auto& entry : m_slots) {
        // One old QoS 1 message is enough for false. Its age runs from the first send, across
        // reconnects; QoS 0 messages are skipped because no PUBACK comes for them.
        if (!entry.second.qos0 && entry.second.sentAt < oldest) return false;
    }
    return true;
}

bool MqttSession::KeepingUp(std::chrono::milliseconds limit) {
    if (!IsConnected()) return false;
    std::lock_guard<std::mutex> lock(m_ackMutex);
    // Looks at the latest PUBACK and not at the oldest message, so a long backlog that moves still
    // passes. With a limit of 5 s, an oldest message of 20 s and a PUBACK 1 s ago, this gives true
    // and Acknowledging false.
    return m_qos1 == 0 || Clock::now() - m_lastAckAt < limit;
}

size_t MqttSession::Unacknowledged() {
    std::lock_guard<std::mutex> lock(m_ackMutex);
    return m_qos1;
}

size_t MqttSession::QueuedQos0() {
    std::lock_guard<std::mutex> lock(m_ackMutex);
    return m_slots.size() - m_qos1;
}

void MqttSession::Subscribe(const std::string& topic) {
    {
        std::lock_guard<std::mutex> lock(m_subMutex);
        // A topic already in the set sends nothing. The set is filled before the connection is
        // checked, and OnConnect marks the session connected before it reads the set, so a topic
        // added during a connect is sent at least once, perhaps twice.
        if (!m_subscriptions.insert(topic).second) return;
    }
    if (IsConnected()) mosquitto_subscribe_v5(m_mosq, nullptr, topic.c_str(), 1, 0, nullptr);
}

void MqttSession::Unsubscribe(const std::string& topic) {
    {
        std::lock_guard<std::mutex> lock(m_subMutex);
        // Removed even while disconnected, so that the next connect does not subscribe to it
        // again.
        m_subscriptions.erase(topic);
    }
    if (IsConnected()) mosquitto_unsubscribe_v5(m_mosq, nullptr, topic.c_str(), nullptr);
}

void MqttSession::Resubscribe() {
    // Copies the topics so that m_subMutex is not held during the library calls.
    std::vector<std::string> topics;
    {
        std::lock_guard<std::mutex> lock(m_subMutex);
        topics.assign(m_subscriptions.begin(), m_subscriptions.end());
    }
    for (const std::string& t : topics) {
        mosquitto_subscribe_v5(m_mosq, nullptr, t.c_str(), 1, 0, nullptr);
    }
}

// The client library reports a QoS 0 message once written and a QoS 1 message on its PUBACK.
// An id without a slot is a message of an earlier connection, resent by the library: nobody
// waits for it any more.
void MqttSession::NoteAck(int mid, int reason) {
    std::lock_guard<std::mutex> lock(m_ackMutex);
    auto it = m_slots.find(mid);
    if (it == m_slots.end()) return;
    // Only a PUBACK shows that the broker is working; a QoS 0 report merely says that the message
    // was written.
    if (!it->second.qos0) m_lastAckAt = Clock::now();
    // The waiter wakes but cannot return before this method releases m_ackMutex, so the pointer
    // stays valid through the notify.
    if (it->second.waiter != nullptr) {
        it->second.waiter->reason = reason;
        it->second.waiter->done = true;
        it->second.waiter->cv.notify_one();
    }
    if (!it->second.qos0) --m_qos1;
    m_slots.erase(it);
    // The warnings are armed again only below half the limit, so a backlog hovering around the
    // limit does not log at every turn.
    if (m_qos1 < kMaxUnacknowledged / 2) m_backlogLogged = false;
    if (m_slots.size() - m_qos1 < m_options.maxQueuedQos0 / 2) m_qos0Logged = false;
}

// The connection ended. Its waiters are answered now (the message may still arrive). QoS 0
// messages not yet written are gone; QoS 1 ones the client library keeps and sends again after
// the reconnect, so their slots stay until their PUBACK.
void MqttSession::BreakWaiters() {
    std::lock_guard<std::mutex> lock(m_ackMutex);
    for (auto it = m_slots.begin(); it != m_slots.end();) {
        if (it->second.waiter != nullptr) {
            it->second.waiter->broken = true;
            it->second.waiter->done = true;
            it->second.waiter->cv.notify_one();
            // The waiter's stack frame ends soon after it wakes, and a QoS 1 slot outlives it, so
            // the pointer must go now.
            it->second.waiter = nullptr;
        }
        it = it->second.qos0 ? m_slots.erase(it) : std::next(it);
    }
    m_qos0Logged = false;
}

// Stop: the client goes, with whatever it kept.
void MqttSession::DropSlots() {
    // Called before the lock is taken, because BreakWaiters locks the same mutex itself.
    BreakWaiters();
    std::lock_guard<std::mutex> lock(m_ackMutex);
    m_slots.clear();
    m_qos1 = 0;
    m_backlogLogged = false;
}

void MqttSession::OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    auto* s = static_cast<MqttSession*>(self);
    // A refused connection leaves m_connected false, so publishes are still turned away and no
    // subscription is sent.
    if (rc != 0) {
        LogLine(kLogError, "broker %s:%u refused connection %s: %s",
                s->CurrentBroker().host.c_str(), s->CurrentBroker().port,
                s->m_options.clientId.c_str(), mosquitto_reason_string(rc));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s->m_ackMutex);
        s->m_lastAckAt = Clock::now();  // messages resent on this connection get their time
    }
    s->m_connected = true;
    s->m_upSince = Clock::now();
    const BrokerAddress& b = s->CurrentBroker();
    // Says "again" only when an earlier connection had been up; a first success after failed
    // attempts gets the plain line.
    if (s->m_downLogged && s->m_everUp) {
        LogLine(kLogInfo, "connected to broker %s:%u again after %.1f s (%s)", b.host.c_str(),
                b.port, SecondsSince(s->m_downSince), s->m_options.clientId.c_str());
    } else {
        LogLine(kLogInfo, "connected to broker %s:%u (%s)", b.host.c_str(), b.port,
                s->m_options.clientId.c_str());
    }
    s->m_everUp = true;
    s->m_downLogged = false;
    s->Resubscribe();
    if (s->m_onConnection) s->m_onConnection(true);
}

void MqttSession::OnDisconnect(mosquitto*, void* self, int, const mosquitto_property*) {
    auto* s = static_cast<MqttSession*>(self);
    // The exchange lets only the first call for a connection see true, so the handler hears of
    // each loss once, even if NetworkLoop calls this as well. The waiters are released before the
    // handler runs.
    bool was = s->m_connected.exchange(false);
    s->BreakWaiters();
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
    // The payload is copied by its length because it may hold zero bytes; an empty one stays an
    // empty string and is still delivered.
    if (msg->payload != nullptr && msg->payloadlen > 0) {
        m.payload.assign(static_cast<const char*>(msg->payload),
                         static_cast<size_t>(msg->payloadlen));
    }
    ReadRequestProperties(props, m);
    // Runs on the network thread, so no acknowledgement is handled until the handler returns.
    s->m_onMessage(m);
}

}  // namespace gateway
