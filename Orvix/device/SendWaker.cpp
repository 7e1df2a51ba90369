// The send threads' waker: a list of connections to wake and one thread that wakes them.
#include "device/SendWaker.h"

#include <utility>

#include "device/Orvix.h"
#include "support/Thread.h"

CSendWaker::~CSendWaker() { Stop(); }

bool CSendWaker::StartLocked() {
    if (m_stopping) return false;
    if (!m_started) m_started = thread::Start(&m_thread, &CSendWaker::Thread, this);
    return m_started;
}

void CSendWaker::Hand(std::weak_ptr<COrvix> connection) {
    bool handed = false, wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (StartLocked()) {
            m_handed.push_back(connection);
            handed = true;
            wake = m_asleep;
            m_asleep = false;  // one wake is enough until it sleeps again
        }
    }
    if (wake) m_ready.notify_one();
    if (handed) return;
    if (auto c = connection.lock()) c->WakeSendThread();  // no waker thread: woken here
}

void CSendWaker::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) return;
        m_stopping = true;
    }
    m_ready.notify_one();
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        started = m_started;
    }
    if (started) pthread_join(m_thread, nullptr);
    std::vector<std::weak_ptr<COrvix>> left;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        left.swap(m_handed);
    }
    for (const auto& w : left)
        if (auto c = w.lock()) c->WakeSendThread();
}

void* CSendWaker::Thread(void* self) {
    static_cast<CSendWaker*>(self)->Loop();
    return nullptr;
}

// Takes everything handed so far and wakes it, until stopped; sleeps while nothing is handed.
void CSendWaker::Loop() {
    std::vector<std::weak_ptr<COrvix>> batch;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        while (m_handed.empty() && !m_stopping) {
            m_asleep = true;
            m_ready.wait(lock);
        }
        m_asleep = false;
        if (m_stopping) return;
        batch.swap(m_handed);
        lock.unlock();
        for (const auto& w : batch)
            if (auto c = w.lock()) c->WakeSendThread();
        batch.clear();
        lock.lock();
    }
}
