// gateway::CommandBridge: commands from the broker to the devices. A request on
// P/devices/ID/commands/CODE is checked (size, code, JSON), sent with Orvix_CommonAsync, and
// its outcome published as {"result","text","answer"} to the request's response topic with its
// correlation data, or to P/devices/ID/answers/CODE when it has no response topic.
//
// Threads: OnMessage on the MQTT network thread; the answers arrive on library threads. No
// thread is made per command and none waits for a device.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace gateway {

class Charset;
class LibraryGate;
class Metrics;
class MqttSession;
class Topics;
struct MqttMessage;

class CommandBridge {
public:
    CommandBridge(MqttSession& session, const Topics& topics, const Charset& charset,
                  Metrics& metrics, LibraryGate& gate);

    // Handles a message on a command topic; false when the topic is not one.
    bool OnMessage(const MqttMessage& message);

    // A command code in any of the forms of tools::CommandCodeOf; false for an unknown one.
    bool ResolveCode(const std::string& text, uint16_t& code) const;

private:
    struct Pending;

    static void OnAnswer(void* user, const char* id, uint16_t cmd, int result, const char* answer,
                         int32_t answerLen);
    // Checks and sends; returns the result to answer at once, or -1 when the device will.
    int Send(Pending* pending, uint16_t code, const std::string& payload, std::string& why);
    void Respond(const Pending& pending, int result, const std::string& text,
                 const std::string& answer);

    MqttSession& m_session;
    const Topics& m_topics;
    const Charset& m_charset;
    Metrics& m_metrics;
    LibraryGate& m_gate;
};

}  // namespace gateway
