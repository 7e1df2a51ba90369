// gateway::HttpSite: the routing table of the gateway's HTTP server.
#include "HttpSite.h"

#include "ConsoleAssets.h"
#include "HealthChecks.h"

namespace gateway {
namespace {

// The page may load its own files only: no outside script, style, frame or connection.
const char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'";

HttpOutcome Text(int status, const std::string& body, const char* type = "text/plain") {
    HttpOutcome o;
    o.reply.status = status;
    o.reply.contentType = type;
    o.reply.body = body;
    return o;
}

}  // namespace

// The failure text becomes the body of the 503 reply, so a probe's log shows the cause; it goes
// unused when ok is true.
HttpOutcome HttpSite::Health(bool ok, const char* failure) const {
    return ok ? Text(200, "ok\n") : Text(503, std::string(failure) + "\n");
}

HttpOutcome HttpSite::Route(const HttpRequest& request) {
    const std::string& path = request.path;
    // This comes before the method check, so a POST to a path the API handles reaches it instead
    // of getting the 405.
    if (ConsoleApi::Handles(path)) return m_api.Handle(request);
    if (request.method != "GET" && request.method != "HEAD") return Text(405, "GET only\n");
    if (path == "/healthz") return Health(m_health.Live(), "not serving devices");
    if (path == "/readyz") return Health(m_health.Ready(), "broker not acknowledging");
    if (path == "/metrics")
        return Text(200, m_metrics(), "text/plain; version=0.0.4; charset=utf-8");
    // The bare "/" is looked up as "/index.html"; every other path is looked up as it came, and
    // one without an embedded file gets the 404.
    const ConsoleAsset* asset = FindConsoleAsset(path == "/" ? "/index.html" : path);
    if (asset == nullptr) return Text(404, "not found\n");
    HttpOutcome o = Text(200, std::string(asset->data, asset->size), asset->type);
    // Only the embedded files carry the policy; the plain replies above leave the header name
    // empty.
    o.reply.extraHeaderName = "Content-Security-Policy";
    o.reply.extraHeaderValue = kPagePolicy;
    return o;
}

}  // namespace gateway
