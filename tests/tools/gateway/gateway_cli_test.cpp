// The gateway's command line and config file, and the command bridge driven in-process: a
// device nobody holds, and the reading of command codes.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Charset.h"
#include "CommandBridge.h"
#include "GatewayHarness.h"
#include "LibraryGate.h"
#include "Metrics.h"
#include "MqttSession.h"
#include "Topics.h"
#include "orvix.h"

namespace gwtest {
namespace {

// Tests the gateway from two sides. The command line tests run its binary as a child process and
// judge it by exit status, captured output and the state it publishes. The bridge tests build a
// CommandBridge inside the test process, hand it messages directly and watch a real broker for the
// answers. Their fixture brings up broker, library, session and gate before the bridge, and closes
// the gate before it releases the library.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each case is a fresh process whose output must contain the given text. Status 2 goes with
// exactly one line of output, so a usage text printed after an error would fail the test, while
// the help text may have many lines.
TEST(GatewayCommandLine, HelpExitsZeroAndAWrongOptionTwoWithOneLine) {
    TempDir dir;
    dir.Write("client.crt", "not read before the connection");
    dir.Write("open.key", "a key others may read");
    const std::string cert = dir.File("client.crt"), openKey = dir.File("open.key");
    // Sets the mode explicitly so that group and others can read the key whatever umask the test
    // runs under. The case with openKey depends on it.
    chmod(openKey.c_str(), 0644);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--help"}, 0, "usage: orvix-gateway"},
        {{"--bogus", "1"}, 2, "unknown option --bogus"},
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"stray"}, 2, "unexpected argument"},
        {{"--port"}, 2, "--port needs a value"},
        {{"--port", "0"}, 2, "bad value for --port"},
        {{"--mqtt", "localhost"}, 2, "bad value for --mqtt"},
        {{"--mqtt", "a:1,"}, 2, "bad value for --mqtt"},
        {{"--mqtt", "a:1,b:0"}, 2, "bad value for --mqtt"},
        {{"--mqtt-version", "4"}, 2, "bad value for --mqtt-version"},
        {{"--report-connections", "0"}, 2, "bad value for --report-connections"},
        {{"--mqtt-inflight", "1x"}, 2, "bad value for --mqtt-inflight"},
        {{"--reply-prefix", "r/#"}, 2, "bad value for --reply-prefix"},
        {{"--mqtt-certfile", cert}, 2, "go together"},
        {{"--mqtt-cafile", cert, "--mqtt-certfile", cert, "--mqtt-keyfile", openKey},
         2,
         "may be read or changed by group or others"},
        {{"--accept", "maybe"}, 2, "bad value for --accept"},
        {{"--device-charset", "latin1"}, 2, "bad value for --device-charset"},
        {{"--topic-prefix", "a/#"}, 2, "bad value for --topic-prefix"},
        {{"--publish-timeout-ms", "-5"}, 2, "bad value for --publish-timeout-ms"},
        {{"--config", dir.File("missing.conf")}, 2, "cannot read config file"},
        {{"--mqtt-password-file", dir.File("missing")}, 2, "cannot read password file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        // One output file per case, out1, out2 and so on, so text left by an earlier case cannot
        // satisfy a later one.
        const std::string log = dir.File("out" + std::to_string(++n));
        std::vector<std::string> argv = {GatewayBinary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p;
        ASSERT_TRUE(p.Start(argv, log));
        EXPECT_EQ(c.status, p.Wait(5000));
        const std::string out = ReadAll(log);
        EXPECT_NE(std::string::npos, out.find(c.says)) << out;
        if (c.status == 2) {
            // Counts newlines, so the message must also end with one: a line without it would
            // count as 0.
            EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n')) << out;
        }
    }
}

// The file covers a comment line, entries with spaces around the equals sign and an entry with
// spaces at both ends. Its names are the options without the leading dashes. Both file and command
// line give an id, and the state topic shows which one was used.
TEST(GatewayCommandLine, ConfigFileTakesTheSameNamesAndTheCommandLineWins) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    const uint16_t port = FreePort();
    dir.Write("gw.conf", "# site gateway\nport = " + std::to_string(port) +
                             "\nmqtt = 127.0.0.1:" + std::to_string(broker.Port()) +
                             "\n  topic-prefix = site/north  \nid = from-file\n");
    Client watch(broker.Port());
    ASSERT_TRUE(watch.Connect());
    // The wildcard stands for the gateway id, so the subscription covers from-file as well as
    // from-cli; the waits below accept only from-cli.
    ASSERT_TRUE(watch.Subscribe("site/north/gateways/+/state"));
    Process gw;
    ASSERT_TRUE(gw.Start({GatewayBinary(), "--config", dir.File("gw.conf"), "--id", "from-cli",
                          "--log-dir", dir.Path()},
                         dir.File("gw.log")));
    EXPECT_TRUE(watch.WaitPayload("site/north/gateways/from-cli/state", "online"))
        << ReadAll(dir.File("gw.log"));
    EXPECT_TRUE(WaitUntil([&] { return PortAccepts(port); }, 5000));
    // SIGINT must lead to an orderly end: exit status 0 and, after it, an offline state at the
    // broker.
    EXPECT_EQ(0, gw.Stop(SIGINT));
    EXPECT_TRUE(watch.WaitPayload("site/north/gateways/from-cli/state", "offline"));
}

// The bridge in this process, on a running library and a real broker.
class GatewayBridge : public ::testing::Test {
protected:
    // The order matters: the session needs the broker's port, and the bridge takes the session and
    // the gate by reference. Waiting for the connection keeps a test from issuing a command before
    // its answer can be sent. A failed ASSERT leaves the function at once, so later members may
    // still be null.
    void SetUp() override {
        ASSERT_TRUE(m_broker.Start());
        Orvix_SetLogPath(m_dir.Path().c_str());
        ASSERT_EQ(1, Orvix_Init(0, 3));
        gateway::MqttOptions o;
        o.brokers = {{"127.0.0.1", m_broker.Port()}};
        o.clientId = "bridge-test";
        m_session = std::make_unique<gateway::MqttSession>(o);
        std::string error;
        ASSERT_TRUE(m_session->Start(error)) << error;
        ASSERT_TRUE(WaitUntil([&] { return m_session->IsConnected(); }, 5000));
        m_gate.OpenGate();
        m_bridge = std::make_unique<gateway::CommandBridge>(*m_session, m_topics, m_charset,
                                                            m_metrics, m_gate);
    }
    // Runs even when SetUp stopped early, hence the null check on the session. The gate closes
    // before the library is released, and the session is stopped last.
    void TearDown() override {
        m_gate.Close();
        Orvix_Release();
        if (m_session) m_session->Stop("", 0);
    }

    // Declaration order is also the order of construction, and destruction runs backwards. The
    // directory therefore outlives the broker that uses it, and the bridge goes before the
    // session, gate and other objects it was built on.
    TempDir m_dir;
    Broker m_broker{m_dir};
    gateway::Topics m_topics{"orvix", "gwx"};
    gateway::Charset m_charset{gateway::DeviceCharset::Utf8};
    gateway::Metrics m_metrics;
    gateway::LibraryGate m_gate;
    std::unique_ptr<gateway::MqttSession> m_session;
    std::unique_ptr<gateway::CommandBridge> m_bridge;
};

// The command topic is handled, so OnMessage returns true even though the device is unknown; the
// failure travels in the answer as result 1. That answer goes to the request's response topic with
// its correlation data unchanged, and names the gateway by the id given to m_topics.
TEST_F(GatewayBridge, ACommandForADeviceNobodyHoldsIsAnsweredOne) {
    Client client(m_broker.Port());
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Subscribe("r/#"));
    gateway::MqttMessage request;
    request.topic = "orvix/devices/NOBODY00000000000001/commands/21";
    request.payload = "{}";
    request.responseTopic = "r/1";
    request.correlation = "k1";
    request.hasCorrelation = true;
    ASSERT_TRUE(m_bridge->OnMessage(request));
    auto answer = client.WaitTopic("r/1");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ("k1", answer->correlation);
    EXPECT_EQ(
        "{\"result\":1,\"text\":\"device NOBODY00000000000001 is not on line at gateway "
        "gwx\",\"answer\":null}",
        answer->payload);

    // Only the topic differs from the request accepted above, so the false return is due to
    // "answers" standing in place of "commands".
    request.topic = "orvix/devices/NOBODY00000000000001/answers/21";
    EXPECT_FALSE(m_bridge->OnMessage(request)) << "not a command topic";
}

// A response leaves on the session the responder names for the device, and on the bridge's own
// session while that one is down (a report connection still reconnecting after the broker
// came back). Each case has one of the two sessions never started: the answer arrives only
// if the right one carried it.
TEST_F(GatewayBridge, ResponsesLeaveOnTheResponderSessionOrTheOwnWhileItIsDown) {
    gateway::MqttOptions o;
    o.brokers = {{"127.0.0.1", m_broker.Port()}};
    o.clientId = "bridge-test-down";
    gateway::MqttSession down(o);
    Client client(m_broker.Port());
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Subscribe("r/#"));
    struct Case {
        gateway::MqttSession* own;
        gateway::MqttSession* responder;
        const char* reply;
    } cases[] = {{&down, m_session.get(), "r/responder"}, {m_session.get(), &down, "r/own"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        std::vector<std::string> asked;
        // The responder lambda refers to asked and c, so both must outlive this bridge; they do,
        // being declared before it in the same scope.
        gateway::CommandBridge bridge(*c.own, m_topics, m_charset, m_metrics, m_gate,
                                      gateway::CommandLimits(), nullptr,
                                      [&](const std::string& id) -> gateway::MqttSession& {
                                          asked.push_back(id);
                                          return *c.responder;
                                      });
        gateway::MqttMessage request;
        request.topic = "orvix/devices/NOBODY00000000000002/commands/21";
        request.responseTopic = c.reply;
        ASSERT_TRUE(bridge.OnMessage(request));
        auto answer = client.WaitTopic(c.reply);
        ASSERT_TRUE(answer.has_value());
        // Position 0 means the payload begins with this text; the rest of the answer is checked in
        // the test before.
        EXPECT_EQ(0u, answer->payload.find("{\"result\":1,"));
        // Comparing the whole list proves that the responder was asked exactly once and with the
        // device id from the topic, also when its session turns out to be down.
        EXPECT_EQ(std::vector<std::string>{"NOBODY00000000000002"}, asked);
    }
}

// The refused entries mark the edges of each form. 65557 is 65536 + 21 and would pass as 21 if cut
// to 16 bits before the range check, and 021 must give 21, not the octal 17. Names match by case
// and in full: a prefix alone, a missing _YX or a mix of both name styles is refused.
TEST_F(GatewayBridge, CodesAreReadAsDecimalCatalogueConstantOrShortName) {
    struct Case {
        const char* text;
        int code;  // -1: refused
    } cases[] = {{"21", 21},
                 {"021", 21},
                 {"COM_READ_TIME_YX", 21},
                 {"PAK_LED_DISPLAY_YX", 74},
                 {"READ_TIME", ORVIX_CMD_READ_TIME},
                 {"ORVIX_CMD_READ_TIME", ORVIX_CMD_READ_TIME},
                 {"LED_DISPLAY", ORVIX_CMD_LED_DISPLAY},
                 {"ORVIX_CMD_LED_DISPLAY", ORVIX_CMD_LED_DISPLAY},
                 {"ORVIX_CMD_LOAD_CERTIFICATE_IN_BATCH", ORVIX_CMD_LOAD_CERTIFICATE_IN_BATCH},
                 {"UPLOAD_RECORD", ORVIX_CMD_UPLOAD_RECORD},
                 {"99", -1},
                 {"65557", -1},
                 {"", -1},
                 {"-1", -1},
                 {"21x", -1},
                 {"com_read_time_yx", -1},
                 {"read_time", -1},
                 {"ORVIX_CMD_", -1},
                 {"COM_READ_TIME", -1},
                 {"ORVIX_CMD_COM_READ_TIME_YX", -1}};
    for (const Case& c : cases) {
        uint16_t code = 0;
        bool ok = m_bridge->ResolveCode(c.text, code);
        EXPECT_EQ(c.code >= 0, ok) << c.text;
        // The code is compared only after success; for a refused text the return value alone
        // counts.
        if (ok) {
            EXPECT_EQ(c.code, code) << c.text;
        }
    }
}

}  // namespace
}  // namespace gwtest
