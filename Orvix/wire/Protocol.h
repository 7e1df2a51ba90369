// The pending request.
//
// CProtocol carries one outgoing frame through the library; when a caller waits for the
// device's answer it is also the pending request into which the receive path stores the answer.
// Requests are shared (std::shared_ptr): the connection's queue and list hold them, and so does
// a waiting caller, so no request is used after it was freed or freed twice.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "wire/FrameCodec.h"

class CProtocol {
public:
    // How a request ended. Pending until the first of: an answer, its deadline, the end of its
    // connection. The first outcome stays.
    enum class Outcome { Pending, Answered, TimedOut, Lost };
    // Told the outcome once, outside every lock, with the request (its command and destination)
    // and the answer (null and 0 without one). One that holds no more than two pointers is kept
    // without an allocation.
    using Completion =
        std::function<void(const CProtocol& request, Outcome outcome, const char* answer, int len)>;

    // An empty request: no frame, no answer, m_callerWaits 1.
    CProtocol() = default;
    CProtocol(const CProtocol&) = delete;
    CProtocol& operator=(const CProtocol&) = delete;

    // Builds the frame with the payload encrypted under the 16-byte key. Both identifiers are
    // read as 20 raw bytes. Returns 0, or 1 when the payload cannot be encrypted (dataLen negative,
    // 81920 or more, or no key); the request then holds no frame. Not thread safe (the builder owns
    // the request until it is queued).
    int Make(const char* srcID, const char* dstID, uint8_t frameType, uint64_t packetID,
             uint16_t cmd, int wait, const char* data, int dataLen, const char* key,
             uint64_t timeOut);
    // The same with a key scheduled beforehand (a connection's own); 1 also when it holds none.
    int Make(const char* srcID, const char* dstID, uint8_t frameType, uint64_t packetID,
             uint16_t cmd, int wait, const char* data, int dataLen, const CAESKey& key,
             uint64_t timeOut);

    // The same frame with the payload in clear (discovery channel). Returns 0, or 1 when dataLen
    // is negative or the frame would exceed 57 + 81920 bytes.
    int MakeUnAES(const char* srcID, const char* dstID, uint8_t frameType, uint64_t packetID,
                  uint16_t cmd, int wait, const char* data, int dataLen, uint64_t timeOut);

    // Completer side: replaces any earlier answer with len bytes, makes a pending request
    // Answered and wakes one waiter (after releasing m_mutex). Returns true when the request
    // was pending; then `answered`, when given, is counted up before the waiter can see the
    // outcome, so that a caller reading the count after its answer finds it there. Thread safe;
    // takes m_mutex, with no connection lock held.
    bool StoreAnswer(const char* data, int len, std::atomic<uint64_t>* answered = nullptr);

    // Ends a pending request with TimedOut or Lost and wakes its waiter. Returns true when this
    // call ended it. Thread safe (m_mutex).
    // counted, when given, is counted before the waiter can see the outcome.
    bool Finish(Outcome outcome, std::atomic<uint64_t>* counted = nullptr);
    Outcome GetOutcome();

    // Waiter side: waits until an answer is stored or timeoutMs have passed. Returns true when an
    // answer is present when the wait ends and the deadline has not passed. Thread safe.
    bool WaitAnswer(uint64_t timeoutMs);
    // Waits until the request is no longer pending or the tick `deadline` has come; a request
    // still pending then becomes TimedOut. Returns the outcome. Thread safe.
    // An answer usually comes within tens of microseconds, sooner than a sleeping thread can be
    // woken on another core: the waiter first watches the outcome for up to spinUs (at most
    // kMaxSpinUs, with a pause instruction, and only while at most a quarter of the usable
    // cores' number of callers wait, over every connection), then sleeps on the condition variable.
    // The completer then wakes nobody, as nobody sleeps. With spinUs 0 the waiter sleeps at once.
    Outcome WaitOutcome(uint64_t deadline, uint64_t spinUs = 0);
    static constexpr uint64_t kMaxSpinUs = 80;
    // The longest wait: ten years stand for "for ever" and keep a deadline inside the clock's
    // range.
    static constexpr uint64_t kLongestWaitMs = 10ull * 365 * 24 * 3600 * 1000;

    // An asynchronous request: no caller waits; the completion is told the outcome, and the
    // tick `deadline` ends it. Set once by the builder, before the request is queued.
    void SetCompletion(Completion completion, uint64_t deadline);
    bool HasCompletion() const { return static_cast<bool>(m_completion); }
    uint64_t Deadline() const { return m_deadline; }
    // Tells the completion the outcome (once; a request without one is left alone). Call with
    // no lock held, after the request has left its connection's containers. Returns true when
    // this call ran it.
    bool RunCompletion();

    // The frame's destination identifier (its 20 bytes and a NUL) into out[21]; "" while there
    // is no frame. Not thread safe against Make.
    void CopyDestination(char* out) const;

    // Copies the current answer under m_mutex into out (at most cap bytes). Returns the answer's
    // length; when it exceeds cap nothing is copied. Thread safe.
    int CopyAnswer(char* out, int cap);
    int AnswerLen();

    // The request's age at tick `now` exceeds its time-out. A request made after `now` was
    // read (by another thread) is young, not ancient.
    // An asynchronous request expires at its deadline instead.
    bool IsExpired(uint64_t now) const {
        if (m_completion) return now >= m_deadline;
        return now > m_createTick && now - m_createTick > m_timeOut;
    }

    uint64_t m_packetID = 0;
    uint16_t m_cmd = 0;
    int m_callerWaits = 1;         // 1 when a caller waits for the answer, 0 when none does
    std::vector<uint8_t> m_frame;  // header, payload and one NUL; empty until built
    int m_frameLen = 0;            // header plus payload; 0 while there is no frame
    uint64_t m_createTick = 0;
    uint64_t m_timeOut = 0;
    uint64_t m_sentUs = 0;  // when the frame was written (monotonic microseconds), 0 before
    // Held by its connection's list of awaited answers, or of requests given up for their age
    // (changed under the connection's m_csReceive).
    std::atomic<bool> m_listed{false};

private:
    int Build(const char* srcID, const char* dstID, uint8_t frameType, uint64_t packetID,
              uint16_t cmd, int wait, uint64_t timeOut, int payloadLen);
    void FinishHead(int payloadLen);

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<char> m_answer;
    int m_answerLen = 0;
    // Spins on m_ended until an outcome is set; false when it was not set within spinUs.
    bool SpinForOutcome(uint64_t spinUs);

    Outcome m_outcome = Outcome::Pending;
    std::atomic<bool> m_ended{false};  // m_outcome left Pending (set under m_mutex, read without)
    Completion m_completion;
    uint64_t m_deadline = 0;
    bool m_completionRan = false;
};

using ProtocolPtr = std::shared_ptr<CProtocol>;
