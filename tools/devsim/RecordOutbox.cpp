/*
 * Queues a device's passage records and delivers them strictly in order. Add() builds a record's
 * text once, so that a repeat is identical; Flush() offers the front entry and removes it only on
 * acceptance, so no later record overtakes it. Counts() reads the atomics one by one, not as one
 * consistent set.
 */
#include "RecordOutbox.h"

#include <utility>

#include "Json.h"
#include "Payloads.h"

namespace devsim {

RecordOutbox::RecordOutbox(std::string deviceId, size_t capacity)
    : m_deviceId(std::move(deviceId)), m_capacity(capacity) {}

void RecordOutbox::Add() {
    // A full outbox uses up no number, so the numbers queued have no gaps.
    if (m_queue.size() >= m_capacity) {
        ++m_notMade;
        return;
    }
    const uint64_t number = ++m_lastNumber;
    m_queue.push_back(Entry{number, RecordReportText(m_deviceId, number), false});
    ++m_made;
    m_pending = m_queue.size();
}

size_t RecordOutbox::Flush(const Send& send, size_t maxSends) {
    size_t acknowledged = 0;
    for (size_t i = 0; i < maxSends && !m_queue.empty(); ++i) {
        Entry& e = m_queue.front();
        if (e.sentBefore) ++m_resent;
        // Set before sending, so that a retry after a failed send also counts as resent.
        e.sentBefore = true;
        std::optional<std::string> answer = send(e.text);
        int64_t result = -1;
        if (!answer) {
            ++m_unanswered;
            break;
        }
        if (!json::FindInt(*answer, "result", result, json::Scope::TopLevel) || result != 0) {
            ++m_refused;
            break;
        }
        m_queue.pop_front();
        ++m_acknowledged;
        ++acknowledged;
        m_pending = m_queue.size();
    }
    return acknowledged;
}

RecordCounts RecordOutbox::Counts() const {
    RecordCounts c;
    c.made = m_made;
    c.acknowledged = m_acknowledged;
    c.resent = m_resent;
    c.refused = m_refused;
    c.unanswered = m_unanswered;
    c.notMade = m_notMade;
    c.pending = m_pending;
    return c;
}

}  // namespace devsim
