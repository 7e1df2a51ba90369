// gateway::ConsoleCommands: the web console's commands to the devices, sent with
// Orvix_CommonAsync so that no thread waits for a device. At most kMaxPending are on their
// way at once; more are refused at once (busy).
//
// Threads: Send from the HTTP server's threads; the completion runs on a library thread (or
// inside Send when the library refuses the command at once).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Charset.h"

namespace gateway {

class ConsoleCommands {
public:
    // The library's result code and the device's answer text (UTF-8; empty without one).
    using Done = std::function<void(int result, const std::string& answer)>;

    explicit ConsoleCommands(DeviceCharset charset) : m_charset(charset) {}

    enum class Refusal { None, Busy, Charset };
    // Sends `json` (UTF-8) as command `code` to device `id`; `done` follows unless refused.
    Refusal Send(const std::string& id, uint16_t code, const std::string& json, Done done);
    size_t Pending() const { return m_pending.load(); }

    static constexpr size_t kMaxPending = 256;

private:
    struct Request;
    static void OnAnswer(void* user, const char* id, uint16_t cmd, int result, const char* answer,
                         int32_t answerLen);

    const Charset m_charset;
    std::atomic<size_t> m_pending{0};
};

}  // namespace gateway
