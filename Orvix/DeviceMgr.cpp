/*
 * Keeps the connections in one mutex-guarded list; adding one first sweeps out those that have
 * ended, and swept or released connections are joined and freed only after the lock is dropped.
 */
#include "DeviceMgr.h"

CDeviceMgr::~CDeviceMgr() { Release(); }

std::vector<OrvixPtr> CDeviceMgr::TakeEnded() {
    std::vector<OrvixPtr> ended;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        // A count of 1 means only the list holds it; under m_mutex, GetDevice cannot hand out
        // another reference before the move.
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
    std::lock_guard<std::mutex> lock(m_mutex);
    OrvixPtr found;
    for (const OrvixPtr& entry : m_entries) {
        if (!entry->IsOpen() || !entry->IsReachableAs(id)) continue;
        // With matches connected at ticks 100 and 250, the one from 250 wins; on a tie the earlier
        // entry stays.
        if (!found || entry->GetConnectTime() > found->GetConnectTime()) found = entry;
    }
    return found;
}

void CDeviceMgr::Release() {
    std::list<OrvixPtr> entries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entries.swap(m_entries);
    }
    // Stopping all before joining any lets them wind down side by side.
    for (const OrvixPtr& entry : entries) entry->Stop();
    for (const OrvixPtr& entry : entries) entry->Join();
}

size_t CDeviceMgr::Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}
