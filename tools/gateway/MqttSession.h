// gateway::MqttSession: one connection to the broker (MQTT v5 or 3.1.1 over libmosquitto, on a
// network thread of its own). It reconnects with jittered back-off, moving along its list of
// brokers, renews the subscriptions it holds on every connect, and offers a QoS 1 publish that
// waits, bounded, for the PUBACK. Only QoS 1 publishes waiting for their PUBACK count as its
// backlog; QoS 0 publishes not yet written have a bound of their own.
//
// Threads: Start and Stop from the owner's thread, not at once with any other call; the
// handlers run on the network thread and must not block; every other method is thread safe
// and may be called from any thread, the network thread included (PublishAcknowledged only
// from other threads: the network thread is the one that reads the PUBACK).
// Lock order: m_subMutex and m_ackMutex are never held together. m_ackMutex is held across
// mosquitto_publish (so that a message id is known before its acknowledgement can arrive):
// with the threaded client that call only queues and never runs a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace gateway {

struct BrokerAddress {
    std::string host;
    uint16_t port = 1883;
};

enum class MqttVersion { V5, V311 };

struct MqttOptions {
    // Tried in turn: a connection that fails or ends moves on to the next address.
    std::vector<BrokerAddress> brokers{{"127.0.0.1", 1883}};
    MqttVersion version = MqttVersion::V5;
    std::string clientId;
    // A session the broker keeps across connections (clean session off, the fixed client id):
    // subscriptions and QoS 1 messages outlive a connection and a broker node.
    bool persistent = true;
    uint32_t sessionExpiryS = 24 * 3600;  // MQTT v5: how long the broker keeps it
    std::string user, password;           // no authentication when user is empty
    std::string cafile;                   // TLS when set
    std::string certfile, keyfile;        // a client certificate, with TLS
    std::string willTopic;                // retained will, QoS 1
    std::string willPayload;
    int keepAliveS = 30;
    int inflight = 4096;          // QoS 1 messages sent and not yet acknowledged, each way
    size_t maxQueuedQos0 = 4096;  // QoS 0 messages queued and not yet written
};

// A message as it arrived, with its request/response properties (MQTT v5).
struct MqttMessage {
    std::string topic;
    std::string payload;
    std::string responseTopic;  // empty without one
    std::string correlation;    // binary; hasCorrelation tells whether there was one
    bool hasCorrelation = false;
};

// Properties of an outgoing message.
struct PublishProperties {
    std::string responseTopic;
    std::string correlation;
    bool hasCorrelation = false;
};

enum class PublishOutcome {
    Acknowledged,  // PUBACK with a success reason
    NotConnected,  // the broker is not connected: nothing was sent
    Refused,       // PUBACK with a failure reason (not authorised, quota, ...)
    TimedOut,      // no PUBACK within the time-out (the message may still arrive later)
    Failed,        // the client library refused the message, or the connection broke
};

class MqttSession {
public:
    using MessageHandler = std::function<void(const MqttMessage&)>;
    using ConnectionHandler = std::function<void(bool connected)>;

    explicit MqttSession(MqttOptions options);
    ~MqttSession();  // Stop
    MqttSession(const MqttSession&) = delete;
    MqttSession& operator=(const MqttSession&) = delete;

    // Before Start. Messages of every subscription reach the one handler.
    void SetMessageHandler(MessageHandler handler) { m_onMessage = std::move(handler); }
    void SetConnectionHandler(ConnectionHandler handler) { m_onConnection = std::move(handler); }

    // Creates the client and starts connecting in the background. False (with a reason) only
    // when the settings cannot work (TLS file, client library); a broker that is down is not an
    // error: the session keeps trying.
    bool Start(std::string& error);

    // Publishes `finalPayload` retained to the will topic (waiting up to timeoutMs for its
    // PUBACK) when connected, disconnects cleanly (the will is not sent) and ends the thread.
    void Stop(const std::string& finalPayload, int timeoutMs);

    bool IsConnected() const { return m_connected.load(); }

    // QoS 1 publish that returns once the broker has answered it or timeoutMs have passed.
    PublishOutcome PublishAcknowledged(const std::string& topic, const std::string& payload,
                                       bool retain, int timeoutMs,
                                       const PublishProperties* props = nullptr);

    // Publishes without waiting. False when not connected, over the bound of its QoS, or the
    // client library refused it.
    bool Publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                 const PublishProperties* props = nullptr);

    // Holds a subscription (QoS 1) across reconnections, or drops it (also one the broker kept
    // for this session from an earlier run).
    void Subscribe(const std::string& topic);
    void Unsubscribe(const std::string& topic);

    // Publishes an empty QoS 1 message that nobody needs to read, so that Acknowledging has
    // something to measure while the connection is idle.
    void Probe(const std::string& topic) { Publish(topic, std::string(), 1, false); }

    // Connected, and no QoS 1 message left without its PUBACK for longer than `limit`.
    bool Acknowledging(std::chrono::milliseconds limit);
    // Connected, and keeping up: no QoS 1 message waits for its PUBACK, or a PUBACK came within
    // `limit`. Constant time (for a choice made per message).
    bool KeepingUp(std::chrono::milliseconds limit);

    // QoS 1 messages waiting for their PUBACK, QoS 0 messages not yet written.
    size_t Unacknowledged();
    size_t QueuedQos0();

    const BrokerAddress& CurrentBroker() const;

    // QoS 1 messages the broker may leave unacknowledged before publishes are refused.
    static constexpr size_t kMaxUnacknowledged = 16384;

private:
    using Clock = std::chrono::steady_clock;
    struct AckWaiter {
        std::condition_variable cv;
        bool done = false;
        bool broken = false;
        int reason = 0;
    };
    // A message written or queued and not yet reported back by the client library.
    struct AckSlot {
        AckWaiter* waiter = nullptr;  // null: nobody waits (a time-out, or Publish)
        Clock::time_point sentAt;
        bool qos0 = false;  // reported once written; never acknowledged by the broker
    };

    static void OnConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
    static void OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
    static void OnPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg,
                          const mosquitto_property* props);

    bool Configure(std::string& error);
    void NetworkLoop();
    int ConnectOnce();
    int SendPublish(const std::string& topic, const std::string& payload, int qos, bool retain,
                    const PublishProperties* props, int* mid);
    void Resubscribe();
    void NoteAck(int mid, int reason);
    // With m_ackMutex held: false (logged once) when a message of this QoS is over its bound.
    bool HasRoom(int qos);
    // With m_ackMutex held: sends and notes the slot; false when the client library refused.
    bool SendNoted(const std::string& topic, const std::string& payload, int qos, bool retain,
                   const PublishProperties* props, AckWaiter* waiter, int& mid);
    void BreakWaiters();
    void DropSlots();
    void WaitBackOff(int attempt);
    void NoteDown(const char* why);

    const MqttOptions m_options;
    mosquitto* m_mosq = nullptr;
    bool m_started = false;
    MessageHandler m_onMessage;
    ConnectionHandler m_onConnection;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    std::mutex m_loopMutex;  // with m_loopCv: the back-off wait, cut short by Stop
    std::condition_variable m_loopCv;

    std::mutex m_subMutex;
    std::set<std::string> m_subscriptions;

    // Only the network thread changes these.
    size_t m_broker = 0;  // index into m_options.brokers
    int m_failures = 0;   // connection attempts failed since the last stable connection
    Clock::time_point m_upSince, m_downSince, m_lastSummary;
    bool m_everUp = false;
    bool m_downLogged = false;

    std::mutex m_ackMutex;
    std::unordered_map<int, AckSlot> m_slots;  // by message id; at most 65535 entries
    size_t m_qos1 = 0;                         // slots of QoS 1 messages
    Clock::time_point m_lastAckAt;             // the last PUBACK, or the connect
    bool m_backlogLogged = false;
    bool m_qos0Logged = false;
};

}  // namespace gateway
