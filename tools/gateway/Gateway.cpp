// gateway::Gateway: library callbacks to broker messages and back.
#include "Gateway.h"

#include <cstring>

#include "CommandNames.h"
#include "GatewayLog.h"
#include "Metrics.h"
#include "MqttSession.h"
#include "Registration.h"
#include "ReportSessions.h"
#include "Topics.h"
#include "orvix.h"

namespace gateway {
namespace {

const char kOnlineState[] = "online";
constexpr int kProbeEveryTicks = 5;
// The retained state is said again this often: on a cluster, a will published late by one node
// can reach another gateway after the "online" that followed it, and would leave it there.
constexpr int kAnnounceEveryTicks = 25;
constexpr auto kReadyAckLimit = std::chrono::seconds(3);
// How long a command for a device held by no live gateway waits for the device to reconnect
// here, with one command subscription per gateway: a dead gateway's devices are back at
// another in a second or two.
constexpr auto kArrivalWait = std::chrono::seconds(5);

ReportKind KindOf(uint16_t cmd) {
    switch (cmd) {
        case ORVIX_CMD_UPLOAD_DEV_STATUS:
            return ReportKind::Status;
        case ORVIX_CMD_UPLOAD_RECORD:
            return ReportKind::Record;
        case ORVIX_CMD_UPLOAD_EVENT:
            return ReportKind::Event;
        default:
            return ReportKind::Heartbeat;
    }
}

// The registration answer: "result" 0 accepts; the library puts the connection key in.
void WriteRegistrationAnswer(bool accept, char* answer, int32_t* answerLen) {
    DeviceRegisterResponse rec;
    std::memset(&rec, 0, sizeof rec);
    std::strncpy(rec.command, tools::CommandNameOf(ORVIX_CMD_DEV_REGISTER).c_str(),
                 sizeof rec.command - 1);
    rec.result = accept ? 0 : 1;
    if (!accept)
        std::strncpy(rec.errorMessage, "refused by the gateway", sizeof rec.errorMessage - 1);
    int length = 0;
    DeviceRegisterResponseToChar(&rec, answer, &length);
    *answerLen = length;
}

CommandBridge::Limits BridgeLimits(const Settings& s) {
    CommandBridge::Limits limits;
    limits.maxPending = s.maxPendingCommands;
    limits.replyPrefix = s.replyPrefix;
    if (s.commandSubscription == CommandSubscription::PerGateway) limits.arrivalWait = kArrivalWait;
    return limits;
}

}  // namespace

Gateway::Gateway(const Settings& settings, const Topics& topics, MqttSession& session,
                 ReportSessions& reports, RegistrationPolicy& policy, Metrics& metrics)
    : m_settings(settings),
      m_topics(topics),
      m_session(session),
      m_reports(reports),
      m_policy(policy),
      m_metrics(metrics),
      m_charset(settings.charset),
      m_presence(session, topics, settings.commandSubscription,
                 [this](const std::string& id) -> MqttSession& { return CommandSession(id); }),
      m_commands(
          session, topics, m_charset, metrics, m_gate, BridgeLimits(settings),
          [this](const std::string& id) { return m_presence.Where(id); },
          [this](const std::string& id) -> MqttSession& { return m_reports.For(id); }) {}

bool Gateway::Start(std::string& error) {
    if (!m_settings.logDir.empty()) Orvix_SetLogPath(m_settings.logDir.c_str());
    Orvix_SetLogCallBackEx(&Gateway::OnLibraryLog, this);
    Orvix_SetCallBackEx(&Gateway::OnDevice, this);
    Orvix_SetNeedResponseCallBackEx(&Gateway::OnRegister, this);
    Orvix_SetOfflineCallBackEx(&Gateway::OnOffline, this);
    m_gate.OpenGate();
    m_presence.Start();
    if (Orvix_Init(m_settings.port, m_settings.logLevel) != 1) {
        m_gate.Close();
        error = "the device port " + std::to_string(m_settings.port) + " could not be opened";
        return false;
    }
    m_running = true;
    LogLine(kLogInfo, "devices connect on port %u", m_settings.port);
    return true;
}

void Gateway::Tick() {
    m_presence.Reconcile();
    m_commands.Tick();
    if (++m_ticks % kProbeEveryTicks == 0) m_session.Probe(m_topics.Probe());
    if (m_ticks % kAnnounceEveryTicks == 0 && m_announced)
        m_session.Publish(m_topics.GatewayState(), kOnlineState, 1, true);
    m_metrics.SetBrokerReady(m_session.Acknowledging(kReadyAckLimit) &&
                             m_reports.AllAcknowledging(kReadyAckLimit));
}

void Gateway::Stop() {
    if (!m_running) return;
    m_running = false;
    m_stopping = true;
    m_gate.Close();
    m_commands.AnswerWaiting();
    Orvix_Release();
    Orvix_SetLogCallBackEx(nullptr, nullptr);
    m_presence.PublishAllOffline();
}

void Gateway::OnMessage(const MqttMessage& message) {
    if (message.topic == m_topics.GatewayState()) return OnOwnState(message.payload);
    if (m_policy.OnAnswer(message) || m_presence.OnState(message.topic, message.payload)) return;
    OnCommand(m_session, message);
}

void Gateway::OnReportMessage(MqttSession& from, const MqttMessage& message) {
    OnCommand(from, message);
}

MqttSession& Gateway::CommandSession(const std::string& id) {
    return m_settings.commandSubscription == CommandSubscription::PerDevice ? m_reports.For(id)
                                                                            : m_session;
}

// A device's commands count only on the session that holds its subscription. A copy on another
// one comes from a subscription the broker kept for that session from an earlier run (another
// number of report connections, another way of subscribing): that subscription is dropped.
void Gateway::OnCommand(MqttSession& from, const MqttMessage& message) {
    std::string id, code;
    if (m_topics.ParseCommand(message.topic, id, code) && &from != &CommandSession(id)) {
        from.Unsubscribe(m_topics.CommandFilter(id));
        LogLine(kLogInfo, "command %s to %s came on a connection that does not hold its "
                "subscription (left from an earlier run): dropped there", code.c_str(), id.c_str());
        return;
    }
    if (!m_commands.OnMessage(message)) {
        LogLine(kLogInfo, "message on %s ignored", message.topic.c_str());
    }
}

// A broker may publish the will of a connection it closed after this gateway has connected
// again and said "online" (a cluster node closing it late): the retained state would say
// offline while the gateway runs. It says online again.
void Gateway::OnOwnState(const std::string& payload) {
    if (payload == kOnlineState || m_stopping || !m_announced) return;
    LogLine(kLogError, "the broker says this gateway is %s; announced online again",
            payload.c_str());
    m_session.Publish(m_topics.GatewayState(), kOnlineState, 1, true);
}

void Gateway::OnBrokerConnection() {
    const bool main = m_session.IsConnected();
    const bool all = main && m_reports.AllConnected();
    m_metrics.SetBrokerConnected(all);
    if (!main) m_announced = false;
    if (all && !m_announced.exchange(true)) {
        m_session.Publish(m_topics.GatewayState(), kOnlineState, 1, true);
        m_presence.RepublishAll();
    }
}

bool Gateway::PublishReport(const std::string& id, uint16_t cmd, const char* json, int32_t len) {
    const char* kind = Topics::EventKind(cmd);
    if (kind == nullptr) return true;  // discovery answers and the like: nothing to publish
    std::string text;
    if (!m_charset.ToBroker(json, strnlen(json, static_cast<size_t>(len)), text)) {
        LogLine(kLogError,
                "device %s sent a %s that is not valid in the device charset; "
                "answered 1",
                id.c_str(), kind);
        m_metrics.CountReport(KindOf(cmd), false);
        return cmd == ORVIX_CMD_HEARTBEAT;
    }
    if (m_observer) m_observer(DeviceEventOf(cmd), id, text);
    const std::string topic = m_topics.Event(id, kind);
    MqttSession& session = m_reports.For(id);
    if (cmd == ORVIX_CMD_HEARTBEAT) {
        bool sent = session.Publish(topic, text, 0, false);
        m_metrics.CountReport(ReportKind::Heartbeat, sent);
        return true;  // heartbeats are always answered
    }
    PublishOutcome outcome =
        session.PublishAcknowledged(topic, text, false, m_settings.publishTimeoutMs);
    const bool acked = outcome == PublishOutcome::Acknowledged;
    m_metrics.CountReport(KindOf(cmd), acked);
    if (!acked) m_metrics.CountPublishFailure();
    return acked;
}

bool Gateway::OnDevice(void* self, const char* id, uint16_t cmd, const char* json, int32_t len) {
    auto* g = static_cast<Gateway*>(self);
    if (id == nullptr || json == nullptr || len < 0) return false;
    {
        LibraryGate::Pass pass(g->m_gate);
        if (pass.Open()) g->m_presence.Seen(id);
    }
    return g->PublishReport(id, cmd, json, len);
}

bool Gateway::Admit(const std::string& id, const char* json, int32_t len) {
    RegistrationOutcome outcome = RegistrationOutcome::BadIdentifier;
    std::string text;
    if (!Topics::IsTopicLevel(id)) {
        LogLine(kLogError, "device identifier '%s' cannot stand in a topic; refused", id.c_str());
    } else if (json == nullptr || len < 0 ||
               !m_charset.ToBroker(json, strnlen(json, static_cast<size_t>(len)), text)) {
        LogLine(kLogError, "registration of %s is not valid in the device charset; refused",
                id.c_str());
        outcome = RegistrationOutcome::Refused;
    } else {
        outcome = m_policy.Decide(id, text);
    }
    m_metrics.CountRegistration(outcome);
    LogLine(kLogInfo, "registration of %s %s", id.c_str(),
            outcome == RegistrationOutcome::Accepted ? "accepted" : "refused");
    return outcome == RegistrationOutcome::Accepted;
}

void Gateway::OnRegister(void* self, const char* id, uint16_t, const char* json, int32_t len,
                         char* answer, int32_t* answerLen) {
    auto* g = static_cast<Gateway*>(self);
    const std::string device = id != nullptr ? id : "";
    const bool accepted = g->Admit(device, json, len);
    if (accepted && g->m_observer) g->m_observer(DeviceEvent::Online, device, std::string());
    WriteRegistrationAnswer(accepted, answer, answerLen);
}

void Gateway::OnOffline(void* self, const char* id) {
    auto* g = static_cast<Gateway*>(self);
    if (id == nullptr || id[0] == '\0') return;
    if (g->m_observer) g->m_observer(DeviceEvent::Offline, id, std::string());
    LibraryGate::Pass pass(g->m_gate);
    if (pass.Open()) g->m_presence.Check(id);
}

// The library's lines in English, with their event code.
void Gateway::OnLibraryLog(void*, const OrvixLogRecord* record) {
    LogLine(record->level, "library: %s (event %d)", record->text, record->event);
}

}  // namespace gateway
