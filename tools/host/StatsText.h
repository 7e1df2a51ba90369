// The library's counters as console text: one device's record (Orvix_GetDeviceStats) and the
// library-wide sums (Orvix_GetStats), as "name=value" fields.
#pragma once

#include <string>

#include "orvix.h"

namespace host {

// Address, connection time, every connection counter (orvix_counters.h), round trip.
std::string DeviceStatsFields(const OrvixDeviceStats& s);
// A short form for one line of the device list: address, since, frames, commands, drops.
std::string DeviceStatsBrief(const OrvixDeviceStats& s);
// Connections and registrations, every connection counter summed, datagrams dropped.
std::string LibraryStatsFields(const OrvixStats& s);

}  // namespace host
