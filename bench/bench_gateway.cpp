// Gateway benchmark: 1000 simulated devices through one orvix-gateway and one local mosquitto
// broker, beside the same work done with the library directly in this process:
//   6. commands end to end: an MQTT v5 client keeps a window of requests in flight (response
//      topic, correlation data), each answered by a device; commands per second and the
//      round trip's p50/p99. Baseline: Orvix_CommonAsync with the same window.
//   7. records acknowledged: every device sends passage records back to back, each waiting for
//      its answer (the gateway answers after the broker's PUBACK); records per second.
//      Baseline: the library with a callback that accepts at once.
// The devices of the command runs live in orvix-bench-fleet (a process of their own); those of
// the record runs are simulator objects here. Broker and gateway are children ended by pid.
#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "DeviceSim.h"
#include "LibraryHost.h"
#include "Payloads.h"
#include "orvix.h"

using namespace bench;

namespace {

constexpr long kDevices = 1000;
constexpr int kWindow = 256;
constexpr int kClients = 4;  // MQTT client connections sharing the window, kWindow / kClients each
// 256 / 4 = 64 requests for each connection. kClients must divide kWindow, or the clients together
// would keep fewer requests in flight than the baseline.
constexpr int kClientWindow = kWindow / kClients;
constexpr double kCommandTarget = 20000;  // commands/s end to end on 4 cores
constexpr double kRecordTarget = 50000;   // records/s acknowledged on 4 cores
// The same command number is spelled out in the topic that MqttCommands::Issue builds; both must
// change together, or the two runs would measure different commands.
constexpr uint16_t kReadTime = 21;
constexpr int kRecordTimeoutMs = 5000;
double g_scale = 1.0;

std::string FleetProgram() { return ExecutableDir() + "/orvix-bench-fleet"; }
std::string GatewayProgram() { return std::string(ORVIX_BINARY_DIR) + "/tools/orvix-gateway"; }

// Pads the number with zeros to a total of 20 characters: "DIRECT" and 7 give
// "DIRECT00000000000007". The fleet program gets just the prefix and has to arrive at the same
// identifiers, since the command runs address its devices by them. The prefix must stay shorter
// than 20 characters.
std::string DeviceId(const std::string& prefix, long i) {
    char num[32];
    snprintf(num, sizeof num, "%0*ld", static_cast<int>(20 - prefix.size()), i);
    return prefix + num;
}

// BENCH_GATEWAY_ARGS: options added to the gateway's command line, split at spaces (to
// measure settings such as --report-connections or --mqtt-inflight).
std::vector<std::string> ExtraGatewayArgs() {
    std::istringstream words(std::getenv("BENCH_GATEWAY_ARGS") ? std::getenv("BENCH_GATEWAY_ARGS")
                                                               : "");
    return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
}

// Binds to port 0, so that the kernel picks an unused port, and reads the number back. The socket
// is closed before returning, which frees the port for the server that is to listen on it.
uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A server child (broker, gateway) started with fork/exec and ended by SIGTERM to its pid.
class Server {
public:
    ~Server() { Stop(); }
    bool Start(const std::vector<std::string>& argv, const std::string& log) {
        m_pid = fork();
        if (m_pid == 0) {
            // Both output streams go to the log, because this program's own standard output
            // carries the result rows.
            FILE* f = fopen(log.c_str(), "w");
            if (f != nullptr) {
                dup2(fileno(f), 1);
                dup2(fileno(f), 2);
            }
            std::vector<char*> a;
            for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
        // True means that the fork worked. A program that could not be executed exits with 127 and
        // shows up later, when WaitPort runs out of time.
        return m_pid > 0;
    }
    void Stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        // Waits up to about 500 * 10 ms = 5 s. Once the loop has reaped the child, the next
        // waitpid fails with -1 instead of returning 0, so SIGKILL goes only to a child that is
        // still running.
        for (int i = 0; i < 500 && waitpid(m_pid, nullptr, WNOHANG) == 0; ++i) usleep(10000);
        if (waitpid(m_pid, nullptr, WNOHANG) == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

bool WaitPort(uint16_t port, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < until) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        usleep(20000);
    }
    return false;
}

// Returns once the fleet's line beginning with "up " has come; it must report all kDevices as
// registered. Other lines before it are skipped, and the 60 s limit applies to each line anew. On
// false the fleet may still run and is ended by the caller's Child.
bool StartFleet(Child& fleet, uint16_t port, const std::string& prefix) {
    if (!fleet.Start(
            FleetProgram(),
            {"--port", std::to_string(port), "--count", std::to_string(kDevices), "--id-prefix",
             prefix, "--heartbeat-ms", "30000", "--parallel", "64", "--max-seconds", "600"})) {
        return false;
    }
    std::string line;
    while (fleet.ReadLine(line, 60000)) {
        if (line.rfind("up ", 0) == 0)
            return Field(line, "registered", "0") == std::to_string(kDevices);
    }
    return false;
}

// Results of one command run: commands per second and round trips in microseconds.
struct CommandRun {
    double perSecond = 0;
    std::vector<double> rttUs;
};

// The baseline: the library in this process, a window of asynchronous commands.
class DirectCommands {
public:
    // Fills the window with kWindow requests; from then on each answer issues the next one from
    // OnAnswer until m_until has passed, and Run waits for the rest to drain. The rate divides by
    // the time really elapsed, drain included: 100000 answers in 5.1 s give 19608 per second.
    // Counters and samples are not reset, so an object serves for one run.
    CommandRun Run(const std::string& prefix, double seconds) {
        m_prefix = prefix;
        m_until = MonotonicNs() + static_cast<uint64_t>(seconds * 1e9);
        const uint64_t start = MonotonicNs();
        for (int s = 0; s < kWindow; ++s) Issue(s);
        while (m_inFlight.load() > 0) usleep(1000);
        CommandRun r;
        r.perSecond = static_cast<double>(m_done.load()) / ((MonotonicNs() - start) / 1e9);
        std::lock_guard<std::mutex> lock(m_mutex);
        r.rttUs = m_rtt;
        return r;
    }

private:
    // What the library hands back to OnAnswer. A slot carries one request at a time, so its fields
    // have no lock, and it must stay in place until that answer has come.
    struct Slot {
        DirectCommands* self;
        int index;
        uint64_t sentNs;
    };
    void Issue(int s) {
        Slot& slot = m_slots[s];
        slot.self = this;
        slot.index = s;
        slot.sentNs = MonotonicNs();
        const std::string id = DeviceId(m_prefix, m_next.fetch_add(1) % kDevices);
        // Counted before the call, because the answer can arrive on another thread before
        // Orvix_CommonAsync returns. A refused request is taken back here, since no answer is
        // expected for it.
        ++m_inFlight;
        if (Orvix_CommonAsync(id.c_str(), kReadTime, "{}", 2, &DirectCommands::OnAnswer, &slot) !=
            0)
            --m_inFlight;
    }
    static void OnAnswer(void* user, const char*, uint16_t, int result, const char*, int32_t) {
        Slot* slot = static_cast<Slot*>(user);
        DirectCommands* self = slot->self;
        const uint64_t now = MonotonicNs();
        if (result == 0) {
            ++self->m_done;
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_rtt.push_back((now - slot->sentNs) / 1e3);
        }
        --self->m_inFlight;
        if (now < self->m_until) self->Issue(slot->index);
    }

    std::string m_prefix;
    uint64_t m_until = 0;
    Slot m_slots[kWindow];
    std::atomic<long> m_next{0}, m_inFlight{0};
    std::atomic<uint64_t> m_done{0};
    std::mutex m_mutex;
    std::vector<double> m_rtt;
};

// A share of the same window through the broker and the gateway, on one client connection,
// matched by correlation data; kClients of them run at once.
class MqttCommands {
public:
    MqttCommands(uint16_t brokerPort, int index)
        : m_port(brokerPort),
          m_name("bench-commands-" + std::to_string(index)),
          m_replies("bench/replies/" + std::to_string(index)),
          m_offset(index * kClientWindow) {}
    // The disconnect lets the network thread leave its loop, loop_stop joins it, and then the
    // handle can go. In another order a callback could still run on a handle being destroyed.
    ~MqttCommands() {
        if (m_mosq != nullptr) {
            mosquitto_disconnect(m_mosq);
            mosquitto_loop_stop(m_mosq, false);
            mosquitto_destroy(m_mosq);
        }
    }
    bool Connect() {
        m_mosq = mosquitto_new(m_name.c_str(), true, this);
        // The protocol version has to be set before connecting; without v5 there would be no
        // response topic or correlation data.
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_int_option(m_mosq, MOSQ_OPT_SEND_MAXIMUM, 4096);
        mosquitto_int_option(m_mosq, MOSQ_OPT_RECEIVE_MAXIMUM, 4096);
        mosquitto_message_v5_callback_set(m_mosq, &MqttCommands::OnMessage);
        if (mosquitto_connect(m_mosq, "127.0.0.1", m_port, 30) != MOSQ_ERR_SUCCESS) return false;
        mosquitto_subscribe(m_mosq, nullptr, m_replies.c_str(), 1);
        // "bench" in this topic is the --id that main gives the gateway.
        mosquitto_subscribe(m_mosq, nullptr, "orvix/gateways/bench/devices/+", 1);
        return mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
    }
    // Waits until the gateway has announced every device (its subscriptions are then in place).
    bool WaitHeld(long count, int timeoutMs) {
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < until) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (static_cast<long>(m_held.size()) >= count) return true;
            }
            usleep(20000);
        }
        return false;
    }
    CommandRun Run(const std::string& prefix, double seconds) {
        m_prefix = prefix;
        m_until = MonotonicNs() + static_cast<uint64_t>(seconds * 1e9);
        const uint64_t start = MonotonicNs();
        for (int s = 0; s < kClientWindow; ++s) Issue(s);
        // Requests still open 10 s after the end of issuing are given up, so a lost reply cannot
        // hang the run.
        const uint64_t hardEnd = m_until + 10000000000ull;
        while (m_inFlight.load() > 0 && MonotonicNs() < hardEnd) usleep(1000);
        if (m_inFlight.load() > 0)
            Say("gateway: %ld requests unanswered at the end", m_inFlight.load());
        CommandRun r;
        r.perSecond = static_cast<double>(m_done.load()) / ((MonotonicNs() - start) / 1e9);
        std::lock_guard<std::mutex> lock(m_mutex);
        r.rttUs = m_rtt;
        return r;
    }
    uint64_t Failed() const { return m_failed.load(); }

private:
    // Runs on the thread of Run for the first requests and on mosquitto's network thread for the
    // later ones. The slot number travels as correlation data and finds m_sentNs[s] again when the
    // reply comes, so the start time is stored before publishing. The running count spreads the
    // requests over the devices: client 3 begins at device 3 * 64 = 192 and goes on from 999 to 0.
    void Issue(int s) {
        m_sentNs[s] = MonotonicNs();
        const std::string topic = "orvix/devices/" +
                                  DeviceId(m_prefix, (m_offset + m_next.fetch_add(1)) % kDevices) +
                                  "/commands/21";
        // Sent in the machine's own byte order, which is enough as the same process reads it back;
        // the gateway has to echo the four bytes unchanged.
        int32_t corr = s;
        mosquitto_property* props = nullptr;
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, self_replies().c_str());
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, &corr, sizeof corr);
        ++m_inFlight;
        if (mosquitto_publish_v5(m_mosq, nullptr, topic.c_str(), 2, "{}", 1, false, props) !=
            MOSQ_ERR_SUCCESS) {
            --m_inFlight;
        }
        // mosquitto_publish_v5 does not take over the list, so it is freed whether or not the
        // publish worked.
        mosquitto_property_free_all(&props);
    }
    static void OnMessage(mosquitto*, void* user, const mosquitto_message* msg,
                          const mosquitto_property* props) {
        auto* self = static_cast<MqttCommands*>(user);
        // Anything not on this client's reply topic came through the other subscription, as a
        // device announcement. The search expects the JSON without spaces around the colon.
        if (self->m_replies != msg->topic) {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            std::string payload(static_cast<const char*>(msg->payload), msg->payloadlen);
            if (payload.find("\"online\":true") != std::string::npos)
                self->m_held.insert(msg->topic);
            return;
        }
        void* data = nullptr;
        uint16_t len = 0;
        // The value arrives as an allocated copy that has to be freed on both paths; when the
        // property is missing, data stays null, which free accepts. The length check keeps the
        // memcpy below within the copy.
        if (!mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len,
                                            false) ||
            len != 4) {
            std::free(data);
            return;
        }
        int32_t s = 0;
        std::memcpy(&s, data, sizeof s);
        std::free(data);
        if (s < 0 || s >= kClientWindow) return;
        const uint64_t now = MonotonicNs();
        // The prefix {"result":0 is 11 characters long, and the payload has to be longer than
        // that. Other results count as failed and add no round trip.
        const bool ok = msg->payloadlen > 11 && std::memcmp(msg->payload, "{\"result\":0", 11) == 0;
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            if (ok) self->m_rtt.push_back((now - self->m_sentNs[s]) / 1e3);
        }
        (ok ? self->m_done : self->m_failed)++;
        --self->m_inFlight;
        if (now < self->m_until) self->Issue(s);
    }

    const std::string& self_replies() const { return m_replies; }

    const uint16_t m_port;
    const std::string m_name, m_replies;
    const long m_offset;  // this client's first device: the clients spread over the devices
    mosquitto* m_mosq = nullptr;
    std::string m_prefix;
    uint64_t m_until = 0;
    uint64_t m_sentNs[kClientWindow] = {};
    std::atomic<long> m_next{0}, m_inFlight{0};
    std::atomic<uint64_t> m_done{0}, m_failed{0};
    std::mutex m_mutex;
    std::vector<double> m_rtt;
    std::set<std::string> m_held;
};

// Every device sends records back to back for `seconds`; records answered 0 per second.
double RecordRun(uint16_t port, const std::string& prefix, double seconds) {
    std::vector<std::unique_ptr<devsim::DeviceSim>> devices;
    for (long i = 0; i < kDevices; ++i) {
        devsim::Options o;
        o.port = port;
        o.id = DeviceId(prefix, i);
        auto d = std::make_unique<devsim::DeviceSim>(o);
        // One device that fails makes the whole run 0, as a rate from fewer devices could not be
        // compared.
        if (!d->Connect() || !d->Register(10000)) {
            Say("records: device %s did not register: %s", o.id.c_str(), d->LastError().c_str());
            return 0;
        }
        devices.push_back(std::move(d));
    }
    usleep(500000);  // the gateway announces them; the library marks them reachable
    std::atomic<uint64_t> acked{0};
    std::atomic<bool> go{false};
    std::atomic<uint64_t> end{0};  // set when every driver thread exists
    std::vector<std::thread> drivers;
    for (auto& d : devices) {
        drivers.emplace_back([&, dev = d.get()] {
            while (!go.load()) usleep(1000);
            uint64_t seq = 1;
            while (MonotonicNs() < end.load()) {
                // SendReport blocks until the answer or the time-out, so a device has one record
                // open at a time. With 1000 devices, 50000 records/s therefore need a mean answer
                // time of 20 ms or less. The sequence number advances on acceptance only;
                // otherwise the same number is sent again.
                auto a = dev->SendReport(92, devsim::RecordReportText(dev->IdText(), seq),
                                         kRecordTimeoutMs);
                if (a && a->find("\"result\":0") != std::string::npos) {
                    ++acked;
                    ++seq;
                }
            }
        });
    }
    const uint64_t start = MonotonicNs();
    // end has to be set before go: a thread that sees go with end still 0 would leave its loop at
    // once. Starting the clock here leaves thread creation out of the measurement.
    end = start + static_cast<uint64_t>(seconds * 1e9);
    go = true;
    for (auto& t : drivers) t.join();
    const double perSecond = acked.load() / ((MonotonicNs() - start) / 1e9);
    for (auto& d : devices) d->Close();
    return perSecond;
}

void CommandRows(const CommandRun& gw, CommandRun& lib) {
    // Percentile sorts in place, hence the copy of the const argument.
    CommandRun g = gw;
    const std::string section = "6 gateway";
    // The label and the target text repeat kDevices, kWindow, kClients and kCommandTarget by hand
    // and must be kept in step with them.
    Row(section, "commands/s end to end, 1000 devices, window 256 (4 MQTT clients)",
        Fmt(g.perSecond, 0), Fmt(lib.perSecond, 0), Fmt(g.perSecond / lib.perSecond, 2),
        ">= 20000/s", Verdict(g.perSecond >= kCommandTarget));
    for (double q : {0.5, 0.99}) {
        double gq = Percentile(g.rttUs, q), lq = Percentile(lib.rttUs, q);
        Row(section, std::string("command round trip ") + (q == 0.5 ? "p50" : "p99") + " (us)",
            Fmt(gq, 0), Fmt(lq, 0), Fmt(gq / lq, 2), "-", "-");
    }
}

}  // namespace

int main() {
    // The floor of 0.05 gives runs of 5.0 * 0.05 = 0.25 s; text that is not a number reads as 0
    // and is raised to it too.
    if (const char* s = std::getenv("BENCH_SCALE")) g_scale = std::max(0.05, std::atof(s));
    const double seconds = 5.0 * g_scale;
    RaiseDescriptorLimit();
    signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    // Declared before the servers, so it is destroyed after them and the directory outlives the
    // processes that log into it.
    TempDir dir("orvix-bench-gateway");
    Say("gateway benchmark: %ld devices, window %d, %.1f s per run, %d usable cores%s%s", kDevices,
        kWindow, seconds, UsableCores(), std::getenv("BENCH_GATEWAY_ARGS") ? ", gateway " : "",
        std::getenv("BENCH_GATEWAY_ARGS") ? std::getenv("BENCH_GATEWAY_ARGS") : "");

    // Baselines: the library directly.
    CommandRun lib;
    double libRecords = 0;
    {
        LibraryHost host;
        if (!host.Start(dir.Path(), 3)) return 1;
        Child fleet;
        if (!StartFleet(fleet, host.Port(), "DIRECT")) {
            Say("the fleet did not register with the library");
            return 1;
        }
        usleep(300000);
        lib = DirectCommands().Run("DIRECT", seconds);
        fleet.Finish(5000);
        libRecords = RecordRun(host.Port(), "DIRREC", seconds);
        host.Stop();
    }
    Say("library: %.0f commands/s, %.0f records/s", lib.perSecond, libRecords);

    // The gateway with its broker.
    const uint16_t brokerPort = FreePort(), devicePort = FreePort();
    {
        // The inner scope closes the file, and so flushes it, before the broker reads it.
        std::ofstream conf(dir.Path() + "/mosquitto.conf");
        conf << "listener " << brokerPort
             << " 127.0.0.1\nallow_anonymous true\nmax_inflight_messages 0\n"
             << "max_queued_messages 100000\n"
             << (geteuid() == 0 ? "user root\n" : "");
    }
    Server broker, gateway;
    if (!broker.Start({"mosquitto", "-c", dir.Path() + "/mosquitto.conf"},
                      dir.Path() + "/mosquitto.log") ||
        !WaitPort(brokerPort, 5000)) {
        Say("mosquitto did not start (installed? PATH holds /usr/sbin?)");
        return 1;
    }
    std::vector<std::string> gatewayArgs = {GatewayProgram(),
                                            "--port",
                                            std::to_string(devicePort),
                                            "--mqtt",
                                            "127.0.0.1:" + std::to_string(brokerPort),
                                            "--id",
                                            "bench",
                                            "--log-dir",
                                            dir.Path(),
                                            "--log-level",
                                            "2"};
    for (const std::string& extra : ExtraGatewayArgs()) gatewayArgs.push_back(extra);
    if (!gateway.Start(gatewayArgs, dir.Path() + "/gateway.log") || !WaitPort(devicePort, 5000)) {
        Say("orvix-gateway did not start");
        return 1;
    }
    std::vector<std::unique_ptr<MqttCommands>> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<MqttCommands>(brokerPort, c));
        if (!clients.back()->Connect()) return 1;
    }
    CommandRun gw;
    uint64_t failed = 0;
    {
        Child fleet;
        if (!StartFleet(fleet, devicePort, "GATEWAY") || !clients[0]->WaitHeld(kDevices, 30000)) {
            Say("the fleet did not come up through the gateway");
            return 1;
        }
        std::vector<CommandRun> runs(kClients);
        std::vector<std::thread> threads;
        for (int c = 0; c < kClients; ++c) {
            threads.emplace_back([&, c] { runs[c] = clients[c]->Run("GATEWAY", seconds); });
        }
        for (auto& t : threads) t.join();
        for (int c = 0; c < kClients; ++c) {
            // The clients run at the same time, so their rates add up: four at 5000/s make
            // 20000/s. Merging the samples gives percentiles over all requests, not a mean of four
            // percentiles.
            gw.perSecond += runs[c].perSecond;
            gw.rttUs.insert(gw.rttUs.end(), runs[c].rttUs.begin(), runs[c].rttUs.end());
            failed += clients[c]->Failed();
        }
        fleet.Finish(5000);
    }
    Say("gateway: %.0f commands/s (%llu not answered 0)", gw.perSecond,
        static_cast<unsigned long long>(failed));
    const double gwRecords = RecordRun(devicePort, "GWREC", seconds);
    Say("gateway: %.0f records/s acknowledged", gwRecords);
    gateway.Stop();
    broker.Stop();

    CommandRows(gw, lib);
    // If the library's record run gave 0, the division yields infinity or NaN, and Fmt prints a
    // dash.
    Row("6 gateway", "records/s acknowledged (after PUBACK), 1000 devices", Fmt(gwRecords, 0),
        Fmt(libRecords, 0), Fmt(gwRecords / libRecords, 2), ">= 50000/s",
        Verdict(gwRecords >= kRecordTarget));
    // A missed target shows in the verdicts, not in the exit status; 1 stands for a failed set-up.
    return 0;
}
