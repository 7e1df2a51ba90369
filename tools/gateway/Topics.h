// gateway::Topics: the MQTT topic names of one gateway (prefix P, gateway id G) and the
// reading of a command topic. Pure text; no I/O.
#pragma once

#include <cstdint>
#include <string>

namespace gateway {

class Topics {
public:
    Topics(std::string prefix, std::string gatewayId);

    std::string GatewayState() const;                        // P/gateways/G/state
    std::string GatewayDevice(const std::string& id) const;  // P/gateways/G/devices/ID
    std::string GatewayDeviceFilter() const;                 // P/gateways/+/devices/+
    std::string GatewayStateFilter() const;                  // P/gateways/+/state
    std::string Probe() const;                               // P/gateways/G/probe
    const std::string& GatewayId() const { return m_gateway; }
    const std::string& Prefix() const { return m_prefix; }
    std::string Registrations() const;        // P/gateways/G/registrations
    std::string RegistrationAnswers() const;  // P/gateways/G/registrations/answers
    std::string Event(const std::string& id, const char* kind) const;  // P/devices/ID/events/K
    std::string CommandFilter(const std::string& id) const;            // P/devices/ID/commands/+
    std::string AllCommandsFilter() const;                             // P/devices/+/commands/+
    std::string Answer(const std::string& id, const std::string& code) const;  // .../answers/C

    // Splits P/devices/ID/commands/CODE; false for any other topic.
    bool ParseCommand(const std::string& topic, std::string& id, std::string& code) const;

    // Splits P/gateways/GW/devices/ID; false for any other topic.
    bool ParseGatewayDevice(const std::string& topic, std::string& gateway, std::string& id) const;

    // Splits P/gateways/GW/state; false for any other topic.
    bool ParseGatewayState(const std::string& topic, std::string& gateway) const;

    // True when `topic` lies under the prefix (P itself or P/…).
    bool InsidePrefix(const std::string& topic) const;

    // The event kind of a device message code ("heartbeat", "status", "record", "event"), or
    // nullptr for a code that is not one of them.
    static const char* EventKind(uint16_t cmd);

    // An identifier that can stand as one topic level: printable, no '/', '+' or '#'.
    static bool IsTopicLevel(const std::string& text);

private:
    const std::string m_prefix;
    const std::string m_gateway;
};

}  // namespace gateway
