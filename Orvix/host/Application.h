// CApplication: the process-wide context. All state is static: the log, the device registry,
// the command catalogue, the TCP listener, the UDP discovery channel, the host callbacks and the
// settings. Init builds them in a fixed order and Release tears them down in the reverse order.
#pragma once

#include <atomic>
#include <cstdint>

#include "orvix.h"

class CLog;
class CDeviceMgr;
class CFuncMgr;
class COrvixServer;
class CUDPServer;

class CApplication {
public:
    static constexpr int kLogPathSize = 1024;

    // Start-up and shutdown; the host serialises them against every other exported call.
    static int Init(uint16_t port, int level);
    static void Release();

    // Callback slots: a setter stores its function only while the slot is empty. Thread safe.
    static void SetDeviceCallBack(DeviceCallBack cb);
    static void SetNeedResponseCallBack(NeedResponseCallBack cb);
    static void SetOfflineCallBack(OfflineCallBack cb);
    static DeviceCallBack DeviceCb() { return m_gOrvixCallBack.load(); }
    static NeedResponseCallBack NeedResponseCb() { return m_gOrvixNeedResponseCallBack.load(); }
    static OfflineCallBack OfflineCb() { return m_gOrvixOfflineCallBack.load(); }

    static char m_gHeadFlag[8];
    static std::atomic<int64_t> m_gCommandTimeOut;
    static uint16_t m_gTCPPort;
    static uint16_t m_gUDPPort;
    static std::atomic<int> m_gInit;
    static char m_gLogPath[kLogPathSize];
    static CLog* m_gpLog;
    static CDeviceMgr* m_gpDevMgr;
    static CFuncMgr* m_gpFuncMgr;
    static COrvixServer* m_gpOVS;
    static CUDPServer* m_gpUDP;
    static std::atomic<DeviceCallBack> m_gOrvixCallBack;
    static std::atomic<NeedResponseCallBack> m_gOrvixNeedResponseCallBack;
    static std::atomic<OfflineCallBack> m_gOrvixOfflineCallBack;

private:
    CApplication() = default;
};

// Writes a log line through the process's log, if there is one.
#define ORVIX_LOG(level, ...)                                                   \
    do {                                                                         \
        if (CApplication::m_gpLog != nullptr)                                    \
            CApplication::m_gpLog->WriteLog((level), __VA_ARGS__);               \
    } while (0)
