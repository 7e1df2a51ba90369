// gateway::Topics: topic names built from the prefix, the gateway id and the device id.
#include "Topics.h"

#include <utility>

#include "orvix.h"

namespace gateway {
namespace {

constexpr size_t kMaxLevelBytes = 64;
const char kDevices[] = "/devices/";
const char kCommands[] = "/commands/";

}  // namespace

Topics::Topics(std::string prefix, std::string gatewayId)
    : m_prefix(std::move(prefix)), m_gateway(std::move(gatewayId)) {}

std::string Topics::GatewayState() const { return m_prefix + "/gateways/" + m_gateway + "/state"; }

std::string Topics::GatewayDevice(const std::string& id) const {
    return m_prefix + "/gateways/" + m_gateway + "/devices/" + id;
}

std::string Topics::GatewayDeviceFilter() const { return m_prefix + "/gateways/+/devices/+"; }

std::string Topics::GatewayStateFilter() const { return m_prefix + "/gateways/+/state"; }

std::string Topics::Probe() const { return m_prefix + "/gateways/" + m_gateway + "/probe"; }

std::string Topics::Registrations() const {
    return m_prefix + "/gateways/" + m_gateway + "/registrations";
}

std::string Topics::RegistrationAnswers() const { return Registrations() + "/answers"; }

std::string Topics::Event(const std::string& id, const char* kind) const {
    return m_prefix + kDevices + id + "/events/" + kind;
}

std::string Topics::CommandFilter(const std::string& id) const {
    return m_prefix + kDevices + id + kCommands + "+";
}

std::string Topics::AllCommandsFilter() const {
    return m_prefix + kDevices + "+" + kCommands + "+";
}

std::string Topics::Answer(const std::string& id, const std::string& code) const {
    return m_prefix + kDevices + id + "/answers/" + code;
}

bool Topics::ParseCommand(const std::string& topic, std::string& id, std::string& code) const {
    const std::string head = m_prefix + kDevices;
    if (topic.compare(0, head.size(), head) != 0) return false;
    size_t idEnd = topic.find('/', head.size());
    if (idEnd == std::string::npos) return false;
    const size_t codeStart = idEnd + sizeof kCommands - 1;
    if (topic.compare(idEnd, sizeof kCommands - 1, kCommands) != 0) return false;
    id = topic.substr(head.size(), idEnd - head.size());
    code = topic.substr(codeStart);
    return IsTopicLevel(id) && IsTopicLevel(code);
}

bool Topics::ParseGatewayDevice(const std::string& topic, std::string& gateway,
                                std::string& id) const {
    const std::string head = m_prefix + "/gateways/";
    if (topic.compare(0, head.size(), head) != 0) return false;
    const size_t gwEnd = topic.find('/', head.size());
    if (gwEnd == std::string::npos || topic.compare(gwEnd, sizeof kDevices - 1, kDevices) != 0)
        return false;
    gateway = topic.substr(head.size(), gwEnd - head.size());
    id = topic.substr(gwEnd + sizeof kDevices - 1);
    return IsTopicLevel(gateway) && IsTopicLevel(id);
}

bool Topics::ParseGatewayState(const std::string& topic, std::string& gateway) const {
    const std::string head = m_prefix + "/gateways/";
    const char tail[] = "/state";
    const size_t tailSize = sizeof tail - 1;
    if (topic.size() <= head.size() + tailSize || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(topic.size() - tailSize, tailSize, tail) != 0)
        return false;
    gateway = topic.substr(head.size(), topic.size() - tailSize - head.size());
    return IsTopicLevel(gateway);
}

bool Topics::InsidePrefix(const std::string& topic) const {
    return topic.compare(0, m_prefix.size(), m_prefix) == 0 &&
           (topic.size() == m_prefix.size() || topic[m_prefix.size()] == '/');
}

const char* Topics::EventKind(uint16_t cmd) {
    switch (cmd) {
        case ORVIX_CMD_HEARTBEAT:
            return "heartbeat";
        case ORVIX_CMD_UPLOAD_DEV_STATUS:
            return "status";
        case ORVIX_CMD_UPLOAD_RECORD:
            return "record";
        case ORVIX_CMD_UPLOAD_EVENT:
            return "event";
        default:
            return nullptr;
    }
}

bool Topics::IsTopicLevel(const std::string& text) {
    if (text.empty() || text.size() > kMaxLevelBytes) return false;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == '/' || c == '+' || c == '#') return false;
    }
    return true;
}

}  // namespace gateway
