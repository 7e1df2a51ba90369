/*
 * Drives one simulated device on its own thread: Run connects and registers through BringUp, then
 * on each turn applies the faults that are due, sends what is due and sleeps for a short step. A
 * lost connection is noticed at the top of the next turn and leads back to BringUp. Optionally a
 * second DeviceSim with the same options takes over as the active one. Other threads see the lane
 * only through Counts, which reads atomics, the outbox's counts and the devices' counters; the
 * remaining state belongs to the thread in Run.
 */
#include "Lane.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "KeyLog.h"

namespace devsim {

namespace {

constexpr int kConnectTimeoutMs = 2000;
constexpr int kRegisterTimeoutMs = 5000;
constexpr int kBackoffFirstMs = 200;
constexpr int kBackoffMaxMs = 5000;
constexpr int kSliceMs = 50;
// The lane looks at what is due at least this often (its shortest interval when shorter): a
// heartbeat or record leaves up to this late, and thousands of lanes stay cheap when idle.
constexpr long kMaxStepMs = 250;
constexpr auto kSecondConnectionAfter = std::chrono::seconds(1);
constexpr size_t kRecordsPerFlush = 64;  // bounds how long one record tick may take

// Sleeps in slices of at most 50 ms, so that a stop request is noticed soon even during the
// longest backoff. The total is rounded up to whole slices: 120 ms takes three.
void SleepUnless(const std::atomic<bool>& stop, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, kSliceMs)));
    }
}

// Adds field by field; a counter missing from this list would be missing from the totals in
// Counts.
void AddCounters(Counters& sum, const Counters& c) {
    sum.framesSent += c.framesSent;
    sum.framesReceived += c.framesReceived;
    sum.commandsReceived += c.commandsReceived;
    sum.commandsAnswered += c.commandsAnswered;
    sum.messagesSent += c.messagesSent;
    sum.answersReceived += c.answersReceived;
    sum.unmatchedAnswers += c.unmatchedAnswers;
    sum.badMagic += c.badMagic;
    sum.badLength += c.badLength;
    sum.badCrc += c.badCrc;
    sum.decryptFailures += c.decryptFailures;
    sum.sendFailures += c.sendFailures;
    sum.badCrcSent += c.badCrcSent;
    sum.badMagicSent += c.badMagicSent;
    sum.midFrameCloses += c.midFrameCloses;
    sum.wrongKeyFrames += c.wrongKeyFrames;
    sum.refusedCodes += c.refusedCodes;
}

}  // namespace

Lane::Lane(const Options& device, const LaneSettings& settings)
    : m_settings(settings),
      m_outbox(device.id, settings.recordCapacity),
      m_backoffMs(kBackoffFirstMs) {
    // Both devices are created here and the pointers are not changed afterwards, so Counts can
    // follow them from another thread while Run is working.
    m_devices[0] = std::make_unique<DeviceSim>(device);
    if (settings.reconnectSameId) m_devices[1] = std::make_unique<DeviceSim>(device);
}

Lane::~Lane() = default;

// Appends the connection key that the registration answer carried to the key log.
void Lane::LogKey(const DeviceSim& dev) {
    std::optional<Key> key = dev.ConnectionKey();
    std::string error;
    // A failed write is only reported; the connection stays in use.
    if (key && !AppendKeyLog(m_settings.keylog, dev.IdText(), dev.LocalAddress(), *key, error))
        std::fprintf(stderr, "keylog: %s\n", error.c_str());
}

// Makes one attempt, and on failure also does the waiting before it returns false, so callers can
// simply try again. The waits run 200, 400, 800, 1600, 3200 and then 5000 ms; a success sets them
// back to 200. Both devices share this backoff.
bool Lane::BringUp(DeviceSim& dev, const std::atomic<bool>& stop) {
    dev.Close();
    if (dev.Connect(kConnectTimeoutMs) && dev.Register(kRegisterTimeoutMs)) {
        m_backoffMs = kBackoffFirstMs;
        // Only after Register, since the key comes with the registration answer.
        if (!m_settings.keylog.empty()) LogKey(dev);
        return true;
    }
    if (m_settings.verbose) {
        std::fprintf(stderr, "%s: %s; retrying in %d ms\n", dev.IdText().c_str(),
                     dev.LastError().c_str(), m_backoffMs);
    }
    dev.Close();
    SleepUnless(stop, m_backoffMs);
    m_backoffMs = std::min(m_backoffMs * 2, kBackoffMaxMs);
    return false;
}

// The faults that start some time after the registration.
void Lane::ApplyFaults(DeviceSim& dev, Clock::duration sinceRegistered) {
    const auto seconds = [](long s) { return std::chrono::seconds(s); };
    // The flag makes the fault strike once per registration in Run, which clears it; a setting of
    // 0 turns the fault off.
    if (m_settings.stopReadingAfterS > 0 && !m_readingStopped &&
        sinceRegistered >= seconds(m_settings.stopReadingAfterS)) {
        dev.StopReading();
        m_readingStopped = true;
        ++m_stoppedReading;
    }
    if (m_settings.silentAfterS > 0 && !m_silent &&
        sinceRegistered >= seconds(m_settings.silentAfterS)) {
        // Covers only the answers to the host; the lane's own messages stop because Run skips
        // SendDue while m_silent is set.
        dev.SetAnswerPolicy(AnswerPolicy::Never);
        m_silent = true;
        ++m_silenced;
    }
}

// Like a device that restarted while its old connection is still open: the second connection
// registers under the same identifier and takes over; the first stays open and answers nothing.
void Lane::OpenSecondConnection(const std::atomic<bool>& stop) {
    m_secondOpened = true;
    DeviceSim& second = *m_devices[1];
    if (!BringUp(second, stop)) {
        m_secondOpened = false;  // tried again on the next turn
        return;
    }
    // The first connection is muted only once the second has registered, so a failed attempt
    // leaves it working as before.
    m_devices[0]->SetAnswerPolicy(AnswerPolicy::Never);
    // From here Active returns the second device, and later reconnects use it too; nothing sets
    // the index back to 0.
    m_active = 1;
    ++m_sameIdConnections;
    m_registeredAt = Clock::now();
}

void Lane::SendDue(DeviceSim& dev, Clock::time_point now) {
    if (m_settings.heartbeatMs > 0 && now >= m_nextHeartbeat) {
        if (dev.Heartbeat(0)) ++m_heartbeats;
        // Counts from now, so a late heartbeat shifts the following ones instead of being caught
        // up.
        m_nextHeartbeat = now + std::chrono::milliseconds(m_settings.heartbeatMs);
    }
    if (m_settings.recordEveryMs > 0 && now >= m_nextRecord) {
        // One new record per tick; the flush then offers the outbox's waiting records too, up to
        // the limit.
        m_outbox.Add();
        m_outbox.Flush(
            [&dev, this](const std::string& text) {
                return dev.SendReport(kCmdRecord, text, m_settings.recordAckMs);
            },
            kRecordsPerFlush);
        // Counts from the planned time, so small delays do not add up: a record due at 10.0 s and
        // sent at 10.2 s with a 1 s interval is followed by one at 11.0 s.
        m_nextRecord += std::chrono::milliseconds(m_settings.recordEveryMs);
        if (m_nextRecord < Clock::now()) m_nextRecord = Clock::now();  // no burst after a stall
    }
    if (m_settings.statusEveryMs > 0 && now >= m_nextStatus) {
        dev.SendReport(kCmdDevStatus, StatusReportText(dev.IdText(), 0), 0);
        m_nextStatus = now + std::chrono::milliseconds(m_settings.statusEveryMs);
    }
    if (m_settings.eventEveryMs > 0 && now >= m_nextEvent) {
        // The number goes up even when the send fails, so the first event carries 1 and a lost one
        // leaves a gap.
        dev.SendReport(kCmdEvent, EventReportText(dev.IdText(), ++m_eventSeq), 0);
        m_nextEvent = now + std::chrono::milliseconds(m_settings.eventEveryMs);
    }
}

void Lane::Run(const std::atomic<bool>& stop) {
    long stepMs = kMaxStepMs;
    for (long every : {m_settings.heartbeatMs, m_settings.recordEveryMs, m_settings.statusEveryMs,
                       m_settings.eventEveryMs}) {
        // The shortest interval in use, at most 250 ms: heartbeats every 5000 and records every
        // 100 give a step of 100. An interval of 0 means off and is left out.
        if (every > 0) stepMs = std::min(stepMs, every);
    }
    const auto step = std::chrono::milliseconds(std::max(1L, stepMs));
    while (!stop.load()) {
        DeviceSim& dev = Active();
        if (!dev.IsConnected()) {
            m_registered = false;
            // No sleep is needed here, since BringUp has already waited.
            if (!BringUp(dev, stop)) continue;
            const Options& o = dev.GetOptions();
            // Restores the configured policy, which the silent fault may have replaced on the
            // previous connection.
            dev.SetAnswerPolicy(o.answerPolicy, o.answerDelayMs);
            if (m_everConnected) ++m_reconnects;
            m_everConnected = true;
            m_registered = true;
            m_readingStopped = m_silent = false;
            m_registeredAt = Clock::now();
            // The first message of each kind leaves one full interval after the registration, not
            // at once.
            m_nextHeartbeat = m_registeredAt + std::chrono::milliseconds(m_settings.heartbeatMs);
            m_nextRecord = m_registeredAt + std::chrono::milliseconds(m_settings.recordEveryMs);
            m_nextStatus = m_registeredAt + std::chrono::milliseconds(m_settings.statusEveryMs);
            m_nextEvent = m_registeredAt + std::chrono::milliseconds(m_settings.eventEveryMs);
        }
        const auto now = Clock::now();
        ApplyFaults(dev, now - m_registeredAt);
        if (m_devices[1] && !m_secondOpened && now - m_registeredAt >= kSecondConnectionAfter) {
            OpenSecondConnection(stop);
            // Starts a new turn because dev still refers to the first device, which may no longer
            // be the active one.
            continue;
        }
        if (!m_silent) SendDue(dev, now);
        std::this_thread::sleep_for(step);
    }
    // Includes the first connection, which stays open and mute after a takeover.
    for (auto& d : m_devices) {
        if (d) d->Close();
    }
    m_registered = false;
}

// The values are read one after another while the lane runs, so they need not belong to the same
// instant.
LaneCounts Lane::Counts() const {
    LaneCounts c;
    // m_registered stays true until Run's next turn after a loss, hence the additional look at the
    // connection itself.
    c.registered = m_registered.load() && m_devices[m_active.load()]->IsConnected();
    c.heartbeats = m_heartbeats;
    c.reconnects = m_reconnects;
    c.stoppedReading = m_stoppedReading;
    c.silenced = m_silenced;
    c.sameIdConnections = m_sameIdConnections;
    for (const auto& d : m_devices) {
        if (d) AddCounters(c.device, d->GetCounters());
    }
    c.records = m_outbox.Counts();
    return c;
}

}  // namespace devsim
