// devsim::DiscoveryResponder: plays the discovery side of a number of field devices. It listens
// on the search port (30001) and the address-change port (30002), answers every search with
// one datagram per identity it plays, applies an address change that names one of its
// identities and answers it (or refuses it, when a failure result is configured), and ignores
// everything else. Several responders (or other programs) may listen on the same ports of one
// machine: the sockets are bound with SO_REUSEADDR and SO_REUSEPORT, and each of them receives
// every broadcast.
//
// Frames on this channel carry their JSON in clear. A request is accepted when it has the
// magic, a length that fits the datagram (the host's requests carry one NUL byte after the
// payload), a matching CRC and the command of its port (1 on the search port, 2 on the
// address-change port). An answer is exactly 57 + length bytes: the identity as srcID, the
// host's twenty '0' as dstID, frameType 1, the request's packet id and command.
//
// Threads: one receive thread between Start and Stop, which answers. Every public method is
// thread safe. Lock order: m_lifeMutex (Start/Stop) → m_mutex (identities, counters, error).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Frame.h"
#include "Payloads.h"

namespace devsim {

constexpr uint16_t kSearchPort = 30001;
constexpr uint16_t kModifyPort = 30002;
constexpr uint16_t kCmdSearch = 1;
constexpr uint16_t kCmdModifyIpPort = 2;

// One device as discovery sees it. The address change rewrites ip, mask, gateWay (in the
// profile) and port.
struct DiscoveryIdentity {
    std::string id;  // at most 20 bytes
    DeviceProfile profile;
    std::string masterIP = "127.0.0.1";
    int port = 20001;
};

struct DiscoveryOptions {
    uint16_t searchPort = kSearchPort;  // 0: the system picks one (see SearchPort())
    uint16_t modifyPort = kModifyPort;
    std::string bindAddress = "0.0.0.0";  // dotted IPv4; bound to one unicast address a
                                          // socket hears no broadcasts
    int modifyResult = 0;  // "result" of every address-change answer; other than 0 the
                           // change is refused and the identity keeps its address
    bool verbose = false;  // one line on standard error per request
};

struct DiscoveryCounters {
    uint64_t searchesReceived = 0;         // accepted search requests
    uint64_t searchAnswersSent = 0;        // answer datagrams sent, one per identity and search
    uint64_t addressChangesReceived = 0;   // accepted address-change requests
    uint64_t addressChangesApplied = 0;    // ... naming one identity, applied, answered 0
    uint64_t addressChangesRefused = 0;    // ... naming one, answered with modifyResult != 0
    uint64_t addressChangesForOthers = 0;  // ... naming no identity played here
    uint64_t ignored = 0;       // datagrams refused: short, bad magic, length, CRC or command
    uint64_t sendFailures = 0;  // answers that sendto did not take whole
};

// The clear-text frame: header (length and CRC of text) followed by text. False when the
// text is longer than kMaxPayload. Thread safe.
bool BuildClearFrame(const FrameFields& fields, const std::string& text, Bytes& out);

// The answer to a search: "command", "result" 0, "errorCode", "errorMessage" and "data" with
// one object holding every device-information member of the identity. Thread safe.
std::string SearchAnswerText(const DiscoveryIdentity& identity);

class DiscoveryResponder {
public:
    DiscoveryResponder(std::vector<DiscoveryIdentity> identities, DiscoveryOptions options);
    ~DiscoveryResponder();  // Stop()
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // Binds both sockets and starts the receive thread. False (see LastError) on an identity
    // that is no valid identifier, a failed socket or bind, or when already running.
    bool Start();
    // Ends the receive thread (within one poll wait of kPollMs) and closes the sockets. Safe
    // to call more than once; Start may follow.
    void Stop();
    bool IsRunning() const { return m_running.load(); }

    // The ports bound, in host order; 0 while stopped.
    uint16_t SearchPort() const { return m_searchPortBound.load(); }
    uint16_t ModifyPort() const { return m_modifyPortBound.load(); }

    // The identities as they stand now (after any address change).
    std::vector<DiscoveryIdentity> Identities() const;
    DiscoveryCounters GetCounters() const;
    void SetModifyResult(int result);
    std::string LastError() const;

    static constexpr int kPollMs = 50;
    // Datagrams handled per wake-up of the thread, so that a flood cannot keep Stop waiting.
    static constexpr int kBurst = 64;

private:
    void ReceiveLoop();
    void Drain(int fd, bool searchSocket);
    void HandleDatagram(int fd, bool searchSocket, const uint8_t* data, size_t size,
                        const sockaddr_in& peer);
    void AnswerSearch(int fd, const Header& request, const sockaddr_in& peer);
    void ApplyAddressChange(int fd, const Header& request, const std::string& text,
                            const sockaddr_in& peer);
    bool SendAnswer(int fd, const std::string& id, const Header& request, const std::string& text,
                    const sockaddr_in& peer);
    void SetError(const std::string& text);

    const DiscoveryOptions m_options;

    std::mutex m_lifeMutex;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false};
    int m_searchFd = -1;  // written only by Start/Stop while the thread does not run
    int m_modifyFd = -1;
    std::atomic<uint16_t> m_searchPortBound{0};
    std::atomic<uint16_t> m_modifyPortBound{0};

    mutable std::mutex m_mutex;
    std::vector<DiscoveryIdentity> m_identities;
    DiscoveryCounters m_counters;
    int m_modifyResult;
    std::string m_error;
};

}  // namespace devsim
