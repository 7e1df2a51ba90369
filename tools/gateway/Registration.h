// Registration policies: which devices the gateway accepts. `all` accepts every device;
// `allow:FILE` the identifiers listed in FILE, one a line (re-read on Reload); `mqtt` asks a
// registrar over the broker and accepts only on {"accept":true} within the time-out (fail
// closed: no answer, a broken broker or any other answer refuse). The registrar's answer is
// matched by random correlation data: in MQTT v5 the request's property, in 3.1.1 a member of
// both payloads.
//
// Threads: Decide runs on device connection threads, Reload on the main thread, OnAnswer on the
// MQTT network thread; all are thread safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Metrics.h"

namespace gateway {

class MqttSession;
struct MqttMessage;
class Topics;

class RegistrationPolicy {
public:
    virtual ~RegistrationPolicy() = default;
    // Blocks at most the policy's time-out. `json` is the registration text in UTF-8.
    virtual RegistrationOutcome Decide(const std::string& id, const std::string& json) = 0;
    // Re-reads what the policy depends on; false (the old state kept) when that failed.
    virtual bool Reload() { return true; }
    // A message on the registrar's answer topic; false when it is not one.
    virtual bool OnAnswer(const MqttMessage&) { return false; }
};

class AcceptAll : public RegistrationPolicy {
public:
    RegistrationOutcome Decide(const std::string&, const std::string&) override {
        return RegistrationOutcome::Accepted;
    }
};

class AllowList : public RegistrationPolicy {
public:
    explicit AllowList(std::string path) : m_path(std::move(path)) {}
    RegistrationOutcome Decide(const std::string& id, const std::string& json) override;
    bool Reload() override;

    static constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

private:
    const std::string m_path;
    std::mutex m_mutex;
    std::set<std::string> m_ids;
};

class MqttRegistrar : public RegistrationPolicy {
public:
    MqttRegistrar(MqttSession& session, const Topics& topics, int timeoutMs, bool inPayload);
    RegistrationOutcome Decide(const std::string& id, const std::string& json) override;
    bool OnAnswer(const MqttMessage& message) override;

private:
    struct Waiter {
        bool answered = false;
        bool accept = false;
    };

    MqttSession& m_session;
    const std::string m_requestTopic;
    const std::string m_answerTopic;
    const int m_timeoutMs;
    const bool m_inPayload;  // MQTT 3.1.1: no properties
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, Waiter*> m_waiting;  // by correlation data
};

// The policy of an --accept setting (the allow file already read: false when it cannot be).
std::unique_ptr<RegistrationPolicy> MakePolicy(const struct Settings& settings,
                                               MqttSession& session, const Topics& topics,
                                               std::string& error);

}  // namespace gateway
