#include "LateWatch.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "DeviceList.h"
#include "orvix.h"

namespace host {

namespace {

constexpr auto kLookEvery = std::chrono::milliseconds(500);

}  // namespace

LateWatch::LateWatch(Report report) : m_report(std::move(report)) {}

LateWatch::~LateWatch() { Stop(); }

void LateWatch::Start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable()) return;
    m_stop = false;
    m_thread = std::thread(&LateWatch::Loop, this);
}

void LateWatch::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void LateWatch::Loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_cv.wait_for(lock, kLookEvery, [this] { return m_stop; })) {
        lock.unlock();
        Look();
        lock.lock();
    }
}

// One look over the reachable devices. The watch runs from the library's start, so a
// connection seen for the first time is at most one look old: all its late answers are new.
void LateWatch::Look() {
    std::map<uint64_t, uint64_t> now;
    for (const std::string& id : tools::ReachableDevices()) {
        OrvixDeviceStats st;
        std::memset(&st, 0, sizeof st);
        st.size = sizeof st;
        if (Orvix_GetDeviceStats(id.c_str(), &st) != ORVIX_OK) continue;
        now[st.connectionId] = st.answersLate;
        auto seen = m_seen.find(st.connectionId);
        const uint64_t before = seen != m_seen.end() ? seen->second : 0;
        if (st.answersLate > before) {
            m_report(id, st.answersLate - before, st.answersLate);
        }
    }
    m_seen.swap(now);
}

}  // namespace host
