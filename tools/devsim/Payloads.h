// devsim payloads: the JSON texts a simulated device sends: its registration, heartbeat and
// reports, and its answers to the host's commands. Shaped like a real device's (envelope with
// "command", "result" and a "data" array holding one object), built with snprintf.
#pragma once

#include <cstdint>
#include <string>

namespace devsim {

// What a device tells about itself in its registration and device-information answer.
struct DeviceProfile {
    int64_t type = 1;
    int hasInit = 1;
    std::string manufacturer = "devsim";
    int macNO = 1;
    std::string locationAddr = "lane 1";
    std::string name = "simulated lane controller";
    std::string gateWay = "127.0.0.1";
    std::string ip = "127.0.0.1";
    std::string mac = "02-00-00-00-00-01";
    std::string mask = "255.0.0.0";
    std::string version = "devsim-1.0";
    std::string appVersionInfo = "devsim-app-1.0.0";
    std::string algVersionInfo = "devsim-alg-1.0.0";
};

// Local time as "YYYY-MM-DD hh:mm:ss". Thread safe.
std::string LocalTimeText();

// All builders below are thread safe; texts given to them are escaped where they are put in.

std::string RegisterText(const std::string& deviceId, const DeviceProfile& profile);
std::string HeartbeatText(const std::string& deviceId);
// One device-status element for this device; status 0 means normal.
std::string StatusReportText(const std::string& deviceId, int deviceStatus);
// One passage record; seq makes the credential and user numbers differ from record to record.
std::string RecordReportText(const std::string& deviceId, uint64_t seq);
std::string EventReportText(const std::string& deviceId, uint64_t seq);

// The answer to command code cmd whose request text is request. name is the command name put
// into the answer (the request's "command", else the catalogue's name). A result other than 0
// adds an "errorCode" and an "errorMessage". Read time, device info, gate control, LED display,
// version and snapshot answers carry payload members of their own; others an empty object.
std::string CommandAnswerText(uint16_t cmd, const std::string& name, const std::string& request,
                              int result, const std::string& deviceId,
                              const DeviceProfile& profile);

// The answer of a device that does not know command code cmd: "result" 1, with an error text.
std::string UnknownCodeAnswerText(const std::string& name, uint16_t cmd);

// The profile of the device with index i (from 1) of a group: the base profile with an address
// of its own (127.x.y.z from i, in the base's 255.0.0.0 network), a locally administered MAC
// address from i (02-00-00-xx-xx-xx) and i as its machine number.
DeviceProfile IndexedProfile(const DeviceProfile& base, uint32_t index);

}  // namespace devsim
