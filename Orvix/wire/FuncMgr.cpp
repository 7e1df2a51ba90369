// The command catalogue: codes, names, and which codes devices send on their own.
#include "wire/FuncMgr.h"

#include <algorithm>

namespace {
struct CommandName {
    uint16_t code;
    const char* name;
};

// Lookups scan this table from the top and the map keeps the first entry for a code, so each code
// must stand here once. Gaps between the codes are fine, as nothing uses a code as an index.
constexpr CommandName kCommands[] = {
    {1, "COM_DEV_SEARCH_YX"},
    {2, "COM_MODIFY_IP_PORT_YX"},
    {3, "COM_DEV_REGISTER_YX"},
    {4, "COM_QUERY_DEV_INFO_YX"},
    {5, "COM_READ_PARAMETER_YX"},
    {6, "COM_SET_PARAMETER_YX"},
    {7, "COM_READ_VOL_YX"},
    {8, "COM_SET_VOL_YX"},
    {20, "COM_DEV_RESET_YX"},
    {21, "COM_READ_TIME_YX"},
    {22, "COM_SET_TIME_YX"},
    {23, "COM_CORRECTION_YX"},
    {24, "COM_READ_SYSTEM_VERSION_YX"},
    {25, "COM_NOTIFY_UPDATE_YX"},
    {50, "COM_LOAD_CERTIFICATE_YX"},
    {51, "COM_READ_CERTIFICATE_YX"},
    {52, "COM_DELETE_CERTIFICATE_YX"},
    {53, "COM_LOAD_CERTIFICATE_IN_BATCH_YX"},
    {54, "COM_READ_CERTIFICATE_IN_BATCH_YX"},
    {55, "COM_DELETE_CERTIFICATE_IN_BATCH_YX"},
    {56, "COM_READ_CERTIFICATE_COUNT_YX"},
    {60, "COM_DOWNLOAD_BLACK_AND_WHITE_LIST_YX"},
    {65, "PAK_LOAD_LEFT_CAR_SEAT_YX"},
    {70, "COM_GATE_CONTROL_YX"},
    {71, "COM_MANUAL_THROUGH_YX"},
    {72, "COM_SNAP_PICTURE_YX"},
    {73, "PAK_RESET_DG_YX"},
    {74, "PAK_LED_DISPLAY_YX"},
    {75, "PAK_LOAD_LED_INFO_YX"},
    {76, "COM_PLAY_VOICE_YX"},
    {90, "COM_HEARTBEAT_YX"},
    {91, "COM_UPLOAD_DEV_STATUS_YX"},
    {92, "COM_UPLOAD_RECORD_YX"},
    {93, "COM_UPLOAD_EVENT_YX"},
};

// Registration, heartbeat and the three reports: the messages devices start on their own.
constexpr uint16_t kDeviceSent[] = {cmd::kRegister, cmd::kHeartbeat, cmd::kStatus, cmd::kRecord,
                                     cmd::kEvent};
}  // namespace

// Searches the static array and needs no CFuncMgr object, so its result does not depend on a
// catalogue being open.
bool cmd::IsDeviceSend(uint16_t code) {
    return std::find(std::begin(kDeviceSent), std::end(kDeviceSent), code) != std::end(kDeviceSent);
}

const char* cmd::NameOf(uint16_t code) {
    for (const CommandName& c : kCommands)
        if (c.code == code) return c.name;
    return nullptr;
}

size_t cmd::Count() { return sizeof kCommands / sizeof kCommands[0]; }
// An index past the end gives 0, which is no code in the table. CodeAt(7) is 8 and CodeAt(8) is
// 20.
uint16_t cmd::CodeAt(size_t i) { return i < Count() ? kCommands[i].code : 0; }

// Both lists are filled from the same array, so a code that devices send on their own is also one
// that needs a response.
CFuncMgr::CFuncMgr()
    : m_deviceSendList(std::begin(kDeviceSent), std::end(kDeviceSent)),
      m_needResponseList(std::begin(kDeviceSent), std::end(kDeviceSent)) {
    for (const CommandName& c : kCommands) m_cmdDescMap.emplace(c.code, c.name);
    // The flag starts as true and is cleared last. The release store pairs with the acquire loads
    // in the lookups: a thread that reads false also sees the filled lists and map.
    m_closed.store(false, std::memory_order_release);
}

CFuncMgr::~CFuncMgr() {
    // Set before the containers are emptied, so that a lookup which reads true returns before
    // touching them.
    m_closed.store(true, std::memory_order_release);
    m_deviceSendList.clear();
    m_needResponseList.clear();
    m_cmdDescMap.clear();
}

bool CFuncMgr::Contains(const std::vector<uint16_t>& list, uint16_t code) {
    return std::find(list.begin(), list.end(), code) != list.end();
}

bool CFuncMgr::IsDeviceSend(uint16_t code) const {
    return !m_closed.load(std::memory_order_acquire) && Contains(m_deviceSendList, code);
}

bool CFuncMgr::IsDeviceNeedResponse(uint16_t code) const {
    return !m_closed.load(std::memory_order_acquire) && Contains(m_needResponseList, code);
}

const char* CFuncMgr::GetCmdDesc(uint16_t code) const {
    if (m_closed.load(std::memory_order_acquire) || m_cmdDescMap.empty()) return nullptr;
    auto it = m_cmdDescMap.find(code);
    // The pointer leads into the string held by the map, which is not changed between construction
    // and destruction.
    return it == m_cmdDescMap.end() ? nullptr : it->second.c_str();
}
