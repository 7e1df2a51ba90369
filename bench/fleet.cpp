// orvix-bench-fleet: many simulated devices on one epoll thread, in a process of their own, so
// that the host's process can be measured alone and the devices do not run out of threads
// before the host does. Each device connects, registers, then sends a heartbeat every
// --heartbeat-ms (the first at a random point of the first interval) and answers any command
// at once. It uses the device simulator's frame code.
//
// Standard output, one line each:
//   start t=<monotonic ns>                        just before the first connect
//   progress connected=N registered=N failed=N    every second while devices are coming up
//   up registered=N failed=N first=<ns> last=<ns> error=<first failure, spaces as '_'>
//   done heartbeats=N answered=N commands=N       at the end
// The devices stay connected until standard input ends (the host's signal to stop) or
// --max-seconds pass; then every socket is closed and the program exits.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Frame.h"
#include "Json.h"
#include "Payloads.h"

namespace {

struct Settings {
    uint16_t port = 0;
    long count = 1;
    std::string prefix = "FLEET";
    // 0 turns heartbeats off; Timers checks for it.
    long heartbeatMs = 30000;
    long parallel = 0;  // connects and registrations in progress at once; 0: all at once
    long maxSeconds = 600;
    // Counted from the start of the connect and covering the registration as well.
    long registerTimeoutMs = 30000;
};

// A device moves from Idle through Connecting and Registering to Up, or from any of these to
// Failed, where it stays: nothing is retried. m_inProgress counts the devices in Connecting and
// Registering, so a change of state has to keep that count in step.
enum class State { Idle, Connecting, Registering, Up, Failed };

struct Device {
    int fd = -1;
    State state = State::Idle;
    std::string id;
    devsim::Identifier ident{};
    // regKey is derived from the device's identifier and serves the registration exchange; key
    // comes from the host's registration answer and is used for the other frames.
    devsim::Key regKey{};
    devsim::Key key{};
    uint64_t startedNs = 0;
    uint64_t nextHeartbeatNs = 0;
    uint32_t nextPacket = 0;
    std::vector<uint8_t> in;   // bytes received, not yet a whole frame
    std::vector<uint8_t> out;  // bytes still to write
};

// The system's monotonic clock, so the times printed here can be compared with those another
// process on the same machine reads from it.
uint64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Accepts a whole decimal number from lo to hi and leaves out untouched otherwise. errno is
// cleared first because strtol signals overflow through it; "12x" fails on the character left over
// and an empty text on end == text.
bool ParseLong(const char* text, long lo, long hi, long& out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Reads names and values in pairs. The prefix is handled before the number check because its value
// is text. A port other than 0 is required, and --count 0 becomes 1.
bool ParseArgs(int argc, char** argv, Settings& s) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        const char* v = argv[i + 1];
        long n = 0;
        if (a == "--id-prefix") {
            s.prefix = v;
            continue;
        }
        if (!ParseLong(v, 0, 100000000, n)) return false;
        if (a == "--port") s.port = static_cast<uint16_t>(n);
        else if (a == "--count") s.count = std::clamp(n, 1L, 100000L);
        else if (a == "--heartbeat-ms") s.heartbeatMs = n;
        else if (a == "--parallel") s.parallel = n;
        else if (a == "--max-seconds") s.maxSeconds = n;
        else if (a == "--register-timeout-ms") s.registerTimeoutMs = n;
        else return false;
    }
    return s.port != 0;
}

class Fleet {
public:
    // The fixed seed repeats the same sequence of random heartbeat offsets in every run; the
    // devices draw from it in the order in which they register.
    explicit Fleet(const Settings& s) : m_s(s), m_rng(12345) {}

    int Run() {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0) return 1;
        // Sized once and not changed afterwards: epoll events carry an index into this vector, and
        // methods hold references to its elements.
        m_devices.resize(static_cast<size_t>(m_s.count));
        const int width = static_cast<int>(20 - m_s.prefix.size());
        for (long i = 0; i < m_s.count; ++i) {
            Device& d = m_devices[static_cast<size_t>(i)];
            char num[32];
            snprintf(num, sizeof num, "%0*ld", width, i);
            d.id = m_s.prefix + num;
            devsim::MakeIdentifier(d.id, d.ident);
            d.regKey = devsim::RegistrationKey(d.ident);
        }
        // Standard input: its end is the signal to stop.
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kStdinTag;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, 0, &ev);

        const uint64_t start = NowNs();
        m_firstNs = 0;
        printf("start t=%llu\n", static_cast<unsigned long long>(start));
        // Standard output is normally fully buffered when it goes to a pipe, so without the flush
        // a waiting reader would not get the line in time.
        fflush(stdout);
        const uint64_t endNs = start + static_cast<uint64_t>(m_s.maxSeconds) * 1000000000ull;
        uint64_t nextProgress = start + 1000000000ull;
        bool reported = false;
        std::vector<epoll_event> events(1024);
        while (!m_stop && NowNs() < endNs) {
            StartMore();
            // Returns after 20 ms even without events, so the timers, the end time and the start
            // of further devices are looked at regularly.
            int n = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 20);
            for (int i = 0; i < n; ++i) {
                if (events[static_cast<size_t>(i)].data.u64 == kStdinTag) {
                    char buf[256];
                    if (read(0, buf, sizeof buf) <= 0) m_stop = true;
                    continue;
                }
                Handle(events[static_cast<size_t>(i)].data.u64, events[static_cast<size_t>(i)].events);
            }
            const uint64_t now = NowNs();
            Timers(now);
            // Each device counts at most once in this sum: with 100 devices, 98 up and 2 failed
            // end the start phase. Fail moves a device that was up from one count to the other, so
            // a later loss leaves the sum unchanged.
            if (!reported && m_registered + m_failed >= static_cast<uint64_t>(m_s.count)) {
                std::string err = m_firstError.empty() ? "-" : m_firstError;
                std::replace(err.begin(), err.end(), ' ', '_');
                printf("up registered=%llu failed=%llu first=%llu last=%llu error=%s\n",
                       static_cast<unsigned long long>(m_registered),
                       static_cast<unsigned long long>(m_failed),
                       static_cast<unsigned long long>(m_firstNs),
                       static_cast<unsigned long long>(m_lastNs), err.c_str());
                fflush(stdout);
                reported = true;
            }
            if (!reported && now >= nextProgress) {
                fprintf(stderr, "fleet: connected=%llu registered=%llu failed=%llu\n",
                        static_cast<unsigned long long>(m_connected),
                        static_cast<unsigned long long>(m_registered),
                        static_cast<unsigned long long>(m_failed));
                nextProgress += 1000000000ull;
            }
        }
        for (Device& d : m_devices) {
            if (d.fd >= 0) close(d.fd);
            d.fd = -1;
        }
        printf("done heartbeats=%llu answered=%llu commands=%llu\n",
               static_cast<unsigned long long>(m_heartbeats),
               static_cast<unsigned long long>(m_heartbeatAnswers),
               static_cast<unsigned long long>(m_commands));
        fflush(stdout);
        close(m_epoll);
        return 0;
    }

private:
    static constexpr uint64_t kStdinTag = ~0ull;

    // Ends a device for good. The counts are corrected from the old state, so this has to happen
    // before state is overwritten. fd becomes -1, which Handle, Flush and Read test after steps
    // that may have come here; failing a device twice would count it twice.
    void Fail(Device& d, const std::string& why) {
        if (d.fd >= 0) {
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, d.fd, nullptr);
            close(d.fd);
            d.fd = -1;
        }
        if (d.state == State::Connecting || d.state == State::Registering) --m_inProgress;
        if (d.state == State::Up) --m_registered;
        d.state = State::Failed;
        ++m_failed;
        if (m_firstError.empty()) m_firstError = d.id + ": " + why;
    }

    // Starts devices in the order of their index, each once, until --parallel are in progress; a
    // slot is freed when a device registers or fails. With 0 the first call starts them all.
    void StartMore() {
        while (m_nextToStart < m_devices.size() &&
               (m_s.parallel == 0 || m_inProgress < static_cast<uint64_t>(m_s.parallel))) {
            size_t index = m_nextToStart++;
            Device& d = m_devices[index];
            d.startedNs = NowNs();
            if (m_firstNs == 0) m_firstNs = d.startedNs;
            d.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (d.fd < 0) {
                // Idle tells Fail that this device has not been added to m_inProgress yet.
                d.state = State::Idle;
                Fail(d, std::string("socket: ") + strerror(errno));
                continue;
            }
            int one = 1;
            setsockopt(d.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(m_s.port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            d.state = State::Connecting;
            ++m_inProgress;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT;
            ev.data.u64 = index;
            epoll_ctl(m_epoll, EPOLL_CTL_ADD, d.fd, &ev);
            // Success at once and EINPROGRESS are treated alike: the socket becomes writable when
            // the connect ends, and Handle goes on from there.
            if (connect(d.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                errno != EINPROGRESS) {
                Fail(d, std::string("connect: ") + strerror(errno));
            }
        }
    }

    // Builds a frame from the device to the host and puts it behind any bytes still unsent, so
    // frames leave whole and in order. Flush may fail the device, so d.fd has to be checked before
    // the socket is used again. A frame that cannot be built is dropped.
    void Queue(Device& d, uint16_t cmd, uint8_t type, uint32_t packet, const std::string& text,
               const devsim::Key& key) {
        devsim::FrameFields f;
        f.srcId = d.ident;
        f.dstId = devsim::HostIdentifier();
        f.frameType = type;
        f.packetId = packet;
        f.cmd = cmd;
        devsim::Bytes frame;
        if (!devsim::BuildFrame(f, text, key, frame)) return;
        d.out.insert(d.out.end(), frame.begin(), frame.end());
        Flush(d);
    }

    void Flush(Device& d) {
        while (!d.out.empty() && d.fd >= 0) {
            ssize_t n = send(d.fd, d.out.data(), d.out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                d.out.erase(d.out.begin(), d.out.begin() + n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;  // EPOLLOUT brings us back
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                Fail(d, std::string("send: ") + strerror(errno));
                return;
            }
        }
    }

    // Numbers run from 1 to 32767 and then start again at 1, so 0 is not used.
    uint32_t NextPacket(Device& d) { return d.nextPacket++ % 32767 + 1; }

    void Handle(uint64_t index, uint32_t events) {
        if (index >= m_devices.size()) return;
        Device& d = m_devices[static_cast<size_t>(index)];
        if (d.fd < 0) return;
        if (d.state == State::Connecting) {
            // A finished connect shows as writable, a failed one also as an error or hang-up;
            // SO_ERROR tells which it was.
            if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(d.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                Fail(d, std::string("connect: ") + strerror(err));
                return;
            }
            ++m_connected;
            d.state = State::Registering;
            epoll_event ev{};
            // Interest in EPOLLOUT ends here: an idle connected socket is writable nearly all the
            // time, and level-triggered epoll would report it in every round.
            ev.events = EPOLLIN;
            ev.data.u64 = index;
            epoll_ctl(m_epoll, EPOLL_CTL_MOD, d.fd, &ev);
            Queue(d, devsim::kCmdRegister, devsim::kFrameRequest, NextPacket(d),
                  devsim::RegisterText(d.id, devsim::DeviceProfile()), d.regKey);
            return;
        }
        if (events & EPOLLOUT) Flush(d);
        if (d.fd < 0) return;
        // Hang-up and error go to Read as well, where recv reports the end or the error and the
        // device is failed.
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Read(d);
        if (d.fd >= 0) {
            epoll_event ev{};
            ev.events = EPOLLIN | (d.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
            ev.data.u64 = index;
            epoll_ctl(m_epoll, EPOLL_CTL_MOD, d.fd, &ev);
        }
    }

    // Empties the socket first and then takes whole frames from the front of d.in. With two and a
    // half frames received, the second loop runs Frame twice and leaves the half for the next
    // call.
    void Read(Device& d) {
        uint8_t buf[16384];
        for (;;) {
            ssize_t n = recv(d.fd, buf, sizeof buf, 0);
            if (n > 0) {
                d.in.insert(d.in.end(), buf, buf + n);
                continue;
            }
            if (n == 0) {
                Fail(d, "the host closed the connection");
                return;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            Fail(d, std::string("recv: ") + strerror(errno));
            return;
        }
        while (d.fd >= 0 && d.in.size() >= devsim::kHeaderSize) {
            devsim::Header h = devsim::DecodeHeader(d.in.data());
            if (devsim::CheckHeader(h) != devsim::DecodeStatus::Ok) {
                Fail(d, "bad frame from the host");
                return;
            }
            const size_t whole = devsim::kHeaderSize + h.length;
            if (d.in.size() < whole) return;
            Frame(d, h);
            if (d.fd < 0) return;
            d.in.erase(d.in.begin(), d.in.begin() + static_cast<long>(whole));
        }
    }

    // Picks the key by the command in the header. A frame that cannot be decoded is skipped; if it
    // was the registration answer, the device stays in Registering until Timers fails it.
    void Frame(Device& d, const devsim::Header& h) {
        const bool reg = h.cmd == devsim::kCmdRegister;
        const devsim::Key& key = reg ? d.regKey : d.key;
        devsim::Header hh;
        std::string text;
        if (devsim::DecodeFrame(d.in.data(), devsim::kHeaderSize + h.length, key, hh, text) !=
            devsim::DecodeStatus::Ok)
            return;
        if (reg && d.state == State::Registering) {
            std::string aesKey;
            // Starts as a refusal, so an answer without a result at its top level does not count
            // as success.
            int64_t result = -1;
            devsim::json::FindInt(text, "result", result, devsim::json::Scope::TopLevel);
            if (result != 0 || !devsim::json::FindString(text, "aesKey", aesKey) ||
                !devsim::KeyFromText(aesKey, d.key)) {
                Fail(d, "registration refused");
                return;
            }
            d.state = State::Up;
            --m_inProgress;
            ++m_registered;
            m_lastNs = NowNs();
            // Keeps the range valid when heartbeats are off: 0 becomes 1 and the draw is 0. With
            // 30000 the first heartbeat falls due 0 to 29999 ms after registration, which spreads
            // the load of the devices.
            const long hb = std::max(1L, m_s.heartbeatMs);
            std::uniform_int_distribution<long> spread(0, hb - 1);
            d.nextHeartbeatNs = m_lastNs + static_cast<uint64_t>(spread(m_rng)) * 1000000ull;
            return;
        }
        if (devsim::IsDeviceMessage(h.cmd)) {
            if (h.cmd == devsim::kCmdHeartbeat) ++m_heartbeatAnswers;
            return;
        }
        // A command of the host: answer at once.
        ++m_commands;
        const char* name = devsim::CommandName(h.cmd);
        std::string answer = devsim::CommandAnswerText(h.cmd, name ? name : "UNKNOWN", text, 0,
                                                       d.id, devsim::DeviceProfile());
        Queue(d, h.cmd, devsim::kFrameAnswer, h.packetId, answer, d.key);
    }

    // Goes through all devices, so it does its work at most every 50 ms. now must not lie before a
    // device's startedNs, since the difference is unsigned; Run sees to that by reading the clock
    // after StartMore.
    void Timers(uint64_t now) {
        if (now < m_nextTimerNs) return;
        m_nextTimerNs = now + 50000000ull;  // every 50 ms
        const uint64_t regTimeout = static_cast<uint64_t>(m_s.registerTimeoutMs) * 1000000ull;
        for (Device& d : m_devices) {
            if ((d.state == State::Connecting || d.state == State::Registering) &&
                now - d.startedNs > regTimeout) {
                Fail(d, d.state == State::Connecting ? "connect timed out"
                                                     : "registration timed out");
                continue;
            }
            if (d.state == State::Up && m_s.heartbeatMs > 0 && now >= d.nextHeartbeatNs) {
                Queue(d, devsim::kCmdHeartbeat, devsim::kFrameRequest, NextPacket(d),
                      devsim::HeartbeatText(d.id), d.key);
                ++m_heartbeats;
                // Counted from now and not from the missed due time, so after a stall a device
                // sends one heartbeat and not a burst.
                d.nextHeartbeatNs = now + static_cast<uint64_t>(m_s.heartbeatMs) * 1000000ull;
            }
        }
    }

    Settings m_s;
    std::mt19937 m_rng;
    int m_epoll = -1;
    bool m_stop = false;
    std::vector<Device> m_devices;
    size_t m_nextToStart = 0;
    uint64_t m_inProgress = 0;
    // A running total of finished connects, unlike m_registered, which falls again when a device
    // that was up is lost.
    uint64_t m_connected = 0;
    uint64_t m_registered = 0;
    uint64_t m_failed = 0;
    uint64_t m_heartbeats = 0;
    uint64_t m_heartbeatAnswers = 0;
    uint64_t m_commands = 0;
    uint64_t m_firstNs = 0;
    uint64_t m_lastNs = 0;
    uint64_t m_nextTimerNs = 0;
    std::string m_firstError;
};

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Settings s;
    if (!ParseArgs(argc, argv, s)) {
        fprintf(stderr,
                "usage: %s --port P [--count N] [--id-prefix TEXT] [--heartbeat-ms MS]\n"
                "          [--parallel N] [--max-seconds S] [--register-timeout-ms MS]\n",
                argv[0]);
        return 2;
    }
    // Each device takes a descriptor. With a low soft limit left in place, socket would fail for
    // the devices beyond it and they would be counted as failed.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    Fleet fleet(s);
    return fleet.Run();
}
