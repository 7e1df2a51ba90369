// A device that vanishes from the network while the host has data in flight to it: the host
// and the device live in two network namespaces of their own, joined by a veth pair on a /30
// that exists only there. The device's link goes down with commands waiting; the user time-out
// of the device socket ends the connection in about ten seconds, far sooner than the commands'
// own time-out, and the waiting commands return "connection lost" as soon as it ends.
// Making the namespaces needs root and the `ip` tool; without them the test skips.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <future>

#include "HostHarness.h"

namespace {
using harness::LibraryTest;
using harness::Recorder;
using Clock = std::chrono::steady_clock;

constexpr char kId[] = "VANISH00000000000001";
constexpr char kHostAddress[] = "10.231.17.1";
constexpr char kDeviceAddress[] = "10.231.17.2";
constexpr char kHostLink[] = "ovx-host";
constexpr char kDeviceLink[] = "ovx-dev";
constexpr int kCommandTimeOutMs = 60000;  // far beyond the user time-out
constexpr int kOfflineBoundMs = 25000;    // user time-out (10 s) + the watch, generously
constexpr int kPromptMs = 3000;           // a waiting command returns this soon after the end
const std::string kReadTime = "{\"command\":\"COM_READ_TIME_YX\"}";

int Run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

// Two named network namespaces joined by a veth pair; deleted with everything in them.
class NamespacePair {
public:
    NamespacePair()
        : m_host("orvix-host-" + std::to_string(getpid())),
          m_device("orvix-dev-" + std::to_string(getpid())) {}
    ~NamespacePair() {
        for (int fd : {m_hostFd, m_deviceFd})
            if (fd >= 0) close(fd);
        Run("ip netns del " + m_host);
        Run("ip netns del " + m_device);
    }

    // Empty when made, else why not.
    std::string Make() {
        if (geteuid() != 0) return "needs root to make network namespaces";
        if (Run("ip -V") != 0) return "the ip tool is missing";
        const std::string hostNs = "ip -n " + m_host + " ";
        const std::string deviceNs = "ip -n " + m_device + " ";
        const std::string steps[] = {
            "ip netns add " + m_host,
            "ip netns add " + m_device,
            hostNs + "link add " + kHostLink + " type veth peer name " + kDeviceLink + " netns " +
                m_device,
            hostNs + "addr add " + kHostAddress + "/30 dev " + kHostLink,
            deviceNs + "addr add " + kDeviceAddress + "/30 dev " + kDeviceLink,
            hostNs + "link set lo up",
            deviceNs + "link set lo up",
            hostNs + "link set " + kHostLink + " up",
            deviceNs + "link set " + kDeviceLink + " up",
        };
        for (const std::string& step : steps)
            if (Run(step) != 0) return "failed: " + step;
        m_hostFd = open(("/run/netns/" + m_host).c_str(), O_RDONLY | O_CLOEXEC);
        m_deviceFd = open(("/run/netns/" + m_device).c_str(), O_RDONLY | O_CLOEXEC);
        if (m_hostFd < 0 || m_deviceFd < 0) return "cannot open the namespaces";
        return std::string();
    }

    int HostFd() const { return m_hostFd; }
    int DeviceFd() const { return m_deviceFd; }

private:
    std::string m_host, m_device;
    int m_hostFd = -1, m_deviceFd = -1;
};

// Runs fn on a thread of its own inside the namespace; sockets it makes stay there.
bool InNamespace(int nsFd, const std::function<void()>& fn) {
    bool entered = false;
    std::thread([&] {
        entered = setns(nsFd, CLONE_NEWNET) == 0;
        if (entered) fn();
    }).join();
    return entered;
}

bool SetLinkDown(const char* name) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

class VanishedPeer : public LibraryTest {
protected:
    void SetUp() override {
        const std::string why = m_namespaces.Make();
        if (!why.empty()) GTEST_SKIP() << "no namespace pair: " << why;
        m_ownNs = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        // The library's listener and threads are made on this thread, so they live in the
        // host's namespace.
        ASSERT_EQ(0, setns(m_namespaces.HostFd(), CLONE_NEWNET)) << strerror(errno);
        m_entered = true;
        LibraryTest::SetUp();
    }
    void TearDown() override {
        if (!m_entered) return;
        LibraryTest::TearDown();
        Orvix_SetTimeOut(6000);
        if (m_ownNs >= 0) {
            EXPECT_EQ(0, setns(m_ownNs, CLONE_NEWNET));
            close(m_ownNs);
        }
    }

    NamespacePair m_namespaces;
    int m_ownNs = -1;
    bool m_entered = false;
};

TEST_F(VanishedPeer, LinkDownWithDataInFlightEndsTheConnectionAndItsCommandsWithinSeconds) {
    Orvix_SetTimeOut(kCommandTimeOutMs);
    devsim::DeviceSim* device = nullptr;
    ASSERT_TRUE(InNamespace(m_namespaces.DeviceFd(), [&] {
        devsim::Options o = DeviceOptions(kId);
        o.host = kHostAddress;
        device = &AddDevice(kId, true, o);
    }));
    ASSERT_EQ(ORVIX_ONLINE, Orvix_IsOnline(kId));
    device->SetAnswerPolicy(devsim::AnswerPolicy::Never);

    // One command delivered and waiting, then the link goes, then one whose frame stays
    // unacknowledged: data in flight that nobody will ever acknowledge.
    auto delivered = std::async(std::launch::async, [] { return Command(kId, 21, kReadTime); });
    ASSERT_TRUE(device->WaitCommandsReceived(1, 5000));
    ASSERT_TRUE(InNamespace(m_namespaces.DeviceFd(), [] { ASSERT_TRUE(SetLinkDown(kDeviceLink)); }));
    const Clock::time_point gone = Clock::now();
    auto inFlight = std::async(std::launch::async, [] { return Command(kId, 21, kReadTime); });

    ASSERT_TRUE(Recorder::Get().WaitFor([] { return Recorder::Get().CountOffline(kId) == 1; },
                                        kOfflineBoundMs))
        << "still on line " << kOfflineBoundMs << " ms after the link went down";
    const auto offlineMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gone).count();
    std::printf("off line %lld ms after the link went down\n", static_cast<long long>(offlineMs));
    for (auto* call : {&delivered, &inFlight}) {
        ASSERT_EQ(std::future_status::ready, call->wait_for(std::chrono::milliseconds(kPromptMs)));
        EXPECT_EQ(ORVIX_CONN_LOST, call->get());
    }
    EXPECT_EQ(ORVIX_NO_DEVICE, Orvix_IsOnline(kId));
    OrvixStats s;
    memset(&s, 0, sizeof s);
    s.size = sizeof s;
    ASSERT_EQ(ORVIX_OK, Orvix_GetStats(&s));
    EXPECT_EQ(2u, s.commandsLost);
    EXPECT_EQ(0u, s.commandsTimedOut);
}

}  // namespace
