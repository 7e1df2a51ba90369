// CProtocolProcess: the handling of the messages that devices start on their own
// (registration, heartbeat, status, record and event reports) and of a connection's end. It is
// the sink of every device connection; the host layer owns one and hands it the callback slots
// and the registry. Handlers run on the connection's receive thread, the end on the thread that
// ends the connection.
#pragma once

#include <atomic>
#include <cstdint>

#include "device/DeviceSink.h"
#include "wire/Protocol.h"

class CCallbackSlots;
class CKeyLog;
class CDeviceMgr;
class COrvix;

class CProtocolProcess : public CDeviceSink {
public:
    static constexpr int kShortReplySize = 100;  // {"command":name,"result":n} of any name

    // slots and registry outlive the object.
    CProtocolProcess(CCallbackSlots& slots, CDeviceMgr& registry);

    // The key log that accepted registrations are written to, or null. Set before start-up ends.
    void SetKeyLog(CKeyLog* keyLog) { m_keyLog = keyLog; }

    // Reports reach the host only while open (from the end of start-up on). Thread safe.
    void SetOpen(bool open) { m_open.store(open); }

    void OnDeviceMessage(COrvix& connection, const yuxa_head& head, char* text,
                         int length) override;
    // The offline callback, with the identifier under which the connection was last reachable
    // when no other reachable connection of it still runs, otherwise (also when the connection
    // never was reachable) with "".
    void OnEnded(COrvix& connection) override;

    // Registration (code 3): from its arrival the connection is reachable under no identifier;
    // takes the device identifier, asks the host for the answer, puts the connection key into
    // it and sends it encrypted with the registration key. The connection becomes reachable
    // once an answer with "result" 0 has left. An answer that is not JSON with an integer
    // "result" refuses the device ("result" 1): registration fails closed.
    void DeviceRegister(COrvix& connection, const yuxa_head& head, char* text, int length);
    // Heartbeat (code 90): handed to the device callback and answered with its command name.
    void HeartBeat(COrvix& connection, const yuxa_head& head, char* text, int length);
    // Reports (91..93): handed to the device callback and answered with "result" 0 or 1.
    void CommonProcess(COrvix& connection, const yuxa_head& head, char* text, int length);

    // {"command":name} and {"command":name,"result":result} as the writer lays them out.
    static void GetCmdJson(const char* name, char* buffer, int* length);
    static void GetCmdResultJson(const char* name, int result, char* buffer, int* length);

    uint64_t RegistrationsAccepted() const { return m_accepted.load(); }
    uint64_t RegistrationsRefused() const { return m_refused.load(); }

private:
    struct HeartbeatReply {
        char text[kShortReplySize] = {};
        int length = 0;
    };
    // The fixed answer to a heartbeat, made on first use. Thread safe.
    static const HeartbeatReply& TheHeartbeatReply();
    // Queues the answer frame to a device message on the connection.
    static void SendAnswer(COrvix& connection, const yuxa_head& head, const char* text, int length,
                           const CAESKey& key);
    // Counts and logs a device message whose text is no JSON object; it is handled all the same.
    static void NoteIfNotJson(COrvix& connection, const yuxa_head& head, const char* text);
    // Marks the registration refused; the connection counts as unregistered again.
    void Refuse(COrvix& connection);
    // The device did not get an accepted registration on this connection although it tried.
    static bool IsRejected(const COrvix& connection);

    CCallbackSlots& m_slots;
    CDeviceMgr& m_registry;
    CKeyLog* m_keyLog = nullptr;
    std::atomic<bool> m_open{false};
    std::atomic<uint64_t> m_accepted{0};
    std::atomic<uint64_t> m_refused{0};
};
