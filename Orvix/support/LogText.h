// The library's log texts: each kind of line with its event code, the log file's text (GBK
// bytes, generated from LogText.def at build time) and its English text, and the fragments
// (source names, reasons) that lines take as arguments, in both languages.
#pragma once

#include <cstddef>

#include "orvix.h"

namespace LogText {

// Which arguments of a line (counted from 0) carry the device identifier, the peer's address
// and the peer's port; -1 where the line names none.
struct Fields {
    int id = -1;
    int ip = -1;
    int port = -1;
};
inline constexpr Fields kNone{};
inline constexpr Fields kIdPeer{0, 1, 2};  // lines that start "DeviceID=%s,IP=%s,Port=%d"

// One kind of line. Both texts are printf formats taking the same arguments in the same order.
// An entry without a code (written as ORVIX_LOG_TEXT(name, text)) has ORVIX_EV_NONE and no
// English text: the table test names it until it gets both.
struct Entry {
    int event;
    Fields fields;
    const char* text;
    const char* english;
};

// A fragment that a line takes as a "%s" argument: its text in the file and in English.
struct Part {
    const char* text;
    const char* english;
};

constexpr Entry MakeEntry(const char* text) { return {ORVIX_EV_NONE, kNone, text, ""}; }
constexpr Entry MakeEntry(int event, Fields fields, const char* text, const char* english) {
    return {event, fields, text, english};
}

#define ORVIX_LOG_TEXT(name, ...) inline constexpr Entry name = MakeEntry(__VA_ARGS__);
#define ORVIX_LOG_PART(name, fileText, englishText) \
    inline constexpr Part name{fileText, englishText};
#include "LogTextGbk.h"
#undef ORVIX_LOG_TEXT
#undef ORVIX_LOG_PART

// Every entry of LogText.def by name, for the tests that check the table.
struct Named {
    const char* name;
    const Entry* entry;
};
extern const Named kAllEntries[];
extern const size_t kAllEntryCount;

}  // namespace LogText
