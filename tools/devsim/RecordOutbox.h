// devsim::RecordOutbox: the passage records a simulated device still has to deliver. Records
// are numbered per device from 1 (the number is in the record's "credenceNo", C and ten
// digits, and its picture names), kept in order until the host acknowledges one with
// "result" 0, and sent again with the same number when the host refuses one or does not answer
// in time, as field devices do. So a host that acknowledges sees every number at least once,
// and a test can count each record exactly once by its number.
//
// Threads: not thread safe; one lane's thread owns it. The counters may be read from another
// thread (they are atomic).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace devsim {

struct RecordCounts {
    uint64_t made = 0;          // records numbered
    uint64_t acknowledged = 0;  // answered with "result" 0
    uint64_t resent = 0;        // sends of a record that had been sent before
    uint64_t refused = 0;       // answers with a "result" other than 0 (or none)
    uint64_t unanswered = 0;    // sends without an answer in time (or with the send failing)
    uint64_t notMade = 0;       // records not made because the outbox was full
    uint64_t pending = 0;       // records waiting now
};

class RecordOutbox {
public:
    // Sends one record's text and waits for the host's answer: the answer text, or nullopt
    // when there was none in time or the frame could not be sent.
    using Send = std::function<std::optional<std::string>(const std::string& text)>;

    // capacity: records kept at most; a record due while it is full is not made (counted).
    RecordOutbox(std::string deviceId, size_t capacity);

    // Numbers a new record and puts it last in line.
    void Add();

    // Sends the waiting records oldest first, each after the previous one was acknowledged,
    // at most maxSends of them; stops at the first record not acknowledged, which stays first.
    // Returns how many were acknowledged.
    size_t Flush(const Send& send, size_t maxSends);

    bool Empty() const { return m_queue.empty(); }
    RecordCounts Counts() const;

private:
    struct Entry {
        uint64_t number;
        std::string text;
        bool sentBefore;
    };

    const std::string m_deviceId;
    const size_t m_capacity;
    uint64_t m_lastNumber = 0;
    std::deque<Entry> m_queue;
    std::atomic<uint64_t> m_made{0}, m_acknowledged{0}, m_resent{0}, m_refused{0}, m_unanswered{0},
        m_notMade{0}, m_pending{0};
};

}  // namespace devsim
