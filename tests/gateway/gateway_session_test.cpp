// The broker connection's delivery accounting against a real broker: QoS 0 publishes never
// count as backlog and have a bound of their own, a broker that stops acknowledging is seen
// within seconds, and messages left unacknowledged by a broker that died are settled after
// the reconnect instead of being counted for ever.
#include "GatewayHarness.h"
#include "MqttSession.h"

namespace gwtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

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
        ASSERT_TRUE(WaitUntil([&] { return m_session->IsConnected(); }, 5000));
    }
    void TearDown() override {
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
    int refused = 0;
    for (int i = 0; i < kHeartbeats; ++i) {
        if (!m_session->Publish("t/heartbeat", "{}", 0, false)) {
            ++refused;
            std::this_thread::sleep_for(milliseconds(1));
        }
    }
    EXPECT_EQ(0u, m_session->Unacknowledged());
    EXPECT_TRUE(WaitUntil([&] { return m_session->QueuedQos0() == 0; }, 5000));
    EXPECT_EQ(gateway::PublishOutcome::Acknowledged,
              m_session->PublishAcknowledged("t/record", "{}", false, 2000));
    EXPECT_EQ(0u, m_session->Unacknowledged());
    std::printf("%d heartbeats published, %d refused at the QoS 0 bound\n", kHeartbeats - refused,
                refused);
}

TEST_F(GatewaySession, AStoppedBrokerIsSeenAndQosZeroIsDroppedAtItsBound) {
    constexpr size_t kBound = 32;
    Open(kBound);
    EXPECT_TRUE(m_session->Acknowledging(seconds(3)));
    m_broker.Pause(true);
    m_session->Probe("t/probe");
    const std::string big(16 * 1024, 'x');  // fills the socket buffers soon
    int dropped = 0;
    for (int i = 0; i < 2000; ++i)
        dropped += m_session->Publish("t/heartbeat", big, 0, false) ? 0 : 1;
    EXPECT_GT(dropped, 0);
    EXPECT_LE(m_session->QueuedQos0(), kBound);
    EXPECT_TRUE(WaitUntil([&] { return !m_session->Acknowledging(seconds(3)); }, 6000));
    m_broker.Pause(false);
    EXPECT_TRUE(WaitUntil([&] { return m_session->Acknowledging(seconds(3)); }, 10000));
}

TEST_F(GatewaySession, MessagesADeadBrokerNeverAcknowledgedAreSettledAfterTheReconnect) {
    Open();
    m_broker.Pause(true);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(m_session->Publish("t/state", "{}", 1, false));
    EXPECT_EQ(50u, m_session->Unacknowledged());
    m_broker.Kill();
    ASSERT_TRUE(m_broker.Start());
    EXPECT_TRUE(WaitUntil([&] { return m_session->IsConnected(); }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return m_session->Unacknowledged() == 0; }, 10000))
        << m_session->Unacknowledged() << " still counted";
    EXPECT_EQ(gateway::PublishOutcome::Acknowledged,
              m_session->PublishAcknowledged("t/record", "{}", false, 2000));
}

}  // namespace
}  // namespace gwtest
