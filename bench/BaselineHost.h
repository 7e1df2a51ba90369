// The baseline host: what a host needs at the least, without the library. It listens on an
// ephemeral port of 127.0.0.1, answers each device's registration on a thread of that
// connection, and then either
//   - hands the socket to blocking command clients (Mode::Client): a caller takes the
//     connection's lock, writes one encrypted frame, reads frames until the answer with its
//     packet identifier arrives, and lets go; or
//   - goes on reading on that thread (Mode::Serve), answering heartbeats and reports at once.
// Frames are built and checked with the device simulator's header and cipher code (OpenSSL)
// and a byte-wise table CRC, so the baseline shares no code with the library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Frame.h"

namespace bench {

struct BaselineConn {
    int fd = -1;
    devsim::Key key{};
    devsim::Identifier id{};
    std::string idText;
    std::mutex mutex;  // held by a command client for one whole exchange
    uint32_t nextPacket = 0;
    std::vector<uint8_t> frame;  // receive buffer, used under mutex
};

class BaselineHost {
public:
    enum class Mode { Client, Serve };

    BaselineHost() = default;
    ~BaselineHost();
    BaselineHost(const BaselineHost&) = delete;
    BaselineHost& operator=(const BaselineHost&) = delete;

    // Listens with the given backlog and starts the accept thread. False when the socket
    // cannot be set up.
    bool Start(Mode mode, int backlog = 4096);
    // Ends every thread and closes every socket.
    void Stop();
    uint16_t Port() const { return m_port; }

    // Waits until n devices have registered; returns how many have.
    size_t WaitRegistered(size_t n, int timeoutMs);
    size_t Registered();
    // The connection of a registered device, or null. Thread safe.
    std::shared_ptr<BaselineConn> Find(const std::string& id);
    // Monotonic time (ns) of the latest registration answered.
    uint64_t LastRegistrationNs() const { return m_lastRegistrationNs.load(); }

    // Client mode: one blocking exchange on the connection. Returns true when the answer came
    // (its plaintext in *answer when given). Thread safe (takes the connection's lock).
    static bool Command(BaselineConn& conn, uint16_t cmd, const std::string& text,
                        std::string* answer);

    std::atomic<uint64_t> m_heartbeats{0};
    std::atomic<uint64_t> m_reports{0};

private:
    void AcceptLoop();
    void Connection(int fd);
    bool Register(int fd, const std::shared_ptr<BaselineConn>& conn);
    void Serve(const std::shared_ptr<BaselineConn>& conn);

    Mode m_mode = Mode::Client;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptThread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::thread> m_threads;
    std::vector<int> m_fds;
    std::vector<std::shared_ptr<BaselineConn>> m_conns;
    std::atomic<uint64_t> m_lastRegistrationNs{0};
    uint64_t m_keySeed = 0x9e3779b97f4a7c15ull;
};

// Reads one whole frame (header and payload) from a blocking socket into out. False on end of
// stream, error, bad magic or a length above the payload limit.
bool ReadFrame(int fd, std::vector<uint8_t>& out);
// Builds header + encrypted payload (OpenSSL) with a table CRC. False when too long.
bool MakeFrame(const devsim::FrameFields& f, const std::string& text, const devsim::Key& key,
                devsim::Bytes& out);
// Checks magic, length and CRC of a whole frame and decrypts it.
bool CheckFrame(const std::vector<uint8_t>& frame, const devsim::Key& key, devsim::Header& h,
                 std::string& text);
// Writes all bytes to a blocking socket.
bool WriteAll(int fd, const uint8_t* data, size_t len);

}  // namespace bench
