// Decoding of device texts for the console: answers into the fields of their records, reports
// into theirs, all with the library's converters and JSON tree. Every function takes the text
// by value and hands the converters a private, writable copy (they rewrite what they parse).
#pragma once

#include <string>

namespace host {

// The name of a result code of the host functions ("ORVIX_OK", ...), or "code N".
std::string ResultName(int code);

// The answer's head (command, result, and errorCode / errorMessage when result is not 0) as
// "command=... result=..." fields; "unparsable answer" when the text is no JSON.
std::string HeadFields(const std::string& answer);

// The members of the first element of the answer's "data" array as "name=value" fields.
std::string DataFields(const std::string& answer);

// Answer readers of particular commands: head and payload fields.
std::string ReadTimeFields(const std::string& answer);
std::string DeviceInfoFields(const std::string& answer);

// Device messages: the fields of their records, for the event lines.
std::string RegistrationFields(const std::string& message);
std::string RecordFields(const std::string& report);
std::string StatusFields(const std::string& report);
std::string EventFields(const std::string& report);
std::string DiscoveryFields(const std::string& answer);

}  // namespace host
