// CCallbackSlots: the host's three callbacks (device, need-response, offline), each in a slot
// that is filled once, with a plain function or one that takes a user pointer. The host layer
// owns the slots and hands them to the message handlers and the discovery channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "orvix.h"

class CCallbackSlots {
public:
    // Store the function only while its slot is empty; a null function leaves the slot empty.
    // Return false when a function was given but the slot was already filled. Thread safe.
    bool SetDevice(DeviceCallBack plain, DeviceCallBackEx ex, void* user);
    bool SetNeedResponse(NeedResponseCallBack plain, NeedResponseCallBackEx ex, void* user);
    bool SetOffline(OfflineCallBack plain, OfflineCallBackEx ex, void* user);
    // Empties every slot. Only while no library thread runs (shutdown).
    void Clear();

    bool HasDevice() const { return m_device.IsSet(); }
    bool HasNeedResponse() const { return m_needResponse.IsSet(); }
    // The plain functions set (null for an Ex function or an empty slot), for tests.
    DeviceCallBack DevicePlain() const { return m_device.PlainFunction(); }
    NeedResponseCallBack NeedResponsePlain() const { return m_needResponse.PlainFunction(); }
    OfflineCallBack OfflinePlain() const { return m_offline.PlainFunction(); }

    // Call the slot's function; false (and nothing called) when the slot is empty. Run on the
    // library thread that calls them, with no library lock held. What a function throws is
    // logged and goes no further: a device callback that throws counts as false, a
    // need-response callback that throws leaves the empty answer (the device is refused).
    bool CallDevice(const char* id, uint16_t cmd, const char* json, int32_t len, bool* verdict);
    bool CallNeedResponse(const char* id, uint16_t cmd, const char* json, int32_t len,
                          char* answer, int32_t* answerLen);
    bool CallOffline(const char* id);

private:
    static void Thrown(const char* name, const char* what);

    template <typename Plain, typename Ex>
    class Slot {
    public:
        bool Set(Plain plain, Ex ex, void* user) {
            if (plain == nullptr && ex == nullptr) return true;
            int empty = kEmpty;
            if (!m_state.compare_exchange_strong(empty, kFilling)) return false;
            m_plain = plain;
            m_ex = ex;
            m_user = user;
            m_state.store(kSet, std::memory_order_release);
            return true;
        }
        void Clear() { m_state.store(kEmpty, std::memory_order_release); }
        bool IsSet() const { return m_state.load(std::memory_order_acquire) == kSet; }
        Plain PlainFunction() const { return IsSet() ? m_plain : nullptr; }
        // Calls through `call(plain, ex, user)`; false when the slot is empty. On an exception
        // `failed` runs and the call counts as made.
        template <typename Call, typename Failed>
        bool Invoke(const char* name, Call call, Failed failed) const {
            if (!IsSet()) return false;
            try {
                call(m_plain, m_ex, m_user);
            } catch (const std::exception& e) {
                Thrown(name, e.what());
                failed();
            } catch (...) {
                Thrown(name, "");
                failed();
            }
            return true;
        }

    private:
        static constexpr int kEmpty = 0, kFilling = 1, kSet = 2;
        std::atomic<int> m_state{kEmpty};
        Plain m_plain = nullptr;
        Ex m_ex = nullptr;
        void* m_user = nullptr;
    };

    Slot<DeviceCallBack, DeviceCallBackEx> m_device;
    Slot<NeedResponseCallBack, NeedResponseCallBackEx> m_needResponse;
    Slot<OfflineCallBack, OfflineCallBackEx> m_offline;
};
