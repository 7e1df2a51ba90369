// The gateway's metrics endpoint: the counters follow the traffic, the text passes promtool
// (when installed), and a broker gone shows in the counters and /readyz but not in /healthz.
#include <map>
#include <sstream>

#include "GatewayHarness.h"
#include "HttpClient.h"
#include "Payloads.h"

namespace gwtest {
namespace {

// Samples of an exposition text by "name{labels}".
std::map<std::string, double> Samples(const std::string& text) {
    // The name with its labels is the key, exactly as printed, so a lookup has to spell the labels
    // the same way. A repeated key keeps its last value.
    std::map<std::string, double> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The split is at the last space because label values may contain spaces themselves.
        // "orvix_devices_reachable 1" becomes the key "orvix_devices_reachable" with the value 1.
        size_t sp = line.rfind(' ');
        out[line.substr(0, sp)] = std::atof(line.c_str() + sp + 1);
    }
    return out;
}

// The shell's `command -v` exits with 0 when the program is found; its output is thrown away.
bool HavePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

// Sends a known amount of each kind of traffic, scrapes once and compares with a table of exact
// values, then stops the broker and checks what changes. Any traffic added before the scrape has
// to be added to the table as well.
TEST(GatewayMetrics, CountersFollowTheTrafficAndReadinessFollowsTheBroker) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    // One id is listed, so the second device below is turned away and counted as "not_listed".
    dir.Write("allow", "METRICS0000000000001\n");
    const uint16_t httpPort = FreePort();
    Gateway gw(dir, broker.Port());
    // The publish timeout of 500 ms is well below the 3000 ms that the device waits for an answer,
    // so a record that cannot be published is still answered in time.
    ASSERT_TRUE(gw.Start({"--accept", "allow:" + dir.File("allow"), "--metrics",
                          "127.0.0.1:" + std::to_string(httpPort), "--publish-timeout-ms", "500"}));
    Client client(broker.Port());
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Subscribe("orvix/gateways/gw1/#"));
    ASSERT_TRUE(WaitUntil([&] { return HttpGet(httpPort, "/readyz").status == 200; }, 5000));

    const std::string id = "METRICS0000000000001";
    auto dev = Device(gw.DevicePort(), id);
    {
        // The stranger lives in this block alone, so its connection is gone before the scrape,
        // where one reachable device is expected.
        devsim::Options o;
        o.port = gw.DevicePort();
        o.id = "STRANGER000000000001";
        devsim::DeviceSim stranger(o);
        ASSERT_TRUE(stranger.Connect());
        stranger.Register(3000);
    }
    ASSERT_TRUE(WaitHeld(client, "gw1", id));
    for (int i = 1; i <= 2; ++i)
        ASSERT_EQ(0, ResultOf(dev->SendReport(92, devsim::RecordReportText(id, i), 3000)));
    ASSERT_EQ(0, ResultOf(dev->SendReport(91, devsim::StatusReportText(id, 0), 3000)));
    ASSERT_EQ(0, ResultOf(dev->SendReport(93, devsim::EventReportText(id, 1), 3000)));
    // These three make up the heartbeat count in the table; the broken one sent below must not
    // raise it to four.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(dev->Heartbeat(3000).has_value());
    // One frame with a broken checksum, dropped by the library.
    devsim::SendShape crc;
    crc.fault = devsim::FrameFault::WrongCrc;
    // The fault is limited to one frame, so the device's answers to the commands below go out
    // intact.
    crc.frames = 1;
    dev->SetSendShape(crc);
    // The wait is 0 ms because a dropped frame gets no answer.
    dev->SendReport(90, devsim::HeartbeatText(id), 0);
    ASSERT_TRUE(client.Subscribe("m/#"));
    const std::string commands = "orvix/devices/" + id + "/commands/";
    // Three requests, each answered before the next is sent, give the command counters of the
    // table: two with result 0, one with result 9, and three timed in the histogram.
    ASSERT_TRUE(client.Request(commands + "21", "{}", "m/1", "1").has_value());
    ASSERT_TRUE(client.Request(commands + "COM_READ_TIME_YX", "{}", "m/2", "2").has_value());
    ASSERT_TRUE(client.Request(commands + "99", "{}", "m/3", "3").has_value());

    const HttpAnswer answer = HttpGet(httpPort, "/metrics");
    const std::string& text = answer.body;
    ASSERT_EQ(200, answer.status) << text;
    auto s = Samples(text);
    // The rows with 0 matter too: they require a counter to be exposed before its first event.
    const std::pair<const char*, double> expected[] = {
        {"orvix_gateway_broker_connected", 1},
        {"orvix_gateway_registrations_total{outcome=\"accepted\"}", 1},
        {"orvix_gateway_registrations_total{outcome=\"not_listed\"}", 1},
        {"orvix_gateway_reports_published_total{kind=\"record\"}", 2},
        {"orvix_gateway_reports_published_total{kind=\"status\"}", 1},
        {"orvix_gateway_reports_published_total{kind=\"event\"}", 1},
        {"orvix_gateway_reports_published_total{kind=\"heartbeat\"}", 3},
        {"orvix_gateway_reports_refused_total{kind=\"record\"}", 0},
        {"orvix_gateway_commands_total{result=\"0\"}", 2},
        {"orvix_gateway_commands_total{result=\"9\"}", 1},
        {"orvix_gateway_command_seconds_count", 3},
        {"orvix_gateway_command_seconds_bucket{le=\"+Inf\"}", 3},
        {"orvix_gateway_publish_failures_total", 0},
        {"orvix_devices_reachable", 1},
        {"orvix_frames_dropped_total{reason=\"crc\"}", 1},
        {"orvix_frames_dropped_total{reason=\"magic\"}", 0},
    };
    for (const auto& e : expected) {
        // Presence is checked first because operator[] would insert a missing key as 0 and so
        // satisfy the rows that expect 0.
        ASSERT_EQ(1u, s.count(e.first)) << e.first << " missing in\n" << text;
        EXPECT_EQ(e.second, s[e.first]) << e.first;
    }
    if (HavePromtool()) {
        dir.Write("metrics.txt", text);
        EXPECT_EQ(0, std::system(("promtool check metrics < " + dir.File("metrics.txt")).c_str()))
            << text;
    } else {
        std::printf("promtool not installed: exposition format not checked by it\n");
    }

    // Broker gone: not ready, still alive; a record refused and counted.
    broker.Stop();
    // Waiting for the 503 makes sure the gateway has noticed the loss before the next record is
    // sent.
    EXPECT_TRUE(WaitUntil([&] { return HttpGet(httpPort, "/readyz").status == 503; }, 5000));
    EXPECT_EQ(200, HttpGet(httpPort, "/healthz").status);
    // The device is told 1, a refusal, instead of being left without an answer; the two counters
    // below rise by this one record.
    EXPECT_EQ(1, ResultOf(dev->SendReport(92, devsim::RecordReportText(id, 3), 3000)));
    s = Samples(HttpGet(httpPort, "/metrics").body);
    EXPECT_EQ(0, s["orvix_gateway_broker_connected"]);
    EXPECT_EQ(1, s["orvix_gateway_reports_refused_total{kind=\"record\"}"]);
    EXPECT_EQ(1, s["orvix_gateway_publish_failures_total"]);
    EXPECT_EQ(404, HttpGet(httpPort, "/nothing").status);
    // The gateway must also exit with 0 while its broker is away.
    EXPECT_EQ(0, gw.Stop()) << gw.Log();
}

}  // namespace
}  // namespace gwtest
