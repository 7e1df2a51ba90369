// The gateway carrying traffic through faults: simulated devices send heartbeats and numbered
// records, a client sends commands to random devices, the broker is restarted (and the gateway
// killed with -9 and started again, when asked). At the end: every record acknowledged to a
// device reached a persistent subscriber at least once, every command was answered, and no
// retained state claims a device that is gone.
//
// The short form runs in the test command; the long one (`make soak-gateway`) takes its plan
// from the environment: ORVIX_SOAK_SECONDS, _DEVICES, _HEARTBEAT_MS, _RECORD_MS,
// _COMMANDS_PER_S, _BROKER_RESTARTS, _KILL_GATEWAY (1: once, half way), _REPORT_CONNECTIONS,
// _MIN_HEARTBEATS. It prints a progress line every _PROGRESS_S and the table at the end.
#include <map>
#include <random>

#include "GatewayHarness.h"
#include "Lane.h"

namespace gwtest {
namespace {

using Clock = std::chrono::steady_clock;

// Unset and empty both mean the fallback. Text that is not a number becomes 0, as atol gives it.
long EnvOr(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atol(v) : fallback;
}

// Every field reads its variable when a Plan is created, so the values are fixed for the run. The
// fallbacks are the short form.
struct Plan {
    long seconds = EnvOr("ORVIX_SOAK_SECONDS", 20);
    long devices = EnvOr("ORVIX_SOAK_DEVICES", 8);
    long heartbeatMs = EnvOr("ORVIX_SOAK_HEARTBEAT_MS", 1);
    long recordMs = EnvOr("ORVIX_SOAK_RECORD_MS", 25);
    long commandsPerS = EnvOr("ORVIX_SOAK_COMMANDS_PER_S", 50);
    long brokerRestarts = EnvOr("ORVIX_SOAK_BROKER_RESTARTS", 1);
    bool killGateway = EnvOr("ORVIX_SOAK_KILL_GATEWAY", 0) != 0;
    long reportConnections = EnvOr("ORVIX_SOAK_REPORT_CONNECTIONS", 1);
    long minHeartbeats = EnvOr("ORVIX_SOAK_MIN_HEARTBEATS", 50000);
    long progressS = EnvOr("ORVIX_SOAK_PROGRESS_S", 60);
};

// Ids are padded to 20 characters, the length OnMessage cuts out of the topic: 7 becomes "SOAK",
// fifteen zeros and "7". The min keeps the unsigned subtraction from wrapping for longer numbers.
std::string SoakId(long i) {
    const std::string digits = std::to_string(i);
    return "SOAK" + std::string(16 - std::min<size_t>(16, digits.size()), '0') + digits;
}

// A persistent 3.1.1 session on the record topics: counts each device's records by number.
class RecordSink {
public:
    explicit RecordSink(uint16_t port) {
        // The fixed client id with clean session off lets the broker keep the subscription and
        // queue QoS 1 records while the sink is disconnected.
        m_mosq = mosquitto_new("gwtest-soak-sink", false, this);
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
        // Subscribing in the connect callback repeats it after each reconnect, so the sink also
        // recovers if the broker has lost its session.
        mosquitto_connect_callback_set(m_mosq, [](mosquitto* m, void*, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, "orvix/devices/+/events/record", 1);
        });
        mosquitto_message_callback_set(m_mosq, &RecordSink::OnMessage);
        m_ok = mosquitto_connect(m_mosq, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
               mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
    }
    ~RecordSink() {
        // The order matters: without force, loop_stop waits for the network thread to end, which
        // it does after the disconnect. Only then may the handle go, as that thread runs callbacks
        // that use this object.
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    bool Ok() const { return m_ok; }

    // Of records 1..acknowledged of device id: how many never arrived.
    uint64_t Missing(const std::string& id, uint64_t acknowledged) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A device that was never heard of gets an empty list here, so all its acknowledged
        // records count as missing.
        const std::vector<uint32_t>& seen = m_seen[id];
        uint64_t missing = 0;
        // The size is tested before the index. With acknowledged = 3 and counts {0, 1, 0, 2},
        // record 2 is the one missing.
        for (uint64_t n = 1; n <= acknowledged; ++n) missing += n >= seen.size() || seen[n] == 0;
        return missing;
    }
    void Totals(uint64_t& distinct, uint64_t& duplicates) {
        std::lock_guard<std::mutex> lock(m_mutex);
        distinct = duplicates = 0;
        for (const auto& d : m_seen) {
            // A record seen three times adds 1 to distinct and 2 to duplicates. Duplicates are
            // reported but not failed, since QoS 1 allows them.
            for (uint32_t c : d.second) {
                distinct += c > 0;
                duplicates += c > 1 ? c - 1 : 0;
            }
        }
    }

private:
    // Runs on the library's network thread while the test reads the counts, hence the lock.
    // Messages that do not have the expected form are ignored.
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg) {
        auto* s = static_cast<RecordSink*>(self);
        const std::string payload(static_cast<const char*>(msg->payload),
                                  static_cast<size_t>(std::max(0, msg->payloadlen)));
        const size_t at = payload.find("\"credenceNo\":\"C");
        const std::string topic = msg->topic;
        const size_t idAt = std::strlen("orvix/devices/");
        // The topic must hold 20 more characters after the prefix, or substr below would return a
        // shorter id.
        if (at == std::string::npos || topic.size() < idAt + 20) return;
        // The marker is 15 characters long, so the digits start right behind it; parsing stops at
        // the first character that is not a digit, and "C0007" gives 7.
        const uint64_t n = std::strtoull(payload.c_str() + at + 15, nullptr, 10);
        // 0 means that no number was found. The upper limit keeps a garbled number from growing
        // the list without bound.
        if (n == 0 || n > 10000000) return;
        std::lock_guard<std::mutex> lock(s->m_mutex);
        std::vector<uint32_t>& seen = s->m_seen[topic.substr(idAt, 20)];
        // The list grows by 1024 entries beyond the number, so that it is not resized for every
        // record.
        if (seen.size() <= n) seen.resize(n + 1024);
        ++seen[n];
    }

    mosquitto* m_mosq = nullptr;
    bool m_ok = false;
    std::mutex m_mutex;
    std::map<std::string, std::vector<uint32_t>> m_seen;
};

// A v5 client with a persistent session that sends commands by name with an empty payload and
// collects their answers by correlation data.
class CommandClient {
public:
    explicit CommandClient(uint16_t port) {
        // In MQTT 5 a session ends with its connection unless an expiry is given. Clean start off
        // together with 3600 s lets answers wait at the broker during a restart.
        m_mosq = mosquitto_new("gwtest-soak-commands", false, this);
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
        mosquitto_connect_v5_callback_set(
            m_mosq, [](mosquitto* m, void*, int rc, int, const mosquitto_property*) {
                if (rc == 0) mosquitto_subscribe(m, nullptr, "soak/answers", 1);
            });
        mosquitto_message_v5_callback_set(m_mosq, &CommandClient::OnMessage);
        mosquitto_property* props = nullptr;
        mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 3600);
        m_ok = mosquitto_connect_bind_v5(m_mosq, "127.0.0.1", port, 30, nullptr, props) ==
                   MOSQ_ERR_SUCCESS &&
               mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
        // The property list stays the caller's, so it is freed whether or not the connection
        // succeeded.
        mosquitto_property_free_all(&props);
    }
    ~CommandClient() {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    bool Ok() const { return m_ok; }

    // The running number serves as correlation data, and m_sentTo[n - 1] is the device of command
    // n. A publish the library rejects takes back both the number and the entry, so numbers stay
    // without gaps and the next command reuses this one.
    void Send(const std::string& deviceId) {
        const std::string correlation = std::to_string(++m_sent);
        m_sentTo.push_back(deviceId);
        mosquitto_property* props = nullptr;
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, "soak/answers");
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size()));
        const std::string topic = "orvix/devices/" + deviceId + "/commands/READ_TIME";
        if (mosquitto_publish_v5(m_mosq, nullptr, topic.c_str(), 0, nullptr, 1, false, props) !=
            MOSQ_ERR_SUCCESS) {
            --m_sent;  // not handed to the client library: not counted
            m_sentTo.pop_back();
        }
        mosquitto_property_free_all(&props);
    }
    uint64_t Sent() const { return m_sent; }
    // The first few commands without an answer, as "number:device".
    std::string Unanswered() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string out;
        // The text is cut off at about 300 characters, so that a run with many losses keeps a
        // readable message.
        for (uint64_t n = 1; n <= m_sent && out.size() < 300; ++n) {
            if (m_results.count(std::to_string(n)) == 0)
                out += std::to_string(n) + ":" + m_sentTo[n - 1] + " ";
        }
        return out;
    }
    size_t Answered() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_results.size();
    }
    // Answers by "result", and how many answers came more than once.
    std::map<int, uint64_t> ByResult(uint64_t& repeated) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::map<int, uint64_t> out;
        // Each command counts once here, under its first result; further answers appear in
        // `repeated` alone.
        for (const auto& r : m_results) ++out[r.second];
        repeated = m_repeated;
        return out;
    }

private:
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg,
                          const mosquitto_property* props) {
        auto* c = static_cast<CommandClient*>(self);
        void* data = nullptr;
        uint16_t len = 0;
        // Without correlation data an answer cannot be assigned to a command, so it is ignored. On
        // success the library returns an allocated copy, which has to be freed.
        if (!mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false))
            return;
        const std::string correlation(static_cast<const char*>(data), len);
        std::free(data);
        const std::string payload(static_cast<const char*>(msg->payload),
                                  static_cast<size_t>(std::max(0, msg->payloadlen)));
        std::lock_guard<std::mutex> lock(c->m_mutex);
        // emplace keeps the first result and reports whether it was new, so a second answer to the
        // same command raises m_repeated and does not hide another command's missing one.
        if (!c->m_results.emplace(correlation, ResultOf(payload)).second) ++c->m_repeated;
    }

    mosquitto* m_mosq = nullptr;
    bool m_ok = false;
    uint64_t m_sent = 0;  // the sending thread only, as the next one
    std::vector<std::string> m_sentTo;
    std::mutex m_mutex;
    std::map<std::string, int> m_results;
    uint64_t m_repeated = 0;
};

// Retained states under the gateways that claim a device on line, read by a fresh client.
size_t RetainedOnline(uint16_t port, std::string& which) {
    Client reader(port);
    // The failure value is as far from 0 as can be, so a caller waiting for 0 tries again instead
    // of taking a failed connection for a good result.
    if (!reader.Connect() || !reader.Subscribe("orvix/gateways/+/devices/+")) return SIZE_MAX;
    // The broker sends its retained messages upon the subscription; this second is the time
    // allowed for them to arrive.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    size_t n = 0;
    for (const Message& m : reader.Messages()) {
        // The retained flag separates stored states from those published while the reader is
        // connected.
        if (m.retained && IsOnlineState(m)) {
            ++n;
            if (which.size() < 200) which += m.topic + " ";
        }
    }
    return n;
}

// One thread per simulated device. The threads hold `this` and references into `lanes`, so the
// object must stay where it is and the vector must not change while they run.
struct Lanes {
    std::vector<std::unique_ptr<devsim::Lane>> lanes;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};

    Lanes(const Plan& plan, uint16_t port) {
        devsim::LaneSettings ls;
        ls.heartbeatMs = plan.heartbeatMs;
        ls.recordEveryMs = plan.recordMs;
        ls.recordAckMs = 3000;
        for (long i = 0; i < plan.devices; ++i) {
            devsim::Options o;
            o.port = port;
            o.id = SoakId(i);
            lanes.push_back(std::make_unique<devsim::Lane>(o, ls));
        }
        // All lanes are created before the first thread starts: a push_back could move the
        // elements that the threads refer to.
        for (auto& l : lanes) threads.emplace_back([&l, this] { l->Run(stop); });
    }
    // Stopping here covers a test that returns early at a failed ASSERT; destroying a joinable
    // thread would end the program. A second Stop finds nothing left to join.
    ~Lanes() { Stop(); }
    void Stop() {
        stop = true;
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
    }
    // The lanes are read one after another, so while they run the sum is a close view and not one
    // instant. It is exact after Stop. Only the fields added here are filled in.
    devsim::LaneCounts Sum(size_t& registered) const {
        devsim::LaneCounts sum;
        registered = 0;
        for (const auto& l : lanes) {
            const devsim::LaneCounts c = l->Counts();
            registered += c.registered;
            sum.heartbeats += c.heartbeats;
            sum.reconnects += c.reconnects;
            sum.records.made += c.records.made;
            sum.records.acknowledged += c.records.acknowledged;
            sum.records.refused += c.records.refused;
            sum.records.unanswered += c.records.unanswered;
            sum.device.commandsAnswered += c.device.commandsAnswered;
        }
        return sum;
    }
};

// Runs all the traffic while one loop on the test's thread injects the faults and sends the
// commands. It then stops the devices, gives late deliveries time, prints the table and only then
// judges, so a failed run shows its numbers too.
TEST(GatewaySoak, AcknowledgedRecordsArriveCommandsAreAnsweredPresenceStaysTrue) {
    const Plan plan;
    TempDir dir;
    // Persistence carries sessions and queued messages over a broker restart. The raised queue
    // limit keeps the broker from discarding records for a subscriber that is away, which would
    // look like a loss by the gateway.
    Broker broker(dir, "persistence true\npersistence_location " + dir.Path() +
                           "/\nmax_queued_messages 1000000\n");
    ASSERT_TRUE(broker.Start());
    RecordSink sink(broker.Port());
    CommandClient commands(broker.Port());
    ASSERT_TRUE(sink.Ok() && commands.Ok());
    Gateway gw(dir, broker.Port());
    const std::vector<std::string> options = {"--report-connections",
                                              std::to_string(plan.reportConnections)};
    ASSERT_TRUE(gw.Start(options));
    Lanes lanes(plan, gw.DevicePort());
    // Commands start once every device is held (before, nobody takes them: see the guide).
    Client watch(broker.Port());
    ASSERT_TRUE(watch.Connect() && watch.Subscribe("orvix/gateways/gw1/devices/+"));
    ASSERT_TRUE(WaitUntil(
        [&] { return watch.Count(IsOnlineState) >= static_cast<size_t>(plan.devices); }, 120000));

    const auto start = Clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    std::vector<double> restartsAt;
    // Restarts are spread evenly inside the run: in 20 s, one comes at 10 s and three would come
    // at 5, 10 and 15 s.
    for (long i = 1; i <= plan.brokerRestarts; ++i)
        restartsAt.push_back(static_cast<double>(plan.seconds) * i / (plan.brokerRestarts + 1));
    // Slightly past the middle, so it misses a single restart: 11 s against 10 s in a run of 20 s.
    // -1 stands for no kill.
    const double killAt = plan.killGateway ? plan.seconds * 0.55 : -1;
    // The fixed seed gives the same sequence of devices in each run.
    std::mt19937 random(12345);
    size_t nextRestart = 0;
    bool killed = false;
    double nextProgress = static_cast<double>(plan.progressS);
    auto progress = [&](const char* what) {
        size_t registered = 0;
        const devsim::LaneCounts c = lanes.Sum(registered);
        std::printf(
            "soak %s t=%.0fs registered=%zu/%ld heartbeats=%llu records made=%llu "
            "acknowledged=%llu commands sent=%llu answered=%zu\n",
            what, elapsed(), registered, plan.devices,
            static_cast<unsigned long long>(c.heartbeats),
            static_cast<unsigned long long>(c.records.made),
            static_cast<unsigned long long>(c.records.acknowledged),
            static_cast<unsigned long long>(commands.Sent()), commands.Answered());
        std::fflush(stdout);
        return c;
    };
    // A slow machine may need longer to reach the heartbeat minimum, so the loop may run up to
    // three times the planned time, here 60 s for 20 s.
    const double hardEnd = plan.seconds * 3.0;
    // 50 commands a second make one every 20000 microseconds. The lower limit of 1 prevents a
    // division by zero, so a plan of 0 still sends one command a second.
    const auto commandEvery = std::chrono::microseconds(1000000 / std::max(1L, plan.commandsPerS));
    auto nextCommand = Clock::now();
    for (;;) {
        const double t = elapsed();
        size_t registered = 0;
        const bool enough =
            lanes.Sum(registered).heartbeats >= static_cast<uint64_t>(plan.minHeartbeats);
        if ((t >= plan.seconds && enough) || t >= hardEnd) break;
        if (nextRestart < restartsAt.size() && t >= restartsAt[nextRestart]) {
            // The index moves on first, so each planned restart happens once, however long it
            // takes.
            ++nextRestart;
            progress("broker-restart");
            broker.Stop();
            // The devices keep sending during this second, so records meet a gateway without a
            // broker.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            ASSERT_TRUE(broker.Start());
        }
        if (!killed && killAt >= 0 && t >= killAt) {
            killed = true;
            progress("gateway-kill");
            // SIGKILL gives the gateway no chance to withdraw its retained states, which is what
            // the presence check at the end is about. The lanes were given the device port once,
            // so the new process has to listen on the same one.
            gw.Stop(SIGKILL);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            ASSERT_TRUE(gw.Start(options)) << gw.Log();
        }
        if (t >= nextProgress) {
            progress("progress");
            nextProgress += static_cast<double>(plan.progressS);
        }
        // Commands keep to their schedule and not to the loop: after a fault that held the loop
        // for a second, the 50 that fell due go out at once.
        while (Clock::now() >= nextCommand) {
            commands.Send(
                SoakId(static_cast<long>(random() % static_cast<unsigned>(plan.devices))));
            nextCommand += commandEvery;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    progress("sending-stopped");
    // This comes before the totals, as the counts have to stand still. The closed connections are
    // also what the check for states that still claim a device depends on.
    lanes.Stop();  // every device closes its connection
    size_t registered = 0;
    const devsim::LaneCounts total = lanes.Sum(registered);

    // Everything still on its way gets its time.
    auto lost = [&] {
        uint64_t missing = 0;
        for (long i = 0; i < plan.devices; ++i)
            missing += sink.Missing(SoakId(i), lanes.lanes[i]->Counts().records.acknowledged);
        return missing;
    };
    // The wait's result is not used: a timeout shows in the checks after the table.
    WaitUntil([&] { return lost() == 0 && commands.Answered() >= commands.Sent(); }, 30000);
    std::string which;
    size_t wrong = SIZE_MAX;
    // `which` is emptied for each try, so it names the states found by the last one alone.
    WaitUntil([&] { return (wrong = RetainedOnline(broker.Port(), which = "")) == 0; }, 15000);

    uint64_t distinct = 0, duplicates = 0, repeated = 0;
    sink.Totals(distinct, duplicates);
    const std::map<int, uint64_t> results = commands.ByResult(repeated);
    const uint64_t missing = lost();
    const uint64_t answered = commands.Answered();
    std::printf("soak table (%.0f s, %ld devices, %ld broker restarts, gateway killed: %s)\n",
                elapsed(), plan.devices, plan.brokerRestarts, killed ? "once" : "no");
    std::printf("  heartbeats sent           %llu\n",
                static_cast<unsigned long long>(total.heartbeats));
    std::printf("  records made              %llu\n",
                static_cast<unsigned long long>(total.records.made));
    std::printf("  records acknowledged      %llu\n",
                static_cast<unsigned long long>(total.records.acknowledged));
    std::printf("  records received          %llu distinct, %llu duplicates\n",
                static_cast<unsigned long long>(distinct),
                static_cast<unsigned long long>(duplicates));
    std::printf("  acknowledged but lost     %llu\n", static_cast<unsigned long long>(missing));
    std::printf("  device reconnects         %llu\n",
                static_cast<unsigned long long>(total.reconnects));
    std::printf("  commands sent             %llu\n",
                static_cast<unsigned long long>(commands.Sent()));
    for (const auto& r : results)
        std::printf("  commands answered %-7d %llu\n", r.first,
                    static_cast<unsigned long long>(r.second));
    // The min keeps the unsigned difference from wrapping should there be more answers than
    // commands sent.
    std::printf(
        "  commands unanswered       %llu (answers repeated %llu)\n",
        static_cast<unsigned long long>(commands.Sent() - std::min(commands.Sent(), answered)),
        static_cast<unsigned long long>(repeated));
    std::printf("  retained states wrong     %zu %s\n", wrong, which.c_str());
    std::fflush(stdout);

    EXPECT_GE(total.heartbeats, static_cast<uint64_t>(plan.minHeartbeats));
    EXPECT_GT(total.records.acknowledged, 0u);
    EXPECT_EQ(0u, missing) << "records acknowledged to a device that never arrived";
    // `answered` counts distinct correlation values, so a repeated answer cannot make up for a
    // missing one.
    EXPECT_EQ(commands.Sent(), answered) << "commands without an answer: " << commands.Unanswered();
    EXPECT_EQ(0u, wrong) << which;
    EXPECT_EQ(0, gw.Stop()) << gw.Log().substr(0, 4000);
    const char* keep = std::getenv("ORVIX_SOAK_LOGS");
    if (keep != nullptr && *keep != '\0') {
        // The logs are copied after the gateway has stopped, so they include its shutdown. The
        // target is quoted for the shell because it may contain spaces.
        const std::string cmd = "cp " + dir.Path() + "/*.log '" + keep + "'";
        EXPECT_EQ(0, std::system(cmd.c_str()));
    }
}

}  // namespace
}  // namespace gwtest
