// COrvix: one device's TCP connection. It owns the socket, the device identifier learnt at
// registration, the connection key, the request time-out, the outgoing queue, the list of sent
// requests that await an answer, and the connection's counters. It tells its sink what the
// device sends on its own and when the connection has ended.
//
// Threads: the listener thread builds the object and calls Run, which starts the receive
// thread; host threads call Command or queue frames, and write a frame themselves when nothing
// else is queued or being written. The send thread is started only when a frame is handed to
// it (one queued behind another, or the rest of one the socket did not take at once), so an
// idle connection has one thread. Both sleep until there is work: the send thread until a
// frame is queued that the queuing thread could not write itself (for an asynchronous command
// the send waker wakes it, when one was given), the receive thread until bytes arrive. Stop
// wakes both (it shuts the socket down). The thread that ends second (the receive thread alone
// when no send thread ran) finishes every request still open (Lost), tells the sink and
// closes the socket.
//
// The library's lock order, with this connection's locks in it, is kept in one place: the
// section "Lock order" of docs/ARCHITECTURE.md.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "device/ConnectionCounters.h"
#include "support/LoggedId.h"
#include "wire/AES.h"
#include "wire/Protocol.h"

class CDeviceSink;
class CSendWaker;

class COrvix : public std::enable_shared_from_this<COrvix> {
public:
    static constexpr int kKeySize = 16;
    static constexpr int kIdBufSize = 21;
    static constexpr int kSendTimeoutMs = 3000;  // a send that cannot progress ends the connection
    static constexpr int kNoSocket = -1;
    static constexpr size_t kMaxBatch = 64;  // frames the send thread takes for one write
    static constexpr uint64_t kNoDeadline = UINT64_MAX;
    static constexpr uint64_t kUnseenRequestLookMs = 500;  // see ExpireRequests

    // Registration state. kRegistering from the moment a registration arrives until its answer
    // has left: the connection is reachable under no identifier meanwhile. An accepted
    // registration becomes kAccepted (and the connection reachable) only once its answer, which
    // carries the connection key, has been written: a command queued earlier would reach a
    // device that cannot read it yet.
    enum class Registration { kNone, kRegistering, kRejected, kAccepting, kAccepted };

    // How a command ended.
    enum class CallOutcome { Answered, AnswerTooLong, TimedOut, Lost, BuildFailed, InCallback };

    // Why the connection ended (the first reason noted wins).
    enum class EndReason {
        kNone,
        kPeerClosed,           // end of stream
        kReset,                // the peer reset the connection
        kBroken,               // another receive error, or the TCP state left "established"
        kSendFailed,           // a frame could not be written within the send time-out
        kIdle,                 // no frame within the idle limit
        kUnregistered,         // no registration within the registration deadline
        kTooManyUnregistered,  // the oldest of too many unregistered connections
        kStopped,              // the library is stopping
    };

    // Takes over the accepted socket. sink outlives the connection; waker, when given, wakes the
    // send thread for the issuers of asynchronous commands and outlives every call of the
    // connection (without one they wake it themselves). Runs on the listener thread.
    COrvix(int socket, const sockaddr_in& peer, CDeviceSink& sink, uint64_t timeOut,
           CSendWaker* waker = nullptr);
    virtual ~COrvix();
    COrvix(const COrvix&) = delete;
    COrvix& operator=(const COrvix&) = delete;

    // Starts the receive thread (the send thread starts when first needed). Returns false (and
    // starts nothing) when the thread cannot be created. Not thread safe: called once, by the
    // listener thread.
    bool Run();

    // Asks both threads to end and wakes them (shutdown of the socket, signal of the send queue);
    // does not wait. The reason is noted for the log when none was noted before. Thread safe.
    void Stop(EndReason reason = EndReason::kStopped);
    // Waits until both threads have ended (their end procedure included). Thread safe; only
    // after Stop and never from the connection's own threads (both rules are checked).
    void Join();
    // Joins the threads only when both have exited; true when the connection is joined. Never
    // waits. Thread safe.
    bool TryJoin();
    // Stop, then Join. Returns 1.
    int Close();

    // Next packet identifier: 1..32767, then 1 again. Thread safe (m_csSend).
    int64_t MakePacketID();
    int64_t GetPacketID();

    // Copies the identifier (NUL-terminated, at most 20 bytes) into out[21]. Thread safe.
    void CopyDeviceID(char* out) const;
    // The identifier as log lines show it (control bytes escaped). Thread safe.
    LoggedId LogId() const;
    // The identifier under which the connection was last reachable ("" when it never was) into
    // out[21]: what its end reports offline. Thread safe.
    void CopyReachableID(char* out) const;
    // Takes the 20 identifier bytes of a registration frame. Thread safe (m_csID).
    void SetDeviceID(const char* id20);
    void SetRegistration(Registration state);
    Registration GetRegistration() const { return m_registration.load(); }
    // True when the device registered under exactly this identifier and was accepted; hash is
    // IdHash(id), which lets a lookup pass over other connections without taking their locks.
    bool IsReachableAs(const char* id, uint64_t hash) const;
    bool IsReachable() const { return m_registration.load() == Registration::kAccepted; }
    // The connection was reachable at some time.
    bool WasAccepted() const { return m_wasAccepted.load(); }
    uint64_t GetIdHash() const { return m_idHash.load(); }
    // Hash of an identifier text (at most 20 bytes are looked at).
    static uint64_t IdHash(const char* id);
    // Counts, over every connection of the process, the events that may make a connection
    // reachable under an identifier (an identifier taken, a registration accepted): a lookup
    // index built at one value is exact for as long as the value stays.
    static uint64_t ReachabilityEpoch();
    // Counts the connections of the process that have ended (HasEnded became true).
    static uint64_t EndedCount();

    int GetSocket() const { return m_socket.load(); }
    bool IsOpen() const { return m_socket.load() != kNoSocket; }
    uint64_t GetConnectTime() const { return m_connectTime; }
    // The tick from which the registration deadline counts: the connect, or the last refusal
    // (a refused connection is unregistered again).
    uint64_t GetUnregisteredSince() const { return m_unregisteredSince.load(); }
    uint64_t GetTimeOut() const { return m_timeOut.load(); }
    void SetTimeOut(uint64_t ms) { m_timeOut.store(ms); }
    int GetRunFlag() const { return m_runFlag.load(); }
    // Both threads have run their end procedure, the sink's included; the object may be joined
    // and freed without waiting.
    bool HasEnded() const { return m_finished.load(); }
    const char* GetDeviceKey() const { return m_deviceKey; }
    // The connection key, scheduled once for the connection's life.
    const CAESKey& CipherKey() const { return m_cipherKey; }
    const char* GetIp() const { return m_ip; }
    uint16_t GetPort() const { return m_port; }
    uint64_t GetConnectionId() const { return m_connectionId; }
    int64_t GetConnectedAtMs() const { return m_connectedAtMs; }
    int64_t GetLastFrameAtMs() const { return m_lastFrameAtMs.load(std::memory_order_relaxed); }
    uint64_t GetLastFrameTick() const { return m_lastFrameTick.load(std::memory_order_relaxed); }
    uint64_t GetLastRttUs() const { return m_lastRttUs.load(std::memory_order_relaxed); }
    const ConnectionCounters& Counters() const { return m_counters; }
    ConnectionCounters& Counters() { return m_counters; }
    EndReason GetEndReason() const { return m_endReason.load(); }
    // Set by the registry, under its lock, once the connection's end has been decided on for
    // the offline report.
    void MarkGone() { m_gone.store(true); }
    bool IsGone() const { return m_gone.load(); }

    // True the first time only: a registration arrived that nobody can answer (for a log line
    // once per connection). Thread safe.
    bool FirstUnanswerableRegistration() { return !m_unanswerableNoted.exchange(true); }

    // True on the connection's own receive thread (where its device callbacks run).
    bool IsOwnReceiveThread() const;

    // Sends a host command and waits for its answer until the tick `deadline`. On entry
    // *answerLen holds the size of answer; on Answered it holds the answer's length, on
    // AnswerTooLong *tooLong receives it (the buffer is untouched). Thread safe; blocks.
    CallOutcome Command(uint16_t cmd, const char* json, int jsonLen, uint64_t deadline,
                        char* answer, int32_t* answerLen, int* tooLong);
    // The same without waiting: once handed over, the completion is told the outcome exactly
    // once, on a library thread. Returns Answered meaning "handed over", BuildFailed, or Lost
    // when the connection has stopped (in both the completion is never called). Thread safe.
    CallOutcome CommandAsync(uint16_t cmd, const char* json, int jsonLen, uint64_t deadline,
                             CProtocol::Completion completion);

    // Queues a built request behind everything queued earlier (the frames of a connection leave
    // in the order they were queued), or drops it when the connection has stopped (a request
    // that has an outcome to wait for is then Lost). When nothing is queued or being written,
    // the calling thread writes the frame itself, as far as the socket takes it without
    // waiting; the send thread writes the rest, and writes what was queued meanwhile together,
    // one write call for as many frames as the socket takes. Thread safe (m_csSend, then
    // m_csReceive for a waited request; never both at once).
    void SendProtocol(const ProtocolPtr& request);
    // Takes a request back out of the list of awaited answers (or of those its age took off the
    // queue or the list). Thread safe (m_csReceive).
    void RemoveReceiveProtocol(const ProtocolPtr& request);

    // Receive path: takes every listed request with this packet identifier and command, and
    // the listed requests that outlived their time-out, off the list (m_csReceive); then,
    // with the lock released, stores the answer into the first (waking their callers) and
    // runs the completions. Thread safe.
    void CompleteRequests(uint32_t packetID, uint16_t cmd, const char* answer, int len);
    // Ends the asynchronous requests whose deadline has come (TimedOut). Returns the earliest
    // deadline of those still open (kNoDeadline when none is). The registry's watch calls it.
    // Thread safe.
    uint64_t ExpireRequests(uint64_t now);
    // Asynchronous commands handed over whose completion has not run yet.
    bool HasAsyncOpen() const { return m_asyncOpen.load() != 0; }

    // The peer is still there and the TCP state is established. Thread safe.
    bool ConnectionAlive() const;
    // The receive thread waits in its receive call. Whatever takes the connection out of the
    // established state (the peer's end or reset, keep-alive or user time-out) ends that wait,
    // so the watch need not read the TCP state of such a connection.
    bool ReceiveBlocked() const { return m_receiveBlocked.load(std::memory_order_relaxed); }

    // Wakes the send thread (it looks for frames to write). Thread safe; takes no lock.
    void WakeSendThread() { m_sendReady.notify_one(); }

    // For tests: the number of queued and listed requests.
    size_t QueuedCount();
    size_t ListedCount();

private:
    friend class CReceivePath;
    static void* SendThread(void* self);
    static void* ReceiveThread(void* self);

    ProtocolPtr BuildCommand(uint16_t cmd, const char* json, int jsonLen);
    uint64_t SpinBudgetUs();
    void LogTimedOut(const CProtocol& request, uint64_t waitedMs);
    void FinishLost(const ProtocolPtr& request);
    void FinishTimedOut(const ProtocolPtr& request, uint64_t now);
    // Tells an asynchronous request's completion its outcome (once) and counts it off.
    void RunCompletion(CProtocol& request);
    void NoteLateAnswer(uint32_t packetID, uint16_t cmd);
    bool Queue(const ProtocolPtr& request);
    bool PrepareSend(const ProtocolPtr& request);
    ssize_t WriteSome(const std::vector<ProtocolPtr>& batch, size_t from, bool mayWait);
    void NoteSent(CProtocol& request);
    void LogSentPayload(const CProtocol& request);
    bool SendBatch(std::vector<ProtocolPtr> batch, size_t prepared, size_t from, bool mayWait);
    bool SendGuarded(std::vector<ProtocolPtr> batch, size_t prepared, size_t from, bool mayWait);
    std::vector<ProtocolPtr> NextBatch(size_t* prepared, size_t* from);
    void SendLoop();
    bool JoinThreads(bool wait);
    // The calling thread is this connection's receive or send thread (m_csJoin).
    bool OnOwnThread();
    bool StartThread(pthread_t* handle, void* (*body)(void*), std::atomic<bool>& started);
    bool NeedSendThread();
    void EnterReceiveThread();
    void EndReceiveThread();
    void EndThread();
    void LogEnd();
    // The identifier now is the one the connection is reachable under (m_csID).
    void NoteReachable();
    void Release();
    ProtocolPtr TakeUnsent();
    void CloseSocket();
    void MakeDeviceKey();

    CDeviceSink& m_sink;
    CSendWaker* const m_waker;
    std::mutex m_csSend;
    std::condition_variable m_sendReady;
    std::condition_variable m_writeDone;
    bool m_writing = false;  // a thread is writing a frame (guarded by m_csSend)
    // The send thread waits for work, and whether a wake-up has been asked of the waker since
    // it began to (both guarded by m_csSend).
    bool m_sendAsleep = false;
    bool m_wakeHanded = false;
    // Frames a write left unfinished, in order, for the send thread (guarded by m_csSend):
    // already checked and listed, the first of them partly written.
    std::vector<ProtocolPtr> m_unfinished;
    size_t m_unfinishedSent = 0;  // how much of the first has left
    std::mutex m_csReceive;
    std::deque<ProtocolPtr> m_sendQueue;
    std::list<ProtocolPtr> m_receiveList;
    // Blocking requests taken off the queue or the list for their age whose callers still wait
    // (until their own deadline); the end finishes them (Lost) with the rest. Guarded by
    // m_csReceive.
    std::list<ProtocolPtr> m_unlisted;
    int64_t m_packetID = 0;
    std::mutex m_csSocket;
    std::atomic<int> m_socket;
    sockaddr_in m_addr;
    mutable std::mutex m_csID;
    char m_deviceID[kIdBufSize] = {};
    char m_reachableID[kIdBufSize] = {};  // guarded by m_csID
    std::atomic<uint64_t> m_idHash{IdHash("")};
    std::atomic<Registration> m_registration{Registration::kNone};
    std::atomic<bool> m_wasAccepted{false};
    std::atomic<int> m_runFlag{0};
    uint64_t m_connectTime;
    std::atomic<uint64_t> m_unregisteredSince;
    std::atomic<int64_t> m_exitCount{0};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_gone{false};
    std::atomic<bool> m_unanswerableNoted{false};
    std::atomic<EndReason> m_endReason{EndReason::kNone};
    char m_ip[20] = {};
    uint16_t m_port;
    std::atomic<uint64_t> m_timeOut;
    char m_deviceKey[kKeySize];
    CAESKey m_cipherKey;
    uint64_t m_connectionId;
    int64_t m_connectedAtMs;
    std::atomic<int64_t> m_lastFrameAtMs{0};
    std::atomic<uint64_t> m_lastFrameTick;
    std::atomic<uint64_t> m_lastRttUs{0};
    std::atomic<bool> m_receiveBlocked{false};
    std::atomic<int64_t> m_asyncOpen{0};
    static constexpr unsigned kSpinProbe = 8;
    static constexpr uint64_t kMinSpinUs = 20;
    std::atomic<unsigned> m_spinProbe{0};
    ConnectionCounters m_counters;
    pthread_t m_sendThread{};
    pthread_t m_receiveThread{};
    std::atomic<bool> m_receiveStarted{false};  // set by Run only
    std::atomic<bool> m_sendStarted{false};     // set under m_csSend
    bool m_sendClosed = false;  // the receive thread has ended: no send thread starts (m_csSend)
    std::mutex m_csJoin;
    bool m_sendJoined = false;     // guarded by m_csJoin
    bool m_receiveJoined = false;  // guarded by m_csJoin
};

using OrvixPtr = std::shared_ptr<COrvix>;
