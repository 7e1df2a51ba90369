#include "messages/ProtocolProcess.h"

#include <cstring>
#include <mutex>

#include "host/Application.h"
#include "wire/FuncMgr.h"
#include "device/Orvix.h"
#include "orvix_json.h"
#include "orvix_records.h"

namespace {
constexpr uint32_t kSearchPacketID = 0xFFFFFFFFu;
constexpr uint32_t kModifyPacketID = 0xFFFFFFFEu;
constexpr uint16_t kSearchCmd = 1;
constexpr uint16_t kModifyCmd = 2;
}  // namespace

void CProtocolProcess::GetCmdJson(const char* name, char* buffer, int* length) {
    nx_json* root = initMyJson();
    addMyJson_string("command", name, root);
    my_json_to_char(root, buffer);
    *length = static_cast<int>(strlen(buffer));
    freeMyJson(root);
}

void CProtocolProcess::GetCmdResultJson(const char* name, int result, char* buffer, int* length) {
    nx_json* root = initMyJson();
    addMyJson_string("command", name, root);
    addMyJson_int("result", result, root);
    my_json_to_char(root, buffer);
    *length = static_cast<int>(strlen(buffer));
    freeMyJson(root);
}

bool CProtocolProcess::IsRejected() const {
    return m_connection->GetRegistration() == COrvix::Registration::kRejected;
}

void CProtocolProcess::SendAnswer(const yuxa_head* head, const char* text, int length,
                                  const char* key) {
    auto answer = std::make_shared<CProtocol>();
    answer->Make(head->dstID, head->srcID, 1, head->packetID, head->cmd, 0, text, length, key,
                 m_connection->GetTimeOut());
    m_connection->SendProtocol(answer);
}

void CProtocolProcess::DeviceRegister(yuxa_head* head, char* text, int length, char* answer,
                                      int* answerLen) {
    m_connection->SetDeviceID(head->srcID);
    memset(answer, 0, 8);
    NeedResponseCallBack callback = CApplication::NeedResponseCb();
    if (callback == nullptr) {
        // Nobody can accept the device: it is not answered and not reachable.
        m_connection->SetRegistration(COrvix::Registration::kRejected);
        return;
    }
    char id[COrvix::kIdBufSize];
    m_connection->CopyDeviceID(id);
    callback(id, head->cmd, text, length, answer, answerLen);
    answer[frame::kMaxPayload] = '\0';  // the host's text may lack its NUL

    DeviceRegisterResponse response;
    CharToDeviceRegisterResponse(&response, answer);
    memset(response.aesKey, 0, sizeof(response.aesKey));
    memcpy(response.aesKey, m_connection->GetDeviceKey(), COrvix::kKeySize);
    DeviceRegisterResponseToChar(&response, answer, answerLen);

    // Reachable under the identifier exactly when the device has been told it was accepted.
    m_connection->SetRegistration(response.result == 0 ? COrvix::Registration::kAccepting
                                                       : COrvix::Registration::kRejected);
    SendAnswer(head, answer, *answerLen, head->srcID + 4);
}

void CProtocolProcess::HeartBeat(yuxa_head* head, char* text, int length) {
    if (IsRejected()) return;
    DeviceCallBack callback = CApplication::DeviceCb();
    if (callback == nullptr) return;
    char id[COrvix::kIdBufSize];
    m_connection->CopyDeviceID(id);
    callback(id, head->cmd, text, length);

    char reply[kNameBufSize] = {};
    int replyLen = 0;
    GetCmdJson("COM_HEARTBEAT_YX", reply, &replyLen);
    SendAnswer(head, reply, replyLen, m_connection->GetDeviceKey());
}

void CProtocolProcess::CommonProcess(yuxa_head* head, char* text, int length) {
    if (CApplication::m_gInit.load() == 0 || IsRejected()) return;
    DeviceCallBack callback = CApplication::DeviceCb();
    if (callback == nullptr) return;
    char id[COrvix::kIdBufSize];
    m_connection->CopyDeviceID(id);
    const bool accepted = callback(id, head->cmd, text, length);

    const char* name =
        CApplication::m_gpFuncMgr ? CApplication::m_gpFuncMgr->GetCmdDesc(head->cmd) : nullptr;
    if (name == nullptr || name[0] == '\0') return;
    char nameCopy[kNameBufSize] = {};
    strncpy(nameCopy, name, kNameBufSize - 1);

    char reply[kNameBufSize] = {};
    int replyLen = 0;
    GetCmdResultJson(nameCopy, accepted ? 0 : 1, reply, &replyLen);
    SendAnswer(head, reply, replyLen, m_connection->GetDeviceKey());
}

void CProtocolProcess::GetDeviceSearch(char* buffer, int* count) {
    char text[kNameBufSize] = {};
    int textLen = 0;
    GetCmdJson("COM_DEV_SEARCH_YX", text, &textLen);
    CProtocol request;
    request.MakeUnAES(frame::kHostId, frame::kHostId, 0, kSearchPacketID, kSearchCmd, 0, text,
                      textLen, kSearchTimeOut);
    memcpy(buffer, request.m_frame.data(), static_cast<size_t>(request.m_frameLen) + 1);
    *count = request.m_frameLen + 1;
}

std::shared_ptr<CProtocol> CProtocolProcess::GetModifyDeviceIPAndPort(char* buffer, int* count,
                                                                      const char* text,
                                                                      int textLength) {
    pending_address_change::Set(nullptr);
    *count = 0;
    // The frame and its NUL must fit the caller's 81920 bytes (compared so that nothing overflows).
    if (textLength < 0 || textLength > frame::kMaxPayload - frame::kHeadSize - 1) return nullptr;
    auto request = std::make_shared<CProtocol>();
    if (request->MakeUnAES(frame::kHostId, frame::kHostId, 0, kModifyPacketID, kModifyCmd, 1,
                           text, textLength, kSearchTimeOut) != 0)
        return nullptr;
    memcpy(buffer, request->m_frame.data(), static_cast<size_t>(request->m_frameLen) + 1);
    *count = request->m_frameLen + 1;
    pending_address_change::Set(request);
    return request;
}

namespace pending_address_change {
namespace {
std::mutex g_lock;
std::shared_ptr<CProtocol> g_pending;
}  // namespace

void Set(const std::shared_ptr<CProtocol>& request) {
    std::shared_ptr<CProtocol> previous;
    std::lock_guard<std::mutex> lock(g_lock);
    previous.swap(g_pending);
    g_pending = request;
}

std::shared_ptr<CProtocol> Take() {
    std::lock_guard<std::mutex> lock(g_lock);
    std::shared_ptr<CProtocol> request;
    request.swap(g_pending);
    return request;
}

std::shared_ptr<CProtocol> Peek() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_pending;
}
}  // namespace pending_address_change
