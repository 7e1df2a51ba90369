// The gateway and its broker: no record lost while the broker is stopped and started again
// (every acknowledged record reaches a persistent subscriber), TLS with a CA of the test's
// own, and user name with password.
#include <map>
#include <set>

#include "GatewayHarness.h"
#include "Payloads.h"

namespace gwtest {
namespace {

constexpr int kDevices = 20;

// Sends records 1, 2, ... and moves on only when one is answered "result" 0, as a device keeps
// a record until the host has taken it.
struct RecordingDevice {
    std::unique_ptr<devsim::DeviceSim> dev;
    std::thread thread;
    uint64_t acknowledged = 0;  // highest record number answered 0
    uint64_t refused = 0;       // answers other than 0, or none
};

void SendRecords(RecordingDevice& d, const std::atomic<bool>& stop) {
    uint64_t seq = 1;
    while (!stop.load()) {
        auto answer = d.dev->SendReport(92, devsim::RecordReportText(d.dev->IdText(), seq), 3000);
        if (ResultOf(answer) == 0) {
            d.acknowledged = seq++;
        } else {
            ++d.refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Record numbers by device, from the "credenceNo" the simulator writes (C + 10 digits).
std::map<std::string, std::set<uint64_t>> RecordsSeen(Client& c) {
    std::map<std::string, std::set<uint64_t>> seen;
    for (const Message& m : c.Messages()) {
        size_t at = m.payload.find("\"credenceNo\":\"C");
        if (at == std::string::npos) continue;
        std::string id = m.topic.substr(std::strlen("orvix/devices/"), 20);
        seen[id].insert(std::strtoull(m.payload.c_str() + at + 15, nullptr, 10));
    }
    return seen;
}

TEST(GatewayBroker, NoAcknowledgedRecordIsLostWhileTheBrokerRestarts) {
    TempDir dir;
    Broker broker(dir, "persistence true\npersistence_location " + dir.Path() + "/\n");
    ASSERT_TRUE(broker.Start());
    ClientOptions persistent;
    persistent.cleanSession = false;
    persistent.v5 = false;  // a 3.1.1 session outlives its connection without an expiry property
    persistent.id = "gwtest-record-sink";
    Client sink(broker.Port(), persistent);
    ASSERT_TRUE(sink.Connect());
    ASSERT_TRUE(sink.Subscribe("orvix/devices/+/events/record"));
    Gateway gw(dir, broker.Port());
    ASSERT_TRUE(gw.Start({"--publish-timeout-ms", "500"}));

    std::atomic<bool> stop{false};
    std::vector<RecordingDevice> devices(kDevices);
    for (int i = 0; i < kDevices; ++i) {
        char id[21];
        std::snprintf(id, sizeof id, "RECORDS%013d", i);
        devices[i].dev = Device(gw.DevicePort(), id);
    }
    for (auto& d : devices) d.thread = std::thread([&d, &stop] { SendRecords(d, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    broker.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(broker.Start());
    EXPECT_TRUE(WaitUntil([&] { return sink.Connects() >= 2; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    uint64_t acknowledged = 0, refused = 0;
    for (auto& d : devices) {
        d.thread.join();
        acknowledged += d.acknowledged;
        refused += d.refused;
    }
    // The devices lived through the outage: they were refused meanwhile, not disconnected.
    EXPECT_GT(refused, 0u);
    for (auto& d : devices) EXPECT_TRUE(d.dev->IsConnected()) << d.dev->IdText();

    auto complete = [&] {
        auto seen = RecordsSeen(sink);
        for (auto& d : devices) {
            const auto& got = seen[d.dev->IdText()];
            for (uint64_t s = 1; s <= d.acknowledged; ++s) {
                if (got.count(s) == 0) return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(WaitUntil(complete, 15000));
    auto seen = RecordsSeen(sink);
    for (auto& d : devices) {
        const auto& got = seen[d.dev->IdText()];
        for (uint64_t s = 1; s <= d.acknowledged; ++s) {
            EXPECT_EQ(1u, got.count(s))
                << d.dev->IdText() << " record " << s << " acknowledged but lost";
        }
    }
    std::printf("records acknowledged %llu, refused while the broker was down %llu\n",
                static_cast<unsigned long long>(acknowledged),
                static_cast<unsigned long long>(refused));
    EXPECT_EQ(0, gw.Stop()) << gw.Log();
}

// Runs a command line; true when it exits 0.
bool RunCommand(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA and a server certificate for 127.0.0.1 signed by it, in dir: ca.pem, server.pem/.key;
// a client certificate it signed (client.pem/.key); and a second CA that signed nothing
// (other.pem/.key).
bool MakeCertificates(const TempDir& dir) {
    const std::string d = dir.Path();
    dir.Write("ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    return RunCommand("cd " + d +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                      "-days 1 -subj /CN=gwtest-ca"
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out "
                      "other.pem -days 1 -subj /CN=other"
                      " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
                      "-subj /CN=127.0.0.1"
                      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                      "-CAcreateserial -out server.pem"
                      " -days 1 -extfile ext.cnf"
                      " && openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr "
                      "-subj /CN=gwtest-gateway"
                      " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key "
                      "-CAcreateserial -out client.pem -days 1"
                      " && chmod 600 client.key other.key");
}

// A broker with an open listener for the test's clients and a guarded one for the gateway.
struct GuardedBroker {
    uint16_t open = FreePort();
    uint16_t guarded = FreePort();
    std::string Listeners(const std::string& guard) const {
        return "per_listener_settings true\nlistener " + std::to_string(open) +
               " 127.0.0.1\nallow_anonymous true\nlistener " + std::to_string(guarded) +
               " 127.0.0.1\n" + guard + "\n";
    }
};

struct AccessCase {
    const char* name;
    std::vector<std::string> args;  // "@name" stands for the file name in dir
    bool connects;
};

// Starts a gateway per case on the guarded listener; it connects (online, a record answered
// 0) or it does not (no online state, a record answered 1).
void CheckAccess(const TempDir& dir, uint16_t openPort, uint16_t guardedPort,
                 const std::vector<AccessCase>& cases) {
    Client watch(openPort);
    ASSERT_TRUE(watch.Connect());
    ASSERT_TRUE(watch.Subscribe("orvix/#"));
    int n = 0;
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = "gwaccess" + std::to_string(++n);
        std::vector<std::string> args = {"--publish-timeout-ms", "500"};
        for (const std::string& a : c.args) args.push_back(a[0] == '@' ? dir.File(a.substr(1)) : a);
        Gateway gw(dir, guardedPort, id);
        ASSERT_TRUE(gw.Start(args));
        const std::string state = "orvix/gateways/" + id + "/state";
        EXPECT_EQ(c.connects, watch.WaitPayload(state, "online", c.connects ? 5000 : 1500))
            << gw.Log();
        auto dev = Device(gw.DevicePort(), "ACCESS" + std::string(13, '0') + std::to_string(n));
        EXPECT_EQ(c.connects ? 0 : 1,
                  ResultOf(dev->SendReport(92, devsim::RecordReportText(dev->IdText(), 1), 3000)));
        EXPECT_EQ(0, gw.Stop()) << gw.Log();
    }
}

TEST(GatewayBroker, TlsToTheBrokerVerifiesItsCertificate) {
    TempDir dir;
    ASSERT_TRUE(MakeCertificates(dir)) << "openssl failed";
    GuardedBroker ports;
    Broker broker(
        dir, "",
        ports.Listeners("cafile " + dir.File("ca.pem") + "\ncertfile " + dir.File("server.pem") +
                        "\nkeyfile " + dir.File("server.key") + "\nallow_anonymous true"));
    broker.SetPort(ports.open);
    ASSERT_TRUE(broker.Start());
    CheckAccess(dir, ports.open, ports.guarded,
                {{"the broker's CA", {"--mqtt-cafile", "@ca.pem"}, true},
                 {"a foreign CA", {"--mqtt-cafile", "@other.pem"}, false},
                 {"no TLS", {}, false}});
}

TEST(GatewayBroker, ABrokerThatAdmitsByCertificateTakesTheRightPairOnly) {
    TempDir dir;
    ASSERT_TRUE(MakeCertificates(dir)) << "openssl failed";
    GuardedBroker ports;
    Broker broker(dir, "",
                  ports.Listeners("cafile " + dir.File("ca.pem") + "\ncertfile " +
                                  dir.File("server.pem") + "\nkeyfile " + dir.File("server.key") +
                                  "\nrequire_certificate true\nallow_anonymous true"));
    broker.SetPort(ports.open);
    ASSERT_TRUE(broker.Start());
    CheckAccess(dir, ports.open, ports.guarded,
                {{"the CA's client pair",
                  {"--mqtt-cafile", "@ca.pem", "--mqtt-certfile", "@client.pem", "--mqtt-keyfile",
                   "@client.key"},
                  true},
                 {"no client certificate", {"--mqtt-cafile", "@ca.pem"}, false},
                 {"a pair the CA did not sign",
                  {"--mqtt-cafile", "@ca.pem", "--mqtt-certfile", "@other.pem", "--mqtt-keyfile",
                   "@other.key"},
                  false}});
}

TEST(GatewayBroker, UserAndPasswordFromAFile) {
    TempDir dir;
    ASSERT_TRUE(RunCommand("mosquitto_passwd -b -c " + dir.File("passwd") + " gateway s3cret"));
    dir.Write("right", "s3cret\n");
    dir.Write("wrong", "guess\n");
    GuardedBroker ports;
    Broker broker(dir, "",
                  ports.Listeners("allow_anonymous false\npassword_file " + dir.File("passwd")));
    broker.SetPort(ports.open);
    ASSERT_TRUE(broker.Start());
    CheckAccess(
        dir, ports.open, ports.guarded,
        {{"right password", {"--mqtt-user", "gateway", "--mqtt-password-file", "@right"}, true},
         {"wrong password", {"--mqtt-user", "gateway", "--mqtt-password-file", "@wrong"}, false},
         {"anonymous", {}, false}});
}

}  // namespace
}  // namespace gwtest

namespace gwtest {
namespace {

// A broker that refuses a record (its access list) or takes none for a while (stopped
// process): the device is answered 1 and keeps the record; a heartbeat is answered all the same.
TEST(GatewayBroker, ARecordTheBrokerDoesNotAcknowledgeInTimeIsAnsweredOne) {
    TempDir dir;
    dir.Write("acl",
              "topic readwrite orvix/gateways/#\ntopic readwrite orvix/devices/+/events/heartbeat\n"
              "topic readwrite orvix/devices/+/events/status\n");
    Broker broker(dir, "acl_file " + dir.File("acl"));
    ASSERT_TRUE(broker.Start());
    Gateway gw(dir, broker.Port());
    ASSERT_TRUE(gw.Start({"--publish-timeout-ms", "400"}));
    Client watch(broker.Port());
    ASSERT_TRUE(watch.Connect());
    ASSERT_TRUE(watch.Subscribe("orvix/#"));
    const std::string id = "REFUSED0000000000001";
    auto dev = Device(gw.DevicePort(), id);
    ASSERT_TRUE(WaitHeld(watch, "gw1", id));
    EXPECT_EQ(1, ResultOf(dev->SendReport(92, devsim::RecordReportText(id, 1), 3000)))
        << "refused by the access list";
    EXPECT_EQ(0, ResultOf(dev->SendReport(91, devsim::StatusReportText(id, 0), 3000)));

    broker.Pause(true);
    const auto start = Clock::now();
    EXPECT_EQ(1, ResultOf(dev->SendReport(91, devsim::StatusReportText(id, 1), 3000)))
        << "broker stalled";
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400))
        << "answered before the time-out";
    EXPECT_TRUE(dev->Heartbeat(3000).has_value());
    broker.Pause(false);
    // The stalled status arrives late (at least once); the device sends it again anyway.
    EXPECT_EQ(0, ResultOf(dev->SendReport(91, devsim::StatusReportText(id, 1), 3000)));
    EXPECT_TRUE(watch.WaitPayload("orvix/devices/" + id + "/events/status",
                                  devsim::StatusReportText(id, 1)));
    EXPECT_EQ(0, gw.Stop()) << gw.Log();
}

}  // namespace
}  // namespace gwtest
