// The broker connection's delivery accounting against a real broker: QoS 0 publishes never
// count as backlog and have a bound of their own, a broker that stops acknowledging is seen
// within seconds, and messages left unacknowledged by a broker that died are settled after
// the reconnect instead of being counted for ever. And the gateway's view of its broker: the
// readiness in /metrics, and a log that says an outage once per connection.
#include <arpa/inet.h>

#include "GatewayHarness.h"
#include "MqttSession.h"

namespace gwtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Tests call Open themselves, since the QoS 0 bound is fixed when the session is built. The
// members are destroyed in reverse order: the session goes first, then the broker, then the
// directory the broker was given.
class GatewaySession : public ::testing::Test {
protected:
    void Open(size_t maxQueuedQos0 = 4096) {
        ASSERT_TRUE(m_broker.Start());
        gateway::MqttOptions o;
        o.brokers = {{"127.0.0.1", m_broker.Port()}};
        o.clientId = "session-test";
        o.maxQueuedQos0 = maxQueuedQos0;
        o.keepAliveS = 5;
        m_session = std::make_unique<gateway::MqttSession>(o);
        std::string error;
        ASSERT_TRUE(m_session->Start(error)) << error;
        // A successful Start does not yet mean a connection, so the tests begin only once
        // IsConnected says so.
        ASSERT_TRUE(WaitUntil([&] { return m_session->IsConnected(); }, 5000));
    }
    void TearDown() override {
        // The session is null when Open failed before creating it.
        if (m_session) m_session->Stop("", 0);
    }

    TempDir m_dir;
    Broker m_broker{m_dir};
    std::unique_ptr<gateway::MqttSession> m_session;
};

TEST_F(GatewaySession, QosZeroNeverCountsAsBacklog) {
    Open();
    // Beyond the QoS 1 bound many times over: none of these may take a QoS 1 slot.
    constexpr int kHeartbeats = 3 * static_cast<int>(gateway::MqttSession::kMaxUnacknowledged);
    // A refusal here is the QoS 0 bound at work and not an error. The short sleep lets the queue
    // drain, so that the loop does not merely collect refusals.
    int refused = 0;
    for (int i = 0; i < kHeartbeats; ++i) {
        if (!m_session->Publish("t/heartbeat", "{}", 0, false)) {
            ++refused;
            std::this_thread::sleep_for(milliseconds(1));
        }
    }
    // This is read before the wait for the queue to empty, so QoS 0 messages still queued would
    // show here if they were counted.
    EXPECT_EQ(0u, m_session->Unacknowledged());
    EXPECT_TRUE(WaitUntil([&] { return m_session->QueuedQos0() == 0; }, 5000));
    // After the flood a QoS 1 message must still find a slot and be acknowledged.
    EXPECT_EQ(gateway::PublishOutcome::Acknowledged,
              m_session->PublishAcknowledged("t/record", "{}", false, 2000));
    EXPECT_EQ(0u, m_session->Unacknowledged());
    std::printf("%d heartbeats published, %d refused at the QoS 0 bound\n", kHeartbeats - refused,
                refused);
}

// The paused broker keeps its connection open, so the loss has to be noticed from missing
// acknowledgements. KeepingUp is asked with 500 ms and must turn false first; Acknowledging is
// asked with 3 s and gets up to 6 s to follow.
TEST_F(GatewaySession, AStoppedBrokerIsSeenAndQosZeroIsDroppedAtItsBound) {
    constexpr size_t kBound = 32;
    Open(kBound);
    EXPECT_TRUE(m_session->Acknowledging(seconds(3)));
    EXPECT_TRUE(m_session->KeepingUp(milliseconds(500)));
    m_broker.Pause(true);
    // The probe goes out after the pause, so the broker cannot answer it until it is resumed.
    m_session->Probe("t/probe");
    EXPECT_TRUE(WaitUntil([&] { return !m_session->KeepingUp(milliseconds(500)); }, 3000));
    const std::string big(16 * 1024, 'x');  // fills the socket buffers soon
    int dropped = 0;
    // 2000 messages of 16 KiB are about 31 MiB, while 32 queued ones hold 512 KiB. Once the socket
    // takes no more, the queue reaches its bound and Publish returns false.
    for (int i = 0; i < 2000; ++i)
        dropped += m_session->Publish("t/heartbeat", big, 0, false) ? 0 : 1;
    EXPECT_GT(dropped, 0);
    EXPECT_LE(m_session->QueuedQos0(), kBound);
    EXPECT_TRUE(WaitUntil([&] { return !m_session->Acknowledging(seconds(3)); }, 6000));
    m_broker.Pause(false);
    // Both views have to recover on the same session, without a restart.
    EXPECT_TRUE(WaitUntil([&] { return m_session->Acknowledging(seconds(3)); }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return m_session->KeepingUp(milliseconds(500)); }, 3000));
}

TEST_F(GatewaySession, MessagesADeadBrokerNeverAcknowledgedAreSettledAfterTheReconnect) {
    Open();
    m_broker.Pause(true);
    // The pause comes first so that no acknowledgement can slip in, which is why exactly 50 can be
    // expected below.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(m_session->Publish("t/state", "{}", 1, false));
    EXPECT_EQ(50u, m_session->Unacknowledged());
    m_broker.Kill();
    // The session's broker address was fixed in Open, so the new broker has to come up on the same
    // port for the reconnect to work.
    ASSERT_TRUE(m_broker.Start());
    EXPECT_TRUE(WaitUntil([&] { return m_session->IsConnected(); }, 10000));
    // Had the 50 stayed counted, they would occupy QoS 1 slots for the rest of the session's life.
    EXPECT_TRUE(WaitUntil([&] { return m_session->Unacknowledged() == 0; }, 10000))
        << m_session->Unacknowledged() << " still counted";
    EXPECT_EQ(gateway::PublishOutcome::Acknowledged,
              m_session->PublishAcknowledged("t/record", "{}", false, 2000));
}

// The value of `name` in the gateway's /metrics, or -1.
double MetricOf(uint16_t port, const std::string& name) {
    // The request is HTTP/1.0, so the server closes after its reply and the read loop ends at 0;
    // the 2 s timeout ends it otherwise. A failed connection leaves the reply empty, which gives
    // -1.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    const std::string req = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // The newline before and the space after pin the whole name at the start of a line, so "#
    // HELP" lines and longer names do not match. The value starts after those two characters and
    // the name, hence the + 2.
    const size_t at = reply.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atof(reply.c_str() + at + name.size() + 2);
}

TEST(GatewayBrokerView, ReadinessFollowsWhetherTheBrokerAcknowledges) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    Gateway gw(dir, broker.Port());
    const uint16_t http = FreePort();
    ASSERT_TRUE(gw.Start({"--metrics", "127.0.0.1:" + std::to_string(http)}));
    auto ready = [&] { return MetricOf(http, "orvix_gateway_broker_ready"); };
    EXPECT_TRUE(WaitUntil([&] { return ready() == 1; }, 5000));
    broker.Pause(true);  // connected, but nothing is acknowledged
    const auto paused = Clock::now();
    // An unreachable endpoint reads as -1, so this 0 must come from a gateway that is still
    // serving.
    EXPECT_TRUE(WaitUntil([&] { return ready() == 0; }, 8000));
    std::printf("readiness turned 0 %.1f s after the broker stopped\n",
                std::chrono::duration<double>(Clock::now() - paused).count());
    // The connection gauge stays at 1: readiness is judged by acknowledgements and not by the open
    // connection.
    EXPECT_EQ(1, MetricOf(http, "orvix_gateway_broker_connected")) << "still connected";
    broker.Pause(false);
    EXPECT_TRUE(WaitUntil([&] { return ready() == 1; }, 8000));
    EXPECT_EQ(0, gw.Stop());
}

// Two report connections are asked for and three lines expected, so the gateway holds one more
// connection besides them. Each may log the loss once and the recovery once.
TEST(GatewayBrokerView, AnOutageIsOneLineDownAndOneUpPerConnection) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    Gateway gw(dir, broker.Port());
    ASSERT_TRUE(gw.Start({"--report-connections", "2"}));
    Client watch(broker.Port());
    ASSERT_TRUE(watch.Connect() && watch.Subscribe("orvix/gateways/gw1/state"));
    ASSERT_TRUE(watch.WaitPayload("orvix/gateways/gw1/state", "online"));
    // Counts occurrences of the text, each search starting one character after the last match.
    auto lines = [&](const std::string& what) {
        const std::string log = gw.Log();
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    broker.Kill();
    // Four seconds leave room for several failed reconnects; if those logged a line each, the
    // count would pass 3.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(3u, lines(" down (")) << gw.Log();
    EXPECT_EQ(0u, lines("still down")) << "the summary comes after 30 s";
    ASSERT_TRUE(broker.Start());
    EXPECT_TRUE(WaitUntil([&] { return lines(" again after ") == 3; }, 10000)) << gw.Log();
    EXPECT_EQ(0, gw.Stop());
}

}  // namespace
}  // namespace gwtest
