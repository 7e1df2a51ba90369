// Soak: hundreds of simulated devices with heartbeats and numbered reports, commands from
// several host threads, a few devices reconnecting at random and a few peers misbehaving (bytes
// that are no frames, a device that never reads, a header trickled in slower than the
// registration deadline, a device the host refuses), all at once for a while. Every report
// reaches the host exactly once and in order, every command to an answering device is answered
// with its own request's tag, nothing times out on an answering device, and threads,
// descriptors and resident memory stay flat once warmed up and return to where they started.
//
// ORVIX_SOAK_SECONDS sets how long it runs (default 75 s, 20 s in a sanitizer build);
// ORVIX_SOAK_DEVICES how many devices (default 500; 100 under ThreadSanitizer, whose shadow
// memory for 500 devices and their 2000 threads exceeds 3 GB).
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceSim.h"
#include "HostHarness.h"
#include "Json.h"
#include "orvix.h"

#if defined(__SANITIZE_THREAD__)
#define ORVIX_SOAK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVIX_SOAK_TSAN 1
#endif
#endif
#ifndef ORVIX_SOAK_TSAN
#define ORVIX_SOAK_TSAN 0
#endif
#if ORVIX_SOAK_TSAN || defined(__SANITIZE_ADDRESS__)
#define ORVIX_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVIX_SOAK_SANITIZED 1
#endif
#endif
#ifndef ORVIX_SOAK_SANITIZED
#define ORVIX_SOAK_SANITIZED 0
#endif

namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kDefaultSeconds = ORVIX_SOAK_SANITIZED ? 20 : 75;
constexpr int kDefaultDevices = ORVIX_SOAK_TSAN ? 100 : 500;
constexpr int kDrivers = 8;          // threads that play the devices
constexpr int kCommanders = 4;       // host threads that send commands
constexpr int kMisbehaviours = 4;    // kinds of misbehaving peer, one thread each
constexpr int kRoundMs = 2000;       // each device sends a heartbeat and a report per round
constexpr int kReconnectPercent = 5;  // devices that reconnect at random
constexpr int kReconnectChance = 4;  // such a device reconnects in one round of this many
constexpr int kCommandTimeOutMs = ORVIX_SOAK_SANITIZED ? 20000 : 10000;
constexpr int kRegisterDeadlineMs = 5000;  // a real device registers at once
constexpr int kAnswerWaitMs = kCommandTimeOutMs;
constexpr int kSettleMs = 10000;  // bound of every wait for the library to catch up
constexpr char kRefusedId[] = "SOAKREFUSED";
constexpr char kMuteId[] = "SOAKMUTE";

int EnvInt(const char* name, int fallback) {
    const char* text = getenv(name);
    const int value = text != nullptr ? atoi(text) : 0;
    return value > 0 ? value : fallback;
}

int CountEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

long ResidentKb() {
    long pages = 0, resident = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Resources {
    int threads = 0;
    int descriptors = 0;
    long residentKb = 0;
    static Resources Now() {
        return {CountEntries("/proc/self/task"), CountEntries("/proc/self/fd"), ResidentKb()};
    }
};

void Print(const char* when, const Resources& r) {
    std::printf("soak %-10s threads %5d  descriptors %5d  resident %7ld KB\n", when, r.threads,
                r.descriptors, r.residentKb);
}

std::string DeviceId(size_t index) {
    char id[24];
    std::snprintf(id, sizeof id, "SOAK%06zu", index);
    return id;
}

// What the host saw of one device's reports: numbered 1, 2, ... on the device.
struct Tally {
    uint64_t last = 0;
    uint64_t duplicates = 0;
    uint64_t gaps = 0;
};

// The host's side: callbacks with the soak as user data.
class Host {
public:
    explicit Host(size_t devices) : m_tallies(devices) {}

    static bool OnDevice(void* user, const char* id, uint16_t cmd, const char* json, int32_t len) {
        auto* self = static_cast<Host*>(user);
        if (strcmp(id, kRefusedId) == 0) self->m_refusedDelivered.fetch_add(1);
        if (cmd == ORVIX_CMD_HEARTBEAT) self->m_heartbeats.fetch_add(1);
        if (cmd == ORVIX_CMD_UPLOAD_RECORD) self->Count(id, std::string(json, static_cast<size_t>(len)));
        return true;
    }
    static void OnRegister(void* user, const char* id, uint16_t, const char*, int32_t,
                           char* answer, int32_t* answerLen) {
        auto* self = static_cast<Host*>(user);
        const bool refuse = strcmp(id, kRefusedId) == 0;
        if (refuse) self->m_refusals.fetch_add(1);
        const std::string text = std::string("{\"command\":\"COM_DEV_REGISTER_YX\",\"result\":") +
                                 (refuse ? "1" : "0") + ",\"data\":[{\"aesKey\":\"x\"}]}";
        memcpy(answer, text.c_str(), text.size() + 1);
        *answerLen = static_cast<int32_t>(text.size());
    }
    static void OnOffline(void* user, const char*) {
        static_cast<Host*>(user)->m_offline.fetch_add(1);
    }

    Tally TallyOf(size_t index) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tallies[index];
    }
    uint64_t Heartbeats() const { return m_heartbeats.load(); }
    uint64_t Refusals() const { return m_refusals.load(); }
    uint64_t RefusedDelivered() const { return m_refusedDelivered.load(); }
    uint64_t Unnumbered() const { return m_unnumbered.load(); }

private:
    void Count(const char* id, const std::string& json) {
        std::string number;
        if (strncmp(id, "SOAK", 4) != 0 || strlen(id) != 10 ||
            !devsim::json::FindString(json, "credenceNo", number)) {
            m_unnumbered.fetch_add(1);
            return;
        }
        const size_t index = strtoul(id + 4, nullptr, 10);
        const uint64_t n = strtoull(number.c_str(), nullptr, 10);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (index >= m_tallies.size()) return;
        Tally& t = m_tallies[index];
        if (n <= t.last) ++t.duplicates;
        else if (n > t.last + 1) ++t.gaps;
        if (n > t.last) t.last = n;
    }

    std::mutex m_mutex;
    std::vector<Tally> m_tallies;
    std::atomic<uint64_t> m_heartbeats{0}, m_refusals{0}, m_refusedDelivered{0}, m_offline{0},
        m_unnumbered{0};
};

// One simulated device and what its driver did. Commands hold the gate shared; a reconnect
// holds it alone, so no command is in flight across it.
struct Device {
    std::string id;
    std::unique_ptr<devsim::DeviceSim> sim;
    std::shared_mutex gate;
    std::atomic<bool> up{false};
    bool flaps = false;
    uint64_t reportsSent = 0;  // driver only
};

// Failures by kind, with the first few explained.
class Failures {
public:
    void Add(std::atomic<uint64_t>& counter, const std::string& what) {
        counter.fetch_add(1);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_notes.size() < 10) m_notes.push_back(what);
    }
    std::string Notes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string all;
        for (const std::string& n : m_notes) all += "  " + n + "\n";
        return all;
    }
    std::atomic<uint64_t> heartbeat{0}, report{0}, reconnect{0}, timeout{0}, wrongTag{0},
        command{0};

private:
    std::mutex m_mutex;
    std::vector<std::string> m_notes;
};

std::optional<std::string> EchoTag(uint16_t cmd, const std::string& request) {
    std::string tag;
    if (!devsim::json::FindRawString(request, "tag", tag)) return std::nullopt;
    return "{\"command\":\"" + std::string(Orvix_CommandName(cmd) ? Orvix_CommandName(cmd) : "") +
           "\",\"result\":0,\"tag\":\"" + tag + "\"}";
}

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto deadline = Clock::now() + milliseconds(timeoutMs);
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        m_seconds = EnvInt("ORVIX_SOAK_SECONDS", kDefaultSeconds);
        const int count = EnvInt("ORVIX_SOAK_DEVICES", kDefaultDevices);
        char dir[] = "/tmp/orvix-soak-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        m_logDir = dir;
        m_host = std::make_unique<Host>(static_cast<size_t>(count));
        Orvix_SetLogPath(m_logDir.c_str());
        Orvix_SetTimeOut(kCommandTimeOutMs);
        Orvix_SetRegisterTimeOut(kRegisterDeadlineMs);
        ASSERT_EQ(1, Orvix_Init(0, 2));
        Orvix_SetCallBackEx(&Host::OnDevice, m_host.get());
        Orvix_SetNeedResponseCallBackEx(&Host::OnRegister, m_host.get());
        Orvix_SetOfflineCallBackEx(&Host::OnOffline, m_host.get());
        m_port = CApplication::m_gpOVS->BoundPort();
        ASSERT_NE(0, m_port);
        for (int i = 0; i < count; ++i) {
            m_devices.push_back(std::make_unique<Device>());
            m_devices.back()->id = DeviceId(static_cast<size_t>(i));
            m_devices.back()->flaps = i % (100 / kReconnectPercent) == 0;
        }
    }
    void TearDown() override {
        m_devices.clear();
        Orvix_Release();
        Orvix_SetRegisterTimeOut(60000);
        Orvix_SetTimeOut(6000);
        const std::string rm = "rm -rf '" + m_logDir + "'";
        if (system(rm.c_str()) != 0) {
        }
    }

    devsim::Options OptionsFor(const std::string& id) const {
        devsim::Options o;
        o.port = m_port;
        o.id = id;
        o.sendTimeoutMs = kAnswerWaitMs;
        return o;
    }

    bool BringUp(Device& d) {
        d.sim = std::make_unique<devsim::DeviceSim>(OptionsFor(d.id));
        d.sim->SetAnswerHook(&EchoTag);
        if (!d.sim->Connect() || !d.sim->Register(kAnswerWaitMs)) return false;
        if (!WaitUntil([&] { return Orvix_IsOnline(d.id.c_str()) == ORVIX_ONLINE; }, kSettleMs))
            return false;
        d.up = true;
        return true;
    }

    void Reconnect(Device& d, bool reset) {
        std::unique_lock<std::shared_mutex> alone(d.gate);
        d.up = false;
        if (reset) d.sim->Abort(); else d.sim->Close();
        // The old connection is gone before the new one registers, so no command meets it.
        if (!WaitUntil([&] { return Orvix_IsOnline(d.id.c_str()) != ORVIX_ONLINE; }, kSettleMs) ||
            !d.sim->Connect() || !d.sim->Register(kAnswerWaitMs) ||
            !WaitUntil([&] { return Orvix_IsOnline(d.id.c_str()) == ORVIX_ONLINE; }, kSettleMs)) {
            m_failures.Add(m_failures.reconnect, d.id + ": reconnect failed " + d.sim->LastError());
            return;
        }
        m_reconnects.fetch_add(1);
        d.up = true;
    }

    // One round of a device: a heartbeat, a numbered report, sometimes a reconnect.
    void Play(Device& d, std::mt19937& random) {
        if (!d.up) return;
        if (!d.sim->Heartbeat(kAnswerWaitMs))
            m_failures.Add(m_failures.heartbeat, d.id + ": heartbeat unanswered");
        const uint64_t n = d.reportsSent + 1;
        const std::string report =
            "{\"command\":\"COM_UPLOAD_RECORD_YX\",\"data\":[{\"credenceNo\":\"" +
            std::to_string(n) + "\"}]}";
        if (d.sim->SendReport(ORVIX_CMD_UPLOAD_RECORD, report, kAnswerWaitMs))
            d.reportsSent = n;
        else
            m_failures.Add(m_failures.report, d.id + ": report " + std::to_string(n) + " unanswered");
        if (d.flaps && random() % kReconnectChance == 0) Reconnect(d, random() % 2 == 0);
    }

    void Drive(int driver) {
        std::mt19937 random(static_cast<unsigned>(driver) + 1);
        std::vector<Device*> own;
        for (size_t i = static_cast<size_t>(driver); i < m_devices.size(); i += kDrivers)
            own.push_back(m_devices[i].get());
        for (Device* d : own)
            if (!BringUp(*d)) m_failures.Add(m_failures.reconnect, d->id + ": first registration");
        m_driversUp.fetch_add(1);
        while (!m_stop.load()) {
            const auto next = Clock::now() + milliseconds(kRoundMs);
            for (Device* d : own) {
                if (m_stop.load()) break;
                Play(*d, random);
            }
            while (!m_stop.load() && Clock::now() < next) std::this_thread::sleep_for(milliseconds(20));
        }
        for (Device* d : own) {
            std::unique_lock<std::shared_mutex> alone(d->gate);
            d->up = false;
            d->sim->Close();
        }
    }

    void Command(int commander) {
        std::mt19937 random(static_cast<unsigned>(commander) + 100);
        std::vector<char> answer(ORVIX_MAX_PAYLOAD);
        for (uint64_t seq = 0; !m_stop.load(); ++seq) {
            Device& d = *m_devices[random() % m_devices.size()];
            std::shared_lock<std::shared_mutex> shared(d.gate, std::try_to_lock);
            if (!shared.owns_lock() || !d.up) continue;
            const std::string tag = "c" + std::to_string(commander) + "-" + std::to_string(seq);
            const std::string json = "{\"command\":\"COM_READ_TIME_YX\",\"tag\":\"" + tag + "\"}";
            int32_t len = static_cast<int32_t>(answer.size());
            const int rc = Orvix_Common(d.id.c_str(), ORVIX_CMD_READ_TIME, json.data(),
                                        static_cast<int32_t>(json.size()), answer.data(), &len);
            if (rc == ORVIX_TIMEOUT) {
                m_failures.Add(m_failures.timeout, d.id + ": " + tag + " timed out");
            } else if (rc != ORVIX_OK) {
                m_failures.Add(m_failures.command, d.id + ": " + tag + " result " + std::to_string(rc));
            } else if (std::string(answer.data()).find("\"tag\":\"" + tag + "\"") == std::string::npos) {
                m_failures.Add(m_failures.wrongTag, d.id + ": " + tag + " got " + answer.data());
            } else {
                m_answered.fetch_add(1);
            }
        }
    }

    // Peers that misbehave in one way each, one after another until the end.
    void Misbehave(int kind) {
        std::mt19937 random(7);
        devsim::DeviceSim mute(OptionsFor(kMuteId));
        while (!m_stop.load()) {
            switch (kind) {
                case 0: {  // bytes that are no frames, then gone
                    devsim::DeviceSim peer(OptionsFor("SOAKNOISE"));
                    devsim::Bytes noise(4096);
                    for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
                    if (peer.Connect()) peer.SendRaw(noise);
                    std::this_thread::sleep_for(milliseconds(200));
                    break;
                }
                case 1: {  // registered, never reads; the host's commands pile up
                    if (!mute.IsConnected()) {
                        mute.Close();
                        if (mute.Connect() && mute.Register(kAnswerWaitMs)) mute.StopReading();
                    }
                    const std::string big = "{\"command\":\"COM_LED_DISPLAY_YX\",\"pad\":\"" +
                                            std::string(60000, 'p') + "\"}";
                    std::vector<char> answer(ORVIX_MAX_PAYLOAD);
                    int32_t len = static_cast<int32_t>(answer.size());
                    Orvix_Common(kMuteId, ORVIX_CMD_LED_DISPLAY, big.data(),
                                 static_cast<int32_t>(big.size()), answer.data(), &len);
                    break;
                }
                case 2: {  // the header one byte at a time, slower than the registration deadline
                    devsim::DeviceSim peer(OptionsFor("SOAKSLOW"));
                    devsim::SendShape slow;
                    slow.segmenting = devsim::Segmenting::SingleBytes;
                    slow.segmentGapMs = kRegisterDeadlineMs / 20;
                    devsim::Bytes frame = harness::RegistrationFrame("SOAKSLOW");
                    if (peer.Connect()) {
                        frame.resize(devsim::kHeaderSize);
                        peer.SendRaw(frame, slow);
                        if (peer.WaitDisconnected(kSettleMs)) m_slowClosed.fetch_add(1);
                    }
                    break;
                }
                case 3: {  // refused by the host; its report goes nowhere
                    devsim::DeviceSim peer(OptionsFor(kRefusedId));
                    if (peer.Connect() && peer.Register(kAnswerWaitMs))
                        peer.SendReport(ORVIX_CMD_UPLOAD_RECORD,
                                        "{\"command\":\"COM_UPLOAD_RECORD_YX\"}", 300);
                    break;
                }
            }
        }
    }

    int m_seconds = 0;
    std::string m_logDir;
    uint16_t m_port = 0;
    std::unique_ptr<Host> m_host;
    std::vector<std::unique_ptr<Device>> m_devices;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_driversUp{0};
    std::atomic<uint64_t> m_answered{0}, m_reconnects{0}, m_slowClosed{0};
    Failures m_failures;
};

OrvixStats LibraryStats() {
    OrvixStats s;
    memset(&s, 0, sizeof s);
    s.size = sizeof s;
    EXPECT_EQ(ORVIX_OK, Orvix_GetStats(&s));
    return s;
}

TEST_F(Soak, ReportsOnceCommandsTaggedNothingTimesOutResourcesFlat) {
    const Resources start = Resources::Now();
    Print("start", start);
    std::vector<std::thread> threads;
    for (int i = 0; i < kDrivers; ++i) threads.emplace_back([this, i] { Drive(i); });
    ASSERT_TRUE(WaitUntil([&] { return m_driversUp.load() == kDrivers; }, 120000));
    std::printf("soak %zu devices up, running %d s\n", m_devices.size(), m_seconds);
    for (int i = 0; i < kCommanders; ++i) threads.emplace_back([this, i] { Command(i); });
    for (int kind = 0; kind < kMisbehaviours; ++kind)
        threads.emplace_back([this, kind] { Misbehave(kind); });

    const auto end = Clock::now() + std::chrono::seconds(m_seconds);
    std::this_thread::sleep_for(std::chrono::seconds(std::max(3, m_seconds / 5)));
    const Resources warm = Resources::Now();
    Print("warm", warm);
    Resources peak = warm;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(500));
        const Resources now = Resources::Now();
        peak.threads = std::max(peak.threads, now.threads);
        peak.descriptors = std::max(peak.descriptors, now.descriptors);
        peak.residentKb = std::max(peak.residentKb, now.residentKb);
    }
    const Resources last = Resources::Now();
    const long openAtEnd = static_cast<long>(LibraryStats().connectionsOpen);
    Print("end", last);
    Print("peak", peak);
    m_stop = true;
    for (std::thread& t : threads) t.join();

    // Exactly once and in order: what each device had answered is what the host counted.
    uint64_t reports = 0, mismatched = 0;
    for (size_t i = 0; i < m_devices.size(); ++i) {
        const Tally t = m_host->TallyOf(i);
        reports += m_devices[i]->reportsSent;
        if (t.last != m_devices[i]->reportsSent || t.duplicates != 0 || t.gaps != 0) {
            if (++mismatched <= 5)
                ADD_FAILURE() << m_devices[i]->id << ": sent " << m_devices[i]->reportsSent
                              << ", host saw up to " << t.last << ", " << t.duplicates
                              << " twice, " << t.gaps << " gaps";
        }
    }
    const OrvixStats s = LibraryStats();
    std::printf("soak %llu reports, %llu heartbeats, %llu commands answered, %llu reconnects, "
                "%llu refusals, %llu slow headers closed, %llu unregistered closed, %llu dropped "
                "for magic\n",
                static_cast<unsigned long long>(reports),
                static_cast<unsigned long long>(m_host->Heartbeats()),
                static_cast<unsigned long long>(m_answered.load()),
                static_cast<unsigned long long>(m_reconnects.load()),
                static_cast<unsigned long long>(m_host->Refusals()),
                static_cast<unsigned long long>(m_slowClosed.load()),
                static_cast<unsigned long long>(s.unregisteredClosed),
                static_cast<unsigned long long>(s.droppedMagic));
    EXPECT_EQ(0u, mismatched);
    EXPECT_EQ(0u, m_host->Unnumbered());
    EXPECT_EQ(0u, m_host->RefusedDelivered());
    EXPECT_GT(reports, m_devices.size());
    EXPECT_GT(m_answered.load(), 0u);
    EXPECT_GT(m_reconnects.load(), 0u);
    EXPECT_GT(m_host->Refusals(), 0u);
    EXPECT_GE(s.unregisteredClosed, m_slowClosed.load());
    EXPECT_EQ(0u, m_failures.heartbeat.load());
    EXPECT_EQ(0u, m_failures.report.load());
    EXPECT_EQ(0u, m_failures.reconnect.load());
    EXPECT_EQ(0u, m_failures.timeout.load());
    EXPECT_EQ(0u, m_failures.wrongTag.load());
    EXPECT_EQ(0u, m_failures.command.load());
    const std::string notes = m_failures.Notes();
    EXPECT_TRUE(notes.empty()) << notes;

    // Flat once warm: the misbehaving peers come and go, nothing accumulates. The simulator
    // keeps each device's last 1024 commands (some 70 MB over 500 devices), which the bound on
    // resident memory allows for; a leak of a few bytes per command or frame would pass it.
    // A connection's send thread starts the first time one of its frames has to wait, so late
    // starts may add one thread per open connection after warm-up; beyond that is a leak.
    EXPECT_LE(static_cast<long>(last.threads), static_cast<long>(warm.threads) + openAtEnd + 16)
        << openAtEnd << " connections were open";
    EXPECT_LE(last.descriptors, warm.descriptors + 16);
    if (!ORVIX_SOAK_SANITIZED) {  // a sanitizer's quarantine keeps freed memory resident
        EXPECT_LE(last.residentKb, warm.residentKb + warm.residentKb / 4 + 64 * 1024);
    }

    // Back to the start once every device has gone and the watch has joined their threads.
    m_devices.clear();
    EXPECT_TRUE(WaitUntil([] { return LibraryStats().connectionsOpen == 0; }, kSettleMs));
    EXPECT_TRUE(WaitUntil([&] { return Resources::Now().threads <= start.threads; }, kSettleMs));
    const Resources after = Resources::Now();
    Print("after", after);
    EXPECT_EQ(start.threads, after.threads);
    EXPECT_LE(std::abs(after.descriptors - start.descriptors), 4);
}

}  // namespace
