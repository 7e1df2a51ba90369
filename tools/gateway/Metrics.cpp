// gateway::Metrics: relaxed atomic counters and their Prometheus text (version 0.0.4).
#include "Metrics.h"

#include <cctype>
#include <cstdio>

#include "orvix.h"
#include "orvix_counters.h"

namespace gateway {
namespace {

// Counts reports, registrations and commands in atomics and turns them into exposition text on
// request. The counting methods add with relaxed order and nothing ties the counters together, so
// a text made during updates may show an event in one metric and not yet in the next. Render
// writes the gateway's part and, when it is given library statistics, appends the library's. Both
// parts build on Header, written once per metric, and Sample, written once per label value. The
// two name arrays here are indexed by enum value, so they must keep the order of the enumerators.
const char* const kKindNames[kReportKinds] = {"heartbeat", "status", "record", "event"};
const char* const kOutcomeNames[kRegistrationOutcomes] = {"accepted", "not_listed", "refused",
                                                          "no_answer", "bad_identifier"};

// Call it once per metric name, before that name's samples. The help text goes in unescaped, so it
// must hold no line break or backslash.
void Header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// The labels come ready made, without braces: name x, label kind="event" and value 3 give
// x{kind="event"} 3, and empty labels leave the braces out.
void Sample(std::string& out, const char* name, const std::string& labels, uint64_t value) {
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// The value is not escaped, so it must hold no quote, backslash or line break.
std::string Label(const char* name, const std::string& value) {
    return std::string(name) + "=\"" + value + "\"";
}

// %g drops trailing zeros, so 0.0025 stays "0.0025" and 10 becomes "10", not "10.000000".
std::string FormatBound(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", seconds);
    return buf;
}

// The metric of a library counter: "orvix_" and its words in snake case and "_total"
// ("commandsLost" -> "orvix_commands_lost_total"); framesIn keeps its older name. The drop
// counters form one metric, orvix_frames_dropped_total, with the reason as label.
std::string CounterMetric(const std::string& counter) {
    if (counter == "framesIn") return "orvix_frames_received_total";
    std::string metric = "orvix_";
    for (char c : counter) {
        // Each capital starts a word of its own, so a run of capitals is split too: "badCRC" would
        // give "bad_c_r_c". The casts matter because the ctype functions do not accept negative
        // char values.
        if (std::isupper(static_cast<unsigned char>(c))) {
            metric += '_';
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        metric += c;
    }
    return metric + "_total";
}

constexpr char kDroppedPrefix[] = "dropped";
constexpr char kDroppedMetric[] = "orvix_frames_dropped_total";

// With start position 0, rfind can match only at the beginning, which makes this a prefix test
// that does not search the rest of the name.
bool IsDrop(const std::string& counter) { return counter.rfind(kDroppedPrefix, 0) == 0; }

// One sample of orvix_frames_dropped_total: the drop counter's reason, lower case, as label.
void RenderDrop(std::string& out, const std::string& counter, uint64_t value) {
    // sizeof also counts the closing zero, so 8 - 1 = 7 characters are cut off: "droppedTooLong"
    // leaves "TooLong" and then "toolong", without underscores.
    std::string reason = counter.substr(sizeof kDroppedPrefix - 1);
    for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Sample(out, kDroppedMetric, Label("reason", reason), value);
}

void RenderCounter(std::string& out, const std::string& counter, uint64_t value) {
    const std::string metric = CounterMetric(counter);
    const std::string help = "The library's counter " + counter + ", over all connections.";
    Header(out, metric.c_str(), "counter", help.c_str());
    Sample(out, metric.c_str(), "", value);
}

// The library's gauges, then every connection counter (orvix_counters.h) summed: the drops as
// one metric, each other counter as one of its own.
void RenderLibrary(std::string& out, const OrvixStats& s) {
    Header(out, "orvix_devices_reachable", "gauge", "Devices registered and reachable now.");
    Sample(out, "orvix_devices_reachable", "", s.devicesReachable);
    Header(out, "orvix_connections_open", "gauge", "Device TCP connections open now.");
    Sample(out, "orvix_connections_open", "", s.connectionsOpen);
    Header(out, kDroppedMetric, "counter", "Device frames dropped, by reason.");
// The counter list is expanded twice, drops first, so that the samples of the shared drop metric
// stay together under the one header above. Each name serves as text and as a member of s, so a
// counter added to the list shows up here by itself.
#define ORVIX_METRICS_DROP(name) \
    if (IsDrop(#name)) RenderDrop(out, #name, s.name);
    ORVIX_CONNECTION_COUNTERS(ORVIX_METRICS_DROP)
#undef ORVIX_METRICS_DROP
#define ORVIX_METRICS_COUNTER(name) \
    if (!IsDrop(#name)) RenderCounter(out, #name, s.name);
    ORVIX_CONNECTION_COUNTERS(ORVIX_METRICS_COUNTER)
#undef ORVIX_METRICS_COUNTER
}

}  // namespace

// The bounds must ascend, because CountCommand stops at the first one that the time does not
// exceed.
const std::array<double, Metrics::kLatencyBuckets> Metrics::kLatencyBoundsS = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

Metrics::Metrics() = default;

void Metrics::CountReport(ReportKind kind, bool published) {
    auto i = static_cast<size_t>(kind);
    (published ? m_published[i] : m_refused[i]).fetch_add(1, std::memory_order_relaxed);
}

void Metrics::CountRegistration(RegistrationOutcome outcome) {
    m_registrations[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::CountCommand(int result, double seconds) {
    // Results 0 to 15 have a slot each; the rest, negative ones included, share slot 16, which is
    // rendered as "other".
    size_t slot = (result >= 0 && result <= kMaxTrackedResult) ? static_cast<size_t>(result)
                                                               : kMaxTrackedResult + 1;
    m_commands[slot].fetch_add(1, std::memory_order_relaxed);
    // Finds the first bound not below the time: 0.03 s passes 0.025 but not 0.05, so it lands in
    // bucket 5. A time above 10 s enters no bucket and shows only in the total count.
    size_t b = 0;
    while (b < kLatencyBuckets && seconds > kLatencyBoundsS[b]) ++b;
    if (b < kLatencyBuckets) m_latency[b].fetch_add(1, std::memory_order_relaxed);
    m_latencyCount.fetch_add(1, std::memory_order_relaxed);
    // The sum is kept in whole microseconds so that an integer fetch_add is enough; the fraction
    // is cut off. The seconds must not be negative, since the cast is to an unsigned type.
    m_latencySumUs.fetch_add(static_cast<uint64_t>(seconds * 1e6), std::memory_order_relaxed);
}

std::string Metrics::RenderGateway() const {
    std::string out;
    Header(out, "orvix_gateway_broker_connected", "gauge",
           "1 while all the gateway's broker connections are up.");
    Sample(out, "orvix_gateway_broker_connected", "", m_brokerConnected.load() ? 1 : 0);
    Header(out, "orvix_gateway_broker_ready", "gauge",
           "1 while the broker acknowledges the gateway's publishes within a few seconds.");
    Sample(out, "orvix_gateway_broker_ready", "", m_brokerReady.load() ? 1 : 0);
    Header(out, "orvix_gateway_registrations_total", "counter", "Registrations, by outcome.");
    for (size_t i = 0; i < kRegistrationOutcomes; ++i) {
        Sample(out, "orvix_gateway_registrations_total", Label("outcome", kOutcomeNames[i]),
               m_registrations[i].load());
    }
    Header(out, "orvix_gateway_reports_published_total", "counter",
           "Device messages published to the broker (records, status, events acknowledged).");
    for (size_t i = 0; i < kReportKinds; ++i) {
        Sample(out, "orvix_gateway_reports_published_total", Label("kind", kKindNames[i]),
               m_published[i].load());
    }
    Header(out, "orvix_gateway_reports_refused_total", "counter",
           "Device messages not published: reports answered 1, heartbeats dropped while the "
           "broker is down or behind.");
    for (size_t i = 0; i < kReportKinds; ++i) {
        Sample(out, "orvix_gateway_reports_refused_total", Label("kind", kKindNames[i]),
               m_refused[i].load());
    }
    Header(out, "orvix_gateway_commands_total", "counter", "Commands answered, by result code.");
    for (size_t i = 0; i < m_commands.size(); ++i) {
        uint64_t n = m_commands[i].load();
        // A result code that has not occurred gets no sample, unlike the outcomes and kinds above,
        // which are written even at 0.
        if (n == 0) continue;
        std::string code = i <= kMaxTrackedResult ? std::to_string(i) : std::string("other");
        Sample(out, "orvix_gateway_commands_total", Label("result", code), n);
    }
    Header(out, "orvix_gateway_commands_busy_total", "counter",
           "Commands answered busy at once: too many were waiting for devices.");
    Sample(out, "orvix_gateway_commands_busy_total", "", m_commandsBusy.load());
    Header(out, "orvix_gateway_response_topics_refused_total", "counter",
           "Commands whose response topic was refused; nothing was published for them.");
    Sample(out, "orvix_gateway_response_topics_refused_total", "", m_responseTopicsRefused.load());
    Header(out, "orvix_gateway_command_seconds", "histogram",
           "Time from a command's request to its response.");
    // The slots count each range by itself, while a "le" bucket counts everything up to its bound,
    // so they are added up here: slots 2, 0, 3 give 2, 2, 5.
    uint64_t cumulative = 0;
    for (size_t b = 0; b < kLatencyBuckets; ++b) {
        cumulative += m_latency[b].load();
        Sample(out, "orvix_gateway_command_seconds_bucket",
               Label("le", FormatBound(kLatencyBoundsS[b])), cumulative);
    }
    // Read once and used twice, so that the "+Inf" bucket and the _count sample of one text agree.
    uint64_t count = m_latencyCount.load();
    Sample(out, "orvix_gateway_command_seconds_bucket", Label("le", "+Inf"), count);
    char sum[48];
    // Sample writes whole numbers only, so the sum is formatted here: 1500000 microseconds become
    // 1.500000.
    std::snprintf(sum, sizeof sum, "%.6f", static_cast<double>(m_latencySumUs.load()) / 1e6);
    out += std::string("orvix_gateway_command_seconds_sum ") + sum + "\n";
    Sample(out, "orvix_gateway_command_seconds_count", "", count);
    Header(out, "orvix_gateway_publish_failures_total", "counter",
           "Publishes that the broker did not acknowledge (down, slow or refusing).");
    Sample(out, "orvix_gateway_publish_failures_total", "", m_publishFailures.load());
    return out;
}

// A null library leaves its metrics out altogether instead of showing them as 0.
std::string Metrics::Render(const OrvixStats* library) const {
    std::string out = RenderGateway();
    if (library != nullptr) RenderLibrary(out, *library);
    return out;
}

}  // namespace gateway
