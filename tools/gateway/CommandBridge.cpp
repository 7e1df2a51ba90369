// gateway::CommandBridge: request checks, the asynchronous send, and the response message.
#include "CommandBridge.h"

#include <cstring>
#include <memory>

#include "Charset.h"
#include "CommandNames.h"
#include "GatewayLog.h"
#include "GatewayPayloads.h"
#include "LibraryGate.h"
#include "Metrics.h"
#include "MqttSession.h"
#include "Topics.h"
#include "orvix.h"

namespace gateway {

// One command on its way: where its response goes. Owned by the library call until the
// answer callback, which deletes it.
struct CommandBridge::Pending {
    CommandBridge* bridge = nullptr;
    MqttSession* responder = nullptr;
    std::string id;
    PublishProperties reply;
    std::string replyTopic;
    std::chrono::steady_clock::time_point arrived;
};

namespace {

constexpr auto kRefusalLogEvery = std::chrono::seconds(10);
// A responder whose oldest wait for a PUBACK is older than this is passed over.
constexpr auto kResponderLag = std::chrono::milliseconds(500);

// The text of a request refused before it was sent: what was wrong with it.
std::string BadRequestText(const std::string& why) { return "bad request: " + why; }

}  // namespace

CommandBridge::CommandBridge(MqttSession& session, const Topics& topics, const Charset& charset,
                             Metrics& metrics, LibraryGate& gate, Limits limits, WhereFn where,
                             ResponderFn responder)
    : m_session(session),
      m_topics(topics),
      m_charset(charset),
      m_metrics(metrics),
      m_gate(gate),
      m_limits(std::move(limits)),
      m_where(std::move(where)),
      m_responder(std::move(responder)) {}

// Answers go only where answers belong: never under the gateway's own prefix (its states,
// other devices' events, the registrar's answers), and under the reply prefix when one is set.
bool CommandBridge::ResponseTopicAllowed(const std::string& topic) const {
    if (topic.empty() || topic.find_first_of("+#") != std::string::npos) return false;
    if (m_topics.InsidePrefix(topic)) return false;
    const std::string& reply = m_limits.replyPrefix;
    return reply.empty() || (topic.compare(0, reply.size(), reply) == 0 &&
                             topic.size() > reply.size() && topic[reply.size()] == '/');
}

void CommandBridge::NoteRefusedTopic(const std::string& id, const std::string& topic) {
    m_metrics.CountResponseTopicRefused();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_logMutex);
    ++m_refusalsUnlogged;
    if (m_lastRefusalLog != std::chrono::steady_clock::time_point() &&
        now - m_lastRefusalLog < kRefusalLogEvery)
        return;
    LogLine(kLogError,
            "command to %s with response topic '%s' refused: answers go outside %s/%s%s (%llu "
            "refused since the last line)",
            id.c_str(), topic.c_str(), m_topics.Prefix().c_str(),
            m_limits.replyPrefix.empty() ? "" : " and under ",
            m_limits.replyPrefix.empty() ? "" : (m_limits.replyPrefix + "/").c_str(),
            static_cast<unsigned long long>(m_refusalsUnlogged));
    m_refusalsUnlogged = 0;
    m_lastRefusalLog = now;
}

bool CommandBridge::ResolveCode(const std::string& text, uint16_t& code) const {
    return tools::CommandCodeOf(text, code);
}

bool CommandBridge::OnMessage(const MqttMessage& message) {
    std::string id, codeText;
    if (!m_topics.ParseCommand(message.topic, id, codeText)) return false;
    if (!message.responseTopic.empty() && !ResponseTopicAllowed(message.responseTopic)) {
        NoteRefusedTopic(id, message.responseTopic);
        return true;
    }
    const Whereabouts where = m_where ? m_where(id) : Whereabouts::Unknown;
    if (where == Whereabouts::Elsewhere) {
        LogLine(kLogDebug, "command %s to %s left to the gateway that holds it", codeText.c_str(),
                id.c_str());
        Watch(message, id, codeText);
        return true;
    }
    const bool mayArrive = m_limits.arrivalWait.count() > 0 && where != Whereabouts::Here;
    if ((mayArrive || HasWaiting(id)) && Wait(message, id, codeText)) {
        LogLine(kLogDebug, "command %s to %s waits for its device", codeText.c_str(), id.c_str());
        return true;
    }
    Dispatch(message, id, codeText, std::chrono::steady_clock::now());
    return true;
}

bool CommandBridge::HasWaiting(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    return m_waitingPerDevice.count(id) != 0;
}

bool CommandBridge::Wait(const MqttMessage& message, const std::string& id,
                         const std::string& codeText) {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    if (m_waiting.size() >= static_cast<size_t>(m_limits.maxPending)) return false;
    m_waiting.push_back({message, id, codeText, std::chrono::steady_clock::now()});
    ++m_waitingPerDevice[id];
    return true;
}

std::deque<CommandBridge::Waiting> CommandBridge::Take(std::deque<Waiting>& queue) {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    std::deque<Waiting> taken;
    taken.swap(queue);
    return taken;
}

// Ahead of what came in during the pass, so that a device's commands keep their order.
void CommandBridge::PutBack(std::deque<Waiting>& queue, std::deque<Waiting>& still) {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    for (auto it = still.rbegin(); it != still.rend(); ++it) queue.push_front(std::move(*it));
}

void CommandBridge::Unwait(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    auto it = m_waitingPerDevice.find(id);
    if (it != m_waitingPerDevice.end() && --it->second == 0) m_waitingPerDevice.erase(it);
}

void CommandBridge::Watch(const MqttMessage& message, const std::string& id,
                          const std::string& codeText) {
    if (m_limits.arrivalWait.count() == 0) return;
    MqttMessage reply;  // all a 12 needs: where it goes, not the request itself
    reply.responseTopic = message.responseTopic;
    reply.correlation = message.correlation;
    reply.hasCorrelation = message.hasCorrelation;
    std::lock_guard<std::mutex> lock(m_waitMutex);
    if (m_watched.size() >= static_cast<size_t>(m_limits.maxPending)) m_watched.pop_front();
    m_watched.push_back({std::move(reply), id, codeText, std::chrono::steady_clock::now()});
}

// A command left to another gateway whose device arrives here within the wait, or whose
// gateway is known dead when the wait ends, may or may not have reached the device: it is
// answered 12, and not sent again.
void CommandBridge::SettleWatched(std::chrono::steady_clock::time_point now) {
    std::deque<Waiting> still;
    for (Waiting& w : Take(m_watched)) {
        const Whereabouts where = m_where ? m_where(w.id) : Whereabouts::Unknown;
        const bool over = now - w.arrived >= m_limits.arrivalWait;
        if (where == Whereabouts::Here || (over && where == Whereabouts::Orphaned)) {
            std::unique_ptr<Pending> pending(MakePending(w.message, w.id, w.code, w.arrived));
            Respond(*pending, ORVIX_CONN_LOST,
                    "device " + w.id +
                        " left the gateway that held it while the command was on "
                        "its way; whether it carried it out is not known",
                    "");
        } else if (!over) {
            still.push_back(std::move(w));
        }
    }
    PutBack(m_watched, still);
}

void CommandBridge::Tick() {
    SettleWatched(std::chrono::steady_clock::now());
    std::deque<Waiting> taken = Take(m_waiting);
    if (taken.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    std::deque<Waiting> still;
    std::unordered_set<std::string> held;  // a device keeps its order: once one waits, all do
    for (Waiting& w : taken) {
        const Whereabouts where = m_where ? m_where(w.id) : Whereabouts::Unknown;
        const bool over = now - w.arrived >= m_limits.arrivalWait;
        if (held.count(w.id) != 0 ||
            (where != Whereabouts::Here && where != Whereabouts::Elsewhere && !over)) {
            held.insert(w.id);
            still.push_back(std::move(w));
            continue;
        }
        if (where == Whereabouts::Elsewhere) {
            LogLine(kLogDebug, "command %s to %s left to the gateway it arrived at", w.code.c_str(),
                    w.id.c_str());
        } else if (where == Whereabouts::Unknown) {
            // Not held here last nor claimed by any gateway this one knows of: the claim may
            // not have reached this gateway, so "not on line" could be wrong. Nothing is said.
            LogLine(kLogDebug, "command %s to %s: no gateway holds it", w.code.c_str(),
                    w.id.c_str());
        } else {
            Dispatch(w.message, w.id, w.code, w.arrived);
        }
        Unwait(w.id);
    }
    PutBack(m_waiting, still);
}

void CommandBridge::AnswerWaiting() {
    for (Waiting& w : Take(m_waiting)) {
        Dispatch(w.message, w.id, w.code, w.arrived);
        Unwait(w.id);
    }
}

CommandBridge::Pending* CommandBridge::MakePending(const MqttMessage& message,
                                                   const std::string& id,
                                                   const std::string& codeText,
                                                   std::chrono::steady_clock::time_point arrived) {
    auto* pending = new Pending;
    pending->bridge = this;
    pending->id = id;
    pending->responder = m_responder ? &m_responder(id) : &m_session;
    pending->arrived = arrived;
    pending->replyTopic =
        message.responseTopic.empty() ? m_topics.Answer(id, codeText) : message.responseTopic;
    pending->reply.correlation = message.correlation;
    pending->reply.hasCorrelation = message.hasCorrelation;
    return pending;
}

void CommandBridge::Dispatch(const MqttMessage& message, const std::string& id,
                             const std::string& codeText,
                             std::chrono::steady_clock::time_point arrived) {
    Pending* pending = MakePending(message, id, codeText, arrived);
    uint16_t code = 0;
    std::string why;
    int result = ORVIX_BAD_REQUEST;
    // A command without parameters may come without a payload.
    const std::string payload = message.payload.empty() ? "{}" : message.payload;
    if (payload.size() >= ORVIX_MAX_PAYLOAD) {
        why = "request of " + std::to_string(payload.size()) + " bytes is too long (at most " +
              std::to_string(ORVIX_MAX_PAYLOAD - 1) + ")";
    } else if (!ResolveCode(codeText, code)) {
        why = "unknown command code '" + codeText + "'";
    } else if (!IsJsonText(payload)) {
        why = "request is not JSON";
    } else if (m_pending.fetch_add(1) >= m_limits.maxPending) {
        m_pending.fetch_sub(1);
        m_metrics.CountCommandBusy();
        result = kBusyResult;
        why = "busy: " + std::to_string(m_limits.maxPending) +
              " commands are waiting for devices; try again later";
    } else {
        result = Send(pending, code, payload, why);
        if (result < 0) {  // the device's answer follows
            LogLine(kLogDebug, "command %s sent to %s", codeText.c_str(), id.c_str());
            return;
        }
        m_pending.fetch_sub(1);
    }
    if (result == ORVIX_BAD_REQUEST) {
        LogLine(kLogInfo, "command %s to %s refused: %s", codeText.c_str(), id.c_str(),
                why.c_str());
        why = BadRequestText(why);
    } else if (result == ORVIX_NO_DEVICE) {
        why = "device " + id + " is not on line at gateway " + m_topics.GatewayId();
    }
    Respond(*pending, result, why.empty() ? Orvix_StrError(result) : why, "");
    delete pending;
}

int CommandBridge::Send(Pending* pending, uint16_t code, const std::string& payload,
                        std::string& why) {
    std::string text;
    if (!m_charset.ToDevice(payload, text)) {
        why = "request holds characters the device charset cannot carry";
        return ORVIX_BAD_REQUEST;
    }
    if (text.size() >= ORVIX_MAX_PAYLOAD) {
        why = "request is too long in the device charset";
        return ORVIX_BAD_REQUEST;
    }
    LibraryGate::Pass pass(m_gate);
    if (!pass.Open()) return ORVIX_NOT_INIT;
    int rc =
        Orvix_CommonAsync(pending->id.c_str(), code, text.c_str(),
                          static_cast<int32_t>(text.size()), &CommandBridge::OnAnswer, pending);
    return rc == ORVIX_OK ? -1 : rc;  // on 0 the callback owns `pending` and may have run
}

void CommandBridge::Respond(const Pending& pending, int result, const std::string& text,
                            const std::string& answer) {
    // A report connection that is down (still reconnecting after a broker restart, while the
    // request came in on the main connection) or not keeping up (a broker that stores its
    // messages one by one and has fallen seconds behind) leaves the response to the main one.
    MqttSession& session =
        pending.responder->KeepingUp(kResponderLag) ? *pending.responder : m_session;
    const bool sent = session.Publish(pending.replyTopic, CommandResponseJson(result, text, answer),
                                      1, false, &pending.reply);
    if (!sent) m_metrics.CountPublishFailure();
    LogLine(sent ? kLogDebug : kLogError, "answer %d to %s %s %s", result, pending.id.c_str(),
            sent ? "published on" : "could not be published on", pending.replyTopic.c_str());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - pending.arrived).count();
    m_metrics.CountCommand(result, seconds);
}

void CommandBridge::OnAnswer(void* user, const char*, uint16_t, int result, const char* answer,
                             int32_t answerLen) {
    auto* pending = static_cast<Pending*>(user);
    CommandBridge& self = *pending->bridge;
    std::string text;
    if (answer != nullptr && answerLen > 0 &&
        !self.m_charset.ToBroker(answer, strnlen(answer, static_cast<size_t>(answerLen)), text)) {
        LogLine(kLogError, "answer of device %s is not valid in the device charset",
                pending->id.c_str());
        text.clear();
    }
    self.Respond(*pending, result, Orvix_StrError(result), text);
    self.m_pending.fetch_sub(1);
    delete pending;
}

}  // namespace gateway
