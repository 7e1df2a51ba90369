// devsim key log: appends the connection key that a device learnt from its registration
// answer to a text file, one line per connection, in the format that the capture dissector
// (tools/wireshark/orvix.lua) reads:
//     ORVIX_KEY <device id> <device ip>:<device port> <16-character connection key>
// The address is the device's end of the TCP connection, that is, its peer address as the host
// sees it. Lets a capture that starts after the registration be decrypted.
#pragma once

#include <string>

#include "Frame.h"

namespace devsim {

// The key-log line for one connection, with its line feed.
std::string KeyLogLine(const std::string& deviceId, const std::string& deviceAddress,
                       const Key& key);

// Appends the line with one write (O_APPEND), so that devices of several threads or
// processes may share the file. False, with error set, when it cannot be written.
bool AppendKeyLog(const std::string& path, const std::string& deviceId,
                  const std::string& deviceAddress, const Key& key, std::string& error);

}  // namespace devsim
