// orvix-gateway: bridges field devices to an MQTT broker. Devices connect over TCP as to any
// host; their heartbeats, status reports, passage records and events go to the broker, and
// commands published on the broker go to the devices. The main thread waits for signals
// (SIGTERM/SIGINT stop, SIGHUP re-reads the allow file) and runs the housekeeping tick.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "ConsoleApi.h"
#include "ConsoleCommands.h"
#include "ConsoleToken.h"
#include "EventFeed.h"
#include "../common/LogDirectory.h"
#include "Gateway.h"
#include "GatewayConfig.h"
#include "GatewayLog.h"
#include "HealthChecks.h"
#include "HttpServer.h"
#include "HttpSite.h"
#include "Metrics.h"
#include "MqttSession.h"
#include "Registration.h"
#include "ReportSessions.h"
#include "Topics.h"
#include "orvix.h"

namespace {

constexpr int kTickMs = 200;
constexpr int kKeepAliveTicks = 25;  // a comment line on every event stream each 5 s
const char kOffline[] = "offline";

sigset_t HandledSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

gateway::MqttOptions SessionOptions(const gateway::Settings& s, const gateway::Topics& topics) {
    gateway::MqttOptions o;
    o.brokers = s.brokers;
    o.version = s.mqttVersion;
    o.clientId = "orvix-gateway-" + s.id;  // fixed: the broker keeps the session under it
    o.user = s.mqttUser;
    o.password = s.mqttPassword;
    o.cafile = s.mqttCafile;
    o.certfile = s.mqttCertfile;
    o.keyfile = s.mqttKeyfile;
    o.inflight = static_cast<int>(s.mqttInflight);
    o.willTopic = topics.GatewayState();
    o.willPayload = kOffline;
    return o;
}

std::string RenderMetrics(const gateway::Metrics& metrics) {
    OrvixStats stats{};
    stats.size = sizeof stats;
    bool have = Orvix_GetStats(&stats) == ORVIX_OK;
    return metrics.Render(have ? &stats : nullptr);
}

// Waits for signals until SIGTERM or SIGINT, ticking the gateway in between.
void RunUntilStopped(gateway::Gateway& gw, gateway::RegistrationPolicy& policy,
                     gateway::HealthChecks& health, gateway::EventFeed& events) {
    const sigset_t set = HandledSignals();
    const timespec tick{0, kTickMs * 1000000L};
    for (int n = 1;; ++n) {
        int sig = sigtimedwait(&set, nullptr, &tick);
        if (sig == SIGTERM || sig == SIGINT) return;
        if (sig == SIGHUP) policy.Reload();
        gw.Tick();
        health.Beat();
        if (n % kKeepAliveTicks == 0) events.KeepAlive();
    }
}

int Run(const gateway::Settings& settings) {
    gateway::SetLogLevel(settings.logLevel);
    const gateway::Topics topics(settings.topicPrefix, settings.id);
    gateway::Metrics metrics;
    const gateway::MqttOptions options = SessionOptions(settings, topics);
    gateway::MqttSession session(options);
    gateway::ReportSessions reports(options, static_cast<size_t>(settings.reportConnections));
    std::string error;
    std::unique_ptr<gateway::RegistrationPolicy> policy =
        gateway::MakePolicy(settings, session, topics, error);
    if (!policy) {
        std::fprintf(stderr, "orvix-gateway: %s\n", error.c_str());
        return 1;
    }
    gateway::Gateway gw(settings, topics, session, reports, *policy, metrics);
    session.SetMessageHandler([&](const gateway::MqttMessage& m) { gw.OnMessage(m); });
    reports.SetMessageHandler([&](gateway::MqttSession& from, const gateway::MqttMessage& m) {
        gw.OnReportMessage(from, m);
    });
    session.SetConnectionHandler([&](bool) { gw.OnBrokerConnection(); });
    reports.SetConnectionHandler([&](bool) { gw.OnBrokerConnection(); });
    gateway::ConsoleToken token;
    if (!settings.httpTokenFile.empty() && !settings.metrics) {
        std::fprintf(stderr, "orvix-gateway: --http-token needs --http\n");
        return 2;
    }
    if (!settings.httpTokenFile.empty() && !token.Load(settings.httpTokenFile, error)) {
        std::fprintf(stderr, "orvix-gateway: %s\n", error.c_str());
        return 1;
    }
    gateway::EventFeed events;
    gw.SetObserver([&](gateway::DeviceEvent kind, const std::string& id, const std::string& json) {
        events.Publish(kind, id, json);
    });
    gateway::ConsoleCommands consoleCommands(settings.charset);
    gateway::ConsoleApi api({settings, metrics, session, reports, events, consoleCommands, token});
    gateway::HealthChecks health(metrics);
    gateway::HttpSite site([&] { return RenderMetrics(metrics); }, health, api);
    gateway::HttpServer http([&](const gateway::HttpRequest& r) { return site.Route(r); });
    if (!session.Start(error) || !reports.Start(error) || !gw.Start(error) ||
        (settings.metrics && !http.Start(settings.metricsHost, settings.metricsPort, error))) {
        std::fprintf(stderr, "orvix-gateway: %s\n", error.c_str());
        gw.Stop();
        reports.Stop();
        session.Stop(kOffline, settings.publishTimeoutMs);
        return 1;
    }
    gateway::LogLine(gateway::kLogInfo, "gateway %s running (prefix %s)", settings.id.c_str(),
                     settings.topicPrefix.c_str());
    RunUntilStopped(gw, *policy, health, events);
    gateway::LogLine(gateway::kLogInfo, "stopping");
    http.Stop();
    gw.Stop();
    reports.Stop();
    session.Stop(kOffline, settings.publishTimeoutMs);
    return 0;
}

// Open files up to the hard limit: every device and every HTTP client holds a socket.
void RaiseFileLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Every thread started later inherits the mask; only sigtimedwait takes these signals.
    const sigset_t set = HandledSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    RaiseFileLimit();

    gateway::Settings settings;
    std::string error;
    switch (gateway::ParseCommandLine(argc, argv, settings, error)) {
        case gateway::ParseOutcome::Help:
            std::fputs(gateway::UsageText().c_str(), stdout);
            return 0;
        case gateway::ParseOutcome::Error:
            std::fprintf(stderr, "orvix-gateway: %s (see --help)\n", error.c_str());
            return 2;
        case gateway::ParseOutcome::Run:
            break;
    }
    if (!gateway::CompleteSettings(settings, error)) {
        std::fprintf(stderr, "orvix-gateway: %s\n", error.c_str());
        return 2;
    }
    if (settings.logDir.empty()) settings.logDir = tools::DefaultLogDirectory("orvix-gateway");
    gateway::SetLogLevel(settings.logLevel);
    gateway::LogLine(
        gateway::kLogInfo, "the library's log goes to %s",
        settings.logDir.empty() ? "the directory of this program" : settings.logDir.c_str());
    return Run(settings);
}
