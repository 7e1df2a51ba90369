/*
 * Turns the library's counter records into console text: a full record of one device, a short one
 * for a list, and the library-wide sums. The two full forms get their connection counters from the
 * ORVIX_CONNECTION_COUNTERS list by way of CounterFields, so a counter added to that list appears
 * there without an edit here. The short form names its counters by hand and folds the drop
 * counters into one sum. Nothing is kept between calls except a constant table of labels.
 */
#include "StatsText.h"

#include <time.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "orvix_counters.h"

namespace host {

namespace {

std::string Field(const std::string& name, uint64_t value) {
    return name + "=" + std::to_string(value);
}

// Local time of a millisecond timestamp, "hh:mm:ss"; "never" for 0.
std::string Clock(int64_t ms) {
    // Negative times also read as "never".
    if (ms <= 0) return "never";
    time_t seconds = static_cast<time_t>(ms / 1000);
    tm local{};
    localtime_r(&seconds, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

std::string Address(const OrvixDeviceStats& s) {
    // strnlen stops at the end of the array, so an address that fills it without a terminating
    // zero is still read within bounds.
    return std::string(s.ip, strnlen(s.ip, sizeof s.ip)) + ":" + std::to_string(s.port);
}

// The console's name of a counter: its words joined by '-' ("framesIn" -> "frames-in"), but for
// four that the console has always shown shorter.
std::string Label(const std::string& counter) {
    // Without this table "commandsTimedOut" would come out as "commands-timed-out".
    // DeviceStatsBrief spells the same short labels by hand, so a change here has to be made there
    // too.
    static const std::map<std::string, std::string> kShorter = {{"commandsAnswered", "answered"},
                                                                {"commandsTimedOut", "timed-out"},
                                                                {"commandsLost", "lost"},
                                                                {"answersLate", "late"}};
    auto shorter = kShorter.find(counter);
    if (shorter != kShorter.end()) return shorter->second;
    std::string label;
    for (char c : counter) {
        // The cast matters because isupper and tolower are undefined for negative char values.
        if (std::isupper(static_cast<unsigned char>(c))) {
            label += '-';
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        label += c;
    }
    return label;
}

// A search back from position 0 can match at the start alone, so this is a prefix test.
bool IsDrop(const std::string& counter) { return counter.rfind("dropped", 0) == 0; }

// Every connection counter of a record, " name=value" each.
template <typename Stats>
std::string CounterFields(const Stats& s) {
    std::string fields;
// #name is the counter's name as text and s.name its value, so framesIn adds " frames-in=" and the
// number. The leading space is why callers put none before these fields.
#define ORVIX_CONSOLE_FIELD(name) fields += " " + Field(Label(#name), s.name);
    ORVIX_CONNECTION_COUNTERS(ORVIX_CONSOLE_FIELD)
#undef ORVIX_CONSOLE_FIELD
    return fields;
}

// The frames dropped for any reason.
uint64_t Dropped(const OrvixDeviceStats& s) {
    uint64_t dropped = 0;
#define ORVIX_CONSOLE_DROPPED(name) \
    if (IsDrop(#name)) dropped += s.name;
    ORVIX_CONNECTION_COUNTERS(ORVIX_CONSOLE_DROPPED)
#undef ORVIX_CONSOLE_DROPPED
    return dropped;
}

}  // namespace

std::string DeviceStatsFields(const OrvixDeviceStats& s) {
    return "address=" + Address(s) + " " + Field("connection", s.connectionId) +
           " connected=" + Clock(s.connectedAtMs) + " last-frame=" + Clock(s.lastFrameAtMs) +
           CounterFields(s) + " " + Field("rtt-us", s.lastRttUs);
}

std::string DeviceStatsBrief(const OrvixDeviceStats& s) {
    return Address(s) + " since " + Clock(s.connectedAtMs) + " " + Field("in", s.framesIn) + " " +
           Field("out", s.framesOut) + " " + Field("commands", s.commandsSent) + " " +
           Field("answered", s.commandsAnswered) + " " + Field("timed-out", s.commandsTimedOut) +
           " " + Field("late", s.answersLate) + " " + Field("dropped", Dropped(s));
}

std::string LibraryStatsFields(const OrvixStats& s) {
    return Field("reachable", s.devicesReachable) + " " + Field("open", s.connectionsOpen) + " " +
           Field("accepted", s.connectionsAccepted) + " " +
           Field("registered", s.registrationsAccepted) + " " +
           Field("refused", s.registrationsRefused) + " " +
           Field("unregistered-closed", s.unregisteredClosed) + CounterFields(s) + " " +
           Field("datagrams-dropped", s.datagramsDropped);
}

}  // namespace host
