// The JSON texts the gateway writes to the broker (device state, command response) and reads
// from it (request check, registration verdict). Pure text; bounded by the caller's sizes.
#pragma once

#include <cstdint>
#include <string>

namespace gateway {

// {"online":true|false,"ip":"…","port":N,"since":"2026-12-24T03:38:08.123Z"}
std::string DeviceStateJson(bool online, const std::string& ip, uint16_t port, int64_t sinceMs);

// {"result":N,"text":"…","answer":{…}|null}; `answer` is embedded as it is when it is a JSON
// object or array, else the member is null.
std::string CommandResponseJson(int result, const std::string& text, const std::string& answer);

// True when `text` (any bytes) is one JSON value, nothing but white space after it.
bool IsJsonText(const std::string& text);

// True when `text` is a JSON object whose member "accept" is true.
bool IsAcceptAnswer(const std::string& text);

// The string member `name` of the JSON object `text`; false when there is none.
bool StringMember(const std::string& text, const char* name, std::string& value);

// The boolean member "online" of a device state; false when there is none.
bool OnlineMember(const std::string& text, bool& online);

// `text` as a JSON string literal, quotes included.
std::string JsonString(const std::string& text);

// Milliseconds since the epoch as ISO 8601 in UTC with milliseconds.
std::string IsoTime(int64_t ms);

}  // namespace gateway
