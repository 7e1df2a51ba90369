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
#include "support/LogText.h"
#include "support/LoggedId.h"
#include "support/PayloadText.h"
#include "wire/FuncMgr.h"

namespace {
constexpr size_t kClearedAnswerBytes = 4096;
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

void CProtocolProcess::Refuse(COrvix& connection) {
    connection.SetRegistration(COrvix::Registration::kRejected);
    m_registry.NoteRefused(connection);
}

bool CProtocolProcess::IsRejected(const COrvix& connection) {
    return connection.GetRegistration() == COrvix::Registration::kRejected;
}

void CProtocolProcess::SendAnswer(COrvix& connection, const yuxa_head& head, const char* text,
                                  int length, const CAESKey& key) {
    auto answer = std::make_shared<CProtocol>();
    answer->Make(head.dstID, head.srcID, 1, head.packetID, head.cmd, 0, text, length, key,
                 connection.GetTimeOut());
    connection.SendProtocol(answer);
}

// A heartbeat or report whose text is no JSON object (one with a byte-order mark, an array, or
// one that decrypted by chance with a wrong key) is counted and logged, then handled as any
// other: the host decides on the text as it is, and the device is answered, so that it does
// not send the record again for ever.
void CProtocolProcess::NoteIfNotJson(COrvix& connection, const yuxa_head& head, const char* text) {
    if (IsJsonObjectText(text, static_cast<size_t>(frame::kMaxPayload))) return;
    ConnectionCounters::Bump(connection.Counters().droppedJson);
    char id[COrvix::kIdBufSize];
    connection.CopyDeviceID(id);
    ORVIX_LOG(2, LogText::kMessageNotJson, LoggedId(id).c_str(), connection.GetIp(),
              connection.GetPort(), head.cmd);
}

void CProtocolProcess::OnDeviceMessage(COrvix& connection, const yuxa_head& head, char* text,
                                       int length) {
    if (head.cmd == cmd::kRegister) {
        DeviceRegister(connection, head, text, length);
        return;
    }
    NoteIfNotJson(connection, head, text);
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
    char id[COrvix::kIdBufSize];
    connection.CopyDeviceID(id);
    if (!m_slots.HasNeedResponse()) {
        // Nobody can accept the device: it is not answered and not reachable.
        if (connection.FirstUnanswerableRegistration())
            ORVIX_LOG(2, LogText::kNoNeedResponse, LoggedId(id).c_str(), connection.GetIp(),
                      connection.GetPort());
        Refuse(connection);
        return;
    }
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
    if (HasInt32Result(answer.get(), frame::kMaxPayload)) {
        CharToDeviceRegisterResponse(&response, answer.get());
    } else {
        ORVIX_LOG(2, LogText::kRegisterAnswerInvalid, LoggedId(id).c_str(), connection.GetIp(),
                  connection.GetPort());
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
    if (accepted) {
        connection.SetRegistration(COrvix::Registration::kAccepting);
        m_registry.NoteAccepted();
    } else {
        Refuse(connection);
    }
    SendAnswer(connection, head, answer.get(), answerLen,
               CAESKey(head.srcID + frame::kRegisterKeyAt));
}

void CProtocolProcess::HeartBeat(COrvix& connection, const yuxa_head& head, char* text,
                                 int length) {
    if (IsRejected(connection) || !m_slots.HasDevice()) return;
    char id[COrvix::kIdBufSize];
    connection.CopyDeviceID(id);
    bool verdict = false;
    if (!m_slots.CallDevice(id, head.cmd, text, length, &verdict)) return;

    const HeartbeatReply& reply = TheHeartbeatReply();
    SendAnswer(connection, head, reply.text, reply.length, connection.CipherKey());
}

// The answer to every heartbeat is the same text: written once, by the same writer as the
// other answers.
const CProtocolProcess::HeartbeatReply& CProtocolProcess::TheHeartbeatReply() {
    static const HeartbeatReply reply = [] {
        HeartbeatReply made;
        GetCmdJson(cmd::NameOf(cmd::kHeartbeat), made.text, &made.length);
        return made;
    }();
    return reply;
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
    SendAnswer(connection, head, reply, replyLen, connection.CipherKey());
}

void CProtocolProcess::OnEnded(COrvix& connection) {
    char id[COrvix::kIdBufSize] = {};
    if (m_registry.EndIsOffline(connection)) connection.CopyReachableID(id);
    m_slots.CallOffline(id);
}
