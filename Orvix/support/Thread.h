// The library's threads: every one is started here, joinable, with the same small stack.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace thread {

// Enough for the deepest path (a callback into the host, the JSON writer's recursion) and small
// enough for thousands of connections with two threads each.
constexpr size_t kStackSize = 256 * 1024;

// Starts body(arg) on a new joinable thread with kStackSize and writes its handle to *handle.
// Returns true when the thread runs. Thread safe.
bool Start(pthread_t* handle, void* (*body)(void*), void* arg);

}  // namespace thread
