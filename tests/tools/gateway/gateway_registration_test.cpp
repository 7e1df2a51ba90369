// Registration policies of the gateway: an allow file (re-read on SIGHUP) and a registrar
// asked over the broker, which refuses when it says no or says nothing in time.
#include "GatewayHarness.h"

namespace gwtest {
namespace {

// Connects and registers a device; the registration answer's "result", or -1 without one.
int RegisterResult(uint16_t port, const std::string& id) {
    // The simulated device is local to the call, so each call is a new connection that is gone
    // when the result is returned.
    devsim::Options o;
    o.port = port;
    o.id = id;
    devsim::DeviceSim dev(o);
    // A failed connection and a missing answer both give -1, which matches neither 0 (accepted)
    // nor 1 (refused) in the tests below.
    if (!dev.Connect()) return -1;
    dev.Register(5000);
    return static_cast<int>(dev.RegistrationResult().value_or(-1));
}

TEST(GatewayRegistration, AllowFileAcceptsListedDevicesAndIsReadAgainOnSighup) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    // The comment line and the blanks around the second id are deliberate: the first has to be
    // skipped, the second trimmed.
    dir.Write("allow.txt",
              "# lanes of the north entrance\nALLOWED0000000000001\n  ALLOWED0000000000002  \n");
    Gateway gw(dir, broker.Port());
    ASSERT_TRUE(gw.Start({"--accept", "allow:" + dir.File("allow.txt")}));
    EXPECT_EQ(0, RegisterResult(gw.DevicePort(), "ALLOWED0000000000001"));
    EXPECT_EQ(0, RegisterResult(gw.DevicePort(), "ALLOWED0000000000002"));
    EXPECT_EQ(1, RegisterResult(gw.DevicePort(), "LATECOMER00000000001"));

    dir.Write("allow.txt", "LATECOMER00000000001\n");
    gw.Signal(SIGHUP);
    // The first and the last match differ only when the log mentions the allow file at least
    // twice, once for the start and once for the re-read. With no match both are npos, so the wait
    // goes on.
    EXPECT_TRUE(WaitUntil(
        [&] { return gw.Log().find("allow file") != gw.Log().rfind("allow file"); }, 5000))
        << gw.Log();
    EXPECT_EQ(0, RegisterResult(gw.DevicePort(), "LATECOMER00000000001"));
    // The new file replaces the old list: a device that was accepted before is now refused.
    EXPECT_EQ(1, RegisterResult(gw.DevicePort(), "ALLOWED0000000000001"));
    EXPECT_EQ(0, gw.Stop()) << gw.Log();
}

// A thread plays the registrar, with the id's prefix choosing its behaviour, so one gateway run
// covers yes, no, an unreadable answer and silence.
TEST(GatewayRegistration, RegistrarDecidesAndSilenceRefuses) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    // The registrar: accepts ids starting YES, refuses NO, garbles GARBLE, ignores the rest.
    Client registrar(broker.Port());
    ASSERT_TRUE(registrar.Connect());
    ASSERT_TRUE(registrar.Subscribe("orvix/gateways/gw1/registrations"));
    std::atomic<bool> stop{false};
    std::thread answering([&] {
        // `handled` outlives the rounds because Messages() is read from its beginning each time;
        // without it old requests would be answered again.
        size_t handled = 0;
        while (!stop.load()) {
            std::vector<Message> all = registrar.Messages();
            for (; handled < all.size(); ++handled) {
                const Message& m = all[handled];
                auto from = [&](const char* head) {
                    return m.payload.find(std::string("\"deviceID\":\"") + head) !=
                           std::string::npos;
                };
                const char* verdict = from("YES")      ? "{\"accept\":true}"
                                      : from("NO")     ? "{\"accept\":false}"
                                      : from("GARBLE") ? "accept: true"
                                                       : nullptr;
                // The answer carries the request's correlation data back, which ties it to the
                // device that is waiting; a request without it gets no answer.
                if (verdict != nullptr && m.hasCorrelation) {
                    registrar.Publish("orvix/gateways/gw1/registrations/answers", verdict, "",
                                      &m.correlation);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    Gateway gw(dir, broker.Port());
    // 700 ms of silence has to end well inside the 5000 ms that RegisterResult waits. The quiet
    // device must read 1, an actual refusal, and not -1.
    ASSERT_TRUE(gw.Start({"--accept", "mqtt", "--publish-timeout-ms", "700"}));
    // The verdicts travel over the broker, so the first case has to wait for the gateway's
    // connection.
    ASSERT_TRUE(
        WaitUntil([&] { return gw.Log().find("connected to broker") != std::string::npos; }, 5000));
    struct Case {
        const char* id;
        int result;
    } cases[] = {{"YES00000000000000001", 0},
                 {"NO000000000000000001", 1},
                 {"GARBLE00000000000001", 1},
                 {"QUIET000000000000001", 1}};
    for (const Case& c : cases) EXPECT_EQ(c.result, RegisterResult(gw.DevicePort(), c.id)) << c.id;
    EXPECT_NE(std::string::npos,
              gw.Log().find("registrar did not answer for device QUIET000000000000001"));
    // The registration JSON itself went to the registrar.
    EXPECT_EQ(1u, registrar.Count([](const Message& m) {
        return m.payload.find("\"deviceID\":\"QUIET000000000000001\"") != std::string::npos;
    }));
    stop = true;
    // The thread uses `registrar` and `stop` by reference, so it has to end before they are
    // destroyed.
    answering.join();
    EXPECT_EQ(0, gw.Stop()) << gw.Log();
}

}  // namespace
}  // namespace gwtest
