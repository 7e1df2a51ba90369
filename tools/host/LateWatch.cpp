#include "LateWatch.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "orvix.h"

namespace host {

namespace {

constexpr auto kLookEvery = std::chrono::milliseconds(500);
constexpr int kMaxDevices = 100000;  // devices looked at in one look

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
    int count = Orvix_ListDevices(nullptr, 0);
    if (count <= 0) return;
    if (count > kMaxDevices) count = kMaxDevices;
    std::vector<char> ids(static_cast<size_t>(count) * ORVIX_ID_SIZE, '\0');
    int listed = Orvix_ListDevices(ids.data(), count);
    if (listed > count) listed = count;
    std::map<uint64_t, uint64_t> now;
    for (int i = 0; i < listed; ++i) {
        const char* id = ids.data() + static_cast<size_t>(i) * ORVIX_ID_SIZE;
        OrvixDeviceStats st;
        std::memset(&st, 0, sizeof st);
        st.size = sizeof st;
        if (Orvix_GetDeviceStats(id, &st) != ORVIX_OK) continue;
        now[st.connectionId] = st.answersLate;
        auto seen = m_seen.find(st.connectionId);
        const uint64_t before = seen != m_seen.end() ? seen->second : 0;
        if (st.answersLate > before) {
            m_report(std::string(id, strnlen(id, ORVIX_ID_SIZE)), st.answersLate - before,
                     st.answersLate);
        }
    }
    m_seen.swap(now);
}

}  // namespace host
