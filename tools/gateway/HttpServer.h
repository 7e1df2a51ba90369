// gateway::HttpServer: the gateway's HTTP side on libmicrohttpd. A pool of threads polls every
// connection with epoll, so slow or idle clients never hold up another one. Every connection
// is bounded: at most kMaxConnections at once, closed after kIdleTimeoutS seconds of silence,
// its head within kMaxHeadBytes, its body within kMaxBodyBytes and kRequestTimeoutS seconds.
// One handler answers every request, in one of three ways: a reply at once, a reply later from
// another thread (a command waiting for its device; the connection waits suspended, holding no
// thread), or a stream of text (server-sent events).
//
// Threads: Start and Stop from the owner's thread; the handler on the server's threads (it must
// not block); an HttpCompletion and HttpStream::Push from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

struct MHD_Daemon;
struct MHD_Connection;

namespace gateway {

struct HttpRequest {
    std::string method;
    std::string path;  // without the query
    std::string authorization;
    std::string contentType;
    std::string body;
};

struct HttpReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::string extraHeaderName;  // one more header, when set (a page's security policy)
    std::string extraHeaderValue;
};

// Delivers a reply that comes later. Call it once, from any thread; later calls, and calls
// after the server has stopped, do nothing.
using HttpCompletion = std::function<void(HttpReply)>;

// Text sent to a client as it comes, until either side ends it. The queue is bounded: a
// client that reads slower than events arrive is cut off, so it never holds memory for good.
class HttpStream {
public:
    // Queues text; false when the stream has ended (the client went, was cut off, or Close).
    bool Push(const std::string& text);
    // Ends the stream once what is queued has been sent.
    void Close();
    bool Ended();

    static constexpr size_t kMaxQueuedBytes = 256 * 1024;

private:
    friend class HttpServer;
    long Read(char* buf, size_t max);  // bytes copied; 0 suspended; -1 the end
    void Attach(MHD_Connection* connection);
    void Detach();

    std::mutex m_mutex;
    std::string m_queued;
    MHD_Connection* m_connection = nullptr;
    bool m_suspended = false;
    bool m_ended = false;
};

// What the handler makes of a request: `reply`, unless `later` or `stream` is set.
struct HttpOutcome {
    HttpReply reply;
    // Called with the completion once the connection waits for it.
    std::function<void(HttpCompletion)> later;
    std::shared_ptr<HttpStream> stream;
};

class HttpServer {
public:
    using Handler = std::function<HttpOutcome(const HttpRequest&)>;

    explicit HttpServer(Handler handler);
    ~HttpServer();  // Stop
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on host:port (an IPv4 address or a name; port 0 takes a free one) and starts.
    bool Start(const std::string& host, uint16_t port, std::string& error);
    // Answers the replies still to come with 503, ends the streams and stops.
    void Stop();
    uint16_t Port() const { return m_port; }

    static constexpr unsigned kMaxConnections = 8192;  // shared out among the threads
    static constexpr unsigned kThreads = 4;
    static constexpr unsigned kIdleTimeoutS = 15;
    static constexpr int kRequestTimeoutS = 10;
    static constexpr size_t kMaxHeadBytes = 16 * 1024;
    static constexpr size_t kMaxBodyBytes = 96 * 1024;

private:
    struct Exchange;
    struct Callbacks;  // libmicrohttpd's callbacks, with its own types

    int Receive(MHD_Connection* connection, const char* url, const char* method, const char* upload,
                size_t* uploadSize, void** context);
    int Handle(MHD_Connection* connection, const std::shared_ptr<Exchange>& ex);
    int Defer(MHD_Connection* connection, const std::shared_ptr<Exchange>& ex,
              const std::function<void(HttpCompletion)>& later);
    int OpenStream(MHD_Connection* connection, const std::shared_ptr<HttpStream>& stream);
    void Forget(const std::shared_ptr<Exchange>& ex);

    const Handler m_handler;
    MHD_Daemon* m_daemon = nullptr;
    uint16_t m_port = 0;
    std::mutex m_liveMutex;
    std::set<std::shared_ptr<Exchange>> m_waiting;    // suspended for a later reply
    std::set<std::shared_ptr<HttpStream>> m_streams;  // open streams
};

}  // namespace gateway
