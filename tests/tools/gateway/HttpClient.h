// A small HTTP/1.1 client for the gateway tests: one request per connection on 127.0.0.1, every
// wait bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace gwtest {

// Builds a request as text, sends it over a fresh loopback socket and splits the reply into
// status, head and body. Http runs the whole path: connect, send, read until the peer closes, then
// close the socket. A failure along the way comes back as an answer with status 0, so callers test
// the status and handle no exceptions or error codes.
struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string head;
    std::string body;
    bool HasHeader(const std::string& name) const {
        std::string lower;
        for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string want;
        for (char c : name) want += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower.find("\r\n" + want + ":") != std::string::npos;
    }
};

// A connected socket to 127.0.0.1:port with receive and send time-outs, or -1.
inline int ConnectLoopback(uint16_t port, int timeoutMs = 5000) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. The limit
    // applies to each receive or send call, not to the exchange as a whole.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a connection closed by the
// peer into a false return instead of a SIGPIPE that would end the test process.
inline bool SendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

inline std::string RequestText(const std::string& method, const std::string& path,
                               const std::vector<std::string>& headers, const std::string& body,
                               bool withLength = true) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const std::string& h : headers) req += h + "\r\n";
    // A POST with an empty body still states length 0, while a GET without one sends no length.
    // Passing withLength as false leaves the header out, or lets the caller supply its own in
    // headers.
    if (withLength && (!body.empty() || method == "POST"))
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return req + "\r\n" + body;
}

// Reads an answer until the server closes the connection (or the time-out).
inline HttpAnswer ReadAnswer(int fd) {
    std::string reply;
    char buf[8192];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    HttpAnswer a;
    const size_t end = reply.find("\r\n\r\n");
    if (reply.compare(0, 7, "HTTP/1.") != 0 || end == std::string::npos) return a;
    // In "HTTP/1.1 200 OK" the code starts at index 9, after the eight characters of the version
    // and a space.
    a.status = std::atoi(reply.c_str() + 9);
    // Keeps the CRLF of the last header line but not the blank line. HasHeader looks for a CRLF
    // before the name, so the status line cannot match.
    a.head = reply.substr(0, end + 2);
    a.body = reply.substr(end + 4);
    return a;
}

inline HttpAnswer Http(uint16_t port, const std::string& method, const std::string& path,
                       const std::vector<std::string>& headers = {}, const std::string& body = "",
                       int timeoutMs = 10000) {
    int fd = ConnectLoopback(port, timeoutMs);
    HttpAnswer a;
    if (fd < 0) return a;
    if (SendAll(fd, RequestText(method, path, headers, body))) a = ReadAnswer(fd);
    close(fd);
    return a;
}

inline HttpAnswer HttpGet(uint16_t port, const std::string& path, int timeoutMs = 10000) {
    return Http(port, "GET", path, {}, "", timeoutMs);
}

}  // namespace gwtest
