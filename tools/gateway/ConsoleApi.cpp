// gateway::ConsoleApi: routes of /api/, the device records as JSON, the command checks.
#include "ConsoleApi.h"

#include <cstring>
#include <vector>

#include "CommandNames.h"
#include "ConsoleCommands.h"
#include "ConsoleToken.h"
#include "DeviceList.h"
#include "EventFeed.h"
#include "GatewayConfig.h"
#include "GatewayLog.h"
#include "GatewayPayloads.h"
#include "Metrics.h"
#include "MqttSession.h"
#include "ReportSessions.h"
#include "Topics.h"
#include "orvix.h"

namespace gateway {
namespace {

// Answers the console's requests from live state: Handle matches path and method and calls one
// handler, which builds its JSON text by hand. Device figures are asked of the library for each
// request and nothing is kept between requests; the object holds only references to its sources. A
// command that passes its checks comes back as a `later` function, which hands it to
// ConsoleCommands and completes the reply when the result is known. The events route returns an
// open stream, and the other routes reply at once.
const char kDevices[] = "/api/devices";
const char kCommands[] = "/commands/";

HttpOutcome Reply(int status, std::string body) {
    HttpOutcome o;
    o.reply.status = status;
    o.reply.body = std::move(body);
    return o;
}

// The text goes through JsonString because some messages repeat the client's own path or command
// name, which may hold quotes.
HttpOutcome Error(int status, const std::string& text) {
    return Reply(status, "{\"error\":" + JsonString(text) + "}");
}

// Starts with a comma, so the object in `out` must already hold a member. `name` is written
// without escaping: pass plain literals only.
void Member(std::string& out, const char* name, uint64_t value) {
    out += ",\"";
    out += name;
    out += "\":";
    out += std::to_string(value);
}

std::string DeviceJson(const OrvixDeviceStats& s) {
    // strnlen stops at the end of the field, so an id or ip that fills its array without a NUL is
    // not read past it.
    std::string out = "{\"id\":" + JsonString(std::string(s.id, strnlen(s.id, sizeof s.id))) +
                      ",\"ip\":" + JsonString(std::string(s.ip, strnlen(s.ip, sizeof s.ip))) +
                      ",\"port\":" + std::to_string(s.port) + ",\"since\":\"" +
                      IsoTime(s.connectedAtMs) + "\",\"lastFrame\":" +
                      (s.lastFrameAtMs > 0 ? "\"" + IsoTime(s.lastFrameAtMs) + "\"" : "null");
    Member(out, "connectionId", s.connectionId);
    Member(out, "framesIn", s.framesIn);
    Member(out, "bytesIn", s.bytesIn);
    Member(out, "framesOut", s.framesOut);
    Member(out, "bytesOut", s.bytesOut);
    Member(out, "heartbeats", s.heartbeats);
    Member(out, "reports", s.reports);
    out += ",\"dropped\":{\"magic\":" + std::to_string(s.droppedMagic) +
           ",\"length\":" + std::to_string(s.droppedLength) +
           ",\"crc\":" + std::to_string(s.droppedCrc) +
           ",\"decrypt\":" + std::to_string(s.droppedDecrypt) +
           ",\"json\":" + std::to_string(s.droppedJson) + "}";
    Member(out, "commandsSent", s.commandsSent);
    Member(out, "commandsAnswered", s.commandsAnswered);
    Member(out, "commandsTimedOut", s.commandsTimedOut);
    Member(out, "commandsLost", s.commandsLost);
    Member(out, "answersLate", s.answersLate);
    Member(out, "lastRttUs", s.lastRttUs);
    return out + "}";
}

// Clears the record and sets its size before the library sees it. Use `stats` only when this
// returns true; any result but ORVIX_OK counts as the device not being here.
bool StatsOf(const std::string& id, OrvixDeviceStats& stats) {
    stats = OrvixDeviceStats{};
    stats.size = sizeof stats;
    return Orvix_GetDeviceStats(id.c_str(), &stats) == ORVIX_OK;
}

// An identifier a device could register with: it fits the library's record and a topic level.
bool IsDeviceId(const std::string& id) {
    return id.size() < ORVIX_ID_SIZE && Topics::IsTopicLevel(id);
}

// Drops parameters and ignores case: "Application/JSON; charset=utf-8" passes, an empty type does
// not.
bool IsJsonType(const std::string& contentType) {
    const std::string type = contentType.substr(0, contentType.find(';'));
    return strcasecmp(type.c_str(), "application/json") == 0;
}

// Splits "/api/devices/ID[/commands/NAME]".
bool SplitDevicePath(const std::string& path, std::string& id, std::string& name, bool& command) {
    const size_t base = sizeof kDevices;  // past "/api/devices/"
    // sizeof counts the NUL, which makes up for the slash that kDevices lacks: 12 + 1 = 13, the
    // length of "/api/devices/". A path of just that length has no identifier and is refused.
    if (path.size() <= base || path.compare(0, base, std::string(kDevices) + "/") != 0)
        return false;
    const std::string rest = path.substr(base);
    const size_t slash = rest.find('/');
    id = rest.substr(0, slash);
    command = slash != std::string::npos;
    if (!command) return true;
    const std::string tail = rest.substr(slash);
    const size_t prefix = sizeof kCommands - 1;
    // For "/api/devices/D1/commands/open" the tail is "/commands/open", and the name is what
    // follows its first 10 characters. A tail that ends there has no name and is refused, as is a
    // name with a further slash; Handle turns both into 404.
    if (tail.compare(0, prefix, kCommands) != 0 || tail.size() == prefix) return false;
    name = tail.substr(prefix);
    return name.find('/') == std::string::npos;
}

}  // namespace

HttpOutcome ConsoleApi::Handle(const HttpRequest& request) {
    const std::string& path = request.path;
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (path == kDevices) return get ? Devices() : Error(405, "GET only");
    if (path == "/api/events") return get ? Events() : Error(405, "GET only");
    if (path == "/api/gateway") return get ? Gateway() : Error(405, "GET only");
    std::string id, name;
    bool command = false;
    if (!SplitDevicePath(path, id, name, command)) return Error(404, "no such resource: " + path);
    // Checked before the route divides, so Device and Command both get an identifier that fits the
    // library's record.
    if (!IsDeviceId(id)) {
        return Error(400, "bad device identifier (at most " + std::to_string(ORVIX_ID_SIZE - 1) +
                              " characters, no '/', '+', '#', space or control character)");
    }
    if (!command) return get ? Device(id) : Error(405, "GET only");
    if (request.method != "POST") return Error(405, "commands are sent with POST");
    return Command(request, id, name);
}

HttpOutcome ConsoleApi::Devices() const {
    std::string out = "{\"devices\":[";
    bool first = true;
    for (const std::string& id : tools::ReachableDevices()) {
        OrvixDeviceStats stats;
        if (!StatsOf(id, stats)) continue;  // gone since the list was taken
        // The comma depends on what was written, not on the position in the list: when the second
        // of three devices has gone, the other two are still joined by one comma.
        if (!first) out += ',';
        first = false;
        out += DeviceJson(stats);
    }
    return Reply(200, out + "]}");
}

HttpOutcome ConsoleApi::Device(const std::string& id) const {
    OrvixDeviceStats stats;
    if (!StatsOf(id, stats)) return Error(404, "device " + id + " is not on line at this gateway");
    return Reply(200, DeviceJson(stats));
}

HttpOutcome ConsoleApi::Command(const HttpRequest& request, const std::string& id,
                                const std::string& name) {
    // The token comes before the content type, name, body and device state, so a caller without it
    // gets the same answer whatever those are.
    if (!m_src.token.Configured()) {
        return Error(403, "read-only: the gateway was started without --http-token");
    }
    if (!m_src.token.Accepts(request.authorization)) {
        return Error(401, "a command needs the header Authorization: Bearer <token>");
    }
    if (!IsJsonType(request.contentType)) {
        return Error(415, "a command's body must be sent as Content-Type: application/json");
    }
    uint16_t code = 0;
    if (!tools::CommandCodeOf(name, code)) return Error(400, "unknown command '" + name + "'");
    const std::string body = request.body.empty() ? "{}" : request.body;
    // Counts the UTF-8 bytes as received; ConsoleCommands::Send checks the length again after
    // conversion to the device charset.
    if (body.size() >= ORVIX_MAX_PAYLOAD) {
        return Error(413, "request of " + std::to_string(body.size()) +
                              " bytes is too long (at most " +
                              std::to_string(ORVIX_MAX_PAYLOAD - 1) + ")");
    }
    if (!IsJsonText(body)) return Error(400, "the request body is not JSON");
    // The device may still leave after this check; the outcome then reaches the client as the
    // command's result code.
    if (Orvix_IsOnline(id.c_str()) != ORVIX_ONLINE) {
        return Error(404, "device " + id + " is not on line at this gateway");
    }
    LogLine(kLogInfo, "console command %s to %s", name.c_str(), id.c_str());
    HttpOutcome o;
    ConsoleCommands& commands = m_src.commands;
    // Runs after Handle has returned, so it copies id, code and body instead of referring to the
    // request; `commands` is a reference and must outlive it. `complete` is called once: by the
    // callback when Send returns None, or by one of the branches below when it refuses.
    o.later = [&commands, id, code, body](HttpCompletion complete) {
        const auto refusal =
            commands.Send(id, code, body, [complete](int result, const std::string& answer) {
                // The library's result travels in the body. The status is not set from it, so a
                // device's failure and its success carry the same HTTP status.
                HttpReply r;
                r.body = CommandResponseJson(result, Orvix_StrError(result), answer);
                complete(std::move(r));
            });
        if (refusal == ConsoleCommands::Refusal::Busy) {
            complete(Error(503, "busy: too many console commands wait for devices").reply);
        } else if (refusal == ConsoleCommands::Refusal::Charset) {
            complete(
                Error(400, "the request holds characters the device charset cannot carry").reply);
        }
    };
    return o;
}

HttpOutcome ConsoleApi::Events() {
    HttpOutcome o;
    o.stream = m_src.events.Open();
    if (!o.stream) {
        return Error(503, "too many event streams open (at most " +
                              std::to_string(EventFeed::kMaxClients) + ")");
    }
    return o;
}

HttpOutcome ConsoleApi::Gateway() const {
    size_t up = 0, total = 0, backlog = 0, queued = 0;
    // Captures the counters by reference, so the main session and the report sessions add to the
    // same totals. With four report sessions, one of them down, `connected` is 4 and `connections`
    // 5.
    auto count = [&](MqttSession& s) {
        ++total;
        up += s.IsConnected() ? 1 : 0;
        backlog += s.Unacknowledged();
        queued += s.QueuedQos0();
    };
    count(m_src.session);
    m_src.reports.ForEach(count);
    OrvixStats stats{};
    stats.size = sizeof stats;
    // When the library gives no statistics, its figures below are shown as 0 and the rest of the
    // reply still stands.
    const bool library = Orvix_GetStats(&stats) == ORVIX_OK;
    const BrokerAddress& broker = m_src.session.CurrentBroker();
    std::string out =
        "{\"id\":" + JsonString(m_src.settings.id) +
        ",\"topicPrefix\":" + JsonString(m_src.settings.topicPrefix) +
        ",\"readOnly\":" + (m_src.token.Configured() ? "false" : "true") +
        ",\"broker\":{\"address\":" + JsonString(broker.host + ":" + std::to_string(broker.port)) +
        ",\"connected\":" + std::to_string(up) + ",\"connections\":" + std::to_string(total) +
        ",\"ready\":" + (m_src.metrics.BrokerReady() ? "true" : "false") + "}";
    Member(out, "backlog", backlog);
    Member(out, "queuedHeartbeats", queued);
    Member(out, "devicesReachable", library ? stats.devicesReachable : 0);
    Member(out, "connectionsOpen", library ? stats.connectionsOpen : 0);
    out += ",\"registrations\":{\"accepted\":" +
           std::to_string(library ? stats.registrationsAccepted : 0) +
           ",\"refused\":" + std::to_string(library ? stats.registrationsRefused : 0) + "}";
    Member(out, "consoleCommandsPending", m_src.commands.Pending());
    Member(out, "eventClients", m_src.events.Clients());
    return Reply(200, out + "}");
}

}  // namespace gateway
