// gateway::MetricsServer: poll-driven accept loop; each request read under a deadline, answered
// with Connection: close.
#include "MetricsServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "GatewayLog.h"

namespace gateway {
namespace {

// Answers metrics and health requests one after another on a single thread. Start binds the
// address and launches Loop, which accepts a client and gives it to Serve; Serve reads the request
// head, lets Respond choose the answer and sends it. The render and health functions run inside
// that loop, so a slow one delays the next client and also Stop. Stop signals through m_stop
// alone, which Loop looks at between polls, so this slice bounds how long an idle loop takes to
// notice.
constexpr int kPollSliceMs = 200;

std::string Reply(const char* status, const char* type, const std::string& body) {
    return std::string("HTTP/1.0 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

// Takes the first IPv4 address found. The lookup is made without a service name, so the port is
// filled in afterwards, in network byte order.
bool Resolve(const std::string& host, uint16_t port, sockaddr_in& addr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    addr = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    addr.sin_port = htons(port);
    freeaddrinfo(found);
    return true;
}

void WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // send may take only a part, hence the loop. MSG_NOSIGNAL turns a client that has gone
        // into an error return instead of a SIGPIPE, which would by default end the process.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

MetricsServer::MetricsServer(Render render, Health health)
    : m_render(std::move(render)), m_health(std::move(health)) {}

MetricsServer::~MetricsServer() { Stop(); }

bool MetricsServer::Start(const std::string& host, uint16_t port, std::string& error) {
    sockaddr_in addr{};
    if (!Resolve(host, port, addr)) {
        error = "metrics address " + host + " cannot be resolved";
        return false;
    }
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a restarted gateway bind the port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (m_listenFd < 0 || bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_listenFd, 16) != 0) {
        error = "metrics endpoint " + host + ":" + std::to_string(port) + ": " + strerror(errno);
        if (m_listenFd >= 0) close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    // Asks for the address really bound, because with port 0 the system picks one; Port() then
    // gives that number.
    socklen_t len = sizeof addr;
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Loop(); });
    return true;
}

void MetricsServer::Stop() {
    // The order matters: the socket is closed only after the thread has ended, so Loop cannot poll
    // a descriptor that is closed or already used for something else. A second call finds nothing
    // left to do.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listenFd >= 0) close(m_listenFd);
    m_listenFd = -1;
}

void MetricsServer::Loop() {
    while (!m_stop.load()) {
        pollfd p{m_listenFd, POLLIN, 0};
        if (poll(&p, 1, kPollSliceMs) <= 0) continue;
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Serve(fd);
        close(fd);
    }
}

// Reads until the end of the request head, the size bound or the deadline.
void MetricsServer::Serve(int fd) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    std::string request;
    char buf[1024];
    // The size is checked before each read, so a request may pass the bound by almost one buffer:
    // 4095 bytes plus 1024 make 5119.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequestBytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        // Each wait gets only what is left until the deadline, so a client sending byte by byte
        // gains no time. Running out of time closes the connection without a reply.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, static_cast<size_t>(n));
    }
    if (request.find("\r\n\r\n") == std::string::npos) {
        WriteAll(fd, Reply("431 Request Header Fields Too Large", "text/plain", "too long\n"));
        return;
    }
    WriteAll(fd, Respond(request));
}

std::string MetricsServer::Respond(const std::string& request) {
    std::string line = request.substr(0, request.find("\r\n"));
    size_t sp1 = line.find(' ');
    // A missing first space is carried over as npos, so the one check below covers both. In "GET
    // /metrics HTTP/1.0" the spaces are at 3 and 12, which makes the path 12 - 3 - 1 = 8
    // characters.
    size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return Reply("400 Bad Request", "text/plain", "bad request\n");
    std::string method = line.substr(0, sp1), path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method != "GET") return Reply("405 Method Not Allowed", "text/plain", "GET only\n");
    // The path is compared whole, query included, so "/metrics?x=1" ends in the 404.
    if (path == "/metrics") {
        return Reply("200 OK", "text/plain; version=0.0.4; charset=utf-8", m_render());
    }
    if (path == "/healthz") {
        return m_health() ? Reply("200 OK", "text/plain", "ok\n")
                          : Reply("503 Service Unavailable", "text/plain", "broker down\n");
    }
    return Reply("404 Not Found", "text/plain", "not found\n");
}

}  // namespace gateway
