// CDiscovery: the discovery messages. Builds the search and address-change datagrams, keeps the
// one pending address change, and routes every datagram the UDP channel receives: an
// address-change answer completes the pending request, search answers (and address-change
// answers nobody waits for) go to the device callback; a datagram of the wrong size is dropped
// and counted, one with any other command dropped, logged and counted. The host layer owns one and hands it the callback slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "net/DatagramSink.h"
#include "wire/Protocol.h"

class CCallbackSlots;

class CDiscovery : public CDatagramSink {
public:
    static constexpr int kSearchTimeOut = 5000;

    // slots outlive the object.
    explicit CDiscovery(CCallbackSlots& slots) : m_slots(slots) {}

    // The search datagram (frame and one NUL) into buffer; count receives its size.
    static void GetDeviceSearch(char* buffer, int* count);
    // The address-change datagram for text into buffer (which holds 81920 bytes). Returns the
    // request that waits for the answer, now the pending address change; null (and count 0)
    // when the text does not fit. The address change pending before is dropped either way.
    // Thread safe.
    std::shared_ptr<CProtocol> GetModifyDeviceIPAndPort(char* buffer, int* count, const char* text,
                                                        int textLength);

    // Receive thread of the channel.
    void OnDatagram(char* data, int size, const char* ip, uint16_t port) override;
    // True while the calling thread hands a datagram on (inside a device callback on the
    // channel's thread), where no address-change answer could ever be read.
    static bool InDatagramCallback();

    // The pending address change: replaced, taken out, looked at, dropped. Thread safe.
    void SetPending(const std::shared_ptr<CProtocol>& request);
    std::shared_ptr<CProtocol> TakePending();
    std::shared_ptr<CProtocol> PeekPending();

    uint64_t DroppedCount() const { return m_dropped.load(); }

private:
    CCallbackSlots& m_slots;
    std::mutex m_pendingLock;
    std::shared_ptr<CProtocol> m_pending;
    std::atomic<uint64_t> m_dropped{0};
};
