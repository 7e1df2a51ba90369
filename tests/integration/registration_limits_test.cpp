// Connections that never become devices: the registration deadline closes a peer that has not
// sent a whole registration frame in time (also one that trickles its header in byte by byte),
// and the bound on unregistered connections closes the oldest ones first. Each close is counted,
// logged with the peer and reported offline with ""; a registered device is served meanwhile.
#include <arpa/inet.h>
#include <sys/socket.h>

#include "HostHarness.h"

namespace {
using harness::LibraryTest;
using harness::LogLines;
using harness::Recorder;
using harness::RegistrationFrame;

constexpr int kWaitMs = 5000;
constexpr int kDeadlineMs = 300;
const std::string kReadTime = "{\"command\":\"COM_READ_TIME_YX\"}";

OrvixStats LibraryStats() {
    OrvixStats s;
    memset(&s, 0, sizeof s);
    s.size = sizeof s;
    EXPECT_EQ(ORVIX_OK, Orvix_GetStats(&s));
    return s;
}

bool Eventually(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The end line of an unregistered connection from this peer, closed for `reason`.
std::string EndLine(const devsim::DeviceSim& peer, const char* reason) {
    const std::string address = peer.LocalAddress();
    const std::string port = address.substr(address.rfind(':') + 1);
    return "DeviceID=,IP=127.0.0.1,Port=" + port + ",连接结束,原因=" + reason;
}

class RegistrationLimits : public LibraryTest {
protected:
    int LogLevel() const override { return 2; }
    void TearDown() override {
        LibraryTest::TearDown();
        // Both settings outlive Orvix_Release: back to their defaults for the next test.
        Orvix_SetRegisterTimeOut(60000);
        Orvix_SetMaxUnregistered(1024);
    }

    // A connection that has been accepted by the library but sends nothing.
    devsim::DeviceSim& Silent(const std::string& name) {
        const uint64_t accepted = LibraryStats().connectionsAccepted;
        devsim::DeviceSim& peer = AddDevice(name, false);
        EXPECT_TRUE(Eventually([&] { return LibraryStats().connectionsAccepted > accepted; }));
        return peer;
    }

    // The registered device answers and stays on line.
    void ExpectServed(const std::string& id) {
        EXPECT_EQ(ORVIX_OK, Command(id, ORVIX_CMD_READ_TIME, kReadTime));
        EXPECT_EQ(ORVIX_ONLINE, Orvix_IsOnline(id.c_str()));
    }
};

TEST_F(RegistrationLimits, DeadlineClosesSilentAndTricklingPeersAndSparesARegisteredDevice) {
    LogLines log;
    Orvix_SetRegisterTimeOut(kDeadlineMs);
    AddDevice("REGISTERED01");
    devsim::DeviceSim& silent = Silent("SILENT0001");
    devsim::DeviceSim& trickler = Silent("TRICKLE001");
    // The registration frame one byte every 20 ms: its 57-byte header alone takes over a second.
    devsim::SendShape slow;
    slow.segmenting = devsim::Segmenting::SingleBytes;
    slow.segmentGapMs = 20;
    std::thread trickle([&] { trickler.SendRaw(RegistrationFrame("TRICKLE001"), slow); });

    EXPECT_TRUE(silent.WaitDisconnected(kWaitMs));
    EXPECT_TRUE(trickler.WaitDisconnected(kWaitMs));
    trickle.join();
    EXPECT_TRUE(Recorder::Get().WaitFor([] { return Recorder::Get().CountOffline("") == 2; }));
    EXPECT_EQ(2u, LibraryStats().unregisteredClosed);
    EXPECT_EQ(0u, LibraryStats().registrationsRefused);
    for (const devsim::DeviceSim* peer : {&silent, &trickler})
        EXPECT_EQ(1u, log.Count(EndLine(*peer, "未按时注册"))) << peer->LocalAddress();
    ExpectServed("REGISTERED01");  // registered within the deadline, and older than it now
    EXPECT_EQ(0u, Recorder::Get().CountOfflineLocked("REGISTERED01"));
}

TEST_F(RegistrationLimits, BeyondTheBoundTheOldestUnregisteredConnectionsAreClosed) {
    constexpr int kBound = 5;
    constexpr int kOpened = 8;
    LogLines log;
    Orvix_SetMaxUnregistered(kBound);
    AddDevice("REGISTERED02");  // registered connections do not count against the bound
    std::vector<devsim::DeviceSim*> peers;
    for (int i = 0; i < kOpened; ++i) peers.push_back(&Silent("PEER" + std::to_string(i)));

    for (int i = 0; i < kOpened - kBound; ++i) {
        EXPECT_TRUE(peers[i]->WaitDisconnected(kWaitMs)) << "peer " << i;
        EXPECT_EQ(1u, log.Count(EndLine(*peers[i], "未注册连接过多"))) << "peer " << i;
    }
    EXPECT_TRUE(Recorder::Get().WaitFor([] { return Recorder::Get().CountOffline("") == 3; }));
    ExpectServed("REGISTERED02");
    for (int i = kOpened - kBound; i < kOpened; ++i)
        EXPECT_TRUE(peers[i]->IsConnected()) << "peer " << i << " was closed";
    const OrvixStats s = LibraryStats();
    EXPECT_EQ(static_cast<uint64_t>(kOpened - kBound), s.unregisteredClosed);
    EXPECT_EQ(static_cast<uint64_t>(kBound + 1), s.connectionsOpen);
    EXPECT_EQ(1u, s.devicesReachable);
}

}  // namespace

// Peers that connect and go at once, by the hundred: each ends once, is told offline with "",
// and its threads are joined by the watch, so the process ends up with the threads it had.
TEST_F(RegistrationLimits, PeersThatGoAtOnceAreEachEndedOnceAndReaped) {
    constexpr int kPeers = 200;
    const int threads = harness::ThreadCount();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(m_port);
    for (int i = 0; i < kPeers; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to));
        close(fd);
    }
    EXPECT_TRUE(Recorder::Get().WaitFor(
        [] { return Recorder::Get().CountOffline("") == static_cast<size_t>(kPeers); }, kWaitMs));
    EXPECT_TRUE(Eventually([] { return LibraryStats().connectionsOpen == 0; }));
    EXPECT_TRUE(Eventually([&] { return harness::ThreadCount() == threads; }))
        << harness::ThreadCount() << " threads, " << threads << " before";
    const OrvixStats s = LibraryStats();
    EXPECT_EQ(static_cast<uint64_t>(kPeers), s.connectionsAccepted);
    EXPECT_EQ(0u, s.unregisteredClosed);
}
