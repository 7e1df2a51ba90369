// CHelper: the operating-system services shared by the whole library: a monotonic millisecond
// tick count, a millisecond sleep and the path of the running executable.
#pragma once

#include <cstdint>

class CHelper {
public:
    CHelper() = default;

    // Milliseconds on the monotonic clock; unaffected by changes of the wall clock. Thread safe.
    static uint64_t GetTickCount();
    // Microseconds on the monotonic clock. Thread safe.
    static uint64_t GetMicroTicks();
    // Milliseconds since the epoch on the wall clock. Thread safe.
    static int64_t GetWallClockMs();

    // Suspends the calling thread with one nanosleep; a signal may end it early. Thread safe.
    static void Sleep(unsigned int ms);

    // Writes the path of the running executable, NUL-terminated, into buffer. Returns buffer,
    // or null (and the empty text in a non-null buffer) when the path cannot be read or does not
    // fit together with its NUL. Thread safe.
    static char* GetAppPath(char* buffer, unsigned long size);
};
