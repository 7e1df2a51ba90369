/*
 * Plays one device on a TCP connection to a host: it registers, sends its own messages and answers
 * the host's commands, with damage, delay or reversed order on request. Connect starts two
 * threads. The reader hands each frame to HandleFrame, which completes a waiting SendMessage or
 * lets HandleCommand build an answer; the timer sends answers whose delay has run out. Both
 * threads and outside callers send through SendFrame, one frame at a time. Registration comes
 * first, because its answer brings the key for later frames. Setting m_stop ends both threads, and
 * Connect may be called again after Close.
 */
#include "DeviceSim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Json.h"

namespace devsim {

namespace {

// Waits for the socket's writability, and the reader's pause while reading is stopped, are cut
// into slices of this length. The reader's wait for data has no time-out: Close, Abort and
// StopReading wake it through the wake-up descriptor.
constexpr int kPollSliceMs = 50;

// The device object whose reader or timer thread is running on this thread, if any.
thread_local const DeviceSim* t_ownThread = nullptr;

// A passed deadline gives 0, so poll returns at once; a negative number would make it wait without
// end. Fractions are dropped: 0.9 ms left counts as 0.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

}  // namespace

// Policy, delay, result and hold count are copied from the options because the setters change the
// copies later. A bad identifier is only noted here; Connect reports it.
DeviceSim::DeviceSim(Options options)
    : m_options(std::move(options)),
      m_policy(m_options.answerPolicy),
      m_delayMs(m_options.answerDelayMs),
      m_result(m_options.answerResult),
      m_holdCount(m_options.holdCount) {
    m_idValid = MakeIdentifier(m_options.id, m_id);
    // Derived from m_id, so it must follow MakeIdentifier.
    m_regKey = RegistrationKey(m_id);
    // Non-blocking, so neither a wake-up nor the reader's emptying of the counter can hang. If
    // creation fails, ReadExact falls back to short polls.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Close comes first because the reader waits on m_wakeFd until it is joined.
DeviceSim::~DeviceSim() {
    Close();
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

// The descriptor stays readable until ReadExact empties it, so a wake-up sent before the reader
// enters poll is not lost. Set the flag first, then call this: the reader looks at its flags again
// once woken.
void DeviceSim::WakeReader() {
    const uint64_t one = 1;
    if (m_wakeFd >= 0 && ::write(m_wakeFd, &one, sizeof one) < 0) {
        // Only EAGAIN (the counter is full): a wake-up is pending anyway.
    }
}

bool DeviceSim::Connect(int timeoutMs) {
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (!m_idValid) {
        SetError("identifier longer than 20 bytes or holding a NUL");
        return false;
    }
    // m_fd keeps its value after the host has ended the connection, so a new Connect needs a Close
    // first, even when IsConnected already says false.
    if (m_fd.load() >= 0) {
        SetError("already connected");
        return false;
    }
    if (timeoutMs < 0) timeoutMs = m_options.connectTimeoutMs;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_options.port);
    if (inet_pton(AF_INET, m_options.host.c_str(), &addr.sin_addr) != 1) {
        SetError("bad IPv4 address " + m_options.host);
        return false;
    }
    // Non-blocking from the start, so that connect returns at once and the wait below can be
    // limited by timeoutMs.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        SetError(std::string("socket: ") + std::strerror(errno));
        return false;
    }
    // Set before connect, because the window scaling that depends on the buffer size is agreed in
    // the TCP handshake.
    if (m_options.receiveBufferBytes > 0) {
        int size = m_options.receiveBufferBytes;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // Without this the kernel could merge the small writes of WriteSegments while earlier data
    // awaits its acknowledgement, and the chosen cuts would be lost.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            SetError(std::string("connect: ") + std::strerror(errno));
            ::close(fd);
            return false;
        }
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        int rc = 0;
        // The time left is worked out anew after a signal, so interruptions do not lengthen the
        // wait.
        do {
            pollfd p{fd, POLLOUT, 0};
            rc = ::poll(&p, 1, RemainingMs(deadline));
        } while (rc < 0 && errno == EINTR);
        int err = 0;
        socklen_t len = sizeof err;
        // A refused connection makes the socket writable too; only SO_ERROR tells success from
        // failure.
        if (rc <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            SetError(rc == 0 ? std::string("connect: timed out")
                             : std::string("connect: ") + std::strerror(err ? err : errno));
            ::close(fd);
            return false;
        }
    }
    {
        // Drops what belonged to the previous connection. An old key would let messages go out
        // before registration, and old held answers would reach the new connection. Counters and
        // the command log are kept and run on across connections.
        std::lock_guard<std::mutex> lk(m_mutex);
        m_key.reset();
        m_regAnswer.clear();
        m_regResult.reset();
        m_pending.clear();
        m_held.clear();
    }
    {
        std::lock_guard<std::mutex> lk(m_timerMutex);
        m_scheduled.clear();
    }
    // Reset before the threads start: with m_stop still set from the last Close, both loops would
    // end at once.
    m_stop = false;
    m_stopReading = false;
    m_ended = false;
    // Opens the capture stream before the reader starts, so that received data finds its stream
    // number.
    CaptureOpen(fd);
    // Must precede the reader's start, since ReaderLoop reads m_fd just once, at its beginning.
    m_fd = fd;
    try {
        m_reader = std::thread(&DeviceSim::ReaderLoop, this);
        m_timer = std::thread(&DeviceSim::TimerLoop, this);
    } catch (const std::system_error& e) {
        m_stop = true;
        if (m_reader.joinable()) m_reader.join();
        m_fd = -1;
        m_ended = true;
        ::close(fd);
        SetError(std::string("thread start: ") + e.what());
        return false;
    }
    Log("connected to %s:%u", m_options.host.c_str(), static_cast<unsigned>(m_options.port));
    return true;
}

// Notes the device's own address and, when capturing, starts the connection in the capture.
void DeviceSim::CaptureOpen(int fd) {
    sockaddr_in local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
        return;
    }
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_localAddress = std::string(ip) + ":" + std::to_string(ntohs(local.sin_port));
    }
    if (m_options.capture == nullptr) return;
    Endpoint self{ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)};
    Endpoint host{ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)};
    m_captureStream = m_options.capture->TcpOpen(self, host);
}

// A received frame (or a header alone when payload is null) as one segment of the capture.
void DeviceSim::CaptureReceived(const uint8_t* head, const uint8_t* payload, size_t payloadLen) {
    if (m_options.capture == nullptr) return;
    Bytes bytes(head, head + kHeaderSize);
    if (payload != nullptr) bytes.insert(bytes.end(), payload, payload + payloadLen);
    // Counterpart of the lock in WriteAll: a frame that arrives while a send is being recorded
    // waits here until that record is written.
    std::lock_guard<std::mutex> order(m_captureOrder);
    m_options.capture->TcpData(m_captureStream.load(), false, bytes.data(), bytes.size());
}

void DeviceSim::Close() { Shutdown(false); }

void DeviceSim::Abort() { Shutdown(true); }

// The order matters: set m_stop, wake everyone who waits, join both threads, and only then close
// the descriptor. Closing earlier could let a thread use a number the system has already given to
// something else. Without a connection the joins and the close are skipped, so repeated calls do
// no harm.
void DeviceSim::Shutdown(bool reset) {
    if (t_ownThread == this) {
        // Called from the device's own thread (an answer hook): it cannot join itself, so it
        // only ends the connection; the owner's Close finishes the job.
        m_stop = true;
        WakeReader();
        { std::lock_guard<std::mutex> lk(m_timerMutex); }
        m_timerCv.notify_all();
        // shutdown ends the traffic but keeps the descriptor number taken, and m_fd still holds it
        // for the owner's Close.
        int fd = m_fd.load();
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        return;
    }
    std::lock_guard<std::mutex> life(m_lifeMutex);
    m_stop = true;
    WakeReader();
    if (!reset) {
        // Wakes the reader's wait at once; a reset keeps the socket whole for SO_LINGER 0.
        int fd = m_fd.load();
        if (fd >= 0) ::shutdown(fd, SHUT_RD);
    }
    { std::lock_guard<std::mutex> lk(m_timerMutex); }
    // The empty lock just above closes a gap: a timer thread that saw m_stop unset holds
    // m_timerMutex until it waits. Once the lock is obtained here, that thread is either waiting
    // and hears the notice, or will see the flag. Without it the notice could fall between check
    // and wait, and the join would hang.
    m_timerCv.notify_all();
    { std::lock_guard<std::mutex> lk(m_mutex); }
    // Same pattern for SendMessage, whose wait also looks at m_stop.
    m_cv.notify_all();
    // None of the mutexes the two threads use may be held here: either thread may still need
    // m_mutex, m_sendMutex or m_timerMutex to finish its last frame.
    if (m_reader.joinable()) m_reader.join();
    if (m_timer.joinable()) m_timer.join();
    {
        std::lock_guard<std::mutex> lk(m_sendMutex);
        // Taken under m_sendMutex, so no SendFrame or SendRaw is in the middle of a write, and
        // later ones find -1.
        int fd = m_fd.exchange(-1);
        if (fd >= 0) {
            if (reset) {
                // Lingering switched on with a time of 0 makes close drop unsent data and send a
                // reset instead of a FIN.
                linger lg{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            }
            ::close(fd);
            if (m_options.capture) m_options.capture->TcpClose(m_captureStream.load(), true);
            Log(reset ? "reset the connection" : "closed the connection");
        }
    }
    {
        std::lock_guard<std::mutex> lk(m_timerMutex);
        m_scheduled.clear();
    }
    MarkEnded();
    std::lock_guard<std::mutex> lk(m_mutex);
    m_held.clear();
}

// Called by the reader when its loop ends and by Shutdown; the second call changes nothing. Wakes
// WaitDisconnected and any SendMessage still waiting for an answer. Takes m_mutex, so the caller
// must not hold it.
void DeviceSim::MarkEnded() {
    m_ended = true;
    { std::lock_guard<std::mutex> lk(m_mutex); }
    m_cv.notify_all();
}

// Both tests are needed: after the host has ended the connection, m_fd stays set until Close.
bool DeviceSim::IsConnected() const { return m_fd.load() >= 0 && !m_ended.load(); }

// A negative time-out counts as 0, a plain check. The state lasts until the next Connect, so a
// call made after the end returns true at once.
bool DeviceSim::WaitDisconnected(int timeoutMs) {
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_cv.wait_for(lk, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                         [&] { return m_ended.load(); });
}

// n is compared with the running total, not with commands since the call: to wait for two more
// when commandsReceived is 5, pass 7.
bool DeviceSim::WaitCommandsReceived(uint64_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_cv.wait_for(lk, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                         [&] { return m_counters.commandsReceived >= n; });
}

// SendFrame raises this count before it writes and lowers it again on failure, so true can come
// slightly before the last byte has gone out. Delayed and held answers count once they are sent.
bool DeviceSim::WaitCommandsAnswered(uint64_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_cv.wait_for(lk, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                         [&] { return m_counters.commandsAnswered >= n; });
}

// Runs from 1 to 32767 and starts over: a counter of 0 gives 1, 32766 gives 32767, 32767 gives 1
// again. The value 0 is kept out because SendMessage and BuildMessageFrame read it as "choose a
// number".
uint32_t DeviceSim::NextPacketId() { return m_packetId.fetch_add(1) % 32767 + 1; }

// The caller must hold m_mutex, as a counter is changed here. The XOR alters every byte (0x00
// becomes 0x5a, 0xff becomes 0xa5), so the result differs from the real key. Only sending is
// affected: HandleFrame still decrypts with m_key itself.
Key DeviceSim::SendingKey(const Key& connectionKey) {
    if (!m_options.wrongKey) return connectionKey;
    Key k = connectionKey;
    for (uint8_t& b : k) b = static_cast<uint8_t>(b ^ 0x5a);
    ++m_counters.wrongKeyFrames;
    return k;
}

// Picks the fault for frames that fall on a multiple of a setting; 0 switches a setting off. With
// badCrcEvery 3 and closeMidFrameEvery 6, frames 3 and 9 get a wrong CRC while 6 and 12 are cut,
// because the cut is tested first. SendFrame calls this under m_sendMutex but without m_mutex,
// which is locked here.
FrameFault DeviceSim::NextRecurringFault() {
    const Options& o = m_options;
    if (o.badCrcEvery == 0 && o.badMagicEvery == 0 && o.closeMidFrameEvery == 0) {
        return FrameFault::None;
    }
    const uint64_t n = ++m_keyedFramesSent;
    auto falls = [n](uint32_t every) { return every != 0 && n % every == 0; };
    FrameFault fault = FrameFault::None;
    if (falls(o.closeMidFrameEvery)) {
        fault = FrameFault::CloseMidFrame;
    } else if (falls(o.badCrcEvery)) {
        fault = FrameFault::WrongCrc;
    } else if (falls(o.badMagicEvery)) {
        fault = FrameFault::WrongMagic;
    }
    if (fault != FrameFault::None) {
        std::lock_guard<std::mutex> lk(m_mutex);
        uint64_t& count = fault == FrameFault::CloseMidFrame ? m_counters.midFrameCloses
                          : fault == FrameFault::WrongCrc    ? m_counters.badCrcSent
                                                             : m_counters.badMagicSent;
        ++count;
    }
    return fault;
}

// A key given by the caller wins, even for a registration; otherwise registration uses the key
// derived from the identifier, and other messages use the connection's key as SendingKey returns
// it.
bool DeviceSim::BuildMessageFrame(uint16_t cmd, const std::string& json, Bytes& out,
                                  uint32_t packetId, const Key* key) {
    Key k;
    if (key) {
        k = *key;
    } else if (cmd == kCmdRegister) {
        k = m_regKey;
    } else {
        std::lock_guard<std::mutex> lk(m_mutex);
        if (!m_key) {
            // Written directly because m_mutex is already held; SetError would lock it a second
            // time and deadlock.
            m_error = "no connection key: the device has not registered";
            return false;
        }
        k = SendingKey(*m_key);
    }
    FrameFields f;
    f.srcId = m_id;
    f.dstId = HostIdentifier();
    f.frameType = kFrameRequest;
    f.packetId = packetId ? packetId : NextPacketId();
    f.cmd = cmd;
    if (!BuildFrame(f, json, k, out)) {
        SetError("text too long for one frame");
        return false;
    }
    return true;
}

// Empty optional means failure, with the reason in LastError. With timeoutMs 0 or less it does not
// wait and returns an empty text on success, so callers must test the optional and not the text.
std::optional<std::string> DeviceSim::SendMessage(uint16_t cmd, const std::string& json,
                                                  int timeoutMs, const Key* key,
                                                  uint32_t packetId) {
    // Chosen here and not left to BuildMessageFrame, because the waiting slot needs the same
    // number as the frame.
    const uint32_t pid = packetId ? packetId : NextPacketId();
    Bytes frame;
    if (!BuildMessageFrame(cmd, json, frame, pid, key)) return std::nullopt;
    const auto slotKey = std::make_pair(cmd, pid);
    const bool wait = timeoutMs > 0;
    if (wait) {
        std::lock_guard<std::mutex> lk(m_mutex);
        // The slot must exist before the frame leaves: the answer may arrive before the wait below
        // begins, and HandleFrame would count it as unmatched.
        m_pending[slotKey] = Slot();
    }
    if (!SendFrame(frame, false)) {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_pending.erase(slotKey);
        m_error = "sending failed";
        return std::nullopt;
    }
    if (!wait) return std::string();
    std::unique_lock<std::mutex> lk(m_mutex);
    m_cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
        auto it = m_pending.find(slotKey);
        // Also stops waiting when the connection ends, so a lost host does not cost the full
        // time-out.
        return (it != m_pending.end() && it->second.done) || m_stop.load() || m_ended.load();
    });
    std::optional<std::string> answer;
    auto it = m_pending.find(slotKey);
    if (it != m_pending.end()) {
        // Looks at the slot and not at why the wait ended, so an answer that came just before the
        // connection broke is still returned. Once the slot is gone, a late answer counts as
        // unmatched.
        if (it->second.done) answer = std::move(it->second.text);
        m_pending.erase(it);
    }
    if (!answer) m_error = "no answer from the host";
    return answer;
}

// Needs a positive timeoutMs: without waiting, the answer is empty and fails the aesKey check. The
// key itself has already been stored by HandleFrame on the reader thread; this only checks that a
// 16-byte one came. The answer's "result" is not judged here but kept for RegistrationResult.
bool DeviceSim::Register(int timeoutMs, const std::string& json) {
    std::string text = json.empty() ? RegisterText(IdText(), m_options.profile) : json;
    std::optional<std::string> answer = SendMessage(kCmdRegister, text, timeoutMs, &m_regKey);
    if (!answer) return false;
    std::string aesKey;
    if (!json::FindString(*answer, "aesKey", aesKey) || aesKey.size() != 16) {
        SetError("registration answer without a 16-byte aesKey");
        return false;
    }
    return true;
}

std::optional<std::string> DeviceSim::Heartbeat(int timeoutMs, const std::string& json) {
    return SendMessage(kCmdHeartbeat, json.empty() ? HeartbeatText(IdText()) : json, timeoutMs);
}

std::optional<std::string> DeviceSim::SendReport(uint16_t cmd, const std::string& json,
                                                 int timeoutMs) {
    return SendMessage(cmd, json, timeoutMs);
}

// Uses m_sendMutex because SendFrame reads and counts down the shape under it; a frame being
// written keeps its old shape.
void DeviceSim::SetSendShape(const SendShape& shape) {
    std::lock_guard<std::mutex> lk(m_sendMutex);
    m_shape = shape;
}

// Holds for commands handled from now on. Answers already scheduled or held are not moved: they
// still wait for the timer or for ReleaseHeld.
void DeviceSim::SetAnswerPolicy(AnswerPolicy policy, int delayMs) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_policy = policy;
    m_delayMs = delayMs;
}

void DeviceSim::SetAnswerResult(int result) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_result = result;
}

// Looked at only when a further answer is held, so lowering the count releases nothing by itself.
// With 0, answers stay until ReleaseHeld.
void DeviceSim::SetHoldCount(size_t count) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_holdCount = count;
}

// The hook runs on the reader thread with m_mutex free, so it may use methods that lock it. It
// must not wait for an answer from the host, since the thread that would receive it is busy
// running the hook.
void DeviceSim::SetAnswerHook(AnswerHook hook) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_hook = std::move(hook);
}

// The frames are swapped out under the lock and sent after it, because SendFrame locks m_mutex
// itself. The result counts the frames taken, whether or not sending them succeeded.
size_t DeviceSim::ReleaseHeld() {
    std::vector<Bytes> held;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        held.swap(m_held);
    }
    size_t n = held.size();
    SendHeld(std::move(held));
    return n;
}

// Last in, first out: answers held as A, B, C leave as C, B, A.
void DeviceSim::SendHeld(std::vector<Bytes> held) {
    for (auto it = held.rbegin(); it != held.rend(); ++it) SendFrame(*it, true);
}

// Takes effect between frames: one whose first bytes have been read is still read to its end and
// handled.
void DeviceSim::StopReading() {
    m_stopReading = true;
    WakeReader();
}

// Needs no wake-up, as a paused ReaderLoop looks at the flag once per poll slice.
void DeviceSim::ResumeReading() { m_stopReading = false; }

Counters DeviceSim::GetCounters() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_counters;
}

std::vector<ReceivedCommand> DeviceSim::Commands() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return std::vector<ReceivedCommand>(m_commands.begin(), m_commands.end());
}

// The key as the host gave it, even when wrongKey makes frames leave with another one; empty
// before registration.
std::optional<Key> DeviceSim::ConnectionKey() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_key;
}

std::string DeviceSim::RegistrationAnswer() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_regAnswer;
}

std::optional<int64_t> DeviceSim::RegistrationResult() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_regResult;
}

std::string DeviceSim::LocalAddress() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_localAddress;
}

std::string DeviceSim::LastError() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_error;
}

void DeviceSim::SetError(const std::string& text) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_error = text;
}

void DeviceSim::Log(const char* fmt, ...) const {
    if (!m_options.verbose) return;
    // Longer texts, such as a large command, are cut to 511 characters.
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "[devsim %s] %s\n", IdentifierText(m_id).c_str(), line);
}

// ---- sending ----

bool DeviceSim::WriteAll(int fd, const uint8_t* data, size_t len, Clock::time_point deadline) {
    // True only when the kernel has taken all bytes. The deadline covers the whole call and is not
    // renewed by partial progress.
    size_t done = 0;
    while (done < len) {
        if (m_stop.load()) return false;
        // While capturing, the send and its record are one step under m_captureOrder, so an
        // answer that the reader records cannot come before what it answers.
        std::unique_lock<std::mutex> order(m_captureOrder, std::defer_lock);
        if (m_options.capture) order.lock();
        // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end
        // the process. MSG_DONTWAIT keeps the call from blocking while m_captureOrder is held.
        ssize_t n = ::send(fd, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            if (m_options.capture) {
                m_options.capture->TcpData(m_captureStream.load(), true, data + done,
                                           static_cast<size_t>(n));
            }
            done += static_cast<size_t>(n);
            continue;
        }
        // Released before the wait for room, so the reader can go on recording what it receives
        // meanwhile.
        if (order.owns_lock()) order.unlock();
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Waiting in slices lets the loop notice m_stop soon, which bounds how long Close
            // waits for a thread that is stuck sending.
            int left = RemainingMs(deadline);
            if (left == 0) return false;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, std::min(left, kPollSliceMs));
            continue;
        }
        return false;
    }
    return true;
}

// For 10 bytes with splitAt 7, 3, 3, 12 the cuts become 3, 7, 10: the 12 lies outside, the double
// 3 is removed and the length ends the list. The writes are then bytes 0-2, 3-6 and 7-9, each with
// a fresh sendTimeoutMs.
bool DeviceSim::WriteSegments(int fd, const uint8_t* data, size_t len, const SendShape& shape) {
    std::vector<size_t> cuts;  // offsets at which a new write begins, ascending, inside (0, len)
    if (shape.segmenting == Segmenting::SingleBytes) {
        for (size_t i = 1; i < len; ++i) cuts.push_back(i);
    } else if (shape.segmenting == Segmenting::AtPositions) {
        for (size_t c : shape.splitAt) {
            if (c > 0 && c < len) cuts.push_back(c);
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    }
    cuts.push_back(len);
    size_t start = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
        if (m_stop.load()) return false;
        // The pause falls between writes only, never before the first.
        if (i > 0 && shape.segmentGapMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(shape.segmentGapMs));
        }
        auto deadline = Clock::now() + std::chrono::milliseconds(m_options.sendTimeoutMs);
        if (!WriteAll(fd, data + start, cuts[i] - start, deadline)) return false;
        start = cuts[i];
    }
    return true;
}

// Holds m_sendMutex for the whole frame, so segments of frames from different threads do not mix.
// m_mutex is taken inside it, so a caller that holds m_mutex would deadlock.
bool DeviceSim::SendFrame(const Bytes& frame, bool isAnswer) {
    // The frame is counted before its bytes go out and taken back if writing fails, so that
    // whoever has received it already finds it counted.
    auto count = [&](bool add) {
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            uint64_t& kind = isAnswer ? m_counters.commandsAnswered : m_counters.messagesSent;
            if (add) {
                ++m_counters.framesSent;
                ++kind;
            } else {
                --m_counters.framesSent;
                --kind;
                ++m_counters.sendFailures;
            }
        }
        m_cv.notify_all();
    };
    bool ok = false;
    {
        std::lock_guard<std::mutex> lk(m_sendMutex);
        const int fd = m_fd.load();
        // The frame was not counted as sent yet, so only the failure is counted.
        if (fd < 0 || m_stop.load()) {
            std::lock_guard<std::mutex> lk2(m_mutex);
            ++m_counters.sendFailures;
        } else {
            count(true);
            SendShape shape;
            // A positive count applies the shape to that many frames, a negative one to all until
            // it is changed, and 0 leaves frames plain.
            if (m_shape.frames != 0) {
                shape = m_shape;
                if (m_shape.frames > 0) --m_shape.frames;
            }
            // A fault asked for through the shape wins, and such frames do not advance the
            // recurring count. Registration frames are left out too.
            if (shape.fault == FrameFault::None && frame.size() >= kHeaderSize &&
                DecodeHeader(frame.data()).cmd != kCmdRegister) {
                shape.fault = NextRecurringFault();
            }
            // Damage is done to a copy; the log line below still reads the true header from the
            // original.
            Bytes out(frame);
            size_t len = out.size();
            switch (shape.fault) {
                case FrameFault::None:
                    break;
                case FrameFault::WrongMagic:
                    std::memcpy(out.data() + kOffMagic, "ZZZZ", 4);
                    if (!shape.withPayload) len = kHeaderSize;
                    break;
                case FrameFault::WrongCrc:
                    // Flipping all 16 bits guarantees a different value: 0x1234 becomes 0xedcb.
                    PutBE16(out.data() + kOffCrc,
                            static_cast<uint16_t>(~GetBE16(out.data() + kOffCrc)));
                    break;
                case FrameFault::OversizeLength:
                    PutBE32(out.data() + kOffLength, shape.oversizeLength);
                    if (!shape.withPayload) len = kHeaderSize;
                    break;
                case FrameFault::ZeroLength:
                    PutBE32(out.data() + kOffLength, 0);
                    PutBE16(out.data() + kOffCrc, 0);
                    len = kHeaderSize;
                    break;
                case FrameFault::CloseMidFrame:
                    // The first split position serves as the place of the cut, at most the frame's
                    // length; without one, a frame of 100 bytes stops after 50.
                    len = shape.splitAt.empty() ? len / 2 : std::min(shape.splitAt[0], len);
                    break;
            }
            ok = WriteSegments(fd, out.data(), len, shape);
            if (!ok) count(false);
            // m_fd stays set; the reader sees the end of the stream and marks the connection as
            // ended.
            if (shape.fault == FrameFault::CloseMidFrame) ::shutdown(fd, SHUT_RDWR);
            if (frame.size() >= kHeaderSize) {
                Header h = DecodeHeader(frame.data());
                Log("%s cmd=%u packet=%u length=%u%s", ok ? "sent" : "failed to send",
                    static_cast<unsigned>(h.cmd), static_cast<unsigned>(h.packetId),
                    static_cast<unsigned>(h.length),
                    shape.fault == FrameFault::None ? "" : " (damaged)");
            }
        }
    }
    return ok;
}

// Sends the bytes as they are: only the shape's cuts and pauses apply, its fault is ignored and no
// counter changes. The lock keeps them from landing inside another frame.
bool DeviceSim::SendRaw(const Bytes& bytes, const SendShape& shape) {
    std::lock_guard<std::mutex> lk(m_sendMutex);
    const int fd = m_fd.load();
    if (fd < 0 || m_stop.load()) return false;
    return WriteSegments(fd, bytes.data(), bytes.size(), shape);
}

// ---- receiving ----

DeviceSim::ReadResult DeviceSim::ReadExact(int fd, uint8_t* buf, size_t n, bool frameStart) {
    size_t got = 0;
    while (got < n) {
        if (m_stop.load()) return ReadResult::Stopped;
        // A pause is obeyed only before a frame's first byte. Stopping later would drop the bytes
        // already read and lose the frame boundary.
        if (frameStart && got == 0 && m_stopReading.load()) return ReadResult::Stopped;
        pollfd p[2] = {{fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        // Waiting without a time-out is possible only with the wake-up descriptor; without it,
        // slices let the flags be seen.
        int rc = ::poll(p, m_wakeFd >= 0 ? 2 : 1, m_wakeFd >= 0 ? -1 : kPollSliceMs);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return ReadResult::Ended;
        }
        if (m_wakeFd >= 0 && (p[1].revents & POLLIN) != 0) {
            // Reading sets the counter back to 0, so several wake-ups merge into one. Left unread,
            // it would make each later poll return at once.
            uint64_t count = 0;
            if (::read(m_wakeFd, &count, sizeof count) < 0) {
                // EAGAIN: another wait took it first.
            }
            continue;  // the checks above decide
        }
        // Hang-up and error also lead to recv, which returns data still queued before it reports
        // the end.
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t k = ::recv(fd, buf + got, n - got, MSG_DONTWAIT);
        if (k > 0) {
            got += static_cast<size_t>(k);
        } else if (k == 0) {
            return ReadResult::Ended;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return ReadResult::Ended;
        }
    }
    return ReadResult::Ok;
}

void DeviceSim::ReaderLoop() {
    t_ownThread = this;
    const int fd = m_fd.load();
    uint8_t head[kHeaderSize];
    // Allocated once for all frames; reading h.length bytes into it relies on CheckHeader having
    // refused larger lengths.
    Bytes payload(kMaxPayload);
    while (!m_stop.load()) {
        if (m_stopReading.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
            continue;
        }
        ReadResult r = ReadExact(fd, head, kHeaderSize, true);
        // Either a stop or a pause; the top of the loop tells which.
        if (r == ReadResult::Stopped) continue;
        if (r == ReadResult::Ended) break;
        Header h = DecodeHeader(head);
        DecodeStatus st = CheckHeader(h);
        if (st != DecodeStatus::Ok) CaptureReceived(head, nullptr, 0);
        if (st == DecodeStatus::BadMagic) {
            std::lock_guard<std::mutex> lk(m_mutex);
            ++m_counters.badMagic;
            // Only the header's bytes are passed over; the next header is expected right after
            // them.
            continue;
        }
        if (st == DecodeStatus::BadLength) {
            // The stream cannot be followed past a length that is not believed: give up.
            Log("received a header announcing %u bytes; ending the connection",
                static_cast<unsigned>(h.length));
            {
                std::lock_guard<std::mutex> lk(m_mutex);
                ++m_counters.badLength;
            }
            ::shutdown(fd, SHUT_RDWR);
            break;
        }
        r = ReadExact(fd, payload.data(), h.length, false);
        // With frameStart false, Stopped can only mean m_stop, so leaving the loop is right for
        // both other results.
        if (r != ReadResult::Ok) break;
        CaptureReceived(head, payload.data(), h.length);
        HandleFrame(h, payload.data());
    }
    // The host ended the connection (not a Close of this side): its FIN goes first.
    if (m_options.capture && !m_stop.load()) {
        m_options.capture->TcpClose(m_captureStream.load(), false);
    }
    MarkEnded();
    t_ownThread = nullptr;
}

// The CRC covers the payload as sent, so it is checked before decryption. Registration answers are
// opened with m_regKey, because the connection's key is what they bring. After that, the command
// code decides whether the text answers one of the device's own messages or is a command to carry
// out.
void DeviceSim::HandleFrame(const Header& h, const uint8_t* payload) {
    if (Crc16(payload, h.length) != h.crc) {
        Log("received cmd=%u packet=%u with a wrong CRC", static_cast<unsigned>(h.cmd),
            static_cast<unsigned>(h.packetId));
        std::lock_guard<std::mutex> lk(m_mutex);
        ++m_counters.badCrc;
        return;
    }
    Key key = m_regKey;
    if (h.cmd != kCmdRegister) {
        std::lock_guard<std::mutex> lk(m_mutex);
        // A frame that arrives before registration cannot be opened and counts as a decryption
        // failure.
        if (!m_key) {
            ++m_counters.decryptFailures;
            return;
        }
        key = *m_key;
    }
    Bytes plain;
    if (!Decrypt(key, payload, h.length, plain)) {
        Log("could not decrypt cmd=%u packet=%u", static_cast<unsigned>(h.cmd),
            static_cast<unsigned>(h.packetId));
        std::lock_guard<std::mutex> lk(m_mutex);
        ++m_counters.decryptFailures;
        return;
    }
    std::string text(reinterpret_cast<const char*>(plain.data()), plain.size());
    Log("received cmd=%u packet=%u %s", static_cast<unsigned>(h.cmd),
        static_cast<unsigned>(h.packetId), text.c_str());
    if (!IsDeviceMessage(h.cmd)) {
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            ++m_counters.framesReceived;
        }
        HandleCommand(h, text);
        return;
    }
    // The host's answer to one of the device's own messages.
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        ++m_counters.framesReceived;
        ++m_counters.answersReceived;
        if (h.cmd == kCmdRegister) {
            // The key is taken here, on the reader thread, so that the next frame, which may
            // already be a command, is decrypted with it.
            m_regAnswer = text;
            int64_t result = 0;
            if (json::FindInt(text, "result", result, json::Scope::TopLevel)) {
                m_regResult = result;
            } else {
                m_regResult.reset();
            }
            std::string aesKey;
            Key k;
            // An answer without a usable aesKey leaves an earlier key of this connection in force.
            if (json::FindString(text, "aesKey", aesKey) && KeyFromText(aesKey, k)) m_key = k;
        }
        // Command and packet number must both match. A second answer to the same message counts as
        // unmatched and does not replace the first text.
        auto it = m_pending.find(std::make_pair(h.cmd, h.packetId));
        if (it != m_pending.end() && !it->second.done) {
            it->second.done = true;
            it->second.text = std::move(text);
        } else {
            ++m_counters.unmatchedAnswers;
        }
    }
    m_cv.notify_all();
}

// Settings and key are copied in one locked step, so a change made meanwhile affects later
// commands only. The lock is then released, because both the hook and SendFrame may need it.
void DeviceSim::HandleCommand(const Header& h, const std::string& text) {
    AnswerPolicy policy;
    int result;
    int delayMs;
    AnswerHook hook;
    std::optional<Key> key;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        ++m_counters.commandsReceived;
        ReceivedCommand rc;
        rc.cmd = h.cmd;
        rc.packetId = h.packetId;
        rc.srcId = h.srcId;
        rc.text = text;
        m_commands.push_back(std::move(rc));
        while (m_commands.size() > kCommandLog) m_commands.pop_front();
        policy = m_policy;
        result = m_result;
        delayMs = m_delayMs;
        hook = m_hook;
        if (m_key) key = SendingKey(*m_key);
    }
    m_cv.notify_all();
    // The command has already been logged and counted, so WaitCommandsReceived works under this
    // policy too.
    if (policy == AnswerPolicy::Never) return;

    std::string name;
    // The answer repeats the name found in the command's text; the name for the code is used only
    // when the text has none.
    if (!json::FindString(text, "command", name, json::Scope::TopLevel)) {
        const char* known = CommandName(h.cmd);
        name = known ? known : "UNKNOWN";
    }
    std::optional<std::string> answer;
    // The hook goes first, then the refusal of unknown codes, then the usual answer. An empty
    // optional passes the command on; an empty string is already an answer.
    if (hook) answer = hook(h.cmd, text);
    if (!answer && m_options.refuseUnknownCodes && !IsHostCommand(h.cmd)) {
        answer = UnknownCodeAnswerText(name, h.cmd);
        std::lock_guard<std::mutex> lk(m_mutex);
        ++m_counters.refusedCodes;
    }
    if (!answer) {
        answer = CommandAnswerText(h.cmd, name, text, result, IdText(), m_options.profile);
    }
    FrameFields f;
    f.srcId = m_id;
    // Addressed to the command's sender, with its packet number and code, so that the host can
    // match the answer to its request.
    f.dstId = h.srcId;
    f.frameType = kFrameAnswer;
    f.packetId = h.packetId;
    f.cmd = h.cmd;
    Bytes frame;
    if (!key || !BuildFrame(f, *answer, *key, frame)) {
        std::lock_guard<std::mutex> lk(m_mutex);
        ++m_counters.sendFailures;
        return;
    }
    switch (policy) {
        case AnswerPolicy::Immediate:
            SendFrame(frame, true);
            break;
        case AnswerPolicy::Delayed: {
            Scheduled s{Clock::now() + std::chrono::milliseconds(std::max(delayMs, 0)),
                        std::move(frame)};
            {
                std::lock_guard<std::mutex> lk(m_timerMutex);
                // Keeps the queue sorted by due time, with equal times in order of arrival: a new
                // frame due at 200 goes behind those already due at 200. TimerLoop relies on the
                // earliest being in front.
                auto pos = std::upper_bound(
                    m_scheduled.begin(), m_scheduled.end(), s.due,
                    [](Clock::time_point t, const Scheduled& e) { return t < e.due; });
                m_scheduled.insert(pos, std::move(s));
            }
            m_timerCv.notify_all();
            break;
        }
        case AnswerPolicy::HoldReverse: {
            std::vector<Bytes> release;
            {
                std::lock_guard<std::mutex> lk(m_mutex);
                m_held.push_back(std::move(frame));
                // With a hold count of 3, the third answer empties the store and all three go out,
                // newest first. The swap happens under the lock, the sending after it.
                if (m_holdCount > 0 && m_held.size() >= m_holdCount) release.swap(m_held);
            }
            SendHeld(std::move(release));
            break;
        }
        case AnswerPolicy::Never:
            break;
    }
}

void DeviceSim::TimerLoop() {
    t_ownThread = this;
    std::unique_lock<std::mutex> lk(m_timerMutex);
    while (!m_stop.load()) {
        // Woken by a newly scheduled frame and by Close.
        if (m_scheduled.empty()) {
            m_timerCv.wait(lk);
            continue;
        }
        if (m_scheduled.front().due > Clock::now()) {
            // A newly scheduled frame may be due sooner, so each wake-up starts the loop again and
            // looks at the front anew.
            m_timerCv.wait_until(lk, m_scheduled.front().due);
            continue;
        }
        Bytes frame = std::move(m_scheduled.front().frame);
        m_scheduled.pop_front();
        // Sending can take as long as the time-out allows; holding the lock would keep
        // HandleCommand from scheduling further answers. The frame has already been moved out and
        // removed, so changes to the queue meanwhile cannot affect it.
        lk.unlock();
        SendFrame(frame, true);
        lk.lock();
    }
    t_ownThread = nullptr;
}

}  // namespace devsim
