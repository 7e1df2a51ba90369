// Registration policies: allow-list file reading, and the registrar request/response over the
// broker, matched by correlation data.
#include "Registration.h"

#include <chrono>
#include <fstream>
#include <random>

#include "GatewayConfig.h"
#include "GatewayLog.h"
#include "GatewayPayloads.h"
#include "MqttSession.h"
#include "Topics.h"

namespace gateway {
namespace {

// Strips the carriage return too, so a file with CRLF line ends yields the same identifiers. For "
// ab \r", b is 2 and the last kept index is 3, so 3 - 2 + 1 = 2 characters remain; a blank line
// gives an empty string.
std::string TrimLine(const std::string& line) {
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    return line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
}

// 128 random bits in hex: a client that sees one request cannot guess the next.
std::string RandomCorrelation() {
    static const char kHex[] = "0123456789abcdef";
    // One device per thread, because Decide calls this from several connection threads at once
    // without a lock.
    thread_local std::random_device random;
    std::string out;
    for (int i = 0; i < 4; ++i) {
        uint32_t word = random();
        // Takes the low four bits first, so the word 0x1234abcd becomes "dcba4321"; four words
        // make 32 digits.
        for (int nibble = 0; nibble < 8; ++nibble, word >>= 4) out += kHex[word & 15];
    }
    return out;
}

}  // namespace

RegistrationOutcome AllowList::Decide(const std::string& id, const std::string&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ids.count(id) != 0 ? RegistrationOutcome::Accepted : RegistrationOutcome::NotListed;
}

// Builds the new set without the lock and swaps it in only once the whole file is read, so Decide
// sees either the old list or the new one, and an early return leaves the old one in place.
bool AllowList::Reload() {
    std::ifstream in(m_path);
    if (!in) {
        LogLine(kLogError, "allow file %s cannot be read; keeping the list as it was",
                m_path.c_str());
        return false;
    }
    std::set<std::string> ids;
    std::string line;
    size_t total = 0;
    while (std::getline(in, line)) {
        // The extra 1 stands for the newline that getline removes, so empty lines count towards
        // the limit too.
        total += line.size() + 1;
        if (total > kMaxFileBytes) {
            LogLine(kLogError, "allow file %s is larger than %zu bytes; keeping the list as it was",
                    m_path.c_str(), kMaxFileBytes);
            return false;
        }
        std::string id = TrimLine(line);
        // Only a '#' that starts the trimmed line marks a comment; a later one is part of the
        // identifier.
        if (!id.empty() && id[0] != '#') ids.insert(id);
    }
    LogLine(kLogInfo, "allow file %s: %zu identifiers", m_path.c_str(), ids.size());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ids.swap(ids);
    return true;
}

MqttRegistrar::MqttRegistrar(MqttSession& session, const Topics& topics, int timeoutMs,
                             bool inPayload)
    : m_session(session),
      m_requestTopic(topics.Registrations()),
      m_answerTopic(topics.RegistrationAnswers()),
      m_timeoutMs(timeoutMs),
      m_inPayload(inPayload) {
    m_session.Subscribe(m_answerTopic);
}

RegistrationOutcome MqttRegistrar::Decide(const std::string& id, const std::string& json) {
    Waiter waiter;
    PublishProperties props;
    props.responseTopic = m_answerTopic;
    props.hasCorrelation = true;
    props.correlation = RandomCorrelation();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Entered before the publish, since the answer can arrive on the network thread before
        // Publish returns.
        m_waiting[props.correlation] = &waiter;
    }
    // Taken before the publish, so time spent there counts against the time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeoutMs);
    // The registration text is inserted as it stands, so it must itself be a complete JSON value.
    const std::string request = m_inPayload ? "{\"correlation\":" + JsonString(props.correlation) +
                                                  ",\"registration\":" + json + "}"
                                            : json;
    bool sent =
        m_session.Publish(m_requestTopic, request, 1, false, m_inPayload ? nullptr : &props);
    std::unique_lock<std::mutex> lock(m_mutex);
    // Waiting releases m_mutex, which lets OnAnswer in. The predicate is tested first, so an
    // answer that is already there returns at once, and a wake-up meant for another registration
    // goes back to waiting.
    if (sent) m_cv.wait_until(lock, deadline, [&] { return waiter.answered; });
    // The map points at a Waiter on this stack, so the entry must go, under the lock, before any
    // return. An answer that comes later finds no entry and is ignored.
    m_waiting.erase(props.correlation);
    if (!waiter.answered) {
        LogLine(kLogError, "registrar did not answer for device %s within %d ms; refused",
                id.c_str(), m_timeoutMs);
        return RegistrationOutcome::NoAnswer;
    }
    return waiter.accept ? RegistrationOutcome::Accepted : RegistrationOutcome::Refused;
}

// True means the message was on the answer topic, even when no registration was waiting for it.
bool MqttRegistrar::OnAnswer(const MqttMessage& message) {
    if (message.topic != m_answerTopic) return false;
    std::string correlation = message.correlation;
    const bool has = m_inPayload ? StringMember(message.payload, "correlation", correlation)
                                 : message.hasCorrelation;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_waiting.find(correlation);
    if (!has || it == m_waiting.end()) {
        LogLine(kLogInfo, "registrar answer without a waiting registration ignored");
        return true;
    }
    it->second->answered = true;
    it->second->accept = IsAcceptAnswer(message.payload);
    // All waiters share one condition variable: notify_one could wake the wrong thread and leave
    // the answered one asleep until its deadline.
    m_cv.notify_all();
    return true;
}

std::unique_ptr<RegistrationPolicy> MakePolicy(const Settings& settings, MqttSession& session,
                                               const Topics& topics, std::string& error) {
    switch (settings.accept) {
        case AcceptMode::AllowFile: {
            auto list = std::make_unique<AllowList>(settings.allowFile);
            // The first read must succeed, as there is no earlier list to fall back on; a file
            // over the size limit fails here too.
            if (!list->Reload()) {
                error = "allow file " + settings.allowFile + " cannot be read";
                return nullptr;
            }
            return list;
        }
        case AcceptMode::Mqtt:
            return std::make_unique<MqttRegistrar>(session, topics, settings.publishTimeoutMs,
                                                   settings.mqttVersion != MqttVersion::V5);
        case AcceptMode::All:
            break;
    }
    return std::make_unique<AcceptAll>();
}

}  // namespace gateway
