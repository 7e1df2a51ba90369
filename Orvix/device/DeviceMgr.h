// CDeviceMgr: the registry of device connections. The listener adds every accepted connection;
// host threads find a device's live connection by its identifier. A watch thread looks at every
// connection twice a second: one whose TCP state is no longer established is stopped, and
// ended connections that nobody holds any more are reaped, so the registry stays as large as
// the set of open connections. The connections' own threads sleep until there is work.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

#include "device/Orvix.h"

class CDeviceMgr {
public:
    static constexpr int kWatchMs = 500;

    // Starts the watch thread; throws std::runtime_error when it cannot be started.
    CDeviceMgr();
    ~CDeviceMgr();
    CDeviceMgr(const CDeviceMgr&) = delete;
    CDeviceMgr& operator=(const CDeviceMgr&) = delete;

    // Appends a connection, after reaping the ended ones that nobody else holds. Thread safe.
    void AddDevice(const OrvixPtr& connection);
    // Removes every entry of this connection. Thread safe.
    void RemoveDevice(const OrvixPtr& connection);
    // The newest running connection whose accepted registration carries exactly this
    // identifier, or null. Thread safe; the caller's reference keeps the connection alive.
    OrvixPtr GetDevice(const char* id);
    // Ends the watch, stops every connection, then waits for all of them, outside the registry
    // lock, and empties the registry. Thread safe; not from a connection thread.
    void Release();

    size_t Count();

private:
    // Takes the ended connections that only the registry holds out of the list. Caller holds
    // m_mutex; the returned ones are joined and freed outside it.
    std::vector<OrvixPtr> TakeEnded();
    static void* WatchThread(void* self);
    void Watch();
    void StopWatch();

    std::mutex m_mutex;
    std::list<OrvixPtr> m_entries;
    std::mutex m_watchMutex;
    std::condition_variable m_watchWake;
    bool m_watchStop = false;
    pthread_t m_watch{};
    bool m_watchStarted = false;
};
