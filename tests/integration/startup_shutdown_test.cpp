// Start-up and shutdown of the library with devices attached: repeated Init, a port in use,
// callbacks and settings across Release, peers that stop reading, unloading, many devices,
// high descriptors, descriptor exhaustion and connections that come and go for a long time.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>

#include "HostHarness.h"
#include "device/DeviceMgr.h"
#include "support/Log.h"

using harness::LibraryTest;
using harness::Recorder;
using harness::TempDir;

namespace {
// The smallest command the tests send; the cases that need bulk build a padded text of about
// 60,000 bytes instead.
const char kReadTime[] = "{\"command\":\"COM_READ_TIME_YX\"}";

class StartupShutdown : public LibraryTest {};

TEST_F(StartupShutdown, SecondInitChangesNothing) {
    const uint16_t port = m_port;
    // Both arguments differ from what the library runs with, so a second Init that took either of
    // them would show in the checks below. It still returns 1.
    EXPECT_EQ(1, Orvix_Init(static_cast<uint16_t>(port + 1), 2));
    EXPECT_EQ(port, CApplication::m_gpOVS->BoundPort());
    EXPECT_EQ(0, CApplication::m_gpLog->GetLevel());
}

TEST_F(StartupShutdown, PortInUseReleasesEverythingAndANewInitWorks) {
    const uint16_t taken = m_port;
    // The library has to let go of its port first, or the blocker could not bind it.
    Orvix_Release();
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The address stays zero, which means any local address, so the blocker holds the port on
    // every interface.
    addr.sin_family = AF_INET;
    addr.sin_port = htons(taken);
    ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(blocker, 1));
    EXPECT_EQ(0, Orvix_Init(taken, 0));
    // A failed Init must leave nothing half built: the global pointers are null and the flag is 0,
    // so the next Init starts from a clean state.
    EXPECT_EQ(nullptr, CApplication::m_gpLog);
    EXPECT_EQ(nullptr, CApplication::m_gpDevMgr);
    EXPECT_EQ(nullptr, CApplication::m_gpFuncMgr);
    EXPECT_EQ(nullptr, CApplication::m_gpOVS);
    EXPECT_EQ(nullptr, CApplication::m_gpUDP);
    EXPECT_EQ(0, CApplication::m_gInit.load());
    close(blocker);
    // Asks for port 0 rather than the port just given back, so this check does not depend on how
    // soon that one can be bound again.
    EXPECT_EQ(1, Orvix_Init(0, 0));
}

bool OtherDeviceCallback(const char*, uint16_t, const char*, int32_t) { return true; }

TEST_F(StartupShutdown, CallbacksClearedAndSettingsKeptByRelease) {
    Orvix_SetCallBack(&OtherDeviceCallback);  // slot taken: ignored
    EXPECT_EQ(&Recorder::OnDevice, CApplication::DeviceCb());
    // An odd value that is unlikely to be a default, so finding it after Release shows that it was
    // kept and not set afresh.
    Orvix_SetTimeOut(2345);
    Orvix_Release();
    EXPECT_EQ(nullptr, CApplication::DeviceCb());
    EXPECT_EQ(nullptr, CApplication::NeedResponseCb());
    EXPECT_EQ(nullptr, CApplication::OfflineCb());
    EXPECT_EQ(2345, CApplication::m_gSettings.commandTimeOut.load());
    char logSetting[CLog::kDirSettingSize];
    CLog::CopyDirectorySetting(logSetting);
    EXPECT_EQ(m_logDir.Path(), std::string(logSetting));
    // With the manager gone, a command has to be turned away with an error code instead of
    // reaching for a device.
    EXPECT_EQ(ORVIX_NOT_INIT, Command("X", 21, kReadTime));
    ASSERT_EQ(1, Orvix_Init(0, 0));
    // The same call was ignored at the top of the test; it is taken now because Release emptied
    // the slot.
    Orvix_SetCallBack(&OtherDeviceCallback);
    EXPECT_EQ(&OtherDeviceCallback, CApplication::DeviceCb());
}

TEST_F(StartupShutdown, PeerThatNeverReadsEndsItsConnectionAndReleaseReturns) {
    devsim::Options options = DeviceOptions("DEAF0001");
    // One padded frame is many times larger than this buffer, so the peer's window closes early
    // and the host's own send buffer starts to fill.
    options.receiveBufferBytes = 4096;
    devsim::DeviceSim& device = AddDevice("DEAF0001", true, options);
    device.SetAnswerPolicy(devsim::AnswerPolicy::Never);
    device.StopReading();
    // Keeps the loop below short: 400 waits of 50 ms come to about 20 s if the connection never
    // ends.
    Orvix_SetTimeOut(50);
    const std::string big =
        "{\"command\":\"COM_READ_TIME_YX\",\"pad\":\"" + std::string(60000, 'p') + "\"}";
    // Each command waits 50 ms; the frames pile up until the send time-out ends the connection.
    for (int i = 0; i < 400 && Recorder::Get().CountOfflineLocked("DEAF0001") == 0; ++i)
        Command("DEAF0001", 21, big);
    EXPECT_TRUE(Recorder::Get().WaitFor(
        [] { return Recorder::Get().CountOffline("DEAF0001") == 1; }, 10000));
}

TEST_F(StartupShutdown, ReleaseWithBlockedSendReturns) {
    devsim::Options options = DeviceOptions("DEAF0002");
    options.receiveBufferBytes = 4096;
    devsim::DeviceSim& device = AddDevice("DEAF0002", true, options);
    device.SetAnswerPolicy(devsim::AnswerPolicy::Never);
    device.StopReading();
    Orvix_SetTimeOut(20);
    const std::string big = "{\"pad\":\"" + std::string(60000, 'p') + "\"}";
    // Ten frames offer about 600 KB to a peer that takes in almost nothing, while ten waits of 20
    // ms add up to only 0.2 s, so Release follows closely.
    for (int i = 0; i < 10; ++i) Command("DEAF0002", 21, big);
    Orvix_Release();  // must not hang in a blocked send
    // Checked without waiting: the off-line callback must have run, exactly once, by the time
    // Release returns.
    EXPECT_EQ(1u, Recorder::Get().Offline().size());
}

TEST_F(StartupShutdown, ReleaseEndsEveryConnectionOnce) {
    constexpr int kDevices = 100;
    for (int i = 0; i < kDevices; ++i) AddDevice("MANY" + std::to_string(i));
    Orvix_Release();
    auto offline = Recorder::Get().Offline();
    EXPECT_EQ(static_cast<size_t>(kDevices), offline.size());
    // The total alone is not enough. If one device were reported twice and another not at all, the
    // list would still hold 100 entries, but the set only 99.
    std::set<std::string> unique(offline.begin(), offline.end());
    EXPECT_EQ(static_cast<size_t>(kDevices), unique.size());
}

// Orvix_Release from a callback would wait for the very thread it runs on: it is refused and the
// library goes on (debug builds stop at the broken rule instead, see thread_rules_mt_test).
#ifdef NDEBUG
TEST_F(StartupShutdown, ReleaseFromACallbackIsRefused) {
    std::atomic<int> heartbeats{0};
    Recorder::Get().SetDeviceHook([&](const std::string&, uint16_t cmd) {
        // The old value is compared, so only the first heartbeat (0 to 1) calls Release; the
        // second (1 to 2) is just counted. The command test keeps other messages, such as the
        // registration, out of the count.
        if (cmd == ORVIX_CMD_HEARTBEAT && heartbeats++ == 0) Orvix_Release();
    });
    devsim::DeviceSim& device = AddDevice("INCB0001");
    EXPECT_TRUE(device.Heartbeat(3000).has_value());
    EXPECT_TRUE(device.Heartbeat(3000).has_value()) << "the library stopped answering";
    EXPECT_EQ(2, heartbeats.load());
    EXPECT_EQ(ORVIX_ONLINE, Orvix_IsOnline("INCB0001"));
}
#endif

TEST_F(StartupShutdown, DeviceAboveDescriptor4096Works) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 8192) GTEST_SKIP() << "descriptor limit too low: " << limit.rlim_max;
    rlimit raised{8192, limit.rlim_max};
    // Raising the soft limit needs no special rights as long as it stays within the hard limit,
    // which the skip above has made sure of.
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    std::vector<int> fillers;
    const int base = open("/dev/null", O_RDONLY);
    ASSERT_GE(base, 0);
    fillers.push_back(base);
    // dup returns the lowest free number, so the loop leaves no gap below 4200. The dup that
    // reaches 4200 ends the loop with its descriptor open but not yet listed, hence the extra push
    // after it.
    int fd;
    while ((fd = dup(base)) >= 0 && fd < 4200) fillers.push_back(fd);
    if (fd >= 0) fillers.push_back(fd);
    devsim::DeviceSim& device = AddDevice("HIGHFD01");
    EXPECT_EQ(ORVIX_OK, Command("HIGHFD01", 21, kReadTime));
    EXPECT_TRUE(device.Heartbeat(3000).has_value());
    OrvixPtr connection = CApplication::m_gpDevMgr->GetDevice("HIGHFD01");
    ASSERT_TRUE(connection);
    EXPECT_GT(connection->GetSocket(), 4096);
    // Gives the reference back at once, since an ended connection is not reaped while somebody
    // holds it.
    connection.reset();
    for (int f : fillers) close(f);
}

// The accepted socket takes keep-alive, user time-out and no-delay over from the listening
// socket, and stays blocking (the receive thread waits in recv).
TEST_F(StartupShutdown, AcceptedSocketCarriesTheListenersOptionsAndBlocks) {
    AddDevice("SOCKOPT1");
    OrvixPtr connection = CApplication::m_gpDevMgr->GetDevice("SOCKOPT1");
    ASSERT_TRUE(connection);
    const int fd = connection->GetSocket();
    // Returns -1 when the option cannot be read. No expected value below is -1, so a failed call
    // fails its check.
    auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t len = sizeof(value);
        return getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
    };
    EXPECT_EQ(1, option(SOL_SOCKET, SO_KEEPALIVE));
    // An idle peer is probed after 5 s and then every second. The user time-out is in
    // milliseconds, so 10 s, and on Linux it overrides the probe count in deciding when to give
    // up.
    EXPECT_EQ(5, option(IPPROTO_TCP, TCP_KEEPIDLE));
    EXPECT_EQ(1, option(IPPROTO_TCP, TCP_KEEPINTVL));
    EXPECT_EQ(3, option(IPPROTO_TCP, TCP_KEEPCNT));
    EXPECT_EQ(10000, option(IPPROTO_TCP, TCP_USER_TIMEOUT));
    EXPECT_EQ(1, option(IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
}

// Counts matches by moving on one character at a time, so overlapping ones count too. A file that
// cannot be opened reads as empty and gives 0.
size_t CountInFile(const std::string& path, const std::string& needle) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
}

TEST_F(StartupShutdown, AcceptWithoutFreeDescriptorsNeitherSpinsNorFloods) {
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low{256, saved.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    // Take every free descriptor but one, which the connecting socket uses.
    std::vector<int> fillers;
    const int base = open("/dev/null", O_RDONLY);
    ASSERT_GE(base, 0);
    fillers.push_back(base);
    int fd;
    // Descriptors run from 0 to 255 under the lowered limit, so 256 rounds are enough to reach the
    // failing dup.
    for (int i = 0; i < 256 && (fd = dup(base)) >= 0; ++i) fillers.push_back(fd);
    close(fillers.back());
    // The client socket is about to get this same number. Left in the list, it would be closed
    // with the fillers and the connection would go with it.
    fillers.pop_back();
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(m_port);
    // Succeeds although the library cannot accept: the kernel completes the handshake and queues
    // the connection on the listener, which therefore stays readable.
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // About one failed accept per pause of at least 10 ms, not hundreds of thousands.
    for (int f : fillers) close(f);
    // Reading the log needs a free descriptor, so the fillers have to be closed before this.
    const size_t failures = CountInFile(CApplication::m_gpLog->CurrentPath(), "accept");
    close(client);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_GT(failures, 0u);
    // 500 ms with a pause of 10 ms allows about 50 tries; 100 leaves a margin.
    EXPECT_LT(failures, 100u);
    // Accepting resumes by itself.
    devsim::DeviceSim& device = AddDevice("AFTERFD1");
    EXPECT_TRUE(device.Heartbeat(3000).has_value());
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro, while Clang answers through __has_feature. That test is nested because a
// compiler without __has_feature could not parse it in the same condition.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The line looks like "VmRSS:   1234 kB": the 6 characters of the label are skipped, atol passes
// over the blanks and stops at the unit. Gives -1 when there is no such line.
long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

TEST_F(StartupShutdown, ConnectionsThatComeAndGoAreReaped) {
    constexpr int kThreads = 8, kCycles = 250;  // 2000 connections in all
    // Each thread keeps one id for all its cycles, so a new connection may register while the host
    // is still ending the previous one.
    auto cycles = [&](int t, int count) {
        for (int i = 0; i < count; ++i) {
            devsim::DeviceSim device(DeviceOptions("CYCLE" + std::to_string(t)));
            if (!device.Connect() || !device.Register(3000)) {
                ADD_FAILURE() << "cycle " << t << "/" << i << ": " << device.LastError();
                return;
            }
            device.Close();
        }
    };
    auto run = [&](int count) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(cycles, t, count);
        for (auto& th : threads) th.join();
    };
    // A warm-up of 50 cycles per thread, 400 connections, so that memory the process takes once
    // and keeps is already counted in the first measurement.
    run(kCycles / 5);
    ASSERT_TRUE(Recorder::Get().WaitFor(
        [&] { return Recorder::Get().m_offline.size() == kThreads * kCycles / 5; }, 10000));
    const long before = ResidentKb();
    run(kCycles - kCycles / 5);
    // The recorder's list keeps growing over both runs, so the target is all 2000 and not the 1600
    // of this run.
    ASSERT_TRUE(Recorder::Get().WaitFor(
        [&] { return Recorder::Get().m_offline.size() == kThreads * kCycles; }, 10000));
    const long after = ResidentKb();
    // The registry's watch reaps every ended connection that nobody holds.
    AddDevice("LAST0001");
    // Waits up to 2 s. LAST0001 is still connected and counts as one, so the target cannot be 0.
    for (int i = 0; i < 100 && CApplication::m_gpDevMgr->Count() > 2u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(CApplication::m_gpDevMgr->Count(), 2u);
    // 1600 further connections must not leave their buffers behind (each held ~250 KB).
    // AddressSanitizer keeps freed memory in quarantine, so resident size says nothing there.
    if (!kAddressSanitizer) {
        // 1600 buffers of 250 KB left behind would come to about 390 MB, far above this bound of
        // 32 MB.
        EXPECT_LT(after - before, 32 * 1024) << before << " KB before, " << after << " KB after";
    }
}
}  // namespace
