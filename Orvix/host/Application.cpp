#include "host/Application.h"

#include "device/DeviceMgr.h"
#include "wire/FuncMgr.h"
#include "support/Log.h"
#include "messages/ProtocolProcess.h"
#include "net/TCPServer.h"
#include "net/UDPServer.h"

char CApplication::m_gHeadFlag[8] = {'Y', 'U', 'X', 'A', 0, 0, 0, 0};
std::atomic<int64_t> CApplication::m_gCommandTimeOut{6000};
uint16_t CApplication::m_gTCPPort = 20001;
uint16_t CApplication::m_gUDPPort = 30001;
std::atomic<int> CApplication::m_gInit{0};
char CApplication::m_gLogPath[CApplication::kLogPathSize] = {};
CLog* CApplication::m_gpLog = nullptr;
CDeviceMgr* CApplication::m_gpDevMgr = nullptr;
CFuncMgr* CApplication::m_gpFuncMgr = nullptr;
COrvixServer* CApplication::m_gpOVS = nullptr;
CUDPServer* CApplication::m_gpUDP = nullptr;
std::atomic<DeviceCallBack> CApplication::m_gOrvixCallBack{nullptr};
std::atomic<NeedResponseCallBack> CApplication::m_gOrvixNeedResponseCallBack{nullptr};
std::atomic<OfflineCallBack> CApplication::m_gOrvixOfflineCallBack{nullptr};

namespace {
// Stores cb only while the slot is empty: the first callback set stays until Release.
template <typename Callback>
void SetOnce(std::atomic<Callback>& slot, Callback cb) {
    Callback empty = nullptr;
    slot.compare_exchange_strong(empty, cb);
}
}  // namespace

void CApplication::SetDeviceCallBack(DeviceCallBack cb) { SetOnce(m_gOrvixCallBack, cb); }
void CApplication::SetNeedResponseCallBack(NeedResponseCallBack cb) {
    SetOnce(m_gOrvixNeedResponseCallBack, cb);
}
void CApplication::SetOfflineCallBack(OfflineCallBack cb) { SetOnce(m_gOrvixOfflineCallBack, cb); }

int CApplication::Init(uint16_t port, int level) {
    if (m_gInit.load() != 0) return 1;
    try {
        m_gpLog = new CLog();
        m_gpLog->SetLevel(level);
        m_gUDPPort = 30001;
        m_gTCPPort = port;
        m_gpDevMgr = new CDeviceMgr();
        m_gpFuncMgr = new CFuncMgr();
        CTCPServer::InitSocket();
        m_gpOVS = new COrvixServer();
        if (m_gpOVS->StartServer(m_gTCPPort) == 0) {
            Release();
            return 0;
        }
        m_gpUDP = new CUDPServer();
        if (m_gpUDP->StartServer(m_gUDPPort) == 0) {
            Release();
            return 0;
        }
    } catch (const std::exception&) {
        Release();
        return 0;
    }
    m_gInit.store(1);
    return 1;
}

void CApplication::Release() {
    if (m_gpOVS != nullptr) {
        m_gpOVS->Close();
        m_gpOVS->Release();  // the accept thread has ended when this returns
        delete m_gpOVS;
        m_gpOVS = nullptr;
    }
    if (m_gpUDP != nullptr) {
        m_gpUDP->Close();
        m_gpUDP->Release();  // the receive thread has ended when this returns
        delete m_gpUDP;
        m_gpUDP = nullptr;
    }
    pending_address_change::Set(nullptr);
    if (m_gpDevMgr != nullptr) {
        delete m_gpDevMgr;  // stops every connection and waits for its threads
        m_gpDevMgr = nullptr;
    }
    if (m_gpFuncMgr != nullptr) {
        delete m_gpFuncMgr;
        m_gpFuncMgr = nullptr;
    }
    m_gOrvixCallBack.store(nullptr);
    m_gOrvixNeedResponseCallBack.store(nullptr);
    m_gOrvixOfflineCallBack.store(nullptr);
    if (m_gpLog != nullptr) {
        CTCPServer::UnInitSocket();
        delete m_gpLog;
        m_gpLog = nullptr;
    }
    m_gInit.store(0);
}
