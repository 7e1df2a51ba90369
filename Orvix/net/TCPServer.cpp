#include "net/TCPServer.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "support/Helper.h"
#include "support/Log.h"
#include "support/LogText.h"
#include "support/Thread.h"

// The listener: listening socket, accept thread, and the options of accepted sockets.

namespace {
void SetIntOption(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof(value));
}

constexpr int kUserTimeoutMs = 10000;  // unacknowledged data for this long ends a connection

// Keep-alive makes a vanished idle peer leave the established state within seconds, and the
// user time-out one that vanished with data in flight. Set on the listening socket: every
// accepted socket inherits them, which saves a storm of connections five system calls each.
void PrepareListening(int fd) {
    SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 5);
    SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 1);
    SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 3);
    SetIntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, kUserTimeoutMs);
}
}  // namespace

CTCPServer::~CTCPServer() = default;

int CTCPServer::InitSocket() {
    ORVIX_LOG(0, LogText::kSocketInit, LogText::kSrcTcpServer, __LINE__);
    return 1;
}

int CTCPServer::UnInitSocket() {
    ORVIX_LOG(0, LogText::kSocketUninit, LogText::kSrcTcpServer, __LINE__);
    return 1;
}

int CTCPServer::Fail(const LogText::Entry& text, int line) {
    ORVIX_LOG(2, text, LogText::kSrcTcpServer, line);
    UnInitSocket();
    return 0;
}

int CTCPServer::StartServer(uint16_t port) {
    if (m_running.load() != 0) return 1;
    m_port = port;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);

    // Not blocking: the accept thread takes every waiting connection after one poll.
    m_listenSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenSocket < 0) return Fail(LogText::kListenSocketFailed, __LINE__);
    SetIntOption(m_listenSocket, SOL_SOCKET, SO_REUSEADDR, 1);
    PrepareListening(m_listenSocket);
    if (bind(m_listenSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        return Fail(LogText::kBindFailed, __LINE__);
    if (listen(m_listenSocket, kBacklog) != 0) return Fail(LogText::kListenFailed, __LINE__);
    socklen_t len = sizeof(addr);
    if (getsockname(m_listenSocket, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        m_boundPort = ntohs(addr.sin_port);

    m_running.store(1);
    m_threadStarted = thread::Start(&m_thread, &CTCPServer::ListenThread, this);
    if (!m_threadStarted) m_running.store(0);
    if (m_running.load() != 0) {
        ORVIX_LOG(0, LogText::kTcpServerStarted, LogText::kSrcTcpServer, __LINE__);
        return 1;
    }
    ORVIX_LOG(0, LogText::kTcpServerStartFailed, LogText::kSrcTcpServer, __LINE__);
    return 0;
}

// A shut-down listening socket reads as hung up in every poll from now on, so the wake is not
// lost when the accept thread only enters its wait afterwards.
int CTCPServer::Close() {
    m_running.store(0);
    if (m_listenSocket >= 0) shutdown(m_listenSocket, SHUT_RDWR);
    return 1;
}

void CTCPServer::Release() {
    Close();
    if (m_threadStarted) {
        pthread_join(m_thread, nullptr);
        m_threadStarted = false;
    }
    if (m_listenSocket >= 0) {
        close(m_listenSocket);
        m_listenSocket = -1;
    }
}

void CTCPServer::OnConnect(int socket, const sockaddr_in& /*peer*/) { close(socket); }

void* CTCPServer::ListenThread(void* self) {
    static_cast<CTCPServer*>(self)->AcceptLoop();
    return nullptr;
}

void CTCPServer::AcceptLoop() {
    while (m_running.load() != 0) {
        try {
            pollfd p{m_listenSocket, POLLIN, 0};
            if (poll(&p, 1, -1) <= 0 || (p.revents & POLLIN) == 0) continue;  // Close wakes it
            for (int i = 0; i < kAcceptBatch && m_running.load() != 0 && AcceptOne(); ++i) {
            }
        } catch (const std::exception&) {
            if (m_running.load() != 0)
                ORVIX_LOG(2, LogText::kListenThreadException, LogText::kSrcTcpServer, __LINE__);
        }
    }
}

bool CTCPServer::AcceptOne() {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int fd = accept4(m_listenSocket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        if (m_running.load() == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return false;
        if (errno == EINTR || errno == ECONNABORTED) return true;  // the next one may be there
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
        ORVIX_LOG(2, LogText::kAcceptFailed, LogText::kSrcTcpServer, __LINE__, ip,
                  ntohs(peer.sin_port));
        // Out of descriptors the socket stays readable: pause so that neither a core nor the
        // log is flooded; accepting resumes once descriptors are free.
        CHelper::Sleep(kAcceptRetryMs);
        return false;
    }
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
    ORVIX_LOG(0, LogText::kClientAccepted, LogText::kSrcTcpServer, __LINE__, ip,
              ntohs(peer.sin_port));
    OnConnect(fd, peer);
    return true;
}
