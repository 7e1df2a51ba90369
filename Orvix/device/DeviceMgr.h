// CDeviceMgr: the registry of device connections. The listener adds every accepted connection;
// host threads find a device's reachable connection by its identifier (through an index by
// identifier hash, rebuilt only when some connection may have become reachable or an entry
// left). A watch thread looks at every connection when some limit or deadline is due: it ends a
// connection whose TCP state is no longer established (read only when its receive thread is not
// waiting in a receive call, which such a change would end), that stayed silent past the idle
// limit or that did not register in time, ends asynchronous commands whose deadline has come,
// and reaps connections whose threads have finished, so the registry stays as large as the set
// of open connections. Each pass works out when the next is due (the earliest limit or deadline;
// half a second while a connection ends or its receive thread is busy); the events that bring a
// limit closer wake it (a connection accepted, a registration decided, an asynchronous command,
// a connection's end, a changed setting); with nothing due it sleeps until one does.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/ConnectionCounters.h"
#include "device/DeviceSettings.h"
#include "device/Orvix.h"

class CDeviceMgr {
public:
    static constexpr uint64_t kWatchMs = 500;  // looks again this soon while something runs
    static constexpr uint64_t kNever = UINT64_MAX;
    static constexpr uint64_t kReapAfterMs = 50;  // a connection's end to its first reaping try

    // Starts the watch thread; throws std::runtime_error when it cannot be started. settings
    // outlive the registry.
    explicit CDeviceMgr(const DeviceSettings& settings);
    ~CDeviceMgr();
    CDeviceMgr(const CDeviceMgr&) = delete;
    CDeviceMgr& operator=(const CDeviceMgr&) = delete;

    // Appends a connection, after reaping the ended ones whose threads have exited; when that
    // makes more unregistered connections than the setting allows, the oldest unregistered one
    // is stopped. Never waits for a connection or a host callback. Thread safe.
    void AddDevice(const OrvixPtr& connection);
    // A connection whose registration was refused is unregistered again: it counts against the
    // bound (as the newest) and its registration deadline starts again. Thread safe.
    void NoteRefused(COrvix& connection);
    // Removes every entry of this connection. Thread safe.
    void RemoveDevice(const OrvixPtr& connection);
    // The newest running connection whose accepted registration carries this identifier (cut to
    // 20 characters, as every lookup does), or null. Thread safe; the caller's reference keeps
    // the connection alive.
    OrvixPtr GetDevice(const char* id);
    // Decides, for a connection that has ended, whether its offline report names the device
    // under which it was last reachable: true when it was reachable and no other reachable
    // connection of that identifier still runs. Marks it gone, under the lock, so two ending
    // together yield one such report. Looks at the index's entries for the identifier only, so
    // a Release of N connections stays linear in N. Asks the watch to reap the connection soon.
    bool EndIsOffline(COrvix& ending);
    // The identifiers reachable now, each once.
    std::vector<std::string> ReachableIds();
    // Counters of ended and of open connections, added up; and how many are open.
    CounterValues Totals(uint64_t* open);
    uint64_t AcceptedCount() const { return m_accepted.load(); }
    uint64_t UnregisteredClosedCount() const { return m_unregisteredClosed.load(); }
    // The watch passes no later than the tick (sooner when another wake asked so). Cheap when
    // a pass is due by then already. Thread safe.
    void WakeWatchBy(uint64_t tick);
    // A registration was accepted: the idle limit counts from now on. Thread safe.
    void NoteAccepted();
    // A limit was changed: the watch looks at every connection now. Thread safe.
    void NoteSettingsChanged();
    // Ends the watch, stops every connection, then waits for all of them, outside the registry
    // lock, and empties the registry. Thread safe; not from a connection thread.
    void Release();

    size_t Count();
    // Passes the watch has made over the connections.
    uint64_t WatchPasses() const { return m_passes.load(); }

private:
    // Takes the connections whose threads have finished and that only the registry holds out of
    // the list. Caller holds m_mutex; the returned ones are joined and freed outside it.
    std::vector<OrvixPtr> TakeEnded();
    // TakeEnded when a connection has ended since the last reaping; nothing otherwise, so an
    // accept during a storm does not walk the whole registry. Caller holds m_mutex.
    std::vector<OrvixPtr> TakeEndedIfAny();
    // The entries reachable at the current epoch by identifier hash, rebuilt when the epoch
    // moved or an entry left. Caller holds m_mutex.
    const std::unordered_multimap<uint64_t, std::weak_ptr<COrvix>>& Index();
    void StopOldestUnregistered();
    static void* WatchThread(void* self);
    void Watch();
    uint64_t WatchPass();
    uint64_t NextLook(const COrvix& connection, uint64_t now) const;
    void Inspect(COrvix& connection, uint64_t now);
    void StopWatch();

    const DeviceSettings& m_settings;
    std::mutex m_mutex;
    std::list<OrvixPtr> m_entries;
    std::deque<std::weak_ptr<COrvix>> m_unregistered;  // in accept (or refusal) order; may hold
                                                       // registered ones and repeats until the
                                                       // next compaction
    // Weak references: an index entry does not count as a holder when ended ones are reaped.
    std::unordered_multimap<uint64_t, std::weak_ptr<COrvix>> m_index;  // guarded by m_mutex
    uint64_t m_indexEpoch = 0;  // epoch the index was built at; 0: to be rebuilt
    uint64_t m_endedSeen = 0;   // COrvix::EndedCount() at the last reaping
    CounterValues m_retired;    // counters of reaped connections (guarded by m_mutex)
    std::atomic<uint64_t> m_accepted{0};
    std::atomic<uint64_t> m_unregisteredClosed{0};
    std::mutex m_watchMutex;
    std::condition_variable m_watchWake;
    bool m_watchStop = false;
    std::atomic<uint64_t> m_passes{0};
    std::atomic<uint64_t> m_nextPass{kNever};  // tick of the next pass (written under m_watchMutex)
    pthread_t m_watch{};
    bool m_watchStarted = false;
};
