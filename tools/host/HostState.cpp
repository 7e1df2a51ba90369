/*
 * Receives the library's callbacks, prints one line for each event and counts the events by kind.
 * The callbacks are static functions that reach the object through s_instance, so InstallCallbacks
 * must run before they have any effect. A registration is also answered according to the allow
 * list, and accepted devices are remembered. The counts and the known devices are guarded by
 * m_mutex, and each count wakes the waiters on m_cv.
 */
#include "HostState.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "Decode.h"
#include "Output.h"
#include "orvix.h"
#include "orvix_records.h"

namespace host {

namespace {

// The order must match the values of EventKind, which index this table in EventKindName and are
// recovered from it in ParseEventKind. A new kind needs its name at the same position.
const char* const kKindNames[kEventKinds] = {"register", "heartbeat",  "status",  "record", "event",
                                             "offline",  "discovered", "message", "late"};

// Width of the kind column of an event line: the longest kind name and a space.
constexpr int kKindColumn = 11;

std::string Text(const char* json, int32_t len) {
    if (json == nullptr || len <= 0) return std::string();
    // The library passes NUL-terminated texts; the length bounds the copy all the same.
    return std::string(json, strnlen(json, static_cast<size_t>(len)));
}

std::string LocalTime() {
    time_t now = time(nullptr);
    tm local{};
    // localtime_r fills the caller's own tm, so callbacks on different threads cannot overwrite
    // each other's time.
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

// One event line: the kind padded to a column, the identifier, then the fields.
std::string EventLine(EventKind kind, const std::string& id, const std::string& fields) {
    // Pads the name to the column: a status event of device 7 reads "status", five spaces, then
    // "7" and its fields.
    char head[32];
    std::snprintf(head, sizeof head, "%-*s", kKindColumn, EventKindName(kind));
    std::string line = head + (id.empty() ? std::string("(no identifier)") : id);
    if (!fields.empty()) line += ' ' + fields;
    return line;
}

}  // namespace

HostState* HostState::s_instance = nullptr;

const char* EventKindName(EventKind kind) { return kKindNames[static_cast<int>(kind)]; }

// On an unknown name kind is left unchanged, so it may be used only after a true result.
bool ParseEventKind(const std::string& name, EventKind& kind) {
    for (int i = 0; i < kEventKinds; ++i) {
        if (name == kKindNames[i]) {
            kind = static_cast<EventKind>(i);
            return true;
        }
    }
    return false;
}

HostState::HostState(std::set<std::string> allow) : m_allow(std::move(allow)) {}

void HostState::InstallCallbacks() {
    // Set before the callbacks are registered, so that one arriving at once finds the object. The
    // object must outlive the callbacks.
    s_instance = this;
    Orvix_SetCallBack(&HostState::OnDevice);
    Orvix_SetNeedResponseCallBack(&HostState::OnNeedResponse);
    Orvix_SetOfflineCallBack(&HostState::OnOffline);
}

// Returns copies made under the lock, so the caller can go through them while registrations
// continue. OnOffline leaves entries in place, so being listed does not mean being on line.
std::vector<KnownDevice> HostState::KnownDevices() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<KnownDevice> out;
    for (const auto& entry : m_known) out.push_back(entry.second);
    return out;
}

bool HostState::Accepts(const std::string& id) const {
    // An empty allow list admits every device.
    return m_allow.empty() || m_allow.count(id) != 0;
}

// The count changes under the mutex so that a waiter cannot miss it between its check and its
// sleep. notify_all is used because waiters may want different kinds. Callers must not hold
// m_mutex, which is not recursive.
void HostState::Count(EventKind kind) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counts[static_cast<int>(kind)];
    }
    m_cv.notify_all();
}

// Registration: accepted (result 0) when the policy admits the identifier, refused with
// result 1 otherwise. The library puts the connection key into the answer.
void HostState::OnNeedResponse(const char* id, uint16_t cmd, const char* json, int32_t len,
                               char* answer, int32_t* answerLen) {
    HostState* self = s_instance;
    std::string device = id != nullptr ? id : "";
    std::string message = Text(json, len);
    if (self == nullptr || cmd != ORVIX_CMD_DEV_REGISTER || answer == nullptr ||
        answerLen == nullptr) {
        // Other commands leave the answer buffer and its length untouched.
        return;
    }
    bool accept = self->Accepts(device);
    DeviceRegisterResponse rec;
    std::memset(&rec, 0, sizeof rec);
    std::snprintf(rec.command, sizeof rec.command, "%s", Orvix_CommandName(ORVIX_CMD_DEV_REGISTER));
    rec.result = accept ? 0 : 1;
    rec.errorCode = accept ? 0 : 1;
    if (!accept) std::snprintf(rec.errorMessage, sizeof rec.errorMessage, "not on the allow list");
    int length = 0;
    DeviceRegisterResponseToChar(&rec, answer, &length);
    *answerLen = length;

    std::string fields = RegistrationFields(message);
    if (accept) {
        // A repeated registration replaces the earlier entry and its time. The lock ends with this
        // block, before Count takes the same mutex.
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_known[device] = KnownDevice{device, fields, LocalTime()};
    }
    PrintEvent(
        EventLine(EventKind::Register, device,
                  std::string(accept ? "accepted " : "refused (not on the allow list) ") + fields));
    self->Count(EventKind::Register);
}

// Heartbeats, reports and discovery answers; every report is acknowledged. (The library
// passes on no message of a device whose registration was refused.)
bool HostState::OnDevice(const char* id, uint16_t cmd, const char* json, int32_t len) {
    HostState* self = s_instance;
    if (self == nullptr) return false;
    std::string device = id != nullptr ? id : "";
    std::string text = Text(json, len);
    // Codes without a case below keep this kind and are printed with their number and raw text.
    EventKind kind = EventKind::Other;
    std::string fields;
    switch (cmd) {
        case ORVIX_CMD_HEARTBEAT:
            kind = EventKind::Heartbeat;
            break;
        case ORVIX_CMD_UPLOAD_DEV_STATUS:
            kind = EventKind::Status;
            fields = StatusFields(text);
            break;
        case ORVIX_CMD_UPLOAD_RECORD:
            kind = EventKind::Record;
            fields = RecordFields(text);
            break;
        case ORVIX_CMD_UPLOAD_EVENT:
            kind = EventKind::Event;
            fields = EventFields(text);
            break;
        case ORVIX_CMD_DEV_SEARCH:
            kind = EventKind::Discovery;
            fields = DiscoveryFields(text);
            break;
        default:
            fields = "code=" + std::to_string(cmd) + " text=" + OneLine(text);
            break;
    }
    PrintEvent(EventLine(kind, device, fields));
    // Counted after printing, so a waiter woken by this event finds its line already handed to the
    // output.
    self->Count(kind);
    return true;
}

void HostState::OnLateAnswers(const std::string& id, uint64_t added, uint64_t total) {
    PrintEvent(EventLine(
        EventKind::Late, id,
        std::to_string(added) +
            " answer(s) after the command's time-out (answersLate=" + std::to_string(total) + ")"));
    // One event per call, however many answers were added: added=3 still raises the count by 1.
    Count(EventKind::Late);
}

void HostState::OnOffline(const char* id) {
    HostState* self = s_instance;
    if (self == nullptr) return;
    PrintEvent(EventLine(EventKind::Offline, id != nullptr ? id : "", std::string()));
    self->Count(EventKind::Offline);
}

}  // namespace host
