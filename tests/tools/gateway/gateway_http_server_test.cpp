// gateway::HttpServer in-process: a reply that comes later from another thread, replies still
// awaited when the server stops (503, never a hang), and an event stream whose client stops
// reading is cut off at its bound instead of growing.
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

#include "GatewayHarness.h"
#include "HttpClient.h"
#include "HttpServer.h"

namespace gwtest {
namespace {

using gateway::HttpOutcome;
using gateway::HttpReply;
using gateway::HttpRequest;
using gateway::HttpServer;
using gateway::HttpStream;

// The handler fills in nothing but `later`, so the server has to hold each request open until the
// completion is called. "/later" is completed by a worker thread after 100 ms; "/never" parks its
// completion in `never`, so that request is still open when the test stops the server.
TEST(HttpServer, LaterRepliesArriveFromOtherThreadsAndAreAnsweredAtStop) {
    // These are declared before the server because the handler captures them by reference; locals
    // are destroyed in reverse order, so they outlive it.
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::vector<gateway::HttpCompletion> never;
    HttpServer server([&](const HttpRequest& r) {
        HttpOutcome o;
        // The path is copied into the closure: `r` is a reference to the handler's argument, and
        // the closure runs after the handler has returned.
        o.later = [&, path = r.path](gateway::HttpCompletion complete) {
            if (path == "/never") {
                std::lock_guard<std::mutex> lock(mutex);
                never.push_back(complete);
                return;
            }
            std::lock_guard<std::mutex> lock(mutex);
            // The completion is captured by value, since the call that received it returns long
            // before the thread wakes up.
            workers.emplace_back([complete] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                HttpReply reply;
                reply.body = "{\"late\":true}";
                complete(reply);
                complete(reply);  // a second call does nothing
            });
        };
        return o;
    });
    std::string error;
    ASSERT_TRUE(server.Start("127.0.0.1", 0, error)) << error;
    const HttpAnswer late = HttpGet(server.Port(), "/later");
    EXPECT_EQ(200, late.status);
    EXPECT_EQ("{\"late\":true}", late.body);

    // This GET blocks until the server stops, so it runs on a thread of its own. Waiting for
    // `never` to fill proves that the request reached the handler; a Stop before that would not
    // test an awaited reply.
    auto waiting = std::async(std::launch::async, [&] { return HttpGet(server.Port(), "/never"); });
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !never.empty();
        },
        5000));
    server.Stop();
    const HttpAnswer stopped = waiting.get();
    EXPECT_EQ(503, stopped.status);
    EXPECT_NE(std::string::npos, stopped.body.find("stopping")) << stopped.body;
    HttpReply reply;
    never.front()(reply);  // after the stop: nothing happens
    for (std::thread& t : workers) t.join();
}

TEST(HttpServer, AStreamWhoseClientStopsReadingIsCutOffAtItsBound) {
    // The handler and the test share this one stream: the server sends from it while the test
    // pushes into it.
    auto stream = std::make_shared<HttpStream>();
    HttpServer server([&](const HttpRequest&) {
        HttpOutcome o;
        o.stream = stream;
        return o;
    });
    std::string error;
    ASSERT_TRUE(server.Start("127.0.0.1", 0, error)) << error;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer, set before connecting so that it shapes the window from the start,
    // makes the unread connection fill up early.
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.Port());
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_TRUE(SendAll(fd, RequestText("GET", "/events", {}, "")));
    // The client reads nothing more; pushes go on until the stream ends itself.
    const std::string event = "data: " + std::string(1000, 'x') + "\n\n";
    // This limit ends the loop if Push keeps accepting, and the test then fails at the EXPECT_LT
    // below.
    constexpr size_t kLimit = 64 * 1024 * 1024;
    size_t pushed = 0;
    while (pushed < kLimit && stream->Push(event)) {
        pushed += event.size();
        // This is true once per 256 KiB. An event is 1008 bytes, so the 261st brings `pushed` to
        // 263088, which leaves 944, less than one event. The pause lets the server write what is
        // queued.
        if (pushed % (256 * 1024) < event.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(pushed, kLimit);
    EXPECT_TRUE(stream->Ended());
    std::printf("stream cut off after %zu bytes pushed\n", pushed);
    // What was queued is delivered, then the end.
    timeval tv{10, 0};
    // With the timeout a silent server makes recv return -1 after 10 s, so an `n` of 0 below can
    // mean nothing but an orderly end of the stream.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t received = 0;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) received += static_cast<size_t>(n);
    EXPECT_EQ(0, n) << "the server did not end the stream";
    EXPECT_GT(received, HttpStream::kMaxQueuedBytes / 2);
    close(fd);
    server.Stop();
}

}  // namespace
}  // namespace gwtest
