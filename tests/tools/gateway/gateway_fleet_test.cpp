// Several gateways on one broker, and the gateway's stop: each device answers on its topic
// through the gateway that holds it, also after moving to another one (with a command
// subscription per device and with one per gateway, where a command sent while its gateway
// was dead follows the device); SIGTERM with a hundred devices connected ends the gateway
// cleanly.
#include "GatewayHarness.h"

namespace gwtest {
namespace {

std::string FleetId(int i) {
    char id[21];
    std::snprintf(id, sizeof id, "FLEET%015d", i);
    return id;
}

// A command to id through the broker: the response's "result", or -1 without one.
int ReadTime(Client& client, const std::string& id, int n, int timeoutMs = 5000) {
    auto answer = client.Request("orvix/devices/" + id + "/commands/21", "{}",
                                 "fleet/" + std::to_string(n), "c" + std::to_string(n), timeoutMs);
    return answer ? ResultOf(answer->payload) : -1;
}

TEST(GatewayFleet, TwoGatewaysShareTheDevicesAndADeviceThatMovesKeepsAnswering) {
    constexpr int kDevices = 10;
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    Gateway east(dir, broker.Port(), "east"), west(dir, broker.Port(), "west");
    ASSERT_TRUE(east.Start());
    ASSERT_TRUE(west.Start());
    Client client(broker.Port());
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Subscribe("orvix/#"));
    ASSERT_TRUE(client.Subscribe("fleet/#"));
    std::vector<std::unique_ptr<devsim::DeviceSim>> devices;
    for (int i = 0; i < kDevices; ++i) {
        Gateway& gw = i % 2 == 0 ? east : west;
        devices.push_back(Device(gw.DevicePort(), FleetId(i)));
        ASSERT_TRUE(WaitHeld(client, gw.Id(), FleetId(i)));
    }
    int n = 0;
    for (int i = 0; i < kDevices; ++i)
        EXPECT_EQ(0, ReadTime(client, FleetId(i), ++n)) << FleetId(i);
    for (int i = 0; i < kDevices; ++i)
        EXPECT_EQ(1u, devices[i]->GetCounters().commandsReceived) << FleetId(i);

    // Device 0 leaves east and registers at west.
    devices[0]->Close();
    ASSERT_TRUE(client.WaitFor([&](const Message& m) {
        return m.topic == DeviceTopic("east", FleetId(0)) && !IsOnlineState(m);
    }));
    devices[0] = Device(west.DevicePort(), FleetId(0));
    ASSERT_TRUE(WaitHeld(client, "west", FleetId(0)));
    const int moved = ++n;
    EXPECT_EQ(0, ReadTime(client, FleetId(0), moved));
    EXPECT_EQ(1u, devices[0]->GetCounters().commandsReceived);
    // Only west answered: a second command's answer orders after any late one of east.
    EXPECT_EQ(0, ReadTime(client, FleetId(1), ++n));
    EXPECT_EQ(1u, client.Count([&](const Message& m) {
        return m.topic == "fleet/" + std::to_string(moved);
    }));
    EXPECT_EQ(0, east.Stop());
    EXPECT_EQ(0, west.Stop());
}

size_t AnswersOn(Client& client, const std::string& topic) {
    return client.Count([&](const Message& m) { return m.topic == topic; });
}

TEST(GatewayFleet, WithOneSubscriptionPerGatewayACommandFollowsItsDeviceFromAKilledGateway) {
    const std::vector<std::string> mode = {"--command-subscription", "gateway"};
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    Gateway east(dir, broker.Port(), "east"), west(dir, broker.Port(), "west");
    ASSERT_TRUE(east.Start(mode));
    ASSERT_TRUE(west.Start(mode));
    Client client(broker.Port());
    ASSERT_TRUE(client.Connect() && client.Subscribe("orvix/#") && client.Subscribe("fleet/#"));
    auto a = Device(east.DevicePort(), FleetId(1));
    auto b = Device(west.DevicePort(), FleetId(2));
    ASSERT_TRUE(WaitHeld(client, "east", FleetId(1)));
    ASSERT_TRUE(WaitHeld(client, "west", FleetId(2)));

    // Both gateways see every command; only the holder sends it and answers.
    EXPECT_EQ(0, ReadTime(client, FleetId(1), 1));
    EXPECT_EQ(0, ReadTime(client, FleetId(2), 2));
    EXPECT_EQ(0, ReadTime(client, FleetId(1), 3));
    EXPECT_EQ(2u, a->GetCounters().commandsReceived);
    EXPECT_EQ(1u, b->GetCounters().commandsReceived);
    EXPECT_EQ(1u, AnswersOn(client, "fleet/1"));

    // East stops holding device 1 with a command on its way (west leaves it to east), then
    // dies; a command sent after its death is sent by west once the device is there, the one
    // on its way answered 12 by west: east may or may not have carried it out.
    east.Signal(SIGSTOP);
    const std::string onItsWay = "on-its-way";
    ASSERT_TRUE(
        client.Publish("orvix/devices/" + FleetId(1) + "/commands/21", "{}", "fleet/8", &onItsWay));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(east.Stop(SIGKILL) != 0);
    ASSERT_TRUE(client.WaitPayload("orvix/gateways/east/state", "offline"));
    const std::string correlation = "moved";
    ASSERT_TRUE(client.Publish("orvix/devices/" + FleetId(1) + "/commands/21", "{}", "fleet/4",
                               &correlation));
    a->Close();
    a = Device(west.DevicePort(), FleetId(1));
    auto answer = client.WaitFor([](const Message& m) { return m.topic == "fleet/4"; }, 8000);
    ASSERT_TRUE(answer.has_value()) << west.Log();
    EXPECT_EQ(0, ResultOf(answer->payload)) << answer->payload;
    EXPECT_EQ(1u, a->GetCounters().commandsReceived);
    auto lost = client.WaitFor([](const Message& m) { return m.topic == "fleet/8"; }, 2000);
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(12, ResultOf(lost->payload)) << lost->payload;

    // Device 2 left west: once the wait is over, west answers "not on line" (the gateway that
    // held it last). An identifier that no gateway ever claimed gets no answer.
    b->Close();
    ASSERT_TRUE(client.WaitFor([&](const Message& m) {
        return m.topic == DeviceTopic("west", FleetId(2)) && !IsOnlineState(m);
    }));
    const auto start = Clock::now();
    EXPECT_EQ(1, ReadTime(client, FleetId(2), 5, 9000));
    EXPECT_GT(Clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(-1, ReadTime(client, "NEVERSEEN00000000001", 6, 7000));
    EXPECT_EQ(0, ReadTime(client, FleetId(1), 7));
    EXPECT_EQ(1u, AnswersOn(client, "fleet/4"));
    EXPECT_EQ(1u, AnswersOn(client, "fleet/5"));
    EXPECT_EQ(1u, AnswersOn(client, "fleet/8"));
    EXPECT_EQ(0, west.Stop());
}

// A device's command subscription is held on its report connection. A gateway killed with one
// report connection and started again with eight finds the broker still holding the old
// subscriptions on the first: a copy of a command that comes there is dropped, with that
// subscription, so every command is carried out and answered once.
TEST(GatewayFleet, ACommandIsCarriedOutOnceAfterTheNumberOfReportConnectionsChanged) {
    constexpr int kDevices = 8;
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    Gateway gw(dir, broker.Port(), "east");
    ASSERT_TRUE(gw.Start({"--report-connections", "1"}));
    Client client(broker.Port());
    ASSERT_TRUE(client.Connect() && client.Subscribe("orvix/#") && client.Subscribe("fleet/#"));
    std::vector<std::unique_ptr<devsim::DeviceSim>> devices;
    for (int i = 0; i < kDevices; ++i) {
        devices.push_back(Device(gw.DevicePort(), FleetId(i)));
        ASSERT_TRUE(WaitHeld(client, "east", FleetId(i)));
    }
    ASSERT_TRUE(gw.Stop(SIGKILL) != 0);
    for (auto& d : devices) d->Close();
    auto onlineStates = [&](int i) {
        return client.Count([&](const Message& m) {
            return m.topic == DeviceTopic("east", FleetId(i)) && IsOnlineState(m);
        });
    };
    std::vector<size_t> before;
    for (int i = 0; i < kDevices; ++i) before.push_back(onlineStates(i));
    ASSERT_TRUE(gw.Start({"--report-connections", "8"}));
    for (int i = 0; i < kDevices; ++i) {
        devices[i] = Device(gw.DevicePort(), FleetId(i));
        ASSERT_TRUE(WaitUntil([&] { return onlineStates(i) > before[i]; }, 5000)) << FleetId(i);
    }
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kDevices; ++i) {
            const int n = round * kDevices + i;
            EXPECT_EQ(0, ReadTime(client, FleetId(i), n)) << FleetId(i) << " round " << round;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < kDevices; ++i) {
        EXPECT_EQ(2u, devices[i]->GetCounters().commandsReceived) << FleetId(i);
        for (int round = 0; round < 2; ++round)
            EXPECT_EQ(1u, AnswersOn(client, "fleet/" + std::to_string(round * kDevices + i)))
                << FleetId(i);
    }
    EXPECT_EQ(0, gw.Stop());
}

// A cluster node may publish the will of a connection it closed after the gateway has come back
// on another node: the gateway sets its retained state right again (at once when it sees it,
// and every few seconds anyway).
TEST(GatewayFleet, AWillPublishedLateIsAnsweredWithOnlineAgain) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    Gateway gw(dir, broker.Port());
    ASSERT_TRUE(gw.Start());
    Client client(broker.Port());
    ASSERT_TRUE(client.Connect() && client.Subscribe("orvix/gateways/gw1/state"));
    ASSERT_TRUE(client.WaitPayload("orvix/gateways/gw1/state", "online"));
    ASSERT_EQ(MOSQ_ERR_SUCCESS,
              mosquitto_publish_v5(client.Handle(), nullptr, "orvix/gateways/gw1/state", 7,
                                   "offline", 1, true, nullptr));
    ASSERT_TRUE(client.WaitFor([](const Message& m) { return m.payload == "offline"; }));
    auto online = [](const Message& m) { return m.payload == "online"; };
    EXPECT_TRUE(WaitUntil([&] { return client.Count(online) >= 2; }, 6000)) << gw.Log();
    EXPECT_EQ(0, gw.Stop());
}

TEST(GatewayFleet, SigtermWithAHundredDevicesExitsZeroAndLeavesOffline) {
    constexpr int kDevices = 100;
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    Gateway gw(dir, broker.Port());
    ASSERT_TRUE(gw.Start());
    Client watch(broker.Port());
    ASSERT_TRUE(watch.Connect());
    ASSERT_TRUE(watch.Subscribe("orvix/gateways/gw1/#"));
    std::vector<std::unique_ptr<devsim::DeviceSim>> devices;
    for (int i = 0; i < kDevices; ++i) devices.push_back(Device(gw.DevicePort(), FleetId(i)));
    ASSERT_TRUE(WaitUntil([&] { return watch.Count(IsOnlineState) == kDevices; }, 10000));

    const auto start = Clock::now();
    const int status = gw.Stop(SIGTERM);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(0, status) << gw.Log();
    EXPECT_LT(seconds, 10.0);
    std::printf("SIGTERM with %d devices: exited %d after %.3f s\n", kDevices, status, seconds);
    EXPECT_TRUE(watch.WaitPayload("orvix/gateways/gw1/state", "offline"));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return watch.Count([](const Message& m) {
                return m.payload.find("\"online\":false") != std::string::npos;
            }) == kDevices;
        },
        5000));
    for (auto& d : devices) EXPECT_TRUE(d->WaitDisconnected(5000)) << d->IdText();
}

}  // namespace
}  // namespace gwtest
