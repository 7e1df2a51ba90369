// The pending request: frame building and the answer hand-over between receive path and waiter.
#include "wire/Protocol.h"

#include <arpa/inet.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>

#include "support/Helper.h"
#include "support/Log.h"
#include "support/LogText.h"
#include "wire/AES.h"

// Lays out header, room for the payload and the trailing NUL. The payload is written by the
// caller behind the header; FinishHead then stores length and CRC.
int CProtocol::Build(const char* srcID, const char* dstID, uint8_t frameType, uint64_t packetID,
                     uint16_t cmd, int wait, uint64_t timeOut, int payloadLen) {
    m_packetID = packetID;
    m_cmd = cmd;
    m_callerWaits = wait;
    m_timeOut = timeOut;
    m_frame.assign(static_cast<size_t>(frame::kHeadSize) + payloadLen + 1, 0);
    m_frameLen = 0;
    m_createTick = 0;

    frame::WriteHead(m_frame.data(), srcID, dstID, frameType, static_cast<uint32_t>(packetID), cmd);
    return 0;
}

void CProtocol::FinishHead(int payloadLen) {
    frame::Seal(m_frame.data(), payloadLen);
    m_frameLen = frame::kHeadSize + payloadLen;
    m_createTick = CHelper::GetTickCount();
}

int CProtocol::Make(const char* srcID, const char* dstID, uint8_t frameType, uint64_t packetID,
                    uint16_t cmd, int wait, const char* data, int dataLen, const char* key,
                    uint64_t timeOut) {
    return Make(srcID, dstID, frameType, packetID, cmd, wait, data, dataLen, CAESKey(key), timeOut);
}

int CProtocol::Make(const char* srcID, const char* dstID, uint8_t frameType, uint64_t packetID,
                    uint16_t cmd, int wait, const char* data, int dataLen, const CAESKey& key,
                    uint64_t timeOut) {
    if (dataLen < 0 || dataLen >= frame::kMaxPayload || !key.Valid() ||
        (data == nullptr && dataLen > 0)) {
        m_packetID = packetID;
        m_cmd = cmd;
        m_callerWaits = wait;
        m_timeOut = timeOut;
        m_frame.clear();
        m_frameLen = 0;
        m_createTick = 0;
        return 1;
    }
    const int cipherLen = 16 * (dataLen / 16 + 1);
    Build(srcID, dstID, frameType, packetID, cmd, wait, timeOut, cipherLen);
    int written = 0;
    char* payload = reinterpret_cast<char*>(m_frame.data() + frame::kHeadSize);
    if (CAES::Encode(key, data, dataLen, payload, &written) != 0 || written != cipherLen) {
        m_frame.clear();
        m_frameLen = 0;
        return 1;
    }
    FinishHead(cipherLen);
    return 0;
}

int CProtocol::MakeUnAES(const char* srcID, const char* dstID, uint8_t frameType, uint64_t packetID,
                         uint16_t cmd, int wait, const char* data, int dataLen, uint64_t timeOut) {
    if (dataLen < 0 || dataLen > frame::kMaxPayload || (data == nullptr && dataLen > 0)) return 1;
    Build(srcID, dstID, frameType, packetID, cmd, wait, timeOut, dataLen);
    if (dataLen > 0) memcpy(m_frame.data() + frame::kHeadSize, data, dataLen);
    FinishHead(dataLen);
    return 0;
}

// The waiter is woken after the lock is released, so that it does not wake only to wait for
// it. (The caller holds a reference: the request outlives the wake.)
bool CProtocol::StoreAnswer(const char* data, int len, std::atomic<uint64_t>* answered) {
    bool wasPending = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer.assign(data, data + len);
        m_answerLen = len;
        wasPending = m_outcome == Outcome::Pending;
        if (wasPending) {
            if (answered != nullptr) answered->fetch_add(1, std::memory_order_relaxed);
            m_outcome = Outcome::Answered;
            m_ended.store(true, std::memory_order_release);
        }
    }
    m_cond.notify_one();
    return wasPending;
}

bool CProtocol::Finish(Outcome outcome, std::atomic<uint64_t>* counted) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_outcome != Outcome::Pending) return false;
        if (counted != nullptr) counted->fetch_add(1, std::memory_order_relaxed);
        m_outcome = outcome;
        m_ended.store(true, std::memory_order_release);
    }
    m_cond.notify_all();
    return true;
}

CProtocol::Outcome CProtocol::GetOutcome() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outcome;
}

namespace {
constexpr int kPausesPerClockRead = 16;

std::atomic<int> g_waiting{0};  // callers waiting for an outcome now, over every connection

// A quarter of the cores this process may run on, at least one. A waiter spins only while no
// more callers than that wait: with several commands in flight the cores are busy with the
// answers, and a spinner would only take one from a receive thread.
int SpinningWaitersLimit() {
    static const int limit = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
        return std::max(1, cores / 4);
    }();
    return limit;
}

// Counts a waiter for its lifetime.
class WaiterCount {
public:
    WaiterCount() : m_count(g_waiting.fetch_add(1, std::memory_order_relaxed) + 1) {}
    ~WaiterCount() { g_waiting.fetch_sub(1, std::memory_order_relaxed); }
    WaiterCount(const WaiterCount&) = delete;
    WaiterCount& operator=(const WaiterCount&) = delete;
    bool MaySpin() const { return m_count <= SpinningWaitersLimit(); }

private:
    int m_count;
};

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
}  // namespace

bool CProtocol::SpinForOutcome(uint64_t spinUs) {
    if (m_ended.load(std::memory_order_acquire)) return true;
    const uint64_t until = CHelper::GetMicroTicks() + std::min(spinUs, kMaxSpinUs);
    bool ended = false;
    while (!ended) {
        for (int i = 0; i < kPausesPerClockRead && !ended; ++i) {
            CpuPause();
            ended = m_ended.load(std::memory_order_acquire);
        }
        if (!ended && CHelper::GetMicroTicks() >= until) break;
    }
    return ended;
}

bool CProtocol::WaitAnswer(uint64_t timeoutMs) {
    if (timeoutMs > kLongestWaitMs) timeoutMs = kLongestWaitMs;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<int64_t>(timeoutMs));
    std::unique_lock<std::mutex> lock(m_mutex);
    bool answered = m_cond.wait_until(lock, deadline, [this] { return m_answerLen > 0; });
    return answered && std::chrono::steady_clock::now() < deadline;
}

CProtocol::Outcome CProtocol::WaitOutcome(uint64_t deadline, uint64_t spinUs) {
    const WaiterCount waiter;
    if (spinUs > 0 && waiter.MaySpin() && SpinForOutcome(spinUs)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_outcome;
    }
    const uint64_t now = CHelper::GetTickCount();
    const uint64_t waitMs = deadline > now ? std::min(deadline - now, kLongestWaitMs) : 0;
    auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(waitMs));
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait_until(lock, until, [this] { return m_outcome != Outcome::Pending; });
    if (m_outcome == Outcome::Pending) {
        m_outcome = Outcome::TimedOut;
        m_ended.store(true, std::memory_order_release);
    }
    return m_outcome;
}

void CProtocol::SetCompletion(Completion completion, uint64_t deadline) {
    m_completion = std::move(completion);
    m_deadline = deadline;
}

bool CProtocol::RunCompletion() {
    Outcome outcome;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_completion || m_completionRan || m_outcome == Outcome::Pending) return false;
        m_completionRan = true;
        outcome = m_outcome;
    }
    // The answer is no longer written once the request has an outcome other than Pending...
    // except by a repeated answer, which the connection no longer routes here: the request has
    // left its containers before the completion runs.
    // What the completion throws stays here: the caller goes on with the other requests.
    try {
        if (outcome == Outcome::Answered)
            m_completion(*this, outcome, m_answer.data(), m_answerLen);
        else
            m_completion(*this, outcome, nullptr, 0);
    } catch (const std::exception& e) {
        ORVIX_LOG(2, LogText::kCallbackException, "answer", e.what());
    } catch (...) {
        ORVIX_LOG(2, LogText::kCallbackException, "answer", "");
    }
    m_completion = nullptr;
    return true;
}

void CProtocol::CopyDestination(char* out) const {
    out[0] = '\0';
    if (m_frame.size() < static_cast<size_t>(frame::kHeadSize)) return;
    memcpy(out, m_frame.data() + offsetof(yuxa_head, dstID), frame::kIdSize);
    out[frame::kIdSize] = '\0';
}

int CProtocol::CopyAnswer(char* out, int cap) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_answerLen > 0 && m_answerLen <= cap) memcpy(out, m_answer.data(), m_answerLen);
    return m_answerLen;
}

int CProtocol::AnswerLen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_answerLen;
}
