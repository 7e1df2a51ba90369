#include "StatsText.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace host {

namespace {

std::string Field(const char* name, uint64_t value) {
    return std::string(name) + "=" + std::to_string(value);
}

// Local time of a millisecond timestamp, "hh:mm:ss"; "never" for 0.
std::string Clock(int64_t ms) {
    if (ms <= 0) return "never";
    time_t seconds = static_cast<time_t>(ms / 1000);
    tm local{};
    localtime_r(&seconds, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

std::string Address(const OrvixDeviceStats& s) {
    return std::string(s.ip, strnlen(s.ip, sizeof s.ip)) + ":" + std::to_string(s.port);
}

std::string Drops(const OrvixDeviceStats& s) {
    return Field("dropped-magic", s.droppedMagic) + " " + Field("dropped-length", s.droppedLength) +
           " " + Field("dropped-crc", s.droppedCrc) + " " +
           Field("dropped-decrypt", s.droppedDecrypt) + " " + Field("dropped-json", s.droppedJson);
}

}  // namespace

std::string DeviceStatsFields(const OrvixDeviceStats& s) {
    return "address=" + Address(s) + " " + Field("connection", s.connectionId) +
           " connected=" + Clock(s.connectedAtMs) + " last-frame=" + Clock(s.lastFrameAtMs) + " " +
           Field("frames-in", s.framesIn) + " " + Field("bytes-in", s.bytesIn) + " " +
           Field("frames-out", s.framesOut) + " " + Field("bytes-out", s.bytesOut) + " " +
           Drops(s) + " " + Field("heartbeats", s.heartbeats) + " " + Field("reports", s.reports) +
           " " + Field("commands-sent", s.commandsSent) + " " +
           Field("answered", s.commandsAnswered) + " " + Field("timed-out", s.commandsTimedOut) +
           " " + Field("lost", s.commandsLost) + " " + Field("late", s.answersLate) + " " +
           Field("rtt-us", s.lastRttUs);
}

std::string DeviceStatsBrief(const OrvixDeviceStats& s) {
    const uint64_t dropped =
        s.droppedMagic + s.droppedLength + s.droppedCrc + s.droppedDecrypt + s.droppedJson;
    return Address(s) + " since " + Clock(s.connectedAtMs) + " " + Field("in", s.framesIn) + " " +
           Field("out", s.framesOut) + " " + Field("commands", s.commandsSent) + " " +
           Field("answered", s.commandsAnswered) + " " + Field("timed-out", s.commandsTimedOut) +
           " " + Field("late", s.answersLate) + " " + Field("dropped", dropped);
}

std::string LibraryStatsFields(const OrvixStats& s) {
    return Field("reachable", s.devicesReachable) + " " + Field("open", s.connectionsOpen) + " " +
           Field("accepted", s.connectionsAccepted) + " " +
           Field("registered", s.registrationsAccepted) + " " +
           Field("refused", s.registrationsRefused) + " " +
           Field("unregistered-closed", s.unregisteredClosed) + " " +
           Field("frames-in", s.framesIn) + " " + Field("frames-out", s.framesOut) + " " +
           Field("dropped-magic", s.droppedMagic) + " " + Field("dropped-length", s.droppedLength) +
           " " + Field("dropped-crc", s.droppedCrc) + " " +
           Field("dropped-decrypt", s.droppedDecrypt) + " " + Field("dropped-json", s.droppedJson) +
           " " + Field("heartbeats", s.heartbeats) + " " + Field("reports", s.reports) + " " +
           Field("commands-sent", s.commandsSent) + " " + Field("answered", s.commandsAnswered) +
           " " + Field("timed-out", s.commandsTimedOut) + " " + Field("lost", s.commandsLost) +
           " " + Field("late", s.answersLate) + " " +
           Field("datagrams-dropped", s.datagramsDropped);
}

}  // namespace host
