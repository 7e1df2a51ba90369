// The exported device list and counters.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device/DeviceMgr.h"
#include "host/Application.h"
#include "messages/Discovery.h"
#include "messages/ProtocolProcess.h"
#include "orvix.h"

namespace {
// Copies the filled record into the caller's, at most as many bytes as the caller said it has.
template <typename Record>
void Hand(const Record& filled, Record* out) {
    // Lets caller and library disagree about the record's length. With a Record of 100 bytes, a
    // caller that states 80 gets the first 80 bytes and size 80; one that states 140 gets 100
    // bytes and size 100, and its last 40 bytes stay as they were.
    const uint32_t size = std::min<uint32_t>(out->size, sizeof(Record));
    Record copy = filled;
    copy.size = size;
    memcpy(out, &copy, size);
}

// The counter list expands to one assignment per counter, so a name in the list must exist both in
// CounterValues and in the record, or this does not compile.
template <typename Record>
void CopyCounters(const CounterValues& v, Record* r) {
#define ORVIX_COUNTER_COPY(name) r->name = v.name;
    ORVIX_CONNECTION_COUNTERS(ORVIX_COUNTER_COPY)
#undef ORVIX_COUNTER_COPY
}
}  // namespace

extern "C" {

ORVIX_API int Orvix_ListDevices(char* ids, int maxIds) {
    // Errors are negated because a result of 0 or more is a count. A null array is accepted with
    // maxIds 0, which asks for the count alone.
    if (maxIds < 0 || (ids == nullptr && maxIds > 0)) return -ORVIX_BAD_REQUEST;
    CDeviceMgr* registry = CApplication::m_gpDevMgr;
    if (registry == nullptr) return -ORVIX_NOT_INIT;
    const std::vector<std::string> reachable = registry->ReachableIds();
    const size_t filled = std::min(reachable.size(), static_cast<size_t>(maxIds));
    for (size_t i = 0; i < filled; ++i) {
        char* entry = ids + i * ORVIX_ID_SIZE;
        memset(entry, 0, ORVIX_ID_SIZE);
        // The cleared entry and the limit of ORVIX_ID_SIZE - 1 together guarantee the closing NUL.
        memcpy(entry, reachable[i].data(), std::min<size_t>(reachable[i].size(), ORVIX_ID_SIZE - 1));
    }
    // The count of all reachable devices, not of the entries filled: with 5 reachable and maxIds
    // 3, three entries are written and 5 is returned.
    return static_cast<int>(reachable.size());
}

ORVIX_API int Orvix_GetDeviceStats(const char* id, OrvixDeviceStats* stats) {
    if (id == nullptr || stats == nullptr || stats->size < ORVIX_DEVICE_STATS_SIZE_V1)
        return ORVIX_BAD_REQUEST;
    CDeviceMgr* registry = CApplication::m_gpDevMgr;
    if (registry == nullptr) return ORVIX_NOT_INIT;
    OrvixPtr device = registry->GetDevice(id);
    if (!device) return ORVIX_NO_DEVICE;
    OrvixDeviceStats s{};
    s.port = device->GetPort();
    device->CopyDeviceID(s.id);
    // The record starts zeroed, so copying at most sizeof(s.ip) - 1 bytes leaves a NUL at the end.
    memcpy(s.ip, device->GetIp(), strnlen(device->GetIp(), sizeof(s.ip) - 1));
    s.connectionId = device->GetConnectionId();
    s.connectedAtMs = device->GetConnectedAtMs();
    s.lastFrameAtMs = device->GetLastFrameAtMs();
    CopyCounters(device->Counters().Read(), &s);
    s.lastRttUs = device->GetLastRttUs();
    Hand(s, stats);
    return ORVIX_OK;
}

ORVIX_API int Orvix_GetStats(OrvixStats* stats) {
    if (stats == nullptr || stats->size < ORVIX_STATS_SIZE_V1) return ORVIX_BAD_REQUEST;
    CDeviceMgr* registry = CApplication::m_gpDevMgr;
    CProtocolProcess* process = CApplication::m_gpProcess;
    CDiscovery* discovery = CApplication::m_gpDiscovery;
    if (registry == nullptr || process == nullptr || discovery == nullptr) return ORVIX_NOT_INIT;
    OrvixStats s{};
    // Totals also writes connectionsOpen through its argument. The values below are read by
    // separate calls, so they may belong to slightly later moments.
    CopyCounters(registry->Totals(&s.connectionsOpen), &s);
    s.devicesReachable = static_cast<uint32_t>(registry->ReachableIds().size());
    s.connectionsAccepted = registry->AcceptedCount();
    s.unregisteredClosed = registry->UnregisteredClosedCount();
    s.registrationsAccepted = process->RegistrationsAccepted();
    s.registrationsRefused = process->RegistrationsRefused();
    s.datagramsDropped = discovery->DroppedCount();
    Hand(s, stats);
    return ORVIX_OK;
}

}  // extern "C"
