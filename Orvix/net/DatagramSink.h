// CDatagramSink: where the UDP channel hands every datagram it receives.
#pragma once

#include <cstdint>

class CDatagramSink {
public:
    virtual ~CDatagramSink() = default;
    // One datagram of size bytes (data holds size + 1 bytes, the last a NUL) from ip:port.
    // Runs on the channel's receive thread.
    virtual void OnDatagram(char* data, int size, const char* ip, uint16_t port) = 0;
};
