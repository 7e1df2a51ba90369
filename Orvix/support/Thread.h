// The library's threads: every one is started here, joinable, with the same small stack, and
// knows itself as a library thread. Thread rules that the code relies on are checked with
// RuleHolds where they are relied on.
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

// True on a thread that Start made: the threads on which host callbacks run. Thread safe.
bool OnLibraryThread();

// A thread rule (`rule` says it) that holds or not. A broken rule is a fault of the calling
// program or of the library: debug builds stop at once with the rule's text on standard error;
// other builds print the text and return false, and the caller refuses what it was asked.
bool RuleHolds(bool holds, const char* rule);

}  // namespace thread
