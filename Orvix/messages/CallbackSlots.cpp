// The host's callback slots: set once, called without any library lock.
#include "messages/CallbackSlots.h"

#include "support/Log.h"
#include "support/LogText.h"

// The exported setters pass one function and null for the other. The Call methods below rely on
// this: they test the plain function and otherwise call the Ex one.
bool CCallbackSlots::SetDevice(DeviceCallBack plain, DeviceCallBackEx ex, void* user) {
    return m_device.Set(plain, ex, user);
}

bool CCallbackSlots::SetNeedResponse(NeedResponseCallBack plain, NeedResponseCallBackEx ex,
                                     void* user) {
    return m_needResponse.Set(plain, ex, user);
}

bool CCallbackSlots::SetOffline(OfflineCallBack plain, OfflineCallBackEx ex, void* user) {
    return m_offline.Set(plain, ex, user);
}

// Only the slots' states are reset. The old pointers remain but are not read, since Invoke and
// PlainFunction test the state first.
void CCallbackSlots::Clear() {
    m_device.Clear();
    m_needResponse.Clear();
    m_offline.Clear();
}

// The text is empty when the thrown object is not a std::exception.
void CCallbackSlots::Thrown(const char* name, const char* what) {
    ORVIX_LOG(2, LogText::kCallbackException, name, what);
}

bool CCallbackSlots::CallDevice(const char* id, uint16_t cmd, const char* json, int32_t len,
                                bool* verdict) {
    // The return value says whether a function was called, the verdict what it decided. With an
    // empty slot *verdict is left untouched.
    return m_device.Invoke(
        "device",
        [&](DeviceCallBack plain, DeviceCallBackEx ex, void* user) {
            *verdict = plain != nullptr ? plain(id, cmd, json, len) : ex(user, id, cmd, json, len);
        },
        [&] { *verdict = false; });
}

bool CCallbackSlots::CallNeedResponse(const char* id, uint16_t cmd, const char* json, int32_t len,
                                      char* answer, int32_t* answerLen) {
    return m_needResponse.Invoke(
        "need-response",
        [&](NeedResponseCallBack plain, NeedResponseCallBackEx ex, void* user) {
            if (plain != nullptr)
                plain(id, cmd, json, len, answer, answerLen);
            else
                ex(user, id, cmd, json, len, answer, answerLen);
        },
        [&] {
            // The callback may have written part of an answer before it threw, so text and length
            // are both reset.
            answer[0] = '\0';
            *answerLen = 0;
        });
}

bool CCallbackSlots::CallOffline(const char* id) {
    // An offline report has no result, so there is nothing to reset after an exception.
    return m_offline.Invoke(
        "offline",
        [&](OfflineCallBack plain, OfflineCallBackEx ex, void* user) {
            if (plain != nullptr)
                plain(id);
            else
                ex(user, id);
        },
        [] {});
}
