// libFuzzer target for the discovery channel's datagram routing (CDiscovery::OnDatagram). An
// input is a flag byte and a datagram. Bit 0 of the flag makes an address change pending first,
// built by GetModifyDeviceIPAndPort into a buffer of exactly 81920 bytes. The datagram is handed
// over as the channel does (size bytes and a NUL behind them, in a buffer of exactly that
// size), and its fate must follow from its bytes: a datagram that is not header plus announced
// payload reaches nobody and is counted as dropped; one whose command is not a discovery answer
// is dropped and counted too;
// an address-change answer completes the pending request with its payload; every other
// discovery answer reaches the device callback once, with the sender's identifier, the command
// and the payload in place.
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzCheck.h"
#include "messages/CallbackSlots.h"
#include "messages/Discovery.h"
#include "support/ByteOrder.h"
#include "wire/FuncMgr.h"
#include "wire/Protocol.h"

namespace {

using fuzz::Check;

constexpr size_t kHead = frame::kHeadSize;
constexpr char kAddressChange[] = "{\"command\":\"COM_MODIFY_IP_PORT_YX\",\"data\":[{}]}";

// What the device callback saw during one datagram.
struct Seen {
    int calls = 0;
    char id[frame::kIdSize + 1] = {};
    uint16_t cmd = 0;
    const char* json = nullptr;
    int32_t len = -1;
};
Seen g_seen;

bool OnDevice(const char* id, uint16_t cmd, const char* json, int32_t len) {
    ++g_seen.calls;
    Check(std::memchr(id, '\0', sizeof g_seen.id) != nullptr, "identifier not terminated");
    std::memcpy(g_seen.id, id, std::strlen(id) + 1);
    g_seen.cmd = cmd;
    g_seen.json = json;
    g_seen.len = len;
    Check(len >= 0 && json[len] == '\0', "callback text not terminated behind its length");
    return true;
}

CCallbackSlots& Slots() {
    static CCallbackSlots* slots = [] {
        auto* s = new CCallbackSlots;
        s->SetDevice(OnDevice, nullptr, nullptr);
        return s;
    }();
    return *slots;
}

std::shared_ptr<CProtocol> MakePending(CDiscovery& discovery) {
    std::vector<char> buffer(frame::kMaxPayload);
    int count = 0;
    auto request = discovery.GetModifyDeviceIPAndPort(buffer.data(), &count, kAddressChange,
                                                      sizeof kAddressChange - 1);
    Check(request != nullptr && discovery.PeekPending() == request, "address change not pending");
    Check(count > static_cast<int>(kHead) && count <= frame::kMaxPayload, "address change size");
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 + static_cast<size_t>(frame::kMaxPayload)) return 0;
    CDiscovery discovery(Slots());
    const bool pendingFirst = (data[0] & 1) != 0;
    std::shared_ptr<CProtocol> pending = pendingFirst ? MakePending(discovery) : nullptr;

    const uint8_t* bytes = data + 1;
    const size_t length = size - 1;
    std::vector<char> datagram(bytes, bytes + length);  // size bytes and the NUL, nothing more
    datagram.push_back('\0');
    g_seen = Seen{};
    discovery.OnDatagram(datagram.data(), static_cast<int>(length), "127.0.0.1", 40000);

    const bool whole = length >= kHead && length == kHead + byteorder::LoadBE32(bytes + 49);
    const uint16_t cmd = whole ? byteorder::LoadBE16(bytes + 53) : 0;
    const bool answer = whole && (cmd == cmd::kSearch || cmd == cmd::kModifyAddress);
    const bool completes = answer && cmd == cmd::kModifyAddress && pendingFirst;
    const size_t payloadLen = whole ? length - kHead : 0;

    Check(discovery.DroppedCount() == (answer ? 0u : 1u), "dropped count");  // bad size too
    Check(g_seen.calls == (answer && !completes ? 1 : 0), "device callback calls");
    if (g_seen.calls == 1) {
        char id[frame::kIdSize + 1] = {};
        std::memcpy(id, bytes + 4, frame::kIdSize);
        Check(std::strcmp(g_seen.id, id) == 0, "callback identifier");
        Check(g_seen.cmd == cmd, "callback command");
        Check(g_seen.json == datagram.data() + kHead, "callback text not the payload");
        Check(g_seen.len == static_cast<int32_t>(payloadLen), "callback length");
    }
    if (pendingFirst) {
        Check((discovery.PeekPending() == nullptr) == completes, "pending request after datagram");
        if (completes) {
            std::vector<char> copy(payloadLen + 1);
            Check(pending->AnswerLen() == static_cast<int>(payloadLen), "answer length");
            Check(pending->CopyAnswer(copy.data(), static_cast<int>(copy.size())) ==
                          static_cast<int>(payloadLen) &&
                      std::memcmp(copy.data(), bytes + kHead, payloadLen) == 0,
                  "answer bytes");
        }
    }
    return 0;
}
