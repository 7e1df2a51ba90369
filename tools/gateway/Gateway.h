// gateway::Gateway: the library side of the gateway. It runs the library, answers its
// callbacks (reports published with QoS 1 and answered "result" 0 only after the broker's
// PUBACK; registrations by the policy; connection ends) and dispatches the broker's messages
// to the registrar and the command bridge.
//
// Threads: Start, Tick and Stop from the main thread; the callbacks on library threads (each
// may block up to the publish time-out); OnMessage, OnReportMessage and OnBrokerConnection on
// the MQTT network threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Charset.h"
#include "CommandBridge.h"
#include "DeviceEvent.h"
#include "DevicePresence.h"
#include "GatewayConfig.h"
#include "LibraryGate.h"
#include "orvix.h"

namespace gateway {

class Metrics;
class MqttSession;
class ReportSessions;
class RegistrationPolicy;
class Topics;
struct MqttMessage;

class Gateway {
public:
    // `session` carries the gateway's state, registrations and, with one command subscription
    // per gateway, the command requests; `reports` the devices' heartbeats, reports, command
    // responses and, with one subscription per device, their command requests.
    Gateway(const Settings& settings, const Topics& topics, MqttSession& session,
            ReportSessions& reports, RegistrationPolicy& policy, Metrics& metrics);

    // Installs the callbacks and starts the library on the device port.
    bool Start(std::string& error);
    // Before Start: told of every device message, registration accepted and connection end.
    void SetObserver(DeviceObserver observer) { m_observer = std::move(observer); }
    // Periodic housekeeping: device list against the library, broker probe and readiness.
    void Tick();
    // Stops the library (pending commands are answered 12, those waiting for their device 7)
    // and announces its devices offline.
    void Stop();

    // A message on the main session; a message on report session `from` (commands only).
    void OnMessage(const MqttMessage& message);
    void OnReportMessage(MqttSession& from, const MqttMessage& message);
    // A connection of the main session or of a report session came or went. The gateway is
    // announced "online" once all of them are up (after each loss of the main one), and counts
    // as connected to the broker only then.
    void OnBrokerConnection();

private:
    static bool OnDevice(void* self, const char* id, uint16_t cmd, const char* json, int32_t len);
    static void OnRegister(void* self, const char* id, uint16_t cmd, const char* json, int32_t len,
                           char* answer, int32_t* answerLen);
    static void OnOffline(void* self, const char* id);
    static void OnLibraryLog(void* self, const OrvixLogRecord* record);
    // The session that holds a device's command subscription: its report session with one
    // subscription per device, the main one with one per gateway.
    MqttSession& CommandSession(const std::string& id);
    void OnCommand(MqttSession& from, const MqttMessage& message);

    void OnOwnState(const std::string& payload);
    bool PublishReport(const std::string& id, uint16_t cmd, const char* json, int32_t len);
    bool Admit(const std::string& id, const char* json, int32_t len);

    const Settings& m_settings;
    const Topics& m_topics;
    MqttSession& m_session;
    ReportSessions& m_reports;
    RegistrationPolicy& m_policy;
    Metrics& m_metrics;
    Charset m_charset;
    LibraryGate m_gate;
    DevicePresence m_presence;
    CommandBridge m_commands;
    DeviceObserver m_observer;
    bool m_running = false;
    int m_ticks = 0;
    std::atomic<bool> m_announced{false};
    std::atomic<bool> m_stopping{false};
};

}  // namespace gateway
