// Discovery messages: the two builders, the pending address change and datagram routing.
#include "messages/Discovery.h"

#include <cstring>

#include "messages/CallbackSlots.h"
#include "messages/ProtocolProcess.h"
#include "support/Log.h"
#include "support/LogText.h"
#include "wire/FuncMgr.h"

namespace {
// The two kinds of request carry different packet numbers, but OnDatagram tells their answers
// apart by command, not by these values.
constexpr uint32_t kSearchPacketID = 0xFFFFFFFFu;
constexpr uint32_t kModifyPacketID = 0xFFFFFFFEu;

// One flag per thread: while the channel's thread is inside a callback, other host threads can
// still change an address.
thread_local bool t_inDatagramCallback = false;

// Marks the calling thread for the life of one device callback.
class DatagramCallbackScope {
public:
    // The destructor clears the flag however the call ends. It is a flag and not a count, so a
    // nested scope on the same thread would clear it too early.
    DatagramCallbackScope() { t_inDatagramCallback = true; }
    ~DatagramCallbackScope() { t_inDatagramCallback = false; }
    DatagramCallbackScope(const DatagramCallbackScope&) = delete;
    DatagramCallbackScope& operator=(const DatagramCallbackScope&) = delete;
};
}  // namespace

bool CDiscovery::InDatagramCallback() { return t_inDatagramCallback; }

// Registers nothing as pending: any number of devices may answer a search, and each answer goes to
// the device callback.
void CDiscovery::GetDeviceSearch(char* buffer, int* count) {
    char text[CProtocolProcess::kShortReplySize] = {};
    int textLen = 0;
    CProtocolProcess::GetCmdJson(cmd::NameOf(cmd::kSearch), text, &textLen);
    CProtocol request;
    request.MakeUnAES(frame::kHostId, frame::kHostId, 0, kSearchPacketID, cmd::kSearch, 0, text,
                      textLen, kSearchTimeOut);
    // One byte more than the frame is copied, so the NUL behind the text is part of the datagram
    // and of the count.
    memcpy(buffer, request.m_frame.data(), static_cast<size_t>(request.m_frameLen) + 1);
    *count = request.m_frameLen + 1;
}

std::shared_ptr<CProtocol> CDiscovery::GetModifyDeviceIPAndPort(char* buffer, int* count,
                                                                const char* text,
                                                                int textLength) {
    SetPending(nullptr);
    *count = 0;
    // The frame and its NUL must fit the caller's 81920 bytes (compared so that nothing overflows).
    if (textLength < 0 || textLength > frame::kMaxPayload - frame::kHeadSize - 1) return nullptr;
    auto request = std::make_shared<CProtocol>();
    if (request->MakeUnAES(frame::kHostId, frame::kHostId, 0, kModifyPacketID,
                           cmd::kModifyAddress, 1, text, textLength, kSearchTimeOut) != 0)
        return nullptr;
    memcpy(buffer, request->m_frame.data(), static_cast<size_t>(request->m_frameLen) + 1);
    *count = request->m_frameLen + 1;
    // Made pending only once the frame is complete; on the failure paths above, no request is left
    // pending.
    SetPending(request);
    return request;
}

void CDiscovery::OnDatagram(char* data, int size, const char* ip, uint16_t port) {
    yuxa_head head;
    // Decoding comes first because the command, the length and the payload are used only after it
    // has accepted the datagram.
    if (frame::DecodeDatagram(data, size, &head) != frame::Status::Ok) {
        m_dropped.fetch_add(1);  // the channel's peer line has named its sender
        return;
    }
    ORVIX_LOG(0, LogText::kUdpReceived, data);
    // Only discovery answers travel in clear: anything else could be forged by any sender.
    if (head.cmd != cmd::kSearch && head.cmd != cmd::kModifyAddress) {
        m_dropped.fetch_add(1);
        ORVIX_LOG(2, LogText::kDatagramDropped, LogText::kSrcUdpServer, __LINE__, head.cmd, ip,
                  port);
        return;
    }
    char* payload = data + frame::kHeadSize;
    const int length = static_cast<int>(head.length);
    if (head.cmd == cmd::kModifyAddress) {
        // Taking the request out lets it be completed once. A second device's answer to the same
        // broadcast finds nothing pending and goes on to the device callback.
        if (std::shared_ptr<CProtocol> pending = TakePending()) {
            pending->StoreAnswer(payload, length);
            return;
        }
    }
    // The identifier field has a fixed width and need not end in a NUL; the extra zeroed byte ends
    // it.
    char id[frame::kIdSize + 1] = {};
    memcpy(id, head.srcID, frame::kIdSize);
    // CallDevice needs a place for the verdict, but a datagram gets no reply, so it is not used.
    bool ignored = false;
    const DatagramCallbackScope scope;
    m_slots.CallDevice(id, head.cmd, payload, length, &ignored);
}

void CDiscovery::SetPending(const std::shared_ptr<CProtocol>& request) {
    // Locals are destroyed in reverse order, so the lock, declared second, is released first.
    // Swapping the two lines would run the old request's destructor under the lock.
    std::shared_ptr<CProtocol> previous;  // dropped by its last holder, outside the lock
    std::lock_guard<std::mutex> lock(m_pendingLock);
    previous.swap(m_pending);
    m_pending = request;
}

std::shared_ptr<CProtocol> CDiscovery::TakePending() {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    std::shared_ptr<CProtocol> request;
    // Swapping with an empty pointer reads and clears in one locked step, so two threads cannot
    // both receive the same request.
    request.swap(m_pending);
    return request;
}

std::shared_ptr<CProtocol> CDiscovery::PeekPending() {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    // Returns a further holder and leaves the request pending, unlike TakePending.
    return m_pending;
}
