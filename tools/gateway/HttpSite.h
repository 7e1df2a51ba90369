// gateway::HttpSite: what the gateway's HTTP server answers, by path.
//   /metrics   the Prometheus text
//   /healthz   200 while the process serves its devices, else 503 (liveness; balancers)
//   /readyz    200 while the broker also acknowledges, else 503 (monitors)
//   /api/…     the web console's JSON interface (ConsoleApi)
//   /, …       the web console's page and its files, embedded in the program
//
// Threads: Route on the HTTP server's threads.
#pragma once

#include <functional>
#include <string>

#include "ConsoleApi.h"
#include "HttpServer.h"

namespace gateway {

class HealthChecks;

class HttpSite {
public:
    using Render = std::function<std::string()>;

    HttpSite(Render metrics, const HealthChecks& health, ConsoleApi& api)
        : m_metrics(std::move(metrics)), m_health(health), m_api(api) {}

    HttpOutcome Route(const HttpRequest& request);

private:
    HttpOutcome Health(bool ok, const char* failure) const;

    const Render m_metrics;
    const HealthChecks& m_health;
    ConsoleApi& m_api;
};

}  // namespace gateway
