// The web console's JSON interface against a real gateway, broker and simulated device: each
// endpoint, bad identifiers, bad JSON, oversize bodies, missing or wrong tokens, requests a
// cross-origin page could make; the event stream and its bound; the bound on commands waiting
// for devices; a read-only gateway; token files that others may read.
#include <sys/stat.h>

#include "GatewayHarness.h"
#include "HttpClient.h"
#include "Payloads.h"

namespace gwtest {
namespace {

const char kDevice[] = "CONSOLE0000000000001";
const char kToken[] = "correct-horse-battery-staple-42";

class ConsoleApi : public ::testing::Test {
protected:
    void SetUp() override {
        dir.Write("token", std::string(kToken) + "\n");
        chmod(dir.File("token").c_str(), 0600);
        ASSERT_TRUE(broker.Start());
        ASSERT_TRUE(gw.Start(
            {"--http", "127.0.0.1:" + std::to_string(httpPort), "--http-token", dir.File("token")}))
            << gw.Log();
        ASSERT_TRUE(watcher.Connect());
        ASSERT_TRUE(watcher.Subscribe("orvix/gateways/gw1/#"));
        dev = Device(gw.DevicePort(), kDevice);
        ASSERT_TRUE(WaitHeld(watcher, "gw1", kDevice));
    }

    HttpAnswer Post(const std::string& path, const std::string& body,
                    std::vector<std::string> headers = {
                        "Authorization: Bearer " + std::string(kToken),
                        "Content-Type: application/json"}) {
        return Http(httpPort, "POST", path, headers, body);
    }

    TempDir dir;
    Broker broker{dir};
    Gateway gw{dir, broker.Port()};
    Client watcher{broker.Port()};
    const uint16_t httpPort = FreePort();
    std::unique_ptr<devsim::DeviceSim> dev;
};

TEST_F(ConsoleApi, EndpointsAndBadRequestsByTable) {
    const std::string bearer = "Authorization: Bearer " + std::string(kToken);
    const std::string json = "Content-Type: application/json";
    const std::string cmd = std::string("/api/devices/") + kDevice + "/commands/";
    struct Case {
        const char* what;
        std::string method, path;
        std::vector<std::string> headers;
        std::string body;
        int status;
        std::string says;
    } cases[] = {
        {"device list", "GET", "/api/devices", {}, "", 200, std::string("\"id\":\"") + kDevice},
        {"one device",
         "GET",
         std::string("/api/devices/") + kDevice,
         {},
         "",
         200,
         "\"commandsSent\":"},
        {"gateway state", "GET", "/api/gateway", {}, "", 200, "\"readOnly\":false"},
        {"catalogue", "GET", "/commands.json", {}, "", 200, "COM_GATE_CONTROL_YX"},
        {"page", "GET", "/", {}, "", 200, "<table id=\"devices\">"},
        {"unknown device", "GET", "/api/devices/NOBODY00000000000001", {}, "", 404, "not on line"},
        {"identifier too long",
         "GET",
         "/api/devices/A123456789012345678901",
         {},
         "",
         400,
         "bad device identifier"},
        {"identifier with a wildcard",
         "GET",
         "/api/devices/LANE%2B1",
         {},
         "",
         400,
         "bad device identifier"},
        {"unknown resource", "GET", "/api/nothing", {}, "", 404, "no such resource"},
        {"device list by POST", "POST", "/api/devices", {bearer, json}, "{}", 405, "GET only"},
        {"command by GET", "GET", cmd + "READ_TIME", {}, "", 405, "POST"},
        {"catalogue name",
         "POST",
         cmd + "COM_READ_TIME_YX",
         {bearer, json},
         "{}",
         200,
         "\"result\":0"},
        {"short name", "POST", cmd + "READ_TIME", {bearer, json}, "{}", 200, "\"result\":0"},
        {"C constant",
         "POST",
         cmd + "ORVIX_CMD_READ_TIME",
         {bearer, json},
         "{}",
         200,
         "\"result\":0"},
        {"decimal code, empty body",
         "POST",
         cmd + "21",
         {bearer, json},
         "",
         200,
         "\"text\":\"done\""},
        {"unknown command",
         "POST",
         cmd + "OPEN_SESAME",
         {bearer, json},
         "{}",
         400,
         "unknown command 'OPEN_SESAME'"},
        {"bad JSON", "POST", cmd + "READ_TIME", {bearer, json}, "{\"a\":", 400, "not JSON"},
        {"device not on line",
         "POST",
         "/api/devices/NOBODY00000000000001/commands/READ_TIME",
         {bearer, json},
         "{}",
         404,
         "not on line"},
        {"no token", "POST", cmd + "READ_TIME", {json}, "{}", 401, "Authorization: Bearer"},
        {"wrong token",
         "POST",
         cmd + "READ_TIME",
         {"Authorization: Bearer not-the-token", json},
         "{}",
         401,
         "Authorization: Bearer"},
        {"token as basic credentials",
         "POST",
         cmd + "READ_TIME",
         {"Authorization: Basic " + std::string(kToken), json},
         "{}",
         401,
         "Bearer"},
        {"form post from another site",
         "POST",
         cmd + "GATE_CONTROL",
         {bearer, "Content-Type: application/x-www-form-urlencoded"},
         "a=1",
         415,
         "application/json"},
        {"text post from another site",
         "POST",
         cmd + "GATE_CONTROL",
         {bearer, "Content-Type: text/plain"},
         "{}",
         415,
         "application/json"},
        {"over the payload bound",
         "POST",
         cmd + "READ_TIME",
         {bearer, json},
         "\"" + std::string(85000, 'x') + "\"",
         413,
         "too long (at most 81919)"},
        {"over the body bound",
         "POST",
         cmd + "READ_TIME",
         {bearer, json},
         std::string(200 * 1024, ' '),
         413,
         "larger than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpAnswer a = Http(httpPort, c.method, c.path, c.headers, c.body);
        EXPECT_EQ(c.status, a.status) << a.head << a.body;
        EXPECT_NE(std::string::npos, a.body.find(c.says)) << a.body;
        if (c.status >= 400 && c.path != "/") {
            EXPECT_EQ(0u, a.body.find("{\"error\":\"")) << a.body;
        }
        EXPECT_FALSE(a.HasHeader("Access-Control-Allow-Origin")) << a.head;
    }
    // A cross-origin script's preflight is never granted.
    const HttpAnswer preflight =
        Http(httpPort, "OPTIONS", cmd + "GATE_CONTROL",
             {"Origin: http://elsewhere.example", "Access-Control-Request-Method: POST",
              "Access-Control-Request-Headers: authorization,content-type"});
    EXPECT_NE(200, preflight.status);
    EXPECT_FALSE(preflight.HasHeader("Access-Control-Allow-Origin")) << preflight.head;
    // The commands reached the device; the refused ones did not.
    EXPECT_TRUE(dev->WaitCommandsAnswered(4, 3000));
    const HttpAnswer one = HttpGet(httpPort, std::string("/api/devices/") + kDevice);
    EXPECT_NE(std::string::npos, one.body.find("\"commandsAnswered\":4")) << one.body;
}

TEST_F(ConsoleApi, EventStreamCarriesRecordsAndIsBoundedInClients) {
    std::vector<int> streams;
    for (int i = 0; i < 16; ++i) {
        const int fd = ConnectLoopback(httpPort, 5000);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, RequestText("GET", "/api/events", {}, "")));
        streams.push_back(fd);
    }
    // Every stream is open (its first comment arrived) before the one too many is asked.
    std::string first;
    for (int fd : streams) {
        char buf[256];
        ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
        if (first.empty()) first.assign(buf, 12);
    }
    EXPECT_EQ(0u, first.find("HTTP/1.1 200"));
    const HttpAnswer refused = HttpGet(httpPort, "/api/events", 3000);
    EXPECT_EQ(503, refused.status);
    EXPECT_NE(std::string::npos, refused.body.find("too many event streams")) << refused.body;

    ASSERT_EQ(0, ResultOf(dev->SendReport(92, devsim::RecordReportText(kDevice, 7), 3000)));
    std::string seen;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (seen.find("\"credenceNo\"") == std::string::npos && Clock::now() < until) {
        char buf[4096];
        ssize_t n = recv(streams[0], buf, sizeof buf, 0);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(std::string::npos, seen.find("event: record\ndata: {\"kind\":\"record\",\"id\":\"" +
                                           std::string(kDevice) + "\""))
        << seen;
    EXPECT_NE(std::string::npos, seen.find("\"data\":{\"command\":\"COM_UPLOAD_RECORD_YX\""))
        << seen;
    for (int fd : streams) close(fd);
    // Closed streams free their places (noticed at the latest by the next keep-alive).
    EXPECT_TRUE(WaitUntil(
        [&] {
            return HttpGet(httpPort, "/api/gateway").body.find("\"eventClients\":0") !=
                   std::string::npos;
        },
        15000));
}

TEST_F(ConsoleApi, CommandsWaitingForDevicesAreBoundedAndAnsweredAtStop) {
    dev->SetAnswerPolicy(devsim::AnswerPolicy::Never);
    const std::string cmd = std::string("/api/devices/") + kDevice + "/commands/READ_TIME";
    const std::string request = RequestText(
        "POST", cmd,
        {"Authorization: Bearer " + std::string(kToken), "Content-Type: application/json"}, "{}");
    constexpr int kBound = 256;  // ConsoleCommands::kMaxPending
    std::vector<int> waiting;
    for (int i = 0; i < kBound; ++i) {
        const int fd = ConnectLoopback(httpPort, 10000);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, request));
        waiting.push_back(fd);
    }
    ASSERT_TRUE(dev->WaitCommandsReceived(kBound, 5000));
    const HttpAnswer busy = Post(cmd, "{}");
    EXPECT_EQ(503, busy.status);
    EXPECT_NE(std::string::npos, busy.body.find("busy")) << busy.body;
    // A gateway that stops answers every command still waiting, and exits cleanly.
    EXPECT_EQ(0, gw.Stop()) << gw.Log();
    int answered = 0;
    for (int fd : waiting) {
        const HttpAnswer a = ReadAnswer(fd);
        answered += (a.status == 503 || a.status == 200) ? 1 : 0;
        close(fd);
    }
    EXPECT_EQ(kBound, answered);
}

TEST(ConsoleAccess, ReadOnlyWithoutTokenAndOpenTokenFilesRefused) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    const uint16_t httpPort = FreePort();
    {
        Gateway gw(dir, broker.Port());
        ASSERT_TRUE(gw.Start({"--http", "127.0.0.1:" + std::to_string(httpPort)}));
        ASSERT_TRUE(WaitUntil([&] { return HttpGet(httpPort, "/healthz").status == 200; }, 5000));
        const HttpAnswer a = Http(
            httpPort, "POST", "/api/devices/ANY/commands/GATE_CONTROL",
            {"Authorization: Bearer anything-at-all-here", "Content-Type: application/json"}, "{}");
        EXPECT_EQ(403, a.status);
        EXPECT_NE(std::string::npos, a.body.find("read-only")) << a.body;
        EXPECT_NE(std::string::npos,
                  HttpGet(httpPort, "/api/gateway").body.find("\"readOnly\":true"));
        EXPECT_EQ(0, gw.Stop()) << gw.Log();
    }
    dir.Write("open-token", std::string(kToken) + "\n");
    chmod(dir.File("open-token").c_str(), 0644);
    dir.Write("short-token", "abc\n");
    chmod(dir.File("short-token").c_str(), 0600);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--http", "127.0.0.1:1", "--http-token", dir.File("open-token")},
         1,
         "may be read or changed by group or others"},
        {{"--http", "127.0.0.1:1", "--http-token", dir.File("short-token")}, 1, "must be 16"},
        {{"--http", "127.0.0.1:1", "--http-token", dir.File("missing")},
         1,
         "cannot read token file"},
        {{"--http-token", dir.File("open-token")}, 2, "--http-token needs --http"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> argv = {GatewayBinary(), "--port", std::to_string(FreePort()),
                                         "--mqtt", "127.0.0.1:" + std::to_string(broker.Port())};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const std::string log = dir.File("refused" + std::to_string(++n) + ".log");
        Process p;
        ASSERT_TRUE(p.Start(argv, log));
        EXPECT_EQ(c.status, p.Wait(5000));
        std::ifstream in(log);
        const std::string out((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        EXPECT_NE(std::string::npos, out.find(c.says)) << out;
    }
}

}  // namespace
}  // namespace gwtest
