// gateway::EventFeed: event lines fanned out to the open streams.
#include "EventFeed.h"

#include <algorithm>
#include <chrono>

#include "GatewayPayloads.h"
#include "orvix.h"

namespace gateway {
namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The device's text as one line of JSON: raw line ends are white space between JSON tokens
// (inside a string they would not be JSON), so they become spaces.
std::string DataMember(const std::string& json) {
    // Text that fails IsJsonText would break the object Publish builds around it, so null goes out
    // in its place.
    if (json.empty() || !IsJsonText(json)) return "null";
    std::string line = json;
    // A line feed or a lone carriage return ends a line of an event stream, so either one left in
    // the text would cut the data line short.
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    return line;
}

}  // namespace

DeviceEvent DeviceEventOf(uint16_t cmd) {
    switch (cmd) {
        case ORVIX_CMD_UPLOAD_DEV_STATUS:
            return DeviceEvent::Status;
        case ORVIX_CMD_UPLOAD_RECORD:
            return DeviceEvent::Record;
        case ORVIX_CMD_UPLOAD_EVENT:
            return DeviceEvent::Event;
        default:
            // Heartbeats and every command without a case above end here.
            return DeviceEvent::Heartbeat;
    }
}

const char* EventFeed::KindName(DeviceEvent kind) {
    switch (kind) {
        case DeviceEvent::Heartbeat:
            return "heartbeat";
        case DeviceEvent::Status:
            return "status";
        case DeviceEvent::Record:
            return "record";
        case DeviceEvent::Event:
            return "event";
        case DeviceEvent::Online:
            return "online";
        case DeviceEvent::Offline:
            return "offline";
    }
    // Reached only for a value that is none of the enumerators.
    return "event";
}

void EventFeed::Publish(DeviceEvent kind, const std::string& id, const std::string& json) {
    {
        // With no stream open the text is not built at all. The lock ends with this block because
        // Send takes the same non-recursive mutex; a stream opened in between still gets the
        // event.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_streams.empty()) return;
    }
    const char* name = KindName(kind);
    // The empty line at the end completes the event for the client.
    Send(std::string("event: ") + name + "\ndata: {\"kind\":\"" + name +
         "\",\"id\":" + JsonString(id) + ",\"time\":\"" + IsoTime(NowMs()) +
         "\",\"data\":" + DataMember(json) + "}\n\n");
}

void EventFeed::ForgetEnded() {
    m_streams.erase(std::remove_if(m_streams.begin(), m_streams.end(),
                                   [](const auto& s) { return s->Ended(); }),
                    m_streams.end());
}

std::shared_ptr<HttpStream> EventFeed::Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Ended streams go before the count, so they do not use up places under the limit.
    ForgetEnded();
    if (m_streams.size() >= kMaxClients) return nullptr;
    auto stream = std::make_shared<HttpStream>();
    // Pushed before the stream joins the list, so this comment line precedes every event.
    stream->Push(": orvix-gateway events\n\n");
    m_streams.push_back(stream);
    return stream;
}

void EventFeed::KeepAlive() { Send(": keep-alive\n\n"); }

size_t EventFeed::Clients() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ForgetEnded();
    return m_streams.size();
}

// The push happens inside the removal test, which runs once for each stream: one that refuses the
// text leaves the list. Holding the lock throughout gives all streams their events in the same
// order.
void EventFeed::Send(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streams.erase(std::remove_if(m_streams.begin(), m_streams.end(),
                                   [&](const auto& s) { return !s->Push(text); }),
                    m_streams.end());
}

}  // namespace gateway
