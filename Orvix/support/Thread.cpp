// Starting a library thread.
#include "support/Thread.h"

namespace thread {

bool Start(pthread_t* handle, void* (*body)(void*), void* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kStackSize);
    const bool started = pthread_create(handle, &attr, body, arg) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

}  // namespace thread
