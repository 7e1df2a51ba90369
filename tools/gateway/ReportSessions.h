// gateway::ReportSessions: the broker connections that carry the devices' reports. Each device
// is bound to one of them by its identifier, so its messages keep their order, while the
// devices' QoS 1 publishes and PUBACK waits spread over several connections and network threads
// (one client connection keeps its messages in flight in lists it searches for every PUBACK).
// With one command subscription per device, the device's subscription is held on its session
// too, so that its requests and responses share that connection as well.
//
// Threads: Start and Stop from the owner's thread; For from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MqttSession.h"

namespace gateway {

class ReportSessions {
public:
    // `base` gives broker, account and TLS; each session gets a client id of its own and no
    // will (the main session speaks for the gateway).
    ReportSessions(const MqttOptions& base, size_t count);

    // Before Start: told of every connection change of every session.
    void SetConnectionHandler(const MqttSession::ConnectionHandler& handler);
    // Before Start: every message of every session, with the session it came on.
    void SetMessageHandler(
        const std::function<void(MqttSession& from, const MqttMessage& message)>& handler);
    bool Start(std::string& error);
    void Stop();
    MqttSession& For(const std::string& deviceId);
    bool AllConnected() const;
    // Every session acknowledging (MqttSession::Acknowledging).
    bool AllAcknowledging(std::chrono::milliseconds limit);
    // Calls `visit` for each session (the web console's view of the connections).
    void ForEach(const std::function<void(MqttSession&)>& visit) {
        for (auto& s : m_sessions) visit(*s);
    }

private:
    std::vector<std::unique_ptr<MqttSession>> m_sessions;
};

}  // namespace gateway
