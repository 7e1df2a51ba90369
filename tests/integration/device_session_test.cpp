// A device's session with the library: registration, heartbeat, reports, going off line.
#include "HostHarness.h"

using harness::LibraryTest;
using harness::Recorder;

namespace {
const char kHeartbeatAnswer[] = "{ \n  \"command\":\"COM_HEARTBEAT_YX\" \n}";

class DeviceSession : public LibraryTest {};

TEST_F(DeviceSession, RegistersHeartbeatsReportsAndGoesOffline) {
    devsim::DeviceSim& device = AddDevice("LANE0000000000000001");
    ASSERT_TRUE(device.RegistrationResult().has_value());
    EXPECT_EQ(0, *device.RegistrationResult());
    // The host wrote its own "aesKey"; the device receives the connection key instead.
    auto key = device.ConnectionKey();
    ASSERT_TRUE(key.has_value());
    for (uint8_t c : *key) EXPECT_TRUE(c >= 'a' && c <= 'y') << int(c);
    EXPECT_EQ(std::string::npos, device.RegistrationAnswer().find("chosen-by-host"));

    auto regs = Recorder::Get().Registrations();
    ASSERT_EQ(1u, regs.size());
    EXPECT_EQ("LANE0000000000000001", regs[0].id);
    EXPECT_EQ(3, regs[0].cmd);
    EXPECT_EQ(ORVIX_ONLINE, Orvix_IsOnline("LANE0000000000000001"));

    auto beat = device.Heartbeat(3000);
    ASSERT_TRUE(beat.has_value());
    EXPECT_EQ(std::string(kHeartbeatAnswer), *beat);
    EXPECT_EQ(36u, beat->size());

    auto record = device.SendReport(92, "{\"command\":\"COM_UPLOAD_RECORD_YX\",\"seq\":1}", 3000);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ("{ \n  \"command\":\"COM_UPLOAD_RECORD_YX\",\n  \"result\":0 \n}", *record);
    Recorder::Get().SetVerdict(false);
    auto refused = device.SendReport(93, "{\"command\":\"COM_UPLOAD_EVENT_YX\"}", 3000);
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(std::string::npos, refused->find("\"result\":1"));

    auto events = Recorder::Get().Device();
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(90, events[0].cmd);
    EXPECT_EQ(92, events[1].cmd);
    EXPECT_NE(std::string::npos, events[1].json.find("\"seq\":1"));
    EXPECT_EQ("LANE0000000000000001", events[2].id);

    device.Close();
    ASSERT_TRUE(Recorder::Get().WaitFor(
        [] { return Recorder::Get().CountOffline("LANE0000000000000001") == 1; }));
    EXPECT_EQ(ORVIX_NO_DEVICE, Orvix_IsOnline("LANE0000000000000001"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(1u, Recorder::Get().Offline().size());  // exactly once
}

TEST_F(DeviceSession, UnregisteredConnectionGoesOfflineWithEmptyIdentifier) {
    AddDevice("CAM00000000000000001", /*registerIt=*/false).Abort();
    ASSERT_TRUE(Recorder::Get().WaitFor([] { return Recorder::Get().CountOffline("") == 1; }));
}

TEST_F(DeviceSession, RejectedRegistrationIsNotReachableUntilAccepted) {
    const std::string id = "LED00000000000000001";
    Recorder::Get().Reject(id);
    devsim::DeviceSim& device = AddDevice(id);
    ASSERT_TRUE(device.RegistrationResult().has_value());
    EXPECT_EQ(1, *device.RegistrationResult());  // still answered on the wire
    EXPECT_EQ(ORVIX_NO_DEVICE, Orvix_IsOnline(id.c_str()));
    EXPECT_EQ(ORVIX_NO_DEVICE, Orvix_SetDeviceTimeOut(id.c_str(), 1000));
    EXPECT_EQ(ORVIX_NO_DEVICE, Command(id, 21, "{\"command\":\"COM_READ_TIME_YX\"}"));
    // Its heartbeats and reports neither reach the host nor get an answer.
    EXPECT_FALSE(device.Heartbeat(400).has_value());
    EXPECT_FALSE(device.SendReport(92, "{\"command\":\"COM_UPLOAD_RECORD_YX\"}", 400).has_value());
    EXPECT_TRUE(Recorder::Get().Device().empty());

    Recorder::Get().Accept(id);
    ASSERT_TRUE(device.Register(3000));
    EXPECT_EQ(0, *device.RegistrationResult());
    EXPECT_EQ(ORVIX_ONLINE, Orvix_IsOnline(id.c_str()));
    EXPECT_TRUE(device.Heartbeat(3000).has_value());
    EXPECT_EQ(ORVIX_OK, Command(id, 21, "{\"command\":\"COM_READ_TIME_YX\"}"));
}

TEST_F(DeviceSession, NewestConnectionOfAReconnectingDeviceWins) {
    const std::string id = "GATE0000000000000001";
    devsim::DeviceSim& first = AddDevice(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a later connect time
    devsim::DeviceSim& second = AddDevice(id);
    ASSERT_EQ(ORVIX_OK, Command(id, 21, "{\"command\":\"COM_READ_TIME_YX\"}"));
    EXPECT_EQ(0u, first.GetCounters().commandsReceived);
    EXPECT_EQ(1u, second.GetCounters().commandsReceived);

    // As soon as the host hears that the newer connection ended, commands reach the older one,
    // even while the offline callback is still running. The device is still on line through
    // the older connection, so that report names no device.
    Recorder::Get().SetOfflineDelay(500);
    second.Close();
    ASSERT_TRUE(Recorder::Get().WaitFor([&] { return Recorder::Get().CountOffline("") == 1; }));
    EXPECT_EQ(0u, Recorder::Get().CountOffline(id));
    ASSERT_EQ(ORVIX_OK, Command(id, 21, "{\"command\":\"COM_READ_TIME_YX\"}"));
    EXPECT_EQ(1u, first.GetCounters().commandsReceived);
    Recorder::Get().SetOfflineDelay(0);
    first.Close();  // the last connection: now the device is off line
    ASSERT_TRUE(Recorder::Get().WaitFor([&] { return Recorder::Get().CountOffline(id) == 1; }));
    EXPECT_EQ(ORVIX_NO_DEVICE, Command(id, 21, "{\"command\":\"COM_READ_TIME_YX\"}"));
}

TEST_F(DeviceSession, CommandRightAfterAcceptanceReachesTheDeviceAfterItsKey) {
    // A command sent the moment a device is reachable must not overtake the registration
    // answer that carries the device's key.
    for (int round = 0; round < 20; ++round) {
        const std::string id = "FAST" + std::to_string(round);
        devsim::DeviceSim& device = AddDevice(id, /*registerIt=*/false);
        std::thread registering([&] { EXPECT_TRUE(device.Register(3000)); });
        bool online = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!online && std::chrono::steady_clock::now() < until)
            online = Orvix_IsOnline(id.c_str()) == ORVIX_ONLINE;
        EXPECT_TRUE(online) << id;
        EXPECT_EQ(ORVIX_OK, Command(id, 21, "{\"command\":\"COM_READ_TIME_YX\"}")) << id;
        registering.join();
    }
}

TEST_F(DeviceSession, LookupIsExactAndCaseSensitive) {
    AddDevice("Lane0000000000000001");
    EXPECT_EQ(ORVIX_ONLINE, Orvix_IsOnline("Lane0000000000000001"));
    EXPECT_EQ(ORVIX_NO_DEVICE, Orvix_IsOnline("LANE0000000000000001"));
    EXPECT_EQ(ORVIX_NO_DEVICE, Orvix_IsOnline("Lane000000000000000"));
    EXPECT_EQ(ORVIX_NO_DEVICE, Orvix_IsOnline(""));
}
}  // namespace
