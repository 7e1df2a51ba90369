#include "Console.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CommandNames.h"
#include "Decode.h"
#include "DeviceList.h"
#include "Help.h"
#include "JsonCheck.h"
#include "Output.h"
#include "StatsText.h"
#include "orvix.h"
#include "orvix_json.h"
#include "orvix_records.h"

namespace host {

namespace {

constexpr size_t kMaxIdLength = 20;
constexpr long kMaxWaitMs = 600000;
constexpr long kDefaultWaitMs = 10000;
constexpr long long kMaxLoadCount = 10000000;
constexpr long long kMaxInFlight = 4096;

// Splits off up to n whitespace-separated words; rest receives what follows them, trimmed,
// without one pair of enclosing double quotes.
void Split(const std::string& line, size_t n, std::vector<std::string>& words, std::string& rest) {
    size_t pos = 0;
    auto skipSpace = [&] {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    };
    words.clear();
    skipSpace();
    while (words.size() < n && pos < line.size()) {
        size_t start = pos;
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
        words.push_back(line.substr(start, pos - start));
        skipSpace();
    }
    rest = line.substr(pos);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) {
        rest.pop_back();
    }
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
        rest = rest.substr(1, rest.size() - 2);
    }
}

bool ParseNumber(const std::string& text, long long lo, long long hi, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// A command code: any number from 1 to 65535 (codes the catalogue lacks too, for testing a
// device), or a catalogue command by any of its names.
bool ParseCode(const std::string& text, uint16_t& code) {
    long long number = 0;
    if (ParseNumber(text, 1, UINT16_MAX, number)) {
        code = static_cast<uint16_t>(number);
        return true;
    }
    return tools::CommandCodeOf(text, code);
}

Console::Outcome Error(const std::string& text) {
    Print("error: " + text);
    return Console::Outcome::Failed;
}

bool CheckId(const std::string& cmd, const std::string& id) {
    if (id.size() <= kMaxIdLength) return true;
    Error(cmd + ": device identifier longer than 20 characters: " + Quote(id));
    return false;
}

// The text of a command that carries no payload: only its "command" member, written by the
// library's JSON writer (the library has no converter for these requests).
std::string CommandOnlyText(const char* name) {
    nx_json* root = initMyJson();
    addMyJson_string("command", name, root);
    std::vector<char> buf(256 + std::strlen(name), '\0');
    my_json_to_char(root, buf.data());
    freeMyJson(root);
    return std::string(buf.data());
}

// Runs a builder on its record and returns the text it wrote.
template <typename Record, typename Builder>
std::string Build(Builder builder, const Record& rec) {
    std::vector<char> buf(ORVIX_MAX_PAYLOAD + 1, '\0');
    int length = 0;
    builder(&rec, buf.data(), &length);
    if (length < 0 || length > ORVIX_MAX_PAYLOAD) length = 0;
    return std::string(buf.data(), static_cast<size_t>(length));
}

template <size_t N>
bool CopyText(char (&field)[N], const std::string& text) {
    if (text.size() >= N) return false;
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size());
    return true;
}

std::string AnswerOnly(const std::string& answer) { return HeadFields(answer); }

std::string AnswerWithData(const std::string& answer) {
    std::string data = DataFields(answer);
    return data.empty() ? HeadFields(answer) : HeadFields(answer) + " " + data;
}

std::string ResultMeaning(int rc, int timeoutMs) {
    switch (rc) {
        case ORVIX_NO_DEVICE:
            return "the device is not on line";
        case ORVIX_TIMEOUT:
            return "no answer within " + std::to_string(timeoutMs) + " ms";
        case ORVIX_NOT_INIT:
            return "the library is not running";
        case ORVIX_BUFFER_SMALL:
            return "the answer is too large";
        case ORVIX_BAD_REQUEST:
            return "the command could not be built";
        case ORVIX_EXCEPTION:
            return "internal error in the library";
        case ORVIX_CONN_LOST:
            return "the connection ended before the answer came; the device may or may not "
                   "have carried the command out";
        default:
            return Orvix_StrError(rc);
    }
}

}  // namespace

Console::Console(HostState& state, int timeoutMs, const std::atomic<bool>& stop)
    : m_state(state), m_timeoutMs(timeoutMs), m_stop(stop), m_load(timeoutMs, stop) {}

Console::Outcome Console::Execute(const std::string& line) {
    Args a;
    std::string rest;
    Split(line, 1, a, rest);
    if (a.empty() || a[0][0] == '#') return Outcome::Done;
    const std::string cmd = a[0];  // a copy: a is split again below

    if (cmd == "quit" || cmd == "exit") return Outcome::Quit;
    if (cmd == "list") return List();
    if (cmd == "search") return Search();
    if (cmd == "codes") return Codes();
    if (cmd == "devices") return Devices();
    if (cmd == "load") return RunLoad(line);
    if (cmd == "raw") return Raw(line);

    // Commands with a trailing text take the identifier as one word and the rest verbatim.
    if (cmd == "settime" || cmd == "led" || cmd == "voice") {
        Split(line, 2, a, rest);
        if (a.size() < 2 || rest.empty()) return Error("usage: " + cmd + " ID TEXT");
        if (cmd == "settime") return SetTime(a, rest);
        return LedOrVoice(a, rest, cmd == "voice");
    }
    Split(line, 8, a, rest);
    if (cmd == "help") return Help(a);
    if (cmd == "stats") return Stats(a);
    if (cmd == "time") return ReadTime(a);
    if (cmd == "gate") return Gate(a);
    if (cmd == "space") return Space(a);
    if (cmd == "info") return Info(a);
    if (cmd == "wait-online") return WaitOnline(a);
    if (cmd == "wait-event") return WaitEvent(a);
    if (cmd == "sleep") return Sleep(a);
    return Error("unknown command " + Quote(cmd) + " (try help)");
}

Console::Outcome Console::List() {
    std::vector<KnownDevice> devices = m_state.KnownDevices();
    std::vector<const KnownDevice*> online;
    for (const KnownDevice& d : devices) {
        char id[32] = {0};
        std::memcpy(id, d.id.data(), std::min(d.id.size(), kMaxIdLength));
        if (Orvix_IsOnline(id) == ORVIX_ONLINE) online.push_back(&d);
    }
    Print("list: " + std::to_string(online.size()) + " device(s) on line");
    for (const KnownDevice* d : online) {
        Print("  " + d->id + " registered " + d->registered + " " + d->summary);
    }
    return Outcome::Done;
}

Console::Outcome Console::ReadTime(const Args& a) {
    if (a.size() != 2) return Error("usage: time ID");
    return Send("time", a[1], ORVIX_CMD_READ_TIME,
                CommandOnlyText(Orvix_CommandName(ORVIX_CMD_READ_TIME)), ReadTimeFields);
}

Console::Outcome Console::SetTime(const Args& a, const std::string& text) {
    TextRequest rec;
    std::memset(&rec, 0, sizeof rec);
    CopyText(rec.command, Orvix_CommandName(ORVIX_CMD_SET_TIME));
    if (!CopyText(rec.content, text)) return Error("settime: time text longer than 255 bytes");
    return Send("settime", a[1], ORVIX_CMD_SET_TIME, Build(SetTimeToChar, rec), AnswerOnly);
}

Console::Outcome Console::Gate(const Args& a) {
    long long op = 0, userType = 0;
    if (a.size() == 1) {
        Print(GateHelp());
        return Outcome::Done;
    }
    if (a.size() < 3 || a.size() > 6)
        return Error("usage: gate ID OPERATE [LOCATION [USER [USERTYPE]]]");
    if (!ParseNumber(a[2], 0, UINT32_MAX, op)) {
        return Error("gate: OPERATE must be a number from 0 to 4294967295, not " + Quote(a[2]) +
                     " (help gate)");
    }
    if (a.size() == 6 && !ParseNumber(a[5], 0, UINT32_MAX, userType)) {
        return Error("gate: USERTYPE must be a number from 0 to 4294967295, not " + Quote(a[5]));
    }
    GateControlRequest rec;
    std::memset(&rec, 0, sizeof rec);
    CopyText(rec.command, Orvix_CommandName(ORVIX_CMD_GATE_CONTROL));
    rec.operateType = static_cast<unsigned int>(op);
    if (a.size() >= 4 && !CopyText(rec.locationAddr, a[3])) {
        return Error("gate: LOCATION longer than 20 bytes");
    }
    if (a.size() >= 5 && !CopyText(rec.userID, a[4]))
        return Error("gate: USER longer than 20 bytes");
    rec.userType = static_cast<unsigned int>(userType);
    return Send("gate", a[1], ORVIX_CMD_GATE_CONTROL, Build(GateControlSendToChar, rec),
                AnswerWithData);
}

Console::Outcome Console::LedOrVoice(const Args& a, const std::string& text, bool voice) {
    const char* name = voice ? "voice" : "led";
    TextRequest rec;
    std::memset(&rec, 0, sizeof rec);
    CopyText(rec.command, Orvix_CommandName(voice ? ORVIX_CMD_PLAY_VOICE : ORVIX_CMD_LED_DISPLAY));
    if (!CopyText(rec.content, text)) {
        return Error(std::string(name) + ": text longer than 255 bytes");
    }
    return Send(name, a[1], voice ? ORVIX_CMD_PLAY_VOICE : ORVIX_CMD_LED_DISPLAY,
                Build(TextLedVoiceToChar, rec), AnswerWithData);
}

Console::Outcome Console::Space(const Args& a) {
    long long freeSpaces = 0, allSpaces = 0;
    if (a.size() != 4) return Error("usage: space ID FREE ALL");
    if (!ParseNumber(a[2], INT32_MIN, INT32_MAX, freeSpaces) ||
        !ParseNumber(a[3], INT32_MIN, INT32_MAX, allSpaces)) {
        return Error("space: FREE and ALL must be whole numbers");
    }
    RemainSpaceRequest rec;
    std::memset(&rec, 0, sizeof rec);
    CopyText(rec.command, Orvix_CommandName(ORVIX_CMD_LOAD_LEFT_CAR_SEAT));
    rec.remaningSpace = static_cast<int>(freeSpaces);
    rec.allSpace = static_cast<int>(allSpaces);
    return Send("space", a[1], ORVIX_CMD_LOAD_LEFT_CAR_SEAT, Build(RemainSpaceToChar, rec),
                AnswerWithData);
}

Console::Outcome Console::Info(const Args& a) {
    if (a.size() != 2) return Error("usage: info ID");
    return Send("info", a[1], ORVIX_CMD_QUERY_DEV_INFO,
                CommandOnlyText(Orvix_CommandName(ORVIX_CMD_QUERY_DEV_INFO)), DeviceInfoFields);
}

Console::Outcome Console::Raw(const std::string& line) {
    Args a;
    std::string text;
    Split(line, 2, a, text);
    const bool force = a.size() == 2 && a[1] == "--force";
    Split(line, force ? 4 : 3, a, text);
    if (force) a.erase(a.begin() + 1);
    if (a.size() < 3 || text.empty()) return Error("usage: raw [--force] ID CODE JSON");
    uint16_t code = 0;
    if (!ParseCode(a[2], code)) {
        return Error("raw: CODE must be a command code from 1 to 65535 or a command's name, not " +
                     Quote(a[2]));
    }
    if (text.size() >= ORVIX_MAX_PAYLOAD) return Error("raw: JSON text too long");
    JsonProblem problem;
    if (!CheckJson(text, &problem)) {
        if (!force) {
            return Error("raw: the text is not JSON (at byte " + std::to_string(problem.offset) +
                         ": " + problem.what + "); raw --force sends it all the same");
        }
        Print("raw: the text is not JSON (at byte " + std::to_string(problem.offset) + ": " +
              problem.what + "); sent as --force asks");
    }
    return Send("raw", a[1], code, text, AnswerWithData, true);
}

Console::Outcome Console::Help(const Args& a) {
    if (a.size() == 1) {
        Print(HelpText());
        return Outcome::Done;
    }
    std::string text = HelpOf(a[1]);
    if (text.empty()) return Error("help: no command " + Quote(a[1]) + " (try help)");
    Print(text);
    return Outcome::Done;
}

Console::Outcome Console::Codes() {
    Print("codes: " + std::to_string(Catalogue().size()) + " command codes (code, name, sent by)");
    for (const CatalogueCode& c : Catalogue()) {
        const char* name = Orvix_CommandName(c.code);
        char line[128];
        std::snprintf(line, sizeof line, "  %5u %-38s %s", static_cast<unsigned>(c.code),
                      name != nullptr ? name : "(no name from the library)", c.sender);
        Print(line);
    }
    return Outcome::Done;
}

Console::Outcome Console::Devices() {
    int error = 0;
    std::vector<std::string> sorted = tools::ReachableDevices(&error);
    if (error != 0)
        return Error("devices: " + ResultName(error) + " (" + Orvix_StrError(error) + ")");
    std::sort(sorted.begin(), sorted.end());
    Print("devices: " + std::to_string(sorted.size()) + " reachable");
    for (const std::string& id : sorted) {
        OrvixDeviceStats st;
        std::memset(&st, 0, sizeof st);
        st.size = sizeof st;
        int rc = Orvix_GetDeviceStats(id.c_str(), &st);
        Print("  " + id + " " +
              (rc == ORVIX_OK ? DeviceStatsBrief(st) : "gone (" + ResultName(rc) + ")"));
    }
    return Outcome::Done;
}

Console::Outcome Console::Stats(const Args& a) {
    if (a.size() > 2) return Error("usage: stats [ID]");
    if (a.size() == 1) {
        OrvixStats st;
        std::memset(&st, 0, sizeof st);
        st.size = sizeof st;
        int rc = Orvix_GetStats(&st);
        if (rc != ORVIX_OK)
            return Error("stats: " + ResultName(rc) + " (" + Orvix_StrError(rc) + ")");
        Print("stats: " + LibraryStatsFields(st));
        return Outcome::Done;
    }
    if (!CheckId("stats", a[1])) return Outcome::Failed;
    char id[32] = {0};
    std::memcpy(id, a[1].data(), a[1].size());
    OrvixDeviceStats st;
    std::memset(&st, 0, sizeof st);
    st.size = sizeof st;
    int rc = Orvix_GetDeviceStats(id, &st);
    if (rc != ORVIX_OK) {
        return Error("stats " + a[1] + ": " + ResultName(rc) + " (" +
                     ResultMeaning(rc, m_timeoutMs) + ")");
    }
    Print("stats " + a[1] + ": " + DeviceStatsFields(st));
    return Outcome::Done;
}

Console::Outcome Console::RunLoad(const std::string& line) {
    const char* usage = "usage: load ID CODE COUNT [--async N] [JSON]";
    Args a;
    std::string rest;
    Split(line, 4, a, rest);
    if (a.size() < 4) return Error(usage);
    long long count = 0, inFlight = 0;
    uint16_t code = 0;
    if (!CheckId("load", a[1])) return Outcome::Failed;
    if (!ParseCode(a[2], code)) {
        return Error("load: CODE must be a command code from 1 to 65535 or a command's name, not " +
                     Quote(a[2]));
    }
    if (!ParseNumber(a[3], 1, kMaxLoadCount, count)) {
        return Error("load: COUNT must be a number from 1 to " + std::to_string(kMaxLoadCount));
    }
    if (rest.compare(0, 7, "--async") == 0) {
        Args b;
        Split(rest, 2, b, rest);
        if (b.size() < 2 || b[0] != "--async" || !ParseNumber(b[1], 1, kMaxInFlight, inFlight)) {
            return Error("load: --async takes the number of commands in flight, 1 to " +
                         std::to_string(kMaxInFlight));
        }
    }
    const char* name = Orvix_CommandName(code);
    std::string json = rest.empty() ? CommandOnlyText(name != nullptr ? name : "") : rest;
    if (json.size() >= ORVIX_MAX_PAYLOAD) return Error("load: JSON text too long");
    if (uint64_t left = m_load.InFlight()) {
        return Error("load: " + std::to_string(left) +
                     " command(s) of the last load are still in flight");
    }
    LoadPlan plan{a[1], code, json, static_cast<uint64_t>(count), static_cast<int>(inFlight)};
    LoadReport r = m_load.Run(plan);
    const std::string mode =
        inFlight > 0 ? std::to_string(inFlight) + " in flight" : std::string("one at a time");
    char head[256];
    std::snprintf(head, sizeof head,
                  "load %s: %" PRIu64 " of %lld command(s) %u %s, %s: %" PRIu64
                  " finished in %.3f s, %.1f commands/s",
                  a[1].c_str(), r.issued, count, static_cast<unsigned>(code),
                  name != nullptr ? name : "(unknown code)", mode.c_str(), r.finished, r.seconds,
                  r.seconds > 0 ? static_cast<double>(r.finished) / r.seconds : 0.0);
    std::string results;
    bool allOk = r.finished == static_cast<uint64_t>(count);
    for (const auto& entry : r.results) {
        results += " " + ResultName(entry.first) + "=" + std::to_string(entry.second);
        if (entry.first != ORVIX_OK) allOk = false;
    }
    Print(std::string(head) + ";" + (results.empty() ? std::string(" no results") : results) +
          (r.stopped ? " (cut short)" : ""));
    return allOk ? Outcome::Done : Outcome::Failed;
}

Console::Outcome Console::Search() {
    int rc = Orvix_Search();
    if (rc != ORVIX_OK) return Error("search: " + ResultName(rc) + " (broadcast not sent)");
    Print("search: " + ResultName(rc) + ", broadcast sent; answers arrive as 'discovered' events");
    return Outcome::Done;
}

Console::Outcome Console::WaitOnline(const Args& a) {
    long long ms = kDefaultWaitMs;
    if (a.size() < 2 || a.size() > 3) return Error("usage: wait-online ID [MS]");
    if (!CheckId("wait-online", a[1])) return Outcome::Failed;
    if (a.size() == 3 && !ParseNumber(a[2], 0, kMaxWaitMs, ms)) {
        return Error("wait-online: MS must be a number from 0 to 600000");
    }
    char id[32] = {0};
    std::memcpy(id, a[1].data(), a[1].size());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (Orvix_IsOnline(id) == ORVIX_ONLINE) return Outcome::Done;
        if (m_stop.load() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Error("wait-online: " + a[1] + " not on line after " + std::to_string(ms) + " ms");
}

Console::Outcome Console::WaitEvent(const Args& a) {
    long long ms = kDefaultWaitMs;
    EventKind kind;
    if (a.size() < 2 || a.size() > 3) return Error("usage: wait-event KIND [MS]");
    if (!ParseEventKind(a[1], kind)) return Error("wait-event: unknown kind " + Quote(a[1]));
    if (a.size() == 3 && !ParseNumber(a[2], 0, kMaxWaitMs, ms)) {
        return Error("wait-event: MS must be a number from 0 to 600000");
    }
    // Each wait takes one event: it returns at once for an event that arrived since the
    // previous wait of that kind, so a script does not depend on how fast events come.
    uint64_t& taken = m_eventsTaken[static_cast<int>(kind)];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (m_state.WaitEvent(kind, taken, deadline, [this] { return m_stop.load(); })) {
        ++taken;
        return Outcome::Done;
    }
    return Error("wait-event: no " + a[1] + " within " + std::to_string(ms) + " ms");
}

Console::Outcome Console::Sleep(const Args& a) {
    long long ms = 0;
    if (a.size() != 2 || !ParseNumber(a[1], 0, kMaxWaitMs, ms)) {
        return Error("usage: sleep MS (0 to 600000)");
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_stop.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Outcome::Done;
}

Console::Outcome Console::Send(const std::string& name, const std::string& id, uint16_t cmd,
                               const std::string& json, Decoder decode, bool showText) {
    if (!CheckId(name, id)) return Outcome::Failed;
    // The library reads 21 bytes of the identifier.
    char idBuf[32] = {0};
    std::memcpy(idBuf, id.data(), id.size());
    std::vector<char> answer(ORVIX_MAX_PAYLOAD, '\0');
    int32_t answerLen = ORVIX_MAX_PAYLOAD;
    int rc = Orvix_Common(idBuf, cmd, json.data(), static_cast<int32_t>(json.size()), answer.data(),
                          &answerLen);
    if (rc != ORVIX_OK && rc != ORVIX_FAILED) {
        return Error(name + " " + id + ": " + ResultName(rc) + " (" +
                     ResultMeaning(rc, m_timeoutMs) + ")");
    }
    size_t len = answerLen > 0 ? static_cast<size_t>(answerLen) : 0;
    std::string text(answer.data(), strnlen(answer.data(), std::min(len, answer.size())));
    Print(name + " " + id + ": " + ResultName(rc) + " " + decode(text));
    if (showText) Print("  answer text: " + OneLine(text));
    return rc == ORVIX_OK ? Outcome::Done : Outcome::Failed;
}

}  // namespace host
