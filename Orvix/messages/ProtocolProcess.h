// CProtocolProcess: the handling of the messages that devices start on their own
// (registration, heartbeat, status, record and event reports) and the builders of the two
// discovery frames. Handlers run on the connection's receive thread; the discovery builders
// on the host's calling thread, with no connection.
#pragma once

#include <cstdint>
#include <memory>

#include "wire/Protocol.h"

class COrvix;

class CProtocolProcess {
public:
    static constexpr int kNameBufSize = 100;
    static constexpr int kSearchTimeOut = 5000;

    explicit CProtocolProcess(COrvix* connection) : m_connection(connection) {}

    // Registration (code 3): takes the device identifier, asks the host for the answer, puts
    // the connection key into it and sends it encrypted with the registration key. The
    // connection is reachable under its identifier once the answer carries "result" 0.
    // answer is a buffer of 81920 bytes plus one guard byte.
    void DeviceRegister(yuxa_head* head, char* text, int length, char* answer, int* answerLen);
    // Heartbeat (code 90): handed to the device callback and answered with its command name.
    void HeartBeat(yuxa_head* head, char* text, int length);
    // Reports (91..93): handed to the device callback and answered with "result" 0 or 1.
    void CommonProcess(yuxa_head* head, char* text, int length);

    // {"command":name} and {"command":name,"result":result} as the writer lays them out.
    static void GetCmdJson(const char* name, char* buffer, int* length);
    static void GetCmdResultJson(const char* name, int result, char* buffer, int* length);

    // The search datagram (frame and one NUL) into buffer; count receives its size.
    void GetDeviceSearch(char* buffer, int* count);
    // The address-change datagram for text into buffer (which holds 81920 bytes). Returns the
    // request that waits for the answer, now the pending address change; null (and count 0)
    // when the text does not fit.
    std::shared_ptr<CProtocol> GetModifyDeviceIPAndPort(char* buffer, int* count, const char* text,
                                                        int textLength);

private:
    // Queues the answer frame to a device message on the connection.
    void SendAnswer(const yuxa_head* head, const char* text, int length, const char* key);
    // The device did not get an accepted registration on this connection although it tried.
    bool IsRejected() const;

    COrvix* m_connection;
};

// The pending address change, shared between the host's thread and the UDP receive thread.
namespace pending_address_change {
// Replaces the pending request (the one before it is dropped by its last holder).
void Set(const std::shared_ptr<CProtocol>& request);
// Takes the pending request out (null when none is pending).
std::shared_ptr<CProtocol> Take();
// The pending request, left in place.
std::shared_ptr<CProtocol> Peek();
}  // namespace pending_address_change
