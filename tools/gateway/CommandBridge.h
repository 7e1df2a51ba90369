// gateway::CommandBridge: commands from the broker to the devices. A request on
// P/devices/ID/commands/CODE is checked (size, code, JSON), sent with Orvix_CommonAsync, and
// its outcome published as {"result","text","answer"} to the request's response topic with its
// correlation data, or to P/devices/ID/answers/CODE when it has no response topic (always in
// MQTT 3.1.1). A response topic inside the gateway's prefix (or outside the reply prefix, when
// one is set) is refused: nothing is published for that request. Commands waiting for devices
// are bounded; beyond the bound a command is answered busy at once. A command for a device that
// another gateway holds now is left to that gateway. The response leaves on the broker
// connection that carries the device's reports (the responder), so the connection that takes
// the requests in carries nothing else, unless the responder's is down or has not had a PUBACK
// for a while with messages waiting for one: then on the connection the request came in on.
//
// Where every gateway sees every command (one command subscription per gateway), a command for
// a device not held here and not claimed by a live gateway waits up to `arrivalWait` for the
// device to arrive: a device whose gateway died reconnects to another within a second or two,
// and that one sends it. When the device is claimed elsewhere meanwhile the command is left to
// that gateway. When the wait ends, a device held here last or claimed by a dead gateway is
// answered "not on line"; for one that no gateway claims, nothing is said (as when nobody
// subscribes). Commands to one device keep their order. A command left to the gateway that
// held the device is remembered as long: if the device arrives here meanwhile (its gateway
// died with the command on its way) or its gateway is known dead when the wait ends, the
// command is answered 12, its outcome unknown, and not sent again.
//
// Threads: OnMessage on the MQTT network thread, Tick and AnswerWaiting on the main thread; the
// answers arrive on library threads. No thread is made per command and none waits for a device.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "DevicePresence.h"
#include "MqttSession.h"

namespace gateway {

class Charset;
class LibraryGate;
class Metrics;
class Topics;

struct CommandLimits {
    long maxPending = 10000;  // commands waiting for devices; as many may wait for arrivals
    std::string replyPrefix;  // empty: any response topic outside the gateway's prefix
    std::chrono::milliseconds arrivalWait{0};  // 0: a device not held here is answered at once
};

class CommandBridge {
public:
    using Limits = CommandLimits;
    using WhereFn = std::function<Whereabouts(const std::string& id)>;
    // The session a device's responses leave on; called on the MQTT network thread.
    using ResponderFn = std::function<MqttSession&(const std::string& id)>;

    // Responses leave on `responder(id)`, or on `session` when no responder is given.
    // The answer to a command refused because too many wait for devices (beside the library's
    // result codes, which stay below 100).
    static constexpr int kBusyResult = 100;

    CommandBridge(MqttSession& session, const Topics& topics, const Charset& charset,
                  Metrics& metrics, LibraryGate& gate, Limits limits = Limits(),
                  WhereFn where = nullptr, ResponderFn responder = nullptr);

    // Handles a message on a command topic; false when the topic is not one.
    bool OnMessage(const MqttMessage& message);
    // Sends the commands whose device has arrived, drops those claimed elsewhere meanwhile and
    // answers those whose wait is over.
    void Tick();
    // Answers every command still waiting for its device (before the gateway stops).
    void AnswerWaiting();

    // A command code in any of the forms of tools::CommandCodeOf; false for an unknown one.
    bool ResolveCode(const std::string& text, uint16_t& code) const;

private:
    struct Pending;
    struct Waiting {
        MqttMessage message;
        std::string id;
        std::string code;
        std::chrono::steady_clock::time_point arrived;
    };

    Pending* MakePending(const MqttMessage& message, const std::string& id,
                         const std::string& codeText,
                         std::chrono::steady_clock::time_point arrived);
    void Dispatch(const MqttMessage& message, const std::string& id, const std::string& codeText,
                  std::chrono::steady_clock::time_point arrived);
    // Remembers, for the arrival wait, a command left to the gateway that holds its device.
    void Watch(const MqttMessage& message, const std::string& id, const std::string& codeText);
    void SettleWatched(std::chrono::steady_clock::time_point now);
    // Queues a command for a device that may arrive; false when too many wait already.
    bool Wait(const MqttMessage& message, const std::string& id, const std::string& codeText);
    bool HasWaiting(const std::string& id);
    // Takes a queue's commands for one pass and puts back those still waiting; Unwait counts
    // one of m_waiting as done.
    std::deque<Waiting> Take(std::deque<Waiting>& queue);
    void PutBack(std::deque<Waiting>& queue, std::deque<Waiting>& still);
    void Unwait(const std::string& id);
    static void OnAnswer(void* user, const char* id, uint16_t cmd, int result, const char* answer,
                         int32_t answerLen);
    // Checks and sends; returns the result to answer at once, or -1 when the device will.
    int Send(Pending* pending, uint16_t code, const std::string& payload, std::string& why);
    bool ResponseTopicAllowed(const std::string& topic) const;
    void NoteRefusedTopic(const std::string& id, const std::string& topic);
    void Respond(const Pending& pending, int result, const std::string& text,
                 const std::string& answer);

    MqttSession& m_session;
    const Topics& m_topics;
    const Charset& m_charset;
    Metrics& m_metrics;
    LibraryGate& m_gate;
    const Limits m_limits;
    const WhereFn m_where;
    const ResponderFn m_responder;
    std::atomic<long> m_pending{0};
    std::mutex m_waitMutex;  // with the two below
    std::deque<Waiting> m_waiting;
    std::deque<Waiting> m_watched;  // left to another gateway, within the arrival wait
    std::unordered_map<std::string, size_t> m_waitingPerDevice;  // queued or in a pass
    std::mutex m_logMutex;  // with the two below: refusals logged at most every few seconds
    std::chrono::steady_clock::time_point m_lastRefusalLog;
    uint64_t m_refusalsUnlogged = 0;
};

}  // namespace gateway
