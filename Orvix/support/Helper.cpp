// The clock, the sleep and the executable's path.
#include "support/Helper.h"

#include <time.h>
#include <unistd.h>

uint64_t CHelper::GetTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t CHelper::GetMicroTicks() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int64_t CHelper::GetWallClockMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // This clock can be set back or forward, so intervals are measured with GetTickCount instead.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void CHelper::Sleep(unsigned int ms) {
    timespec ts{};
    ts.tv_sec = ms / 1000;
    // nanosleep rejects a nanosecond part of a full second or more, hence the split: 1500 ms
    // become 1 s and 500000000 ns.
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
}

char* CHelper::GetAppPath(char* buffer, unsigned long size) {
    if (buffer == nullptr) return nullptr;
    if (size == 0) return nullptr;
    ssize_t n = readlink("/proc/self/exe", buffer, size);
    // readlink cuts silently and writes no NUL, so a full buffer counts as failure: with size 16 a
    // path of 15 bytes fits, one of 16 does not.
    if (n < 0 || static_cast<unsigned long>(n) >= size) {
        buffer[0] = '\0';
        return nullptr;
    }
    buffer[n] = '\0';
    return buffer;
}
