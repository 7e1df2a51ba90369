// The exported host functions: start-up and shutdown, settings, callbacks and the command calls.
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "host/Application.h"
#include "device/DeviceMgr.h"
#include "support/Log.h"
#include "support/LogText.h"
#include "device/Orvix.h"
#include "support/PayloadText.h"
#include "messages/ProtocolProcess.h"
#include "net/TCPServer.h"
#include "net/UDPServer.h"
#include "orvix.h"

namespace {
constexpr uint16_t kModifyPort = 30002;

// Waits for the request's answer and hands it to the caller. Returns 0, 2 (no answer in time)
// or 8 (too long for the caller's buffer; *tooLong receives the answer's length).
int CollectAnswer(CProtocol& request, char* answer, int32_t* answerLen, int* tooLong) {
    const int64_t setting = CApplication::m_gCommandTimeOut.load();
    const uint64_t wait = setting < 0 ? 0 : static_cast<uint64_t>(setting);  // negative: no wait
    if (!request.WaitAnswer(wait)) return ORVIX_TIMEOUT;
    // One locked copy, so the length handed back is that of the bytes copied even when a later
    // answer replaces this one meanwhile. Nothing is copied when the answer does not fit.
    const int len = request.CopyAnswer(answer, *answerLen);
    if (len == 0) return ORVIX_TIMEOUT;
    if (len > *answerLen) {
        *tooLong = len;
        return ORVIX_BUFFER_SMALL;
    }
    *answerLen = len;
    return ORVIX_OK;
}

// The answer's "result" read from a terminated copy (the reader rewrites its text), so the
// caller's buffer stays as it is.
int ResultOf(const char* answer, int len) {
    const size_t n = static_cast<size_t>(len < ORVIX_MAX_PAYLOAD ? len : ORVIX_MAX_PAYLOAD);
    std::unique_ptr<char[]> copy(new char[n + 1]);
    memcpy(copy.get(), answer, n);
    copy[n] = '\0';
    return GetResult(copy.get());
}

std::string JsonForLog(const char* json, int32_t len) {
    if (json == nullptr || len <= 0) return std::string();
    return BlankHttpPassword(std::string(json, static_cast<size_t>(len)).c_str());
}

int SendCommand(const char* idCopy, uint16_t cmd, const char* json, int32_t jsonLen, char* answer,
                int32_t* answerLen) {
    OrvixPtr device = CApplication::m_gpDevMgr ? CApplication::m_gpDevMgr->GetDevice(idCopy)
                                               : nullptr;
    if (!device) {
        ORVIX_LOG(2, LogText::kDeviceOffline, LogText::kSrcOrvixEx, __LINE__, idCopy);
        return ORVIX_NO_DEVICE;
    }
    auto request = std::make_shared<CProtocol>();
    const uint64_t timeOut = device->GetTimeOut();
    const int64_t packetID = device->MakePacketID();
    char dst[frame::kIdSize] = {};
    memcpy(dst, idCopy, strnlen(idCopy, frame::kIdSize));
    if (request->Make(frame::kHostId, dst, 0, static_cast<uint64_t>(packetID), cmd, 1, json,
                      jsonLen, device->GetDeviceKey(), timeOut) != 0) {
        ORVIX_LOG(2, LogText::kEncryptFailed, LogText::kSrcOrvixEx, __LINE__, cmd, idCopy);
        return ORVIX_BAD_REQUEST;
    }
    device->SendProtocol(request);
    int tooLong = 0;
    int rc = CollectAnswer(*request, answer, answerLen, &tooLong);
    // Answered or given up: nobody reads this request any more, so it leaves the connection's
    // list now instead of lengthening every later answer's walk until it expires.
    device->RemoveReceiveProtocol(request);
    if (rc == ORVIX_BUFFER_SMALL)
        ORVIX_LOG(2, LogText::kAnswerTooLong, LogText::kSrcOrvixEx, __LINE__, idCopy, *answerLen,
                  tooLong);
    if (rc != ORVIX_OK) return rc;
    return ResultOf(answer, *answerLen) == 0 ? ORVIX_OK : ORVIX_FAILED;
}
}  // namespace

class ORVIX_API OrvixEx {
public:
    OrvixEx();
};
OrvixEx::OrvixEx() = default;

extern "C" {

ORVIX_API int Orvix_Init(uint16_t port, int level) { return CApplication::Init(port, level); }

ORVIX_API void Orvix_Release(void) { CApplication::Release(); }

ORVIX_API void Orvix_SetCallBack(DeviceCallBack cb) { CApplication::SetDeviceCallBack(cb); }

ORVIX_API void Orvix_SetNeedResponseCallBack(NeedResponseCallBack cb) {
    CApplication::SetNeedResponseCallBack(cb);
}

ORVIX_API void Orvix_SetOfflineCallBack(OfflineCallBack cb) {
    CApplication::SetOfflineCallBack(cb);
}

ORVIX_API void Orvix_SetTimeOut(int ms) { CApplication::m_gCommandTimeOut.store(ms); }

ORVIX_API int Orvix_SetDeviceTimeOut(const char* id, int ms) {
    if (CApplication::m_gpDevMgr == nullptr) return ORVIX_NO_DEVICE;
    OrvixPtr device = CApplication::m_gpDevMgr->GetDevice(id);
    if (!device) return ORVIX_NO_DEVICE;
    device->SetTimeOut(static_cast<uint64_t>(static_cast<int64_t>(ms)));
    return ORVIX_OK;
}

ORVIX_API void Orvix_SetLogPath(const char* path) {
    if (path == nullptr) return;
    const size_t len = strnlen(path, CApplication::kLogPathSize);
    if (len >= static_cast<size_t>(CApplication::kLogPathSize)) return;  // would not fit
    memset(CApplication::m_gLogPath, 0, sizeof(CApplication::m_gLogPath));
    memcpy(CApplication::m_gLogPath, path, len + 1);
}

ORVIX_API int Orvix_IsOnline(const char* id) {
    if (CApplication::m_gpDevMgr == nullptr) return ORVIX_NO_DEVICE;
    OrvixPtr device = CApplication::m_gpDevMgr->GetDevice(id);
    return device && device->GetRunFlag() != 0 ? ORVIX_ONLINE : ORVIX_NO_DEVICE;
}

ORVIX_API int Orvix_Common(const char* id, uint16_t cmd, const char* json, int32_t jsonLen,
                           char* answer, int32_t* answerLen) {
    if (CApplication::m_gpOVS == nullptr) return ORVIX_NOT_INIT;
    if (id == nullptr || answer == nullptr || answerLen == nullptr) return ORVIX_BAD_REQUEST;
    char idCopy[COrvix::kIdBufSize + 1] = {};
    strncpy(idCopy, id, COrvix::kIdBufSize);
    idCopy[frame::kIdSize] = '\0';
    try {
        return SendCommand(idCopy, cmd, json, jsonLen, answer, answerLen);
    } catch (const std::exception& e) {
        ORVIX_LOG(2, LogText::kCommandException, LogText::kSrcOrvixEx, __LINE__, idCopy, cmd,
                  JsonForLog(json, jsonLen).c_str(), e.what());
        return ORVIX_EXCEPTION;
    }
}

ORVIX_API int Orvix_Search(void) {
    CUDPServer* channel = CApplication::m_gpUDP;
    if (channel == nullptr) return ORVIX_NOT_INIT;
    try {
        std::unique_ptr<char[]> buffer(new char[ORVIX_MAX_PAYLOAD]());
        int count = 0;
        CProtocolProcess(nullptr).GetDeviceSearch(buffer.get(), &count);
        return channel->BroadcastData(buffer.get(), count) == 1 ? ORVIX_OK : ORVIX_SEARCH_FAILED;
    } catch (const std::exception&) {
        return ORVIX_SEARCH_FAILED;  // nothing was sent; no exception crosses into the host
    }
}

ORVIX_API int Orvix_ModifyDeviceIPAndPort(const char* json, int32_t jsonLen, char* answer,
                                          int32_t* answerLen) {
    CUDPServer* channel = CApplication::m_gpUDP;
    if (channel == nullptr) return ORVIX_NOT_INIT;
    if (answer == nullptr || answerLen == nullptr || (json == nullptr && jsonLen != 0) ||
        jsonLen < 0 || jsonLen > ORVIX_MAX_PAYLOAD - frame::kHeadSize - 1)
        return ORVIX_BAD_REQUEST;
    try {
        std::unique_ptr<char[]> buffer(new char[ORVIX_MAX_PAYLOAD]());
        int count = 0;
        std::shared_ptr<CProtocol> request =
            CProtocolProcess(nullptr).GetModifyDeviceIPAndPort(buffer.get(), &count, json, jsonLen);
        if (!request) return ORVIX_BAD_REQUEST;
        if (channel->BroadcastData(buffer.get(), count, kModifyPort) != 1) return ORVIX_FAILED;
        int tooLong = 0;
        int rc = CollectAnswer(*request, answer, answerLen, &tooLong);
        if (rc == ORVIX_BUFFER_SMALL)
            ORVIX_LOG(2, LogText::kModifyAnswerTooLong, LogText::kSrcOrvixEx, __LINE__,
                      *answerLen, tooLong);
        return rc;
    } catch (const std::exception& e) {
        ORVIX_LOG(2, LogText::kModifyException, LogText::kSrcOrvixEx, __LINE__, e.what());
        return ORVIX_EXCEPTION;
    }
}

}  // extern "C"
