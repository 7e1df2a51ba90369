// The gateway's main paths against a real broker: device messages to event topics, commands
// from the broker to devices and their answers, bad requests, and the retained states.
#include "GatewayHarness.h"
#include "Payloads.h"

namespace gwtest {
namespace {

class GatewayFlow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir;
        s_broker = new Broker(*s_dir);
        ASSERT_TRUE(s_broker->Start());
        s_gateway = new Gateway(*s_dir, s_broker->Port());
        ASSERT_TRUE(s_gateway->Start());
        s_watch = new Client(s_broker->Port());
        ASSERT_TRUE(s_watch->Connect());
        ASSERT_TRUE(s_watch->Subscribe("orvix/#"));
    }
    static void TearDownTestSuite() {
        delete s_watch;
        EXPECT_EQ(0, s_gateway->Stop());
        delete s_gateway;
        delete s_broker;
        delete s_dir;
    }

    // A device registered at the gateway and held by it.
    std::unique_ptr<devsim::DeviceSim> HeldDevice(const std::string& id) {
        auto dev = Device(s_gateway->DevicePort(), id);
        EXPECT_TRUE(WaitHeld(*s_watch, "gw1", id)) << s_gateway->Log();
        return dev;
    }

    static TempDir* s_dir;
    static Broker* s_broker;
    static Gateway* s_gateway;
    static Client* s_watch;
};
TempDir* GatewayFlow::s_dir = nullptr;
Broker* GatewayFlow::s_broker = nullptr;
Gateway* GatewayFlow::s_gateway = nullptr;
Client* GatewayFlow::s_watch = nullptr;

TEST_F(GatewayFlow, EachKindOfDeviceMessageArrivesOnceWithTheDevicesText) {
    const std::string id = "FLOWEVENTS0000000001";
    auto dev = HeldDevice(id);
    struct Case {
        uint16_t cmd;
        const char* kind;
        std::string text;
    } cases[] = {
        {90, "heartbeat", devsim::HeartbeatText(id)},
        {91, "status", devsim::StatusReportText(id, 0)},
        {92, "record", devsim::RecordReportText(id, 7)},
        {93, "event", devsim::EventReportText(id, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::optional<std::string> answer = dev->SendReport(c.cmd, c.text, 5000);
        ASSERT_TRUE(answer.has_value());
        // A heartbeat's answer carries no result; reports are answered 0 after the PUBACK.
        if (c.cmd != 90) {
            EXPECT_EQ(0, ResultOf(answer)) << *answer;
        }
        const std::string topic = "orvix/devices/" + id + "/events/" + c.kind;
        EXPECT_TRUE(s_watch->WaitPayload(topic, c.text));
    }
    // Nothing arrives twice: a round trip through the gateway orders after every earlier one.
    ASSERT_EQ(0, ResultOf(dev->SendReport(91, devsim::StatusReportText(id, 1), 5000)));
    ASSERT_TRUE(s_watch->WaitPayload("orvix/devices/" + id + "/events/status",
                                     devsim::StatusReportText(id, 1)));
    for (const Case& c : cases) {
        EXPECT_EQ(1u, s_watch->Count([&](const Message& m) { return m.payload == c.text; }))
            << c.kind;
    }
}

TEST_F(GatewayFlow, CommandByCodeOrNameIsAnsweredOnTheResponseTopicWithItsCorrelation) {
    const std::string id = "FLOWCOMMAND000000001";
    auto dev = HeldDevice(id);
    Client client(s_broker->Port());
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Subscribe("replies/#"));
    int n = 0;
    for (const char* code : {"21", "COM_READ_TIME_YX"}) {
        SCOPED_TRACE(code);
        const std::string correlation = std::string("corr\0") + code,
                          reply = "replies/" + std::to_string(++n);
        auto answer =
            client.Request("orvix/devices/" + id + "/commands/" + code, "{}", reply, correlation);
        ASSERT_TRUE(answer.has_value()) << s_gateway->Log();
        EXPECT_EQ(0, ResultOf(answer->payload)) << answer->payload;
        EXPECT_NE(std::string::npos,
                  answer->payload.find("\"answer\":{\"command\":\"COM_READ_TIME_YX\""))
            << answer->payload;
    }
    std::vector<devsim::ReceivedCommand> seen = dev->Commands();
    ASSERT_EQ(2u, seen.size());
    for (const auto& c : seen) EXPECT_EQ(21, c.cmd);
}

TEST_F(GatewayFlow, RequestWithoutResponseTopicIsAnsweredOnTheAnswersTopic) {
    const std::string id = "FLOWV311000000000001";
    auto dev = HeldDevice(id);
    ClientOptions old;
    old.v5 = false;
    Client client(s_broker->Port(), old);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Subscribe("orvix/devices/" + id + "/answers/#"));
    ASSERT_TRUE(client.Publish("orvix/devices/" + id + "/commands/21", "{}"));
    auto answer = client.WaitTopic("orvix/devices/" + id + "/answers/21");
    ASSERT_TRUE(answer.has_value()) << s_gateway->Log();
    EXPECT_EQ(0, ResultOf(answer->payload)) << answer->payload;
}

TEST_F(GatewayFlow, BadRequestsAreAnsweredWithTheirCodeAndReachNoDevice) {
    const std::string id = "FLOWBADREQUEST000001";
    auto dev = HeldDevice(id);
    Client client(s_broker->Port());
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Subscribe("bad/#"));
    const std::string tooLong = "{\"a\":\"" + std::string(81920, 'x') + "\"}";
    struct Case {
        const char* name;
        std::string code;
        std::string payload;
        int result;
        const char* why;
    } cases[] = {
        {"not JSON", "21", "read the time, please", 9, "not JSON"},
        {"truncated JSON", "21", "{\"a\":", 9, "not JSON"},
        {"unknown code", "99", "{}", 9, "unknown command code '99'"},
        {"unknown name", "COM_FLY_YX", "{}", 9, "unknown command code"},
        {"too long", "21", tooLong, 9, "too long"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = "bad/" + std::to_string(++n);
        auto answer =
            client.Request("orvix/devices/" + id + "/commands/" + c.code, c.payload, reply, "x");
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(c.result, ResultOf(answer->payload)) << answer->payload;
        EXPECT_NE(std::string::npos, answer->payload.find(c.why)) << answer->payload;
        EXPECT_NE(std::string::npos, answer->payload.find("\"answer\":null")) << answer->payload;
    }
    EXPECT_EQ(0u, dev->GetCounters().commandsReceived);
}

TEST_F(GatewayFlow, StatesAreRetainedOnlineThenOfflineWhenTheDeviceGoes) {
    const std::string id = "FLOWSTATE00000000001";
    auto dev = HeldDevice(id);
    // A client that comes later sees the retained states.
    Client late(s_broker->Port());
    ASSERT_TRUE(late.Connect());
    ASSERT_TRUE(late.Subscribe("orvix/gateways/gw1/#"));
    auto state = late.WaitTopic("orvix/gateways/gw1/state");
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->retained);
    EXPECT_EQ("online", state->payload);
    auto held = late.WaitTopic(DeviceTopic("gw1", id));
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(held->retained);
    EXPECT_NE(std::string::npos,
              held->payload.find("\"online\":true,\"ip\":\"127.0.0.1\",\"port\":"))
        << held->payload;
    EXPECT_NE(std::string::npos, held->payload.find("\"since\":\"20")) << held->payload;
    EXPECT_EQ('Z', held->payload[held->payload.size() - 3]) << held->payload;

    dev->Close();
    EXPECT_TRUE(late.WaitFor([&](const Message& m) {
        return m.topic == DeviceTopic("gw1", id) &&
               m.payload.find("\"online\":false") != std::string::npos;
    }));
}

}  // namespace
}  // namespace gwtest
