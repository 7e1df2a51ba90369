// gateway::EventFeed: the devices' events as server-sent events, for the web console. Each
// event is one `event: KIND` with one line of JSON data:
//   {"kind":"record","id":"…","time":"2026-12-24T03:38:08.123Z","data":{…}|null}
// where data is the device's JSON text (null for on line and off line). At most kMaxClients
// streams are open at once; a stream that cannot keep up is cut off (HttpStream's bound).
//
// Threads: all thread safe; Publish from the library's callbacks must not block, and does not
// (it only appends to bounded queues).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceEvent.h"
#include "HttpServer.h"

namespace gateway {

class EventFeed {
public:
    // `json` is the device's text, or empty for an event without one.
    void Publish(DeviceEvent kind, const std::string& id, const std::string& json);
    // A new stream, or null while kMaxClients are open.
    std::shared_ptr<HttpStream> Open();
    // A comment line to every stream, so that gone clients are noticed (at the second one
    // after they went); forgets ended streams.
    void KeepAlive();
    size_t Clients();

    static constexpr size_t kMaxClients = 16;

    static const char* KindName(DeviceEvent kind);

private:
    void Send(const std::string& text);
    void ForgetEnded();  // under m_mutex

    std::mutex m_mutex;
    std::vector<std::shared_ptr<HttpStream>> m_streams;
};

}  // namespace gateway
