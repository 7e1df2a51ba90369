// The UDP channel: socket, broadcast and the receive loop.
#include "net/UDPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "support/Helper.h"
#include "support/Log.h"
#include "support/LogText.h"
#include "support/Thread.h"

namespace {
void SetIntOption(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof(value));
}
}  // namespace

// Joins the receive thread while the members it uses still exist. After an explicit Release this
// second one finds no thread to join and no descriptor to close.
CUDPServer::~CUDPServer() { Release(); }

int CUDPServer::StartServer(uint16_t port) {
    if (m_running.load() != 0) return 1;
    m_port = port;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return 0;
    // Stored before the bind, so that Release also closes the socket of a start that failed
    // further down.
    m_socket.store(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the system choose; the port argument is only the destination that the shorter
    // BroadcastData uses.
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 0;
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        m_boundPort = ntohs(addr.sin_port);
    SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, m_largestDatagram);
    // Without this option Linux refuses a sendto to the broadcast address with EACCES.
    SetIntOption(fd, SOL_SOCKET, SO_BROADCAST, 1);

    // Set before the thread exists, because ReceiveLoop tests it first and would end at once on 0;
    // taken back when the thread does not start.
    m_running.store(1);
    m_threadStarted = thread::Start(&m_thread, &CUDPServer::ReceiveThread, this);
    if (!m_threadStarted) m_running.store(0);
    return m_running.load() != 0 ? 1 : 0;
}

int CUDPServer::BroadcastData(const char* data, int length, const char* logText) {
    return BroadcastData(data, length, m_port, logText);
}

int CUDPServer::BroadcastData(const char* data, int length, uint16_t port, const char* logText) {
    const int fd = m_socket.load();
    // The descriptor is -1 before StartServer and after Release; such a call returns 0 without a
    // log line.
    if (fd < 0 || data == nullptr || length < 0) return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    to.sin_port = htons(port);
    ssize_t sent = sendto(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // Saved at once, since the logging below may change errno.
    const int error = errno;
    if (sent == length) {
        ORVIX_LOG(0, LogText::kBroadcastSent, logText);
        return 1;
    }
    ORVIX_LOG(0, LogText::kBroadcastFailed, error, logText);
    return 0;
}

// A shut-down socket reads as readable (end of data) in every poll from now on, so the wake is
// not lost when the receive thread only enters its wait afterwards.
int CUDPServer::Close() {
    m_running.store(0);
    const int fd = m_socket.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    return 1;
}

// Close comes first, since the join would otherwise wait on a poll that has no time-out. The
// descriptor is closed only after the join, so the thread never polls a number the system has
// already given to another file.
void CUDPServer::Release() {
    Close();
    const int fd = m_socket.load();
    if (m_threadStarted) {
        pthread_join(m_thread, nullptr);
        m_threadStarted = false;
    }
    if (m_socket.exchange(-1) >= 0) close(fd);
}

void* CUDPServer::ReceiveThread(void* self) {
    static_cast<CUDPServer*>(self)->ReceiveLoop();
    return nullptr;
}

// Waits for datagrams until Close wakes it.
void CUDPServer::ReceiveLoop() {
    std::unique_ptr<char[]> buffer;
    try {
        // One byte more than recvfrom may fill. With a limit of 1000, a datagram of 1200 bytes
        // arrives as n = 1000 and data[1000] is still the NUL set by the memset.
        buffer.reset(new char[m_largestDatagram + 1]);
    } catch (const std::exception&) {
        return;
    }
    while (m_running.load() != 0) {
        try {
            pollfd p{m_socket.load(), POLLIN, 0};
            if (poll(&p, 1, -1) <= 0 || (p.revents & POLLIN) == 0) continue;
            memset(buffer.get(), 0, m_largestDatagram + 1);
            sockaddr_in peer{};
            socklen_t peerLen = sizeof(peer);
            ssize_t n = recvfrom(p.fd, buffer.get(), m_largestDatagram, 0,
                                 reinterpret_cast<sockaddr*>(&peer), &peerLen);
            // Skips empty datagrams and errors, and also the end of data that a shut-down socket
            // reports; the loop condition then ends the thread.
            if (n <= 0) continue;
            char ip[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
            ORVIX_LOG(0, LogText::kClientAccepted, LogText::kSrcUdpServer, __LINE__, ip,
                      ntohs(peer.sin_port));
            m_sink.OnDatagram(buffer.get(), static_cast<int>(n), ip, ntohs(peer.sin_port));
            // Limits the loop to about 100 datagrams a second; later ones wait in the socket's
            // receive buffer meanwhile.
            CHelper::Sleep(kPauseMs);
        } catch (const std::exception& e) {
            ORVIX_LOG(2, LogText::kUdpThreadException, LogText::kSrcUdpServer, __LINE__, e.what());
        }
    }
}
