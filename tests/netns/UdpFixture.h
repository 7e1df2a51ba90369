// Shared pieces of the discovery-channel tests: a fake device on the discovery ports, frames
// built byte by byte, a recording device callback and the library started inside the private
// network namespace.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/Application.h"
#include "support/Log.h"
#include "support/LogText.h"
#include "NetNs.h"
#include "net/UDPServer.h"
#include "orvix.h"

namespace udptest {

constexpr uint16_t kSearchPort = 30001;
constexpr uint16_t kModifyPort = 30002;
constexpr size_t kHead = 57;

inline uint32_t LoadBE32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A frame as a device sends it: "YUXA", srcID (the first 20 bytes of src, zero-filled), dstID
// twenty "0", frameType 1, then packetID, length (the payload's size), cmd and crc 0, all
// big-endian, then the payload. sizeDelta bytes are added (zeros) or cut at the end, so that the
// datagram's size no longer matches its length field; lengthField, when given, replaces the
// payload's size in the header.
inline std::vector<uint8_t> Frame(const std::string& src, uint16_t cmd, uint32_t packetID,
                                  const std::string& payload, int sizeDelta = 0,
                                  int64_t lengthField = -1) {
    // The header is filled in a fixed-size array, so every write into it is in bounds by type.
    std::array<uint8_t, kHead> head{};
    memcpy(head.data(), "YUXA", 4);
    memcpy(head.data() + 4, src.data(), src.size() < 20 ? src.size() : 20);
    memset(head.data() + 24, '0', 20);
    head[44] = 1;
    const uint32_t length = lengthField < 0 ? static_cast<uint32_t>(payload.size())
                                            : static_cast<uint32_t>(lengthField);
    const uint8_t numbers[] = {static_cast<uint8_t>(packetID >> 24),
                               static_cast<uint8_t>(packetID >> 16),
                               static_cast<uint8_t>(packetID >> 8),
                               static_cast<uint8_t>(packetID),
                               static_cast<uint8_t>(length >> 24),
                               static_cast<uint8_t>(length >> 16),
                               static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length),
                               static_cast<uint8_t>(cmd >> 8),
                               static_cast<uint8_t>(cmd),
                               0,
                               0};
    static_assert(45 + sizeof(numbers) == kHead, "the numbers end the header");
    memcpy(head.data() + 45, numbers, sizeof(numbers));
    std::vector<uint8_t> f;
    f.reserve(kHead + payload.size());
    f.assign(head.begin(), head.end());
    f.insert(f.end(), payload.begin(), payload.end());
    f.resize(static_cast<size_t>(static_cast<int64_t>(f.size()) + sizeDelta), 0);
    return f;
}

// A device on the local network: one socket on each discovery port, on any local address.
class FakeDevice {
public:
    struct Datagram {
        std::vector<uint8_t> bytes;
        sockaddr_in from{};
    };

    FakeDevice() = default;
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;
    ~FakeDevice() {
        if (m_search >= 0) close(m_search);
        if (m_modify >= 0) close(m_modify);
    }

    bool Open(std::string* error) {
        m_search = Bind(kSearchPort, error);
        m_modify = Bind(kModifyPort, error);
        return m_search >= 0 && m_modify >= 0;
    }

    // The next datagram that reaches the given port within timeoutMs.
    bool Receive(uint16_t port, int timeoutMs, Datagram* out) {
        pollfd p{Socket(port), POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return false;
        std::vector<uint8_t> buffer(70000);
        socklen_t len = sizeof(out->from);
        ssize_t n = recvfrom(p.fd, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&out->from), &len);
        if (n < 0) return false;
        out->bytes.assign(buffer.begin(), buffer.begin() + n);
        return true;
    }

    // Sends from the socket on fromPort. Thread safe.
    bool SendTo(uint16_t fromPort, const sockaddr_in& to, const std::vector<uint8_t>& bytes) {
        ssize_t n = sendto(Socket(fromPort), bytes.data(), bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        return n == static_cast<ssize_t>(bytes.size());
    }

private:
    static int Bind(uint16_t port, std::string* error) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *error = std::string("socket: ") + strerror(errno);
            return -1;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            *error = "bind " + std::to_string(port) + ": " + strerror(errno);
            close(fd);
            return -1;
        }
        return fd;
    }
    int Socket(uint16_t port) const { return port == kSearchPort ? m_search : m_modify; }

    int m_search = -1;
    int m_modify = -1;
};

// What the device callback was handed.
struct Heard {
    std::string id;
    uint16_t cmd = 0;
    std::string payload;  // length bytes from the payload pointer
    int32_t length = 0;
    bool terminated = false;  // a NUL right after the payload
};

class CallbackLog {
public:
    static CallbackLog& Get() {
        static CallbackLog log;
        return log;
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_heard.clear();
        m_delayMs.store(0);
    }

    static bool OnDevice(const char* id, uint16_t cmd, const char* json, int32_t len) {
        CallbackLog& log = Get();
        log.m_inside.fetch_add(1);
        const int delay = log.m_delayMs.load();
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        {
            std::lock_guard<std::mutex> lock(log.m_mutex);
            Heard h;
            h.id = std::string(id, strnlen(id, 21));
            h.cmd = cmd;
            h.length = len;
            if (len >= 0) {
                h.payload.assign(json, static_cast<size_t>(len));
                h.terminated = json[len] == '\0';
            }
            log.m_heard.push_back(h);
        }
        log.m_inside.fetch_sub(1);
        log.m_cv.notify_all();
        return true;
    }

    bool WaitCount(size_t n, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return m_heard.size() >= n; });
    }
    std::vector<Heard> All() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heard;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heard.size();
    }
    void SetDelay(int ms) { m_delayMs.store(ms); }
    int Inside() const { return m_inside.load(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Heard> m_heard;
    std::atomic<int> m_delayMs{0};
    std::atomic<int> m_inside{0};
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline size_t CountOf(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

template <typename... Args>
std::string Format(const std::string& format, Args... args) {
    if constexpr (sizeof...(Args) == 0) {
        return format;
    } else {
        char out[512] = {};
        snprintf(out, sizeof(out), format.c_str(), args...);
        return out;
    }
}

// A log text from after its source and line ("文件名%s,行号%d,"), filled in.
template <typename... Args>
std::string LogTail(const char* format, Args... args) {
    const std::string f(format);
    const size_t at = f.find("%d,");
    return Format(at == std::string::npos ? f : f.substr(at + 3), args...);
}

// A log text up to its first "%s", filled in.
template <typename... Args>
std::string LogHead(const char* format, Args... args) {
    const std::string f(format);
    return Format(f.substr(0, f.find("%s")), args...);
}

template <typename... Args>
std::string LogTail(const LogText::Entry& entry, Args... args) {
    return LogTail(entry.text, args...);
}
template <typename... Args>
std::string LogHead(const LogText::Entry& entry, Args... args) {
    return LogHead(entry.text, args...);
}

// The threads of this process, as /proc lists them.
inline int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// A thread given a stop flag; stopped and joined when the scope ends, also after a failed ASSERT.
class ScopedThread {
public:
    template <typename Body>
    explicit ScopedThread(Body body) : m_thread([this, body] { body(m_stop); }) {}
    ~ScopedThread() { Join(); }
    ScopedThread(const ScopedThread&) = delete;
    ScopedThread& operator=(const ScopedThread&) = delete;
    void Join() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct ModifyResult {
    int rc = -1;
    int32_t length = 0;
    std::string buffer;  // the whole answer buffer after the call
};

// Orvix_ModifyDeviceIPAndPort with a buffer of cap bytes filled with 'x' beforehand.
inline ModifyResult Modify(const std::string& text, int32_t cap = ORVIX_MAX_PAYLOAD) {
    ModifyResult r;
    r.buffer.assign(static_cast<size_t>(cap), 'x');
    r.length = cap;
    r.rc = Orvix_ModifyDeviceIPAndPort(text.data(), static_cast<int32_t>(text.size()), &r.buffer[0],
                                       &r.length);
    return r;
}

inline std::future<ModifyResult> ModifyAsync(const std::string& text,
                                             int32_t cap = ORVIX_MAX_PAYLOAD) {
    return std::async(std::launch::async, [text, cap] { return Modify(text, cap); });
}

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/orvix-udp-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made != nullptr ? made : "";
    }
    ~TempDir() {
        if (!m_path.empty()) {
            const std::string cmd = "rm -rf '" + m_path + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The library started inside the namespace, the recording device callback installed and the
// fake device listening on both discovery ports.
class LibraryInNetns : public ::testing::Test {
protected:
    static constexpr int kTimeOutMs = 2000;

    void SetUp() override {
        REQUIRE_NETNS();
        CallbackLog::Get().Reset();
        ASSERT_FALSE(m_logDir.Path().empty());
        Orvix_SetLogPath(m_logDir.Path().c_str());
        Orvix_SetTimeOut(kTimeOutMs);
        std::string error;
        ASSERT_TRUE(m_device.Open(&error)) << error;
        ASSERT_EQ(1, Orvix_Init(0, 0));
        Orvix_SetCallBack(&CallbackLog::OnDevice);
        m_channelPort = CApplication::m_gpUDP->BoundPort();
        ASSERT_NE(0, m_channelPort);
    }

    void TearDown() override {
        Orvix_Release();
        Orvix_SetTimeOut(6000);
    }

    // The channel's socket as seen from the namespace's loopback.
    sockaddr_in Channel() const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(m_channelPort);
        return to;
    }

    static std::string LogContents() {
        return CApplication::m_gpLog != nullptr ? ReadFile(CApplication::m_gpLog->CurrentPath())
                                                : std::string();
    }

    TempDir m_logDir;
    FakeDevice m_device;
    uint16_t m_channelPort = 0;
};

}  // namespace udptest
