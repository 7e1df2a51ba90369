// The registry: lookups, the watch over every connection, and reaping.
#include "device/DeviceMgr.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <unordered_set>

#include "support/Helper.h"
#include "support/Log.h"
#include "support/LogText.h"
#include "support/Thread.h"

CDeviceMgr::CDeviceMgr(const DeviceSettings& settings) : m_settings(settings) {
    m_watchStarted = thread::Start(&m_watch, &CDeviceMgr::WatchThread, this);
    if (!m_watchStarted) throw std::runtime_error("cannot start the connection watch");
}

CDeviceMgr::~CDeviceMgr() { Release(); }

void* CDeviceMgr::WatchThread(void* self) {
    static_cast<CDeviceMgr*>(self)->Watch();
    return nullptr;
}

// Sleeps until the next pass is due (for ever when nothing is) or a wake moves it earlier.
void CDeviceMgr::Watch() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_watchMutex);
            for (;;) {
                if (m_watchStop) return;
                const uint64_t due = m_nextPass.load();
                const uint64_t now = CHelper::GetTickCount();
                if (due <= now) break;
                if (due == kNever)
                    m_watchWake.wait(lock);
                else
                    m_watchWake.wait_for(lock, std::chrono::milliseconds(due - now));
            }
            m_nextPass.store(kNever);  // the pass schedules the next; wakes meanwhile count
        }
        uint64_t next = CHelper::GetTickCount() + kWatchMs;  // when a pass fails, once more
        try {
            next = WatchPass();
        } catch (const std::exception& e) {
            ORVIX_LOG(2, LogText::kThreadException, LogText::kSrcOrvix, __LINE__, e.what());
        }
        WakeWatchBy(next);
    }
}

void CDeviceMgr::WakeWatchBy(uint64_t tick) {
    if (tick >= m_nextPass.load()) return;  // a pass comes soon enough already
    {
        std::lock_guard<std::mutex> lock(m_watchMutex);
        if (tick >= m_nextPass.load()) return;
        m_nextPass.store(tick);
    }
    m_watchWake.notify_one();
}

void CDeviceMgr::NoteAccepted() {
    const int64_t idle = m_settings.idleTimeOut.load();
    if (idle > 0) WakeWatchBy(CHelper::GetTickCount() + static_cast<uint64_t>(idle) + 1);
}

void CDeviceMgr::NoteSettingsChanged() { WakeWatchBy(0); }

namespace {
uint64_t Elapsed(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }
// The tick after `from` + `ms`, when a limit of ms counted from `from` has been exceeded.
uint64_t After(uint64_t from, int64_t ms) { return from + static_cast<uint64_t>(ms) + 1; }

bool IsUnregistered(COrvix::Registration state) {
    return state == COrvix::Registration::kNone || state == COrvix::Registration::kRejected;
}
}  // namespace

// The limits and the TCP state are checked under the registry lock (stopping a connection
// takes only its own locks and calls nobody); the connections with asynchronous commands open
// are collected and their deadlines checked outside it, as a completion may run. Returns the
// tick by which the next pass is due: the earliest limit or deadline of any connection, half a
// second while some connection ends or its receive thread is busy, kNever when nothing is due.
uint64_t CDeviceMgr::WatchPass() {
    std::vector<OrvixPtr> ended;
    std::vector<OrvixPtr> withAsync;
    const uint64_t now = CHelper::GetTickCount();
    uint64_t next = kNever;
    m_passes.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ended = TakeEnded();
        for (const OrvixPtr& entry : m_entries) {
            if (entry->GetRunFlag() != 0) Inspect(*entry, now);
            next = std::min(next, NextLook(*entry, now));
            if (entry->HasAsyncOpen()) withAsync.push_back(entry);
        }
    }
    ended.clear();  // joins threads that have finished: quick, and outside the lock
    for (const OrvixPtr& connection : withAsync)
        next = std::min(next, connection->ExpireRequests(now));
    return next;
}

// When the watch must look at this connection again, as things stand.
uint64_t CDeviceMgr::NextLook(const COrvix& connection, uint64_t now) const {
    if (connection.GetRunFlag() == 0) return now + kWatchMs;  // ending: to be reaped
    const int64_t idle = m_settings.idleTimeOut.load();
    const int64_t registerBy = m_settings.registerTimeOut.load();
    const COrvix::Registration state = connection.GetRegistration();
    uint64_t next = kNever;
    if (idle > 0 && state == COrvix::Registration::kAccepted)
        next = std::min(next, After(connection.GetLastFrameTick(), idle));
    if (registerBy > 0 && IsUnregistered(state))
        next = std::min(next, After(connection.GetUnregisteredSince(), registerBy));
    if (!connection.ReceiveBlocked())
        next = std::min(next, std::max(connection.GetLastFrameTick(), now) + kWatchMs);
    return next;
}

// One connection's limits, then its TCP state. The state is read only when it could have
// changed unnoticed: not while the receive thread waits in a receive call (a change ends the
// wait), nor right after a frame (the thread is about to wait again).
void CDeviceMgr::Inspect(COrvix& connection, uint64_t now) {
    const int64_t idle = m_settings.idleTimeOut.load();
    const int64_t registerBy = m_settings.registerTimeOut.load();
    const COrvix::Registration state = connection.GetRegistration();
    // A frame may arrive, and the connection be made, after `now` was read: no time passed.
    const uint64_t sinceFrame = Elapsed(now, connection.GetLastFrameTick());
    if (idle > 0 && state == COrvix::Registration::kAccepted &&
        sinceFrame > static_cast<uint64_t>(idle)) {
        connection.Stop(COrvix::EndReason::kIdle);
    } else if (registerBy > 0 && IsUnregistered(state) &&
               Elapsed(now, connection.GetUnregisteredSince()) >
                   static_cast<uint64_t>(registerBy)) {
        m_unregisteredClosed.fetch_add(1);
        connection.Stop(COrvix::EndReason::kUnregistered);
    } else if (!connection.ReceiveBlocked() && sinceFrame >= static_cast<uint64_t>(kWatchMs) &&
               !connection.ConnectionAlive()) {
        connection.Stop(COrvix::EndReason::kBroken);
    }
}

void CDeviceMgr::StopWatch() {
    {
        std::lock_guard<std::mutex> lock(m_watchMutex);
        m_watchStop = true;
    }
    m_watchWake.notify_all();
    if (m_watchStarted) {
        pthread_join(m_watch, nullptr);
        m_watchStarted = false;
    }
}

std::vector<OrvixPtr> CDeviceMgr::TakeEndedIfAny() {
    if (COrvix::EndedCount() == m_endedSeen) return {};
    return TakeEnded();
}

std::vector<OrvixPtr> CDeviceMgr::TakeEnded() {
    // Read before the walk: a connection that ends during it is reaped the next time.
    m_endedSeen = COrvix::EndedCount();
    std::vector<OrvixPtr> ended;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if ((*it)->HasEnded() && it->use_count() == 1 && (*it)->TryJoin()) {
            // Its index entry, if any, expires with it: lookups pass over such entries.
            m_retired.Add((*it)->Counters().Read());
            ended.push_back(std::move(*it));
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

void CDeviceMgr::AddDevice(const OrvixPtr& connection) {
    m_accepted.fetch_add(1);
    std::vector<OrvixPtr> ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ended = TakeEndedIfAny();
        m_entries.push_back(connection);
        m_unregistered.push_back(connection);
        StopOldestUnregistered();
    }
    ended.clear();  // joined already: freeing them waits for nothing
    const int64_t registerBy = m_settings.registerTimeOut.load();
    if (registerBy > 0) WakeWatchBy(After(connection->GetUnregisteredSince(), registerBy));
}

void CDeviceMgr::NoteRefused(COrvix& connection) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unregistered.push_back(connection.weak_from_this());
        StopOldestUnregistered();
    }
    const int64_t registerBy = m_settings.registerTimeOut.load();
    if (registerBy > 0) WakeWatchBy(After(connection.GetUnregisteredSince(), registerBy));
}

namespace {
// Not registered (or refused) and not ending. (A connection just accepted is not running yet.)
bool StillUnregistered(const OrvixPtr& c) {
    return c && IsUnregistered(c->GetRegistration()) &&
           c->GetEndReason() == COrvix::EndReason::kNone && !c->HasEnded();
}
}  // namespace

// Caller holds m_mutex. The list of candidates is compacted only when it outgrows the limit,
// so an accept costs O(1) but under a flood of connections that never register. A connection
// listed twice (accepted, then refused) keeps its latest place. Stopping takes only the
// connection's leaf locks and waits for nothing.
void CDeviceMgr::StopOldestUnregistered() {
    const int64_t setting = m_settings.maxUnregistered.load();
    const size_t limit = static_cast<size_t>(setting < 1 ? 1 : setting);
    if (m_unregistered.size() <= limit) return;
    std::deque<std::weak_ptr<COrvix>> kept;
    std::unordered_set<const COrvix*> seen;
    for (auto it = m_unregistered.rbegin(); it != m_unregistered.rend(); ++it) {
        OrvixPtr c = it->lock();
        if (StillUnregistered(c) && seen.insert(c.get()).second) kept.push_front(*it);
    }
    m_unregistered.swap(kept);
    while (m_unregistered.size() > limit) {
        if (OrvixPtr oldest = m_unregistered.front().lock()) {
            m_unregisteredClosed.fetch_add(1);
            oldest->Stop(COrvix::EndReason::kTooManyUnregistered);
        }
        m_unregistered.pop_front();
    }
}

void CDeviceMgr::RemoveDevice(const OrvixPtr& connection) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.remove(connection);
    m_indexEpoch = 0;
}

const std::unordered_multimap<uint64_t, std::weak_ptr<COrvix>>& CDeviceMgr::Index() {
    // The epoch is read before the walk: what becomes reachable during it moves the epoch
    // again, and the next lookup rebuilds.
    const uint64_t epoch = COrvix::ReachabilityEpoch();
    if (epoch == m_indexEpoch) return m_index;
    m_index.clear();
    for (const OrvixPtr& entry : m_entries)
        if (entry->IsReachable()) m_index.emplace(entry->GetIdHash(), entry);
    m_indexEpoch = epoch;
    return m_index;
}

OrvixPtr CDeviceMgr::GetDevice(const char* id) {
    if (id == nullptr) return nullptr;
    char key[COrvix::kIdBufSize] = {};
    memcpy(key, id, strnlen(id, frame::kIdSize));
    const uint64_t hash = COrvix::IdHash(key);
    std::lock_guard<std::mutex> lock(m_mutex);
    OrvixPtr found;
    // Only connections that were reachable when the index was built can be reachable now
    // (becoming reachable moves the epoch); each candidate is checked as it is now.
    const auto range = Index().equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
        OrvixPtr entry = it->second.lock();
        // A stopped connection is ending (its offline callback may be running already):
        // a command given to it would only be lost.
        if (!entry || !entry->IsOpen() || entry->GetRunFlag() == 0 ||
            !entry->IsReachableAs(key, hash))
            continue;
        if (!found || entry->GetConnectTime() > found->GetConnectTime()) found = std::move(entry);
    }
    return found;
}

bool CDeviceMgr::EndIsOffline(COrvix& ending) {
    WakeWatchBy(CHelper::GetTickCount() + kReapAfterMs);  // its threads have finished by then
    char id[COrvix::kIdBufSize];
    ending.CopyReachableID(id);
    const uint64_t hash = COrvix::IdHash(id);
    std::lock_guard<std::mutex> lock(m_mutex);
    ending.MarkGone();
    if (id[0] == '\0') return false;  // never reachable: nobody to report
    // Through the index, as a lookup: only its candidates can be reachable as id now.
    const auto range = Index().equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
        const OrvixPtr entry = it->second.lock();
        if (entry && entry.get() != &ending && !entry->IsGone() && entry->IsReachableAs(id, hash))
            return false;
    }
    return true;
}

std::vector<std::string> CDeviceMgr::ReachableIds() {
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const OrvixPtr& entry : m_entries) {
        if (!entry->IsReachable() || entry->GetRunFlag() == 0 || !entry->IsOpen()) continue;
        char id[COrvix::kIdBufSize];
        entry->CopyDeviceID(id);
        if (seen.insert(id).second) ids.emplace_back(id);
    }
    return ids;
}

CounterValues CDeviceMgr::Totals(uint64_t* open) {
    std::lock_guard<std::mutex> lock(m_mutex);
    CounterValues sum = m_retired;
    uint64_t running = 0;
    for (const OrvixPtr& entry : m_entries) {
        sum.Add(entry->Counters().Read());
        if (!entry->HasEnded()) ++running;
    }
    if (open != nullptr) *open = running;
    return sum;
}

// Joins every connection's threads and the watch, on which host callbacks run: from a callback
// it would wait for itself.
void CDeviceMgr::Release() {
    if (!thread::RuleHolds(!thread::OnLibraryThread(),
                           "the registry is never released from a library thread (a callback)"))
        return;
    StopWatch();
    std::list<OrvixPtr> entries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entries = m_entries;  // they stay listed while they end, for the offline decisions
        m_unregistered.clear();
    }
    for (const OrvixPtr& entry : entries) entry->Stop();
    for (const OrvixPtr& entry : entries) entry->Join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
    m_index.clear();
    m_indexEpoch = 0;
}

size_t CDeviceMgr::Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}
