/*
 * Builds the JSON texts as one printf template per message, with no JSON tree behind them. The
 * builders take the device identifier, a profile or a sequence number by argument and share no
 * state, so lanes on different threads can call them at once. Commands go through
 * CommandAnswerText(), which gets the inner members from AnswerMembers() and wraps them in an
 * envelope that depends on the result. Identifiers, names and profile texts pass through E()
 * before they enter a template, because a quote in one of them would end the JSON string early.
 */
#include "Payloads.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "Frame.h"
#include "Json.h"

namespace devsim {

namespace {

// snprintf into a string of the exact size.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Runs vsnprintf twice, first to measure and then to write, so no text is cut to a fixed buffer. A
// formatting error or an empty result both give an empty string.
std::string Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The measuring pass uses up ap, so the writing pass needs a copy taken before it.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        // The extra byte is room for the terminating zero that vsnprintf writes; the second resize
        // drops it again.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&out[0], out.size(), fmt, ap2);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return out;
}

// Callers use E(x).c_str() directly as an argument: the temporary string lives until the end of
// the whole return expression, so the pointer holds while Format() runs.
std::string E(const std::string& s) { return json::Escape(s); }

// The payload object of an answer to cmd, without braces.
std::string AnswerMembers(uint16_t cmd, const std::string& request, const std::string& deviceId,
                          const DeviceProfile& p) {
    switch (cmd) {
        case kCmdReadTime:
            return Format("\"time\":\"%s\"", LocalTimeText().c_str());
        case kCmdQueryDevInfo:
            return Format(
                "\"type\":%" PRId64
                ",\"hasInit\":%d,\"deviceID\":\"%s\",\"manufacturer\":\"%s\",\"macNO\":%d,"
                "\"locationAddr\":\"%s\",\"name\":\"%s\",\"gateWay\":\"%s\",\"ip\":\"%s\","
                "\"mac\":\"%s\",\"mask\":\"%s\",\"version\":\"%s\",\"masterIP\":\"%s\","
                "\"port\":%d",
                p.type, p.hasInit, E(deviceId).c_str(), E(p.manufacturer).c_str(), p.macNO,
                E(p.locationAddr).c_str(), E(p.name).c_str(), E(p.gateWay).c_str(), E(p.ip).c_str(),
                E(p.mac).c_str(), E(p.mask).c_str(), E(p.version).c_str(), "127.0.0.1", 20001);
        case kCmdReadVersion:
            return Format("\"appVersionInfo\":\"%s\",\"algVersionInfo\":\"%s\"",
                          E(p.appVersionInfo).c_str(), E(p.algVersionInfo).c_str());
        // The answer echoes the request's operateType and derives gateState from it: 0 gives 0,
        // and another value such as 2 gives 1.
        case kCmdGateControl: {
            int64_t op = 0;
            json::FindInt(request, "operateType", op);
            std::string where;
            json::FindRawString(request, "locationAddr", where);
            return Format("\"operateType\":%" PRId64 ",\"locationAddr\":\"%s\",\"gateState\":%d",
                          op, where.c_str(), op == 0 ? 0 : 1);
        }
        case kCmdLedDisplay: {
            std::string text;
            json::FindRawString(request, "text", text);
            return Format("\"text\":\"%s\"", text.c_str());
        }
        case kCmdSnapPicture:
            return Format("\"imageID\":\"%s-%s\"", E(deviceId).c_str(), LocalTimeText().c_str());
        // A code without members of its own yields an empty text, which the envelope turns into
        // "data":[{}].
        default:
            return std::string();
    }
}

}  // namespace

std::string LocalTimeText() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the caller's own tm, where localtime would share one static buffer between
    // the threads.
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string RegisterText(const std::string& deviceId, const DeviceProfile& p) {
    return Format("{\"command\":\"COM_DEV_REGISTER_YX\",\"data\":[{\"type\":%" PRId64
                  ",\"hasInit\":%d,\"deviceID\":\"%s\",\"manufacturer\":\"%s\",\"macNO\":%d,"
                  "\"name\":\"%s\",\"gateWay\":\"%s\",\"ip\":\"%s\",\"mac\":\"%s\",\"mask\":\"%s\","
                  "\"version\":\"%s\"}]}",
                  p.type, p.hasInit, E(deviceId).c_str(), E(p.manufacturer).c_str(), p.macNO,
                  E(p.name).c_str(), E(p.gateWay).c_str(), E(p.ip).c_str(), E(p.mac).c_str(),
                  E(p.mask).c_str(), E(p.version).c_str());
}

std::string HeartbeatText(const std::string& deviceId) {
    return Format(
        "{\"command\":\"COM_HEARTBEAT_YX\",\"data\":[{\"deviceID\":\"%s\",\"time\":\"%s\"}]}",
        E(deviceId).c_str(), LocalTimeText().c_str());
}

std::string StatusReportText(const std::string& deviceId, int deviceStatus) {
    return Format(
        "{\"command\":\"COM_UPLOAD_DEV_STATUS_YX\",\"data\":[{\"deviceType\":1,"
        "\"deviceID\":\"%s\",\"deviceStatus\":%d}]}",
        E(deviceId).c_str(), deviceStatus);
}

std::string RecordReportText(const std::string& deviceId, uint64_t seq) {
    std::string id = E(deviceId);
    std::string now = LocalTimeText();
    // The modulo keeps userID at eight digits while credenceNo has ten: seq 123456789 gives
    // U23456789 and C0123456789. The picture names carry seq without padding.
    return Format(
        "{\"command\":\"COM_UPLOAD_RECORD_YX\",\"eventCode\":1,\"data\":[{\"deviceID\":\"%s\","
        "\"onlineFlag\":1,\"recordTime\":\"%s\",\"recordType\":1,\"credenceType\":1,"
        "\"userID\":\"U%08" PRIu64 "\",\"userType\":1,\"picture\":[{\"picName\":\"%s-%" PRIu64
        "-1.jpg\"},{\"picName\":\"%s-%" PRIu64
        "-2.jpg\"}],\"gateOpenMode\":1,\"credenceNo\":\"C%010" PRIu64
        "\",\"recCarNOColor\":\"blue\",\"carLogo\":\"generic\",\"carType\":\"car\","
        "\"deviceEntryType\":0}]}",
        id.c_str(), now.c_str(), seq % 100000000, id.c_str(), seq, id.c_str(), seq, seq);
}

std::string EventReportText(const std::string& deviceId, uint64_t seq) {
    return Format(
        "{\"command\":\"COM_UPLOAD_EVENT_YX\",\"eventCode\":2,\"data\":[{\"eventType\":1,"
        "\"deviceID\":\"%s\",\"address\":\"lane 1\",\"time\":\"%s\","
        "\"description\":\"simulated event %" PRIu64 "\",\"picID\":\"\"}]}",
        E(deviceId).c_str(), LocalTimeText().c_str(), seq);
}

std::string CommandAnswerText(uint16_t cmd, const std::string& name, const std::string& request,
                              int result, const std::string& deviceId,
                              const DeviceProfile& profile) {
    // The members are built whatever the result is, so a simulated failure still carries the same
    // data object as a success.
    std::string members = AnswerMembers(cmd, request, deviceId, profile);
    if (result == 0) {
        return Format(
            "{\"command\":\"%s\",\"result\":0,\"errorCode\":0,\"errorMessage\":\"\","
            "\"data\":[{%s}]}",
            E(name).c_str(), members.c_str());
    }
    // errorCode is the result seen as unsigned: 5 stays 5, but -1 is written as 4294967295 beside
    // "result":-1.
    return Format(
        "{\"command\":\"%s\",\"result\":%d,\"errorCode\":%u,"
        "\"errorMessage\":\"simulated failure\",\"data\":[{%s}]}",
        E(name).c_str(), result, static_cast<unsigned>(result), members.c_str());
}

std::string UnknownCodeAnswerText(const std::string& name, uint16_t cmd) {
    return Format(
        "{\"command\":\"%s\",\"result\":1,\"errorCode\":1,"
        "\"errorMessage\":\"unknown command code %u\",\"data\":[{}]}",
        E(name).c_str(), static_cast<unsigned>(cmd));
}

DeviceProfile IndexedProfile(const DeviceProfile& base, uint32_t index) {
    DeviceProfile p = base;
    p.ip = Format("127.%u.%u.%u", (index >> 16) & 0xff, (index >> 8) & 0xff, index & 0xff);
    p.mac =
        Format("02-00-00-%02X-%02X-%02X", (index >> 16) & 0xff, (index >> 8) & 0xff, index & 0xff);
    p.macNO = static_cast<int>(index);
    return p;
}

}  // namespace devsim
