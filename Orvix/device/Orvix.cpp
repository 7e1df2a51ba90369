#include "device/Orvix.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "wire/AES.h"
#include "host/Application.h"
#include "support/Helper.h"
#include "support/Log.h"
#include "support/LogText.h"
#include "support/PayloadText.h"

namespace {
constexpr int kMaxPacketID = 32766;
constexpr uint16_t kRegisterCmd = 3;

// Fills out with n random bytes from the kernel's secure source.
void SecureRandom(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = getrandom(out + done, n - done, 0);
        if (got > 0) done += static_cast<size_t>(got);
        else if (got < 0 && errno != EINTR) throw std::runtime_error("no secure random source");
    }
}
}  // namespace

COrvix::COrvix(int& socket, sockaddr_in& peer)
    : m_socket(socket),
      m_addr(peer),
      m_connectTime(CHelper::GetTickCount()),
      m_port(ntohs(peer.sin_port)),
      m_timeOut(static_cast<uint64_t>(CApplication::m_gCommandTimeOut.load())) {
    inet_ntop(AF_INET, &peer.sin_addr, m_ip, sizeof(m_ip));
    MakeDeviceKey();
}

COrvix::~COrvix() {
    Close();
    Release();
}

// 16 letters "a".."y"; bytes of 250 and above are drawn again so that every letter is equally
// likely (250 = 10 x 25).
void COrvix::MakeDeviceKey() {
    int filled = 0;
    while (filled < kKeySize) {
        uint8_t pool[32];
        SecureRandom(pool, sizeof(pool));
        for (uint8_t b : pool) {
            if (b >= 250 || filled == kKeySize) continue;
            m_deviceKey[filled++] = static_cast<char>('a' + b % 25);
        }
    }
}

bool COrvix::Run() {
    if (m_runFlag.load() != 0 || m_threadsStarted != 0) return true;
    const int fd = m_socket.load();
    // A device that stops reading must not block the send thread for ever.
    timeval tv{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    m_runFlag.store(1);
    if (pthread_create(&m_sendThread, &attr, &COrvix::SendThread, this) != 0) {
        m_runFlag.store(0);
        pthread_attr_destroy(&attr);
        return false;
    }
    m_threadsStarted = 1;
    if (pthread_create(&m_receiveThread, &attr, &COrvix::ReceiveThread, this) != 0) {
        // The send thread sees the cleared flag and ends; the receive side counts as ended.
        m_runFlag.store(0);
        m_sendReady.notify_all();
        EndThread();
    } else {
        m_threadsStarted = 2;
    }
    pthread_attr_destroy(&attr);
    return true;  // at least the send thread runs; it ends the connection if alone
}

void COrvix::Stop() {
    m_runFlag.store(0);
    {
        std::lock_guard<std::mutex> lock(m_csSocket);
        int fd = m_socket.load();
        if (fd != 0) shutdown(fd, SHUT_RDWR);
    }
    std::lock_guard<std::mutex> lock(m_csSend);
    m_sendReady.notify_all();
}

void COrvix::Join() {
    std::lock_guard<std::mutex> lock(m_csJoin);
    if (m_joined) return;
    if (m_threadsStarted >= 1) pthread_join(m_sendThread, nullptr);
    if (m_threadsStarted >= 2) pthread_join(m_receiveThread, nullptr);
    m_joined = true;
}

int COrvix::Close() {
    Stop();
    Join();
    return 1;
}

int64_t COrvix::MakePacketID() {
    std::lock_guard<std::mutex> lock(m_csSend);
    int64_t next = m_packetID + 1;
    m_packetID = next <= kMaxPacketID ? next : 0;
    return next;
}

int64_t COrvix::GetPacketID() {
    std::lock_guard<std::mutex> lock(m_csSend);
    return m_packetID;
}

void COrvix::CopyDeviceID(char* out) const {
    std::lock_guard<std::mutex> lock(m_csID);
    memcpy(out, m_deviceID, kIdBufSize);
}

void COrvix::SetDeviceID(const char* id20) {
    std::lock_guard<std::mutex> lock(m_csID);
    memcpy(m_deviceID, id20, frame::kIdSize);
    m_deviceID[frame::kIdSize] = '\0';
    m_idHash.store(IdHash(m_deviceID));
}

// FNV-1a over the text up to its NUL.
uint64_t COrvix::IdHash(const char* id) {
    uint64_t h = 14695981039346656037ull;
    for (int i = 0; i < frame::kIdSize && id[i] != '\0'; ++i) {
        h ^= static_cast<uint8_t>(id[i]);
        h *= 1099511628211ull;
    }
    return h;
}

bool COrvix::IsReachableAs(const char* id, uint64_t hash) const {
    if (m_registration.load() != Registration::kAccepted || m_idHash.load() != hash) return false;
    std::lock_guard<std::mutex> lock(m_csID);
    return strcmp(m_deviceID, id) == 0;
}

void COrvix::Queue(const ProtocolPtr& request, bool front) {
    if (!request) return;
    std::unique_lock<std::mutex> lock(m_csSend);
    if (m_runFlag.load() == 0) return;  // the connection has stopped: the request is dropped
    if (!m_sendQueue.empty() || m_writing) {
        if (front) m_sendQueue.push_front(request);
        else m_sendQueue.push_back(request);
        m_sendReady.notify_one();
        return;
    }
    // Nothing waits and nothing is being written: the caller writes the frame itself, which
    // saves handing it to the send thread. Order is kept, as there is nothing to overtake.
    m_writing = true;
    lock.unlock();
    const bool sent = SendGuarded(request);
    lock.lock();
    m_writing = false;
    m_writeDone.notify_all();
    if (!m_sendQueue.empty()) m_sendReady.notify_one();
    lock.unlock();
    if (!sent) Stop();
}

void COrvix::SendProtocol(const ProtocolPtr& request) { Queue(request, true); }
void COrvix::SendProtocolBack(const ProtocolPtr& request) { Queue(request, false); }

void COrvix::RemoveReceiveProtocol(const ProtocolPtr& request) {
    std::lock_guard<std::mutex> lock(m_csReceive);
    m_receiveList.remove(request);
}

void COrvix::CompleteRequests(uint32_t packetID, uint16_t cmd, const char* answer, int len) {
    std::lock_guard<std::mutex> lock(m_csReceive);
    const uint64_t now = CHelper::GetTickCount();
    for (auto it = m_receiveList.begin(); it != m_receiveList.end();) {
        CProtocol& request = **it;
        if (static_cast<uint32_t>(request.m_packetID) == packetID && request.m_cmd == cmd)
            request.StoreAnswer(answer, len);
        if (request.IsExpired(now)) it = m_receiveList.erase(it);
        else ++it;
    }
}

size_t COrvix::QueuedCount() {
    std::lock_guard<std::mutex> lock(m_csSend);
    return m_sendQueue.size();
}

size_t COrvix::ListedCount() {
    std::lock_guard<std::mutex> lock(m_csReceive);
    return m_receiveList.size();
}

// The peer is still there and the TCP state is established.
bool COrvix::ConnectionAlive() const {
    const int fd = m_socket.load();
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    tcp_info info{};
    socklen_t infoLen = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) != 0) return false;
    return info.tcpi_state == TCP_ESTABLISHED;
}

// Waits for a request, or for the connection to stop (Stop signals m_sendReady), and marks the
// connection as writing. Returns null only when the connection has stopped. An idle connection
// costs no wake-ups: the registry's watch checks every connection's TCP state instead.
ProtocolPtr COrvix::NextRequest() {
    std::unique_lock<std::mutex> lock(m_csSend);
    m_sendReady.wait(lock, [this] {
        return (!m_sendQueue.empty() && !m_writing) || m_runFlag.load() == 0;
    });
    if (m_runFlag.load() == 0) return nullptr;
    ProtocolPtr request = std::move(m_sendQueue.front());
    m_sendQueue.pop_front();
    m_writing = true;
    return request;
}

// Writes the whole frame. A send that makes no progress within the socket's send time-out, or
// any error, fails.
bool COrvix::WriteFrame(const CProtocol& request) {
    const int fd = m_socket.load();
    const uint8_t* data = request.m_frame.data();
    size_t left = static_cast<size_t>(request.m_frameLen);
    while (left > 0) {
        ssize_t n = send(fd, data, left, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            left -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR && m_runFlag.load() != 0) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

void COrvix::LogSentPayload(const CProtocol& request) {
    if (CApplication::m_gpLog == nullptr || CApplication::m_gpLog->GetLevel() > 0) return;
    char id[kIdBufSize];
    CopyDeviceID(id);
    const int cipherLen = request.m_frameLen - frame::kHeadSize;
    std::unique_ptr<char[]> plain(new char[static_cast<size_t>(cipherLen) + 1]);
    int plainLen = 0;
    const char* cipher = reinterpret_cast<const char*>(request.m_frame.data() + frame::kHeadSize);
    if (CAES::Decode(m_deviceKey, cipher, cipherLen, plain.get(), &plainLen) != 0) {
        ORVIX_LOG(2, LogText::kSentDecryptFailed, id, m_ip, m_port, request.m_cmd);
        return;
    }
    plain[plainLen] = '\0';
    std::string shown = BlankHttpPassword(plain.get());
    ORVIX_LOG(0, LogText::kSentData, id, m_ip, m_port, shown.c_str());
}

// Sends one request that this thread took for writing (m_writing is set). Returns false when
// the write failed and the connection must end.
bool COrvix::SendOne(const ProtocolPtr& request) {
    // A request without a frame (its build failed) is dropped, as is a command that waited
    // longer than its time-out.
    if (request->m_frameLen <= 0) return true;
    if (request->m_wait != 0 && request->IsExpired(CHelper::GetTickCount())) return true;
    // The registration answer leaves before anything queued from now on, so the device may be
    // reached.
    if (request->m_cmd == kRegisterCmd) {
        Registration accepting = Registration::kAccepting;
        m_registration.compare_exchange_strong(accepting, Registration::kAccepted);
    }
    // A waited request is listed before its frame leaves: a device may answer before the
    // write call has even returned.
    if (request->m_wait != 0) {
        std::lock_guard<std::mutex> lock(m_csReceive);
        m_receiveList.push_back(request);
    }
    if (!WriteFrame(*request)) {
        ORVIX_LOG(2, LogText::kSendFailed, LogText::kSrcOrvix, __LINE__);
        m_runFlag.store(0);
        return false;
    }
    if (request->m_cmd != kRegisterCmd) LogSentPayload(*request);
    return true;
}

// SendOne with the exceptions of one pass logged (the pass is abandoned, the connection goes on).
bool COrvix::SendGuarded(const ProtocolPtr& request) {
    try {
        return SendOne(request);
    } catch (const std::exception& e) {
        char id[kIdBufSize];
        CopyDeviceID(id);
        ORVIX_LOG(2, LogText::kSendThreadException, id, m_ip, m_port, e.what());
        return true;
    }
}

void COrvix::SendLoop() {
    while (m_runFlag.load() != 0) {
        ProtocolPtr request = NextRequest();
        if (!request) break;
        const bool sent = SendGuarded(request);
        std::lock_guard<std::mutex> lock(m_csSend);
        m_writing = false;
        m_writeDone.notify_all();
        if (!sent) break;
    }
}

void* COrvix::SendThread(void* self) {
    auto* connection = static_cast<COrvix*>(self);
    connection->SendLoop();
    connection->EndThread();
    return nullptr;
}

// The thread that ends second tells the host and frees the socket and the requests.
void COrvix::EndThread() {
    m_runFlag.store(0);
    if (m_exitCount.fetch_add(1) + 1 != 2) {
        Stop();  // wake the other thread
        return;
    }
    if (OfflineCallBack cb = CApplication::OfflineCb()) {
        char id[kIdBufSize];
        CopyDeviceID(id);
        cb(id);
    }
    Release();
}

void COrvix::Release() {
    {
        // The run flag is down, so no caller starts a write; one that is writing ends soon, as
        // the socket has been shut down. Only then may the socket be closed.
        std::unique_lock<std::mutex> lock(m_csSend);
        m_writeDone.wait(lock, [this] { return !m_writing; });
        m_sendQueue.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_csReceive);
        m_receiveList.clear();
    }
    std::lock_guard<std::mutex> lock(m_csSocket);
    int fd = m_socket.exchange(0);
    if (fd != 0) close(fd);
}
