// COrvix: one device's TCP connection. It owns the socket, the device identifier learnt at
// registration, the connection key, the request time-out, the outgoing queue (served by the send
// thread) and the list of sent requests that await an answer (completed by the receive thread).
//
// Threads: the listener thread builds the object and calls Run; the send and the receive thread
// run until the connection breaks or Stop is called; host threads queue commands. Both sleep
// until there is work: the send thread until a request is queued, the receive thread until
// bytes arrive; Stop wakes both (it shuts the socket down), and the registry's watch stops a
// connection whose TCP state is no longer established. The thread that ends second calls the
// offline callback and releases the socket and the requests.
//
// Lock order: m_csSend and m_csReceive are never held together; a request's own mutex is taken
// after m_csReceive; m_csID and m_csSocket are leaves.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "wire/Protocol.h"

class COrvix {
public:
    static constexpr int kKeySize = 16;
    static constexpr int kIdBufSize = 21;
    static constexpr int kSendTimeoutMs = 3000;    // a send that cannot progress ends the connection
    static constexpr size_t kThreadStack = 256 * 1024;

    // Registration state of the connection. An accepted registration becomes kAccepted (and
    // the connection reachable) only once its answer, which carries the connection key, has
    // been written: a command queued earlier would reach a device that cannot read it yet.
    enum class Registration { kNone, kRejected, kAccepting, kAccepted };

    // Takes over the accepted socket. Runs on the listener thread.
    COrvix(int& socket, sockaddr_in& peer);
    virtual ~COrvix();
    COrvix(const COrvix&) = delete;
    COrvix& operator=(const COrvix&) = delete;

    // Starts the send and the receive thread. Returns false (and starts nothing) when a thread
    // cannot be created. Not thread safe: called once, by the listener thread.
    bool Run();

    // Asks both threads to end and wakes them (shutdown of the socket, signal of the send queue);
    // does not wait. Thread safe.
    void Stop();
    // Waits until both threads have ended (their end procedure included). Thread safe; must not
    // be called from the connection's own threads.
    void Join();
    // Stop, then Join. Returns 1.
    int Close();

    // Next packet identifier: 1..32767, then 1 again. Thread safe (m_csSend).
    int64_t MakePacketID();
    int64_t GetPacketID();

    // Copies the identifier (NUL-terminated, at most 20 bytes) into out[21]. Thread safe.
    void CopyDeviceID(char* out) const;
    // Takes the 20 identifier bytes of a registration frame. Thread safe (m_csID).
    void SetDeviceID(const char* id20);
    void SetRegistration(Registration state) { m_registration.store(state); }
    Registration GetRegistration() const { return m_registration.load(); }
    // True when the device registered under exactly this identifier and was accepted; hash is
    // IdHash(id), which lets a lookup pass over other connections without taking their locks.
    bool IsReachableAs(const char* id, uint64_t hash) const;
    // Hash of an identifier text (at most 20 bytes are looked at).
    static uint64_t IdHash(const char* id);

    int GetSocket() const { return m_socket.load(); }
    bool IsOpen() const { return m_socket.load() != 0; }
    uint64_t GetConnectTime() const { return m_connectTime; }
    uint64_t GetTimeOut() const { return m_timeOut.load(); }
    void SetTimeOut(uint64_t ms) { m_timeOut.store(ms); }
    int GetRunFlag() const { return m_runFlag.load(); }
    // Both threads have run their end procedure.
    bool HasEnded() const { return m_exitCount.load() >= 2; }
    const char* GetDeviceKey() const { return m_deviceKey; }

    // Queues a built request at the front (sent before everything queued earlier), or drops it
    // when the connection has stopped. When nothing is queued or being written, the calling
    // thread writes the frame itself (bounded by the socket's send time-out). Thread safe
    // (m_csSend, then m_csReceive for a waited request; never both at once).
    void SendProtocol(const ProtocolPtr& request);
    // The same at the back of the queue.
    void SendProtocolBack(const ProtocolPtr& request);
    // Takes a sent request back out of the list of awaited answers. Thread safe (m_csReceive).
    void RemoveReceiveProtocol(const ProtocolPtr& request);

    // Receive path: stores the answer into every listed request with this packet identifier and
    // command, then drops the listed requests that outlived their time-out. Thread safe
    // (m_csReceive, then each request's mutex).
    void CompleteRequests(uint32_t packetID, uint16_t cmd, const char* answer, int len);

    // The peer is still there and the TCP state is established. Thread safe.
    bool ConnectionAlive() const;

    // For tests: the number of queued and listed requests.
    size_t QueuedCount();
    size_t ListedCount();

private:
    friend class CReceivePath;
    static void* SendThread(void* self);
    static void* ReceiveThread(void* self);

    void SendLoop();
    ProtocolPtr NextRequest();
    bool SendOne(const ProtocolPtr& request);
    bool SendGuarded(const ProtocolPtr& request);
    bool WriteFrame(const CProtocol& request);
    void LogSentPayload(const CProtocol& request);
    void Queue(const ProtocolPtr& request, bool front);
    void EndThread();
    void Release();
    void MakeDeviceKey();

    std::mutex m_csSend;
    std::condition_variable m_sendReady;
    std::condition_variable m_writeDone;
    bool m_writing = false;  // a thread is writing a frame (guarded by m_csSend)
    std::mutex m_csReceive;
    std::deque<ProtocolPtr> m_sendQueue;
    std::list<ProtocolPtr> m_receiveList;
    int64_t m_packetID = 0;
    std::mutex m_csSocket;
    std::atomic<int> m_socket;
    sockaddr_in m_addr;
    mutable std::mutex m_csID;
    char m_deviceID[kIdBufSize] = {};
    std::atomic<uint64_t> m_idHash{IdHash("")};
    std::atomic<Registration> m_registration{Registration::kNone};
    std::atomic<int> m_runFlag{0};
    uint64_t m_connectTime;
    std::atomic<int64_t> m_exitCount{0};
    char m_ip[20] = {};
    uint16_t m_port;
    std::atomic<uint64_t> m_timeOut;
    char m_deviceKey[kKeySize];
    pthread_t m_sendThread{};
    pthread_t m_receiveThread{};
    int m_threadsStarted = 0;
    std::mutex m_csJoin;
    bool m_joined = false;
};

using OrvixPtr = std::shared_ptr<COrvix>;
