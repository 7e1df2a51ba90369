#include "device/DeviceMgr.h"

#include <chrono>
#include <stdexcept>

CDeviceMgr::CDeviceMgr() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, COrvix::kThreadStack);
    m_watchStarted = pthread_create(&m_watch, &attr, &CDeviceMgr::WatchThread, this) == 0;
    pthread_attr_destroy(&attr);
    if (!m_watchStarted) throw std::runtime_error("cannot start the connection watch");
}

CDeviceMgr::~CDeviceMgr() { Release(); }

void* CDeviceMgr::WatchThread(void* self) {
    static_cast<CDeviceMgr*>(self)->Watch();
    return nullptr;
}

void CDeviceMgr::Watch() {
    std::vector<OrvixPtr> open;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_watchMutex);
            if (m_watchWake.wait_for(lock, std::chrono::milliseconds(kWatchMs),
                                     [this] { return m_watchStop; }))
                return;
        }
        std::vector<OrvixPtr> ended;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ended = TakeEnded();
            for (const OrvixPtr& entry : m_entries)
                if (entry->GetRunFlag() != 0) open.push_back(entry);
        }
        ended.clear();  // joins threads that have finished: quick, and outside the lock
        for (const OrvixPtr& connection : open)
            if (!connection->ConnectionAlive()) connection->Stop();
        open.clear();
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

std::vector<OrvixPtr> CDeviceMgr::TakeEnded() {
    std::vector<OrvixPtr> ended;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if ((*it)->HasEnded() && it->use_count() == 1) {
            ended.push_back(std::move(*it));
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

void CDeviceMgr::AddDevice(const OrvixPtr& connection) {
    std::vector<OrvixPtr> ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ended = TakeEnded();
        m_entries.push_back(connection);
    }
    // Their threads have finished: joining and freeing them is quick and needs no lock.
    ended.clear();
}

void CDeviceMgr::RemoveDevice(const OrvixPtr& connection) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.remove(connection);
}

OrvixPtr CDeviceMgr::GetDevice(const char* id) {
    if (id == nullptr) return nullptr;
    const uint64_t hash = COrvix::IdHash(id);
    std::lock_guard<std::mutex> lock(m_mutex);
    OrvixPtr found;
    for (const OrvixPtr& entry : m_entries) {
        // A stopped connection is ending (its offline callback may be running already):
        // a command given to it would only time out.
        if (!entry->IsOpen() || entry->GetRunFlag() == 0 || !entry->IsReachableAs(id, hash))
            continue;
        if (!found || entry->GetConnectTime() > found->GetConnectTime()) found = entry;
    }
    return found;
}

void CDeviceMgr::Release() {
    StopWatch();
    std::list<OrvixPtr> entries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entries.swap(m_entries);
    }
    for (const OrvixPtr& entry : entries) entry->Stop();
    for (const OrvixPtr& entry : entries) entry->Join();
}

size_t CDeviceMgr::Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}
