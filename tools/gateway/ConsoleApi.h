// gateway::ConsoleApi: the web console's JSON interface.
//   GET  /api/devices                     every device the library holds, with its counters
//   GET  /api/devices/ID                  one device; 404 when it is not on line here
//   POST /api/devices/ID/commands/NAME    a command (bearer token, JSON body); the device's answer
//   GET  /api/events                      server-sent events (EventFeed)
//   GET  /api/gateway                     the gateway's own state
// Errors are {"error":"…"} with a 4xx or 5xx status. Commands need `Authorization: Bearer …`
// and `Content-Type: application/json`, which no cross-origin form can send and which the
// gateway never allows a cross-origin script to send (it answers no CORS preflight).
//
// Threads: Handle on the HTTP server's threads.
#pragma once

#include <string>

#include "HttpServer.h"

namespace gateway {

class ConsoleCommands;
class ConsoleToken;
class EventFeed;
class Metrics;
class MqttSession;
class ReportSessions;
struct Settings;

struct ConsoleSources {
    const Settings& settings;
    const Metrics& metrics;
    MqttSession& session;
    ReportSessions& reports;
    EventFeed& events;
    ConsoleCommands& commands;
    const ConsoleToken& token;
};

class ConsoleApi {
public:
    explicit ConsoleApi(const ConsoleSources& sources) : m_src(sources) {}

    static bool Handles(const std::string& path) { return path.compare(0, 5, "/api/") == 0; }
    HttpOutcome Handle(const HttpRequest& request);

private:
    HttpOutcome Devices() const;
    HttpOutcome Device(const std::string& id) const;
    HttpOutcome Command(const HttpRequest& request, const std::string& id, const std::string& name);
    HttpOutcome Events();
    HttpOutcome Gateway() const;

    ConsoleSources m_src;
};

}  // namespace gateway
