// gateway::MetricsServer: a minimal HTTP/1.0 endpoint on one small thread. GET /metrics gives
// the text of a render function; GET /healthz 200 when a health function says so, else 503;
// anything else 404 (or 405 for another method). One connection at a time; a request is read
// for at most kRequestTimeoutMs and kMaxRequestBytes.
//
// Threads: Start and Stop from the owner's thread; the render and health functions run on the
// server's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace gateway {

class MetricsServer {
public:
    using Render = std::function<std::string()>;
    using Health = std::function<bool()>;

    MetricsServer(Render render, Health health);
    ~MetricsServer();  // Stop
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Listens on host:port (an IPv4 address or a name) and starts the thread.
    bool Start(const std::string& host, uint16_t port, std::string& error);
    void Stop();
    uint16_t Port() const { return m_port; }

    static constexpr size_t kMaxRequestBytes = 4096;
    static constexpr int kRequestTimeoutMs = 2000;

private:
    void Loop();
    void Serve(int fd);
    std::string Respond(const std::string& request);

    const Render m_render;
    const Health m_health;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace gateway
