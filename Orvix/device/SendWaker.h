// CSendWaker: wakes the send threads of connections for the threads that queue asynchronous
// commands. A host thread issuing thousands of commands a second to many devices finds each
// connection's send thread asleep, and waking a thread costs more than building and queueing
// the frame; the waker takes that cost on its own thread, and is itself woken only when it
// sleeps (while commands keep coming, it does not).
//
// Threads: Hand from any thread; the waker's thread runs the wakes. Stop (the destructor too)
// wakes and joins it; what is handed afterwards is woken on the handing thread.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class COrvix;

class CSendWaker {
public:
    CSendWaker() = default;
    ~CSendWaker();
    CSendWaker(const CSendWaker&) = delete;
    CSendWaker& operator=(const CSendWaker&) = delete;

    // Asks for the connection's send thread to be woken soon (COrvix::WakeSendThread). Starts
    // the waker's thread the first time. Thread safe (m_mutex, a leaf).
    void Hand(std::weak_ptr<COrvix> connection);
    void Stop();

private:
    static void* Thread(void* self);
    void Loop();
    bool StartLocked();

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<std::weak_ptr<COrvix>> m_handed;  // guarded by m_mutex
    bool m_asleep = false;                        // the thread waits for work (m_mutex)
    bool m_started = false;                       // m_mutex
    bool m_stopping = false;                      // m_mutex
    pthread_t m_thread{};
};
