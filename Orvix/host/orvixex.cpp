// The exported host functions: start-up and shutdown, settings, callbacks and the command
// calls. Each is a shim of a few lines: argument checks, lookup, the call into the layer that
// does the work, the mapping of its outcome to a result code, and the log line.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "device/DeviceMgr.h"
#include "device/DeviceServer.h"
#include "device/Orvix.h"
#include "host/Application.h"
#include "messages/Discovery.h"
#include "net/UDPServer.h"
#include "orvix.h"
#include "support/Helper.h"
#include "support/Log.h"
#include "support/LogText.h"
#include "support/LoggedId.h"
#include "support/PayloadText.h"

namespace {
constexpr uint16_t kModifyPort = 30002;
// The buffers made here hold ORVIX_MAX_PAYLOAD bytes, while CDiscovery checks lengths against
// frame::kMaxPayload; if the two differed, a text that passes its check could overrun the buffer.
static_assert(ORVIX_MAX_PAYLOAD == frame::kMaxPayload, "one payload limit for host and frames");

// The tick at which a call that starts now must end: the command time-out from now (a
// negative time-out waits not at all).
uint64_t CommandDeadline() {
    // The setting is read once per call, so a later Orvix_SetTimeOut does not move a deadline
    // already computed. At tick 10000 a setting of 3000 gives 13000, provided kLongestWaitMs is no
    // smaller, and a setting of -5 gives 10000.
    const int64_t setting = CApplication::m_gSettings.commandTimeOut.load();
    const int64_t wait =
        std::min(std::max<int64_t>(setting, 0), static_cast<int64_t>(CProtocol::kLongestWaitMs));
    return CHelper::GetTickCount() + static_cast<uint64_t>(wait);
}

// The answer's "result" as the library decides on it (a value beyond 32 bits fails).
int ResultOf(const char* answer, int len) {
    // The length is capped at the payload limit before it is widened to size_t, so the parser is
    // never told of more than ORVIX_MAX_PAYLOAD bytes.
    return DecidingResult(answer, static_cast<size_t>(std::min(len, ORVIX_MAX_PAYLOAD)));
}

// The string copy supplies the NUL that the C-string parameter needs, as the host passes a length
// and perhaps no terminator. Null or a length of 0 or less gives an empty text, because
// Orvix_Common can get here with arguments it has not checked.
std::string JsonForLog(const char* json, int32_t len) {
    if (json == nullptr || len <= 0) return std::string();
    return BlankHttpPassword(std::string(json, static_cast<size_t>(len)).c_str());
}

// The payload text of a discovery datagram that the library made, for its log line.
std::string PayloadOf(const char* datagram, int length) {
    // The datagram's length includes the NUL behind the text, and strnlen stops there: a head, 20
    // characters and the NUL give a text of 20. A datagram with nothing behind its head gives an
    // empty text.
    if (length <= frame::kHeadSize) return std::string();
    const char* text = datagram + frame::kHeadSize;
    return std::string(text, strnlen(text, static_cast<size_t>(length - frame::kHeadSize)));
}

// The identifier as every lookup sees it: at most 20 characters.
struct IdText {
    // strncpy writes no NUL when the identifier has kIdSize characters or more; the zeroed array
    // supplies it, so kIdBufSize must stay larger than kIdSize. Identifiers that differ only
    // behind that limit name the same device.
    explicit IdText(const char* id) { strncpy(text, id, frame::kIdSize); }
    char text[COrvix::kIdBufSize] = {};
};

// The watch looks at every connection at once: a changed limit may be due sooner.
void NoteLimitChanged() {
    // Without a registry there is no watch to tell; the value is already stored in the settings by
    // then.
    if (CDeviceMgr* registry = CApplication::m_gpDevMgr) registry->NoteSettingsChanged();
}

// A null identifier, a library that is not initialised and an unknown device all give null.
// Callers that must tell them apart, such as Orvix_Common, test the first two themselves
// beforehand.
OrvixPtr FindDevice(const char* id) {
    CDeviceMgr* registry = CApplication::m_gpDevMgr;
    return registry != nullptr && id != nullptr ? registry->GetDevice(id) : nullptr;
}

int SendCommand(const char* id, uint16_t cmd, const char* json, int32_t jsonLen, char* answer,
                int32_t* answerLen) {
    // Taken before the lookup, so that the time spent finding the device counts against the
    // time-out as well.
    const uint64_t deadline = CommandDeadline();
    OrvixPtr device = FindDevice(id);
    if (!device) {
        ORVIX_LOG(2, LogText::kDeviceOffline, LogText::kSrcOrvixEx, __LINE__, LoggedId(id).c_str());
        return ORVIX_NO_DEVICE;
    }
    int tooLong = 0;
    switch (device->Command(cmd, json, jsonLen, deadline, answer, answerLen, &tooLong)) {
        case COrvix::CallOutcome::Answered:
            // An answer that arrived is not yet a success: ORVIX_OK needs its result to be 0. The
            // answer stays in the caller's buffer in both cases, so the host can read why the
            // device failed.
            return ResultOf(answer, *answerLen) == 0 ? ORVIX_OK : ORVIX_FAILED;
        case COrvix::CallOutcome::AnswerTooLong:
            ORVIX_LOG(2, LogText::kAnswerTooLong, LogText::kSrcOrvixEx, __LINE__,
                      LoggedId(id).c_str(), *answerLen, tooLong);
            return ORVIX_BUFFER_SMALL;
        case COrvix::CallOutcome::TimedOut:
            return ORVIX_TIMEOUT;
        case COrvix::CallOutcome::Lost:
            return ORVIX_CONN_LOST;
        case COrvix::CallOutcome::InCallback:
            return ORVIX_IN_CALLBACK;
        // Leaves the switch for the log line and ORVIX_BAD_REQUEST below; an outcome without a
        // case of its own would end there too.
        case COrvix::CallOutcome::BuildFailed:
            break;
    }
    ORVIX_LOG(2, LogText::kEncryptFailed, LogText::kSrcOrvixEx, __LINE__, cmd,
              LoggedId(id).c_str());
    return ORVIX_BAD_REQUEST;
}

// Waits for the address change's answer and hands it to the caller. Returns 0, 2 (no answer
// in time) or 8 (too long for the caller's buffer; *tooLong receives the answer's length).
int CollectAddressAnswer(CProtocol& request, char* answer, int32_t* answerLen, int* tooLong) {
    // The deadline is computed here, after the broadcast, so sending does not use up the wait.
    // Each outcome other than Answered is reported as a time-out.
    if (request.WaitOutcome(CommandDeadline()) != CProtocol::Outcome::Answered)
        return ORVIX_TIMEOUT;
    const int len = request.CopyAnswer(answer, *answerLen);
    if (len == 0) return ORVIX_TIMEOUT;
    // *answerLen is the capacity on entry and the length on success. With a capacity of 100 and an
    // answer of 150, *tooLong becomes 150 and *answerLen stays 100, which the caller's log line
    // relies on to show both.
    if (len > *answerLen) {
        *tooLong = len;
        return ORVIX_BUFFER_SMALL;
    }
    *answerLen = len;
    return ORVIX_OK;
}

// A callback setter called while its slot is filled: the log's line when the library runs, the
// log callbacks alone before (the file is opened by Orvix_Init).
void LogAlreadySet(const char* setter) {
    if (CLog::Current() != nullptr) {
        ORVIX_LOG(2, LogText::kCallbackAlreadySet, setter);
        return;
    }
    char text[CLog::kLineSize];
    // Report takes the message in two wordings, so both texts of the entry are formatted with the
    // same argument.
    CLog::FormatLine(text, LogText::kCallbackAlreadySet.text, setter);
    char english[CLog::kLineSize];
    CLog::FormatText(english, LogText::kCallbackAlreadySet.english, setter);
    CLog::Report(2, LogText::kCallbackAlreadySet, LogLineFields{}, text, english);
}

// The upper limit is exclusive: with a maximum of 81920, a length of 81919 passes and 81920 does
// not. A null text passes only with length 0.
bool JsonLengthFits(const char* json, int32_t jsonLen) {
    return jsonLen >= 0 && jsonLen < ORVIX_MAX_PAYLOAD && (json != nullptr || jsonLen == 0);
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

ORVIX_API void Orvix_SetCallBack(DeviceCallBack cb) {
    // The plain function and its Ex variant share one slot, so whichever is set first stays and
    // the other is logged and dropped. A null function returns true and changes nothing; it does
    // not remove a callback.
    if (!CApplication::m_gSlots.SetDevice(cb, nullptr, nullptr)) LogAlreadySet("Orvix_SetCallBack");
}

ORVIX_API void Orvix_SetNeedResponseCallBack(NeedResponseCallBack cb) {
    if (!CApplication::m_gSlots.SetNeedResponse(cb, nullptr, nullptr))
        LogAlreadySet("Orvix_SetNeedResponseCallBack");
}

ORVIX_API void Orvix_SetOfflineCallBack(OfflineCallBack cb) {
    if (!CApplication::m_gSlots.SetOffline(cb, nullptr, nullptr))
        LogAlreadySet("Orvix_SetOfflineCallBack");
}

ORVIX_API void Orvix_SetCallBackEx(DeviceCallBackEx cb, void* user) {
    // The slot keeps the bare user pointer, so what it points to must live as long as the callback
    // can still be called.
    if (!CApplication::m_gSlots.SetDevice(nullptr, cb, user)) LogAlreadySet("Orvix_SetCallBackEx");
}

ORVIX_API void Orvix_SetNeedResponseCallBackEx(NeedResponseCallBackEx cb, void* user) {
    if (!CApplication::m_gSlots.SetNeedResponse(nullptr, cb, user))
        LogAlreadySet("Orvix_SetNeedResponseCallBackEx");
}

ORVIX_API void Orvix_SetOfflineCallBackEx(OfflineCallBackEx cb, void* user) {
    if (!CApplication::m_gSlots.SetOffline(nullptr, cb, user))
        LogAlreadySet("Orvix_SetOfflineCallBackEx");
}

ORVIX_API void Orvix_SetLogCallBack(OrvixLogCallBack cb, void* user) {
    // The log callbacks belong to CLog and not to m_gSlots, so neither the slots' fill-once rule
    // nor CCallbackSlots::Clear applies to them.
    CLog::SetLineCallback(cb, user);
}

ORVIX_API void Orvix_SetLogCallBackEx(OrvixLogCallBackEx cb, void* user) {
    CLog::SetRecordCallback(cb, user);
}

ORVIX_API uint16_t Orvix_GetListenPort(void) {
    // m_gInit is tested before the server pointer is used; until initialisation is complete the
    // answer is 0.
    return CApplication::m_gInit.load() != 0 ? CApplication::m_gpOVS->BoundPort() : 0;
}

// Stored as given, negative values included; CommandDeadline does the clamping when the next call
// starts.
ORVIX_API void Orvix_SetTimeOut(int ms) { CApplication::m_gSettings.commandTimeOut.store(ms); }

ORVIX_API void Orvix_SetIdleTimeOut(int ms) {
    // The value is stored before the watch is told; the other way round, the watch could look at
    // the connections with the old limit.
    CApplication::m_gSettings.idleTimeOut.store(std::max(ms, 0));
    NoteLimitChanged();
}

ORVIX_API void Orvix_SetRegisterTimeOut(int ms) {
    CApplication::m_gSettings.registerTimeOut.store(std::max(ms, 0));
    NoteLimitChanged();
}

ORVIX_API void Orvix_SetMaxUnregistered(int count) {
    // 0 and negative counts become 1. Unlike the two time limits above, this change does not
    // notify the registry.
    CApplication::m_gSettings.maxUnregistered.store(std::max(count, 1));
}

ORVIX_API int Orvix_SetDeviceTimeOut(const char* id, int ms) {
    OrvixPtr device = FindDevice(id);
    if (!device) return ORVIX_NO_DEVICE;
    // The value belongs to this device object. The deadlines of Orvix_Common and Orvix_CommonAsync
    // come from the library-wide setting in CommandDeadline instead.
    device->SetTimeOut(static_cast<uint64_t>(static_cast<int64_t>(ms)));
    return ORVIX_OK;
}

ORVIX_API void Orvix_SetLogPath(const char* path) { CLog::SetDirectorySetting(path); }

ORVIX_API int Orvix_IsOnline(const char* id) {
    // A device that is found gives ORVIX_ONLINE, not ORVIX_OK, so callers must compare with that
    // code. A library that is not initialised reports ORVIX_NO_DEVICE.
    return FindDevice(id) ? ORVIX_ONLINE : ORVIX_NO_DEVICE;
}

ORVIX_API int Orvix_Common(const char* id, uint16_t cmd, const char* json, int32_t jsonLen,
                           char* answer, int32_t* answerLen) {
    if (CApplication::m_gpOVS == nullptr) return ORVIX_NOT_INIT;
    if (id == nullptr || answer == nullptr || answerLen == nullptr) return ORVIX_BAD_REQUEST;
    // Made outside the try block so that the handler can still log the shortened identifier.
    const IdText idText(id);
    try {
        return SendCommand(idText.text, cmd, json, jsonLen, answer, answerLen);
    } catch (const std::exception& e) {
        // The payload goes through JsonForLog, which blanks the HTTP password before the text
        // reaches the log.
        ORVIX_LOG(2, LogText::kCommandException, LogText::kSrcOrvixEx, __LINE__,
                  LoggedId(idText.text).c_str(), cmd, JsonForLog(json, jsonLen).c_str(), e.what());
        return ORVIX_EXCEPTION;
    }
}

// ORVIX_OK means only that the request was taken over; the device's result comes later through cb.
// With any other return value the reason is in that value, so the host has to look at both.
ORVIX_API int Orvix_CommonAsync(const char* id, uint16_t cmd, const char* json, int32_t jsonLen,
                                OrvixAnswerCallBack cb, void* user) {
    if (CApplication::m_gpOVS == nullptr) return ORVIX_NOT_INIT;
    if (id == nullptr || cb == nullptr || !JsonLengthFits(json, jsonLen)) return ORVIX_BAD_REQUEST;
    const IdText idText(id);
    try {
        const uint64_t deadline = CommandDeadline();
        OrvixPtr device = FindDevice(idText.text);
        if (!device) return ORVIX_NO_DEVICE;
        // Two pointers: the completion needs no allocation; identifier and code come with the
        // request.
        auto tell = [cb, user](const CProtocol& request, CProtocol::Outcome outcome,
                               const char* answer, int len) {
            // The starting value stands for every outcome that is neither Answered nor TimedOut.
            int result = ORVIX_CONN_LOST;
            if (outcome == CProtocol::Outcome::Answered)
                result = ResultOf(answer, len) == 0 ? ORVIX_OK : ORVIX_FAILED;
            else if (outcome == CProtocol::Outcome::TimedOut)
                result = ORVIX_TIMEOUT;
            // This buffer lives only until the callback returns, so a host that needs the
            // identifier longer must copy it.
            char to[COrvix::kIdBufSize];
            request.CopyDestination(to);
            cb(user, to, request.m_cmd, result, answer, answer != nullptr ? len : 0);
        };
        switch (device->CommandAsync(cmd, json, jsonLen, deadline, std::move(tell))) {
            // Answered here means that the request was accepted, not that the device has replied.
            // The watch is asked to wake by the deadline because no thread waits for this request
            // and something has to end it when no answer comes.
            case COrvix::CallOutcome::Answered:
                CApplication::m_gpDevMgr->WakeWatchBy(deadline);  // the watch ends it then
                return ORVIX_OK;
            case COrvix::CallOutcome::BuildFailed:
                return ORVIX_BAD_REQUEST;
            default:
                return ORVIX_NO_DEVICE;  // the connection ended meanwhile
        }
    } catch (const std::exception& e) {
        ORVIX_LOG(2, LogText::kCommandException, LogText::kSrcOrvixEx, __LINE__,
                  LoggedId(idText.text).c_str(), cmd, JsonForLog(json, jsonLen).c_str(), e.what());
        return ORVIX_EXCEPTION;
    }
}

ORVIX_API int Orvix_Search(void) {
    CUDPServer* channel = CApplication::m_gpUDP;
    if (channel == nullptr) return ORVIX_NOT_INIT;
    try {
        // The payload limit is too large to put on the host thread's stack without concern, so the
        // buffer is on the heap; the empty parentheses zero it.
        std::unique_ptr<char[]> buffer(new char[ORVIX_MAX_PAYLOAD]());
        int count = 0;
        CDiscovery::GetDeviceSearch(buffer.get(), &count);
        const std::string text = PayloadOf(buffer.get(), count);
        return channel->BroadcastData(buffer.get(), count, text.c_str()) == 1 ? ORVIX_OK
                                                                              : ORVIX_SEARCH_FAILED;
    } catch (const std::exception&) {
        return ORVIX_SEARCH_FAILED;  // nothing was sent; no exception crosses into the host
    }
}

ORVIX_API int Orvix_ModifyDeviceIPAndPort(const char* json, int32_t jsonLen, char* answer,
                                          int32_t* answerLen) {
    CUDPServer* channel = CApplication::m_gpUDP;
    CDiscovery* discovery = CApplication::m_gpDiscovery;
    if (channel == nullptr || discovery == nullptr) return ORVIX_NOT_INIT;
    // Only the channel's thread reads the answer: from its own callback, none could come.
    if (CDiscovery::InDatagramCallback()) return ORVIX_IN_CALLBACK;
    // Head, text and closing NUL must fit the buffer together, hence the head size and 1 are
    // subtracted. An absent text is accepted when its length is 0.
    if (answer == nullptr || answerLen == nullptr || (json == nullptr && jsonLen != 0) ||
        jsonLen < 0 || jsonLen > ORVIX_MAX_PAYLOAD - frame::kHeadSize - 1)
        return ORVIX_BAD_REQUEST;
    try {
        std::unique_ptr<char[]> buffer(new char[ORVIX_MAX_PAYLOAD]());
        int count = 0;
        // The request is already pending when this returns, before the broadcast, so even an
        // immediate answer finds it. A second call meanwhile replaces it, and the first caller
        // then waits until its time-out.
        std::shared_ptr<CProtocol> request =
            discovery->GetModifyDeviceIPAndPort(buffer.get(), &count, json, jsonLen);
        if (!request) return ORVIX_BAD_REQUEST;
        const std::string text = PayloadOf(buffer.get(), count);
        if (channel->BroadcastData(buffer.get(), count, kModifyPort, text.c_str()) != 1)
            return ORVIX_FAILED;
        int tooLong = 0;
        // The pointer held in this function keeps the request alive after the channel's thread has
        // taken it out of the pending place and stored the answer.
        int rc = CollectAddressAnswer(*request, answer, answerLen, &tooLong);
        if (rc == ORVIX_BUFFER_SMALL)
            ORVIX_LOG(2, LogText::kModifyAnswerTooLong, LogText::kSrcOrvixEx, __LINE__, *answerLen,
                      tooLong);
        return rc;
    } catch (const std::exception& e) {
        ORVIX_LOG(2, LogText::kModifyException, LogText::kSrcOrvixEx, __LINE__, e.what());
        return ORVIX_EXCEPTION;
    }
}

}  // extern "C"
