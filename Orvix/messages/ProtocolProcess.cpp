// Device-initiated messages: registration, heartbeat, reports; and the offline report.
#include "messages/ProtocolProcess.h"

#include <cstring>
#include <memory>

#include "device/DeviceMgr.h"
#include "device/Orvix.h"
#include "messages/CallbackSlots.h"
#include "orvix_json.h"
#include "orvix_records.h"
#include "support/KeyLog.h"
#include "support/Log.h"
#include "support/PayloadText.h"
#include "support/LogText.h"
#include "wire/FuncMgr.h"

namespace {
constexpr int kRegisterKeyAt = 4;  // the registration key: bytes 5..20 of the identifier
constexpr size_t kClearedAnswerBytes = 4096;

// The host's registration answer is JSON with an integer "result" at its top. Reads a copy:
// the parser rewrites its text.
bool HasIntegerResult(const char* answer) {
    const size_t len = strnlen(answer, frame::kMaxPayload);
    size_t start = 0;
    while (start < len && (answer[start] == ' ' || answer[start] == '\t' || answer[start] == '\r' ||
                           answer[start] == '\n'))
        ++start;
    if (start == len || answer[start] != '{') return false;  // empty, or no object at all
    std::unique_ptr<char[]> copy(new char[len + 1]);
    memcpy(copy.get(), answer, len + 1);
    const nx_json* root = nx_json_parse(copy.get(), nullptr);
    if (root == nullptr) return false;
    const bool ok = root->type == NX_JSON_OBJECT &&
                    nx_json_get(root, "result")->type == NX_JSON_INTEGER;
    nx_json_free(root);
    return ok;
}
}  // namespace

CProtocolProcess::CProtocolProcess(CCallbackSlots& slots, CDeviceMgr& registry)
    : m_slots(slots), m_registry(registry) {}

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

bool CProtocolProcess::IsRejected(const COrvix& connection) {
    return connection.GetRegistration() == COrvix::Registration::kRejected;
}

void CProtocolProcess::SendAnswer(COrvix& connection, const yuxa_head& head, const char* text,
                                  int length, const char* key) {
    auto answer = std::make_shared<CProtocol>();
    answer->Make(head.dstID, head.srcID, 1, head.packetID, head.cmd, 0, text, length, key,
                 connection.GetTimeOut());
    connection.SendProtocol(answer);
}

// A heartbeat or report whose text is no JSON (say, one that decrypted by chance with a wrong
// key) is dropped, counted and logged: it reaches neither the host nor an answer.
bool CProtocolProcess::IsJsonMessage(COrvix& connection, const yuxa_head& head, const char* text) {
    if (IsJsonObjectText(text, static_cast<size_t>(frame::kMaxPayload))) return true;
    ConnectionCounters::Bump(connection.Counters().droppedJson);
    char id[COrvix::kIdBufSize];
    connection.CopyDeviceID(id);
    ORVIX_LOG(2, LogText::kMessageNotJson, id, connection.GetIp(), connection.GetPort(), head.cmd);
    return false;
}

void CProtocolProcess::OnDeviceMessage(COrvix& connection, const yuxa_head& head, char* text,
                                       int length) {
    if (head.cmd == cmd::kRegister) {
        DeviceRegister(connection, head, text, length);
        return;
    }
    if (!IsJsonMessage(connection, head, text)) return;
    ConnectionCounters& counters = connection.Counters();
    if (head.cmd == cmd::kHeartbeat) {
        ConnectionCounters::Bump(counters.heartbeats);
        HeartBeat(connection, head, text, length);
    } else {
        ConnectionCounters::Bump(counters.reports);
        CommonProcess(connection, head, text, length);
    }
}

void CProtocolProcess::DeviceRegister(COrvix& connection, const yuxa_head& head, char* text,
                                      int length) {
    // Unreachable under any identifier, the former one included, until the host has decided
    // and the answer has left.
    connection.SetRegistration(COrvix::Registration::kRegistering);
    connection.SetDeviceID(head.srcID);
    if (!m_slots.HasNeedResponse()) {
        // Nobody can accept the device: it is not answered and not reachable.
        connection.SetRegistration(COrvix::Registration::kRejected);
        return;
    }
    char id[COrvix::kIdBufSize];
    connection.CopyDeviceID(id);
    // The host's answer: 81920 bytes and a guard byte, made for this registration only. Only
    // the first page is cleared (the pages behind it stay untouched unless the host writes
    // them); the text is ended at the length the host gave when it lacks its NUL.
    std::unique_ptr<char[]> answer(new char[frame::kMaxPayload + 1]);
    memset(answer.get(), 0, kClearedAnswerBytes);
    int32_t answerLen = 0;
    m_slots.CallNeedResponse(id, head.cmd, text, length, answer.get(), &answerLen);
    if (answerLen > 0 && answerLen <= frame::kMaxPayload &&
        memchr(answer.get(), '\0', static_cast<size_t>(answerLen)) == nullptr)
        answer[answerLen] = '\0';
    answer[frame::kMaxPayload] = '\0';

    DeviceRegisterResponse response{};
    if (HasIntegerResult(answer.get())) {
        CharToDeviceRegisterResponse(&response, answer.get());
    } else {
        ORVIX_LOG(2, LogText::kRegisterAnswerInvalid, id, connection.GetIp(), connection.GetPort());
        strncpy(response.command, cmd::NameOf(cmd::kRegister), sizeof(response.command) - 1);
        response.result = 1;
    }
    memset(response.aesKey, 0, sizeof(response.aesKey));
    memcpy(response.aesKey, connection.GetDeviceKey(), COrvix::kKeySize);
    DeviceRegisterResponseToChar(&response, answer.get(), &answerLen);

    const bool accepted = response.result == 0;
    (accepted ? m_accepted : m_refused).fetch_add(1);
    if (accepted)
        ORVIX_LOG(1, LogText::kRegistrationAccepted, id, connection.GetIp(), connection.GetPort());
    else
        ORVIX_LOG(1, LogText::kRegistrationRefused, id, connection.GetIp(), connection.GetPort(),
                  response.result);
    if (accepted && m_keyLog != nullptr)
        m_keyLog->Write(id, connection.GetIp(), connection.GetPort(), connection.GetDeviceKey());
    // Reachable under the identifier exactly when the device has been told it was accepted.
    connection.SetRegistration(accepted ? COrvix::Registration::kAccepting
                                        : COrvix::Registration::kRejected);
    SendAnswer(connection, head, answer.get(), answerLen, head.srcID + kRegisterKeyAt);
}

void CProtocolProcess::HeartBeat(COrvix& connection, const yuxa_head& head, char* text,
                                 int length) {
    if (IsRejected(connection) || !m_slots.HasDevice()) return;
    char id[COrvix::kIdBufSize];
    connection.CopyDeviceID(id);
    bool verdict = false;
    if (!m_slots.CallDevice(id, head.cmd, text, length, &verdict)) return;

    char reply[kShortReplySize] = {};
    int replyLen = 0;
    GetCmdJson(cmd::NameOf(cmd::kHeartbeat), reply, &replyLen);
    SendAnswer(connection, head, reply, replyLen, connection.GetDeviceKey());
}

void CProtocolProcess::CommonProcess(COrvix& connection, const yuxa_head& head, char* text,
                                     int length) {
    if (!m_open.load() || IsRejected(connection)) return;
    char id[COrvix::kIdBufSize];
    connection.CopyDeviceID(id);
    bool accepted = false;
    if (!m_slots.CallDevice(id, head.cmd, text, length, &accepted)) return;

    const char* name = cmd::NameOf(head.cmd);
    if (name == nullptr || name[0] == '\0') return;
    char reply[kShortReplySize] = {};
    int replyLen = 0;
    GetCmdResultJson(name, accepted ? 0 : 1, reply, &replyLen);
    SendAnswer(connection, head, reply, replyLen, connection.GetDeviceKey());
}

void CProtocolProcess::OnEnded(COrvix& connection) {
    char id[COrvix::kIdBufSize] = {};
    if (m_registry.EndIsOffline(connection)) connection.CopyDeviceID(id);
    m_slots.CallOffline(id);
}
