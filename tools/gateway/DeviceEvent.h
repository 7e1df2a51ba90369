// What a device did, for observers beside the broker (the web console's event stream).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace gateway {

enum class DeviceEvent { Heartbeat, Status, Record, Event, Online, Offline };

// `json` is the device's text in UTF-8, or empty for an event without one. Runs on library
// threads: it must not block and must not call into the library.
using DeviceObserver =
    std::function<void(DeviceEvent kind, const std::string& id, const std::string& json)>;

// The event of a device message's command code (heartbeats for any code but the three reports).
DeviceEvent DeviceEventOf(uint16_t cmd);

}  // namespace gateway
