// Test harness of the gateway: a real mosquitto broker on a free loopback port with a config
// file the test writes, orvix-gateway as a child process, MQTT clients on libmosquitto and
// simulated devices. Every process is started and stopped by its process id; every wait is
// bounded.
#pragma once

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DeviceSim.h"

namespace gwtest {

using Clock = std::chrono::steady_clock;

inline std::string GatewayBinary() {
    return std::string(ORVIX_BINARY_DIR) + "/tools/orvix-gateway";
}

// A port of 127.0.0.1 that was free a moment ago.
inline uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, which makes the kernel choose a free port at bind; getsockname then reads
    // which one it was. Nothing holds the port after the close.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Probes with a real connection that is closed at once, so the server under test sees a
// short-lived client for each successful probe.
inline bool PortAccepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Polls pred every 20 ms until it holds or timeoutMs pass.
inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The predicate is tested before the deadline, so it runs at least once even with a timeout of
    // 0, and once more after the last sleep.
    while (!pred()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Owns a fresh directory and deletes it with its contents. Broker and Gateway keep a reference to
// it, so declare it before them: they are then destroyed first, while their files still exist.
class TempDir {
public:
    TempDir() {
        // A writable array, because mkdtemp replaces the XXXXXX in place.
        char pattern[] = "/tmp/orvix-gw-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made != nullptr ? made : "";
    }
    ~TempDir() {
        // The path is empty when mkdtemp failed, and then there is nothing to remove.
        if (!m_path.empty()) {
            std::string cmd = "rm -rf '" + m_path + "'";
            if (std::system(cmd.c_str()) != 0)
                std::fprintf(stderr, "could not remove %s\n", m_path.c_str());
        }
    }
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    void Write(const std::string& name, const std::string& text) const {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before a child process is started to read it.
        std::ofstream(File(name)) << text;
    }

private:
    std::string m_path;
};

// A child process with its standard output and error in a log file.
class Process {
public:
    ~Process() { Kill(); }

    // True means that the fork worked, not that the program runs: a failed exec shows up only
    // later, as exit status 127. Broker and Gateway therefore also wait for their port.
    bool Start(const std::vector<std::string>& argv, const std::string& logPath) {
        m_pid = fork();
        if (m_pid == 0) {
            // Runs after the fork, so the changed environment belongs to the child and the test
            // process keeps its own.
            AddLeakSuppressions();
            // Appending keeps the output of earlier runs when the same log is used again after a
            // restart.
            FILE* log = std::fopen(logPath.c_str(), "a");
            if (log != nullptr) {
                dup2(fileno(log), STDOUT_FILENO);
                dup2(fileno(log), STDERR_FILENO);
            }
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // _exit skips the exit handlers and the stdio buffers that the child inherited from
            // the test process.
            _exit(127);
        }
        return m_pid > 0;
    }

    // Sends sig and waits up to timeoutMs; the exit status (WEXITSTATUS, or 128 + signal), or
    // -1 when it did not end in time.
    int Stop(int sig = SIGTERM, int timeoutMs = 10000) {
        // With no child left, this returns the status of the last one collected, or -1 if there
        // was none, so a second Stop does no harm.
        if (m_pid <= 0) return m_status;
        kill(m_pid, sig);
        return Wait(timeoutMs);
    }

    int Wait(int timeoutMs) {
        if (m_pid <= 0) return m_status;
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            // WNOHANG makes waitpid return at once, so the loop can keep its own deadline.
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                // Once the child is collected its pid may be given to another process, so it must
                // be forgotten before anyone signals it again.
                m_pid = -1;
                // A child that returns 3 gives 3; one ended by SIGTERM (15) gives 143, and by
                // SIGKILL (9) gives 137.
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return m_status;
            }
            // m_pid is kept on a timeout, so a later Stop, Wait or Kill still reaches the child.
            if (Clock::now() >= until) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The last resort, also used by the destructor. SIGKILL can't be caught and ends a paused
    // process too, so the waitpid has no deadline; it collects the child so that no zombie stays.
    // m_status is not updated here.
    void Kill() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    // True until the child has been collected: one that ended by itself still counts as running
    // until Wait, Stop or Kill is called.
    bool Running() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

private:
    // In a sanitized build: known leaks of the MQTT client library (tests/tools/gateway/lsan.supp).
    static void AddLeakSuppressions() {
        std::string options =
            std::getenv("LSAN_OPTIONS") != nullptr ? std::getenv("LSAN_OPTIONS") : "";
        // Options already set in the environment are kept and the new one is joined to them with a
        // colon.
        options += std::string(options.empty() ? "" : ":") + "suppressions=" ORVIX_SOURCE_DIR
                                                             "/tests/tools/gateway/lsan.supp";
        setenv("LSAN_OPTIONS", options.c_str(), 1);
    }

    // Above 0 while a child is waiting to be collected, otherwise -1.
    pid_t m_pid = -1;
    int m_status = -1;
};

// mosquitto on a free loopback port; `extra` lines go into its config after the listener.
class Broker {
public:
    // A non-empty listener replaces the whole default block, including allow_anonymous, so it must
    // bring its own port. Start probes m_port, so call SetPort first unless that listener uses the
    // port from Port().
    explicit Broker(const TempDir& dir, std::string extra = "", std::string listener = "")
        : m_dir(dir), m_port(FreePort()) {
        std::string conf = listener.empty() ? "listener " + std::to_string(m_port) +
                                                  " 127.0.0.1\nallow_anonymous true\n"
                                            : listener;
        conf += "max_queued_messages 100000\nmax_inflight_messages 1000\n" + extra + "\n";
        // Started as root, the broker would change to its own user, who cannot write here.
        if (geteuid() == 0) conf += "user root\n";
        m_dir.Write("mosquitto.conf", conf);
    }
    ~Broker() { Stop(); }

    bool Start() {
        if (!m_process.Start({ORVIX_MOSQUITTO, "-c", m_dir.File("mosquitto.conf")},
                             m_dir.File("mosquitto.log"))) {
            return false;
        }
        // Returns true only when the broker takes connections, so clients can connect right away.
        return WaitUntil([&] { return PortAccepts(m_port); }, 5000);
    }
    // A paused broker doesn't act on SIGTERM until it is resumed, so this can use up the 5
    // seconds; the destructor of m_process then kills what is left.
    void Stop() { m_process.Stop(SIGTERM, 5000); }
    // Gone at once, paused or not: nothing it held in memory is saved.
    void Kill() { m_process.Stop(SIGKILL, 5000); }
    // SIGSTOP / SIGCONT: a broker that takes no packets for a while.
    void Pause(bool paused) { kill(m_process.Pid(), paused ? SIGSTOP : SIGCONT); }
    uint16_t Port() const { return m_port; }
    // For configs that set their own listeners.
    void SetPort(uint16_t port) { m_port = port; }

private:
    const TempDir& m_dir;
    uint16_t m_port;
    Process m_process;
};

// One received message, copied out of the library's memory. hasCorrelation tells correlation data
// that is empty from none at all.
struct Message {
    std::string topic;
    std::string payload;
    std::string correlation;
    bool hasCorrelation = false;
    bool retained = false;
};

// With v5 false the client speaks MQTT 3.1.1, and Publish leaves out the response topic and
// correlation data. Set an id along with cleanSession false, since a generated id differs for each
// client and can't resume an earlier session. qos applies to subscriptions; Publish uses 1.
struct ClientOptions {
    bool v5 = true;
    bool cleanSession = true;
    std::string id;  // empty: a generated one
    int qos = 1;
};

// An MQTT client on its own network thread that records every message it receives.
class Client {
public:
    explicit Client(uint16_t port, ClientOptions options = ClientOptions())
        : m_port(port), m_options(std::move(options)) {
        static std::once_flag once;
        // The library's global set-up has to come before the first mosquitto_new, and runs once
        // per process.
        std::call_once(once, [] { mosquitto_lib_init(); });
        static std::atomic<int> counter{0};
        // The pid keeps test processes that share a broker apart and the counter keeps clients
        // within one process apart; a broker drops the older of two connections with the same id.
        std::string id = m_options.id.empty() ? "gwtest-" + std::to_string(getpid()) + "-" +
                                                    std::to_string(++counter)
                                              : m_options.id;
        // Passing this makes it the self argument of the callbacks below, which are plain
        // functions without captures.
        m_mosq = mosquitto_new(id.c_str(), m_options.cleanSession, this);
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION,
                             m_options.v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
        // After a lost connection the network thread tries again at a fixed delay of one second.
        mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
        mosquitto_connect_v5_callback_set(
            m_mosq, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
                auto* c = static_cast<Client*>(self);
                std::lock_guard<std::mutex> lock(c->m_mutex);
                // Counts accepted connections only, reconnects included; a refusal has a non-zero
                // rc.
                if (rc == 0) ++c->m_connects;
                c->m_cv.notify_all();
            });
        mosquitto_subscribe_v5_callback_set(
            m_mosq, [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
                auto* c = static_cast<Client*>(self);
                std::lock_guard<std::mutex> lock(c->m_mutex);
                ++c->m_subacks;
                c->m_cv.notify_all();
            });
        mosquitto_message_v5_callback_set(m_mosq, &Client::OnMessage);
    }
    ~Client() {
        mosquitto_disconnect(m_mosq);
        // Without force this waits for the network thread to end, which the disconnect before it
        // brings about. The callbacks use the mutex and the message list, so the thread must be
        // gone before those members are destroyed.
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }

    bool Connect() {
        if (mosquitto_connect(m_mosq, "127.0.0.1", m_port, 30) != MOSQ_ERR_SUCCESS) return false;
        // The broker's answer is handled on the network thread, so it has to be started before the
        // wait below can succeed.
        mosquitto_loop_start(m_mosq);
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_connects > 0; });
    }
    // Compare two readings to see whether the client has reconnected in between.
    int Connects() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connects;
    }

    bool Subscribe(const std::string& filter) {
        int before = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Read before the request goes out, because the acknowledgement may arrive before the
            // wait begins. Acknowledgements are counted, not matched to a request, so make one
            // Subscribe call at a time on a client.
            before = m_subacks;
        }
        if (mosquitto_subscribe(m_mosq, nullptr, filter.c_str(), m_options.qos) != MOSQ_ERR_SUCCESS)
            return false;
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_subacks > before; });
    }

    // True means that the library accepted the message, not that the broker has confirmed it.
    bool Publish(const std::string& topic, const std::string& payload,
                 const std::string& responseTopic = "", const std::string* correlation = nullptr) {
        mosquitto_property* props = nullptr;
        if (m_options.v5 && !responseTopic.empty()) {
            mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
        }
        if (m_options.v5 && correlation != nullptr) {
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation->data(),
                                          static_cast<uint16_t>(correlation->size()));
        }
        int rc =
            mosquitto_publish_v5(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), 1, false, props);
        // The property list stays with the caller, so it is freed whether or not the publish
        // succeeded.
        mosquitto_property_free_all(&props);
        return rc == MOSQ_ERR_SUCCESS;
    }

    // The first message (after `from` earlier ones) that pred accepts, within timeoutMs.
    std::optional<Message> WaitFor(const std::function<bool(const Message&)>& pred,
                                   int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::optional<Message> found;
        // Each wake-up searches the whole list, so a message received before the call also
        // matches; call Clear first when only new ones count. pred runs with m_mutex held and must
        // not call methods of this client that lock it, or it would deadlock.
        m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const Message& m : m_messages) {
                if (pred(m)) {
                    // Copied, because the list may change as soon as the lock is released.
                    found = m;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::optional<Message> WaitTopic(const std::string& topic, int timeoutMs = 5000) {
        return WaitFor([&](const Message& m) { return m.topic == topic; }, timeoutMs);
    }
    // Waits for a message on topic with exactly this payload.
    bool WaitPayload(const std::string& topic, const std::string& payload, int timeoutMs = 5000) {
        return WaitFor([&](const Message& m) { return m.topic == topic && m.payload == payload; },
                       timeoutMs)
            .has_value();
    }
    // Counts what has arrived so far without waiting. pred runs under the lock here too.
    size_t Count(const std::function<bool(const Message&)>& pred) {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const Message& m : m_messages) n += pred(m) ? 1 : 0;
        return n;
    }
    std::vector<Message> Messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.clear();
    }

    // A v5 request: publishes with a response topic and correlation data, waits for the answer.
    std::optional<Message> Request(const std::string& topic, const std::string& payload,
                                   const std::string& responseTopic, const std::string& correlation,
                                   int timeoutMs = 5000) {
        // The caller must already be subscribed to responseTopic. Use new correlation data for
        // each request, since an earlier answer still in the list would match again.
        if (!Publish(topic, payload, responseTopic, &correlation)) return std::nullopt;
        return WaitFor(
            [&](const Message& m) {
                return m.topic == responseTopic && m.hasCorrelation && m.correlation == correlation;
            },
            timeoutMs);
    }

    // The client keeps ownership; the handle must not be destroyed by the caller or used after the
    // client is gone.
    mosquitto* Handle() { return m_mosq; }

private:
    // Runs on the network thread. The message is copied in full before the lock is taken, as msg
    // belongs to the library and is valid only during the callback.
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg,
                          const mosquitto_property* props) {
        auto* c = static_cast<Client*>(self);
        Message m;
        m.topic = msg->topic;
        if (msg->payloadlen > 0)
            m.payload.assign(static_cast<const char*>(msg->payload), msg->payloadlen);
        m.retained = msg->retain;
        void* data = nullptr;
        uint16_t len = 0;
        // The library hands back its own allocated copy of the data, which has to be freed here;
        // without the property data stays null, and free accepts that.
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
            m.hasCorrelation = true;
            if (data != nullptr) m.correlation.assign(static_cast<const char*>(data), len);
        }
        std::free(data);
        std::lock_guard<std::mutex> lock(c->m_mutex);
        c->m_messages.push_back(std::move(m));
        c->m_cv.notify_all();
    }

    const uint16_t m_port;
    const ClientOptions m_options;
    mosquitto* m_mosq = nullptr;
    // Guards m_messages, m_connects and m_subacks, which the network thread writes and the test
    // thread reads.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Message> m_messages;
    int m_connects = 0;
    int m_subacks = 0;
};

// orvix-gateway as a child process on a free device port.
class Gateway {
public:
    // The device port is chosen once, so a gateway that is stopped and started again returns on
    // the same port and its devices can reconnect.
    Gateway(const TempDir& dir, uint16_t brokerPort, std::string id = "gw1")
        : m_dir(dir), m_brokerPort(brokerPort), m_id(std::move(id)), m_devicePort(FreePort()) {}
    ~Gateway() { Stop(); }

    bool Start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {GatewayBinary(),
                                         "--port",
                                         std::to_string(m_devicePort),
                                         "--mqtt",
                                         "127.0.0.1:" + std::to_string(m_brokerPort),
                                         "--id",
                                         m_id,
                                         "--log-dir",
                                         m_dir.Path(),
                                         "--log-level",
                                         "1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // The id is part of the log name, so gateways with different ids can share one directory.
        if (!m_process.Start(argv, m_dir.File("gateway-" + m_id + ".log"))) return false;
        // An open device port says nothing about the broker connection; use WaitHeld to wait for
        // that.
        return WaitUntil([&] { return PortAccepts(m_devicePort); }, 5000);
    }
    int Stop(int sig = SIGTERM) { return m_process.Stop(sig, 10000); }
    // Sends the signal without waiting for its effect, and does nothing once the process has been
    // collected.
    void Signal(int sig) {
        if (m_process.Running()) kill(m_process.Pid(), sig);
    }
    Process& Proc() { return m_process; }
    uint16_t DevicePort() const { return m_devicePort; }
    const std::string& Id() const { return m_id; }
    // Returns the output of all runs so far under this id, because restarts append to the same
    // file.
    std::string Log() const {
        std::ifstream in(m_dir.File("gateway-" + m_id + ".log"));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    const TempDir& m_dir;
    const uint16_t m_brokerPort;
    const std::string m_id;
    const uint16_t m_devicePort;
    Process m_process;
};

// A simulated device connected and registered to a gateway's device port.
inline std::unique_ptr<devsim::DeviceSim> Device(uint16_t port, const std::string& id) {
    devsim::Options o;
    o.port = port;
    o.id = id;
    auto dev = std::make_unique<devsim::DeviceSim>(o);
    // A failed connect or registration marks the test as failed but does not stop it; the device
    // is returned either way.
    EXPECT_TRUE(dev->Connect()) << dev->LastError();
    EXPECT_TRUE(dev->Register(5000)) << dev->LastError();
    return dev;
}

// The "result" member of a device-side answer text, or -1.
inline int ResultOf(const std::optional<std::string>& answer) {
    // A plain text search, not a JSON parser: it takes the first "result" and the number after the
    // next colon, so {"result": 5} gives 5. A value that isn't a number gives 0, and a real result
    // of -1 looks the same as a missing one.
    if (!answer) return -1;
    size_t at = answer->find("\"result\"");
    if (at == std::string::npos) return -1;
    at = answer->find(':', at);
    return at == std::string::npos ? -1 : std::atoi(answer->c_str() + at + 1);
}

// The retained online state of device id at gateway gw, as the gateway publishes it.
inline std::string DeviceTopic(const std::string& gw, const std::string& id) {
    return "orvix/gateways/" + gw + "/devices/" + id;
}
inline bool IsOnlineState(const Message& m) {
    // Matches this exact spelling, without a space after the colon.
    return m.payload.find("\"online\":true") != std::string::npos;
}

// Waits until the gateway is on line (every broker connection up) and holds the device (its
// command subscription is then in place).
inline bool WaitHeld(Client& watcher, const std::string& gw, const std::string& id,
                     int timeoutMs = 5000) {
    // The watcher must already be subscribed to both topics. Each wait gets the full timeout, so
    // the call can take up to twice timeoutMs, 10 seconds by default. Messages already recorded
    // count, so after a restart call Clear on the watcher first.
    return watcher.WaitPayload("orvix/gateways/" + gw + "/state", "online", timeoutMs) &&
           watcher
               .WaitFor(
                   [&](const Message& m) {
                       return m.topic == DeviceTopic(gw, id) && IsOnlineState(m);
                   },
                   timeoutMs)
               .has_value();
}

}  // namespace gwtest
