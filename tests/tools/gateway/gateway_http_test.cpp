// The gateway's HTTP side under load and across a broker stall: /healthz and /readyz answer
// within a second while a thousand clients hang on idle or send a byte a second, and /readyz
// follows the broker's acknowledgements (a SIGSTOPped broker included) while /healthz, and the
// devices, stay up.
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include "GatewayHarness.h"
#include "HttpClient.h"

namespace gwtest {
namespace {

using std::chrono::milliseconds;

// Open files up to the hard limit: the test holds a thousand sockets.
void RaiseFileLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

// The time one GET takes, and its status.
std::pair<int, long> TimedGet(uint16_t port, const std::string& path) {
    const auto t0 = Clock::now();
    const int status = HttpGet(port, path, 5000).status;
    return {status,
            static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count())};
}

// A socket the server has not closed: nothing to read yet, no end of stream.
bool StillOpen(int fd) {
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

class GatewayHttp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.Start());
        ASSERT_TRUE(gw.Start({"--http", "127.0.0.1:" + std::to_string(httpPort)}));
        ASSERT_TRUE(WaitUntil([&] { return HttpGet(httpPort, "/readyz").status == 200; }, 10000))
            << gw.Log();
    }

    TempDir dir;
    Broker broker{dir};
    Gateway gw{dir, broker.Port()};
    const uint16_t httpPort = FreePort();
};

TEST_F(GatewayHttp, HealthAnswersWithinASecondUnderAThousandIdleAndSlowClients) {
    RaiseFileLimit();
    constexpr int kIdle = 500, kSlow = 500, kRounds = 6;
    std::vector<int> idle, slow;
    for (int i = 0; i < kIdle + kSlow; ++i) {
        const int fd = ConnectLoopback(httpPort, 2000);
        ASSERT_GE(fd, 0) << "connection " << i;
        (i < kIdle ? idle : slow).push_back(fd);
    }
    // The slow clients spell out a request head, one byte a second each, never finishing it.
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        for (int round = 0; round < kRounds && !done; ++round) {
            for (int fd : slow)
                send(fd, &head[round % head.size()], 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            std::this_thread::sleep_for(milliseconds(1000));
        }
    });
    long slowest = 0;
    int answered = 0;
    const auto until = Clock::now() + std::chrono::seconds(kRounds - 1);
    while (Clock::now() < until) {
        for (const char* path : {"/healthz", "/readyz"}) {
            auto [status, ms] = TimedGet(httpPort, path);
            EXPECT_EQ(200, status) << path;
            slowest = std::max(slowest, ms);
            ++answered;
        }
        std::this_thread::sleep_for(milliseconds(200));
    }
    done = true;
    dribble.join();
    std::printf("%d health answers under %d idle and %d slow clients; slowest %ld ms\n", answered,
                kIdle, kSlow, slowest);
    EXPECT_LT(slowest, 1000);
    // They were served beside the hanging clients, not by shedding them.
    const auto open = std::count_if(idle.begin(), idle.end(), StillOpen) +
                      std::count_if(slow.begin(), slow.end(), StillOpen);
    EXPECT_EQ(kIdle + kSlow, open);
    for (int fd : idle) close(fd);
    for (int fd : slow) close(fd);
    EXPECT_EQ(200, HttpGet(httpPort, "/healthz").status);
}

TEST_F(GatewayHttp, ReadyFollowsTheBrokerWhileHealthAndDevicesStayUp) {
    Client watcher(broker.Port());
    ASSERT_TRUE(watcher.Connect());
    ASSERT_TRUE(watcher.Subscribe("orvix/gateways/gw1/#"));
    auto dev = Device(gw.DevicePort(), "HTTPREADY00000000001");
    ASSERT_TRUE(WaitHeld(watcher, "gw1", "HTTPREADY00000000001"));

    broker.Pause(true);
    const auto stopped = Clock::now();
    const bool unready =
        WaitUntil([&] { return HttpGet(httpPort, "/readyz", 3000).status == 503; }, 15000);
    const auto tookMs = std::chrono::duration_cast<milliseconds>(Clock::now() - stopped).count();
    std::printf("/readyz 503 %lld ms after the broker stopped\n", static_cast<long long>(tookMs));
    EXPECT_TRUE(unready);
    EXPECT_LT(tookMs, 10000);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(200, TimedGet(httpPort, "/healthz").first);
        std::this_thread::sleep_for(milliseconds(300));
    }
    EXPECT_TRUE(dev->IsConnected());
    EXPECT_TRUE(dev->Heartbeat(3000).has_value());

    broker.Pause(false);
    EXPECT_TRUE(WaitUntil([&] { return HttpGet(httpPort, "/readyz").status == 200; }, 15000));
    EXPECT_EQ(200, HttpGet(httpPort, "/healthz").status);
    EXPECT_TRUE(dev->IsConnected());
    EXPECT_EQ(0, gw.Stop()) << gw.Log();
}

}  // namespace
}  // namespace gwtest
