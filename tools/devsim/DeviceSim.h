// devsim::DeviceSim: one simulated field device on one TCP connection to the host. It
// registers, sends heartbeats and reports and waits for their answers, answers the host's
// commands from a background reader thread, and can deform what it sends to exercise the
// host's receive path (split frames, wrong magic or CRC, bad lengths, stalls, resets).
//
// Threads: the reader thread (the only reader of the socket; answers commands) and the timer
// thread (sends delayed answers) run between Connect and Close. Every public method is thread
// safe and may be called from any thread but the device's own (see AnswerHook); none blocks
// longer than its time-out or, while writing, Options::sendTimeoutMs per write.
// Lock order: m_lifeMutex (Connect/Close, the threads) → m_sendMutex (socket writes, send
// shape) → m_mutex (all other state); m_timerMutex (delayed answers) only after m_lifeMutex.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Frame.h"
#include "Payloads.h"
#include "PcapWriter.h"

namespace devsim {

// What the device does with a command of the host.
enum class AnswerPolicy {
    Immediate,    // answer at once, on the reader thread
    Delayed,      // answer after Options::answerDelayMs, from the timer thread
    Never,        // note the command, send nothing
    HoldReverse,  // keep answers back; release them newest first (holdCount or ReleaseHeld)
};

// How a frame that the device sends is damaged.
enum class FrameFault {
    None,
    WrongMagic,      // first four bytes "ZZZZ"; only the header is sent unless withPayload
    WrongCrc,        // CRC field inverted; the whole frame is sent
    OversizeLength,  // length field = oversizeLength; only the header is sent unless withPayload
    ZeroLength,      // length and CRC fields 0; only the header is sent
    CloseMidFrame,   // the frame is cut at splitAt[0] (half when empty), then the socket is
                     // shut down in both directions
};

// How the bytes of a frame are handed to the socket.
enum class Segmenting {
    Whole,        // one write
    SingleBytes,  // one write per byte
    AtPositions,  // a new write begins at each offset of splitAt
};

struct SendShape {
    FrameFault fault = FrameFault::None;
    Segmenting segmenting = Segmenting::Whole;
    std::vector<size_t> splitAt;
    int segmentGapMs = 2;  // pause between writes, so that they travel as separate segments
    uint32_t oversizeLength = kMaxPayload + 1;
    bool withPayload = false;  // WrongMagic / OversizeLength: send the payload bytes as well
    int frames = -1;           // number of frames the shape applies to; -1: all that follow
};

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 20001;
    std::string id = "DEVSIM00000000000001";  // at most 20 bytes; padded with NUL bytes
    DeviceProfile profile;
    AnswerPolicy answerPolicy = AnswerPolicy::Immediate;
    int answerDelayMs = 0;
    int answerResult = 0;  // "result" of every answer
    size_t holdCount = 0;  // HoldReverse: release once this many are held; 0 only ReleaseHeld
    int connectTimeoutMs = 3000;
    int sendTimeoutMs = 3000;    // bound of one frame's write
    int receiveBufferBytes = 0;  // SO_RCVBUF set before connecting; 0 keeps the default
    bool verbose = false;        // one line on standard error per frame
    // Records every connection's bytes when set; not owned, must outlive the device.
    PcapWriter* capture = nullptr;
    // Recurring faults of the frames sent once the connection key is known (registrations
    // are sent whole); 0 turns one off. Every Nth such frame is damaged, counted over the
    // device's life; when two fall on one frame, closing mid-frame wins over the CRC, the CRC
    // over the magic.
    uint32_t badCrcEvery = 0;         // CRC field inverted
    uint32_t badMagicEvery = 0;       // only the header, with the magic "ZZZZ"
    uint32_t closeMidFrameEvery = 0;  // half the frame, then the socket is shut down
    bool wrongKey = false;  // frames after the registration encrypted with a key that is not
                            // the connection key (the device still reads the host's frames)
    bool refuseUnknownCodes = false;  // a command code outside the catalogue's host commands
                                      // is answered with "result" 1 instead of an empty answer
};

// A command of the host as the device received it.
struct ReceivedCommand {
    uint16_t cmd = 0;
    uint32_t packetId = 0;
    Identifier srcId{};
    std::string text;
};

struct Counters {
    uint64_t framesSent = 0;        // frames written, answers and own messages (counted as
                                    // writing starts; a write that fails is taken back)
    uint64_t framesReceived = 0;    // frames that passed all checks
    uint64_t commandsReceived = 0;  // host commands decrypted
    uint64_t commandsAnswered = 0;  // answers written
    uint64_t messagesSent = 0;      // registrations, heartbeats and reports written
    uint64_t answersReceived = 0;   // host answers to the device's own messages
    uint64_t unmatchedAnswers = 0;  // host answers nobody waited for (any more)
    uint64_t badMagic = 0;
    uint64_t badLength = 0;
    uint64_t badCrc = 0;
    uint64_t decryptFailures = 0;
    uint64_t sendFailures = 0;
    // What the fault options did.
    uint64_t badCrcSent = 0;
    uint64_t badMagicSent = 0;
    uint64_t midFrameCloses = 0;
    uint64_t wrongKeyFrames = 0;
    uint64_t refusedCodes = 0;
};

class DeviceSim {
public:
    // Hook that may replace the answer to a command: return the text to send, or nullopt for
    // the built-in answer. Runs on the reader thread: it must not call Connect nor wait for an
    // answer (the reader would be the one to read it); Close and Abort there only end the
    // connection, and the owner's Close finishes the job.
    using AnswerHook =
        std::function<std::optional<std::string>(uint16_t cmd, const std::string& request)>;

    explicit DeviceSim(Options options);
    ~DeviceSim();  // Close()
    DeviceSim(const DeviceSim&) = delete;
    DeviceSim& operator=(const DeviceSim&) = delete;

    // Opens the connection and starts the threads. False (see LastError) on a bad identifier,
    // a failed or timed-out connect, or while a connection is open (also one that the host
    // has ended: Close it first). timeoutMs < 0 uses Options::connectTimeoutMs. After Close,
    // Connect may be called again; counters go on.
    bool Connect(int timeoutMs = -1);

    // Sends the registration (json, or the default text when empty), encrypted with the
    // registration key, and waits for its answer. True when the answer came and carried a
    // 16-byte "aesKey", which becomes the connection key; RegistrationResult() then holds its
    // "result". False on time-out, closed connection or an answer without a usable key.
    bool Register(int timeoutMs, const std::string& json = std::string());

    // Sends a heartbeat (code 90) and waits for the answer; nullopt on time-out or close.
    std::optional<std::string> Heartbeat(int timeoutMs, const std::string& json = std::string());

    // Sends a report (91, 92 or 93, or any other code) and waits for the answer; with
    // timeoutMs 0 it only sends, returning "" when sent and nullopt when sending failed.
    std::optional<std::string> SendReport(uint16_t cmd, const std::string& json, int timeoutMs);

    // General form of the three above: code, text, time-out; key null uses the registration
    // key for code 3 and the connection key otherwise; packetId 0 takes the next own one.
    std::optional<std::string> SendMessage(uint16_t cmd, const std::string& json, int timeoutMs,
                                           const Key* key = nullptr, uint32_t packetId = 0);

    // Builds (does not send) a frame of the device's own with the key rules of SendMessage;
    // packetId 0 takes the next own one. False when there is no key yet or the text is too big.
    bool BuildMessageFrame(uint16_t cmd, const std::string& json, Bytes& out, uint32_t packetId = 0,
                           const Key* key = nullptr);

    // Writes bytes as they are, split as shape.segmenting says (its fault is ignored). The
    // send shape set with SetSendShape is not applied and not used up.
    bool SendRaw(const Bytes& bytes, const SendShape& shape = SendShape());

    // Damage and split the frames that follow (answers and own messages alike).
    void SetSendShape(const SendShape& shape);
    void ClearSendShape() { SetSendShape(SendShape()); }

    void SetAnswerPolicy(AnswerPolicy policy, int delayMs = 0);
    void SetAnswerResult(int result);
    void SetHoldCount(size_t count);
    void SetAnswerHook(AnswerHook hook);
    // Sends every held answer, newest first; returns how many were written.
    size_t ReleaseHeld();

    // The reader stops taking bytes from the socket (between frames) until ResumeReading; the
    // host's frames pile up in the socket buffers.
    void StopReading();
    void ResumeReading();

    // Stops the threads, then closes the socket normally (FIN). Waiters wake with nullopt.
    void Close();
    // The same, but the socket is closed with SO_LINGER 0, so the host sees a reset.
    void Abort();

    // Connected, and the host has not ended the connection.
    bool IsConnected() const;
    // Waits until the host ends the connection (or it is closed here); true when it has.
    bool WaitDisconnected(int timeoutMs);
    // Waits until at least n commands were received, or answered, in all.
    bool WaitCommandsReceived(uint64_t n, int timeoutMs);
    bool WaitCommandsAnswered(uint64_t n, int timeoutMs);

    Counters GetCounters() const;
    // The last commands received (at most kCommandLog of them), oldest first.
    std::vector<ReceivedCommand> Commands() const;
    std::optional<Key> ConnectionKey() const;
    std::string RegistrationAnswer() const;  // plaintext of the last registration answer
    std::optional<int64_t> RegistrationResult() const;
    std::string LastError() const;
    // The device's own end of the connection as "a.b.c.d:port" (the host's view of its peer);
    // empty before the first Connect.
    std::string LocalAddress() const;
    const Identifier& Id() const { return m_id; }
    std::string IdText() const { return IdentifierText(m_id); }
    const Options& GetOptions() const { return m_options; }

    static constexpr size_t kCommandLog = 1024;

private:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        bool done = false;
        std::string text;
    };
    struct Scheduled {
        Clock::time_point due;
        Bytes frame;
    };
    enum class ReadResult { Ok, Ended, Stopped };

    void ReaderLoop();
    void TimerLoop();
    ReadResult ReadExact(int fd, uint8_t* buf, size_t n, bool frameStart);
    void HandleFrame(const Header& h, const uint8_t* payload);
    void HandleCommand(const Header& h, const std::string& text);
    void SendHeld(std::vector<Bytes> held);
    bool SendFrame(const Bytes& frame, bool isAnswer);
    bool WriteSegments(int fd, const uint8_t* data, size_t len, const SendShape& shape);
    bool WriteAll(int fd, const uint8_t* data, size_t len, Clock::time_point deadline);
    uint32_t NextPacketId();
    // The fault of Options' recurring faults that falls on the next keyed frame, if any.
    // Called with m_sendMutex held.
    FrameFault NextRecurringFault();
    // The key the device encrypts its frames with: the connection key, or with
    // Options::wrongKey one that differs from it. Called with m_mutex held.
    Key SendingKey(const Key& connectionKey);
    void MarkEnded();
    void Shutdown(bool reset);
    void WakeReader();
    void CaptureOpen(int fd);
    void CaptureReceived(const uint8_t* head, const uint8_t* payload, size_t payloadLen);
    void SetError(const std::string& text);
    void Log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

    const Options m_options;
    Identifier m_id{};
    bool m_idValid = false;
    Key m_regKey{};

    std::mutex m_lifeMutex;
    std::thread m_reader;
    std::thread m_timer;
    std::atomic<int> m_fd{-1};
    int m_wakeFd = -1;          // eventfd: wakes the reader's wait for data
    std::mutex m_captureOrder;  // a send and its record in the capture, against the reader's
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ended{true};
    std::atomic<bool> m_stopReading{false};
    std::atomic<uint32_t> m_packetId{0};
    std::atomic<int> m_captureStream{-1};

    std::mutex m_sendMutex;
    SendShape m_shape;
    uint64_t m_keyedFramesSent = 0;  // frames the recurring faults count (m_sendMutex)

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::pair<uint16_t, uint32_t>, Slot> m_pending;
    std::optional<Key> m_key;
    std::string m_regAnswer;
    std::optional<int64_t> m_regResult;
    Counters m_counters;
    std::deque<ReceivedCommand> m_commands;
    std::vector<Bytes> m_held;
    AnswerPolicy m_policy;
    int m_delayMs;
    int m_result;
    size_t m_holdCount;
    AnswerHook m_hook;
    std::string m_error;
    std::string m_localAddress;

    std::mutex m_timerMutex;
    std::condition_variable m_timerCv;
    std::deque<Scheduled> m_scheduled;
};

}  // namespace devsim
