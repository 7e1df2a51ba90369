// What a broker client can rely on: retained states that tell the truth after a kill -9, an
// answer for every command (a device that went, a gateway busy with commands), nothing published
// for a response topic that is not an answer's, a command for an identifier no gateway holds,
// the 3.1.1 mode, and a list of brokers.
#include "GatewayHarness.h"
#include "Payloads.h"

namespace gwtest {
namespace {

// Each test runs simulated devices against a gateway process and a broker, then checks what an
// MQTT client sees on the topics. The GatewayAnswers tests share one broker and one gateway, so
// each uses a device identifier of its own and a fresh client. The GatewayPresence tests build
// their own processes because they kill, stop or reconfigure them. Order matters in both groups: a
// test waits until a device is held, gone or sent its commands before it takes the step it
// measures.
constexpr int kMaxPending = 3;

// One broker and one gateway for the tests that do not restart either. The gateway confines
// answers to "replies/" and lets only a few commands wait for devices.
class GatewayAnswers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir;
        s_broker = new Broker(*s_dir);
        ASSERT_TRUE(s_broker->Start());
        s_gateway = new Gateway(*s_dir, s_broker->Port());
        ASSERT_TRUE(s_gateway->Start(
            {"--reply-prefix", "replies", "--max-pending-commands", std::to_string(kMaxPending)}));
    }
    // Stops the gateway while its broker still runs and expects a normal exit code. The directory
    // goes last because the broker and the gateway were both built on it.
    static void TearDownTestSuite() {
        EXPECT_EQ(0, s_gateway->Stop());
        delete s_gateway;
        delete s_broker;
        delete s_dir;
    }
    void SetUp() override {
        ASSERT_TRUE(m_client.Connect());
        // Everything a command could be made to publish on, and no command topic.
        for (const char* filter : {"orvix", "orvix/gateways/#", "orvix/devices/+/events/#",
                                   "replies/#", "repliesX/#", "elsewhere/#"})
            ASSERT_TRUE(m_client.Subscribe(filter));
    }
    // Returns a device only after the gateway's state for it has been seen, so a test can send
    // commands at once. The check is EXPECT because ASSERT needs a function returning void; a
    // failure is recorded and the test goes on.
    std::unique_ptr<devsim::DeviceSim> HeldDevice(const std::string& id) {
        auto dev = Device(s_gateway->DevicePort(), id);
        EXPECT_TRUE(WaitHeld(m_client, "gw1", id)) << s_gateway->Log();
        return dev;
    }
    static std::string CommandTopic(const std::string& id) {
        return "orvix/devices/" + id + "/commands/READ_TIME";
    }

    static TempDir* s_dir;
    static Broker* s_broker;
    static Gateway* s_gateway;
    // Reads s_broker while the fixture object is being constructed, which works because
    // SetUpTestSuite runs before the first fixture exists. Each test gets a new client, so
    // messages and callbacks don't carry over.
    Client m_client{s_broker->Port()};
};
TempDir* GatewayAnswers::s_dir = nullptr;
Broker* GatewayAnswers::s_broker = nullptr;
Gateway* GatewayAnswers::s_gateway = nullptr;

TEST_F(GatewayAnswers, ADeviceThatWentIsAnsweredOneWithinASecond) {
    const std::string id = "WENT0000000000000001";
    auto dev = HeldDevice(id);
    dev->Close();
    // The request must come after the gateway has published the device as not online; sent
    // earlier, it would race with the disconnect and could meet a device still held.
    ASSERT_TRUE(m_client
                    .WaitFor([&](const Message& m) {
                        return m.topic == DeviceTopic("gw1", id) && !IsOnlineState(m);
                    })
                    .has_value());
    const auto start = Clock::now();
    auto answer = m_client.Request(CommandTopic(id), "", "replies/went", "w1", 1000);
    ASSERT_TRUE(answer.has_value()) << "no answer within a second";
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(1, ResultOf(answer->payload));
    EXPECT_NE(std::string::npos, answer->payload.find("is not on line")) << answer->payload;
}

TEST_F(GatewayAnswers, ResponseTopicsThatAreNoAnswersGetNothing) {
    const std::string id = "HOSTILE0000000000001";
    auto dev = HeldDevice(id);
    struct Case {
        const char* topic;
        bool answered;
    } cases[] = {
        {"orvix/gateways/gw1/state", false},
        {"orvix/devices/OTHER000000000000001/events/record", false},
        {"orvix/gateways/gw1/registrations/answers", false},
        {"orvix", false},
        {"elsewhere/r1", false},  // outside the reply prefix
        {"repliesX/r1", false},
        {"replies/r1", true},
    };
    const uint64_t before = dev->GetCounters().commandsReceived;
    int n = 0;
    for (const Case& c : cases) {
        // The correlations h1 to h7 follow the table order. The second loop rebuilds the same
        // numbers, so an answer is matched to its own request and other traffic on the topic, such
        // as the gateway's own state, isn't counted.
        const std::string correlation = "h" + std::to_string(++n);
        ASSERT_TRUE(m_client.Publish(CommandTopic(id), "{}", c.topic, &correlation));
    }
    // The absence of a message can't be waited for, so all seven requests get a fixed time to
    // produce whatever they will before counting starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        const std::string correlation = "h" + std::to_string(++n);
        EXPECT_EQ(c.answered ? 1u : 0u, m_client.Count([&](const Message& m) {
            return m.topic == c.topic && m.hasCorrelation && m.correlation == correlation;
        }));
    }
    // Only replies/r1 may reach the device, so seven requests raise its counter by exactly one.
    EXPECT_EQ(before + 1, dev->GetCounters().commandsReceived) << "refused ones reach no device";
    const std::string log = s_gateway->Log();
    // This depends on the table order: the gateway state topic is the first one refused and so the
    // one logged, while repliesX/r1 comes later. Keep a refused topic's place in mind when adding
    // cases.
    EXPECT_NE(std::string::npos, log.find("response topic 'orvix/gateways/gw1/state' refused"));
    EXPECT_EQ(std::string::npos, log.find("response topic 'repliesX/r1' refused"))
        << "the refusals after the first are counted, not logged one by one";
}

TEST_F(GatewayAnswers, CommandsBeyondTheBoundAreAnsweredBusyAtOnce) {
    const std::string id = "SLOW0000000000000001";
    auto dev = HeldDevice(id);
    // A device that never answers keeps its commands pending, which holds the gateway at its
    // bound.
    dev->SetAnswerPolicy(devsim::AnswerPolicy::Never);
    for (int i = 0; i < kMaxPending; ++i) {
        const std::string correlation = "wait" + std::to_string(i);
        ASSERT_TRUE(m_client.Publish(CommandTopic(id), "", "replies/slow", &correlation));
    }
    // Waits until the device has received all three commands, so the slots are taken before the
    // next request. With kMaxPending at 3, wait0 to wait2 fill them and the fourth command must
    // get result 100.
    ASSERT_TRUE(
        WaitUntil([&] { return dev->GetCounters().commandsReceived >= kMaxPending; }, 5000));
    const auto start = Clock::now();
    auto answer = m_client.Request(CommandTopic(id), "", "replies/slow", "one-too-many", 1000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(100, ResultOf(answer->payload)) << answer->payload;
    EXPECT_NE(std::string::npos, answer->payload.find("busy")) << answer->payload;
}

// For an identifier no gateway holds nobody subscribes: a v5 client's QoS 1 request is
// acknowledged "no matching subscribers" and gets no answer.
TEST_F(GatewayAnswers, AnIdentifierNoGatewayHoldsIsAcknowledgedNoMatchingSubscribers) {
    // Static so that the lambda can use it without a capture; only a captureless lambda converts
    // to the C callback pointer. It starts at -1, which is no MQTT reason code, so a callback that
    // never ran can't pass.
    static std::atomic<int> reason{-1};
    mosquitto_publish_v5_callback_set(
        m_client.Handle(),
        [](mosquitto*, void*, int, int rc, const mosquitto_property*) { reason = rc; });
    // The broker reports no matching subscribers only if nobody at all subscribes to the command
    // topic, this client included. The filters in SetUp must therefore never cover commands.
    auto answer =
        m_client.Request(CommandTopic("NEVERSEEN00000000001"), "", "replies/unknown", "u1", 1000);
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(MQTT_RC_NO_MATCHING_SUBSCRIBERS, reason.load());
}

TEST(GatewayPresence, KillNineThenRestartLeavesNoStateClaimingAGoneDevice) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    Client watch(broker.Port());
    // Subscribes before the gateway starts, so the first online state of each device is seen live.
    ASSERT_TRUE(watch.Connect() && watch.Subscribe("orvix/gateways/gw1/devices/+"));
    Gateway gw(dir, broker.Port());
    ASSERT_TRUE(gw.Start());
    std::vector<std::unique_ptr<devsim::DeviceSim>> devices;
    for (int i = 0; i < 3; ++i)
        devices.push_back(Device(gw.DevicePort(), "KILLED00000000000" + std::to_string(100 + i)));
    ASSERT_TRUE(WaitUntil([&] { return watch.Count(IsOnlineState) == devices.size(); }, 5000));
    // SIGKILL leaves the gateway no chance to publish anything, so the broker, which keeps
    // running, still retains three online states.
    gw.Stop(SIGKILL);
    const std::string stays = devices[0]->IdText();
    devices.resize(1);  // two are gone for good; the first comes back
    ASSERT_TRUE(gw.Start());
    devices[0]->Close();
    ASSERT_TRUE(devices[0]->Connect() && devices[0]->Register(5000));

    // Sets the first argument to the number of states that are wrong, not of those online, and the
    // second to the number of states found. A new client is used on each call because the broker
    // sends retained messages on a new subscription.
    auto claims = [&](size_t& online, size_t& states) {
        Client reader(broker.Port());
        // If the reader can't connect or subscribe, both stay at SIZE_MAX, so a failed look is
        // never taken for zero wrong states.
        online = states = SIZE_MAX;
        if (!reader.Connect() || !reader.Subscribe("orvix/gateways/gw1/devices/+")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        online = states = 0;
        for (const Message& m : reader.Messages()) {
            ++states;
            // A state is wrong when being online differs from being the device that came back.
            // Online for 100 and not online for 101 both pass; online for 101 counts as one wrong.
            if (IsOnlineState(m) != (m.topic == DeviceTopic("gw1", stays))) ++online;
        }
    };
    size_t wrong = 0, states = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            claims(wrong, states);
            // Requiring three states means the two gone devices must still have a state that says
            // so; a missing one doesn't pass.
            return wrong == 0 && states == 3;
        },
        5000))
        << wrong << " of " << states << " retained states wrong\n"
        << gw.Log();
    EXPECT_EQ(0, gw.Stop());
}

TEST(GatewayPresence, ADeviceThatLeftWhileTheBrokerWasDownIsOffLineAfterTheReconnect) {
    TempDir dir;
    // Persistence lets the retained state survive the broker's restart; without it the stale
    // online state this test needs would be lost.
    Broker broker(dir, "persistence true\npersistence_location " + dir.Path() + "/\n");
    ASSERT_TRUE(broker.Start());
    Gateway gw(dir, broker.Port());
    ASSERT_TRUE(gw.Start());
    const std::string id = "AWAY0000000000000001";
    {
        Client watch(broker.Port());
        ASSERT_TRUE(watch.Connect() && watch.Subscribe("orvix/gateways/gw1/#"));
        auto dev = Device(gw.DevicePort(), id);
        ASSERT_TRUE(WaitHeld(watch, "gw1", id));
        broker.Stop();  // keeps the retained "online" on disk
        dev->Close();
        // Gives the gateway time to notice the closed connection while it has no broker to tell,
        // so the correction has to come after the reconnect.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(broker.Start());
    EXPECT_TRUE(WaitUntil(
        [&] {
            // A new reader on each try gets the currently retained state. The stale online one may
            // still be there at first, which only means another try.
            Client reader(broker.Port());
            if (!reader.Connect() || !reader.Subscribe(DeviceTopic("gw1", id))) return false;
            auto state = reader.WaitTopic(DeviceTopic("gw1", id), 500);
            return state && !IsOnlineState(*state);
        },
        10000))
        << gw.Log();
    EXPECT_EQ(0, gw.Stop());
}

// A 3.1.1 gateway and 3.1.1 clients: the registrar reads and returns the correlation in the
// payloads; a command is answered on answers/CODE.
TEST(GatewayPresence, MqttThreeOneOneGatewayWithThreeOneOneClients) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    ClientOptions v311;
    v311.v5 = false;
    Client registrar(broker.Port(), v311), client(broker.Port(), v311);
    ASSERT_TRUE(registrar.Connect() && registrar.Subscribe("orvix/gateways/gw1/registrations"));
    ASSERT_TRUE(client.Connect() && client.Subscribe("orvix/#"));
    Gateway gw(dir, broker.Port());
    ASSERT_TRUE(gw.Start({"--mqtt-version", "3.1.1", "--accept", "mqtt"}));
    ASSERT_TRUE(client.WaitPayload("orvix/gateways/gw1/state", "online"));

    const std::string id = "OLDMQTT0000000000001";
    std::atomic<bool> stop{false};
    // Answers registrations on a second thread because the test thread is busy inside Device()
    // while the request is waiting for its answer.
    std::thread answering([&] {
        while (!stop.load()) {
            // The short wait lets the loop look at the stop flag about every 100 ms.
            auto request = registrar.WaitTopic("orvix/gateways/gw1/registrations", 100);
            if (!request) continue;
            registrar.Clear();
            const size_t at = request->payload.find("\"correlation\":\"");
            if (at == std::string::npos || request->payload.find(id) == std::string::npos) continue;
            // The searched text, from its opening quote to the quote before the value, is 15
            // characters long, so at + 15 is where the correlation starts; its 32 characters are
            // sent back unchanged.
            const std::string correlation = request->payload.substr(at + 15, 32);
            registrar.Publish("orvix/gateways/gw1/registrations/answers",
                              "{\"accept\":true,\"correlation\":\"" + correlation + "\"}");
        }
    });
    auto dev = Device(gw.DevicePort(), id);
    stop = true;
    // Joined before the next ASSERT: a failed one returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    answering.join();
    ASSERT_TRUE(dev->IsConnected());
    ASSERT_TRUE(WaitHeld(client, "gw1", id)) << gw.Log();
    ASSERT_TRUE(client.Publish("orvix/devices/" + id + "/commands/READ_TIME", ""));
    auto answer = client.WaitTopic("orvix/devices/" + id + "/answers/READ_TIME");
    ASSERT_TRUE(answer.has_value()) << gw.Log();
    EXPECT_EQ(0, ResultOf(answer->payload)) << answer->payload;
    EXPECT_EQ(0, gw.Stop());
}

// The gateway moves to the next broker of its list when one dies, and skips one that is down.
TEST(GatewayPresence, ABrokerListMovesOnWhenOneDies) {
    TempDir dirA, dirB;
    Broker first(dirA), second(dirB);
    ASSERT_TRUE(first.Start() && second.Start());
    // Watches the second broker only. The two brokers aren't linked, so an online state here shows
    // that the gateway itself connected to it.
    Client watch(second.Port());
    ASSERT_TRUE(watch.Connect() && watch.Subscribe("orvix/gateways/gw1/state"));
    Gateway gw(dirA, first.Port());
    // Nothing is expected to listen on the first port, so the gateway has to pass over that entry
    // to reach the first broker.
    const std::string list = "127.0.0.1:" + std::to_string(FreePort()) +
                             ",127.0.0.1:" + std::to_string(first.Port()) +
                             ",127.0.0.1:" + std::to_string(second.Port());
    ASSERT_TRUE(gw.Start({"--mqtt", list}));
    // The kill must wait for this connection; otherwise the gateway could reach the second broker
    // without ever having lost the first.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return gw.Log().find("connected to broker 127.0.0.1:" + std::to_string(first.Port())) !=
                   std::string::npos;
        },
        5000))
        << gw.Log();
    first.Kill();
    EXPECT_TRUE(watch.WaitPayload("orvix/gateways/gw1/state", "online", 10000)) << gw.Log();
    EXPECT_EQ(0, gw.Stop());
}

}  // namespace
}  // namespace gwtest
