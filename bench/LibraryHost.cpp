/*
 * Runs the library inside the benchmark process and counts what its callbacks see. Start clears
 * the counters, initialises the library, installs the three callbacks and then learns which port
 * was bound; Stop releases the library and times that. The callbacks use relaxed atomics, which is
 * enough because they publish no other data through the counters. The two lookups go past the
 * public functions to the library's own device manager.
 */
#include "LibraryHost.h"

#include <cstring>

#include "host/Application.h"
#include "BenchSupport.h"
#include "device/DeviceMgr.h"
#include "device/DeviceServer.h"
#include "orvix.h"

namespace bench {

std::atomic<uint64_t> LibraryHost::s_registrations{0};
std::atomic<uint64_t> LibraryHost::s_heartbeats{0};
std::atomic<uint64_t> LibraryHost::s_reports{0};
std::atomic<uint64_t> LibraryHost::s_offline{0};

namespace {
constexpr char kRegisterAnswer[] =
    "{\"command\":\"COM_DEV_REGISTER_YX\",\"result\":0,\"errorCode\":0,\"errorMessage\":\"\","
    "\"data\":[{\"aesKey\":\"0000000000000000\"}]}";

bool OnDevice(const char*, uint16_t cmd, const char*, int32_t) {
    if (cmd == 90) LibraryHost::s_heartbeats.fetch_add(1, std::memory_order_relaxed);
    else LibraryHost::s_reports.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void OnNeedResponse(const char*, uint16_t, const char*, int32_t, char* answer,
                    int32_t* answerLen) {
    // The copy includes the terminating zero, but the reported length leaves it out. The caller's
    // buffer must hold the whole literal, as its size is not passed in.
    memcpy(answer, kRegisterAnswer, sizeof kRegisterAnswer);
    *answerLen = static_cast<int32_t>(sizeof kRegisterAnswer - 1);
    LibraryHost::s_registrations.fetch_add(1, std::memory_order_relaxed);
}

void OnOffline(const char*) { LibraryHost::s_offline.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

bool LibraryHost::Start(const std::string& logDir, int logLevel) {
    s_registrations = 0;
    s_heartbeats = 0;
    s_reports = 0;
    s_offline = 0;
    Orvix_SetLogPath(logDir.c_str());
    if (Orvix_Init(0, logLevel) != 1) return false;
    Orvix_SetCallBack(&OnDevice);
    Orvix_SetNeedResponseCallBack(&OnNeedResponse);
    Orvix_SetOfflineCallBack(&OnOffline);
    // A port of 0 counts as a failed start, and the library, initialised by then, is released
    // again.
    m_port = CApplication::m_gpOVS ? CApplication::m_gpOVS->BoundPort() : 0;
    m_running = m_port != 0;
    if (!m_running) Orvix_Release();
    return m_running;
}

double LibraryHost::Stop() {
    if (!m_running) return 0;
    auto start = Clock::now();
    Orvix_Release();
    m_running = false;
    return SecondsSince(start);
}

int LibraryHost::ConnectionSocket(const std::string& id) {
    if (CApplication::m_gpDevMgr == nullptr) return -1;
    OrvixPtr c = CApplication::m_gpDevMgr->GetDevice(id.c_str());
    return c ? c->GetSocket() : -1;
}

long LibraryHost::ListedRequests(const std::string& id) {
    if (CApplication::m_gpDevMgr == nullptr) return -1;
    OrvixPtr c = CApplication::m_gpDevMgr->GetDevice(id.c_str());
    return c ? static_cast<long>(c->ListedCount()) : -1;
}

}  // namespace bench
