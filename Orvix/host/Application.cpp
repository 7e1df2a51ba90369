// The process-wide context: start-up wiring and shutdown in phases.
#include "host/Application.h"

#include <exception>

#include "device/DeviceMgr.h"
#include "device/DeviceServer.h"
#include "device/SendWaker.h"
#include "messages/Discovery.h"
#include "messages/ProtocolProcess.h"
#include "net/UDPServer.h"
#include "support/KeyLog.h"
#include "support/Log.h"
#include "support/Thread.h"
#include "wire/FrameCodec.h"
#include "wire/FuncMgr.h"

// Brings the library up and down around a set of static pointers. Init has Build create the
// objects, starts the TCP server and then the UDP server, and only after both succeed opens the
// message handlers and sets m_gInit. A failure at any step goes through Release, which copes with
// a half-built state because each pointer is null until its object exists.
DeviceSettings CApplication::m_gSettings;
CCallbackSlots CApplication::m_gSlots;
uint16_t CApplication::m_gTCPPort = 20001;
uint16_t CApplication::m_gUDPPort = CApplication::kSearchPort;
std::atomic<int> CApplication::m_gInit{0};
CLog* CApplication::m_gpLog = nullptr;
CDeviceMgr* CApplication::m_gpDevMgr = nullptr;
CFuncMgr* CApplication::m_gpFuncMgr = nullptr;
CProtocolProcess* CApplication::m_gpProcess = nullptr;
CDiscovery* CApplication::m_gpDiscovery = nullptr;
COrvixServer* CApplication::m_gpOVS = nullptr;
CSendWaker* CApplication::m_gpWaker = nullptr;
CUDPServer* CApplication::m_gpUDP = nullptr;
CKeyLog* CApplication::m_gpKeyLog = nullptr;

// Builds every object in order, handing each what it needs. Throws on failure.
void CApplication::Build(uint16_t port, int level) {
    m_gpLog = new CLog();
    m_gpLog->SetLevel(level);
    CLog::Install(m_gpLog);
    m_gUDPPort = kSearchPort;
    m_gTCPPort = port;
    m_gpDevMgr = new CDeviceMgr(m_gSettings);
    m_gpFuncMgr = new CFuncMgr();
    m_gpProcess = new CProtocolProcess(m_gSlots, *m_gpDevMgr);
    // The raw pointer takes over ownership here; Release deletes it after the handlers that use
    // it.
    m_gpKeyLog = CKeyLog::FromEnvironment().release();
    m_gpProcess->SetKeyLog(m_gpKeyLog);
    m_gpDiscovery = new CDiscovery(m_gSlots);
    CTCPServer::InitSocket();
    m_gpWaker = new CSendWaker();
    m_gpOVS = new COrvixServer(*m_gpDevMgr, *m_gpProcess, m_gSettings, *m_gpWaker);
}

int CApplication::Init(uint16_t port, int level) {
    // A repeated Init reports success but ignores its port and level: after Init(20001, 0),
    // Init(20002, 2) returns 1 and changes nothing.
    if (m_gInit.load() != 0) return 1;
    try {
        Build(port, level);
        if (m_gpOVS->StartServer(m_gTCPPort) == 0) {
            Release();
            return 0;
        }
        m_gpUDP = new CUDPServer(*m_gpDiscovery, frame::kMaxPayload);
        if (m_gpUDP->StartServer(m_gUDPPort) == 0) {
            // The TCP server is already running at this point, so Release has to close it as well.
            Release();
            return 0;
        }
    } catch (const std::exception&) {
        Release();
        return 0;
    }
    m_gpProcess->SetOpen(true);
    m_gInit.store(1);
    return 1;
}

template <typename T>
static void Destroy(T*& object) {
    // Deleting null does nothing, and the reference parameter lets the static itself be reset, so
    // a second Release finds nothing left to free.
    delete object;
    object = nullptr;
}

void CApplication::Release() {
    if (!thread::RuleHolds(!thread::OnLibraryThread(),
                           "Orvix_Release is never called from a callback of the library"))
        return;
    if (m_gpOVS != nullptr) {
        m_gpOVS->Close();
        m_gpOVS->Release();  // the accept thread has ended when this returns
        Destroy(m_gpOVS);
    }
    if (m_gpUDP != nullptr) {
        m_gpUDP->Close();
        m_gpUDP->Release();  // the receive thread has ended when this returns
        Destroy(m_gpUDP);
    }
    if (m_gpDiscovery != nullptr) m_gpDiscovery->SetPending(nullptr);
    Destroy(m_gpDevMgr);  // stops every connection and waits for its threads
    Destroy(m_gpWaker);   // after the connections: none hands it a wake-up any more
    Destroy(m_gpDiscovery);
    Destroy(m_gpProcess);
    Destroy(m_gpKeyLog);
    Destroy(m_gpFuncMgr);
    // Runs after a failed Init too, so callbacks set beforehand must be set again.
    m_gSlots.Clear();
    if (m_gpLog != nullptr) {
        CTCPServer::UnInitSocket();
        // Uninstalled before deletion, so the installed pointer never refers to a freed log.
        CLog::Install(nullptr);
        Destroy(m_gpLog);
    }
    m_gInit.store(0);
}
