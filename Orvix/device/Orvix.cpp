// The device connection: its life (run, stop, end), the send side (queue, caller writes, send
// thread) and one command's life from build to take-back.
#include "device/Orvix.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "device/DeviceSink.h"
#include "device/SendWaker.h"
#include "support/Helper.h"
#include "support/Log.h"
#include "support/LogText.h"
#include "support/PayloadText.h"
#include "support/Thread.h"
#include "wire/AES.h"
#include "wire/FuncMgr.h"

namespace {
constexpr int64_t kHighestPacketID = 32767;  // identifiers run 1..32767, then 1 again

std::atomic<uint64_t> g_nextConnectionId{1};
std::atomic<uint64_t> g_reachabilityEpoch{1};
std::atomic<uint64_t> g_endedCount{0};
thread_local const COrvix* t_receiving = nullptr;  // the connection whose receive thread this is

// Fills out with n random bytes from the kernel's secure source.
void SecureRandom(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = getrandom(out + done, n - done, 0);
        if (got > 0)
            done += static_cast<size_t>(got);
        else if (got < 0 && errno != EINTR)
            throw std::runtime_error("no secure random source");
    }
}

// Runs one step of a connection's end; what it throws is logged and goes no further.
template <typename Step>
void Guarded(Step step, int line) {
    try {
        step();
    } catch (const std::exception& e) {
        ORVIX_LOG(2, LogText::kThreadException, LogText::kSrcOrvix, line, e.what());
    } catch (...) {
        ORVIX_LOG(2, LogText::kThreadException, LogText::kSrcOrvix, line, "");
    }
}

const LogText::Part& EndReasonText(COrvix::EndReason reason) {
    switch (reason) {
        case COrvix::EndReason::kPeerClosed:
            return LogText::kEndPeerClosed;
        case COrvix::EndReason::kReset:
            return LogText::kEndReset;
        case COrvix::EndReason::kSendFailed:
            return LogText::kEndSendFailed;
        case COrvix::EndReason::kIdle:
            return LogText::kEndIdle;
        case COrvix::EndReason::kUnregistered:
            return LogText::kEndUnregistered;
        case COrvix::EndReason::kTooManyUnregistered:
            return LogText::kEndTooManyUnregistered;
        case COrvix::EndReason::kBroken:
            return LogText::kEndBroken;
        case COrvix::EndReason::kNone:
        case COrvix::EndReason::kStopped:
            break;
    }
    return LogText::kEndStopped;
}
}  // namespace

COrvix::COrvix(int socket, const sockaddr_in& peer, CDeviceSink& sink, uint64_t timeOut,
               CSendWaker* waker)
    : m_sink(sink),
      m_waker(waker),
      m_socket(socket),
      m_addr(peer),
      m_connectTime(CHelper::GetTickCount()),
      m_unregisteredSince(m_connectTime),
      m_port(ntohs(peer.sin_port)),
      m_timeOut(timeOut),
      m_connectionId(g_nextConnectionId.fetch_add(1)),
      m_connectedAtMs(CHelper::GetWallClockMs()),
      m_lastFrameTick(m_connectTime) {
    inet_ntop(AF_INET, &peer.sin_addr, m_ip, sizeof(m_ip));
    MakeDeviceKey();
}

COrvix::~COrvix() {
    Close();
    Release();
    CloseSocket();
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
    m_cipherKey.Set(m_deviceKey);
}

bool COrvix::Run() {
    if (m_runFlag.load() != 0 || m_receiveStarted.load()) return true;
    const int fd = m_socket.load();
    // A device that stops reading must not block the send thread for ever.
    timeval tv{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    m_runFlag.store(1);
    if (!StartThread(&m_receiveThread, &COrvix::ReceiveThread, m_receiveStarted)) {
        m_runFlag.store(0);
        return false;
    }
    return true;
}

// The flag is set before the thread exists (it may end, and be joined, before pthread_create
// returns), and the handle is written, under m_csJoin, which every join takes too.
bool COrvix::StartThread(pthread_t* handle, void* (*body)(void*), std::atomic<bool>& started) {
    std::lock_guard<std::mutex> lock(m_csJoin);
    started.store(true);
    if (!thread::Start(handle, body, this)) started.store(false);
    return started.load();
}

// Caller holds m_csSend and has just handed the send thread work. Starts it when it does not
// run yet; false when it cannot be started (the connection must end).
bool COrvix::NeedSendThread() {
    if (m_sendStarted.load() || m_sendClosed || m_runFlag.load() == 0) return true;
    return StartThread(&m_sendThread, &COrvix::SendThread, m_sendStarted);
}

void COrvix::Stop(EndReason reason) {
    EndReason none = EndReason::kNone;
    m_endReason.compare_exchange_strong(none, reason);
    m_runFlag.store(0);
    {
        std::lock_guard<std::mutex> lock(m_csSocket);
        int fd = m_socket.load();
        if (fd != kNoSocket) shutdown(fd, SHUT_RDWR);
    }
    std::lock_guard<std::mutex> lock(m_csSend);
    m_sendReady.notify_all();
}

// Joins each started thread once; with wait false only threads that have exited. The receive
// thread first: once it has ended, no send thread can start any more, so whether one runs is
// known.
bool COrvix::JoinThreads(bool wait) {
    std::lock_guard<std::mutex> lock(m_csJoin);
    auto join = [wait](pthread_t thread, bool& joined) {
        if (!joined)
            joined =
                (wait ? pthread_join(thread, nullptr) : pthread_tryjoin_np(thread, nullptr)) == 0;
        return joined;
    };
    if (m_receiveStarted.load() && !join(m_receiveThread, m_receiveJoined)) return false;
    return !m_sendStarted.load() || join(m_sendThread, m_sendJoined);
}

// The join lock is held across pthread_join. That is safe because a join follows Stop: once
// Stop has taken m_csSend no thread of the connection can start a send thread, the one path that
// takes m_csJoin on those threads (under m_csSend).
void COrvix::Join() {
    if (!thread::RuleHolds(m_runFlag.load() == 0, "a connection is joined only after Stop")) return;
    if (!thread::RuleHolds(!OnOwnThread(), "a connection is never joined from its own threads"))
        return;
    JoinThreads(true);
}

bool COrvix::OnOwnThread() {
    std::lock_guard<std::mutex> lock(m_csJoin);
    const pthread_t self = pthread_self();
    return (m_receiveStarted.load() && !m_receiveJoined && pthread_equal(self, m_receiveThread)) ||
           (m_sendStarted.load() && !m_sendJoined && pthread_equal(self, m_sendThread));
}

bool COrvix::TryJoin() { return JoinThreads(false); }

int COrvix::Close() {
    Stop();
    Join();
    return 1;
}

int64_t COrvix::MakePacketID() {
    std::lock_guard<std::mutex> lock(m_csSend);
    m_packetID = m_packetID % kHighestPacketID + 1;
    return m_packetID;
}

int64_t COrvix::GetPacketID() {
    std::lock_guard<std::mutex> lock(m_csSend);
    return m_packetID;
}

void COrvix::CopyDeviceID(char* out) const {
    std::lock_guard<std::mutex> lock(m_csID);
    memcpy(out, m_deviceID, kIdBufSize);
}

LoggedId COrvix::LogId() const {
    char id[kIdBufSize];
    CopyDeviceID(id);
    return LoggedId(id);
}

void COrvix::CopyReachableID(char* out) const {
    std::lock_guard<std::mutex> lock(m_csID);
    memcpy(out, m_reachableID, kIdBufSize);
}

void COrvix::SetDeviceID(const char* id20) {
    std::lock_guard<std::mutex> lock(m_csID);
    memcpy(m_deviceID, id20, frame::kIdSize);
    m_deviceID[frame::kIdSize] = '\0';
    m_idHash.store(IdHash(m_deviceID));
    g_reachabilityEpoch.fetch_add(1);
}

void COrvix::SetRegistration(Registration state) {
    if (state == Registration::kRejected) m_unregisteredSince.store(CHelper::GetTickCount());
    if (state == Registration::kAccepted) NoteReachable();
    m_registration.store(state);
    if (state == Registration::kAccepted) g_reachabilityEpoch.fetch_add(1);
}

void COrvix::NoteReachable() {
    std::lock_guard<std::mutex> lock(m_csID);
    memcpy(m_reachableID, m_deviceID, kIdBufSize);
}

uint64_t COrvix::ReachabilityEpoch() { return g_reachabilityEpoch.load(); }

uint64_t COrvix::EndedCount() { return g_endedCount.load(); }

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

bool COrvix::IsOwnReceiveThread() const { return t_receiving == this; }

// ---- One command's life -------------------------------------------------------------------

// Spinning pays when the answer is likely to come within the spin: for twice the last round
// trip on this connection (the whole spin when none was measured yet), when that fits the
// longest spin. Every kSpinProbe-th command spins anyway, so that a connection that was slow
// for a while is found quick again.
uint64_t COrvix::SpinBudgetUs() {
    const uint64_t last = m_lastRttUs.load(std::memory_order_relaxed);
    if (last == 0) return CProtocol::kMaxSpinUs;
    if (last <= CProtocol::kMaxSpinUs) return std::max(2 * last, kMinSpinUs);
    return m_spinProbe.fetch_add(1, std::memory_order_relaxed) % kSpinProbe == 0
               ? CProtocol::kMaxSpinUs
               : 0;
}

ProtocolPtr COrvix::BuildCommand(uint16_t cmd, const char* json, int jsonLen) {
    char dst[frame::kIdSize] = {};
    {
        std::lock_guard<std::mutex> lock(m_csID);
        memcpy(dst, m_deviceID, strnlen(m_deviceID, frame::kIdSize));
    }
    auto request = std::make_shared<CProtocol>();
    if (request->Make(frame::kHostId, dst, 0, static_cast<uint64_t>(MakePacketID()), cmd, 1, json,
                      jsonLen, m_cipherKey, GetTimeOut()) != 0)
        return nullptr;
    return request;
}

COrvix::CallOutcome COrvix::Command(uint16_t cmd, const char* json, int jsonLen, uint64_t deadline,
                                    char* answer, int32_t* answerLen, int* tooLong) {
    if (IsOwnReceiveThread()) return CallOutcome::InCallback;
    const uint64_t start = CHelper::GetTickCount();
    ProtocolPtr request = BuildCommand(cmd, json, jsonLen);
    if (!request) return CallOutcome::BuildFailed;
    if (!Queue(request)) return CallOutcome::Lost;
    const CProtocol::Outcome outcome = request->WaitOutcome(deadline, SpinBudgetUs());
    // Given up: nobody reads this request any more, so it leaves the list now instead of
    // lengthening every later answer's walk until it expires. (An answered one has left it.)
    if (request->m_listed.load(std::memory_order_relaxed)) RemoveReceiveProtocol(request);
    if (outcome == CProtocol::Outcome::Lost) return CallOutcome::Lost;
    if (outcome == CProtocol::Outcome::TimedOut) {
        ConnectionCounters::Bump(m_counters.commandsTimedOut);
        LogTimedOut(*request, CHelper::GetTickCount() - start);
        return CallOutcome::TimedOut;
    }
    // One locked copy, so the length handed back is that of the bytes copied.
    const int len = request->CopyAnswer(answer, *answerLen);
    if (len > *answerLen) {
        *tooLong = len;
        return CallOutcome::AnswerTooLong;
    }
    *answerLen = len;
    return CallOutcome::Answered;
}

COrvix::CallOutcome COrvix::CommandAsync(uint16_t cmd, const char* json, int jsonLen,
                                         uint64_t deadline, CProtocol::Completion completion) {
    ProtocolPtr request = BuildCommand(cmd, json, jsonLen);
    if (!request) return CallOutcome::BuildFailed;
    // Counted while open, so that the watch passes over connections without one (RunCompletion
    // counts it off). Every completion runs while the connection lives: the end procedure
    // finishes what is left.
    m_asyncOpen.fetch_add(1);
    request->SetCompletion(std::move(completion), deadline);
    if (Queue(request)) return CallOutcome::Answered;
    m_asyncOpen.fetch_sub(1);  // dropped: its completion never runs
    return CallOutcome::Lost;
}

void COrvix::LogTimedOut(const CProtocol& request, uint64_t waitedMs) {
    ORVIX_LOG(2, LogText::kCommandTimedOut, LogId().c_str(), m_ip, m_port, request.m_cmd,
              static_cast<unsigned>(request.m_packetID), static_cast<unsigned long long>(waitedMs));
}

// A request that will never be answered on this connection: Lost, and told so. The completion
// runs also when the request had an outcome already (it runs once in any case), so one whose
// hand-over was cut short by an exception is still told.
void COrvix::FinishLost(const ProtocolPtr& request) {
    if (request->m_callerWaits == 0) return;
    request->Finish(CProtocol::Outcome::Lost, &m_counters.commandsLost);
    RunCompletion(*request);
}

void COrvix::FinishTimedOut(const ProtocolPtr& request, uint64_t now) {
    if (request->Finish(CProtocol::Outcome::TimedOut, &m_counters.commandsTimedOut)) {
        LogTimedOut(*request, now - std::min(now, request->m_createTick));
    }
    RunCompletion(*request);
}

void COrvix::RunCompletion(CProtocol& request) {
    if (request.RunCompletion()) m_asyncOpen.fetch_sub(1);
}

// ---- Send side ----------------------------------------------------------------------------

// Returns false when the connection has stopped: the request is dropped (a waited one without
// a completion is Lost at once; the caller of one with a completion learns it from the result).
bool COrvix::Queue(const ProtocolPtr& request) {
    if (!request) return false;
    std::unique_lock<std::mutex> lock(m_csSend);
    if (m_runFlag.load() == 0) {
        lock.unlock();
        if (!request->HasCompletion()) FinishLost(request);
        return false;
    }
    // An asynchronous command always goes to the send thread: its issuer waits for no answer,
    // and the write (towards a local peer, the peer's receive path with it) is most of what a
    // command costs the issuing thread.
    if (!m_sendQueue.empty() || m_writing || !m_unfinished.empty() || request->HasCompletion()) {
        m_sendQueue.push_back(request);
        const bool running = NeedSendThread();
        // The issuer of an asynchronous command leaves the wake-up to the waker, and asks for
        // it only while the send thread sleeps and has not been asked for yet.
        const bool viaWaker = m_waker != nullptr && request->HasCompletion() && m_sendAsleep;
        const bool hand = viaWaker && !m_wakeHanded;
        if (viaWaker) m_wakeHanded = true;
        lock.unlock();
        if (hand)
            m_waker->Hand(weak_from_this());
        else if (!viaWaker)
            m_sendReady.notify_one();  // woken outside the lock, so it does not wait for it
        if (!running) Stop(EndReason::kSendFailed);
        return true;
    }
    // Nothing waits and nothing is being written: a waiting caller writes the frame itself, which
    // saves handing it to the send thread, but only as far as the socket takes it at once: the
    // send thread writes any rest. Order is kept, as there is nothing to overtake.
    m_writing = true;
    lock.unlock();
    const bool sent = SendGuarded({request}, 0, 0, false);
    lock.lock();
    m_writing = false;
    bool running = true;
    const bool handOn = !m_sendQueue.empty() || !m_unfinished.empty();
    if (handOn) running = NeedSendThread();
    lock.unlock();
    m_writeDone.notify_all();
    if (handOn) m_sendReady.notify_one();
    if (!sent || !running) Stop(EndReason::kSendFailed);
    return true;
}

void COrvix::SendProtocol(const ProtocolPtr& request) { Queue(request); }

void COrvix::RemoveReceiveProtocol(const ProtocolPtr& request) {
    std::lock_guard<std::mutex> lock(m_csReceive);
    request->m_listed.store(false, std::memory_order_relaxed);
    m_receiveList.remove(request);
    if (!m_unlisted.empty()) m_unlisted.remove(request);
}

namespace {
constexpr size_t kStackIov = 8;

// Moves the vector's front past `n` written bytes; frames written whole are skipped.
void Advance(iovec* iov, size_t count, size_t& first, size_t n) {
    while (n > 0 && first < count) {
        const size_t take = std::min(n, iov[first].iov_len);
        iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + take;
        iov[first].iov_len -= take;
        n -= take;
        if (iov[first].iov_len == 0) ++first;
    }
}
}  // namespace

// Writes the batch's frames in one call where the socket takes them, the first from byte
// `from` on. mayWait: blocks (bounded by the socket's send time-out) until every frame has
// left; otherwise stops where the socket would block. Returns the bytes written in all
// (`from` included), or -1 when the write failed.
ssize_t COrvix::WriteSome(const std::vector<ProtocolPtr>& batch, size_t from, bool mayWait) {
    const int fd = m_socket.load();
    // A few frames fit the vector on the stack, which takes a single frame (an answer, a
    // caller's command) without an allocation; it stays small, as every receive thread writes
    // its answers here and each page of stack it touches stays resident.
    iovec local[kStackIov];
    std::vector<iovec> more;
    iovec* iov = local;
    if (batch.size() > kStackIov) {
        more.resize(batch.size());
        iov = more.data();
    }
    const size_t count = batch.size();
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        iov[i] = {batch[i]->m_frame.data(), static_cast<size_t>(batch[i]->m_frameLen)};
        total += iov[i].iov_len;
    }
    size_t first = 0;
    Advance(iov, count, first, from);
    size_t done = from;
    const int flags = MSG_NOSIGNAL | (mayWait ? 0 : MSG_DONTWAIT);
    while (done < total) {
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = std::min(count - first, static_cast<size_t>(IOV_MAX));
        const ssize_t n = sendmsg(fd, &msg, flags);
        if (n > 0) {
            done += static_cast<size_t>(n);
            Advance(iov, count, first, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR && m_runFlag.load() != 0) {
            continue;
        } else if (n < 0 && !mayWait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return -1;
        }
    }
    return static_cast<ssize_t>(done);
}

void COrvix::LogSentPayload(const CProtocol& request) {
    if (!OrvixLogWants(0)) return;
    const int cipherLen = request.m_frameLen - frame::kHeadSize;
    std::unique_ptr<char[]> plain(new char[static_cast<size_t>(cipherLen) + 1]);
    int plainLen = 0;
    const char* cipher = reinterpret_cast<const char*>(request.m_frame.data() + frame::kHeadSize);
    if (CAES::Decode(m_cipherKey, cipher, cipherLen, plain.get(), &plainLen) != 0) {
        ORVIX_LOG(2, LogText::kSentDecryptFailed, LogId().c_str(), m_ip, m_port, request.m_cmd);
        return;
    }
    plain[plainLen] = '\0';
    std::string shown = BlankHttpPassword(plain.get());
    ORVIX_LOG(0, LogText::kSentData, LogId().c_str(), m_ip, m_port, shown.c_str());
}

// Before the first byte of a frame leaves: drops what must not be sent, makes the device
// reachable when its registration answer leaves, and lists a waited request. Returns false
// when the request is dropped.
bool COrvix::PrepareSend(const ProtocolPtr& request) {
    // A request without a frame (its build failed) is dropped, as is a command that waited
    // longer than its time-out.
    if (request->m_frameLen <= 0) return false;
    // (An asynchronous command is left to the watch, so that its completion runs on a library
    // thread even when it is written by the host's.)
    if (request->m_callerWaits != 0 && !request->HasCompletion() &&
        request->IsExpired(CHelper::GetTickCount())) {
        // Unsent, but its caller waits on until its own deadline: the end must reach it.
        std::lock_guard<std::mutex> lock(m_csReceive);
        request->m_listed.store(true, std::memory_order_relaxed);
        m_unlisted.push_back(request);
        return false;
    }
    // The registration answer leaves before anything queued from now on, so the device may be
    // reached.
    if (request->m_cmd == cmd::kRegister) {
        Registration accepting = Registration::kAccepting;
        if (m_registration.compare_exchange_strong(accepting, Registration::kAccepted)) {
            NoteReachable();
            m_wasAccepted.store(true);
            g_reachabilityEpoch.fetch_add(1);
        }
    }
    // A waited request is listed before its frame leaves: a device may answer before the
    // write call has even returned.
    if (request->m_callerWaits != 0) {
        std::lock_guard<std::mutex> lock(m_csReceive);
        request->m_listed.store(true, std::memory_order_relaxed);
        m_receiveList.push_back(request);
    }
    request->m_sentUs = CHelper::GetMicroTicks();
    return true;
}

void COrvix::NoteSent(CProtocol& request) {
    ConnectionCounters::Bump(m_counters.framesOut);
    ConnectionCounters::Bump(m_counters.bytesOut, static_cast<uint64_t>(request.m_frameLen));
    if (request.m_callerWaits != 0) ConnectionCounters::Bump(m_counters.commandsSent);
    if (request.m_cmd != cmd::kRegister) LogSentPayload(request);
}

// Sends a batch of frames that this thread took for writing (m_writing is set): the first
// `prepared` of them were begun earlier (the first from byte `from` on), the others are new and
// are checked first (dropped ones never leave). What the socket does not take stays, in order,
// for the send thread. Returns false when the write failed and the connection must end.
bool COrvix::SendBatch(std::vector<ProtocolPtr> batch, size_t prepared, size_t from, bool mayWait) {
    size_t kept = prepared;
    for (size_t i = prepared; i < batch.size(); ++i)
        if (PrepareSend(batch[i])) batch[kept++] = std::move(batch[i]);
    batch.resize(kept);
    if (batch.empty()) return true;
    const ssize_t written = WriteSome(batch, from, mayWait);
    if (written < 0) {
        ORVIX_LOG(2, LogText::kSendFailed, LogText::kSrcOrvix, __LINE__);
        m_runFlag.store(0);
        return false;
    }
    size_t left = static_cast<size_t>(written);
    size_t whole = 0;
    for (; whole < batch.size() && left >= static_cast<size_t>(batch[whole]->m_frameLen); ++whole) {
        left -= static_cast<size_t>(batch[whole]->m_frameLen);
        NoteSent(*batch[whole]);
    }
    if (whole == batch.size()) return true;
    // The socket is full: the send thread goes on where this write stopped.
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(whole));
    std::lock_guard<std::mutex> lock(m_csSend);
    m_unfinished = std::move(batch);
    m_unfinishedSent = left;
    return true;
}

// SendBatch with the exceptions of one pass logged (the pass is abandoned, the connection goes on).
bool COrvix::SendGuarded(std::vector<ProtocolPtr> batch, size_t prepared, size_t from,
                         bool mayWait) {
    try {
        return SendBatch(std::move(batch), prepared, from, mayWait);
    } catch (const std::exception& e) {
        ORVIX_LOG(2, LogText::kSendThreadException, LogId().c_str(), m_ip, m_port, e.what());
        return true;
    }
}
// Waits for frames to write, or for the connection to stop (Stop signals m_sendReady), and
// marks the connection as writing. Takes what a write left unfinished, then what is queued (up
// to kMaxBatch frames), in order. Returns an empty batch only when the connection has stopped.
std::vector<ProtocolPtr> COrvix::NextBatch(size_t* prepared, size_t* from) {
    std::unique_lock<std::mutex> lock(m_csSend);
    while (!((!m_writing && (!m_unfinished.empty() || !m_sendQueue.empty())) ||
             m_runFlag.load() == 0)) {
        m_sendAsleep = true;
        m_sendReady.wait(lock);
        m_sendAsleep = false;
        m_wakeHanded = false;
    }
    std::vector<ProtocolPtr> batch;
    if (m_runFlag.load() == 0) return batch;
    batch.swap(m_unfinished);
    *prepared = batch.size();
    *from = m_unfinishedSent;
    m_unfinishedSent = 0;
    const auto end =
        m_sendQueue.begin() + static_cast<std::ptrdiff_t>(std::min(m_sendQueue.size(), kMaxBatch));
    batch.insert(batch.end(), std::make_move_iterator(m_sendQueue.begin()),
                 std::make_move_iterator(end));
    m_sendQueue.erase(m_sendQueue.begin(), end);
    m_writing = true;
    return batch;
}

void COrvix::SendLoop() {
    while (m_runFlag.load() != 0) {
        size_t prepared = 0, from = 0;
        std::vector<ProtocolPtr> batch = NextBatch(&prepared, &from);
        if (batch.empty()) break;
        const bool sent = SendGuarded(std::move(batch), prepared, from, true);
        {
            std::lock_guard<std::mutex> lock(m_csSend);
            m_writing = false;
        }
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

// The receive thread's end. A send thread that never started counts as ended, and none may
// start from now on.
void COrvix::EndReceiveThread() {
    bool sendNeverRan = false;
    {
        std::lock_guard<std::mutex> lock(m_csSend);
        m_sendClosed = true;
        sendNeverRan = !m_sendStarted.load();
    }
    if (sendNeverRan) m_exitCount.fetch_add(1);
    EndThread();
}

// ---- Answers ------------------------------------------------------------------------------

// The requests the answer is for leave the list under the lock; the answer is stored, and
// their callers woken, after it is released, so a woken caller never waits for the lock.
void COrvix::CompleteRequests(uint32_t packetID, uint16_t cmd, const char* answer, int len) {
    std::vector<ProtocolPtr> matching;
    std::vector<ProtocolPtr> expired;
    {
        std::lock_guard<std::mutex> lock(m_csReceive);
        const uint64_t now = CHelper::GetTickCount();
        for (auto it = m_receiveList.begin(); it != m_receiveList.end();) {
            CProtocol& request = **it;
            const bool matches =
                static_cast<uint32_t>(request.m_packetID) == packetID && request.m_cmd == cmd;
            if (matches) {
                request.m_listed.store(false, std::memory_order_relaxed);
                matching.push_back(std::move(*it));
                it = m_receiveList.erase(it);
            } else if (request.IsExpired(now) && request.HasCompletion()) {
                expired.push_back(std::move(*it));
                it = m_receiveList.erase(it);
            } else if (request.IsExpired(now)) {
                // Its caller waits on until its own deadline; the end of the connection must
                // still reach it.
                const auto next = std::next(it);
                m_unlisted.splice(m_unlisted.end(), m_receiveList, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    bool matched = false;
    const uint64_t nowUs = CHelper::GetMicroTicks();
    for (const ProtocolPtr& request : matching) {
        // The round trip and the count are in place before the caller can see its answer.
        m_lastRttUs.store(nowUs - request->m_sentUs, std::memory_order_relaxed);
        if (!request->StoreAnswer(answer, len, &m_counters.commandsAnswered)) continue;
        matched = true;  // not timed out meanwhile
        RunCompletion(*request);
    }
    if (!matched) NoteLateAnswer(packetID, cmd);
    const uint64_t now = CHelper::GetTickCount();
    for (const ProtocolPtr& request : expired) FinishTimedOut(request, now);
}

void COrvix::NoteLateAnswer(uint32_t packetID, uint16_t cmd) {
    ConnectionCounters::Bump(m_counters.answersLate);
    ORVIX_LOG(2, LogText::kLateAnswer, LogId().c_str(), m_ip, m_port, cmd, packetID);
}

uint64_t COrvix::ExpireRequests(uint64_t now) {
    if (m_asyncOpen.load() == 0) return kNoDeadline;
    std::vector<ProtocolPtr> expired;
    uint64_t next = kNoDeadline;
    bool seen = false;
    auto takeExpired = [&](auto& container) {
        for (auto it = container.begin(); it != container.end();) {
            if (!(*it)->HasCompletion()) {
                ++it;
            } else if ((*it)->IsExpired(now)) {
                expired.push_back(std::move(*it));
                it = container.erase(it);
            } else {
                seen = true;
                next = std::min(next, (*it)->Deadline());
                ++it;
            }
        }
    };
    {
        std::lock_guard<std::mutex> lock(m_csSend);
        takeExpired(m_sendQueue);
    }
    {
        std::lock_guard<std::mutex> lock(m_csReceive);
        takeExpired(m_receiveList);
    }
    for (const ProtocolPtr& request : expired) FinishTimedOut(request, now);
    // One open but in neither container is being written: looked at again soon.
    if (!seen && m_asyncOpen.load() > static_cast<int64_t>(expired.size()))
        next = now + kUnseenRequestLookMs;
    return next;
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
    if (fd == kNoSocket) return false;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    tcp_info info{};
    socklen_t infoLen = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) != 0) return false;
    return info.tcpi_state == TCP_ESTABLISHED;
}

// ---- End ----------------------------------------------------------------------------------

// The thread that ends second (or the receive thread alone, when no send thread ever ran)
// finishes the requests, tells the sink and frees the socket.
void COrvix::EndThread() {
    m_runFlag.store(0);
    if (m_exitCount.fetch_add(1) + 1 != 2) {
        Stop();  // wake the other thread
        return;
    }
    // Each step on its own: what one throws skips none of the others.
    Guarded([this] { LogEnd(); }, __LINE__);
    Guarded([this] { Release(); }, __LINE__);
    Guarded([this] { m_sink.OnEnded(*this); }, __LINE__);
    CloseSocket();
    m_finished.store(true);
    g_endedCount.fetch_add(1);
}

void COrvix::LogEnd() {
    ORVIX_LOG(2, LogText::kConnectionEnded, LogId().c_str(), m_ip, m_port,
              EndReasonText(m_endReason.load()));
}

// Finishes every request left (Lost): the unsent ones one at a time, then the listed ones,
// which move over whole. Nothing is allocated on the way, so no request is skipped for want
// of memory.
void COrvix::Release() {
    while (ProtocolPtr request = TakeUnsent()) FinishLost(request);
    std::list<ProtocolPtr> listed;
    {
        std::lock_guard<std::mutex> lock(m_csReceive);
        listed.splice(listed.end(), m_receiveList);
        listed.splice(listed.end(), m_unlisted);
    }
    for (const ProtocolPtr& request : listed) FinishLost(request);
}

// Waits for a caller that is still writing, then takes the first frame a write left unfinished
// or the next queued one, or null. The run flag is down, so no caller starts a write; one that is
// writing ends soon, as the socket has been shut down.
ProtocolPtr COrvix::TakeUnsent() {
    std::unique_lock<std::mutex> lock(m_csSend);
    m_writeDone.wait(lock, [this] { return !m_writing; });
    ProtocolPtr request;
    if (!m_unfinished.empty()) {
        request = std::move(m_unfinished.front());
        m_unfinished.erase(m_unfinished.begin());
    } else if (!m_sendQueue.empty()) {
        request = std::move(m_sendQueue.front());
        m_sendQueue.pop_front();
    }
    return request;
}

void COrvix::CloseSocket() {
    std::lock_guard<std::mutex> lock(m_csSocket);
    int fd = m_socket.exchange(kNoSocket);
    if (fd != kNoSocket) close(fd);
}

void COrvix::EnterReceiveThread() { t_receiving = this; }
