// gateway::ReportSessions: a fixed set of sessions, chosen by a hash of the device identifier.
#include "ReportSessions.h"

#include <functional>

namespace gateway {

ReportSessions::ReportSessions(const MqttOptions& base, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        MqttOptions o = base;
        o.clientId = base.clientId + "-reports-" + std::to_string(i + 1);
        o.willTopic.clear();
        o.willPayload.clear();
        m_sessions.push_back(std::make_unique<MqttSession>(o));
    }
}

void ReportSessions::SetConnectionHandler(const MqttSession::ConnectionHandler& handler) {
    for (auto& s : m_sessions) s->SetConnectionHandler(handler);
}

void ReportSessions::SetMessageHandler(
    const std::function<void(MqttSession& from, const MqttMessage& message)>& handler) {
    for (auto& s : m_sessions) {
        MqttSession* from = s.get();
        s->SetMessageHandler([handler, from](const MqttMessage& m) { handler(*from, m); });
    }
}

bool ReportSessions::AllConnected() const {
    for (const auto& s : m_sessions) {
        if (!s->IsConnected()) return false;
    }
    return true;
}

bool ReportSessions::AllAcknowledging(std::chrono::milliseconds limit) {
    for (auto& s : m_sessions) {
        if (!s->Acknowledging(limit)) return false;
    }
    return true;
}

bool ReportSessions::Start(std::string& error) {
    for (auto& s : m_sessions) {
        if (!s->Start(error)) return false;
    }
    return true;
}

void ReportSessions::Stop() {
    for (auto& s : m_sessions) s->Stop(std::string(), 0);
}

MqttSession& ReportSessions::For(const std::string& deviceId) {
    return *m_sessions[std::hash<std::string>()(deviceId) % m_sessions.size()];
}

}  // namespace gateway
