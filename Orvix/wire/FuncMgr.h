// CFuncMgr: the catalogue of command codes. Tells the name of a code, whether devices send a
// code on their own (and so it is not an answer to a host command) and whether such a message
// needs an answer. Filled once at construction, read without a lock afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The command codes the library itself acts on, named once.
namespace cmd {
constexpr uint16_t kSearch = 1;         // discovery search (UDP)
constexpr uint16_t kModifyAddress = 2;  // discovery address change (UDP)
constexpr uint16_t kRegister = 3;
constexpr uint16_t kHeartbeat = 90;
constexpr uint16_t kStatus = 91;
constexpr uint16_t kRecord = 92;
constexpr uint16_t kEvent = 93;

// True for the messages devices start on their own: 3 and 90 to 93. Thread safe.
bool IsDeviceSend(uint16_t code);
// The catalogue name of a code ("COM_READ_TIME_YX" for 21), or null. Static text. Thread safe.
const char* NameOf(uint16_t code);
// Number of codes in the catalogue, and the i-th code (0 <= i < Count()).
size_t Count();
uint16_t CodeAt(size_t i);
}  // namespace cmd

class CFuncMgr {
public:
    CFuncMgr();
    ~CFuncMgr();
    CFuncMgr(const CFuncMgr&) = delete;
    CFuncMgr& operator=(const CFuncMgr&) = delete;

    // True for 3, 90, 91, 92 and 93 while the catalogue is open. Thread safe, no lock.
    bool IsDeviceSend(uint16_t code) const;
    bool IsDeviceNeedResponse(uint16_t code) const;
    // The command's name, or null for a code outside the table or a closing catalogue. The
    // pointer lives as long as the catalogue. Thread safe, no lock.
    const char* GetCmdDesc(uint16_t code) const;
    size_t CmdCount() const { return m_cmdDescMap.size(); }

private:
    static bool Contains(const std::vector<uint16_t>& list, uint16_t code);

    std::vector<uint16_t> m_deviceSendList;
    std::vector<uint16_t> m_needResponseList;
    std::map<int, std::string> m_cmdDescMap;
    std::atomic<bool> m_closed{true};
};
