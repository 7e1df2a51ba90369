// DeviceSettings: the settings of device connections that the host may change at any time. The
// host layer owns one set for the process (settings survive a restart of the library) and hands
// it to the listener and the registry, which read it where a connection needs it.
#pragma once

#include <atomic>
#include <cstdint>

struct DeviceSettings {
    static constexpr int64_t kDefaultCommandTimeOutMs = 6000;
    static constexpr int64_t kDefaultRegisterTimeOutMs = 60000;
    static constexpr int64_t kDefaultMaxUnregistered = 1024;

    std::atomic<int64_t> commandTimeOut{kDefaultCommandTimeOutMs};  // also new connections'
                                                                    // request time-out
    std::atomic<int64_t> idleTimeOut{0};  // 0: a silent registered connection is kept
    std::atomic<int64_t> registerTimeOut{kDefaultRegisterTimeOutMs};  // 0: no deadline
    std::atomic<int64_t> maxUnregistered{kDefaultMaxUnregistered};
};
