// A private network namespace for the tests that broadcast. The test's main enters it before any
// thread starts, so the library's threads and the test's sockets all live in it: only the
// loopback device exists there, and a default route over it makes a broadcast to
// 255.255.255.255 come back to the local sockets instead of leaving the machine.
#pragma once

#include <string>

namespace netns {

// Enters a new network namespace, brings lo up and routes everything over it. Call from the
// main thread before any other thread exists. Returns true when the namespace is ready.
bool Enter();

// Whether Enter succeeded, and why not when it did not.
bool Ready();
const std::string& Reason();

// Adds or removes the default route over lo (inside the namespace only). Returns true on success.
bool SetDefaultRoute(bool present);

}  // namespace netns

// Skips the current test unless the private namespace is ready: nothing may be broadcast outside.
#define REQUIRE_NETNS()                                                            \
    do {                                                                           \
        if (!::netns::Ready())                                                     \
            GTEST_SKIP() << "no private network namespace: " << ::netns::Reason(); \
    } while (0)
