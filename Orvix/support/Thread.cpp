// Starting a library thread, and the thread rules.
#include "support/Thread.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

namespace thread {

namespace {

// Each thread has its own copy, false until RunJob sets it, so threads started elsewhere read
// false.
thread_local bool t_libraryThread = false;

struct Job {
    void* (*body)(void*);
    void* arg;
};

void* RunJob(void* job) {
    // Takes over the job from Start and frees it once body returns.
    std::unique_ptr<Job> own(static_cast<Job*>(job));
    t_libraryThread = true;
    return own->body(own->arg);
}

}  // namespace

bool Start(pthread_t* handle, void* (*body)(void*), void* arg) {
    std::unique_ptr<Job> job(new (std::nothrow) Job{body, arg});
    pthread_attr_t attr;
    if (!job || pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kStackSize);
    const bool started = pthread_create(handle, &attr, &RunJob, job.get()) == 0;
    pthread_attr_destroy(&attr);
    // Release only clears this pointer, so it works even if the new thread has already freed the
    // job; when creation fails, the job is freed on return.
    if (started) job.release();  // the thread owns it now
    return started;
}

bool OnLibraryThread() { return t_libraryThread; }

bool RuleHolds(bool holds, const char* rule) {
    if (holds) return true;
    std::fprintf(stderr, "liborvix: thread rule broken: %s\n", rule);
#ifndef NDEBUG
    std::abort();
#endif
    return false;
}

}  // namespace thread
