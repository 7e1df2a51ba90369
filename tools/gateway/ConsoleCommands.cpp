// gateway::ConsoleCommands: one asynchronous library command per console request.
#include "ConsoleCommands.h"

#include <cstring>

#include "GatewayLog.h"
#include "orvix.h"

namespace gateway {

// One command on its way; owned by the library call until its answer callback.
struct ConsoleCommands::Request {
    // Not owned: the ConsoleCommands object must outlive every command on its way, as OnAnswer
    // uses its charset and counter.
    ConsoleCommands* owner = nullptr;
    std::string id;
    Done done;
};

ConsoleCommands::Refusal ConsoleCommands::Send(const std::string& id, uint16_t code,
                                               const std::string& json, Done done) {
    std::string text;
    // Runs before a place is taken, so this refusal has none to give back.
    if (!m_charset.ToDevice(json, text) || text.size() >= ORVIX_MAX_PAYLOAD)
        return Refusal::Charset;
    // Adding first and checking the old value keeps two threads from both taking the last place:
    // an old value of 255 is admitted as the 256th, 256 is refused and undone.
    if (m_pending.fetch_add(1) >= kMaxPending) {
        --m_pending;
        return Refusal::Busy;
    }
    auto* request = new Request{this, id, std::move(done)};
    const int rc = Orvix_CommonAsync(id.c_str(), code, text.c_str(),
                                     static_cast<int32_t>(text.size()), &OnAnswer, request);
    if (rc != ORVIX_OK) {  // refused at once: the callback does not run
        --m_pending;
        request->done(rc, std::string());
        delete request;
    }
    // After ORVIX_OK the request belongs to OnAnswer, which may already have deleted it; do not
    // touch it here.
    return Refusal::None;
}

void ConsoleCommands::OnAnswer(void* user, const char*, uint16_t, int result, const char* answer,
                               int32_t answerLen) {
    auto* request = static_cast<Request*>(user);
    std::string text;
    if (answer != nullptr && answerLen > 0 &&
        !request->owner->m_charset.ToBroker(answer, strnlen(answer, static_cast<size_t>(answerLen)),
                                            text)) {
        LogLine(kLogError, "answer of device %s is not valid in the device charset",
                request->id.c_str());
        // The result code is still delivered, with an empty answer.
        text.clear();
    }
    --request->owner->m_pending;
    request->done(result, text);
    delete request;
}

}  // namespace gateway
