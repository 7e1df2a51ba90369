/*
 * Runs a small TCP host on the loopback address that devices register with, one thread per
 * connection, as a baseline for benchmarks. The accept thread starts a connection thread, which
 * answers the registration frame with a fresh key and then publishes the connection for lookups
 * and waiters. In Serve mode that thread goes on answering incoming frames; otherwise it ends, and
 * callers run request and answer exchanges on the socket themselves. One mutex guards the
 * descriptors, threads, connections and key seed, and descriptors stay open until the host is
 * stopped.
 */
#include "BaselineHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "BenchSupport.h"

namespace bench {

namespace {
// The accept thread looks at the stop flag at least this often while no device connects, which
// bounds how long Stop waits for it.
constexpr int kAcceptSliceMs = 50;

// Loops because recv may return fewer bytes than asked for. A closed connection (0) or an error
// gives false; n of 0 gives true without a read, so a frame with no payload passes.
bool ReadExact(int fd, uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, p + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// CRC-16/KERMIT with one table lookup per byte, as a small client would write it (the
// simulator's bit-by-bit CRC would make the baseline slower than it needs to be).
struct CrcTable {
    // Entry i is the CRC of the single byte i, shifted out low bit first. For i = 1 the first step
    // gives 0x8408 and the eighth 0x1189.
    uint16_t t[256];
    CrcTable() {
        for (int i = 0; i < 256; ++i) {
            uint16_t r = static_cast<uint16_t>(i);
            for (int b = 0; b < 8; ++b) r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0x8408) : r >> 1;
            t[i] = r;
        }
    }
};
const CrcTable kCrc;

// The register starts at 0, so an empty input gives 0 and the single byte 0x01 gives t[1], 0x1189.
uint16_t Crc(const uint8_t* p, size_t n) {
    uint16_t r = 0;
    for (size_t i = 0; i < n; ++i) r = static_cast<uint16_t>((r >> 8) ^ kCrc.t[(r ^ p[i]) & 0xff]);
    return r;
}

std::string AnswerText(uint16_t cmd) {
    const char* name = devsim::CommandName(cmd);
    std::string n = name ? name : "UNKNOWN";
    // A heartbeat is answered with the command name alone; other commands also get a result of 0.
    if (cmd == devsim::kCmdHeartbeat) return "{\"command\":\"" + n + "\"}";
    return "{\"command\":\"" + n + "\",\"result\":0}";
}
}  // namespace

bool ReadFrame(int fd, std::vector<uint8_t>& out) {
    out.resize(devsim::kHeaderSize);
    if (!ReadExact(fd, out.data(), devsim::kHeaderSize)) return false;
    devsim::Header h = devsim::DecodeHeader(out.data());
    // The header must pass before its length sizes the buffer. After a failure the start of the
    // next frame is unknown, so callers give up on the stream.
    if (devsim::CheckHeader(h) != devsim::DecodeStatus::Ok) return false;
    out.resize(devsim::kHeaderSize + h.length);
    return ReadExact(fd, out.data() + devsim::kHeaderSize, h.length);
}

bool MakeFrame(const devsim::FrameFields& f, const std::string& text, const devsim::Key& key,
                devsim::Bytes& out) {
    // Encryption comes first because the header's length and CRC describe the encrypted bytes, not
    // the text.
    devsim::Bytes cipher;
    if (!devsim::Encrypt(key, reinterpret_cast<const uint8_t*>(text.data()), text.size(), cipher) ||
        cipher.size() > devsim::kMaxPayload)
        return false;
    devsim::Header h;
    std::memcpy(h.magic.data(), devsim::kMagic, 4);
    h.srcId = f.srcId;
    h.dstId = f.dstId;
    h.frameType = f.frameType;
    h.packetId = f.packetId;
    h.length = static_cast<uint32_t>(cipher.size());
    h.cmd = f.cmd;
    h.crc = Crc(cipher.data(), cipher.size());
    out.resize(devsim::kHeaderSize + cipher.size());
    devsim::EncodeHeader(h, out.data());
    std::memcpy(out.data() + devsim::kHeaderSize, cipher.data(), cipher.size());
    return true;
}

bool CheckFrame(const std::vector<uint8_t>& frame, const devsim::Key& key, devsim::Header& h,
                 std::string& text) {
    // This test must precede the subtraction below, which would wrap round for a frame shorter
    // than a header.
    if (frame.size() < devsim::kHeaderSize) return false;
    h = devsim::DecodeHeader(frame.data());
    if (devsim::CheckHeader(h) != devsim::DecodeStatus::Ok ||
        frame.size() - devsim::kHeaderSize < h.length)
        return false;
    const uint8_t* payload = frame.data() + devsim::kHeaderSize;
    // The CRC covers the payload as received, so it is compared before decryption. The text is
    // written only when both succeed, while h may already be filled on failure.
    if (Crc(payload, h.length) != h.crc) return false;
    devsim::Bytes plain;
    if (!devsim::Decrypt(key, payload, h.length, plain)) return false;
    text.assign(reinterpret_cast<const char*>(plain.data()), plain.size());
    return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would by default end the process.
        ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL);
        if (n > 0) done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else return false;
    }
    return true;
}

// A std::thread destroyed while joinable ends the process, so the threads are joined here first.
BaselineHost::~BaselineHost() { Stop(); }

bool BaselineHost::Start(Mode mode, int backlog) {
    m_mode = mode;
    m_stop = false;
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0) return false;
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads the choice back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_listen, backlog) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(m_listen);
        // Back to -1, so that Stop takes the host as not started.
        m_listen = -1;
        return false;
    }
    m_port = ntohs(addr.sin_port);
    m_acceptThread = std::thread(&BaselineHost::AcceptLoop, this);
    return true;
}

void BaselineHost::Stop() {
    if (m_listen < 0) return;
    m_stop = true;
    // Joined first: after this no descriptor or thread is added, so the swap below takes them all.
    if (m_acceptThread.joinable()) m_acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Wakes threads blocked in recv, which then fail and return. The descriptors are closed
        // only after the joins, so that no number is reused while a thread still reads from it.
        for (int fd : m_fds) shutdown(fd, SHUT_RDWR);
        threads.swap(m_threads);
    }
    // Joined without the lock, because a connection thread takes m_mutex while it registers.
    for (std::thread& t : threads) t.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int fd : m_fds) close(fd);
    m_fds.clear();
    m_conns.clear();
    close(m_listen);
    m_listen = -1;
}

void BaselineHost::AcceptLoop() {
    while (!m_stop.load()) {
        pollfd p{m_listen, POLLIN, 0};
        int rc = poll(&p, 1, kAcceptSliceMs);
        if (rc <= 0) continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fds.push_back(fd);
        try {
            m_threads.emplace_back(&BaselineHost::Connection, this, fd);
        } catch (const std::system_error&) {
            // The descriptor stays in m_fds, so Stop still closes it.
            shutdown(fd, SHUT_RDWR);  // no thread for it: the device sees the connection end
        }
    }
}

void BaselineHost::Connection(int fd) {
    auto conn = std::make_shared<BaselineConn>();
    conn->fd = fd;
    if (!Register(fd, conn)) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_conns.push_back(conn);
    }
    m_lastRegistrationNs = MonotonicNs();
    m_cv.notify_all();
    // In Serve mode this thread reads the socket for as long as it lasts. Command reads the same
    // socket, so it belongs to connections whose thread has ended here.
    if (m_mode == Mode::Serve) Serve(conn);
}

bool BaselineHost::Register(int fd, const std::shared_ptr<BaselineConn>& conn) {
    std::vector<uint8_t> frame;
    if (!ReadFrame(fd, frame)) return false;
    devsim::Header h = devsim::DecodeHeader(frame.data());
    if (h.cmd != devsim::kCmdRegister) return false;
    // The registration key is derived from the identifier in the clear header, so the frame can be
    // decrypted before a connection key exists.
    devsim::Key regKey = devsim::RegistrationKey(h.srcId);
    std::string text;
    devsim::Header hh;
    if (!CheckFrame(frame, regKey, hh, text)) return false;
    // A connection key of 16 letters; any letters do for a benchmark.
    std::string keyText(16, 'a');
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The seed moves on under the lock, so each registration starts from another value.
        uint64_t x = (m_keySeed += 0x9e3779b97f4a7c15ull);
        for (char& c : keyText) {
            x ^= x >> 13;
            x *= 0xff51afd7ed558ccdull;
            // The remainder is 0 to 24, so the letters run from 'a' to 'y'.
            c = static_cast<char>('a' + x % 25);
        }
    }
    conn->id = h.srcId;
    conn->idText = devsim::IdentifierText(h.srcId);
    devsim::KeyFromText(keyText, conn->key);
    std::string answer =
        "{\"command\":\"COM_DEV_REGISTER_YX\",\"result\":0,\"errorCode\":0,\"errorMessage\":\"\","
        "\"data\":[{\"aesKey\":\"" + keyText + "\"}]}";
    devsim::FrameFields f;
    f.srcId = devsim::HostIdentifier();
    f.dstId = h.srcId;
    f.frameType = devsim::kFrameAnswer;
    f.packetId = h.packetId;
    f.cmd = h.cmd;
    devsim::Bytes out;
    // Sealed with the registration key, as the device learns the new key only from this answer.
    // The packet id is the request's own, which lets the device match the two.
    if (!MakeFrame(f, answer, regKey, out)) return false;
    return WriteAll(fd, out.data(), out.size());
}

void BaselineHost::Serve(const std::shared_ptr<BaselineConn>& conn) {
    std::vector<uint8_t> frame;
    devsim::Bytes out;
    std::string text;
    while (!m_stop.load()) {
        if (!ReadFrame(conn->fd, frame)) return;
        devsim::Header h;
        // The whole frame has been read by now, so a bad one is dropped unanswered and the next
        // read starts at a frame boundary.
        if (!CheckFrame(frame, conn->key, h, text)) continue;
        if (h.cmd == devsim::kCmdHeartbeat) m_heartbeats.fetch_add(1, std::memory_order_relaxed);
        else m_reports.fetch_add(1, std::memory_order_relaxed);
        devsim::FrameFields f;
        f.srcId = devsim::HostIdentifier();
        f.dstId = h.srcId;
        f.frameType = devsim::kFrameAnswer;
        f.packetId = h.packetId;
        f.cmd = h.cmd;
        if (!MakeFrame(f, AnswerText(h.cmd), conn->key, out)) continue;
        if (!WriteAll(conn->fd, out.data(), out.size())) return;
    }
}

// Returns the count when the wait ends, which is below n after a time-out. A device that registers
// twice counts twice, and ended connections still count.
size_t BaselineHost::WaitRegistered(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_conns.size() >= n; });
    return m_conns.size();
}

size_t BaselineHost::Registered() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_conns.size();
}

std::shared_ptr<BaselineConn> BaselineHost::Find(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Searched from the newest, so a device that registered again is found by its latest
    // connection.
    for (auto it = m_conns.rbegin(); it != m_conns.rend(); ++it) {
        if ((*it)->idText == id) return *it;
    }
    return nullptr;
}

bool BaselineHost::Command(BaselineConn& conn, uint16_t cmd, const std::string& text,
                           std::string* answer) {
    std::lock_guard<std::mutex> lock(conn.mutex);
    // Packet ids run from 1 to 32767 and never become 0: a counter of 0 gives 1, 32766 gives
    // 32767, and 32767 gives 1 again.
    const uint32_t packet = conn.nextPacket % 32767 + 1;
    ++conn.nextPacket;
    devsim::FrameFields f;
    f.srcId = devsim::HostIdentifier();
    f.dstId = conn.id;
    f.frameType = devsim::kFrameRequest;
    f.packetId = packet;
    f.cmd = cmd;
    devsim::Bytes out;
    if (!MakeFrame(f, text, conn.key, out)) return false;
    if (!WriteAll(conn.fd, out.data(), out.size())) return false;
    // Frames of other exchanges cannot be in flight: the lock is held for the whole exchange.
    for (int i = 0; i < 16; ++i) {
        if (!ReadFrame(conn.fd, conn.frame)) return false;
        devsim::Header h;
        std::string plain;
        if (!CheckFrame(conn.frame, conn.key, h, plain)) return false;
        // A frame with another id or command is dropped unanswered. After 16 frames without a
        // match the call fails.
        if (h.packetId == packet && h.cmd == cmd) {
            if (answer) *answer = std::move(plain);
            return true;
        }
    }
    return false;
}

}  // namespace bench
