// CDeviceSink: what a device connection reports upward. The message layer implements it; the
// connection is given one at construction and never looks up whom to tell.
#pragma once

struct yuxa_head;
class COrvix;

class CDeviceSink {
public:
    virtual ~CDeviceSink() = default;

    // A message that the device started on its own (registration, heartbeat, report). head is
    // in host order; text is the decrypted JSON followed by zero bytes up to length (the
    // payload length) and one NUL. Runs on the connection's receive thread.
    virtual void OnDeviceMessage(COrvix& connection, const yuxa_head& head, char* text,
                                 int length) = 0;

    // The connection has ended: both threads are done with the socket and every request has
    // been finished. Called exactly once, on the thread that ended last.
    virtual void OnEnded(COrvix& connection) = 0;
};
