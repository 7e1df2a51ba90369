// CApplication: the process-wide context, the only place that knows every layer. All state is
// static: the log, the device registry, the command catalogue, the message handlers, the
// discovery messages, the TCP listener, the UDP channel, the send threads' waker, the host
// callback slots and the settings. Init builds the objects and hands each the ones it needs;
// Release tears them down: listener and channel first (no new work), then the registry (every
// connection ends and says so), the waker, the handlers, the catalogue and the callbacks, and
// the log last.
#pragma once

#include <atomic>
#include <cstdint>

#include "device/DeviceSettings.h"
#include "messages/CallbackSlots.h"
#include "orvix.h"

class CLog;
class CDeviceMgr;
class CFuncMgr;
class COrvixServer;
class CUDPServer;
class CProtocolProcess;
class CDiscovery;
class CKeyLog;
class CSendWaker;

class CApplication {
public:
    static constexpr uint16_t kSearchPort = 30001;

    // Start-up and shutdown; the host serialises them against every other exported call.
    static int Init(uint16_t port, int level);
    static void Release();

    // The plain callbacks set, for tests (null for an Ex callback or an empty slot).
    static DeviceCallBack DeviceCb() { return m_gSlots.DevicePlain(); }
    static NeedResponseCallBack NeedResponseCb() { return m_gSlots.NeedResponsePlain(); }
    static OfflineCallBack OfflineCb() { return m_gSlots.OfflinePlain(); }

    static DeviceSettings m_gSettings;  // survive Release
    static CCallbackSlots m_gSlots;     // filled once each, emptied at Release
    static uint16_t m_gTCPPort;
    static uint16_t m_gUDPPort;
    static std::atomic<int> m_gInit;
    static CLog* m_gpLog;
    static CDeviceMgr* m_gpDevMgr;
    static CFuncMgr* m_gpFuncMgr;
    static CProtocolProcess* m_gpProcess;
    static CDiscovery* m_gpDiscovery;
    static COrvixServer* m_gpOVS;
    static CSendWaker* m_gpWaker;  // wakes send threads for asynchronous commands
    static CUDPServer* m_gpUDP;
    static CKeyLog* m_gpKeyLog;  // ORVIX_KEYLOG, read at start-up; null when unset

private:
    CApplication() = default;
    static void Build(uint16_t port, int level);
};
