// gateway::Charset: the devices' text encoding at the gateway's edge. With utf-8 texts pass
// unchanged; with gbk they are converted (iconv) to UTF-8 towards the broker and back towards
// the devices. Thread safe (each conversion opens its own converter).
#pragma once

#include <string>

#include "GatewayConfig.h"

namespace gateway {

class Charset {
public:
    explicit Charset(DeviceCharset charset) : m_charset(charset) {}

    // Device text to UTF-8. False when the bytes are not valid in the device charset.
    bool ToBroker(const char* text, size_t len, std::string& out) const;
    // UTF-8 to the device charset. False when a character has no equivalent there.
    bool ToDevice(const std::string& text, std::string& out) const;

private:
    const DeviceCharset m_charset;
};

}  // namespace gateway
